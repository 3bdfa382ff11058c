"""`update_segments`: records one root-cause tree's segments and issues on a pipeline and counts them in an issue
aggregate; the metric, feature-drift, target-drift and concept-drift root-cause steps call it once per tree.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Callable, Dict, Optional, Tuple

import numpy as np

from vexo_lanthor.core.algorithms.segment_types import SegmentSummary, SegmentSummaryDict
from vexo_lanthor.core.issues import IssueAggregate, IssueBuilder, SegmentBuilder

if TYPE_CHECKING:
    from vexo_lanthor.core.pipelines.pipeline import Pipeline

__all__ = ["update_segments"]


def update_segments(
    segment_masks: Dict[int, SegmentSummary],
    segment_business_rules: Dict[int, str],
    all_segments: SegmentSummaryDict,
    critical_segments: SegmentSummaryDict,
    pipeline: Pipeline,
    issue_name: str,
    athreshold_interval: Tuple[float, float],
    feature: Optional[str] = None,
    metric: Optional[Callable] = None,
    measure: Optional[Callable] = None,
    issue_aggregate: Optional[IssueAggregate] = None,
) -> None:
    """Helper function to update segments and issues for RCA pipeline steps.

    Every label of ``segment_masks`` becomes a pipeline segment named by the label and tagged with the metric's
    (else the measure's) name; a label whose business rule is among ``critical_segments`` also becomes an issue
    on the segment the pipeline keeps for that rule. ``issue_aggregate`` counts one test per label and one finding
    per issue that bears its name.
    """
    segment_builder = SegmentBuilder()
    issue_builder = IssueBuilder()
    if metric is not None:
        segment_tag = metric.__name__
    elif measure is not None:
        segment_tag = measure.__name__
    else:
        segment_tag = None

    for label in segment_masks:
        business_rule = segment_business_rules[label]
        summary = all_segments[business_rule]
        mask = summary.business_rule_or_mask
        segment_builder.reset().add_name(label).add_business_rule(business_rule)
        if isinstance(mask, np.ndarray) and mask.dtype == np.bool_:
            # The summary's count replaces the mask's just below: a row mask is not summed over all rows once
            # more per segment. Anything else is counted (and refused) as the builder does.
            segment_builder.mask = mask
        else:
            segment_builder.add_mask(mask)
        segment_builder = (
            segment_builder
            .add_raw_business_rule(summary.raw_business_rule)
            .add_parent_business_rule(summary.parent_business_rule)
            .add_number_of_samples(summary.number_of_samples)
            .add_total_number_of_samples(summary.total_number_of_samples)
        )
        if segment_tag is not None:
            # A set of its own per segment: the pipeline merges later tags into it in place.
            segment_builder.add_tag({segment_tag})
        # The pipeline keeps one segment per rule; an issue must name the one it kept.
        new_label = pipeline.add_segment(segment_builder.build())

        if business_rule in critical_segments:
            issue_builder.reset().add_issue_name(issue_name).add_segment(new_label).add_threshold(athreshold_interval)
            if metric is not None:
                issue_builder.add_metric(metric, summary.score)
            if measure is not None:
                issue_builder.add_measure(measure, summary.score)
            if feature is not None:
                issue_builder.add_feature_name(feature)
            issue = issue_builder.build()
            pipeline.add_issue(issue)
            if issue_aggregate is not None:
                # Counted even when the pipeline's issue list is full and drops the issue.
                issue_aggregate.add_issue_found(issue)
        elif issue_aggregate is not None:
            issue_aggregate.add_issue_tested()
