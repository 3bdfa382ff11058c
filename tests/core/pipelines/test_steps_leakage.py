"""The target and demographic leakage steps."""

import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.stats import pearsonr

from support.pipeline_fakes import FakeBiasDataset, masks_of, pipeline_over
from vexo_lanthor.core.pipelines.pipeline import Pipeline, PipelineState
from vexo_lanthor.core.pipelines.steps import DemographicLeakageStep, GetGroupLabelStep, TargetLeakageStep


def fixed(value):
    def metric(x, y):
        return np.array([[1.0, value], [value, 1.0]])
    return metric


def leaking(n=1000, seed=0):
    rng = np.random.default_rng(seed)
    target = rng.integers(0, 2, n)
    sex = rng.integers(0, 2, n)
    train = pd.DataFrame({"f": target.astype(float), "g": rng.normal(size=n), "s": sex + 0.01 * rng.normal(size=n)})
    return FakeBiasDataset(train, target, sex)


def test_a_feature_equal_to_the_target_leaks():
    pipe = pipeline_over(leaking(), segment_masks=masks_of([True] * 1000))
    TargetLeakageStep().execute(pipe.log, pipe)
    store = pipe.store
    label, feature, value, issue_name, volume, volume_issue = store.target_leakage_data[0]
    assert (label, feature, issue_name, volume, volume_issue) == (0, "f", "target_leakage_issue", 1000,
                                                                  "low_volume_group")
    assert value == pytest.approx(1.0)
    assert store.target_leakage_issues == [store.target_leakage_data[0]]
    (issue,) = pipe.issues
    assert (issue.name, issue.feature, issue.segment, issue.threshold, issue.measure) == (
        "target_leakage_issue", "f", 0, (0.0, 0.9), np.corrcoef)
    (aggregate,) = pipe.aggregate_issues
    assert (aggregate.total_issues_tested, aggregate.issues_found, aggregate.threshold) == (3, 1, (0, 0.9))
    assert aggregate.measure is np.corrcoef and aggregate.features == {"f"}
    assert store.tags == ["Identify Data Leakage - Target leakage"]
    assert store.thresholds == [("TargetLeakageStep", "group_threshold", 1000),
                                ("TargetLeakageStep", "issue_threshold", 0.9),
                                ("TargetLeakageStep", "issue_metric", np.corrcoef)]


def test_values_equal_scipy_pearson_per_segment():
    dataset = leaking(300, seed=2)
    masks = masks_of(np.arange(300) < 200, np.arange(300) >= 100)
    pipe = pipeline_over(dataset, segment_masks=masks)
    TargetLeakageStep(group_threshold=10).execute(pipe.log, pipe)
    features, target = dataset.features_training, np.asarray(dataset.target_training)
    for label, feature, value, *_ in pipe.store.target_leakage_data:
        mask = masks[label]
        assert value == pytest.approx(pearsonr(features[feature][mask], target[mask]).statistic, abs=1e-12)


@pytest.mark.parametrize("value, volume, marker, raises", [
    (0.9, 2000, "no_issue", False),             # equal to the threshold: not above it
    (-0.95, 2000, "target_leakage_issue", True),
    (0.95, 1000, "target_leakage_issue", True),   # exactly the group threshold still raises
    (0.95, 999, "target_leakage_issue", False),   # too small for an Issue, still listed
    (np.nan, 2000, "not_computed", False),      # no value: not "no issue"
])
def test_thresholds(value, volume, marker, raises):
    n = 2000
    dataset = FakeBiasDataset(pd.DataFrame({"f": np.arange(n, dtype=float)}), np.zeros(n), np.zeros(n))
    pipe = pipeline_over(dataset, segment_masks=masks_of(np.arange(n) < volume))
    TargetLeakageStep(issue_metric=fixed(value)).execute(pipe.log, pipe)
    row = pipe.store.target_leakage_data[0]
    assert row[3] == marker and (row[2] == value or np.isnan(value) and np.isnan(row[2]))
    assert row[5] == ("no_issue" if volume > 1000 else "low_volume_group")
    assert len(pipe.issues) == int(raises)
    if raises:
        assert pipe.issues[0].measure_value == value
    assert pipe.store.target_leakage_issues == ([row] if marker == "target_leakage_issue" else [])


def test_constant_feature_gives_nan_reported_as_not_computed():
    dataset = FakeBiasDataset(pd.DataFrame({"f": [1.0] * 4}), [0, 1, 0, 1], [0, 0, 1, 1])
    pipe = pipeline_over(dataset, segment_masks=masks_of([True] * 4))
    TargetLeakageStep().execute(pipe.log, pipe)
    assert np.isnan(pipe.store.target_leakage_data[0][2]) and pipe.store.target_leakage_data[0][3] == "not_computed"
    assert pipe.issues == [] and pipe.aggregate_issues[0].total_issues_tested == 0


def test_demographic_step_summarises_after_the_target_step():
    pipe = Pipeline(name="Leak", steps=[GetGroupLabelStep(cluster_labels=[0] * 1000, group_def=["unsupervised"]),
                                        TargetLeakageStep(group_threshold=10), DemographicLeakageStep(group_threshold=10)])
    pipe.store.dataset = leaking()
    pipe.run()
    store = pipe.store
    assert pipe.state is PipelineState.COMPLETE
    assert [row[1] for row in store.demographic_leakage_issues] == ["s"]
    assert store.issues_summary == store.target_leakage_issues + store.demographic_leakage_issues
    assert [row[1] for row in store.issues_summary] == ["f", "s"]
    assert [a.name for a in pipe.aggregate_issues] == ["target_leakage_issue", "demographic_leakage_issue"]
    assert store.tags[-2:] == ["Identify Data Leakage - Target leakage", "Identify Data Leakage - Demographic leakage"]
    pipe.run()
    assert len([row for row in store.thresholds if row[0] == "TargetLeakageStep"]) == 6


def test_empty_masks_store_empty_lists_and_an_empty_aggregate():
    pipe = pipeline_over(leaking(10), segment_masks={})
    TargetLeakageStep().execute(pipe.log, pipe)
    assert pipe.store.target_leakage_data == [] and pipe.store.target_leakage_issues == []
    (aggregate,) = pipe.aggregate_issues
    assert aggregate.total_issues_tested == 0 and aggregate.measure is None


def test_demographic_step_without_target_results_fails_after_its_own_lists():
    pipe = pipeline_over(leaking(10), segment_masks=masks_of([True] * 10))
    with pytest.raises(AttributeError):
        DemographicLeakageStep().execute(pipe.log, pipe)
    assert pipe.store.demographic_leakage_data and pipe.aggregate_issues == []


def test_validation_split_without_training_rows():
    valid = pd.DataFrame({"f": [0.0, 1.0, 0.0, 1.0]})
    dataset = FakeBiasDataset(valid.iloc[:0], [], [], valid=valid, target_valid=[0, 1, 0, 1],
                              protected_valid=[1, 1, 0, 0])
    pipe = pipeline_over(dataset, segment_masks=masks_of([True] * 4))
    TargetLeakageStep().execute(pipe.log, pipe)
    assert pipe.store.target_leakage_data[0][4] == 4 and pipe.store.target_leakage_data[0][3] == "target_leakage_issue"


def test_mask_of_the_wrong_length_fails_at_its_segment_keeping_earlier_issues():
    pipe = pipeline_over(leaking(), segment_masks={0: np.ones(1000, bool), 1: np.ones(3, bool)})
    with pytest.raises(IndexError):
        TargetLeakageStep().execute(pipe.log, pipe)
    assert len(pipe.issues) == 1 and pipe.store.get("target_leakage_data", None) is None


@pytest.mark.parametrize("step, compared", [(TargetLeakageStep, "target"), (DemographicLeakageStep, "protected")])
def test_text_is_left_out_with_one_warning_naming_the_column(step, compared):
    from vexo_lanthor.core.applicability import NotApplicableWarning

    plain = leaking(200, seed=4)
    # Three values: a two-valued text feature would be measured as its 0/1 coding.
    train = plain.features_training.assign(city=np.array(["rome", "oslo", "lima"])[np.arange(200) % 3])
    dataset = FakeBiasDataset(train, plain.target_training, plain.protected_training)
    dataset.target_name, dataset.protected_name = "approved", "sex"
    # The demographic step follows the target step, whose issues it sums up with its own.
    pipe = pipeline_over(dataset, segment_masks=masks_of([True] * 200), target_leakage_issues=[])
    with pytest.warns(NotApplicableWarning, match="^Leakage measure 'corrcoef' is not applicable to feature "
                                                  "'city': "):
        step(group_threshold=10).execute(pipe.log, pipe)
    rows = getattr(pipe.store, f"{'target' if compared == 'target' else 'demographic'}_leakage_data")
    assert [row[1] for row in rows] == ["f", "g", "s"]

    # A text column of more than two values to compare with leaves out every feature, and the warning names
    # that column; one of two values is measured as its 0/1 twin, "yes" the 1 (which is 1 changes no size).
    coded = np.asarray(getattr(plain, f"{compared}_training"))
    name = "approved" if compared == "target" else "sex"
    found = []
    for texts in (np.where(coded == 1, "yes", np.where(np.arange(200) % 2, "no", "maybe")),
                  np.where(coded == 1, "yes", "no"), coded):
        dataset = FakeBiasDataset(plain.features_training, *(
            (texts, plain.protected_training) if compared == "target" else (plain.target_training, texts)))
        dataset.target_name, dataset.protected_name = "approved", "sex"
        pipe = pipeline_over(dataset, segment_masks=masks_of([True] * 200), target_leakage_issues=[])
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            step(group_threshold=10).execute(pipe.log, pipe)
        found.append(([str(w.message) for w in caught if issubclass(w.category, NotApplicableWarning)],
                      getattr(pipe.store, f"{'target' if compared == 'target' else 'demographic'}_leakage_data"),
                      pipe.issues))
    (refused, rows, issues), two_valued, twin = found
    assert refused and all(text.startswith(f"Leakage measure 'corrcoef' is not applicable to feature '{name}': ")
                           for text in refused)
    assert rows == [] and issues == []
    assert two_valued[0] == [] and two_valued[1] == twin[1] and len(two_valued[2]) == len(twin[2]) > 0
