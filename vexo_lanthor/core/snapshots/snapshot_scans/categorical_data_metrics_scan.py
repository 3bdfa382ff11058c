"""The categorical data scan: every categorical data metric per feature,
comparing the base dataset of a snapshot with its comparison dataset.
"""

from __future__ import annotations

import logging
from typing import Any, Callable, Mapping, Optional, Sequence

from vexo_lanthor.core.config import use_config_section_for_missing_args
from vexo_lanthor.core.issues import DEFAULT_ISSUE_LIMIT, Issue, IssueAggregate
from vexo_lanthor.core.metrics.categorical_data.metrics import CATEGORICAL_DATA_METRICS_REGISTRY
from vexo_lanthor.core.snapshots.snapshot_scans.abstract_scan import AbstractSnapshotScan
from vexo_lanthor.core.snapshots.snapshot_scans.feature_metric_scans import (
    check_feature_metrics,
    compute_feature_metrics,
    execute_feature_metric_scan,
)
from vexo_lanthor.core.snapshots.snapshot_scans.scan_results import ScanResult
from vexo_lanthor.core.snapshots.snapshot_scans.threshold_testing import record_threshold_test
from vexo_lanthor.core.snapshots.types import SnapshotScanType

__all__ = ["CategoricalDataMetricsScan"]

DEFAULT_INTERVAL = (0.0, 1.0)


class CategoricalDataMetricsScan(AbstractSnapshotScan):
    SCAN_NAME = "scan_categorical_data_metrics"
    log = logging.getLogger(SCAN_NAME)

    @classmethod
    @use_config_section_for_missing_args(SCAN_NAME)
    def execute(
        cls,
        *,
        snapshot,
        features: Optional[Sequence[str]],
        thresholds: Optional[Mapping[str, tuple[float, float]]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        metric_filter: Optional[Sequence[str]] = None,
        positive_outcome_label: Any = 1,
        negative_outcome_label: Any = 0,
        issue_storage_limit: Optional[int] = DEFAULT_ISSUE_LIMIT,
        **kwargs: Any,
    ) -> ScanResult:
        return execute_feature_metric_scan(
            CategoricalDataMetricsScan,
            cls.log,
            snapshot=snapshot,
            registry=CATEGORICAL_DATA_METRICS_REGISTRY,
            missing_datasets_message=(
                "Unable to scan for categorical data issues on this snapshot as it missing datasets to run on."),
            default_features=lambda dataset: dataset.categorical_features,
            lines=("Calculating categorical data metrics for dataset.",
                   "Computed categorical data metrics for the dataset "),
            thresholds=thresholds,
            ignore_lower_threshold=ignore_lower_threshold,
            ignore_upper_threshold=ignore_upper_threshold,
            features=features,
            metric_filter=metric_filter,
            issue_storage_limit=issue_storage_limit,
            metric_list_parameter="categorical_data_metric_functions",
        )

    @classmethod
    def get_scan_type(cls) -> SnapshotScanType:
        return SnapshotScanType.DATA_ISSUES

    @classmethod
    def get_scan_name(cls) -> str:
        return cls.SCAN_NAME

    @classmethod
    def get_description(cls) -> str:
        return (
            "Scan for categorical data issues. This scan analyzes categorical features in the dataset for issues "
            "such as missing categories."
        )

    @classmethod
    def get_scan_parameters(cls) -> dict[str, Any]:
        return {
            "thresholds": {metric.__name__: (0, 1) for metric in CATEGORICAL_DATA_METRICS_REGISTRY},
            "ignore_lower_threshold": False,
            "ignore_upper_threshold": True,
            "metric_filter": [metric.__name__ for metric in CATEGORICAL_DATA_METRICS_REGISTRY],
            "features": None,
            "comparison_dataset": None,
        }

    @staticmethod
    def calculate_metrics(snapshot, features: Sequence[str], categorical_data_metric_functions: Sequence[Callable],
                          log: logging.Logger, **kwargs: Any) -> dict[str, dict[str, Any]]:
        return compute_feature_metrics(snapshot, features, categorical_data_metric_functions, log,
                                       "Categorical data metric '", **kwargs)

    @staticmethod
    def test_metrics(metrics_list: Sequence[Callable], calulated_metrics: Mapping[str, Mapping[str, Any]],
                     threshold_lookup: Optional[Mapping[str, tuple[float, float]]] = None,
                     ignore_thresholds: Sequence[Any] = (False, False)) -> ScanResult:
        return check_feature_metrics(metrics_list, calulated_metrics, threshold_lookup, ignore_thresholds,
                                     DEFAULT_INTERVAL, CategoricalDataMetricsScan.update_issues)

    @staticmethod
    def update_issues(metric_name_value: tuple[str, float], ametric_function: Callable,
                      min_max_threshold: tuple[float, float], issue_aggregate: Mapping[str, IssueAggregate],
                      feature: str, issues: list[Issue]) -> None:
        record_threshold_test(metric_name_value, ametric_function, min_max_threshold, issue_aggregate, issues,
                              feature=feature)
