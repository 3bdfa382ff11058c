"""Anomaly detection: mined data-pattern rules, their clean-up and validation, the statistical anomaly
tests and the result interpreters."""

from vexo_lanthor.engine.anomaly_detection.core.base_interpreter import BaseInterpreter
from vexo_lanthor.engine.anomaly_detection.core.base_test import BaseTest
from vexo_lanthor.engine.anomaly_detection.detectors.multivariate_tests import (
    CorrelationTest,
    IsolationForestTest,
    MahalanobisTest,
)
from vexo_lanthor.engine.anomaly_detection.detectors.univariate_tests import (
    DateRangeTest,
    PositiveValueTest,
    ZScoreTest,
)
from vexo_lanthor.engine.anomaly_detection.interpreters.interpreters import (
    CorrelationInterpreter,
    DateRangeInterpreter,
    NumericRangeInterpreter,
    UnivariateThresholdInterpreter,
)

__all__ = [
    "BaseInterpreter",
    "BaseTest",
    "CorrelationInterpreter",
    "CorrelationTest",
    "DateRangeInterpreter",
    "DateRangeTest",
    "IsolationForestTest",
    "MahalanobisTest",
    "NumericRangeInterpreter",
    "PositiveValueTest",
    "UnivariateThresholdInterpreter",
    "ZScoreTest",
]
