"""A snapshot scan of the gaps of the group-fairness metrics between the
privileged and the unprivileged rows of one protected attribute.

The caller hands over the predictions, labels and protected values; the scan
reports one segment per group, an issue for every metric whose gap exceeds the
threshold, and every gap as a stored metric.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from vexo_lanthor.core.applicability import group_rows, shared_group_rows
from vexo_lanthor.core.datasets.pandas.condition_language import quote_column, quote_value
from vexo_lanthor.core.issues import IssueAggregate, IssueBuilder, SegmentBuilder
from vexo_lanthor.core.metrics.bias import demographic_parity, equal_odds_tnr, equal_odds_tpr, equal_opportunity
from vexo_lanthor.core.metrics.metrics import metric_diff
from vexo_lanthor.core.snapshots.snapshot_scans.abstract_scan import AbstractSnapshotScan
from vexo_lanthor.core.snapshots.snapshot_scans.scan_results import ScanResult
from vexo_lanthor.core.snapshots.types import SnapshotScanType
from vexo_lanthor.core.threshold_intervals import BIAS_GAP_INTERVAL

GROUP_METRICS = (demographic_parity, equal_odds_tpr, equal_odds_tnr, equal_opportunity)
ISSUE_NAME = "group_metric_gap"


def _values(items: Any) -> list[Any]:
    return list(items) if isinstance(items, (list, tuple, set)) else [items]


class GroupMetricGapScan(AbstractSnapshotScan):
    SCAN_NAME = "scan_group_metric_gaps"

    @classmethod
    def execute(cls, snapshot, *, pred, label, protected, privileged, unprivileged, feature: str = "protected",
                positive_outcome_label: Any = 1, negative_outcome_label: Any = 0,
                threshold: float = BIAS_GAP_INTERVAL[1],
                **_: Any) -> ScanResult:
        # Each group's rows are found once, for its segment and for every metric.
        with shared_group_rows():
            return cls._scan(pred, label, protected, privileged, unprivileged, feature, positive_outcome_label,
                             negative_outcome_label, threshold)

    @classmethod
    def _scan(cls, pred, label, protected, privileged, unprivileged, feature, positive_outcome_label,
              negative_outcome_label, threshold) -> ScanResult:
        protected_values = np.asarray(protected)
        aggregate = IssueAggregate(name=ISSUE_NAME, threshold=(-threshold, threshold))
        segments = []
        for side, values in (("privileged", privileged), ("unprivileged", unprivileged)):
            mask = group_rows(protected_values, _values(values))
            members = _values(values)
            # One value is a rule the condition language reads; several stay a membership list.
            rule = (f"{quote_column(feature)} == {quote_value(members[0])}" if len(members) == 1
                    else f"{feature} in {sorted(map(str, members))}")
            segments.append(SegmentBuilder().reset().add_name(f"{feature} {side}").add_business_rule(rule)
                            .add_mask(mask.tolist()).add_total_number_of_samples(len(mask)).build())
        metrics: dict[str, float] = {}
        issues = []
        for metric in GROUP_METRICS:
            gap = metric_diff(metric=metric, pred=pred, label=label, protected=protected_values,
                              privileged=_values(privileged), unprivileged=_values(unprivileged),
                              positive_outcome_label=positive_outcome_label,
                              negative_outcome_label=negative_outcome_label)[metric.__name__]
            metrics[metric.__name__] = float(gap)
            if abs(gap) > threshold:
                issue = (IssueBuilder().reset().add_issue_name(ISSUE_NAME).add_feature_name(feature)
                         .add_segment(segments[1].name).add_metric(metric, float(gap))
                         .add_threshold((-threshold, threshold)).build())
                aggregate.add_issue_found(issue)
                issues.append(issue)
            else:
                aggregate.add_issue_tested()
        return ScanResult(segments=segments, issues=issues, aggregate_issues=[aggregate], metrics=metrics)

    @classmethod
    def get_scan_type(cls) -> SnapshotScanType:
        return SnapshotScanType.BIAS_METRICS

    @classmethod
    def get_scan_name(cls) -> str:
        return cls.SCAN_NAME

    @classmethod
    def get_description(cls) -> str:
        return "Gaps of the group-fairness metrics between the privileged and the unprivileged rows."

    @classmethod
    def get_scan_parameters(cls) -> dict[str, Any]:
        return {"metrics": [metric.__name__ for metric in GROUP_METRICS], "threshold": BIAS_GAP_INTERVAL[1]}
