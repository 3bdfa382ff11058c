"""The threshold test shared by the metric-issue pipelines: the whole-dataset segment,
the per-metric interval test and the issue summary table that their `TestMetricIssue` steps leave.
"""

from __future__ import annotations

import logging
from typing import Any, Callable, Iterable, Mapping, Optional

import numpy as np
import pandas as pd

from vexo_lanthor.core.issues import IssueAggregate, IssueBuilder, SegmentBuilder
from vexo_lanthor.core.pipelines.step import Step
from vexo_lanthor.core.threshold_intervals import (
    chosen_interval,
    issue_names,
    metric_filter_list,
    outside_issue_name,
    tested_bounds,
)
from vexo_lanthor._ordering import plain

__all__ = [
    "ALL_SEGMENT",
    "MetricThresholdTestStep",
    "SUMMARY_COLUMNS",
    "issues_summary_frame",
    "report_segments",
    "selected_metrics",
    "store_metric_values",
    "summary_row",
]

ALL_SEGMENT = "all"
SUMMARY_COLUMNS = ["issue", "feature", "metric", "segment"]


def selected_metrics(registry: list, metric_filter: Optional[list]) -> list:
    """The registry itself without a filter (metrics registered later count), else its named entries in order."""
    return registry if metric_filter is None else metric_filter_list(registry, metric_filter)


def store_metric_values(log: logging.Logger, pipeline, values: dict, line: str) -> None:
    """Assign the values whole (after every metric succeeded) and log them after ``line``."""
    pipeline.store.metrics = values
    log.info(line + str(pipeline.store.metrics))


def report_segments(pipeline, metric_names: Iterable[str]) -> None:
    """Hand the pipeline one segment per label of the store's segment masks, "all" added when absent.

    The masks and rules are looked up through the store, so entries that only a
    parent store holds are found (and "all" is added to that very dictionary).
    """
    store = pipeline.store
    if not hasattr(store, "segment_masks"):
        store.segment_masks = {}
        store.segment_business_rules = {}
    if ALL_SEGMENT not in store.segment_masks:
        store.segment_masks[ALL_SEGMENT] = np.array([], dtype=float)
        store.segment_business_rules[ALL_SEGMENT] = ALL_SEGMENT
    names = list(metric_names)
    builder = SegmentBuilder()
    for label, mask in store.segment_masks.items():
        # A tag set of its own per segment: the pipeline merges tags into the segment it keeps.
        segment = (builder.reset().add_name(label).add_tag(set(names))
                   .add_business_rule(store.segment_business_rules[label]).add_mask(mask).build())
        pipeline.add_segment(segment)


def summary_row(issue_name: str, metric_name: str) -> dict:
    return {"issue": issue_name, "feature": None, "metric": metric_name, "segment": [ALL_SEGMENT]}


def issues_summary_frame(rows: list[dict]) -> pd.DataFrame:
    """One row per issue found; without issues an empty table that still has the four columns."""
    if rows:
        return pd.DataFrame(rows)
    # The same object columns as DataFrame(columns=...), made several times faster.
    return pd.DataFrame(np.empty((0, len(SUMMARY_COLUMNS)), dtype=object), columns=SUMMARY_COLUMNS)


class MetricThresholdTestStep(Step):
    """Test every value of the store's ``metrics`` against its (lower, upper) interval.

    The three metric-issue test steps share this ``execute`` and differ only in
    their constructors, which set ``threshold_interval``, ``metrics_list``,
    ``threshold_lookup`` and the two ignore flags.
    """

    threshold_interval: tuple
    metrics_list: Optional[list]
    threshold_lookup: Mapping[str, tuple]
    ignore_lower_threshold: bool
    ignore_upper_threshold: bool

    def metric_interval(self, metric_name: str) -> tuple:
        """The (lower, upper) interval ``metric_name`` is tested against: its own, else the default one."""
        return chosen_interval(metric_name, self.threshold_lookup, self.threshold_interval)

    def ignored_sides(self, metric_name: str) -> tuple:
        """Whether the lower and the upper side of ``metric_name``'s interval are left untested."""
        return self.ignore_lower_threshold, self.ignore_upper_threshold

    def execute(self, log: logging.Logger, pipeline, **kwargs: Any) -> None:
        issues: list[dict] = []
        issue_builder = IssueBuilder()
        metrics_lookup: dict[str, Callable] = {metric.__name__: metric for metric in self.metrics_list}
        report_segments(pipeline, metrics_lookup)
        issue_aggregate: dict[str, IssueAggregate] = {}
        for metric_name, value in pipeline.store.metrics.items():
            interval = self.metric_interval(metric_name)
            lower, upper = interval  # refuses an interval that is not a pair before anything is counted
            ignore_lower, ignore_upper = self.ignored_sides(metric_name)
            below_name, above_name = issue_names(metric_name)
            under_test = [name for name, ignored in ((below_name, ignore_lower),
                                                      (above_name, ignore_upper)) if not ignored]
            log.info("Threshold issues " + str(under_test))
            for name in under_test:
                issue_aggregate[name] = IssueAggregate(name=name, metric=metrics_lookup[metric_name],
                                                       threshold=interval)
            lower, upper = tested_bounds(value, interval, ignore_lower, ignore_upper)
            log.info(f"Min threshold = {plain(lower)}, Max threshold = {plain(upper)}")
            issue_name = outside_issue_name(metric_name, value, (lower, upper))
            if issue_name is None:
                for name in (below_name, above_name):
                    if name in issue_aggregate:
                        issue_aggregate[name].add_issue_tested()
                continue
            other_name = above_name if issue_name == below_name else below_name
            if other_name in issue_aggregate:
                issue_aggregate[other_name].add_issue_tested()
            issues.append(summary_row(issue_name, metric_name))
            issue = (issue_builder.reset().add_issue_name(issue_name)
                     .add_metric(metrics_lookup[metric_name], value).add_segment(ALL_SEGMENT)
                     .add_threshold(issue_aggregate[issue_name].threshold).build())
            # The pipeline may drop the issue at its storage limit; the aggregate still counts it.
            pipeline.add_issue(issue)
            issue_aggregate[issue_name].add_issue_found(issue)
        for aggregate in issue_aggregate.values():
            pipeline.add_aggregate_issue(aggregate)
        pipeline.store.issues_summary = issues_summary_frame(issues)
