"""Testing metric values against (lower, upper) threshold intervals: the one
core behind every metric threshold scan's ``test_metrics`` and
``update_issues``, whole-dataset or per feature, and the cut of a scan's
issue list.
"""

from __future__ import annotations

from typing import Any, Callable, Iterable, Iterator, Mapping, Optional, Sequence

from vexo_lanthor.core.issues import Issue, IssueAggregate, IssueBuilder, SegmentBuilder
from vexo_lanthor.core.snapshots.snapshot_scans.scan_results import ScanResult
# The interval helpers live in a leaf module that the metric pipelines share; they stay importable from here.
from vexo_lanthor.core.threshold_intervals import (
    Interval,
    chosen_interval,
    cut_issues,
    issue_names,
    metric_filter_list,
    outside_issue_name,
    tested_bounds,
)

__all__ = [
    "check_metric_values",
    "chosen_interval",
    "cut_issues",
    "issue_names",
    "metric_filter_list",
    "outside_issue_name",
    "per_feature_values",
    "record_threshold_test",
    "tested_bounds",
    "whole_dataset_values",
]


def _global_segment(metrics_lookup: Mapping[str, Callable]):
    builder = SegmentBuilder()
    builder.reset().add_name("all").add_tag(set(metrics_lookup)).add_business_rule("all").add_mask([])
    return builder.build()


def check_metric_values(
    values: Iterable[tuple[Optional[str], str, Any]],
    metrics_list: Sequence[Callable],
    threshold_lookup: Optional[Mapping[str, Interval]],
    ignore_thresholds: Sequence[Any],
    default_interval: Interval,
    update_issues: Callable[..., None],
    per_feature: bool,
    result_metrics: Mapping[str, Any],
) -> ScanResult:
    """Test each (feature, metric name, value) against its metric's interval.

    One aggregate per issue name, made the first time the name is met (for
    every side that is not ignored, before the value is tested) and counting
    every later test too.  An ignored side gets no aggregate and its bound is
    widened to take in the value (a NaN leaves it as configured).
    ``update_issues`` is the calling class's own; it receives ``feature`` only
    when ``per_feature`` is set.
    """
    metrics_lookup = {metric.__name__: metric for metric in metrics_list}
    global_segment = _global_segment(metrics_lookup)
    issue_aggregate: dict[str, IssueAggregate] = {}
    issues: list[Issue] = []
    ignore_lower, ignore_upper = ignore_thresholds
    for feature, ametric, metric_value in values:
        athreshold_interval = chosen_interval(ametric, threshold_lookup, default_interval)
        below_name, above_name = issue_names(ametric)
        metric_function = metrics_lookup[ametric]
        for name, ignored in ((below_name, ignore_lower), (above_name, ignore_upper)):
            if not ignored and name not in issue_aggregate:
                issue_aggregate[name] = IssueAggregate(
                    name=name, metric=metric_function, threshold=athreshold_interval)
        new_min, new_max = tested_bounds(metric_value, athreshold_interval, ignore_lower, ignore_upper)
        arguments = dict(
            metric_name_value=(ametric, metric_value),
            ametric_function=metric_function,
            min_max_threshold=(new_min, new_max),
            issue_aggregate=issue_aggregate,
        )
        if per_feature:
            arguments["feature"] = feature
        update_issues(**arguments, issues=issues)
    return ScanResult(
        segments=[global_segment],
        issues=issues,
        aggregate_issues=list(issue_aggregate.values()),
        metrics=result_metrics,
    )


def record_threshold_test(
    metric_name_value: tuple[str, Any],
    ametric_function: Callable,
    min_max_threshold: Interval,
    issue_aggregate: Mapping[str, IssueAggregate],
    issues: list[Issue],
    feature: Optional[str] = None,
) -> None:
    """Count one test of the value on its metric's aggregates, and record an issue when it lies outside the bounds."""
    metric_name, value = metric_name_value
    below_name, above_name = issue_names(metric_name)
    issue_name = outside_issue_name(metric_name, value, min_max_threshold)
    if issue_name is None:
        for name in (below_name, above_name):
            if name in issue_aggregate:
                issue_aggregate[name].add_issue_tested()
        return
    other_name = above_name if issue_name == below_name else below_name
    if other_name in issue_aggregate:
        issue_aggregate[other_name].add_issue_tested()
    builder = IssueBuilder()
    builder.reset().add_issue_name(issue_name).add_metric(ametric_function, value)
    if feature is not None:
        builder.add_feature_name(feature)
    builder.add_segment("all").add_threshold(issue_aggregate[issue_name].threshold)
    issue = builder.build()
    issue_aggregate[issue_name].add_issue_found(issue)
    issues.append(issue)


def whole_dataset_values(calulated_metrics: Mapping[str, Any]) -> Iterator[tuple[None, str, Any]]:
    for ametric, metric_value in calulated_metrics.items():
        yield None, ametric, metric_value


def per_feature_values(calulated_metrics: Mapping[str, Mapping[str, Any]]) -> Iterator[tuple[str, str, Any]]:
    for afeature, ameasure in calulated_metrics.items():
        for ametric, record in ameasure.items():
            yield afeature, ametric, record.value
