"""The four root-cause steps: tree keywords per backend, run-wide rule numbering, aggregates and log lines (with
recording trees patched into the modules), and a few runs of the real trees on small tables.
"""

import logging
import warnings
from dataclasses import dataclass, field
from typing import Callable

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.algorithms import (
    VexoConceptDriftDecisionTree,
    VexoDriftDecisionTreePandas,
    VexoMetricDecisionTreePandas,
)
from vexo_lanthor.core.algorithms.segment_types import SegmentSummary
from vexo_lanthor.core.applicability import NotApplicableWarning
from vexo_lanthor.core.datasets.backend import DataBackend
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vexo_lanthor.core.datasets.utils import calculate_histogram_bin_breakpoints
from vexo_lanthor.core.measures import jensen_shannon, jensen_shannon_distance, kl_divergence, psi
from vexo_lanthor.core.pipelines import identify_metric_issues_rca_pipeline as metric_module
from vexo_lanthor.core.pipelines import identify_rca_concept_drift_pipeline as concept_module
from vexo_lanthor.core.pipelines import identify_rca_drift_pipeline as drift_module
from vexo_lanthor.core.pipelines.identify_metric_issues_rca_pipeline import (
    AccuracyMetricsSegmentsStep,
    BiasMetricsSegmentsStep,
)
from vexo_lanthor.core.pipelines.identify_rca_concept_drift_pipeline import RCAConceptDriftSegmentsStep
from vexo_lanthor.core.pipelines.identify_rca_drift_pipeline import (
    IdentifyFeatureDriftIssuesRCA,
    RCAFeatureDriftSegmentsStep,
    RCATargetDriftSegmentsStep,
)
from vexo_lanthor.core.pipelines.pipeline import Pipeline

from support.spark_twins import column_kinds_frame

LOG_NAME = "vexo_lanthor.tests.rca"
ENCODERS = {"g": "encoder"}


class SparkStandIn(SimplePandasDataset):
    """A pandas dataset that reports the other backend: the steps must hand it to the dataset trees."""

    @property
    def data_backend(self):
        return DataBackend.SPARK


def small_dataset(cls=SimplePandasDataset, rows=40, seed=0, target_categorical=True):
    rng = np.random.default_rng(seed)
    table = pd.DataFrame({"g": rng.choice(["a", "b"], rows), "x": rng.normal(size=rows), "z": rng.normal(size=rows)})
    target = pd.Series(rng.integers(0, 2, rows), name="t")
    half = rows // 2
    return cls(x_train=table.iloc[:half], y_train=target.iloc[:half], x_valid=table.iloc[half:],
               y_valid=target.iloc[half:], prediction_valid=pd.Series(rng.integers(0, 2, rows - half), name="p"),
               prediction_name="p", feature_names=["g", "x", "z"], categorical_features=["g"],
               continuous_features=["z", "x"], target_name="t", target_categorical=target_categorical)


@dataclass
class Recorder:
    """Tree classes that keep their keywords and answer canned segments: every tree reports "all", one shared
    rule and one rule of its own, which is its only critical segment.
    """

    calls: list = field(default_factory=list)

    def tree_class(self, kind: str) -> type:
        calls = self.calls

        class RecordingTree:
            counts_sides = True

            def __init__(self, **kwargs):
                self.kwargs, self.index = kwargs, len(calls)
                calls.append((kind, kwargs))

            def build_decision_tree(self):
                pass

            def _summaries(self):
                return {"all": SegmentSummary(None, 0.1, 40, 40), "`g` == \"a\"": SegmentSummary(None, 0.2, 20, 40),
                        f"`k` > {self.index}": SegmentSummary(None, 0.9, 5, 40)}

            def get_segments(self):
                return {f"`k` > {self.index}": self._summaries()[f"`k` > {self.index}"]}

            def get_all_segments(self, include_segments_below_min=False):
                assert include_segments_below_min is True
                return self._summaries()

        return RecordingTree


@pytest.fixture
def recorder(monkeypatch):
    recording = Recorder()
    for module, name in ((metric_module, "VexoMetricDecisionTreePandas"),
                         (metric_module, "VexoMetricDecisionTreeDataset"),
                         (drift_module, "VexoDriftDecisionTreePandas"),
                         (drift_module, "VexoDriftDecisionTreeDataset"),
                         (concept_module, "VexoConceptDriftDecisionTree")):
        monkeypatch.setattr(module, name, recording.tree_class(name.endswith("Dataset") and "dataset" or "memory"))
    return recording


@pytest.fixture
def breakpoint_calls(monkeypatch):
    calls = []
    real = drift_module.numeric_breakpoints

    def counting(base, comparison, name, *rest):
        calls.append(name)
        return real(base, comparison, name, *rest)

    monkeypatch.setattr(drift_module, "numeric_breakpoints", counting)
    return calls


@dataclass
class Case:
    make_step: Callable
    tree_kind: str
    keywords: set
    thresholds: list  # (threshold, maximize) per tree, in search order
    issue_names: list  # per tree; tree i's critical rule is labelled by the case's numbering
    issue_labels: list
    aggregates: list  # (name, metric or measure name, threshold, tested, found)
    info_lines: list
    breakpoint_lines: dict = field(default_factory=dict)
    breakpoint_calls: list = field(default_factory=list)
    features: list = field(default_factory=list)


MEMORY_METRIC = {"x", "y", "predictions", "categorical", "continuous", "threshold", "min_samples", "model", "metric",
                 "maximize", "max_tree_depth", "protected", "positive_outcome_label", "negative_outcome_label",
                 "privileged", "find_most_granular", "split_on_features", "use_metric_diff", "unprivileged",
                 "encoders"}
DATASET_METRIC = {"x", "model", "metric", "maximize", "threshold", "min_samples", "max_depth", "use_metric_diff",
                  "find_most_granular", "bias_params", "split_on_features", "encoders"}
DRIFT = {"score_feature", "threshold", "min_samples", "measure", "maximize", "find_most_granular", "breakpoints",
         "is_categorical", "max_tree_depth", "encoders", "probe"}
CONCEPT = {"x", "y", "categorical", "continuous", "score_feature", "target_feature", "threshold", "min_samples",
           "measure", "maximize", "find_most_granular", "max_tree_depth", "encoders", "probe", "target_categorical"}


def metric_step(make):
    return AccuracyMetricsSegmentsStep(model=None, dataset=make(0), min_segment_size=7,
                                       threshold_lookup={"true_neg_rate": (0.2, 0.9)}, encoders=ENCODERS,
                                       metric_filter=["accuracy", "true_neg_rate"], probe="swallowed")


def feature_step(make):
    return RCAFeatureDriftSegmentsStep(base_dataset=make(0), comparison_dataset=make(1),
                                       min_segment_size=7, threshold_lookup={"jensen_shannon": (0.1, 0.3)},
                                       encoders=ENCODERS, drift_measures_list=[psi, jensen_shannon],
                                       features=["x", "g"], probe="p")


def target_step(make):
    return RCATargetDriftSegmentsStep(base_dataset=make(0), comparison_dataset=make(1),
                                      min_segment_size=7, threshold_lookup={"jensen_shannon": (0.1, 0.3)},
                                      encoders=ENCODERS, drift_measures_list=[psi, jensen_shannon], probe="p")


def concept_step(make):
    return RCAConceptDriftSegmentsStep(base_dataset=make(0), comparison_dataset=make(1),
                                       min_segment_size=7, threshold_lookup={"jensen_shannon_distance": (0.1, 0.3)},
                                       encoders=ENCODERS, drift_measures_list=[kl_divergence, jensen_shannon_distance],
                                       features=["x", "g"], probe="p")


BOTH = [(0.5, False), (1.0, True), (0.1, False), (0.3, True)]
SEARCHES = ["Searching for segments below the threshold 0.5", "Searching for segments above the threshold 1.0"]
OWN_SEARCHES = ["Searching for segments below the threshold 0.1", "Searching for segments above the threshold 0.3"]
SIDE_NAMES = ["below_threshold", "above_threshold"]


def drift_lines(scan, first, second):
    return [line for feature in ("x", "g") for line in
            [scan + feature, "Measure = " + first, *SEARCHES, "Measure = " + second, *OWN_SEARCHES]]


METRIC_CASE = dict(
    make_step=metric_step, thresholds=[(0.5, False), (1.0, True), (0.2, False), (0.9, True)],
    issue_names=[f"{m}_RCA_{s}" for m in ("accuracy", "true_neg_rate") for s in SIDE_NAMES],
    issue_labels=[2, 3, 4, 5],
    # One aggregate per tree, each counting its three labels.
    aggregates=[(f"{m}_RCA_{s}", m, t, 3, 1) for m, t in (("accuracy", (0.5, 1.0)), ("true_neg_rate", (0.2, 0.9)))
                for s in SIDE_NAMES],
    info_lines=["Metric = accuracy", *SEARCHES, "Metric = true_neg_rate",
                "Searching for segments below the threshold 0.2", "Searching for segments above the threshold 0.9"],
)
FEATURE_CASE = dict(
    make_step=feature_step, thresholds=BOTH * 2,
    issue_names=["feature_drift_RCA_" + s for s in SIDE_NAMES] * 4, issue_labels=list(range(2, 10)),
    # One aggregate per measure, named after the lower side: the upper side's critical segments count nowhere.
    aggregates=[("feature_drift_RCA_below_threshold", "psi", (0.5, 1.0), 10, 2),
                ("feature_drift_RCA_below_threshold", "jensen_shannon", (0.1, 0.3), 10, 2)],
    info_lines=drift_lines("RCA drift scan for feature ", "psi", "jensen_shannon"),
    breakpoint_lines={"x": 4}, breakpoint_calls=["x"], features=["x"] * 4 + ["g"] * 4,
)
TARGET_CASE = dict(
    make_step=target_step, thresholds=BOTH,
    issue_names=["target_drift_RCA_" + s for s in SIDE_NAMES] * 2,
    # A rule recorded once is left out of later searches: they hand over only their own rule.
    issue_labels=[2, 3, 4, 5],
    aggregates=[("target_drift_RCA_below_threshold", "psi", (0.5, 1.0), 3, 1),
                ("target_drift_RCA_below_threshold", "jensen_shannon", (0.1, 0.3), 1, 1)],
    info_lines=["RCA target drift scan.", "Measure = psi", *SEARCHES, "Measure = jensen_shannon", *OWN_SEARCHES],
    breakpoint_lines={"t": 4}, breakpoint_calls=["t"], features=["t"] * 4,
)
CONCEPT_CASE = dict(
    make_step=concept_step, thresholds=BOTH * 2,
    issue_names=["concept_drift_RCA_" + s for s in SIDE_NAMES] * 4, issue_labels=list(range(2, 10)),
    aggregates=[("concept_drift_RCA_below_threshold", "kl_divergence", (0.5, 1.0), 10, 2),
                ("concept_drift_RCA_below_threshold", "jensen_shannon_distance", (0.1, 0.3), 10, 2)],
    info_lines=drift_lines("RCA concept drift scan for feature ", "kl_divergence", "jensen_shannon_distance"),
    features=["x"] * 4 + ["g"] * 4,
)

TAGS = {
    "metric": "MetricsSegmentsStep - find metrics below or below a threshold",
    "feature": "RCADriftSegmentsStep - find measures below or below a threshold",
    "target": "RCATargetDriftSegmentsStep - segments with target drift above/below a threshold.",
    "concept": "RCAConceptDriftSegmentsStep - find measures below or below a threshold",
}

CASES = {
    "metric-pandas": Case(tree_kind="memory", keywords=MEMORY_METRIC, **METRIC_CASE),
    "metric-spark": Case(tree_kind="dataset", keywords=DATASET_METRIC, **METRIC_CASE),
    "feature-pandas": Case(tree_kind="memory", keywords=DRIFT | {"x", "y", "continuous", "categorical"},
                           **FEATURE_CASE),
    "feature-spark": Case(tree_kind="dataset", keywords=DRIFT | {"base_dataset", "comparison_dataset"},
                          **FEATURE_CASE),
    "target-pandas": Case(tree_kind="memory", keywords=DRIFT | {"x", "y", "continuous", "categorical"},
                          **TARGET_CASE),
    "target-spark": Case(tree_kind="dataset", keywords=DRIFT | {"base_dataset", "comparison_dataset"},
                         **TARGET_CASE),
    # The concept drift step reads tables whatever the backend.
    "concept-pandas": Case(tree_kind="memory", keywords=CONCEPT, **CONCEPT_CASE),
    "concept-spark": Case(tree_kind="memory", keywords=CONCEPT, **CONCEPT_CASE),
}


@pytest.mark.parametrize("name", list(CASES))
def test_searches_keywords_numbering_aggregates_and_log_lines(name, recorder, breakpoint_calls, caplog):
    case = CASES[name]
    dataset_class = SparkStandIn if name.endswith("spark") else SimplePandasDataset
    step = case.make_step(lambda seed: small_dataset(dataset_class, seed=seed, target_categorical=False))
    pipeline = Pipeline(name="rca")
    with caplog.at_level(logging.DEBUG, logger=LOG_NAME):
        step.execute(logging.getLogger(LOG_NAME), pipeline)

    # Keywords per backend: the tree kind, the keyword names, the side of each search.
    assert {kind for kind, _ in recorder.calls} == {case.tree_kind}
    for _, kwargs in recorder.calls:
        assert set(kwargs) == case.keywords
        assert kwargs["min_samples"] == 7 and kwargs["encoders"] is ENCODERS
        assert kwargs.get("max_tree_depth", 5) == 5 and kwargs.get("max_depth", -1) == -1
    assert [(kwargs["threshold"], kwargs["maximize"]) for _, kwargs in recorder.calls] == case.thresholds

    # Run-wide numbering: "all" and the shared rule keep labels 0 and 1, each tree's own rule takes the next.
    assert [s.name for s in pipeline.segments] == list(range(2 + len(recorder.calls)))
    assert [s.business_rule for s in pipeline.segments[:3]] == ["all", "`g` == \"a\"", "`k` > 0"]
    assert [(i.name, i.segment) for i in pipeline.issues] == list(zip(case.issue_names, case.issue_labels))
    if case.features:
        assert [i.feature for i in pipeline.issues] == case.features

    def function_name(aggregate):
        return (aggregate.metric or aggregate.measure).__name__

    assert [(a.name, function_name(a), a.threshold, a.total_issues_tested, a.issues_found)
            for a in pipeline.aggregate_issues] == case.aggregates
    assert pipeline.store.tags == [TAGS[name.split("-")[0]]]

    records = [r for r in caplog.records if r.name == LOG_NAME]
    assert [r.getMessage() for r in records if r.levelno == logging.INFO] == case.info_lines
    debug = [r.getMessage() for r in records if r.levelno == logging.DEBUG]
    assert {f: sum(line.startswith(f"Calculated breakpoints for {f} - [") for line in debug)
            for f in case.breakpoint_lines} == case.breakpoint_lines
    assert len(debug) == sum(case.breakpoint_lines.values())
    # Edges once per feature, however many searches use them.
    assert breakpoint_calls == case.breakpoint_calls


def test_drift_trees_get_edges_and_kinds_of_the_feature(recorder):
    base = small_dataset()
    step = RCAFeatureDriftSegmentsStep(base_dataset=base, comparison_dataset=small_dataset(seed=1),
                                       drift_measures_list=[psi], ignore_upper=True, features=["x", "g"])
    step.execute(logging.getLogger(LOG_NAME), Pipeline(name="rca"))
    (_, x_tree), (_, g_tree) = recorder.calls
    expected = calculate_histogram_bin_breakpoints(
        base_dataset=base, comparison_dataset=step.comparison_dataset, feature_name="x")
    np.testing.assert_array_equal(x_tree["breakpoints"], expected)
    assert (x_tree["is_categorical"], g_tree["breakpoints"], g_tree["is_categorical"]) == (False, None, True)
    assert x_tree["continuous"] == ("z", "x") and x_tree["categorical"] == ["g"]
    # No encoders: no keyword at all.
    assert "encoders" not in x_tree


def test_metric_step_trees_get_model_or_validation_predictions(recorder):
    dataset = small_dataset()
    AccuracyMetricsSegmentsStep(model="m", dataset=dataset, ignore_upper=True).execute(
        logging.getLogger(LOG_NAME), Pipeline(name="rca"))
    AccuracyMetricsSegmentsStep(model=None, dataset=dataset, ignore_upper=True).execute(
        logging.getLogger(LOG_NAME), Pipeline(name="rca"))
    with_model, without_model = recorder.calls[0][1], recorder.calls[3][1]
    assert "predictions" not in with_model and with_model["model"] == "m"
    np.testing.assert_array_equal(without_model["predictions"], dataset.prediction_validation.to_numpy())
    assert list(with_model["x"].columns) == ["g", "x", "z"] and len(with_model["x"]) == 20
    assert list(with_model["y"].columns) == ["t"]
    assert with_model["categorical"] == ["g"] and with_model["continuous"] == ["x", "z"]
    assert with_model["protected"] is None and with_model["positive_outcome_label"] is None
    assert "encoders" not in with_model


@pytest.mark.parametrize("options, searched", [
    ({"metric_filter": []}, 0),
    ({"metric_filter": ["nothing_like_it"]}, 0),
    ({"ignore_lower": True}, 3),
])
def test_metric_filter_and_sides(recorder, options, searched):
    pipeline = Pipeline(name="rca")
    AccuracyMetricsSegmentsStep(model=None, dataset=small_dataset(), **options).execute(
        logging.getLogger(LOG_NAME), pipeline)
    assert len(recorder.calls) == searched
    assert all(a.name.endswith("above_threshold") for a in pipeline.aggregate_issues)
    assert pipeline.store.tags == ["MetricsSegmentsStep - find metrics below or below a threshold"]


def test_base_metric_step_without_a_metric_list_searches_nothing(recorder):
    pipeline = Pipeline(name="rca")
    metric_module.AbstractMetricsSegmentsStep(model=None, dataset=small_dataset()).execute(
        logging.getLogger(LOG_NAME), pipeline)
    assert (recorder.calls, pipeline.aggregate_issues, len(pipeline.store.tags)) == ([], [], 1)


def test_bias_step_scores_differences_of_the_bias_registry(recorder):
    BiasMetricsSegmentsStep(model="m", dataset=small_dataset()).execute(
        logging.getLogger(LOG_NAME), Pipeline(name="rca"))
    # A gap is a distance: each metric's upper side is searched toward both signs of the signed difference.
    searched = [(kwargs["metric"].__name__, kwargs["maximize"], kwargs["threshold"]) for _, kwargs in recorder.calls]
    assert searched[:4] == [("demographic_parity", True, 0.1), ("demographic_parity", False, -0.1),
                            ("equal_odds_tpr", True, 0.1), ("equal_odds_tpr", False, -0.1)]
    assert all(kwargs["use_metric_diff"] for _, kwargs in recorder.calls)


@pytest.mark.parametrize("make", [
    lambda: RCAFeatureDriftSegmentsStep(base_dataset=small_dataset(), comparison_dataset=small_dataset(seed=1),
                                        features=["x"]),
    lambda: RCATargetDriftSegmentsStep(base_dataset=small_dataset(), comparison_dataset=small_dataset(seed=1)),
    lambda: RCAConceptDriftSegmentsStep(base_dataset=small_dataset(), comparison_dataset=small_dataset(seed=1),
                                        features=["x"]),
])
def test_drift_steps_without_measures_fail_after_the_tag(recorder, make):
    pipeline = Pipeline(name="rca")
    with pytest.raises(TypeError):
        make().execute(logging.getLogger(LOG_NAME), pipeline)
    assert len(pipeline.store.tags) == 1 and pipeline.aggregate_issues == []


def test_an_extra_keyword_the_step_sets_itself_is_a_repeated_keyword(recorder):
    step = RCAFeatureDriftSegmentsStep(base_dataset=small_dataset(), comparison_dataset=small_dataset(seed=1),
                                       drift_measures_list=[psi], features=["x"], threshold=3)
    with pytest.raises(TypeError, match="threshold"):
        step.execute(logging.getLogger(LOG_NAME), Pipeline(name="rca"))


@pytest.mark.parametrize("make, message", [
    (lambda: AccuracyMetricsSegmentsStep(model=None, dataset=None), "A AccuracyMetricsSegmentsStep object needs "
                                                                    "a Dataset object to read data from."),
    (lambda: BiasMetricsSegmentsStep(model=None, dataset=None, ignore_lower=True, ignore_upper=True),
     "A BiasMetricsSegmentsStep object needs a Dataset object to read data from."),
    (lambda: AccuracyMetricsSegmentsStep(None, small_dataset(), ignore_lower=True, ignore_upper=True),
     "Both thresholds cannot be ignored."),
    (lambda: RCATargetDriftSegmentsStep(base_dataset=None, comparison_dataset=small_dataset(), ignore_lower=True,
                                        ignore_upper=True),
     "A RCATargetDriftSegmentsStep object needs base and comparison dataset object to read data from."),
    (lambda: RCAFeatureDriftSegmentsStep(small_dataset(), None),
     "A RCAFeatureDriftSegmentsStep object needs base and comparison dataset object to read data from."),
    (lambda: RCAConceptDriftSegmentsStep(small_dataset(), small_dataset(), ignore_lower=True, ignore_upper=True),
     "Both thresholds cannot be ignored."),
])
def test_steps_refuse_bad_input(make, message):
    with pytest.raises(ValueError) as raised:
        make()
    assert str(raised.value) == message


def test_features_default_to_the_base_dataset_names_read_at_construction():
    base = small_dataset()
    for cls in (RCAFeatureDriftSegmentsStep, RCAConceptDriftSegmentsStep):
        assert list(cls(base, small_dataset(seed=1)).features) == ["g", "x", "z"]
        assert cls(base, small_dataset(seed=1), features=[]).features == []


# ---------------------------------------------------------------------------
# Real trees
# ---------------------------------------------------------------------------

def shifted_pair(rows=1000):
    """``x`` drifts only where ``g`` is "b" (a tenth of the rows); ``z`` and ``g`` do not drift."""
    rng = np.random.default_rng(7)

    def make(shift):
        g = rng.choice(["a", "b", "c"], rows, p=[0.45, 0.1, 0.45])
        x = rng.normal(size=rows)
        if shift:
            x = np.where(g == "b", x + 2.0, x)
        table = pd.DataFrame({"g": g, "x": x, "z": rng.normal(size=rows)})
        target = pd.Series((x + rng.normal(size=rows) > 0).astype(int), name="t")
        return SimplePandasDataset(x_train=table, y_train=target, feature_names=["g", "x", "z"],
                                   categorical_features=["g"], continuous_features=["x", "z"], target_name="t")

    return make(False), make(True)


def test_feature_drift_is_found_where_it_happens():
    base, comparison = shifted_pair()
    pipeline = IdentifyFeatureDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, threshold_lower=0.0,
                                             threshold_upper=0.2, ignore_lower_threshold=True,
                                             ignore_upper_threshold=False, drift_measures=[psi], features=["x", "z"])
    pipeline.run()
    rules = {segment.name: segment.business_rule for segment in pipeline.segments}
    found = [issue for issue in pipeline.issues
             if issue.feature == "x" and "`g`" in rules[issue.segment] and "b" in rules[issue.segment]]
    assert found and all(issue.measure_value > 0.2 for issue in found)
    assert {issue.name for issue in pipeline.issues} == {"feature_drift_RCA_above_threshold"}
    # The whole-data segment of every tree is one segment with one label.
    assert [name for name, rule in rules.items() if rule == "all"] == [0]
    [aggregate] = pipeline.aggregate_issues
    assert (aggregate.name, aggregate.measure, aggregate.issues_found) == (
        "feature_drift_RCA_above_threshold", psi, len(pipeline.issues))


def test_both_sides_and_two_measures_give_two_aggregates_of_the_lower_name():
    base, comparison = shifted_pair()
    pipeline = IdentifyFeatureDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, threshold_lower=0.0,
                                             threshold_upper=0.2, ignore_upper_threshold=False,
                                             drift_measures=[psi, jensen_shannon], features=["x"])
    pipeline.run()
    assert [(a.name, a.measure) for a in pipeline.aggregate_issues] == [
        ("feature_drift_RCA_below_threshold", psi), ("feature_drift_RCA_below_threshold", jensen_shannon)]
    # Nothing drifts below 0.0: every issue is an upper-side one, counted in no aggregate.
    assert pipeline.issues and {i.name for i in pipeline.issues} == {"feature_drift_RCA_above_threshold"}
    assert sum(a.issues_found for a in pipeline.aggregate_issues) == 0


@pytest.mark.slow
@pytest.mark.parametrize("make_step, module, name, real", [
    (lambda b, c: RCAFeatureDriftSegmentsStep(b, c, min_segment_size=15, drift_measures_list=[psi],
                                              features=["x", "g"]),
     drift_module, "VexoDriftDecisionTreePandas", VexoDriftDecisionTreePandas),
    (lambda b, c: RCATargetDriftSegmentsStep(b, c, min_segment_size=15, drift_measures_list=[psi, jensen_shannon]),
     drift_module, "VexoDriftDecisionTreePandas", VexoDriftDecisionTreePandas),
    (lambda b, c: RCAConceptDriftSegmentsStep(b, c, min_segment_size=15, drift_measures_list=[kl_divergence],
                                              features=["x", "g"]),
     concept_module, "VexoConceptDriftDecisionTree", VexoConceptDriftDecisionTree),
    (lambda b, c: AccuracyMetricsSegmentsStep(None, b, min_segment_size=5, threshold_lower=0.9),
     metric_module, "VexoMetricDecisionTreePandas", VexoMetricDecisionTreePandas),
])
def test_one_pair_of_tables_serves_every_tree_unchanged(monkeypatch, make_step, module, name, real):
    seen = []

    class Watching(real):
        def __init__(self, x, y, **kwargs):
            if not seen:
                seen.extend([x, y, x.copy(), y.copy()])
            assert x is seen[0] and y is seen[1]
            super().__init__(x=x, y=y, **kwargs)

    monkeypatch.setattr(module, name, Watching)
    base, comparison = small_dataset(rows=300, target_categorical=False), small_dataset(rows=300, seed=1)
    pipeline = Pipeline(name="rca")
    make_step(base, comparison).execute(logging.getLogger(LOG_NAME), pipeline)
    assert len(pipeline.aggregate_issues) >= 1 and pipeline.segments
    pd.testing.assert_frame_equal(seen[0], seen[2])
    pd.testing.assert_frame_equal(seen[1], seen[3])


@pytest.mark.parametrize("dataset_class", [SimplePandasDataset, SparkStandIn], ids=["in-memory trees", "dataset trees"])
def test_a_timestamp_feature_is_binned_by_its_nanoseconds_and_its_rules_read_back(dataset_class):
    """A continuous timestamp beside numbers, text and booleans: psi bins it by its nanoseconds as it bins
    numbers; every tree cuts on it (the in-memory trees through its ordered view) and each rule bounding it selects the
    segment's rows (the dataset trees simplify two bounds into one clause each)."""
    frame = column_kinds_frame(800, seed=4).astype({"income": float})
    names = ["income", "f", "n", "when", "s", "b"]
    kinds = dict(feature_names=names, categorical_features=["s", "b"], continuous_features=["income", "f", "n", "when"],
                 target_name="y")

    def make(rows):
        return dataset_class(x_valid=rows[names], y_valid=rows["y"], prediction_valid=rows["p"], prediction_name="p",
                             **kinds)

    base, comparison = make(frame.iloc[:400]), make(frame.iloc[400:])
    pipeline = Pipeline(name="rca")
    log = logging.getLogger(LOG_NAME)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        RCAFeatureDriftSegmentsStep(base_dataset=base, comparison_dataset=comparison, min_segment_size=20,
                                    drift_measures_list=[psi], features=["income", "when"]).execute(log, pipeline)
        if dataset_class is SimplePandasDataset:
            # (The stand-in's metric trees would ask Spark for predictions.)
            AccuracyMetricsSegmentsStep(model=None, dataset=base, min_segment_size=20, ignore_upper=True).execute(
                log, pipeline)
    said = [str(w.message) for w in caught if issubclass(w.category, NotApplicableWarning)]
    assert not [text for text in said if "'when'" in text and text.startswith("Drift measure")], said
    assert any(issue.feature == "when" for issue in pipeline.issues) or any(
        "`when`" in segment.business_rule for segment in pipeline.segments)
    refused = [text for text in said if text.startswith("Split search")]
    timed = [segment for segment in pipeline.segments if "`when`" in segment.business_rule]
    assert len(pipeline.segments) > 10
    assert not refused and timed, refused
    if dataset_class is not SimplePandasDataset:
        assert any(segment.business_rule.count("`when`") == 2 for segment in timed)
    for segment in timed:
        if dataset_class is SimplePandasDataset:
            # The in-memory rules name held instants, which the condition language reads back.
            assert base.filter_count(segment.business_rule) + comparison.filter_count(segment.business_rule) > 0
        else:
            assert base.filter_count(segment.business_rule) == segment.number_of_samples, segment.business_rule
