"""The mixed-datatype scan: checks per column, checks that do not apply to a column, threshold tests."""

import logging
from types import SimpleNamespace

import pandas as pd
import pytest

from vexo_lanthor.core.applicability import NotApplicableWarning
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vexo_lanthor.core.metrics.mixed_datatypes.metrics import (
    MIXED_DATATYPES_METRICS_REGISTRY,
    MixedDatatypesMetric,
    check_valid_uuid,
    count_date_string_formats,
    different_separators_count,
    proportion_of_invalid_dates,
)
from vexo_lanthor.core.snapshots.snapshot_scans.mixed_datatypes_scan import MixedDatatypesMetricScan

FRAME = pd.DataFrame({
    "amount": [1.5, 2.0, 3.25, 4.0],
    "code": ["a-1", "B_2", None, "c.3"],
    "word": ["Alpha", "beta", "GAMMA", "delta"],
    "t": [0, 1, 0, 1],
})


def dataset():
    names = ["amount", "code", "word"]
    return SimplePandasDataset(x_train=FRAME[names], y_train=FRAME["t"], feature_names=names,
                               categorical_features=["code", "word"], continuous_features=["amount"], target_name="t")


def snapshot(base=True):
    return SimpleNamespace(name="snap", dataset=dataset() if base else None, comparison_dataset=None,
                           significant_features=[])


def test_threshold_test_count_metric_above_interval():
    computed = {"f": {"count_date_string_formats": MixedDatatypesMetric("count_date_string_formats", 3)}}
    result = MixedDatatypesMetricScan.test_metrics(metrics_list=[count_date_string_formats],
                                                   calulated_metrics=computed)
    (issue,) = result.issues
    assert (issue.name, issue.feature, issue.threshold, issue.metric_value) == (
        "count_date_string_formats_above_threshold", "f", (0.0, 1.0), 3)
    assert [(a.name, a.total_issues_tested, a.issues_found) for a in result.aggregate_issues] == [
        ("count_date_string_formats_below_threshold", 1, 0), ("count_date_string_formats_above_threshold", 1, 1)]
    # the default of execute ignores the upper side: nothing found, the below side still counts
    result = MixedDatatypesMetricScan.test_metrics(metrics_list=[count_date_string_formats],
                                                   calulated_metrics=computed, ignore_thresholds=(False, True))
    assert result.issues == [] and [a.total_issues_tested for a in result.aggregate_issues] == [1]


def test_default_scan_sets_aside_checks_that_do_not_apply(caplog):
    caplog.set_level(logging.DEBUG, logger=MixedDatatypesMetricScan.SCAN_NAME)
    with pytest.warns(NotApplicableWarning) as caught:
        result = MixedDatatypesMetricScan.execute(snapshot=snapshot(), ignore_upper_threshold=False)
    warnings = [str(w.message) for w in caught if w.category is NotApplicableWarning]
    assert all(m.startswith("Check '") and "' is not applicable to feature '" in m for m in warnings)
    set_aside = {(m.split("'")[3], m.split("'")[1]) for m in warnings}
    assert len(set_aside) == len(warnings) > 0
    # the numeric column fails the date-format check and the text checks; the missing text value the separators
    assert ("amount", "count_date_string_formats") in set_aside
    assert ("code", "different_separators_count") in set_aside
    # Each warning says what the column holds, never an internal error.
    assert {m.split(": ", 1)[1] for m in warnings} <= {"it holds numbers", "it holds missing values among its texts",
                                                       "it holds text"}
    assert any(m.startswith("Check 'count_date_string_formats' is not applicable to feature 'amount': it holds "
                            "numbers") for m in warnings)
    tested = {name: a.total_issues_tested for a in result.aggregate_issues for name in [a.name]}
    names = [m.__name__ for m in MIXED_DATATYPES_METRICS_REGISTRY]
    for name in names:
        applicable = 3 - sum(1 for _, check in set_aside if check == name)
        assert tested.get(f"{name}_below_threshold", 0) == applicable
    for issue in result.issues:
        assert (issue.feature, issue.metric.__name__) not in set_aside
    debug = [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG]
    assert not any(f"'{check}' for {feature} " in m for feature, check in set_aside for m in debug)


def test_metric_filter_keeps_registry_order_and_features_their_own():
    computed = MixedDatatypesMetricScan.calculate_metrics(
        snapshot(), ["word", "code"],
        [m for m in MIXED_DATATYPES_METRICS_REGISTRY if m.__name__ in {"check_valid_uuid",
                                                                       "proportion_of_invalid_dates"}],
        logging.getLogger("t"))
    assert list(computed) == ["word", "code"]
    assert list(computed["word"]) == ["proportion_of_invalid_dates", "check_valid_uuid"]
    result = MixedDatatypesMetricScan.execute(snapshot=snapshot(), features=["word"],
                                              metric_filter=["check_valid_uuid", "proportion_of_invalid_dates", "x"])
    assert [a.metric for a in result.aggregate_issues] == [proportion_of_invalid_dates, check_valid_uuid]
    result = MixedDatatypesMetricScan.execute(snapshot=snapshot(), metric_filter=[])
    assert (result.issues, result.aggregate_issues, result.segments[0].name) == ([], [], "all")


def test_issue_limit_and_missing_dataset():
    result = MixedDatatypesMetricScan.execute(snapshot=snapshot(), features=["word", "code"],
                                              metric_filter=["different_separators_count", "check_valid_uuid"],
                                              thresholds={"check_valid_uuid": (0.5, 1.0)}, issue_storage_limit=0)
    assert result.issues == [] and sum(a.issues_found for a in result.aggregate_issues) == 2
    with pytest.raises(ValueError, match="^Unable to scan for mixed datatypes issues on this snapshot as it "
                                         "missing datasets to run on.$"):
        MixedDatatypesMetricScan.execute(snapshot=snapshot(base=False))


def test_other_errors_still_end_the_scan():
    with pytest.raises(ValueError, match="Unknown feature"):
        MixedDatatypesMetricScan.execute(snapshot=snapshot(), features=["nope"])


def test_identity_and_parameters():
    assert MixedDatatypesMetricScan.get_scan_name() == "scan_mixed_datatypes_metrics"
    assert MixedDatatypesMetricScan.get_scan_type().value == "MIXED_DATATYPES"
    parameters = MixedDatatypesMetricScan.get_scan_parameters()
    assert list(parameters) == ["thresholds", "ignore_lower_threshold", "ignore_upper_threshold", "metric_filter",
                                "positive_outcome_label", "negative_outcome_lavel"]
    assert parameters["metric_filter"][:2] == ["proportion_of_invalid_dates", "count_date_string_formats"]
    assert different_separators_count.__name__ in parameters["thresholds"]
    assert check_valid_uuid.__name__ in parameters["thresholds"]
