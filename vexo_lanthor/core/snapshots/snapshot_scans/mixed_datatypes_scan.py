"""The mixed-datatype scan: the text-kind checks (dates, numbers, separators,
UUIDs, ...) on every chosen column of a snapshot's base dataset, each value
tested against its threshold interval.
"""

from __future__ import annotations

import logging
from typing import Any, Callable, Iterable, Mapping, Optional, Sequence

from vexo_lanthor.core.applicability import apply_check_to_column
from vexo_lanthor.core.config import use_config_section_for_missing_args
from vexo_lanthor.core.issues import DEFAULT_ISSUE_LIMIT, Issue, IssueAggregate
from vexo_lanthor.core.metrics.mixed_datatypes import MIXED_DATATYPES_METRICS_REGISTRY
from vexo_lanthor.core.snapshots.snapshot_scans.abstract_scan import AbstractSnapshotScan
from vexo_lanthor.core.snapshots.snapshot_scans.feature_metric_scans import check_feature_metrics
from vexo_lanthor.core.snapshots.snapshot_scans.scan_results import ScanResult
from vexo_lanthor.core.snapshots.snapshot_scans.threshold_testing import (
    cut_issues,
    metric_filter_list,
    record_threshold_test,
)
from vexo_lanthor.core.snapshots.types import SnapshotScanType

__all__ = ["MixedDatatypesMetricScan"]

DEFAULT_INTERVAL = (0.0, 1.0)


class MixedDatatypesMetricScan(AbstractSnapshotScan):
    SCAN_NAME = "scan_mixed_datatypes_metrics"
    log = logging.getLogger(SCAN_NAME)

    @classmethod
    @use_config_section_for_missing_args(SCAN_NAME)
    def execute(
        cls,
        *,
        snapshot,
        thresholds: Optional[Mapping[str, tuple[float, float]]] = None,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        features: Optional[Sequence[str]] = None,
        metric_filter: Optional[Sequence[str]] = None,
        positive_outcome_label: int = 1,
        negative_outcome_label: int = 0,
        issue_storage_limit: Optional[int] = DEFAULT_ISSUE_LIMIT,
        **_: Any,
    ) -> ScanResult:
        cls.log.info("Starting scan execution.")
        # Every later step reads the base dataset, so a comparison dataset alone is refused here too.
        if snapshot.dataset is None:
            raise ValueError(
                "Unable to scan for mixed datatypes issues on this snapshot as it missing datasets to run on.")
        selected = metric_filter_list(MIXED_DATATYPES_METRICS_REGISTRY, metric_filter)
        cls.log.info("Calculating mixed datatypes metrics for dataset.")
        computed = MixedDatatypesMetricScan.calculate_metrics(
            snapshot=snapshot, features=features if features else snapshot.dataset.features,
            mixed_datatypes_metric_functions=selected, log=cls.log)
        cls.log.info("Computed mixed datatypes metrics for the dataset " + str(computed))
        tested = MixedDatatypesMetricScan.test_metrics(
            metrics_list=selected, calulated_metrics=computed, threshold_lookup=thresholds,
            ignore_thresholds=(ignore_lower_threshold, ignore_upper_threshold))
        cls.log.info("Completed scan execution.")
        return ScanResult(segments=tested.segments, issues=cut_issues(tested.issues, issue_storage_limit),
                          aggregate_issues=tested.aggregate_issues, metrics=tested.metrics)

    @classmethod
    def get_scan_type(cls) -> SnapshotScanType:
        return SnapshotScanType.MIXED_DATATYPES

    @classmethod
    def get_scan_name(cls) -> str:
        return cls.SCAN_NAME

    @classmethod
    def get_description(cls) -> str:
        return (
            "Scan for mixed datatypes issues. This scans the base dataset (more specifically the validation samples "
            "of the dataset) for issues where the value of the specified accuracy metrics are below and/or above the "
            "specified thresholds."
        )

    @classmethod
    def get_scan_parameters(cls) -> dict[str, Any]:
        return {
            "thresholds": {metric.__name__: (0, 1) for metric in MIXED_DATATYPES_METRICS_REGISTRY},
            "ignore_lower_threshold": False,
            "ignore_upper_threshold": True,
            "metric_filter": [metric.__name__ for metric in MIXED_DATATYPES_METRICS_REGISTRY],
            "positive_outcome_label": 1,
            "negative_outcome_lavel": 0,
        }

    @staticmethod
    def calculate_metrics(snapshot, features: Iterable[str], mixed_datatypes_metric_functions: Sequence[Callable],
                          log: logging.Logger, **kwargs: Any) -> dict[str, dict[str, Any]]:
        """Every check on every named column.

        A check that cannot handle a column's kind (a ``TypeError`` or
        ``AttributeError``, as the text checks raise on numbers or on a missing
        value) is not applicable to it: it is warned about and left out, so one
        numeric column does not end the whole scan.  Any other error does.
        """
        calculated: dict[str, dict[str, Any]] = {}
        for afeature in features:
            calculated[afeature] = {}
            column = snapshot.dataset.get_segment_data(afeature)
            for ametric in mixed_datatypes_metric_functions:
                name = ametric.__name__
                applies, result = apply_check_to_column("Check", name, afeature, ametric, column, **kwargs)
                if not applies:
                    continue
                calculated[afeature][name] = result
                log.debug(f"Calculated drift measure '{name}' for {afeature} - {calculated[afeature]}")
        return calculated

    @staticmethod
    def test_metrics(metrics_list: Sequence[Callable], calulated_metrics: Mapping[str, Mapping[str, Any]],
                     threshold_lookup: Optional[Mapping[str, tuple[float, float]]] = None,
                     ignore_thresholds: Sequence[Any] = (False, False)) -> ScanResult:
        return check_feature_metrics(metrics_list, calulated_metrics, threshold_lookup, ignore_thresholds,
                                     DEFAULT_INTERVAL, MixedDatatypesMetricScan.update_issues)

    @staticmethod
    def update_issues(metric_name_value: tuple[str, float], ametric_function: Callable,
                      min_max_threshold: tuple[float, float], issue_aggregate: Mapping[str, IssueAggregate],
                      feature: str, issues: list[Issue]) -> None:
        record_threshold_test(metric_name_value, ametric_function, min_max_threshold, issue_aggregate, issues,
                              feature=feature)
