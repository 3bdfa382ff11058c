"""The feature, target and concept drift scans and their threshold intervals and aggregates."""

import logging
import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vexo_lanthor.core.measures import (
    CONCEPT_DRIFT_MEASURES,
    DRIFT_MEASURES,
    DriftMeasure,
    earth_mover_distance,
    jensen_shannon,
    kl_divergence,
    kolmogorov_smirnov,
    psi,
)
from vexo_lanthor.core.snapshots.snapshot_scans import concept_drift_metrics_scan as concept_module
from vexo_lanthor.core.snapshots.snapshot_scans.concept_drift_metrics_scan import (
    ConceptDriftMetricScan,
    running_concept_drift_value,
)
from vexo_lanthor.core.snapshots.snapshot_scans.drift_metrics_scan import (
    DriftMetricScan,
    TargetDriftMetricScan,
    calculate_threshold_from_value,
    create_issue_aggregate_dict,
)

NAN = float("nan")


def same(left, right):
    return all(a == b or (math.isnan(a) and math.isnan(b)) for a, b in zip(left[:2], right[:2])) and \
        left[2] == right[2]


def dataset(frame, categorical=("c",), target="t", target_categorical=True):
    names = [c for c in frame.columns if c != target]
    return SimplePandasDataset(
        x_train=frame[names], y_train=frame[target], feature_names=names, categorical_features=list(categorical),
        continuous_features=[n for n in names if n not in categorical], target_name=target,
        target_categorical=target_categorical)


def frame(seed, shift=0.0, rows=200):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"a": rng.normal(shift, 1.0, rows), "b": rng.normal(0.0, 1.0, rows),
                         "c": rng.choice([0, 1, 2], rows), "t": rng.integers(0, 2, rows)})


def snapshot(base, comparison, significant=()):
    return SimpleNamespace(name="snap", dataset=base, comparison_dataset=comparison,
                           significant_features=list(significant))


@pytest.fixture
def drifted():
    return snapshot(dataset(frame(0)), dataset(frame(1, shift=4.0)))


# -- threshold intervals and aggregates ---------------------------------------------------------------


@pytest.mark.parametrize("value, ignore, expected", [
    (0.3, (False, False), (0.5, 1.0, (0.5, 1.0))),
    (NAN, (False, False), (0.5, 1.0, (0.5, 1.0))),
    (0.3, (True, False), (0.3, 1.0, (0.5, 1.0))),
    (0.7, (True, False), (0.5, 1.0, (0.5, 1.0))),
    (0.5, (True, False), (0.5, 1.0, (0.5, 1.0))),
    (NAN, (True, False), (NAN, 1.0, (0.5, 1.0))),
    (1.7, (False, True), (0.5, 1.7, (0.5, 1.0))),
    (NAN, (False, True), (0.5, NAN, (0.5, 1.0))),
    (0.3, (True, True), (0.3, 1.0, (0.5, 1.0))),
    (1.7, (True, True), (0.5, 1.7, (0.5, 1.0))),
])
def test_threshold_from_value_moves_only_ignored_bounds(value, ignore, expected):
    assert same(calculate_threshold_from_value(value, "psi", None, ignore), expected)


@pytest.mark.parametrize("lookup, name, interval", [
    (None, "psi", (0.5, 1.0)), ({}, "psi", (0.5, 1.0)), ({"psi": (0.0, 0.2)}, "psi", (0.0, 0.2)),
    ({"psi": (0.0, 0.2)}, "jensen_shannon", (0.5, 1.0)), ({"psi": (0.8, 0.2)}, "psi", (0.8, 0.2)),
])
def test_interval_lookup(lookup, name, interval):
    assert calculate_threshold_from_value(0.6, name, lookup)[2] == interval


def test_aggregate_dict_lists_below_then_above_per_measure():
    measures = [psi, jensen_shannon, kolmogorov_smirnov]
    aggregates = create_issue_aggregate_dict(measures)
    assert list(aggregates) == [f"feature_drift_({m.__name__})_{side}_threshold"
                                for m in measures for side in ("below", "above")]
    assert [(a.name, a.measure, a.threshold, a.total_issues_tested, a.issues_found) for a in aggregates.values()] \
        == [(f"feature_drift_{side}_threshold", m, (0.5, 1.0), 0, 0) for m in measures for side in ("below", "above")]
    assert list(create_issue_aggregate_dict(measures, ignore_thresholds=(True, False))) == [
        f"feature_drift_({m.__name__})_above_threshold" for m in measures]
    assert create_issue_aggregate_dict(measures, None, (True, True)) == {}
    assert create_issue_aggregate_dict([]) == {}


def test_each_module_binds_its_own_prefix():
    assert {a.name for a in create_issue_aggregate_dict([psi], prefix="target_drift").values()} == {
        "target_drift_below_threshold", "target_drift_above_threshold"}
    assert [a.name for a in concept_module.create_issue_aggregate_dict([kl_divergence]).values()] == [
        "concept_drift_below_threshold", "concept_drift_above_threshold"]


# -- threshold tests shared by the three drift scans ---------------------------------------------------


def measured(values, measure="psi"):
    return {feature: {measure: DriftMeasure(measure, value)} for feature, value in values.items()}


@pytest.mark.parametrize("value, ignore, found", [
    (1.0, (True, False), None), (1.0001, (True, False), "feature_drift_above_threshold"),
    (0.5, (False, False), None), (0.4999, (False, False), "feature_drift_below_threshold"),
    (0.01, (True, False), None),
    # A measure without a value is tested and never an issue.
    (NAN, (False, False), None), (NAN, (False, True), None), (None, (True, False), None),
])
def test_feature_drift_value_against_default_interval(value, ignore, found):
    result = DriftMetricScan.test_metrics([psi], measured({"a": value}), None, ignore)
    assert [i.name for i in result.issues] == ([found] if found else [])
    for issue in result.issues:
        assert (issue.feature, issue.segment, issue.measure, issue.threshold) == ("a", "all", psi, (0.5, 1.0))
    # every tested side counts the one test
    assert all(a.total_issues_tested == 1 for a in result.aggregate_issues)
    assert result.metrics == {} and result.segments[0].tags == {"psi"}


def test_both_sides_ignored_gives_segment_only():
    result = DriftMetricScan.test_metrics([psi], measured({"a": 7.0}), None, (True, True))
    assert (len(result.segments), result.issues, result.aggregate_issues) == (1, [], [])


def test_configured_interval_is_recorded_in_the_issue():
    result = DriftMetricScan.test_metrics([psi], measured({"a": 0.3}), {"psi": (0.0, 0.2)}, (False, False))
    (issue,) = result.issues
    assert (issue.name, issue.threshold, issue.measure_value) == ("feature_drift_above_threshold", (0.0, 0.2), 0.3)


def test_target_drift_issue_names_the_target():
    result = TargetDriftMetricScan.test_metrics("t", [psi], {"psi": DriftMeasure("psi", 2.0)})
    (issue,) = result.issues
    assert (issue.name, issue.feature) == ("target_drift_above_threshold", "t")


@pytest.mark.parametrize("values, expected", [
    ([0.05, NAN, 0.12], 0.12), ([NAN, 0.2, NAN], 0.2), ([0.3, NAN], 0.3), ([NAN], NAN),
])
def test_concept_drift_running_value(values, expected):
    got = running_concept_drift_value(values)
    assert got == expected or (math.isnan(got) and math.isnan(expected))


def test_concept_drift_two_features_above_count_on_one_aggregate():
    result = ConceptDriftMetricScan.test_metrics(
        drift_measures=[kl_divergence], calculated_measures={"a": {"kl_divergence": 2.0}, "b": {"kl_divergence": 3}},
        ignore_thresholds=(True, False))
    assert [(i.name, i.feature) for i in result.issues] == [
        ("concept_drift_above_threshold", "a"), ("concept_drift_above_threshold", "b")]
    (aggregate,) = result.aggregate_issues
    assert (aggregate.total_issues_tested, aggregate.issues_found, aggregate.features) == (2, 2, {"a", "b"})


# -- execute ------------------------------------------------------------------------------------------


def test_feature_drift_defaults_find_the_shifted_feature(drifted, caplog):
    caplog.set_level(logging.DEBUG, logger=DriftMetricScan.SCAN_NAME)
    result = DriftMetricScan.execute(snapshot=drifted, drift_measures=["psi", "jensen_shannon"])
    assert {(i.feature, i.measure) for i in result.issues} == {("a", psi)}
    assert [(a.name, a.measure, a.total_issues_tested) for a in result.aggregate_issues] == [
        ("feature_drift_above_threshold", psi, 3), ("feature_drift_above_threshold", jensen_shannon, 3)]
    messages = [r.getMessage() for r in caplog.records]
    assert messages[0] == "Starting scan execution." and messages[-1] == "Completed scan execution."
    # one breakpoint line per continuous feature, none for the categorical one
    assert sorted(m.split(" - ")[0] for m in messages if m.startswith("Calculated breakpoints for ")) == [
        "Calculated breakpoints for a", "Calculated breakpoints for b"]


def test_feature_order_significant_features_and_limit(drifted):
    out = {"psi": (0.0, 0.0), "jensen_shannon": (0.0, 0.0), "kolmogorov_smirnov": (0.0, 0.0)}
    result = DriftMetricScan.execute(snapshot=drifted, thresholds=out, features=["b", "a", "c"],
                                     ignore_lower_threshold=False, issue_storage_limit=4)
    # kolmogorov_smirnov answers a p-value: every measure leaves the (0, 0) interval above
    assert [(i.feature, i.measure) for i in result.issues] == [
        ("b", psi), ("b", jensen_shannon), ("b", kolmogorov_smirnov), ("a", psi)]
    assert sum(a.issues_found for a in result.aggregate_issues) == 9
    drifted.significant_features = ["c", "a"]
    result = DriftMetricScan.execute(snapshot=drifted, drift_measures=["psi"], thresholds={"psi": (0.0, 0.0)})
    assert [i.feature for i in result.issues] == ["c", "a"]


@pytest.mark.parametrize("change, kwargs, message", [
    ({"comparison_dataset": None}, {"drift_measures": []},
     "A drift scan requires a snapshot with a dataset and a matching comparison dataset."),
    ({}, {"drift_measures": ["nope"]}, "No appplicable drift measures available."),
    ({}, {"features": []},
     "Cannot run feature drift as the datasets  have no features in common present in  specified feature list."),
    ({}, {"features": ["a", "age"]}, '"age" not present in both snapshot datasets.'),
])
def test_feature_drift_input_errors(drifted, caplog, change, kwargs, message):
    caplog.set_level(logging.INFO, logger=DriftMetricScan.SCAN_NAME)
    for key, value in change.items():
        setattr(drifted, key, value)
    with pytest.raises(ValueError) as error:
        DriftMetricScan.execute(snapshot=drifted, **kwargs)
    assert str(error.value) == message
    assert [r.getMessage() for r in caplog.records] == ["Starting scan execution."]


def test_no_common_feature_fails():
    base = dataset(pd.DataFrame({"a": [1.0, 2.0], "t": [0, 1]}), categorical=())
    other = dataset(pd.DataFrame({"z": [1.0, 2.0], "t": [0, 1]}), categorical=())
    with pytest.raises(ValueError, match="have no features in common"):
        DriftMetricScan.execute(snapshot=snapshot(base, other))


def test_target_drift_execute(drifted):
    result = TargetDriftMetricScan.execute(snapshot=drifted, drift_measures=["psi", "kolmogorov_smirnov"],
                                           thresholds={"kolmogorov_smirnov": (0.0, 0.0)})
    assert [(i.name, i.feature, i.measure) for i in result.issues] == [
        ("target_drift_above_threshold", "t", kolmogorov_smirnov)]
    assert [a.total_issues_tested for a in result.aggregate_issues] == [1, 1]
    with pytest.raises(ValueError, match="^No appplicable drift measures available.$"):
        TargetDriftMetricScan.execute(snapshot=drifted, drift_measures=[])


def test_concept_drift_same_relation_is_no_issue_and_changed_relation_is():
    base = frame(0)
    same_relation = dataset(base)
    base = base.assign(t=(base["c"] == 0).astype(int))
    flipped = base.assign(t=(base["c"] == 1).astype(int))
    result = ConceptDriftMetricScan.execute(snapshot=snapshot(dataset(base), same_relation),
                                            ignore_lower_threshold=True)
    assert result.issues == []
    assert [(a.name, a.measure, a.total_issues_tested) for a in result.aggregate_issues] == [
        ("concept_drift_above_threshold", m, 3) for m in (earth_mover_distance, concept_module_js(), kl_divergence)]
    table = concept_module.calculate_concept_drift_measures(
        snapshot(dataset(base), dataset(flipped)), [kl_divergence], logging.getLogger("t"))
    # the flipped class of c moves its own column the most
    assert max(table, key=lambda f: table[f]["kl_divergence"]) == "c"
    result = ConceptDriftMetricScan.execute(snapshot=snapshot(dataset(base), dataset(flipped)),
                                            concept_drift_measures=["kl_divergence"],
                                            thresholds={"kl_divergence": (0.0, 1.0)})
    assert [(i.name, i.feature) for i in result.issues] == [("concept_drift_above_threshold", "c")]


def concept_module_js():
    return next(m for m in CONCEPT_DRIFT_MEASURES if m.__name__ == "jensen_shannon_distance")


@pytest.mark.parametrize("change, kwargs, message", [
    ({"dataset": None}, {}, "A concept drift scan requires a snapshot with a dataset and a matching comparison "
                            "dataset."),
    ({}, {"concept_drift_measures": ["unknown"]}, "No appplicable concept drift measures available."),
])
def test_concept_drift_input_errors(drifted, change, kwargs, message):
    for key, value in change.items():
        setattr(drifted, key, value)
    with pytest.raises(ValueError) as error:
        ConceptDriftMetricScan.execute(snapshot=drifted, **kwargs)
    assert str(error.value) == message


def test_scan_identity_and_parameters():
    assert (DriftMetricScan.get_scan_name(), DriftMetricScan.get_scan_type().value) == (
        "scan_drift_metrics", "ACCURACY METRICS")
    assert (TargetDriftMetricScan.get_scan_name(), TargetDriftMetricScan.get_scan_type().value) == (
        "scan_target_drift_metrics", "DRIFT METRICS")
    assert (ConceptDriftMetricScan.get_scan_name(), ConceptDriftMetricScan.get_scan_type().value) == (
        "scan_concept_drift_metrics", "DRIFT METRICS")
    parameters = DriftMetricScan.get_scan_parameters()
    assert list(parameters) == ["thresholds", "ignore_lower_threshold", "ignore_upper_threshold", "drift_measures"]
    assert parameters["drift_measures"] == [m.__name__ for m in DRIFT_MEASURES]
    parameters["drift_measures"].clear()
    assert DriftMetricScan.get_scan_parameters()["drift_measures"]
    assert set(ConceptDriftMetricScan.get_scan_parameters()["thresholds"].values()) == {(0.0, 0.2)}


def test_drift_scans_through_the_bracket(store, drifted):
    drifted.id = "snap-1"
    _, issues, aggregates = DriftMetricScan.scan(snapshot=drifted, drift_measures=["psi"])
    assert issues[["name", "feature"]].values.tolist() == [["feature_drift_above_threshold", "a"]]
    assert aggregates["total_issues_tested"].tolist() == [3]
    segments, issues, _ = ConceptDriftMetricScan.scan(snapshot=drifted, concept_drift_measures=["kl_divergence"])
    assert segments["name"].tolist() == ["all"]


@pytest.mark.parametrize("labelled", [False, True])
def test_concept_drift_of_a_half_holding_one_target_class_reads_the_target_one_way(labelled):
    """Split in halves in row order, the later half holds treated rows only: its builder reads its one value as
    categorical, and the earlier half's two values are a class at any length (1,500 rows here)."""
    from support.messy_table import treatment_table
    from vexo_lanthor.core.biasparams import BiasParams
    from vexo_lanthor.core.datasets import SimpleDatasetBuilder

    table = treatment_table()
    halves = [table.iloc[:1500].reset_index(drop=True), table.iloc[1500:].reset_index(drop=True)]
    built = [SimpleDatasetBuilder.dataset(half, label="treat", train_valid_test_splits=(0.7, 0.3, 0.0))
             for half in halves]
    assert [each.is_target_categorical() for each in built] == [True, True]
    params = BiasParams("married", [1], [0], 1, 0) if labelled else None
    found = ConceptDriftMetricScan.execute(snapshot=SimpleNamespace(**vars(snapshot(*built)), bias_params=params))
    # The same as both halves read as categorical, with the bias parameters' labels or without them.
    names = list(built[0].feature_names)
    kind = [dataset(half, categorical=list(built[0].categorical_features), target="treat",
                    target_categorical=True)
            for half in halves]
    assert names == list(kind[0].feature_names)
    expected = ConceptDriftMetricScan.execute(snapshot=snapshot(*kind))
    assert [(i.name, i.feature, i.measure, i.measure_value) for i in found.issues] == [
        (i.name, i.feature, i.measure, i.measure_value) for i in expected.issues]
    assert [(a.name, a.total_issues_tested, a.issues_found) for a in found.aggregate_issues] == [
        (a.name, a.total_issues_tested, a.issues_found) for a in expected.aggregate_issues]
