"""What the root-cause steps and pipelines share: the two sides of a threshold interval, one run's numbering of
business rules and its issue aggregates, and the minimum segment size and store of the pipelines' constructors.

Only the metric, drift and concept-drift root-cause modules use these.
"""

from __future__ import annotations

import logging
import math
from typing import TYPE_CHECKING, Any, Callable, Dict, Hashable, Mapping, NamedTuple, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from vexo_lanthor._integers import integer_at_most_float
from vexo_lanthor._ordering import plain_text
from vexo_lanthor.core.algorithms.segment_types import SegmentSummary, SegmentSummaryDict
from vexo_lanthor.core.datasets.pandas.condition_language import ConditionSyntaxError, parse_condition, quote_column
from vexo_lanthor.core.issues import IssueAggregate
from vexo_lanthor.core.pipelines.pipeline_steps.utils import update_segments
from vexo_lanthor.core.store import Store

if TYPE_CHECKING:
    from vexo_lanthor.core.pipelines.pipeline import Pipeline

BOTH_SIDES_IGNORED = "Both thresholds cannot be ignored."

# Share of a dataset's rows that the pipelines take as minimum segment size when the caller gives none.
DEFAULT_SEGMENT_SHARE = 0.02


class Side(NamedTuple):
    """One of a step's two searches of a threshold interval."""

    maximize: bool
    bound: int  # index of the interval's bound that the tree's score is compared with
    word: str
    suffix: str


BELOW = Side(maximize=False, bound=0, word="below", suffix="below_threshold")
ABOVE = Side(maximize=True, bound=1, word="above", suffix="above_threshold")


def check_sides(ignore_upper: Any, ignore_lower: Any) -> None:
    if ignore_upper and ignore_lower:
        raise ValueError(BOTH_SIDES_IGNORED)


def check_datasets(step: Any, base_dataset: Any, comparison_dataset: Any) -> None:
    """The drift steps' first check, naming the step's own class."""
    if base_dataset is None or comparison_dataset is None:
        raise ValueError(
            "A " + type(step).__name__ + " object needs base and comparison dataset object to read data from.")


def feature_table(dataset: Any, target_name: Optional[str] = None) -> pd.DataFrame:
    """A dataset's rows of all splits as one table, with the target added under ``target_name`` when given.

    The target goes in by position: the joined splits repeat row labels.
    """
    table = pd.DataFrame(data=dataset.features, columns=dataset.feature_names)
    if target_name is not None:
        table[target_name] = np.asarray(dataset.target)
    return table


def searched_sides(ignore_lower: Any, ignore_upper: Any) -> Tuple[Side, ...]:
    """The sides to search, the lower one first."""
    return tuple(side for side, ignored in ((BELOW, ignore_lower), (ABOVE, ignore_upper)) if not ignored)


def side_searches(side: Side, bound: Any, distance: bool) -> list[Tuple[bool, Any]]:
    """The (maximize, threshold) searches of one side: its own, or, for a gap judged as a distance, both signs.

    A group gap a tree scores is signed (privileged minus unprivileged), while its judgement is of the absolute
    gap: |gap| > u holds where gap > u or gap < -u, so the upper side grows a tree toward each sign (and the lower
    side likewise, keeping only the segments `joined_searches` finds inside the bound). A search of one sign only
    misses every segment where the privileged group has the lower rate (none of its rows predicted positive).
    """
    if not distance:
        return [(side.maximize, bound)]
    return [(side.maximize, bound), (not side.maximize, -bound)]


def joined_searches(grown: Sequence[Tuple[SegmentSummaryDict, SegmentSummaryDict]], side: Side, bound: Any,
                    distance: bool) -> Tuple[SegmentSummaryDict, SegmentSummaryDict]:
    """The critical and all segments of one side's searches (`side_searches`), as `grow` gives them: a distance's
    segments scored by their absolute gap, critical where that lies beyond ``bound`` on the side's side."""
    if not distance:
        return grown[0]
    critical: SegmentSummaryDict = {}
    every: SegmentSummaryDict = {}
    for critical_segments, all_segments in grown:
        for rule, summary in all_segments.items():
            every.setdefault(rule, _absolute(summary))
        for rule, summary in critical_segments.items():
            absolute = _absolute(summary)
            if rule not in critical and _beyond(absolute.score, side, bound):
                critical[rule] = absolute
    return critical, every


def _absolute(summary: SegmentSummary) -> SegmentSummary:
    score = summary.score
    try:
        return summary._replace(score=abs(score))
    except TypeError:
        return summary


def _beyond(score: Any, side: Side, bound: Any) -> bool:
    try:
        return bool(score > bound) if side.maximize else bool(score < bound)
    except TypeError:
        return False


def interval_for(name: str, threshold_lookup: Optional[Mapping[str, Tuple[float, float]]],
                 default: Tuple[float, float]) -> Tuple[float, float]:
    """A metric's or measure's own interval from the lookup, else the step's; it serves both sides."""
    if threshold_lookup is not None and name in threshold_lookup:
        return threshold_lookup[name]
    return default


def log_search(log: logging.Logger, side: Side, threshold: Any) -> None:
    log.info("Searching for segments " + side.word + " the threshold " + plain_text(threshold))


def log_breakpoints(log: logging.Logger, name: str, breakpoints: np.ndarray) -> None:
    # The text of ten thousand edges is only made when someone reads it.
    if log.isEnabledFor(logging.DEBUG):
        log.debug("Calculated breakpoints for " + name + " - " + str(np.asarray(breakpoints).tolist()))


class RCARun:
    """The state of one `execute` of a root-cause step: every business rule met gets one label for the whole run
    (labels count from 0 in order of first appearance), and the aggregates made so far.

    ``skip_recorded``: a rule met again is left out of later searches (target drift) instead of keeping its label
    (the other steps).
    """

    def __init__(self, pipeline: Pipeline, skip_recorded: bool = False, datasets: Sequence[Any] = ()):
        self.pipeline = pipeline
        self.skip_recorded = skip_recorded
        # The columns of integers float64 cannot hold in any of the run's datasets (`whole_bounds`).
        self.whole_columns = frozenset(label for dataset in datasets if dataset is not None
                                       for label in getattr(dataset, "integers_past_float", ()))
        self.labels: Dict[str, int] = {}
        self.aggregates: Dict[Hashable, IssueAggregate] = {}

    def number(self, all_segments: SegmentSummaryDict) -> Tuple[Dict[int, SegmentSummary], Dict[int, str]]:
        """One search's labels: summary and business rule by label, in the tree's order."""
        segment_masks: Dict[int, SegmentSummary] = {}
        segment_business_rules: Dict[int, str] = {}
        for business_rule, summary in all_segments.items():
            label = self.labels.get(business_rule)
            if label is None:
                label = len(self.labels)
                self.labels[business_rule] = label
            elif self.skip_recorded:
                continue
            segment_masks[label] = summary
            segment_business_rules[label] = business_rule
        return segment_masks, segment_business_rules

    def aggregate(self, key: Optional[Hashable], issue_name: str, interval: Tuple[float, float],
                  metric: Optional[Callable] = None, measure: Optional[Callable] = None) -> IssueAggregate:
        """The aggregate of ``key``, made and added to the pipeline the first time; a key of None makes a new one
        for every search (one per tree).
        """
        aggregate = self.aggregates.get(key) if key is not None else None
        if aggregate is None:
            named = {"metric": metric} if metric is not None else {"measure": measure}
            aggregate = IssueAggregate(name=issue_name, **named)
            aggregate.threshold = interval
            if key is not None:
                self.aggregates[key] = aggregate
            self.pipeline.add_aggregate_issue(aggregate)
        return aggregate

    def search(self, tree: Any, issue_name: str, interval: Tuple[float, float], aggregate_key: Optional[Hashable],
               feature: Optional[str] = None, metric: Optional[Callable] = None, measure: Optional[Callable] = None,
               aggregate_feature: Optional[str] = None) -> None:
        """Grow ``tree``, label its segments, and record them, with the issues of its critical segments."""
        self.record(grow(tree), issue_name, interval, aggregate_key, feature=feature, metric=metric,
                    measure=measure, aggregate_feature=aggregate_feature)

    def record(self, grown: Tuple[SegmentSummaryDict, SegmentSummaryDict], issue_name: str,
               interval: Tuple[float, float], aggregate_key: Optional[Hashable], feature: Optional[str] = None,
               metric: Optional[Callable] = None, measure: Optional[Callable] = None,
               aggregate_feature: Optional[str] = None) -> None:
        """Label the segments of a grown tree (``grow``'s critical and all segments) and record them, with the
        issues of its critical segments; the summaries are only read, so one tree's may be recorded again."""
        critical_segments, all_segments = (whole_bounds(segments, self.whole_columns) for segments in grown)
        segment_masks, segment_business_rules = self.number(all_segments)
        issue_aggregate = self.aggregate(aggregate_key, issue_name, interval, metric=metric, measure=measure)
        if aggregate_feature is not None:
            issue_aggregate.features.add(aggregate_feature)
        recorded: Dict[str, Any] = {}
        if feature is not None:
            recorded["feature"] = feature
        if metric is not None:
            recorded["metric"] = metric
        if measure is not None:
            recorded["measure"] = measure
        update_segments(
            segment_masks=segment_masks, segment_business_rules=segment_business_rules, all_segments=all_segments,
            critical_segments=critical_segments, pipeline=self.pipeline, issue_name=issue_name,
            athreshold_interval=interval, issue_aggregate=issue_aggregate, **recorded,
        )


def whole_bounds(segments: SegmentSummaryDict, columns: frozenset) -> SegmentSummaryDict:
    """``segments`` with each float bound of ``columns`` (integers float64 cannot hold, which the in-memory
    trees split as their floats) written as the largest integer whose float it does not pass
    (`integer_at_most_float`): the rule then selects, read over the integers themselves (as the datasets
    read it) or over their floats, the very rows the tree counted.  ``segments`` itself where nothing
    changes."""
    if not columns:
        return segments
    rewritten = {_whole_rule(rule, columns): summary._replace(
        business_rule_or_mask=_whole_rule(summary.business_rule_or_mask, columns),
        raw_business_rule=_whole_rule(summary.raw_business_rule, columns),
        parent_business_rule=_whole_rule(summary.parent_business_rule, columns))
        for rule, summary in segments.items()}
    return rewritten


def _whole_rule(rule: Any, columns: frozenset) -> Any:
    """A clause-form rule with the float bounds of ``columns`` under "<=" and ">" written as integers; any other
    rule (a mask, "all", a text the clause form does not read) as it is."""
    if not isinstance(rule, str) or not any(quote_column(str(column)) in rule for column in columns):
        return rule
    try:
        clauses = parse_condition(rule)
    except ConditionSyntaxError:
        return rule
    # From the last clause back, so that each value's place in the text still holds.
    for clause in reversed(clauses):
        value = clause.value
        if clause.column in columns and clause.operator in ("<=", ">") and isinstance(value, float) \
                and math.isfinite(value) and clause.value_position >= 0:
            start = clause.value_position
            end = start + len(rule[start:].split(None, 1)[0])
            rule = f"{rule[:start]}{integer_at_most_float(value)}{rule[end:]}"
    return rule


def grow(tree: Any) -> Tuple[SegmentSummaryDict, SegmentSummaryDict]:
    """Build ``tree``: its critical segments and all its segments (those below the minimum size included)."""
    tree.build_decision_tree()
    return tree.get_segments(), tree.get_all_segments(include_segments_below_min=True)


class Once:
    """``compute(*arguments)``, computed at its first use and kept for the rest of one `execute`."""

    def __init__(self, compute: Callable[..., Any], *arguments: Any):
        self._compute = compute
        self._arguments = arguments
        self._done = False
        self._value = None

    def __call__(self) -> Any:
        if not self._done:
            self._value = self._compute(*self._arguments)
            self._done = True
        return self._value


def tree_options(encoders: Optional[Mapping]) -> Dict[str, Any]:
    """``encoders`` as a tree keyword, or nothing when there are none."""
    return {"encoders": encoders} if encoders is not None else {}


def categorical_among(feature_names: Sequence[str], categorical_features: Sequence[str]) -> list:
    """The categorical features that are also feature names, in the feature names' order."""
    categorical = set(categorical_features)
    return [name for name in feature_names if name in categorical]


# ---------------------------------------------------------------------------
# The pipelines' constructors
# ---------------------------------------------------------------------------

def min_segment_size_or_default(min_segment_size: Optional[float], rows: Callable[[], int]) -> Optional[float]:
    """The given size unchanged (0 included), else 2 % of ``rows()`` rounded up, as a whole-valued float."""
    if min_segment_size is not None:
        return min_segment_size
    return float(np.ceil(DEFAULT_SEGMENT_SHARE * rows()))


def rca_store(parent: Optional[Pipeline], store: Optional[Store], entries: Optional[Mapping[str, Any]] = None) -> Store:
    """The given store, else a new one over the parent pipeline's store (without parent when there is none);
    ``entries`` are then written into it, replacing what it held under those names.
    """
    if store is None:
        store = Store(parent_store=parent.store) if parent is not None else Store()
    for name, value in (entries or {}).items():
        setattr(store, name, value)
    return store
