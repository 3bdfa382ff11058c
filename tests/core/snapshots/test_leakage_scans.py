"""The target and demographic leakage scans, their measure choice and threshold test."""

import logging
import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vexo_lanthor.core.measures import cramersv, epsilonSquare, pearsons, pointbiserial, rankbiserial, spearmans
from vexo_lanthor.core.snapshots.snapshot_scans.leakage_scans import (
    AbstractSnapshotLeakageScan,
    DemographicLeakageScan,
    TargetLeakageScan,
    calculate_feature_protected_correlation_measures,
    calculate_feature_target_correlation_measures,
)

MEASURES = (pearsons, cramersv, rankbiserial, pointbiserial)
LOOKUP = {"pearsons": pearsons, "cramersv": cramersv, "rankbiserial": rankbiserial, "pointbiserial": pointbiserial}

RNG = np.random.default_rng(3)
N = 60
T = RNG.integers(0, 2, N)
FRAME = pd.DataFrame({
    "leak": T * 10.0 + RNG.normal(0, 0.01, N),  # carries the target
    "noise": RNG.normal(0, 1, N),
    "colour": RNG.choice(["r", "g", "b"], N),
    "t": T,
})
FEATURES = ["leak", "noise", "colour"]


def simple(target_categorical=True):
    return SimplePandasDataset(x_train=FRAME[FEATURES], y_train=FRAME["t"], feature_names=FEATURES,
                               categorical_features=["colour"], continuous_features=["leak", "noise"],
                               target_name="t", target_categorical=target_categorical)


def biased(protected):
    return BiasPandasDataset(x_train=FRAME[FEATURES], y_train=FRAME["t"], protected_train=protected,
                             col={"features_col": FEATURES, "cat_col": ["colour"], "cont_col": ["leak", "noise"]},
                             target_name="t", protected_name="g")


def snapshot(dataset):
    return SimpleNamespace(name="snap", dataset=dataset, comparison_dataset=None, significant_features=[])


def test_threshold_test_signed_values_and_aggregates():
    calculated = {"a": ("pearsons", 0.9), "b": ("pearsons", 0.9001), "c": ("pearsons", -0.95)}
    result = TargetLeakageScan.test_correlation_measures(calculated, LOOKUP, 0.9)
    assert [(i.name, i.feature, i.measure_value, i.threshold, i.measure) for i in result.issues] == [
        ("target_leakage_issue", "b", 0.9001, (0.0, 0.9), pearsons),
        ("target_leakage_issue", "c", -0.95, (0.0, 0.9), pearsons)]
    (aggregate,) = result.aggregate_issues
    assert (aggregate.name, aggregate.total_issues_tested, aggregate.issues_found, aggregate.threshold) == (
        "target_leakage_issue", 3, 2, (0, 0.9))
    assert (result.segments[0].name, result.metrics) == ("all", {})


def test_threshold_test_nan_two_measures_and_limits():
    calculated = {"a": ("pearsons", math.nan), "b": ("cramersv", 0.99), "c": ("pearsons", 0.97),
                  "d": ("cramersv", 0.98)}
    with pytest.warns(UserWarning, match="Correlation measure 'pearsons' on feature 'a' could not be computed"):
        result = DemographicLeakageScan.test_correlation_measures(calculated, LOOKUP, 0.9, 2)
    assert [i.feature for i in result.issues] == ["b", "c"]
    # A NaN is no test passed: it is not counted as tested.
    assert [(a.name, a.measure, a.total_issues_tested, a.issues_found) for a in result.aggregate_issues] == [
        ("demographic_leakage_issue", pearsons, 1, 1), ("demographic_leakage_issue", cramersv, 2, 2)]
    with pytest.warns(UserWarning, match="could not be computed"):
        assert DemographicLeakageScan.test_correlation_measures(calculated, LOOKUP, 0.9, -1).issues[-1].feature == "c"
    assert DemographicLeakageScan.test_correlation_measures({}, LOOKUP).aggregate_issues == []


@pytest.mark.parametrize("names, message", [
    ({"continuous_continuous_measure": "Pearsons", "binary_continuous_measure": "nope"},
     'Unable to find continuous/continuous correlation measure "Pearsons"'),
    ({"categorical_categorical_measure": "x"}, 'Unable to find categorical/categorical correlation measure "x"'),
    ({"categorical_continuous_measure": "x"}, 'Unable to find categorical/continuous correlation measure "x"'),
    ({"binary_continuous_measure": "x"}, 'Unable to find binary/continuous correlation measure "x"'),
])
def test_unknown_measure_names(names, message):
    with pytest.raises(ValueError) as error:
        AbstractSnapshotLeakageScan.validate_correlation_measures(**names)
    assert str(error.value) == message


def test_measure_selection_defaults_and_any_slot():
    assert AbstractSnapshotLeakageScan.validate_correlation_measures() == MEASURES
    assert AbstractSnapshotLeakageScan.validate_correlation_measures(
        "spearmans", "epsilonSquare", "spearmans", "cramersv") == (spearmans, epsilonSquare, spearmans, cramersv)


def test_target_measures_follow_column_kinds():
    categorical = calculate_feature_target_correlation_measures(snapshot(simple()), MEASURES, is_target_binary=True)
    assert {f: name for f, (name, _) in categorical.items()} == {
        "leak": "pointbiserial", "noise": "pointbiserial", "colour": "cramersv"}
    assert categorical["leak"][1] > 0.99
    many = calculate_feature_target_correlation_measures(snapshot(simple()), MEASURES, is_target_binary=False)
    assert many["leak"][0] == "rankbiserial"
    continuous = calculate_feature_target_correlation_measures(snapshot(simple(target_categorical=False)), MEASURES,
                                                               is_target_binary=True)
    assert {f: name for f, (name, _) in continuous.items()} == {
        "leak": "pearsons", "noise": "pearsons", "colour": "rankbiserial"}


def test_target_scan_finds_the_leaking_feature(caplog):
    caplog.set_level(logging.INFO, logger=TargetLeakageScan.SCAN_NAME)
    result = TargetLeakageScan.execute(snapshot=snapshot(simple()))
    assert [(i.name, i.feature, i.measure) for i in result.issues] == [("target_leakage_issue", "leak", pointbiserial)]
    messages = [r.getMessage() for r in caplog.records]
    assert messages[0] == "Starting scan execution." and messages[-1] == "Completed scan execution."
    with pytest.raises(ValueError, match="^A target leakage scan requires a snapshot with a dataset.$"):
        TargetLeakageScan.execute(snapshot=snapshot(None))


def test_demographic_scan(caplog):
    caplog.set_level(logging.INFO, logger=DemographicLeakageScan.SCAN_NAME)
    with pytest.raises(TypeError, match="^No demographic data present in snapshot dataset.$"):
        DemographicLeakageScan.execute(snapshot=snapshot(simple()))
    assert [r.getMessage() for r in caplog.records] == ["Starting scan execution."]
    with pytest.raises(TypeError, match="^The snapshot dataset has no demographic data.$"):
        calculate_feature_protected_correlation_measures(snapshot(simple()), MEASURES)
    # a protected attribute that copies the target: the leaking feature leaks it too
    result = DemographicLeakageScan.execute(snapshot=snapshot(biased(pd.Series(np.where(T == 1, "m", "f")))))
    assert [(i.name, i.feature) for i in result.issues] == [("demographic_leakage_issue", "leak")]
    # a protected attribute outside the features has no categories on pandas datasets: not binary
    assert {a.measure for a in result.aggregate_issues} == {rankbiserial, cramersv}


def test_identity_and_parameters():
    assert (TargetLeakageScan.get_scan_name(), DemographicLeakageScan.get_scan_name()) == (
        "scan_target_leakage", "scan_demographic_leakage")
    assert TargetLeakageScan.get_scan_type().value == "LEAKAGE SOURCES"
    parameters = TargetLeakageScan.get_scan_parameters()
    assert parameters["leakage_thresholds"] == 0.9 and "leakage_threshold" not in parameters
    parameters["leakage_thresholds"] = 0.1
    assert DemographicLeakageScan.get_scan_parameters()["leakage_thresholds"] == 0.9
    assert "leakage issue  i.e." in TargetLeakageScan.get_description()


def test_leakage_and_mixed_scans_through_the_bracket(store):
    from vexo_lanthor.core.snapshots.snapshot_scans.mixed_datatypes_scan import MixedDatatypesMetricScan

    snap = snapshot(biased(pd.Series(np.where(T == 1, "m", "f"))))
    snap.id = "snap-1"
    _, issues, _ = TargetLeakageScan.scan(snapshot=snap)
    assert issues[["name", "feature"]].values.tolist() == [["target_leakage_issue", "leak"]]
    _, issues, aggregates = MixedDatatypesMetricScan.scan(snapshot=snap, features=["colour"],
                                                          metric_filter=["check_valid_uuid"])
    assert aggregates["total_issues_tested"].tolist() == [1]


@pytest.mark.parametrize("spread, categorical, measure", [(0.0, True, cramersv), (0.001, False, pointbiserial)])
def test_a_two_valued_text_feature_that_is_the_target_is_flagged_by_the_targets_kind(spread, categorical, measure):
    from vexo_lanthor.core.datasets import SimpleDatasetBuilder

    # A 0/1 target is a class at every length (60 rows here): a binary text feature meets it by Cramér's V. A
    # target of many values near 0 and 1 is continuous: the point-biserial correlation takes the text feature as
    # its 0/1 coding (its twin of booleans is measured so).
    target = FRAME["t"] + spread * np.arange(N)
    frame = FRAME.assign(t=target, flag=np.where(FRAME["noise"] > 0, "yes", "no"),
                         copy=np.where(FRAME["t"] == 1, "y", "n"))
    dataset = SimpleDatasetBuilder.dataset(frame, label="t", train_valid_test_splits=(0.8, 0.2, 0.0))
    assert dataset.target_categorical is categorical and {"flag", "copy", "colour"} <= set(dataset.categorical_features)
    result = TargetLeakageScan.execute(snapshot=snapshot(dataset), leakage_threshold=0.9)
    assert sorted(issue.feature for issue in result.issues) == ["copy", "leak"]
    assert [issue.measure for issue in result.issues if issue.feature == "copy"] == [measure]
    assert sum(a.total_issues_tested for a in result.aggregate_issues) == len(dataset.feature_names)


def test_a_text_protected_attribute_the_measure_cannot_take_is_named_once():
    from vexo_lanthor.core.applicability import NotApplicableWarning

    # Three values: which of them is privileged no bias parameters say (two would be coded 0/1, below).
    protected = pd.Series(np.where(T == 1, "m", np.where(np.arange(N) % 2, "f", "x")))
    with pytest.warns(NotApplicableWarning) as caught:
        # The point-biserial correlation for the two numeric features: it takes the attribute as numbers.
        result = DemographicLeakageScan.execute(snapshot=snapshot(biased(protected)), leakage_threshold=0.9,
                                                categorical_continuous_measure="pointbiserial")
    assert [str(w.message) for w in caught] == [
        "Correlation measure 'pointbiserial' is not applicable to feature 'g': it holds text"]
    # The categorical feature is still measured against the text attribute.
    assert [(a.measure.__name__, a.total_issues_tested) for a in result.aggregate_issues] == [("cramersv", 1)]


def test_a_two_valued_text_protected_attribute_without_bias_parameters_measures_as_its_twin():
    # "m" is the later of the two values, so it is coded 1 as in the twin: the values agree, not only their size.
    text = calculate_feature_protected_correlation_measures(snapshot(biased(pd.Series(np.where(T == 1, "m", "f")))),
                                                            MEASURES)
    twin = calculate_feature_protected_correlation_measures(snapshot(biased(pd.Series(T))), MEASURES)
    assert set(text) == set(twin) == set(FEATURES)
    assert [text[f][0] for f in FEATURES] == [twin[f][0] for f in FEATURES]
    assert [text[f][1] for f in FEATURES] == pytest.approx([twin[f][1] for f in FEATURES])
