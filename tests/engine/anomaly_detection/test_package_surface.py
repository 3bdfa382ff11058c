"""The anomaly-detection packages: the names each exports, in order, and where each comes from."""

import vexo_lanthor.engine.anomaly_detection as root
import vexo_lanthor.engine.anomaly_detection.detectors as detectors
from vexo_lanthor.engine.anomaly_detection.core.base_test import BaseTest
from vexo_lanthor.engine.anomaly_detection.detectors import univariate_tests
from vexo_lanthor.engine.anomaly_detection.detectors.rules_engine import rules_helpers

DETECTORS = "vexo_lanthor.engine.anomaly_detection.detectors"


def test_the_root_exports_twelve_names():
    assert root.__all__ == ["BaseInterpreter", "BaseTest", "CorrelationInterpreter", "CorrelationTest",
                            "DateRangeInterpreter", "DateRangeTest", "IsolationForestTest", "MahalanobisTest",
                            "NumericRangeInterpreter", "PositiveValueTest", "UnivariateThresholdInterpreter",
                            "ZScoreTest"]
    assert root.BaseTest is BaseTest and root.ZScoreTest is univariate_tests.ZScoreTest


def test_the_detectors_export_nineteen_names_from_their_modules():
    assert detectors.__all__ == ["CorrelationTest", "DateRangeTest", "DominantTypeTest", "IQRTest",
                                 "IsolationForestFeatureDetector", "IsolationForestTest", "MADTest",
                                 "MahalanobisFeatureDetector", "MahalanobisTest", "MedianMADTest", "PositiveValueTest",
                                 "TypeCheckTest", "ZScoreTest", "clean_rules", "consolidate_broader_rules",
                                 "is_antecedent_broader", "is_consequent_broader", "is_rule_broader",
                                 "prune_redundant_rules"]
    modules = {name: getattr(detectors, name).__module__ for name in detectors.__all__}
    assert modules["MahalanobisFeatureDetector"] == f"{DETECTORS}.feature_anomaly_detector"
    assert modules["IsolationForestTest"] == f"{DETECTORS}.multivariate_tests"
    assert modules["TypeCheckTest"] == f"{DETECTORS}.univariate_tests"
    assert detectors.clean_rules is rules_helpers.clean_rules
    assert not hasattr(detectors, "MissingValuesTest") and hasattr(univariate_tests, "MissingValuesTest")
