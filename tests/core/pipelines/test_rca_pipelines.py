"""The five root-cause pipelines' constructors (minimum segment size, step, store, extra keywords, errors) and
Scott's-rule drift breakpoints.
"""

import re
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from support.bound_alone import judge_at_the_bound
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vexo_lanthor.core.measures import kl_divergence, psi
from vexo_lanthor.core.pipelines import _rca_support
from vexo_lanthor.core.pipelines.identify_metric_issues_rca_pipeline import (
    AccuracyMetricsSegmentsStep,
    BiasMetricsSegmentsStep,
    IdentifyAccuracyMetricIssuesRCA,
    IdentifyBiasMetricIssuesRCA,
)
from vexo_lanthor.core.pipelines.identify_rca_concept_drift_pipeline import (
    IdentifyConceptDriftIssuesRCA,
    RCAConceptDriftSegmentsStep,
)
from vexo_lanthor.core.pipelines.identify_rca_drift_pipeline import (
    IdentifyFeatureDriftIssuesRCA,
    IdentifyTargetDriftIssuesRCA,
    RCAFeatureDriftSegmentsStep,
    RCATargetDriftSegmentsStep,
    calculate_breakpoints,
)
from vexo_lanthor.core.pipelines.pipeline import Pipeline, PipelineState
from vexo_lanthor.core.store import Store

METRIC = (IdentifyAccuracyMetricIssuesRCA, IdentifyBiasMetricIssuesRCA)
DRIFT = (IdentifyFeatureDriftIssuesRCA, IdentifyTargetDriftIssuesRCA, IdentifyConceptDriftIssuesRCA)
STEP_OF = {
    IdentifyAccuracyMetricIssuesRCA: AccuracyMetricsSegmentsStep,
    IdentifyBiasMetricIssuesRCA: BiasMetricsSegmentsStep,
    IdentifyFeatureDriftIssuesRCA: RCAFeatureDriftSegmentsStep,
    IdentifyTargetDriftIssuesRCA: RCATargetDriftSegmentsStep,
    IdentifyConceptDriftIssuesRCA: RCAConceptDriftSegmentsStep,
}
NAME_STEM = {
    IdentifyAccuracyMetricIssuesRCA: "AccuracyMetricsIssuePipeline",
    IdentifyBiasMetricIssuesRCA: "BiasMetricsIssuePipeline",
    IdentifyFeatureDriftIssuesRCA: "IdentifyFeatureDriftPipeline",
    IdentifyTargetDriftIssuesRCA: "IdentifyTargetDriftPipeline",
    IdentifyConceptDriftIssuesRCA: "IdentifyConceptDriftPipeline",
}


# The default interval and (lower, upper) ignored flags: the bias gap is a distance within the parity band, the
# other scores are searched below half of their range.
DEFAULT_SEARCH = {cls: ((0.5, 1.0), False, True) for cls in METRIC + DRIFT}
DEFAULT_SEARCH[IdentifyBiasMetricIssuesRCA] = ((0.0, 0.1), True, False)
# The one flag which, set with the defaults' own ignored side, leaves no side to search.
OTHER_SIDE = {cls: "ignore_lower_threshold" for cls in METRIC + DRIFT}
OTHER_SIDE[IdentifyBiasMetricIssuesRCA] = "ignore_upper_threshold"


def sized(rows):
    """A stand-in dataset of ``rows`` rows in total and in its validation split."""
    return SimpleNamespace(number_of_samples=rows, number_of_validation_samples=rows, feature_names=["a"])


def build(cls, dataset=None, **options):
    if cls in METRIC:
        return cls(dataset=dataset, **options)
    return cls(base_dataset=dataset, comparison_dataset=options.pop("comparison_dataset", dataset), **options)


@pytest.mark.parametrize("cls", METRIC + DRIFT)
@pytest.mark.parametrize("rows, expected", [(1010, 21.0), (1234, 25.0), (1000, 20.0), (51, 2.0), (50, 1.0),
                                            (49, 1.0), (1, 1.0), (0, 0.0)])
def test_default_minimum_segment_size_is_two_percent_rounded_up(cls, rows, expected):
    pipeline = build(cls, sized(rows))
    [step] = pipeline.steps
    assert type(step) is STEP_OF[cls]
    assert pipeline.min_segment_size == expected and step.group_threshold == expected
    assert isinstance(pipeline.min_segment_size, float)


@pytest.mark.parametrize("cls", METRIC + DRIFT)
@pytest.mark.parametrize("given", [0, 7])
def test_a_given_minimum_segment_size_is_kept_and_the_dataset_not_read(cls, given):
    pipeline = build(cls, SimpleNamespace(feature_names=["a"]), min_segment_size=given)
    assert pipeline.min_segment_size == given and pipeline.steps[0].group_threshold == given


@pytest.mark.parametrize("cls", METRIC + DRIFT)
def test_defaults_search_below_half_and_name_the_pipeline_after_its_type(cls):
    pipeline = build(cls, sized(100))
    [step] = pipeline.steps
    assert (step.threshold_interval, step.ignore_lower, step.ignore_upper) == DEFAULT_SEARCH[cls]
    assert (step.max_tree_depth, step.find_most_granular) == (5, False)
    assert re.fullmatch(NAME_STEM[cls] + r"\d{4}", pipeline.name)
    assert (pipeline.state, pipeline.parent_id, pipeline.issues) == (PipelineState.IDLE, None, [])


@pytest.mark.parametrize("cls, depth", [(cls, 5) for cls in METRIC] + [(cls, 3) for cls in DRIFT])
def test_extra_keywords_reach_the_base_and_only_drift_steps(cls, depth):
    pipeline = build(cls, sized(100), max_tree_depth=3, issue_storage_limit=50, name="mine")
    assert pipeline.steps[0].max_tree_depth == depth
    assert (pipeline.issue_storage_limit, pipeline.name) == (50, "mine")


@pytest.mark.parametrize("cls", METRIC + DRIFT)
def test_only_the_other_flag_set_means_both_sides_ignored(cls):
    with pytest.raises(ValueError, match="^Both thresholds cannot be ignored.$"):
        build(cls, sized(100), **{OTHER_SIDE[cls]: True})
    step = build(cls, sized(100), ignore_lower_threshold=True, ignore_upper_threshold=False).steps[0]
    assert (step.ignore_lower, step.ignore_upper) == (True, False)


@pytest.mark.parametrize("cls", METRIC + DRIFT)
def test_bad_input_fails_before_any_store_is_made(cls, monkeypatch):
    made = []
    monkeypatch.setattr(_rca_support, "Store", lambda *args, **kwargs: made.append(args) or Store())
    with pytest.raises(AttributeError):
        build(cls, None)
    with pytest.raises(ValueError, match=" object needs "):
        build(cls, None, min_segment_size=3)
    with pytest.raises(ValueError, match="Both thresholds"):
        build(cls, sized(10), **{OTHER_SIDE[cls]: True})
    assert made == []


def test_drift_steps_name_the_missing_dataset_first():
    with pytest.raises(ValueError, match="^A RCATargetDriftSegmentsStep object needs base and comparison dataset "
                                         "object to read data from.$"):
        IdentifyTargetDriftIssuesRCA(base_dataset=sized(10), comparison_dataset=None, ignore_lower_threshold=True)


@pytest.mark.parametrize("cls, keyword", [
    (IdentifyFeatureDriftIssuesRCA, "ignore_upper"), (IdentifyTargetDriftIssuesRCA, "drift_measures_list"),
    (IdentifyConceptDriftIssuesRCA, "ignore_lower"), (IdentifyAccuracyMetricIssuesRCA, "steps"),
    (IdentifyConceptDriftIssuesRCA, "parent_pipeline"),
])
def test_a_keyword_the_pipeline_passes_itself_is_refused(cls, keyword):
    with pytest.raises(TypeError, match=keyword):
        build(cls, sized(100), **{keyword: None})


@pytest.mark.parametrize("cls", METRIC + DRIFT)
def test_store_given_over_the_parent_or_fresh(cls):
    parent = Pipeline(name="parent")
    parent.store.shared = "from parent"
    child = build(cls, sized(10), pipeline=parent)
    assert child.store.shared == "from parent" and child.parent_id == parent.id
    child.store.own = 1
    with pytest.raises(AttributeError):
        parent.store.own

    given = Store()
    assert build(cls, sized(10), pipeline=parent, store=given).store is given
    with pytest.raises(AttributeError):
        build(cls, sized(10)).store.shared


@pytest.mark.parametrize("cls", METRIC)
def test_metric_pipelines_hold_and_store_model_dataset_and_bias_params(cls):
    params = BiasParams("g", ["a"], ["b"], 1, 0)
    dataset = sized(10)
    store = Store()
    store.model, store.dataset = "old model", "old dataset"
    pipeline = cls(model=None, store=store, dataset=dataset, bias_params=params)
    assert (pipeline.model, pipeline.dataset, pipeline.bias_params) == (None, dataset, params)
    assert (store.model, store.dataset, store.bias_params) == (None, dataset, params)
    step = pipeline.steps[0]
    assert (step.model, step.dataset, step.bias_params) == (None, dataset, params)

    # A construction that fails leaves a given store as it was.
    bare = Store()
    with pytest.raises(ValueError):
        cls(model="m", store=bare, min_segment_size=1)
    with pytest.raises(AttributeError):
        bare.model


def test_parameters_by_position():
    base = sized(10)
    feature = IdentifyFeatureDriftIssuesRCA(None, None, base, base, 0.0, 0.2, False, True, None, 4, [psi], ["a"],
                                            {"a": "enc"})
    target = IdentifyTargetDriftIssuesRCA(None, None, base, base, 0.0, 0.2, False, True, None, 4, [psi],
                                          {"a": "enc"})
    concept = IdentifyConceptDriftIssuesRCA(None, None, base, base, 0.0, 0.2, False, True, None, 4,
                                            [kl_divergence], ["a"], {"a": "enc"})
    for pipeline in (feature, target, concept):
        step = pipeline.steps[0]
        assert (step.encoders, step.threshold_interval, step.group_threshold) == ({"a": "enc"}, (0.0, 0.2), 4)
    metric = IdentifyAccuracyMetricIssuesRCA(None, "model", None, base, None, 0.1, 0.9, False, True, None, 3)
    assert (metric.model, metric.steps[0].threshold_interval, metric.min_segment_size) == ("model", (0.1, 0.9), 3)


def test_changing_the_pipelines_size_later_leaves_the_step():
    pipeline = IdentifyTargetDriftIssuesRCA(base_dataset=sized(1000), comparison_dataset=sized(10))
    pipeline.min_segment_size = 3
    assert pipeline.steps[0].group_threshold == 20.0


def drift_pair(rows=400):
    rng = np.random.default_rng(3)

    def make(shift):
        g = rng.choice(["a", "b"], rows)
        x = rng.normal(size=rows) + np.where(g == "b", shift, 0.0)
        table = pd.DataFrame({"g": g, "x": x, "z": rng.normal(size=rows)})
        # The shifted rows also turn their labels round: drift of the features, the target and the concept.
        target = pd.Series(((x > 0) ^ ((g == "b") & (shift > 0))).astype(int), name="t")
        return SimplePandasDataset(x_train=table, y_train=target, feature_names=["g", "x", "z"],
                                   categorical_features=["g"], continuous_features=["x", "z"], target_name="t")

    return make(0.0), make(3.0)


@pytest.mark.slow
@pytest.mark.parametrize("cls, measure", [(IdentifyFeatureDriftIssuesRCA, psi), (IdentifyTargetDriftIssuesRCA, psi),
                                          (IdentifyConceptDriftIssuesRCA, kl_divergence)])
def test_issue_storage_limit_caps_the_issues_of_a_run(cls, measure, monkeypatch):
    # Issues of segments of five rows: judged at the bound alone, the cap has many to cut.
    judge_at_the_bound(monkeypatch)
    base, comparison = drift_pair()
    options = dict(base_dataset=base, comparison_dataset=comparison, threshold_lower=0.0, threshold_upper=0.01,
                   ignore_lower_threshold=True, ignore_upper_threshold=False, drift_measures=[measure],
                   min_segment_size=5, find_most_granular=True)
    unlimited = cls(**options)
    unlimited.run()
    limited = cls(issue_storage_limit=5, **options)
    limited.run()
    assert len(unlimited.issues) > 5
    assert len(limited.issues) == 5 and limited.state == PipelineState.COMPLETE


def test_metric_pipeline_runs_the_real_trees():
    base, _ = drift_pair()
    rows = base.features.iloc[:300]
    target = base.target.iloc[:300]
    dataset = SimplePandasDataset(x_valid=rows, y_valid=target, prediction_valid=(rows["x"] > 0.5).astype(int),
                                  prediction_name="p", feature_names=["g", "x", "z"], categorical_features=["g"],
                                  continuous_features=["x", "z"], target_name="t")
    pipeline = IdentifyAccuracyMetricIssuesRCA(dataset=dataset, threshold_lookup={"accuracy": (0.95, 1.0)},
                                               find_most_granular=True)
    pipeline.run()
    assert pipeline.min_segment_size == 6.0
    names = [a.name for a in pipeline.aggregate_issues]
    assert names == ["accuracy_RCA_below_threshold", "true_pos_rate_RCA_below_threshold",
                     "true_neg_rate_RCA_below_threshold"]
    accuracy_issues = [i for i in pipeline.issues if i.name == "accuracy_RCA_below_threshold"]
    assert accuracy_issues and all(i.metric_value < 0.95 for i in accuracy_issues)
    assert all(i.threshold == (0.95, 1.0) for i in accuracy_issues)


# ---------------------------------------------------------------------------
# Scott's-rule breakpoints
# ---------------------------------------------------------------------------

class ColumnStandIn:
    """The dataset members the breakpoints read, over one column of values (or fixed statistics)."""

    def __init__(self, values=(), std=None, low=None, high=None, rows=None):
        self.values = np.asarray(values, dtype=float)
        self._std, self._low, self._high = std, low, high
        self.number_of_samples = len(self.values) if rows is None else rows

    def feature_combined_std(self, other, name):
        if self._std is not None:
            return self._std
        return float(pd.Series(np.concatenate([self.values, other.values])).std())

    def feature_max(self, name):
        return self._high if self._high is not None else pd.Series(self.values).max()

    def feature_min(self, name):
        return self._low if self._low is not None else pd.Series(self.values).min()


def test_breakpoints_of_a_constant_column_are_two_equal_edges():
    edges = calculate_breakpoints(ColumnStandIn([7.0] * 5), ColumnStandIn([7.0] * 3), "c")
    assert edges.tolist() == [7.0, 7.0]


def test_breakpoints_follow_scotts_bin_width_past_the_maximum():
    edges = calculate_breakpoints(ColumnStandIn(std=3.49, low=0.0, high=10.0, rows=600),
                                  ColumnStandIn(std=0.0, low=2.0, high=4.0, rows=400), "c")
    width = 3.49 * 3.49 / 1000 ** 0.3333333333333333
    assert len(edges) == 10 and edges[0] == 0.0
    np.testing.assert_allclose(np.diff(edges), width)
    assert edges[-1] == pytest.approx(10.96, abs=0.01)


def test_breakpoints_count_is_capped_for_a_far_outlier():
    values = np.zeros(1_000_001)
    values[-1] = 1e6
    edges = calculate_breakpoints(ColumnStandIn(values), ColumnStandIn(values), "c")
    # Uncapped: about 36,100 bins of width 27.7.
    assert len(edges) == 10_001
    assert (edges[0], edges[-1]) == (0.0, 1e6)


@pytest.mark.parametrize("std", [np.nan, 0.0, 1e-320])
def test_breakpoints_without_a_usable_width(std):
    edges = calculate_breakpoints(ColumnStandIn(std=std, low=0.0, high=10.0, rows=5),
                                  ColumnStandIn(std=std, low=0.0, high=10.0, rows=5), "c")
    # No spread: one bin over the range; a width that underflows: as many bins as allowed.
    assert len(edges) == (10_001 if std > 0 else 2) and (edges[0], edges[-1]) == (0.0, 10.0)


@pytest.mark.parametrize("swap", [False, True])
def test_breakpoints_leave_out_a_side_without_values(swap):
    sides = [ColumnStandIn([1.0, 2.0, 3.0, 4.0]), ColumnStandIn([np.nan, np.nan])]
    if swap:
        sides.reverse()
    edges = calculate_breakpoints(*sides, "c")
    assert (edges[0], edges[-1] >= 4.0) == (1.0, True)
    assert not np.isnan(edges).any()


def test_breakpoints_refuse_datasets_of_different_backends():
    class Refusing(ColumnStandIn):
        def feature_combined_std(self, other, name):
            raise ValueError("Incompatible dataset backends")

    with pytest.raises(ValueError, match="Incompatible dataset backends"):
        calculate_breakpoints(Refusing([1.0]), ColumnStandIn([1.0]), "c")


TARGET_TWINS = {
    "0/1 int": lambda coded: coded,
    "Int64": lambda coded: coded.astype("Int64"),
    "bool": lambda coded: coded.astype(bool),
    "boolean": lambda coded: coded.astype("boolean"),
    "text": lambda coded: coded.map({1: "yes", 0: "no"}).astype(object),
    "category": lambda coded: coded.map({1: "yes", 0: "no"}).astype("category"),
}


def _concept_drift_search(table, one_class_half):
    from vexo_lanthor.core.datasets import SimpleDatasetBuilder
    from vexo_lanthor.core.measures import jensen_shannon_distance

    halves = [table.iloc[:500].reset_index(drop=True), table.iloc[500:].reset_index(drop=True)]
    if one_class_half == "base":
        halves.reverse()
    base, comparison = (SimpleDatasetBuilder.dataset(half, label="treat", train_valid_test_splits=(0.7, 0.3, 0.0))
                        for half in halves)
    pipeline = IdentifyConceptDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison,
                                             drift_measures=[kl_divergence, jensen_shannon_distance],
                                             threshold_lower=0.0, threshold_upper=0.05, ignore_lower_threshold=True,
                                             ignore_upper_threshold=False, min_segment_size=40,
                                             find_most_granular=True)
    pipeline.run()
    segments = sorted((segment.name, segment.number_of_samples) for segment in pipeline.get_segments())
    issues = sorted((issue.name, issue.feature, issue.measure.__name__, round(float(issue.measure_value), 12))
                    for issue in pipeline.get_issues_output())
    return segments, issues


@pytest.mark.slow
@pytest.mark.parametrize("one_class_half", ["comparison", "base"])
@pytest.mark.parametrize("form", [name for name in TARGET_TWINS if name != "0/1 int"])
def test_the_concept_drift_search_reads_a_target_and_its_twins_alike_when_one_half_holds_one_class(form,
                                                                                                 one_class_half):
    """Split in row order, one half holds treated rows only: the two halves' builders read a 0/1 target's kind
    apart (two values in one, one value in the other); the search reads it from both halves together, so every
    twin of the target finds the same segments and issues."""
    from support.messy_table import treatment_table

    table = treatment_table(rows=1000, treated_block=500)
    expected = _concept_drift_search(table, one_class_half)
    assert expected[0] and expected[1]
    twin = table.assign(treat=TARGET_TWINS[form](table["treat"]))
    assert _concept_drift_search(twin, one_class_half) == expected
