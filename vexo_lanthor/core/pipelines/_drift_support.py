"""What the feature, target and concept drift steps share: the whole-dataset segment entries of the store and the
one threshold test that turns stored drift values into segments, issues and issue aggregates on a pipeline.

Only `identify_drift_pipeline` and `identify_concept_drift_pipeline` use these.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Callable, Mapping, Optional, Sequence

import numpy as np

from vexo_lanthor.core.issues import IssueAggregate, IssueBuilder, SegmentBuilder
from vexo_lanthor._ordering import plain

ALL_SEGMENT = "all"


def ensure_whole_dataset_segment(store, base_dataset) -> None:
    """Give the store the segment "all" (empty mask, rule "all") and its size, unless it already has one.

    Mappings found up the store chain gain the entry there; an existing "all" keeps its mask, rule and size.
    """
    if not hasattr(store, "segment_masks"):
        store.segment_masks = {}
        store.segment_business_rules = {}
    if ALL_SEGMENT not in store.segment_masks:
        store.segment_masks[ALL_SEGMENT] = np.array([])
        store.segment_business_rules[ALL_SEGMENT] = ALL_SEGMENT
        store.global_segment_size = base_dataset.number_of_samples


@dataclass(frozen=True)
class DriftTestKind:
    """How one kind of drift test names, logs and segments what it finds."""

    prefix: str
    opening: str
    # Issues name the feature (the outer key of the stored values); the target test has none.
    has_features: bool
    # Feature drift logs each value and its interval.
    logs_values: bool = False
    # Concept drift logs a line per feature.
    feature_line: Optional[str] = None
    # Concept drift keeps the mask's count on segments other than "all", which are never global.
    counts_masks: bool = False


FEATURE_DRIFT = DriftTestKind("feature_drift", "Identifying drift measure issues.", has_features=True,
                              logs_values=True)
TARGET_DRIFT = DriftTestKind("target_drift", "Identifying target drift measure issues.", has_features=False)
CONCEPT_DRIFT = DriftTestKind("concept_drift", "Identifying concept drift issues.", has_features=True,
                              feature_line="Testing concept drift for ", counts_masks=True)


def run_threshold_test(
    log,
    pipeline,
    kind: DriftTestKind,
    measures: Sequence[Callable],
    threshold_interval,
    threshold_lookup: Optional[Mapping],
    ignore_lower: bool,
    ignore_upper: bool,
    read_values: Callable[[], Mapping[Any, Mapping[str, Any]]],
) -> None:
    """Test every stored value against its measure's interval.

    Segments, then issues, then aggregates (per measure, below before above) reach ``pipeline``.

    ``read_values`` reads the store after the segments are added and returns outer key (feature, or a label of
    the target) to measure name to value.  A None value is tested as NaN.  A finding without an aggregate to
    count it (a NaN value with the upper side ignored, a measure the step does not know) is logged as a warning
    and neither counted nor reported; with both sides ignored nothing is tested.
    """
    issue_builder = IssueBuilder()
    log.info(kind.opening)
    measures_lookup = {}
    for measure in measures:
        # A later measure of the same name replaces an earlier one in its place.
        measures_lookup[measure.__name__] = measure

    def interval_of(name):
        if threshold_lookup is not None and name in threshold_lookup:
            return threshold_lookup[name]
        return threshold_interval

    def keys_of(name):
        return f"{kind.prefix}_({name})_below_threshold", f"{kind.prefix}_({name})_above_threshold"

    aggregates: dict = {}
    for name, measure in measures_lookup.items():
        interval = interval_of(name)
        below_key, above_key = keys_of(name)
        if not ignore_lower:
            aggregates[below_key] = IssueAggregate(name=f"{kind.prefix}_below_threshold", threshold=interval,
                                                   measure=measure)
        if not ignore_upper:
            aggregates[above_key] = IssueAggregate(name=f"{kind.prefix}_above_threshold", threshold=interval,
                                                   measure=measure)

    store = pipeline.store
    masks, rules = store.segment_masks, store.segment_business_rules
    segment_builder = SegmentBuilder()
    for label in masks:
        # A set of its own per segment: the pipeline unites tags in place into the segment it keeps.
        segment_builder.reset().add_name(label).add_tag(set(measures_lookup)).add_business_rule(
            rules[label]).add_mask(masks[label])
        if kind.counts_masks:
            if label == ALL_SEGMENT:
                segment_builder.add_global_tag(True).add_number_of_samples(store.global_segment_size)
        else:
            segment_builder.add_global_tag(label == ALL_SEGMENT).add_number_of_samples(
                store.global_segment_size if label == ALL_SEGMENT else 0)
        pipeline.add_segment(segment_builder.build())

    values = read_values()
    for feature, measure_values in values.items():
        if kind.feature_line is not None:
            log.info(kind.feature_line + str(feature))
        for name, value in measure_values.items():
            interval = interval_of(name)
            if kind.logs_values:
                log.info(f"{name} for {feature} = {value}")
                log.info(f"Threshold = {interval}")
            lower, upper = interval
            if ignore_lower and ignore_upper:
                continue
            tested = math.nan if value is None else value
            if ignore_lower:
                lower, upper = min(tested, interval[0]), interval[1]
            if ignore_upper:
                lower, upper = interval[0], max(tested, interval[1])
            below_key, above_key = keys_of(name)
            if lower <= tested <= upper:
                for key in (below_key, above_key):
                    if key in aggregates:
                        aggregates[key].add_issue_tested()
                continue
            found_key, other_key = (below_key, above_key) if lower > tested else (above_key, below_key)
            aggregate = aggregates.get(found_key)
            if aggregate is None:
                log.warning(f"No issue aggregate counts a {kind.prefix} value outside its threshold: measure "
                            f"{plain(name)!r}, feature {plain(feature)!r}, value {plain(value)!r}; not reported")
                continue
            if other_key in aggregates:
                aggregates[other_key].add_issue_tested()
            issue_builder.reset().add_issue_name(aggregate.name)
            if kind.has_features:
                issue_builder.add_feature_name(feature)
            issue = (issue_builder.add_measure(measures_lookup[name], tested).add_segment(ALL_SEGMENT)
                     .add_threshold(interval).build())
            # Counted before the pipeline may drop the issue at its storage limit.
            aggregate.add_issue_found(issue)
            pipeline.add_issue(issue)

    for aggregate in aggregates.values():
        pipeline.add_aggregate_issue(aggregate)
