import math

import numpy as np
import pytest

import vexo_lanthor.core.issues as issues_package
from vexo_lanthor.core.issues import (
    DEFAULT_ISSUE_LIMIT,
    Issue,
    IssueAggregate,
    IssueBuilder,
    Segment,
    SegmentBuilder,
    find_segment_parent,
)

NAME_ERROR = "The issue must have an non-empty name."
THRESHOLD_ERROR = "The issue must have a threshold."
ORDER_ERROR = "The lower threshold cannot be greater than the upper threshold."


def test_package_names():
    assert issues_package.__all__ == [
        "Issue", "IssueAggregate", "IssueBuilder", "Segment", "SegmentBuilder",
        "find_segment_parent", "DataIssue", "DataIssueBuilder", "DEFAULT_ISSUE_LIMIT",
    ]
    assert DEFAULT_ISSUE_LIMIT == 10000


# --- Issue --------------------------------------------------------------------------------------


def test_issue_defaults():
    issue = Issue("proxy_issue", "f", "all", threshold=(0.0, 1.0))
    assert issue.measure is None and issue.metric is None
    assert math.isnan(issue.measure_value) and math.isnan(issue.metric_value)
    assert (issue.value, issue.record, issue.error_overview, issue.impact_analysis,
            issue.recommended_actions, issue.potential_causes) == (None,) * 6


@pytest.mark.parametrize(
    "name, threshold, message",
    [
        ("", None, NAME_ERROR),
        (None, None, NAME_ERROR),
        ("x", None, THRESHOLD_ERROR),
        ("x", (), THRESHOLD_ERROR),
        ("x", (0.2, 0.1), ORDER_ERROR),
        ("x", (-0.5, -0.7), ORDER_ERROR),
    ],
)
def test_issue_checks(name, threshold, message):
    with pytest.raises(ValueError) as caught:
        Issue(name, None, None, threshold=threshold)
    assert str(caught.value) == message


@pytest.mark.parametrize("threshold", [(0.3, 0.3), (0.5, 0.0), (0.0, -1.0), (None, 0.3), (math.nan, 0.5)])
def test_issue_accepted_thresholds(threshold):
    assert Issue("x", None, None, threshold=threshold).threshold == threshold


def test_issue_is_frozen_and_hashing_needs_hashable_values():
    issue = Issue("x", "f", "all", threshold=(0, 1))
    with pytest.raises(AttributeError):
        issue.name = "y"
    assert hash(issue) == hash(Issue("x", "f", "all", threshold=(0, 1)))
    with pytest.raises(TypeError):
        hash(Issue("x", "f", "all", threshold=(0, 1), potential_causes={"a": 1.0}))


# --- IssueAggregate -----------------------------------------------------------------------------


def test_new_aggregates_do_not_share_sets():
    a, b = IssueAggregate("x"), IssueAggregate("x")
    assert (a.features, a.segments, a.total_issues_tested, a.issues_found, a.threshold) == (set(), set(), 0, 0, (0.0, 1.0))
    a.features.add("f")
    assert b.features == set()


def test_issue_of_other_name_is_ignored():
    aggregate = IssueAggregate("x", metric="acc", measure=abs)
    aggregate.add_issue_found(Issue("y", "f", "all", threshold=(0, 1)))
    assert aggregate == IssueAggregate("x", metric="acc", measure=abs)


def test_counting():
    aggregate = IssueAggregate("x", metric="acc")
    aggregate.add_issue_tested()
    aggregate.add_issue_tested()
    aggregate.add_issue_found(Issue("x", "f", "all", threshold=(0, 1)))
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (3, 1)
    assert aggregate.metric is None  # replaced by the issue's
    for _ in range(2):
        aggregate.add_issue_found(Issue("x", "f", "all", threshold=(0, 1)))
    aggregate.add_issue_found(Issue("x", None, None, threshold=(0, 1)))
    assert aggregate.features == {"f"} and aggregate.segments == {"all"}
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (6, 4)


def test_aggregate_hash_is_name_hash_and_stable():
    aggregate = IssueAggregate("x")
    held = {aggregate}
    aggregate.add_issue_found(Issue("x", "f", "s", threshold=(0, 1)))
    assert hash(aggregate) == hash("x") and aggregate in held
    assert IssueAggregate("x") != aggregate


# --- Segment ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "mask, is_global, samples, total, volume, share",
    [
        ([True, False, True], False, 0, 0, 2, 2 / 3),
        (np.array([True, False, True]), False, 0, 0, 2, 2 / 3),
        ([], False, 0, 0, 0, 0.0),
        ([True, False], True, 10, 0, 10, 1.0),
        ("age > 30", False, 40, 200, 40, 0.2),
        ("age > 30", True, 40, 200, 40, 0.2),
        (None, False, 40, 200, 40, 0.2),
        # An empty dataset has no share rather than a division error.
        ("age > 30", False, 40, 0, 40, 0.0),
        (None, True, 5, 0, 5, 0.0),
    ],
)
def test_segment_volumes(mask, is_global, samples, total, volume, share):
    segment = Segment("s", "rule", mask, set(), is_global, samples, total)
    assert segment.volume == volume
    assert segment.volume_percent_total == pytest.approx(share)


def test_segment_defaults_and_frozen():
    segment = Segment("s", "rule", [], set())
    assert (segment.is_global, segment.number_of_samples, segment.total_number_of_samples,
            segment.raw_business_rule, segment.parent_segment_business_rule) == (False, 0, 0, "", None)
    with pytest.raises(AttributeError):
        segment.name = "t"
    with pytest.raises(TypeError):
        hash(segment)


def _segment(raw, parent=None):
    return Segment("s", "rule", "rule", set(), raw_business_rule=raw, parent_segment_business_rule=parent)


def test_find_segment_parent():
    child = _segment("a and b", parent="a")
    first, second = _segment("a"), _segment("a")
    assert find_segment_parent(child, [_segment("b"), first, second]) is first
    assert find_segment_parent(child, [_segment("b")]) is None
    assert find_segment_parent(child, []) is None
    assert find_segment_parent(_segment("x"), None) is None


def test_find_segment_parent_skips_the_segment_itself():
    loop = _segment("a", parent="a")
    other = _segment("a")
    assert find_segment_parent(loop, [loop]) is None
    assert find_segment_parent(loop, [loop, other]) is other


def test_empty_parent_rule_matches_default_raw_rule():
    assert find_segment_parent(_segment("x", parent=""), [_segment("")]) is not None


# --- IssueBuilder -------------------------------------------------------------------------------


def test_build_on_new_builder_fails():
    with pytest.raises(ValueError) as caught:
        IssueBuilder().build()
    assert str(caught.value) == NAME_ERROR


def test_builder_defaults():
    issue = IssueBuilder().add_issue_name("x").build()
    assert issue.threshold == (0.0, 1.0)
    assert math.isnan(issue.measure_value) and math.isnan(issue.metric_value)
    assert issue.feature is None and issue.segment is None and issue.potential_causes is None


def test_bound_replacement():
    builder = IssueBuilder()
    assert builder.add_upper_threshold(0.3).threshold == (0.0, 0.3)
    assert builder.add_lower_threshold(0.2).threshold == (0.2, 0.3)
    builder.reset().add_issue_name("x").add_lower_threshold(2.0)
    assert builder.threshold == (2.0, 1.0)
    with pytest.raises(ValueError, match="lower threshold cannot be greater"):
        builder.build()


def test_bound_replacement_keeps_earlier_issue_threshold():
    builder = IssueBuilder().add_issue_name("x").add_threshold((0.1, 0.5))
    issue = builder.build()
    builder.add_upper_threshold(0.9)
    assert issue.threshold == (0.1, 0.5)


def test_none_threshold():
    builder = IssueBuilder().add_issue_name("x").add_threshold(None)
    with pytest.raises(ValueError, match=THRESHOLD_ERROR):
        builder.build()
    with pytest.raises(TypeError):
        builder.add_upper_threshold(0.3)
    assert builder.threshold is None


def test_builds_without_reset_carry_values():
    builder = IssueBuilder().add_issue_name("dup").add_record("row").add_measure(abs, 0.1).add_measure(max, 0.2)
    first, second = builder.build(), builder.build()
    assert first == second and first is not second
    assert second.record == "row" and (second.measure, second.measure_value) == (max, 0.2)


def test_feature_name_keyword():
    assert IssueBuilder().add_feature_name(issue_name="age").feature_name == "age"


def test_from_issue_copies_every_field():
    issue = Issue(
        "x", "f", "all", measure=abs, measure_value=0.4, metric=max, metric_value=0.7,
        threshold=(0.1, 0.9), value=3, record="row", error_overview="e", impact_analysis="i",
        recommended_actions="r", potential_causes={"c": 0.5},
    )
    assert IssueBuilder.from_issue(issue).build() == issue


# --- SegmentBuilder -----------------------------------------------------------------------------


def test_segment_builder_defaults():
    segment = SegmentBuilder().build()
    assert segment.raw_business_rule is None and segment.parent_segment_business_rule is None
    assert (segment.name, segment.business_rule, segment.mask, segment.tags) == (None, None, [], set())
    assert (segment.is_global, segment.number_of_samples, segment.total_number_of_samples) == (False, 0, 0)


def test_mask_and_explicit_count_last_one_wins():
    assert SegmentBuilder().add_mask([True, False, True]).add_number_of_samples(50).number_of_samples == 50
    assert SegmentBuilder().add_number_of_samples(50).add_mask([True, False, True]).number_of_samples == 2
    assert SegmentBuilder().add_mask([]).number_of_samples == 0
    builder = SegmentBuilder().add_number_of_samples(5).add_mask(None)
    assert builder.mask is None and builder.number_of_samples == 5


def test_unsummable_mask_leaves_builder_unchanged():
    builder = SegmentBuilder().add_mask([True])
    with pytest.raises(TypeError):
        builder.add_mask("age > 3")
    assert builder.mask == [True] and builder.number_of_samples == 1


def test_tags_replaced_and_builds_share_objects_until_reset():
    builder = SegmentBuilder().add_tag({"a"}).add_tag({"b"}).add_parent_business_rule("p")
    first, second = builder.build(), builder.build()
    assert first.tags == {"b"} and first.parent_segment_business_rule == "p"
    assert first == second and first.mask is second.mask and first.tags is second.tags
    builder.reset()
    assert builder.mask is not first.mask and builder.tags is not first.tags
