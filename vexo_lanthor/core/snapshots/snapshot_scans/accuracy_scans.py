"""The accuracy metric scan: every accuracy metric on the validation split of a
snapshot's dataset, each value tested against its threshold interval.
"""

from __future__ import annotations

import logging
import uuid
from typing import Any, Callable, Mapping, Optional, Sequence

import numpy as np

from vexo_lanthor.core.biasparams import BiasParams, params_as_held
from vexo_lanthor.core.calculation_handlers import get_calculation_handler
from vexo_lanthor.core.config import use_config_section_for_missing_args
from vexo_lanthor.core.issues import DEFAULT_ISSUE_LIMIT, Issue, IssueAggregate
from vexo_lanthor.core.metrics.accuracy import ACCURACY_METRICS_REGISTRY
from vexo_lanthor.core.snapshots.snapshot_scans.abstract_scan import AbstractSnapshotScan
from vexo_lanthor.core.snapshots.snapshot_scans.scan_results import ScanResult
from vexo_lanthor.core.snapshots.snapshot_scans.threshold_testing import (
    check_metric_values,
    cut_issues,
    metric_filter_list,
    record_threshold_test,
    whole_dataset_values,
)
from vexo_lanthor.core.snapshots.types import SnapshotScanType
from vexo_lanthor._ordering import plain

__all__ = ["AccuracyMetricScan", "metric_values_text", "validation_predictions"]

DEFAULT_INTERVAL = (0.5, 1.0)


def metric_values_text(metrics: Mapping[str, Any]) -> str:
    """The metric mapping on one line, numbers as plain Python values."""
    return "{" + ", ".join(f"'{name}': {plain(value)}" for name, value in metrics.items()) + "}"


def _handler_predictions(snapshot, features, target, exclude):
    """(data, predictions) from the "predictions" handler of the validation data's type, or None without one."""
    handler = get_calculation_handler("predictions", type(features))
    if handler is None:
        return None
    # A fresh column name per call, so it cannot collide with a column of the data.
    prediction_label = f"predictions_{uuid.uuid4()}"
    return handler(snapshot.model, features, prediction_label=prediction_label, target_label=target,
                   exclude_labels=exclude)


def validation_predictions(snapshot):
    """(validation data, predictions, target, source) of the snapshot's dataset.

    The dataset's own predictions win (source "dataset"); else the
    "predictions" handler of the data's type (source "handler", the data then
    being the handler's); else the model's ``predict`` (source "model").
    """
    features, predictions, target, exclude = snapshot.dataset.get_metric_calculation_params()
    if predictions is not None:
        return features, predictions, target, "dataset"
    handled = _handler_predictions(snapshot, features, target, exclude)
    if handled is not None:
        data, predictions = handled
        return data, predictions, target, "handler"
    return features, snapshot.model.predict(features), target, "model"


class AccuracyMetricScan(AbstractSnapshotScan):
    SCAN_NAME = "scan_accuracy_metrics"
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
        metric_filter: Optional[Sequence[str]] = None,
        positive_outcome_label: Any = 1,
        negative_outcome_label: Any = 0,
        issue_storage_limit: Optional[int] = DEFAULT_ISSUE_LIMIT,
        **kwargs: Any,
    ) -> ScanResult:
        cls.log.info("Starting scan execution.")
        if not snapshot.dataset.has_predictions and snapshot.model is None:
            raise ValueError(
                "Unable to scan for accuracy issues on this snapshot as it has no model and the dataset does not "
                "provide predictions."
            )
        bias_params = snapshot.bias_params
        if bias_params is None:
            bias_params = params_as_held(BiasParams(protected=None, privileged=None, unprivileged=None,
                                                    positive_outcome_label=positive_outcome_label,
                                                    negative_outcome_label=negative_outcome_label),
                                         snapshot.dataset)
        metrics = metric_filter_list(ACCURACY_METRICS_REGISTRY, metric_filter)
        cls.log.info("Calculating accuracy metrics for dataset.")
        computed = AccuracyMetricScan.calculate_metrics(
            snapshot=snapshot, bias_params=bias_params, accuracy_metric_functions=metrics)
        cls.log.info("Computed accuracy metrics for the dataset " + metric_values_text(computed))
        tested = AccuracyMetricScan.test_metrics(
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
        return SnapshotScanType.ACCURACY_METRICS

    @classmethod
    def get_scan_name(cls) -> str:
        return cls.SCAN_NAME

    @classmethod
    def get_description(cls) -> str:
        return (
            "Scan for accuracy issues. This scans the base dataset (more specifically the validation samples of the "
            "dataset) for issues where the value of the specified accuracy metrics are below and/or above the "
            "specified thresholds."
        )

    @classmethod
    def get_scan_parameters(cls) -> dict[str, Any]:
        return {
            "thresholds": {metric.__name__: DEFAULT_INTERVAL for metric in ACCURACY_METRICS_REGISTRY},
            "ignore_lower_threshold": False,
            "ignore_upper_threshold": True,
            "metric_filter": [metric.__name__ for metric in ACCURACY_METRICS_REGISTRY],
            "positive_outcome_label": 1,
            "negative_outcome_label": 0,
        }

    @staticmethod
    def calculate_metrics(snapshot, bias_params: BiasParams,
                          accuracy_metric_functions: Sequence[Callable]) -> dict[str, float]:
        dataset, model = snapshot.dataset, snapshot.model
        data, predictions, target, source = validation_predictions(snapshot)
        if source == "model":
            features, data = data, None
            if predictions is None and model is not None:
                if not model.isfitted:
                    model.fit(dataset.features_training, dataset.target_training)
                predictions = model.predict(features)
        if getattr(predictions, "ndim", 1) != 1:
            predictions = np.ravel(predictions)
        values: dict[str, float] = {}
        for metric in accuracy_metric_functions:
            record = metric(data=data, pred=predictions, label=target,
                            positive_outcome_label=bias_params.positive_outcome_label,
                            negative_outcome_label=bias_params.negative_outcome_label,
                            protected=None, privileged=None, unprivileged=None)
            values[metric.__name__] = record.value
        return values

    @staticmethod
    def test_metrics(metrics_list: Sequence[Callable], calulated_metrics: Mapping[str, float],
                     threshold_lookup: Optional[Mapping[str, tuple[float, float]]] = None,
                     ignore_thresholds: Sequence[Any] = (False, False)) -> ScanResult:
        return check_metric_values(
            whole_dataset_values(calulated_metrics), metrics_list, threshold_lookup, ignore_thresholds,
            DEFAULT_INTERVAL, AccuracyMetricScan.update_issues, per_feature=False, result_metrics=calulated_metrics)

    @staticmethod
    def update_issues(metric_name_value: tuple[str, float], ametric_function: Callable,
                      min_max_threshold: tuple[float, float], issue_aggregate: Mapping[str, IssueAggregate],
                      issues: list[Issue]) -> None:
        record_threshold_test(metric_name_value, ametric_function, min_max_threshold, issue_aggregate, issues)
