"""The anomaly tests, feature detectors, data firewall and rule engine on tables as users have them.

Nullable columns are read as floats with NaN, a column without values has no dominant type, a duration is not
a number to the detectors, an infinite cell is an outlier of its own, and the rule engine leaves out columns it
cannot mine (one warning each) and refuses tables it cannot read column by column.
"""

import re
import warnings

import numpy as np
import pandas as pd
import pytest

from support import messy_table
from support.messy_extremes import SPIKE_OUTLIERS, empty_table, extreme_table, id_table, repeated_label_table
from vexo_lanthor.core.applicability import NotApplicableWarning
from vexo_lanthor.engine.anomaly_detection.core.wrapper_classes import MultiFractionRuleEngine, RuleEngine
from vexo_lanthor.engine.anomaly_detection.data_firewall.data_firewall import DataFirewall
from vexo_lanthor.engine.anomaly_detection.detectors import (
    IsolationForestFeatureDetector,
    MahalanobisFeatureDetector,
    univariate_tests,
)
from vexo_lanthor.engine.anomaly_detection.detectors.multivariate_tests import (
    CorrelationTest,
    IsolationForestTest,
    MahalanobisTest,
)
from vexo_lanthor.engine.anomaly_detection.detectors.univariate_tests import DominantTypeTest, ZScoreTest

TABLE = extreme_table()
COUNT_AS_FLOAT = TABLE["count"].to_numpy(dtype=float, na_value=np.nan)
FLAG_AS_FLOAT = TABLE["flag"].to_numpy(dtype=float, na_value=np.nan)


@pytest.mark.parametrize("column, twin", [("count", COUNT_AS_FLOAT), ("flag", FLAG_AS_FLOAT)])
@pytest.mark.parametrize("method", ["pearson", "spearman"])
def test_correlation_of_a_nullable_column_is_that_of_its_float_twin(column, twin, method):
    nullable = CorrelationTest(method=method).run_test(TABLE[["plain", column]])["correlations"]
    floats = CorrelationTest(method=method).run_test(pd.DataFrame({"plain": TABLE["plain"], column: twin}))
    assert [c["columns"] for c in nullable] == [("plain", column)]
    np.testing.assert_equal([c["correlation_value"] for c in nullable],
                            [c["correlation_value"] for c in floats["correlations"]])


def test_the_isolation_forest_takes_nullable_columns_as_their_float_twins():
    def forest(table):
        # An unseeded forest draws from numpy's global generator: the same seed, the same forest.
        np.random.seed(3)
        return IsolationForestTest(n_estimators=20).run_test(table)

    nullable = forest(TABLE[["plain", "count", "flag"]])
    floats = forest(pd.DataFrame({"plain": TABLE["plain"], "count": COUNT_AS_FLOAT, "flag": FLAG_AS_FLOAT}))
    assert nullable["outliers"] == floats["outliers"] and nullable["outlier_count"] > 0
    assert nullable["anomaly_scores"] == floats["anomaly_scores"]


@pytest.mark.parametrize("column", ["blank", "nothing"])
def test_a_column_without_values_has_no_dominant_type(column):
    found = DominantTypeTest().run_test(TABLE[[column]])[column]
    assert (found["dominant_type"], found["total_values"], found["pattern_detected"]) == (None, 0, False)


def test_an_infinite_cell_is_flagged_and_hides_no_outlier():
    found = ZScoreTest().run_test(TABLE[["spike"]])["spike"]
    finite = TABLE["spike"][np.isfinite(TABLE["spike"])]
    assert found["mean"] == pytest.approx(finite.mean()) and found["std"] == pytest.approx(finite.std())
    assert found["outlier_indices"] == sorted([0, *SPIKE_OUTLIERS])


@pytest.mark.parametrize("detector", [IsolationForestFeatureDetector({"contamination": 0.1, "random_state": 0}),
                                      MahalanobisFeatureDetector(threshold=3.0)])
def test_the_feature_detectors_leave_out_a_duration_and_read_nullable_numbers(detector):
    with pytest.warns(NotApplicableWarning, match="not applicable to feature 'wait'"):
        found = detector.run_test(TABLE[["plain", "wait", "count"]])
    assert list(found) == ["plain", "count"]


def test_the_firewall_refuses_repeated_labels():
    with pytest.raises(ValueError, match="repeated column labels: 'income'"):
        DataFirewall(repeated_label_table())


def mined(table):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        rules = RuleEngine(table, population_size=10, max_iters=2).generate_expectations()
    return rules, [str(w.message) for w in caught if issubclass(w.category, NotApplicableWarning)]


def test_the_rule_engine_leaves_out_the_columns_it_cannot_mine():
    rules, warned = mined(TABLE[["plain", "kind", "huge", "blank", "nothing", "count"]])
    assert sorted(warned) == [
        "Rule mining 'EvolutionStrategyMpL' is not applicable to feature 'blank': the column holds no value",
        "Rule mining 'EvolutionStrategyMpL' is not applicable to feature 'huge': its range exceeds the largest float",
        "Rule mining 'EvolutionStrategyMpL' is not applicable to feature 'nothing': the column holds no value"]
    assert isinstance(rules, list)
    with pytest.raises(ValueError, match="no column to mine: 'blank', 'nothing'"):
        mined(TABLE[["blank", "nothing"]])


@pytest.mark.parametrize("table, message", [(repeated_label_table(), "a table with repeated column labels: 'income'"),
                                            (empty_table(), "an empty table: it has no rows")])
def test_the_rule_engine_refuses_a_table_it_cannot_read(table, message):
    with pytest.raises(ValueError, match=f"The rule engine cannot take {message}"):
        mined(table)
    for fraction in (1.0, 0.5):
        multi = MultiFractionRuleEngine(table, frac_rows=fraction, population_size=10, max_iters=2)
        with pytest.raises(ValueError, match=f"The multi-fraction rule engine cannot take {message}"):
            multi.generate_aggregated_expectations(min_support_threshold=0.0, min_confidence_threshold=0.0)


# ---------------------------------------------------------------------------------------------------------------
# Every messy table through every anomaly test, both feature detectors, the firewall and the rule engine
# ---------------------------------------------------------------------------------------------------------------

MESSY_TABLES = {
    "messy": messy_table.messy_table, "nullable text": messy_table.nullable_text_table,
    "integer labels": messy_table.headerless_table, "time spans": messy_table.timedelta_table,
    "mixed objects": messy_table.mixed_object_table, "protected NA": messy_table.protected_with_na_table,
    "text target": messy_table.text_target_table, "nullable target": messy_table.nullable_target_table,
    "extremes": extreme_table, "ids": lambda: id_table(300),
}
ANOMALY_TESTS = [univariate_tests.DateRangeTest, univariate_tests.MedianMADTest, univariate_tests.ZScoreTest,
                 univariate_tests.PositiveValueTest, univariate_tests.IQRTest, univariate_tests.MADTest,
                 univariate_tests.DominantTypeTest, univariate_tests.TypeCheckTest,
                 univariate_tests.MissingValuesTest, CorrelationTest, IsolationForestTest]
# Every test of the firewall read by its interpreter, and every analysis of their results.
FIREWALL = """\
tests:
  - {name: IsolationForestFeatureDetector, parameters: {isolation_forest_params: {random_state: 0}}}
  - {name: IQRTest}
  - {name: ZScoreTest}
  - {name: MADTest}
  - {name: MissingValuesTest}
  - {name: CorrelationTest, parameters: {corr_threshold: 0.95}}
  - {name: DominantTypeTest}
  - {name: TypeCheckTest}
  - {name: DateRangeTest, parameters: {date_range_threshold_years: 10}}
  - {name: PositiveValueTest}
interpreters:
  - {name: MultivariateFeatureAnomalyInterpreter, test: IsolationForestFeatureDetector}
  - {name: UnivariateThresholdInterpreter, test: IQRTest}
  - {name: UnivariateThresholdInterpreter, test: ZScoreTest}
  - {name: UnivariateThresholdInterpreter, test: MADTest}
  - {name: MissingValuesInterpreter, test: MissingValuesTest}
  - {name: CorrelationInterpreter, test: CorrelationTest}
  - {name: TypeDominanceInterpreter, tests: [DominantTypeTest, TypeCheckTest]}
  - {name: DateRangeInterpreter, test: DateRangeTest}
  - {name: NumericRangeInterpreter, test: PositiveValueTest}
recommendations:
  analyze_numerical_outlier_recommendations:
    interpreters: [MultivariateFeatureAnomalyInterpreter, UnivariateThresholdInterpreter]
  analyze_correlation_results: {interpreters: [CorrelationInterpreter]}
  analyze_type_recommendations: {interpreters: [TypeDominanceInterpreter]}
  analyze_date_results: {interpreters: [DateRangeInterpreter]}
  analyze_overall_recommendations:
    interpreters: [DateRangeInterpreter, CorrelationInterpreter, UnivariateThresholdInterpreter,
                   TypeDominanceInterpreter, NumericRangeInterpreter]
"""


def completes_or_names_a_column(table, run):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            run()
    except Exception as error:
        named = [c for c in map(str, table.columns) if re.search(rf"""['"`]{re.escape(c)}['"`]""", str(error))]
        assert named, f"{type(error).__name__} names no column: {error}"


@pytest.mark.slow
@pytest.mark.parametrize("name", list(MESSY_TABLES))
def test_every_anomaly_test_and_detector_takes_every_messy_table(name):
    table = MESSY_TABLES[name]()
    for test in ANOMALY_TESTS:
        completes_or_names_a_column(table, lambda: test().run_test(table))
    completes_or_names_a_column(table, lambda: MahalanobisTest(table).run_test())
    for detector in (IsolationForestFeatureDetector({"random_state": 0}), MahalanobisFeatureDetector()):
        completes_or_names_a_column(table, lambda: detector.run_test(table))


@pytest.mark.slow
@pytest.mark.parametrize("name", list(MESSY_TABLES))
def test_the_firewall_and_the_rule_engine_take_every_messy_table(name, tmp_path):
    table = MESSY_TABLES[name]()
    path = tmp_path / "firewall.yaml"
    path.write_text(FIREWALL, encoding="utf-8")
    completes_or_names_a_column(table, lambda: DataFirewall(table, config_path=str(path)).run_all_from_config())
    completes_or_names_a_column(table, lambda: mined(table))
