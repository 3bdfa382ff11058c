"""The metric threshold test step shared by the accuracy, bias, recommender and embeddings pipelines."""

import logging
import math

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.metrics.accuracy import ACCURACY_METRICS_REGISTRY, accuracy, true_neg_rate, true_pos_rate
from vexo_lanthor.core.pipelines import identify_metric_issues_pipeline as scans
from vexo_lanthor.core.pipelines.embeddings_pipelines import identify_embeddings_drift_issues_pipeline as embeddings
from vexo_lanthor.core.pipelines.pipeline import Pipeline, PipelineState
from vexo_lanthor.core.pipelines.recommender_pipelines import identify_recommender_metric_issues_pipeline as recs
from vexo_lanthor.core.store import Store

SUMMARY_COLUMNS = ["issue", "feature", "metric", "segment"]


def run_test_step(metrics, interval=(0.5, 1.0), lookup=None, ignore=(False, False), registry=None, store=None,
                  **pipeline_args):
    step = scans.TestMetricIssue(interval, lookup, ACCURACY_METRICS_REGISTRY if registry is None else registry,
                                 *ignore)
    pipeline = Pipeline(name="MetricThresholds", steps=[step], store=store or Store(), **pipeline_args)
    pipeline.store.metrics = metrics
    pipeline.run()
    return pipeline


def aggregate_counts(pipeline):
    return [(a.name, a.total_issues_tested, a.issues_found) for a in pipeline.get_aggregate_issues()]


def info_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name.endswith("MetricThresholds")
            and r.getMessage().startswith(("Threshold issues", "Min threshold"))]


def test_example_value_below_and_nan(caplog):
    caplog.set_level(logging.INFO)
    pipeline = run_test_step({"accuracy": 0.42, "true_pos_rate": math.nan})

    assert info_lines(caplog) == [
        "Threshold issues ['accuracy_below_threshold', 'accuracy_above_threshold']",
        "Min threshold = 0.5, Max threshold = 1.0",
        "Threshold issues ['true_pos_rate_below_threshold', 'true_pos_rate_above_threshold']",
        "Min threshold = 0.5, Max threshold = 1.0",
    ]
    assert aggregate_counts(pipeline) == [
        ("accuracy_below_threshold", 1, 1), ("accuracy_above_threshold", 1, 0),
        ("true_pos_rate_below_threshold", 1, 0), ("true_pos_rate_above_threshold", 1, 0)]
    below = pipeline.get_aggregate_issues()[0]
    assert below.segments == {"all"} and below.features == set()
    assert below.metric is accuracy and below.threshold == (0.5, 1.0)
    [issue] = pipeline.get_issues_output()
    assert (issue.name, issue.metric, issue.metric_value, issue.segment, issue.threshold) == (
        "accuracy_below_threshold", accuracy, 0.42, "all", (0.5, 1.0))
    assert issue.feature is None and issue.measure is None and math.isnan(issue.measure_value)
    summary = pipeline.store.issues_summary
    assert summary.to_dict("records") == [
        {"issue": "accuracy_below_threshold", "feature": None, "metric": "accuracy", "segment": ["all"]}]
    [segment] = pipeline.get_segments()
    assert (segment.name, segment.business_rule, segment.number_of_samples, segment.is_global) == ("all", "all", 0,
                                                                                                   False)
    assert segment.tags == {"accuracy", "true_pos_rate", "true_neg_rate"}
    mask = pipeline.store.segment_masks["all"]
    assert isinstance(mask, np.ndarray) and mask.dtype.kind == "f" and mask.size == 0
    assert pipeline.store.segment_business_rules == {"all": "all"}


def test_empty_metrics_leave_an_empty_summary_and_the_segment():
    pipeline = run_test_step({})
    summary = pipeline.store.issues_summary
    assert list(summary.columns) == SUMMARY_COLUMNS and summary.empty
    assert pipeline.get_aggregate_issues() == [] and pipeline.get_issues_output() == []
    assert [s.name for s in pipeline.get_segments()] == ["all"]


@pytest.mark.parametrize(
    "value, ignore, logged, aggregates",
    [
        # Ignored lower side: only the above aggregate; the lower bound moves down to the value.
        (0.3, (True, False), "Min threshold = 0.3, Max threshold = 1.0", [("accuracy_above_threshold", 1, 0)]),
        (1.4, (False, True), "Min threshold = 0.5, Max threshold = 1.4", [("accuracy_below_threshold", 1, 0)]),
        # NaN never widens a bound.
        (math.nan, (True, False), "Min threshold = 0.5, Max threshold = 1.0", [("accuracy_above_threshold", 1, 0)]),
        (math.nan, (False, True), "Min threshold = 0.5, Max threshold = 1.0", [("accuracy_below_threshold", 1, 0)]),
        (0.1, (True, True), "Min threshold = 0.1, Max threshold = 1.0", []),
        (7.0, (True, True), "Min threshold = 0.5, Max threshold = 7.0", []),
        # Both bounds are inclusive.
        (0.5, (False, False), "Min threshold = 0.5, Max threshold = 1.0",
         [("accuracy_below_threshold", 1, 0), ("accuracy_above_threshold", 1, 0)]),
        (1.0, (False, False), "Min threshold = 0.5, Max threshold = 1.0",
         [("accuracy_below_threshold", 1, 0), ("accuracy_above_threshold", 1, 0)]),
    ],
)
def test_ignored_sides_and_bounds(caplog, value, ignore, logged, aggregates):
    caplog.set_level(logging.INFO)
    pipeline = run_test_step({"accuracy": value}, ignore=ignore)
    assert info_lines(caplog)[1] == logged
    assert aggregate_counts(pipeline) == aggregates
    assert pipeline.get_issues_output() == [] and pipeline.store.issues_summary.empty
    if ignore == (True, True):
        assert info_lines(caplog)[0] == "Threshold issues []"


def test_value_above_upper_bound_is_the_above_issue():
    pipeline = run_test_step({"accuracy": 1.5, "true_neg_rate": 0.7})
    assert aggregate_counts(pipeline) == [
        ("accuracy_below_threshold", 1, 0), ("accuracy_above_threshold", 1, 1),
        ("true_neg_rate_below_threshold", 1, 0), ("true_neg_rate_above_threshold", 1, 0)]
    assert [i.name for i in pipeline.get_issues_output()] == ["accuracy_above_threshold"]


def test_lookup_entry_overrides_the_default_for_its_own_metric_only():
    pipeline = run_test_step({"accuracy": 0.6, "true_pos_rate": 0.6}, lookup={"accuracy": (0.7, 0.9)})
    [issue] = pipeline.get_issues_output()
    assert (issue.name, issue.threshold) == ("accuracy_below_threshold", (0.7, 0.9))
    thresholds = {a.name: a.threshold for a in pipeline.get_aggregate_issues()}
    assert thresholds["true_pos_rate_below_threshold"] == (0.5, 1.0)
    # An entry for another metric only leaves the default in force.
    assert run_test_step({"true_pos_rate": 0.4}, lookup={"accuracy": (0.0, 0.1)}).get_issues_output()[0].threshold == (
        0.5, 1.0)


def test_issue_limit_drops_issues_but_not_counts():
    pipeline = run_test_step({"accuracy": 0.1, "true_pos_rate": 0.2, "true_neg_rate": 0.3}, issue_storage_limit=1)
    assert [i.name for i in pipeline.get_issues_output()] == ["accuracy_below_threshold"]
    assert len(pipeline.store.issues_summary) == 3
    assert [a.issues_found for a in pipeline.get_aggregate_issues()] == [1, 0, 1, 0, 1, 0]


def test_store_segments_parent_entries_and_merging():
    parent = Store()
    parent.segment_masks = {"men": np.array([True, False]), "again": np.array([True, False])}
    parent.segment_business_rules = {"men": "`gender` == 'm'", "again": "`gender` == 'm'"}
    store = Store(parent_store=parent)
    pipeline = run_test_step({"accuracy": 0.2}, store=store)
    # "all" joins the parent's very dictionaries.
    assert list(parent.segment_masks) == ["men", "again", "all"]
    assert parent.segment_business_rules["all"] == "all"
    assert [(s.name, s.number_of_samples) for s in pipeline.get_segments()] == [("men", 1), ("all", 0)]
    assert pipeline.get_issues_output()[0].segment == "all"
    first_summary = pipeline.store.issues_summary

    pipeline.store.metrics = {"accuracy": 0.9}
    pipeline.run()
    assert list(parent.segment_masks) == ["men", "again", "all"]
    assert pipeline.store.issues_summary is not first_summary and pipeline.store.issues_summary.empty


@pytest.mark.parametrize(
    "metrics, registry, interval, error",
    [
        ({"accuracy": 0.2}, [true_pos_rate], (0.5, 1.0), KeyError),
        ({"accuracy": 0.2}, None, (0.9, 0.3), ValueError),
        ({"accuracy": "high"}, [accuracy], (0.5, 1.0), TypeError),
        ({"accuracy": 0.2}, [accuracy], (0.5, 1.0, 2.0), ValueError),
    ],
)
def test_failures_end_the_run_before_any_aggregate(metrics, registry, interval, error):
    step = scans.TestMetricIssue(interval, metrics_list=ACCURACY_METRICS_REGISTRY if registry is None else registry)
    pipeline = Pipeline(name="MetricThresholds", steps=[step])
    pipeline.store.metrics = metrics
    with pytest.raises(error):
        pipeline.run()
    assert pipeline.state == PipelineState.FAILED
    assert pipeline.get_aggregate_issues() == [] and not hasattr(pipeline.store, "issues_summary")
    assert [s.name for s in pipeline.get_segments()] == ["all"]


def test_inverted_interval_message():
    with pytest.raises(ValueError, match="^The lower threshold cannot be greater than the upper threshold.$"):
        run_test_step({"accuracy": 0.2}, interval=(0.9, 0.3))


def test_default_metrics_list_cannot_run():
    step = scans.TestMetricIssue((0.5, 1.0))
    pipeline = Pipeline(name="MetricThresholds", steps=[step])
    pipeline.store.metrics = {}
    with pytest.raises(TypeError):
        pipeline.run()


def test_both_flags_never_look_the_name_up():
    pipeline = run_test_step({"unknown": 99.0}, registry=[], ignore=(True, True))
    assert pipeline.get_aggregate_issues() == [] and pipeline.get_issues_output() == []


# The embeddings step leaves its interval and flags unset: each metric then takes its own (see its own tests).
@pytest.mark.parametrize(
    "module, defaults",
    [(recs, ((0.5, 1.0), False, False)), (embeddings, (None, None, None))],
)
def test_recommender_and_embeddings_constructors(module, defaults):
    step = module.TestMetricIssue(metric_thresholds={"rmse": (0.0, 2.0)}, k=5, anything="dropped")
    assert (step.threshold_interval, step.ignore_lower_threshold, step.ignore_upper_threshold) == defaults
    assert step.threshold_lookup == {"rmse": (0.0, 2.0)}
    assert step.metrics_list == []
    assert not hasattr(step, "k")
    assert module.TestMetricIssue(metric_thresholds={}).threshold_lookup == {}
    # One execute behind all three.
    assert module.TestMetricIssue.execute is scans.TestMetricIssue.execute


def test_first_constructor_refuses_other_keywords_and_keeps_lookup():
    with pytest.raises(TypeError):
        scans.TestMetricIssue((0.5, 1.0), metric_thresholds={"accuracy": (0.1, 0.2)})
    lookup = {"accuracy": (0.1, 0.2)}
    step = scans.TestMetricIssue((0.5, 1.0), lookup, [accuracy, true_neg_rate])
    assert step.threshold_lookup is lookup
    assert scans.TestMetricIssue((0.5, 1.0), None).threshold_lookup == {}


def test_empty_summary_frame_is_a_dataframe_with_the_four_columns():
    pipeline = run_test_step({"accuracy": 0.8})
    summary = pipeline.store.issues_summary
    assert isinstance(summary, pd.DataFrame) and list(summary.columns) == SUMMARY_COLUMNS and len(summary) == 0
