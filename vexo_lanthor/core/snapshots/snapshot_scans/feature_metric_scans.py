"""The steps that the per-feature metric threshold scans (categorical data,
distribution change) share: the per-feature metric pass over the base and the
comparison dataset, and the execution around it.
"""

from __future__ import annotations

import logging
from typing import Any, Callable, Mapping, Optional, Sequence

from vexo_lanthor.core.applicability import warn_not_applicable
from vexo_lanthor.core.datasets.utils import exact_decimals
from vexo_lanthor.core.snapshots.snapshot_scans.scan_results import ScanResult
from vexo_lanthor.core.snapshots.snapshot_scans.threshold_testing import (
    check_metric_values,
    cut_issues,
    metric_filter_list,
    per_feature_values,
)

__all__ = ["compute_feature_metrics", "execute_feature_metric_scan", "check_feature_metrics"]


def _known(dataset, name: str) -> bool:
    return name in dataset.feature_names or name == dataset.target_name


def compute_feature_metrics(snapshot, features: Sequence[str], metrics: Sequence[Callable], log: logging.Logger,
                            debug_prefix: str, **kwargs: Any) -> dict[str, dict[str, Any]]:
    """Feature name to metric name to metric record, for the features both datasets have."""
    base, comparison = snapshot.dataset, snapshot.comparison_dataset
    result: dict[str, dict[str, Any]] = {}
    for feature in features:
        if not (_known(base, feature) and _known(comparison, feature)):
            continue
        entry: dict[str, Any] = {}
        result[feature] = entry
        # Fetched once per feature and shared by every metric; decimals float64 cannot hold as the decimals
        # they are (their floats may be one number).
        base_values = exact_decimals(base, base.get_segment_data(feature))
        comparison_values = exact_decimals(comparison, comparison.get_segment_data(feature))
        for metric in metrics:
            try:
                entry[metric.__name__] = metric(base_values, comparison_values, **kwargs)
            except (TypeError, AttributeError) as error:
                # A check that cannot take the column's kind (instants for a rank test) is left out there.
                warn_not_applicable("Metric", metric.__name__, feature, error)
                continue
            log.debug(f"{debug_prefix}{metric.__name__}' for {feature} - {entry}")
    return result


def check_feature_metrics(metrics_list, calulated_metrics, threshold_lookup, ignore_thresholds,
                         default_interval, update_issues) -> ScanResult:
    return check_metric_values(
        per_feature_values(calulated_metrics), metrics_list, threshold_lookup, ignore_thresholds,
        default_interval, update_issues, per_feature=True, result_metrics={})


def execute_feature_metric_scan(
    scan_class,
    log: logging.Logger,
    *,
    snapshot,
    registry: Sequence[Callable],
    missing_datasets_message: str,
    default_features: Callable[[Any], Sequence[str]],
    lines: tuple[str, str],
    thresholds: Optional[Mapping[str, tuple[float, float]]],
    ignore_lower_threshold: bool,
    ignore_upper_threshold: bool,
    features: Optional[Sequence[str]],
    metric_filter: Optional[Sequence[str]],
    issue_storage_limit: Optional[int],
    metric_list_parameter: str,
) -> ScanResult:
    """The execution of one per-feature scan; ``scan_class`` supplies its own calculate and test steps."""
    log.info("Starting scan execution.")
    if snapshot.dataset is None or snapshot.comparison_dataset is None:
        raise ValueError(missing_datasets_message)
    metrics = metric_filter_list(registry, metric_filter)
    before, after = lines
    log.info(before)
    computed = scan_class.calculate_metrics(
        snapshot=snapshot,
        features=list(features) if features else list(default_features(snapshot.dataset)),
        log=log,
        **{metric_list_parameter: metrics},
    )
    log.info(after + str(computed))
    tested = scan_class.test_metrics(
        metrics_list=metrics,
        calulated_metrics=computed,
        threshold_lookup=thresholds,
        ignore_thresholds=(ignore_lower_threshold, ignore_upper_threshold),
    )
    log.info("Completed scan execution.")
    return ScanResult(segments=tested.segments, issues=cut_issues(tested.issues, issue_storage_limit),
                      aggregate_issues=tested.aggregate_issues, metrics=tested.metrics)
