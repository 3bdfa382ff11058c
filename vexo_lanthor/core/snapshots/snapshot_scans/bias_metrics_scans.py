"""The bias metric scan: for every bias metric, the absolute gap between the
privileged and the unprivileged rows of the validation split, tested against
its threshold interval.
"""

from __future__ import annotations

import logging
from typing import Any, Callable, Mapping, Optional, Sequence

from vexo_lanthor.core.applicability import shared_group_rows
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.config import use_config_section_for_missing_args
from vexo_lanthor.core.datasets.bias_dataset import BiasDataset
from vexo_lanthor.core.issues import DEFAULT_ISSUE_LIMIT, Issue, IssueAggregate
from vexo_lanthor.core.metrics.bias import BIAS_METRICS_REGISTRY
from vexo_lanthor.core.metrics.metrics import metric_diff
from vexo_lanthor.core.snapshots.snapshot_scans.abstract_scan import AbstractSnapshotScan
from vexo_lanthor.core.snapshots.snapshot_scans.accuracy_scans import metric_values_text, validation_predictions
from vexo_lanthor.core.snapshots.snapshot_scans.scan_results import ScanResult
from vexo_lanthor.core.snapshots.snapshot_scans.threshold_testing import (
    check_metric_values,
    cut_issues,
    metric_filter_list,
    record_threshold_test,
    whole_dataset_values,
)
from vexo_lanthor.core.snapshots.types import SnapshotScanType
from vexo_lanthor.core.threshold_intervals import BIAS_GAP_INTERVAL, BIAS_GAP_SIDES_IGNORED

__all__ = ["BiasMetricScan"]

DEFAULT_INTERVAL = BIAS_GAP_INTERVAL

_NO_BIAS_DATASET = "Unable to scan for bias issues on this snapshot as it does not contain a bias dataset."


class BiasMetricScan(AbstractSnapshotScan):
    SCAN_NAME = "scan_bias_metrics"
    log = logging.getLogger(SCAN_NAME)

    @classmethod
    @use_config_section_for_missing_args(SCAN_NAME)
    def execute(
        cls,
        *,
        snapshot,
        thresholds: Optional[Mapping[str, tuple[float, float]]] = None,
        ignore_lower_threshold: bool = BIAS_GAP_SIDES_IGNORED[0],
        ignore_upper_threshold: bool = BIAS_GAP_SIDES_IGNORED[1],
        metric_filter: Optional[Sequence[str]] = None,
        issue_storage_limit: Optional[int] = DEFAULT_ISSUE_LIMIT,
        **kwargs: Any,
    ) -> ScanResult:
        cls.log.info("Starting scan execution.")
        if not snapshot.dataset.has_predictions and snapshot.model is None:
            raise ValueError(
                "Unable to scan for bias issues on this snapshot as it has no model and the dataset does not provide "
                "predictions."
            )
        if snapshot.bias_params is None:
            raise ValueError("Unable to scan for bias issues on this snapshot as it has no bias paramaters.")
        if not isinstance(snapshot.dataset, BiasDataset):
            raise ValueError(_NO_BIAS_DATASET)
        bias_params = snapshot.bias_params
        metrics = metric_filter_list(BIAS_METRICS_REGISTRY, metric_filter)
        cls.log.info("Calculating bias metrics for dataset.")
        computed = BiasMetricScan.calculate_metrics(
            snapshot=snapshot, bias_params=bias_params, bias_metric_functions=metrics)
        cls.log.info("Computed bias metrics for the dataset " + metric_values_text(computed))
        tested = BiasMetricScan.test_metrics(
            metrics_list=metrics,
            calulated_metrics=computed,
            threshold_lookup=thresholds,
            ignore_thresholds=(ignore_lower_threshold, ignore_upper_threshold),
        )
        cls.log.info("Completed scan execution.")
        return ScanResult(segments=tested.segments, issues=cut_issues(tested.issues, issue_storage_limit),
                          aggregate_issues=tested.aggregate_issues, metrics=tested.metrics)

    @classmethod
    def get_scan_type(cls) -> SnapshotScanType:
        return SnapshotScanType.BIAS_METRICS

    @classmethod
    def get_scan_name(cls) -> str:
        return cls.SCAN_NAME

    @classmethod
    def get_description(cls) -> str:
        return (
            "Scan for bias issues. This scans the base dataset (more specifically the validation samples of the "
            "dataset) for issues where the value of the specified bias metrics are below and/or above the specified "
            "thresholds."
        )

    @classmethod
    def get_scan_parameters(cls) -> dict[str, Any]:
        return {
            "thresholds": {metric.__name__: DEFAULT_INTERVAL for metric in BIAS_METRICS_REGISTRY},
            "ignore_lower_threshold": BIAS_GAP_SIDES_IGNORED[0],
            "ignore_upper_threshold": BIAS_GAP_SIDES_IGNORED[1],
            "metric_filter": [metric.__name__ for metric in BIAS_METRICS_REGISTRY],
            "positive_outcome_label": 1,
            "negative_outcome_label": 0,
        }

    @staticmethod
    def calculate_metrics(snapshot, bias_params: BiasParams,
                          bias_metric_functions: Sequence[Callable]) -> dict[str, float]:
        dataset, model = snapshot.dataset, snapshot.model
        data, predictions, target, source = validation_predictions(snapshot)
        # Refit whenever predictions are still missing, whichever path gave none.
        if predictions is None and model is not None:
            model.fit(dataset.features_training, dataset.target_training)
            predictions = model.predict(data)
        if not isinstance(dataset, BiasDataset):
            raise ValueError(_NO_BIAS_DATASET)
        protected = dataset.get_protected_metric_calculation_params()
        values: dict[str, float] = {}
        # Each group's rows are found once for all the metrics.
        with shared_group_rows():
            for metric in bias_metric_functions:
                gap = metric_diff(metric=metric, data=data, pred=predictions, label=target,
                                  positive_outcome_label=bias_params.positive_outcome_label,
                                  negative_outcome_label=bias_params.negative_outcome_label,
                                  protected=protected, privileged=bias_params.privileged,
                                  unprivileged=bias_params.unprivileged)[metric.__name__]
                values[metric.__name__] = abs(gap)
        return values

    @staticmethod
    def test_metrics(metrics_list: Sequence[Callable], calulated_metrics: Mapping[str, float],
                     threshold_lookup: Optional[Mapping[str, tuple[float, float]]] = None,
                     ignore_thresholds: Sequence[Any] = (False, False)) -> ScanResult:
        return check_metric_values(
            whole_dataset_values(calulated_metrics), metrics_list, threshold_lookup, ignore_thresholds,
            DEFAULT_INTERVAL, BiasMetricScan.update_issues, per_feature=False, result_metrics=calulated_metrics)

    @staticmethod
    def update_issues(metric_name_value: tuple[str, float], ametric_function: Callable,
                      min_max_threshold: tuple[float, float], issue_aggregate: Mapping[str, IssueAggregate],
                      issues: list[Issue]) -> None:
        record_threshold_test(metric_name_value, ametric_function, min_max_threshold, issue_aggregate, issues)
