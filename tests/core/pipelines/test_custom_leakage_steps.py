"""The custom-measure leakage steps: measure choice and argument order, kernel and per-pair values, issues,
volume flags, store entries and the dataset checks."""

import itertools

import numpy as np
import pandas as pd
import pytest
from scipy.stats import mannwhitneyu, pearsonr, pointbiserialr
from scipy.stats.contingency import association

from vexo_lanthor.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vexo_lanthor.core.measures import pearsons
from vexo_lanthor.core.pipelines import _segment_measures, pipeline_steps
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.pipelines.pipeline_steps import leakage_steps
from vexo_lanthor.core.pipelines.pipeline_steps.leakage_steps import (
    AbstractCustomMetricLeakageStep,
    DemographicCustomMetricLeakageStep,
    LeakageIssueParams,
    TargetCustomMetricLeakageStep,
)


def bias_dataset(frame, target="y", protected="sex", categorical=(), target_categorical=True, valid=None):
    features = [c for c in frame.columns if c not in (target, protected)]
    col = {"features_col": features, "cat_col": list(categorical),
           "cont_col": [c for c in features if c not in categorical]}
    splits = {"x_train": frame[features], "y_train": frame[target], "protected_train": frame[protected]}
    if valid is not None:
        splits.update(x_valid=valid[features], y_valid=valid[target], protected_valid=valid[protected])
    return BiasPandasDataset(col=col, target_name=target, protected_name=protected,
                             target_categorical=target_categorical, **splits)


def pipeline_over(dataset, masks):
    pipeline = Pipeline(name="LeakageTest")
    pipeline.store.dataset = dataset
    pipeline.store.segment_masks = masks
    return pipeline


def mixed_frame(n=400, seed=0, target="continuous"):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    b = rng.integers(0, 2, n)
    c = rng.integers(0, 3, n)
    if target == "continuous":
        y = 0.6 * x + 0.5 * b + 0.3 * c + rng.normal(size=n)
    elif target == "binary":
        y = ((x + rng.normal(size=n)) > 0).astype(int)
    else:
        y = ((x + c + rng.normal(size=n)) // 1).clip(-1, 2).astype(int)
    return pd.DataFrame({"x": x, "b": b, "c": c, "y": y, "sex": rng.choice(["m", "f"], n)})


def rank_biserial(groups, values):
    best = None
    levels = list(pd.unique(groups))
    for a, b in itertools.combinations(levels, 2):
        first, second = values[groups == a], values[groups == b]
        r = 2 * mannwhitneyu(first, second).statistic / (len(first) * len(second)) - 1
        if best is None or abs(r) > abs(best):
            best = r
    return best


def halves(n):
    first = np.zeros(n, dtype=bool)
    first[: n // 2] = True
    return {0: np.ones(n, dtype=bool), 1: first, 2: ~first}


@pytest.mark.parametrize("target_kind, target_categorical", [("continuous", False), ("binary", True),
                                                             ("multi", True)])
def test_measure_rows_equal_their_scipy_counterparts(target_kind, target_categorical):
    frame = mixed_frame(target=target_kind)
    dataset = bias_dataset(frame, categorical=["b", "c"], target_categorical=target_categorical)
    masks = halves(len(frame))
    pipeline = pipeline_over(dataset, masks)
    TargetCustomMetricLeakageStep().execute(None, pipeline)
    rows = pipeline.store.target_leakage_data
    assert [(row.segment_label, row.feature_name) for row in rows] == [(m, f) for m in masks for f in "xbc"]
    for row in rows:
        part = frame[masks[row.segment_label]]
        x, y = part[row.feature_name].to_numpy(), part["y"].to_numpy()
        if row.feature_name == "x" and not target_categorical:
            expected = pearsonr(y, x)[0]
        elif row.feature_name == "x" and target_kind == "binary":
            expected = pointbiserialr(y, x)[0]
        elif row.feature_name == "x":
            expected = rank_biserial(y, x)  # target values first
        elif target_categorical:
            expected = association(pd.crosstab(x, y).to_numpy(), method="cramer", correction=False)
        elif row.feature_name == "b":
            expected = pointbiserialr(x, y)[0]
        else:
            expected = rank_biserial(x, y)  # feature values first
        assert row.issue_measure_value == pytest.approx(expected, abs=1e-9), row


def test_kernel_and_per_pair_tables_are_equal(monkeypatch):
    frame = mixed_frame(n=3000, target="continuous", seed=4)
    dataset = bias_dataset(frame, categorical=["b", "c"], target_categorical=False)
    rng = np.random.default_rng(1)
    masks = {label: rng.random(len(frame)) < 0.4 for label in range(6)}
    with_kernel = pipeline_over(dataset, masks)
    TargetCustomMetricLeakageStep().execute(None, with_kernel)
    monkeypatch.setattr(_segment_measures, "native_measure_grid", lambda *args: None)
    per_pair = pipeline_over(dataset, masks)
    TargetCustomMetricLeakageStep().execute(None, per_pair)
    fast, slow = with_kernel.store.target_leakage_data, per_pair.store.target_leakage_data
    assert [row[:2] + row[3:] for row in fast] == [row[:2] + row[3:] for row in slow]
    np.testing.assert_allclose([row[2] for row in fast], [row[2] for row in slow], rtol=0, atol=1e-12)


def test_kernel_is_called_for_builtin_measures_only(monkeypatch):
    calls = []
    real = _segment_measures.native_measure_grid

    def spy(columns, *args):
        calls.append(len(columns))
        return real(columns, *args)

    monkeypatch.setattr(_segment_measures, "native_measure_grid", spy)
    frame = mixed_frame(target="continuous")
    dataset = bias_dataset(frame, categorical=["b", "c"], target_categorical=False)
    TargetCustomMetricLeakageStep().execute(None, pipeline_over(dataset, halves(len(frame))))
    assert calls == [3]
    calls.clear()
    custom = pearsons.__wrapped__  # a user measure: never handed to the kernel
    step = TargetCustomMetricLeakageStep(cont_cont_measure=lambda a, b: ("mine", custom(a, b)))
    pipeline = pipeline_over(dataset, halves(len(frame)))
    step.execute(None, pipeline)
    assert calls == [2]
    assert [a.measure for a in pipeline.aggregate_issues] == [step.cont_cont_measure, step.binary_cont_measure,
                                                              step.cat_cont_measure]


def test_feature_equal_to_target_leaks():
    n = 1200
    frame = pd.DataFrame({"f": np.arange(n, dtype=float), "g": np.sin(np.arange(n)), "y": np.arange(n, dtype=float),
                          "sex": ["m", "f"] * (n // 2)})
    pipeline = pipeline_over(bias_dataset(frame, target_categorical=False), {0: np.ones(n, dtype=bool)})
    step = TargetCustomMetricLeakageStep()
    step.execute(None, pipeline)
    first = pipeline.store.target_leakage_data[0]
    assert first[:2] == (0, "f") and first[2] == pytest.approx(1.0)
    assert first[3:] == ("target_leakage_issue", n, "no_issue")
    assert [issue.feature for issue in pipeline.issues] == ["f"]
    assert pipeline.issues[0].threshold == (0.0, 0.9) and pipeline.issues[0].measure is pearsons
    assert step.issue_measure_used is pearsons
    assert pipeline.store.target_leakage_issues == [first]


def test_segment_of_exactly_group_threshold_rows_is_low_volume_and_raises_issue():
    n = 1500
    rng = np.random.default_rng(2)
    y = rng.normal(size=n)
    frame = pd.DataFrame({"f": -y * 3.0, "y": y, "sex": ["m"] * n})
    mask = np.zeros(n, dtype=bool)
    mask[:1000] = True
    small = np.zeros(n, dtype=bool)
    small[:999] = True
    pipeline = pipeline_over(bias_dataset(frame, target_categorical=False), {0: mask, 1: small})
    TargetCustomMetricLeakageStep().execute(None, pipeline)
    rows = pipeline.store.target_leakage_data
    assert rows[0][2] == pytest.approx(-1.0)
    assert rows[0][3:] == ("target_leakage_issue", 1000, "low_volume_group")
    assert rows[1][3:] == ("target_leakage_issue", 999, "low_volume_group")
    # Only the segment of at least group_threshold rows makes an issue; both rows are listed as leaking.
    assert [(issue.segment, issue.name) for issue in pipeline.issues] == [(0, "target_leakage_issue")]
    aggregate, = pipeline.aggregate_issues
    assert (aggregate.name, aggregate.measure, aggregate.issues_found, aggregate.total_issues_tested) == \
        ("target_leakage_issue", pearsons, 1, 2)
    assert pipeline.store.target_leakage_issues == rows and pipeline.store.issues_summary == rows


def test_value_exactly_at_threshold_is_no_issue():
    frame = mixed_frame(n=100, target="continuous")
    pipeline = pipeline_over(bias_dataset(frame, target_categorical=False), {0: np.ones(100, dtype=bool)})
    value = pearsonr(frame["y"], frame["x"])[0]
    TargetCustomMetricLeakageStep(issue_threshold=abs(pearsons(frame["y"].to_numpy(), frame["x"].to_numpy())[1]),
                                  group_threshold=10).execute(None, pipeline)
    row = pipeline.store.target_leakage_data[0]
    assert row[2] == pytest.approx(value) and row[3] == "no_issue"


def test_simple_dataset_is_refused_by_demographic_step_after_thresholds():
    frame = mixed_frame(n=50)
    simple = SimplePandasDataset(x_train=frame[["x", "b"]], y_train=frame["y"], target_name="y",
                                 feature_names=["x", "b"], categorical_features=[], continuous_features=["x", "b"])
    pipeline = pipeline_over(simple, {0: np.ones(50, dtype=bool)})
    with pytest.raises(ValueError) as raised:
        DemographicCustomMetricLeakageStep().execute(None, pipeline)
    assert str(raised.value) == 'Unable to run "DemographicLeakageStep" analysis on pipeline dataset.'
    assert [record[:2] for record in pipeline.store.thresholds] == [
        ("DemographicLeakageStep", "group_threshold"), ("DemographicLeakageStep", "issue_threshold"),
        ("DemographicLeakageStep", "issue_metric")]
    assert pipeline.store.tags == ["Identify Data Leakage - Demographic leakage"]
    # The target step takes the same dataset.
    TargetCustomMetricLeakageStep().execute(None, pipeline)


def test_missing_summary_gets_a_list_of_its_own_and_twin_appends():
    frame = mixed_frame(n=1200, target="continuous")
    frame["sex"] = (frame["x"] > 0).astype(int)
    frame["leak"] = frame["y"] * 2
    frame["sexy"] = frame["sex"].astype(float)
    dataset = bias_dataset(frame, target_categorical=False)
    pipeline = pipeline_over(dataset, {0: np.ones(len(frame), dtype=bool)})
    TargetCustomMetricLeakageStep().execute(None, pipeline)
    target_rows = list(pipeline.store.target_leakage_issues)
    assert pipeline.store.issues_summary == target_rows
    assert pipeline.store.issues_summary is not pipeline.store.target_leakage_issues
    DemographicCustomMetricLeakageStep().execute(None, pipeline)
    demographic_rows = pipeline.store.demographic_leakage_issues
    assert [row.feature_name for row in demographic_rows] == ["sexy"]
    assert pipeline.store.issues_summary == target_rows + demographic_rows
    assert pipeline.store.target_leakage_issues == target_rows  # unchanged by the twin's extension


def test_second_run_repeats_records_and_tag():
    frame = mixed_frame(n=100)
    pipeline = pipeline_over(bias_dataset(frame, target_categorical=False), {0: np.ones(100, dtype=bool)})
    step = TargetCustomMetricLeakageStep()
    step.execute(None, pipeline)
    step.execute(None, pipeline)
    assert len(pipeline.store.thresholds) == 6
    assert pipeline.store.tags == ["Identify Data Leakage - Target leakage"] * 2
    assert pipeline.store.thresholds[2][2] == [step.cat_cat_measure, step.cat_cont_measure,
                                               step.binary_cont_measure, step.cont_cont_measure]


def test_empty_segments_measure_nothing():
    frame = mixed_frame(n=30)
    pipeline = pipeline_over(bias_dataset(frame, target_categorical=False), {})
    step = TargetCustomMetricLeakageStep()
    step.execute(None, pipeline)
    assert pipeline.store.target_leakage_data == [] and pipeline.store.issues_summary == []
    assert step.issue_measure_used is None and pipeline.aggregate_issues == []


def test_aggregates_one_per_measure_in_first_use_order():
    frame = mixed_frame(target="continuous")
    pipeline = pipeline_over(bias_dataset(frame, categorical=["b", "c"], target_categorical=False), halves(400))
    TargetCustomMetricLeakageStep().execute(None, pipeline)
    assert [(a.measure.__name__, a.total_issues_tested) for a in pipeline.aggregate_issues] == [
        ("pearsons", 3), ("pointbiserial", 3), ("rankbiserial", 3)]


def test_validation_split_when_no_training_rows_and_binary_tests():
    frame = mixed_frame(n=60, target="binary")
    dataset = bias_dataset(frame.iloc[:0], valid=frame)
    features, second = TargetCustomMetricLeakageStep().get_data(adataset=dataset)
    assert features.shape == (60, 3) and np.array_equal(second, frame["y"].to_numpy())
    assert TargetCustomMetricLeakageStep().is_target_binary(dataset=dataset)
    assert DemographicCustomMetricLeakageStep().is_target_binary(dataset=dataset)
    _, protected = DemographicCustomMetricLeakageStep().get_data(adataset=dataset)
    assert list(protected) == list(frame["sex"])
    continuous = bias_dataset(frame, target_categorical=False)
    assert TargetCustomMetricLeakageStep().is_target_binary(dataset=continuous) is False


def test_public_names():
    assert pipeline_steps.__all__ == ["TargetCustomMetricLeakageStep", "DemographicCustomMetricLeakageStep"]
    assert LeakageIssueParams._fields == ("segment_label", "feature_name", "issue_measure_value", "issue_name",
                                          "group_volume", "group_volume_issue")
    with pytest.raises(TypeError):
        AbstractCustomMetricLeakageStep()
