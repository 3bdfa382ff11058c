"""The distribution change scan: every distribution change metric per feature,
comparing the base dataset of a snapshot with its comparison dataset.
"""

from __future__ import annotations

import logging
from typing import Any, Callable, Mapping, Optional, Sequence

from vexo_lanthor.core.config import use_config_section_for_missing_args
from vexo_lanthor.core.issues import DEFAULT_ISSUE_LIMIT, Issue, IssueAggregate
from vexo_lanthor.core.metrics.distribution_change import DISTRIBUTION_CHANGE_METRICS_REGISTRY
from vexo_lanthor.core.metrics.distribution_change import kolmogorov_smirnov as distribution_change_kolmogorov_smirnov
from vexo_lanthor.core.snapshots.snapshot_scans.abstract_scan import AbstractSnapshotScan
from vexo_lanthor.core.snapshots.snapshot_scans.feature_metric_scans import (
    check_feature_metrics,
    compute_feature_metrics,
    execute_feature_metric_scan,
)
from vexo_lanthor.core.snapshots.snapshot_scans.scan_results import ScanResult
from vexo_lanthor.core.snapshots.snapshot_scans.threshold_testing import record_threshold_test
from vexo_lanthor.core.snapshots.types import SnapshotScanType

__all__ = ["DistributionChangeMetricScan", "distribution_change_kolmogorov_smirnov"]

# The metrics are p-values of a test that the two samples come from one distribution: a change is a p-value
# below the significance level 0.05, the interval's lower bound (the bound the scan judges by default).
DEFAULT_INTERVAL = (0.05, 1.0)


class DistributionChangeMetricScan(AbstractSnapshotScan):
    SCAN_NAME = "scan_distribution_change_metrics"
    log = logging.getLogger(SCAN_NAME)

    @classmethod
    @use_config_section_for_missing_args(SCAN_NAME)
    def execute(
        cls,
        *,
        snapshot,
        features: Optional[Sequence[str]],
        thresholds: Optional[Mapping[str, tuple[float, float]]] = None,
        # As the snapshot's scan judges it: a p-value by the interval's lower bound.
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        metric_filter: Optional[Sequence[str]] = None,
        positive_outcome_label: Any = 1,
        negative_outcome_label: Any = 0,
        issue_storage_limit: Optional[int] = DEFAULT_ISSUE_LIMIT,
        **kwargs: Any,
    ) -> ScanResult:
        return execute_feature_metric_scan(
            DistributionChangeMetricScan,
            cls.log,
            snapshot=snapshot,
            registry=DISTRIBUTION_CHANGE_METRICS_REGISTRY,
            missing_datasets_message=(
                "Unable to scan for distribution change issues on this snapshot as it missing datasets to run on."),
            default_features=lambda dataset: dataset.continuous_features,
            lines=("Calculating distribution change metrics for dataset.",
                   "Computed distribution change metrics for the dataset "),
            thresholds=thresholds,
            ignore_lower_threshold=ignore_lower_threshold,
            ignore_upper_threshold=ignore_upper_threshold,
            features=features,
            metric_filter=metric_filter,
            issue_storage_limit=issue_storage_limit,
            metric_list_parameter="distribution_change_metric_functions",
        )

    @classmethod
    def get_scan_type(cls) -> SnapshotScanType:
        return SnapshotScanType.DISTRIBUTION_CHANGE

    @classmethod
    def get_scan_name(cls) -> str:
        return cls.SCAN_NAME

    @classmethod
    def get_description(cls) -> str:
        return (
            "Scan for distribution chanage issues. This scans the base dataset (more specifically the validation "
            "samples of the dataset) for issues where the value of the specified accuracy metrics are below and/or "
            "above the specified thresholds."
        )

    @classmethod
    def get_scan_parameters(cls) -> dict[str, Any]:
        return {
            "thresholds": {metric.__name__: DEFAULT_INTERVAL for metric in DISTRIBUTION_CHANGE_METRICS_REGISTRY},
            "ignore_lower_threshold": False,
            "ignore_upper_threshold": True,
            "metric_filter": [metric.__name__ for metric in DISTRIBUTION_CHANGE_METRICS_REGISTRY],
            "positive_outcome_label": 1,
            "negative_outcome_label": 0,
        }

    @staticmethod
    def calculate_metrics(snapshot, features: Sequence[str], distribution_change_metric_functions: Sequence[Callable],
                          log: logging.Logger, **kwargs: Any) -> dict[str, dict[str, Any]]:
        return compute_feature_metrics(snapshot, features, distribution_change_metric_functions, log,
                                       "Calculated drift measure '", **kwargs)

    @staticmethod
    def test_metrics(metrics_list: Sequence[Callable], calulated_metrics: Mapping[str, Mapping[str, Any]],
                     threshold_lookup: Optional[Mapping[str, tuple[float, float]]] = None,
                     ignore_thresholds: Sequence[Any] = (False, False)) -> ScanResult:
        return check_feature_metrics(metrics_list, calulated_metrics, threshold_lookup, ignore_thresholds,
                                     DEFAULT_INTERVAL, DistributionChangeMetricScan.update_issues)

    @staticmethod
    def update_issues(metric_name_value: tuple[str, float], ametric_function: Callable,
                      min_max_threshold: tuple[float, float], issue_aggregate: Mapping[str, IssueAggregate],
                      feature: str, issues: list[Issue]) -> None:
        record_threshold_test(metric_name_value, ametric_function, min_max_threshold, issue_aggregate, issues,
                              feature=feature)
