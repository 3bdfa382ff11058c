"""Metric values against (lower, upper) threshold intervals: the interval chosen for a metric, the bounds a
value is tested against, the issue name of a value outside them, the metric filter and the cut of an issue
list.  A leaf module: the snapshot scans and the metric pipelines both test thresholds with it.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Callable, Iterable, Mapping, Optional, Sequence

if TYPE_CHECKING:
    from vexo_lanthor.core.issues import Issue

__all__ = [
    "BIAS_GAP_INTERVAL",
    "BIAS_GAP_SIDES_IGNORED",
    "Interval",
    "chosen_interval",
    "cut_issues",
    "issue_names",
    "metric_filter_list",
    "outside_issue_name",
    "tested_bounds",
]

Interval = tuple[float, float]

# A bias metric's value is the absolute difference of two groups' rates: 0 is parity, 1 the largest gap. It is
# judged as a distance, against an upper bound, whose default is the parity band fairness toolkits document.
# The (0.5, 1.0) of the accuracy-like measures (higher is better) would let no gap ever pass its upper bound.
BIAS_GAP_INTERVAL: Interval = (0.0, 0.1)
# (lower ignored, upper ignored): only a gap wider than the band is an issue by default.
BIAS_GAP_SIDES_IGNORED: tuple[bool, bool] = (True, False)


def issue_names(metric_name: Any) -> tuple[str, str]:
    return f"{metric_name}_below_threshold", f"{metric_name}_above_threshold"


def chosen_interval(metric_name: Any, threshold_lookup: Optional[Mapping[str, Interval]],
                    default_interval: Interval) -> Interval:
    """The metric's own interval from ``threshold_lookup``, else the default one."""
    if threshold_lookup is not None and metric_name in threshold_lookup:
        return threshold_lookup[metric_name]
    return default_interval


def tested_bounds(value: Any, interval: Interval, ignore_lower: Any, ignore_upper: Any) -> Interval:
    """The (lower, upper) bounds ``value`` is tested against.

    An ignored side's bound is widened to take in the value, so that side can
    never fail; a NaN value leaves both bounds as configured.
    """
    lower, upper = interval
    if (ignore_lower or ignore_upper) and not math.isnan(value):
        if ignore_lower:
            lower = min(value, lower)
        if ignore_upper:
            upper = max(value, upper)
    return lower, upper


def outside_issue_name(metric_name: Any, value: Any, bounds: Interval) -> Optional[str]:
    """The below or above issue name when ``value`` lies outside the inclusive bounds; None inside.

    NaN is tested first and passes: it must never reach a comparison.
    """
    lower, upper = bounds
    if math.isnan(value) or (lower <= value and value <= upper):
        return None
    below_name, above_name = issue_names(metric_name)
    return below_name if lower > value else above_name


def metric_filter_list(registry: Iterable[Callable], metric_filter: Optional[Sequence[str]]) -> list[Callable]:
    """The registry's metrics (registry order) whose name the filter holds; all of them without a filter."""
    if metric_filter is None:
        return list(registry)
    wanted = set(metric_filter)
    return [metric for metric in registry if metric.__name__ in wanted]


def cut_issues(issues: list[Issue], issue_storage_limit: Optional[int]) -> list[Issue]:
    """The first ``issue_storage_limit`` issues (a negative limit -n drops the last n); None keeps all."""
    return issues[:issue_storage_limit]
