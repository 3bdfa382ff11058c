"""Recording one root-cause tree's segments and issues on a pipeline with `update_segments`."""

import math

import numpy as np
import pytest

from vexo_lanthor.core.algorithms.segment_types import SegmentSummary
from vexo_lanthor.core.issues import IssueAggregate, SegmentBuilder
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.pipelines.pipeline_steps.utils import update_segments

RULES = ["all", "`g` == \"a\"", "`x` > 3.0"]
INTERVAL = (0.2, 0.9)


def metric_a(**kwargs):
    return None


def measure_b(base, comparison, **kwargs):
    return None


def summaries(masks=None, numbers=(10, 4, 3)):
    masks = masks or [None, None, None]
    return {rule: SegmentSummary(mask, 0.1 * (i + 1), n, 10, raw_business_rule="raw " + rule,
                                 parent_business_rule=None if i == 0 else "all")
            for i, (rule, mask, n) in enumerate(zip(RULES, masks, numbers))}


def record(pipeline, critical_rules, aggregate=None, labels=(0, 1, 2), **options):
    all_segments = summaries()
    options.setdefault("metric", metric_a)
    update_segments(
        segment_masks={label: all_segments[rule] for label, rule in zip(labels, RULES)},
        segment_business_rules=dict(zip(labels, RULES)), all_segments=all_segments,
        critical_segments={rule: all_segments[rule] for rule in critical_rules}, pipeline=pipeline,
        issue_name="x_RCA_below_threshold", athreshold_interval=INTERVAL, issue_aggregate=aggregate, **options)
    return all_segments


def test_every_label_becomes_a_segment_and_the_critical_one_an_issue():
    pipeline = Pipeline(name="rca")
    aggregate = IssueAggregate(name="x_RCA_below_threshold")
    all_segments = record(pipeline, [RULES[2]], aggregate, feature="x")

    assert [s.name for s in pipeline.segments] == [0, 1, 2]
    assert [s.business_rule for s in pipeline.segments] == RULES
    third = pipeline.segments[2]
    assert (third.tags, third.raw_business_rule, third.parent_segment_business_rule, third.number_of_samples,
            third.total_number_of_samples, third.is_global) == ({"metric_a"}, "raw `x` > 3.0", "all", 3, 10, False)
    [issue] = pipeline.issues
    assert (issue.name, issue.segment, issue.threshold, issue.feature) == ("x_RCA_below_threshold", 2, INTERVAL, "x")
    assert issue.metric is metric_a and issue.metric_value == all_segments[RULES[2]].score
    assert issue.measure is None and math.isnan(issue.measure_value)
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (3, 1)
    assert (aggregate.segments, aggregate.features) == ({2}, {"x"})


def test_a_rule_the_pipeline_holds_gains_the_tag_and_names_the_issue():
    pipeline = Pipeline(name="rca")
    record(pipeline, [], metric=None, measure=measure_b)
    # A later tree numbers the same rules differently; the pipeline keeps its first segments.
    record(pipeline, [RULES[1]], labels=(7, 8, 9))

    assert [s.name for s in pipeline.segments] == [0, 1, 2]
    assert pipeline.segments[1].tags == {"measure_b", "metric_a"}
    assert pipeline.segments[0].tags == {"measure_b", "metric_a"}
    assert [issue.segment for issue in pipeline.issues] == [1]


@pytest.mark.parametrize("options, tags, metric, measure", [
    ({"metric": None}, set(), None, None),
    ({"metric": None, "measure": measure_b}, {"measure_b"}, None, measure_b),
    ({"measure": measure_b, "metric": metric_a}, {"metric_a"}, metric_a, measure_b),
])
def test_the_tag_and_the_issue_functions_follow_metric_then_measure(options, tags, metric, measure):
    pipeline = Pipeline(name="rca")
    record(pipeline, [RULES[0]], **options)
    assert all(segment.tags == tags for segment in pipeline.segments)
    [issue] = pipeline.issues
    assert issue.metric is metric and issue.measure is measure
    for function, value in ((metric, issue.metric_value), (measure, issue.measure_value)):
        assert math.isnan(value) if function is None else value == pytest.approx(0.1)


def test_counts_by_the_aggregate_name_and_despite_a_full_issue_list():
    pipeline = Pipeline(name="rca", issue_storage_limit=1)
    ours, other = IssueAggregate(name="x_RCA_below_threshold"), IssueAggregate(name="x_RCA_above_threshold")
    record(pipeline, RULES[1:], ours)
    record(pipeline, RULES[1:], other)
    assert len(pipeline.issues) == 1
    assert (ours.total_issues_tested, ours.issues_found) == (3, 2)
    # An aggregate of another name counts the non-critical label and ignores the issues.
    assert (other.total_issues_tested, other.issues_found) == (1, 0)


def test_masks_are_kept_and_the_trees_counts_win():
    pipeline = Pipeline(name="rca")
    mask = np.array([True, False, True, True])
    all_segments = summaries(masks=[mask, None, None], numbers=(2, 4, 3))
    update_segments(segment_masks={5: None}, segment_business_rules={5: "all"}, all_segments=all_segments,
                    critical_segments={}, pipeline=pipeline, issue_name="n", athreshold_interval=INTERVAL)
    [segment] = pipeline.segments
    assert segment.mask is mask and segment.number_of_samples == 2
    assert pipeline.issues == []


def test_a_condition_text_as_mask_is_refused_by_the_builder():
    pipeline = Pipeline(name="rca")
    all_segments = {"all": SegmentSummary("`x` > 1", 0.5, 3, 10)}
    with pytest.raises(TypeError):
        update_segments(segment_masks={0: None}, segment_business_rules={0: "all"}, all_segments=all_segments,
                        critical_segments={}, pipeline=pipeline, issue_name="n", athreshold_interval=INTERVAL)
    assert pipeline.segments == []


def test_empty_labels_record_nothing_and_a_missing_rule_stops_after_earlier_labels():
    pipeline = Pipeline(name="rca")
    aggregate = IssueAggregate(name="x_RCA_below_threshold")
    update_segments(segment_masks={}, segment_business_rules={}, all_segments=summaries(), critical_segments={},
                    pipeline=pipeline, issue_name="x_RCA_below_threshold", athreshold_interval=INTERVAL,
                    issue_aggregate=aggregate)
    assert (pipeline.segments, aggregate.total_issues_tested) == ([], 0)
    with pytest.raises(KeyError):
        update_segments(segment_masks={0: None, 1: None}, segment_business_rules={0: "all", 1: "gone"},
                        all_segments=summaries(), critical_segments={}, pipeline=pipeline, issue_name="n",
                        athreshold_interval=INTERVAL, issue_aggregate=aggregate)
    assert [s.business_rule for s in pipeline.segments] == ["all"]
    assert aggregate.total_issues_tested == 1


@pytest.mark.parametrize("name, interval, message", [
    ("", INTERVAL, "The issue must have an non-empty name."),
    ("n", (), "The issue must have a threshold."),
    ("n", (0.9, 0.2), "The lower threshold cannot be greater than the upper threshold."),
])
def test_issue_checks_surface_after_the_segment_is_added(name, interval, message):
    pipeline = Pipeline(name="rca")
    all_segments = summaries()
    with pytest.raises(ValueError, match=message):
        update_segments(segment_masks={0: None}, segment_business_rules={0: "all"}, all_segments=all_segments,
                        critical_segments=all_segments, pipeline=pipeline, issue_name=name,
                        athreshold_interval=interval)
    assert [s.name for s in pipeline.segments] == [0]


def test_each_segment_gets_a_tag_set_of_its_own():
    pipeline = Pipeline(name="rca")
    record(pipeline, [])
    pipeline.add_segment(SegmentBuilder().reset().add_name("z").add_business_rule("all").add_tag({"extra"}).build())
    assert [s.tags for s in pipeline.segments] == [{"metric_a", "extra"}, {"metric_a"}, {"metric_a"}]
