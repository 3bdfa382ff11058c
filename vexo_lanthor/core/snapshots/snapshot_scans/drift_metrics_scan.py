"""The feature drift and target drift scans: drift measures between a snapshot's
base and comparison datasets, each value tested against its threshold interval.
"""

from __future__ import annotations

import logging
import math
from typing import Any, Callable, Iterable, Mapping, Optional, Sequence

from vexo_lanthor.core.config import use_config_section_for_missing_args
from vexo_lanthor.core.datasets.utils import (drift_samples, numeric_breakpoints, shared_halves,
                                              shared_target_categorical)
from vexo_lanthor.core.issues import DEFAULT_ISSUE_LIMIT, Issue, IssueAggregate, IssueBuilder, SegmentBuilder
from vexo_lanthor.core.measures import DRIFT_MEASURES
from vexo_lanthor.core.measures.drift_measures import measure_drift
from vexo_lanthor.core.snapshots.snapshot_scans.abstract_scan import AbstractSnapshotScan
from vexo_lanthor.core.snapshots.snapshot_scans.scan_results import ScanResult
from vexo_lanthor.core.snapshots.snapshot_scans.threshold_testing import cut_issues
from vexo_lanthor.core.snapshots.types import SnapshotScanType

__all__ = [
    "DEFAULT_INTERVAL",
    "DriftMetricScan",
    "TargetDriftMetricScan",
    "aggregate_keys",
    "calculate_drift_measures",
    "calculate_target_drift_measures",
    "calculate_threshold_from_value",
    "create_issue_aggregate_dict",
    "select_drift_measures",
    "check_drift_values",
]

DEFAULT_INTERVAL = (0.5, 1.0)
MISSING_DATASETS = "A drift scan requires a snapshot with a dataset and a matching comparison dataset."
NO_MEASURES = "No appplicable drift measures available."
NO_FEATURES = (
    "Cannot run feature drift as the datasets  have no features in common present in  specified feature list."
)


def _interval(ameasure_name: str, threshold_lookup: Optional[Mapping[str, Any]]):
    if threshold_lookup is not None and ameasure_name in threshold_lookup:
        return threshold_lookup[ameasure_name]
    return DEFAULT_INTERVAL


def aggregate_keys(prefix: str, ameasure_name: str) -> tuple[str, str]:
    """The (below, above) keys of a measure's aggregates in the aggregate mapping."""
    return f"{prefix}_({ameasure_name})_below_threshold", f"{prefix}_({ameasure_name})_above_threshold"


def calculate_threshold_from_value(ameasure_value, ameasure_name, threshold_lookup=None,
                                   ignore_thresholds=(False, False)):
    """(lower bound, upper bound, interval): an ignored side's bound moves out to the value."""
    athreshold_interval = _interval(ameasure_name, threshold_lookup)
    lower_end, upper_end = athreshold_interval
    min_threshold, max_threshold = lower_end, upper_end
    ignore_lower, ignore_upper = ignore_thresholds
    if ignore_lower:
        min_threshold = lower_end if lower_end < ameasure_value else ameasure_value
    if ignore_upper:
        max_threshold = upper_end if upper_end > ameasure_value else ameasure_value
    return min_threshold, max_threshold, athreshold_interval


def create_issue_aggregate_dict(drift_measures, threshold_lookup=None, ignore_thresholds=(False, False),
                                prefix="feature_drift") -> dict[str, IssueAggregate]:
    """One empty aggregate per measure and tested side, below before above, in measure order."""
    ignore_lower, ignore_upper = ignore_thresholds
    issue_aggregate: dict[str, IssueAggregate] = {}
    for ameasure in drift_measures:
        name = ameasure.__name__
        below_key, above_key = aggregate_keys(prefix, name)
        interval = _interval(name, threshold_lookup)
        if not ignore_lower:
            issue_aggregate[below_key] = IssueAggregate(
                name=f"{prefix}_below_threshold", threshold=interval, measure=ameasure)
        if not ignore_upper:
            issue_aggregate[above_key] = IssueAggregate(
                name=f"{prefix}_above_threshold", threshold=interval, measure=ameasure)
    return issue_aggregate


def select_drift_measures(registry: Iterable[Callable], names: Optional[Sequence[str]]) -> list[Callable]:
    """The registry's measures (registry order) named in ``names``; all of them for None."""
    if names is None:
        return list(registry)
    wanted = set(names)
    return [measure for measure in registry if measure.__name__ in wanted]


def _measure_value(value: Any) -> float:
    # A measure on an empty sample answers None; it is tested as a missing value.
    # Numpy scalars become plain floats so issues render and store as Python values.
    return math.nan if value is None else float(value)


def check_drift_values(values: Iterable[tuple[str, str, Any]], drift_measures: Sequence[Callable],
                      threshold_lookup, ignore_thresholds, prefix: str,
                      aggregate_factory: Callable = create_issue_aggregate_dict) -> ScanResult:
    """Test each (feature, measure name, value) of a drift scan; the one loop of the three drift scans."""
    measure_lookup = {measure.__name__: measure for measure in drift_measures}
    segment_builder = SegmentBuilder()
    issue_builder = IssueBuilder()
    segment_builder.reset().add_name("all").add_tag(set(measure_lookup)).add_business_rule("all").add_mask([])
    global_segment = segment_builder.build()
    issue_aggregate = aggregate_factory(drift_measures=drift_measures, threshold_lookup=threshold_lookup,
                                        ignore_thresholds=ignore_thresholds, prefix=prefix)
    issues: list[Issue] = []
    for feature, ameasure_name, raw_value in values:
        below_key, above_key = aggregate_keys(prefix, ameasure_name)
        value = _measure_value(raw_value)
        lower, upper, interval = calculate_threshold_from_value(
            ameasure_value=value, ameasure_name=ameasure_name, threshold_lookup=threshold_lookup,
            ignore_thresholds=ignore_thresholds)
        # A measure without a value (NaN, None) is tested and never an issue.
        if math.isnan(value) or (lower <= value and value <= upper):
            for key in (below_key, above_key):
                if key in issue_aggregate:
                    issue_aggregate[key].add_issue_tested()
            continue
        if lower > value:
            found_key, other_key = below_key, above_key
        else:
            found_key, other_key = above_key, below_key
        if other_key in issue_aggregate:
            issue_aggregate[other_key].add_issue_tested()
        if found_key not in issue_aggregate:
            continue
        issue_builder.reset().add_issue_name(issue_aggregate[found_key].name).add_feature_name(feature)
        issue_builder.add_measure(measure_lookup[ameasure_name], value).add_segment("all").add_threshold(interval)
        issue = issue_builder.build()
        issue_aggregate[found_key].add_issue_found(issue)
        issues.append(issue)
    return ScanResult(segments=[global_segment], issues=issues,
                      aggregate_issues=list(issue_aggregate.values()), metrics={})


def _check_and_select(log: logging.Logger, snapshot, drift_measures) -> list[Callable]:
    log.info("Starting scan execution.")
    if snapshot.dataset is None or snapshot.comparison_dataset is None:
        raise ValueError(MISSING_DATASETS)
    selected = select_drift_measures(DRIFT_MEASURES, drift_measures)
    if not selected:
        raise ValueError(NO_MEASURES)
    return selected


def _parameters() -> dict[str, Any]:
    return {
        "thresholds": {measure.__name__: DEFAULT_INTERVAL for measure in DRIFT_MEASURES},
        "ignore_lower_threshold": True,
        "ignore_upper_threshold": False,
        "drift_measures": [measure.__name__ for measure in DRIFT_MEASURES],
    }


def _breakpoints(base, comparison, name: str, is_categorical: bool, log: logging.Logger):
    if is_categorical:
        return None
    breakpoints = numeric_breakpoints(base, comparison, name)
    log.debug("Calculated breakpoints for " + str(name) + " - " + str(breakpoints))
    return breakpoints


def calculate_drift_measures(snapshot, features, drift_functions, log, **kwargs) -> dict[str, dict[str, Any]]:
    """Every drift measure of every scanned feature, breakpoints shared by a feature's measures."""
    base, comparison = snapshot.dataset, snapshot.comparison_dataset
    calculated: dict[str, dict[str, Any]] = {}
    for afeature in features:
        calculated[afeature] = {}
        # A column holding numbers in one dataset and text in the other is read as text in both.
        base_sample, comparison_sample, is_categorical = shared_halves(
            afeature, base.feature(afeature), comparison.feature(afeature), afeature in base.categorical_features)
        base_sample, comparison_sample, breakpoints = drift_samples(
            base, comparison, afeature, base_sample, comparison_sample, is_categorical,
            lambda: _breakpoints(base, comparison, afeature, is_categorical, log))
        calculated[afeature] = measure_drift(drift_functions, afeature, base_sample, comparison_sample,
                                             is_categorical=is_categorical, breakpoints=breakpoints, **kwargs)
        log.debug(f"Calculated drift measures for {afeature} - {calculated[afeature]}")
    return calculated


def calculate_target_drift_measures(snapshot, drift_functions, log, **kwargs) -> dict[str, Any]:
    """Every drift measure between the base and comparison target values."""
    base, comparison = snapshot.dataset, snapshot.comparison_dataset
    target_name = base.target_name
    base_values, comparison_values, is_categorical = shared_halves(
        target_name, base.target, comparison.target, shared_target_categorical(base, comparison))
    breakpoints = _breakpoints(base, comparison, target_name, is_categorical, log)
    calculated = measure_drift(drift_functions, target_name, base_values, comparison_values,
                               is_categorical=is_categorical, breakpoints=breakpoints, **kwargs)
    log.debug(f"Calculated drift measures for {target_name} - {calculated}")
    return calculated


def _scanned_features(snapshot, features) -> list[str]:
    base_names = list(snapshot.dataset.feature_names)
    comparison_names = list(snapshot.comparison_dataset.feature_names)
    if features is None:
        significant = list(snapshot.significant_features or [])
        if significant:
            features = significant
        else:
            features = sorted(set(base_names) & set(comparison_names))
    if len(features) < 1:
        raise ValueError(NO_FEATURES)
    for afeature in features:
        if afeature not in base_names or afeature not in comparison_names:
            raise ValueError(f'"{afeature}" not present in both snapshot datasets.')
    return list(features)


class DriftMetricScan(AbstractSnapshotScan):
    """Class for feature drift metrics snapshot scans."""

    SCAN_NAME = "scan_drift_metrics"
    log = logging.getLogger(SCAN_NAME)

    @classmethod
    @use_config_section_for_missing_args(SCAN_NAME)
    def execute(
        cls,
        *,
        snapshot,
        thresholds: Optional[Mapping[str, tuple[float, float]]] = None,
        drift_measures: Optional[Sequence[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        features: Optional[Sequence[str]] = None,
        issue_storage_limit: Optional[int] = DEFAULT_ISSUE_LIMIT,
        **kwargs: Any,
    ) -> ScanResult:
        selected = _check_and_select(cls.log, snapshot, drift_measures)
        scanned = _scanned_features(snapshot, features)
        cls.log.info("Calculating drift metrics for dataset.")
        calculated = calculate_drift_measures(snapshot, scanned, selected, cls.log, **kwargs)
        cls.log.info("Computed drift metrics for the dataset " + str(calculated))
        tested = DriftMetricScan.test_metrics(
            drift_measures=selected, calculated_measures=calculated, threshold_lookup=thresholds,
            ignore_thresholds=(ignore_lower_threshold, ignore_upper_threshold))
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
        return ("Scan for drift issues. This scans for issues in drift of features between the base dataset and "
                "the comparison dataset and in the snapshot.")

    @classmethod
    def get_scan_parameters(cls) -> dict[str, Any]:
        return _parameters()

    @staticmethod
    def test_metrics(drift_measures, calculated_measures, threshold_lookup=None,
                     ignore_thresholds=(False, False)) -> ScanResult:
        values = ((afeature, name, record.value)
                  for afeature, measured in calculated_measures.items() for name, record in measured.items())
        return check_drift_values(values, drift_measures, threshold_lookup, ignore_thresholds, "feature_drift")


class TargetDriftMetricScan(AbstractSnapshotScan):
    """Class for target drift metrics snapshot scans."""

    SCAN_NAME = "scan_target_drift_metrics"
    log = logging.getLogger(SCAN_NAME)

    @classmethod
    @use_config_section_for_missing_args(SCAN_NAME)
    def execute(
        cls,
        *,
        snapshot,
        thresholds: Optional[Mapping[str, tuple[float, float]]] = None,
        drift_measures: Optional[Sequence[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        issue_storage_limit: Optional[int] = DEFAULT_ISSUE_LIMIT,
        **kwargs: Any,
    ) -> ScanResult:
        selected = _check_and_select(cls.log, snapshot, drift_measures)
        cls.log.info("Calculating drift metrics for dataset.")
        calculated = calculate_target_drift_measures(snapshot, selected, cls.log, **kwargs)
        cls.log.info("Computed target drift metrics for the snapshot " + str(calculated))
        tested = cls.test_metrics(
            target_name=snapshot.dataset.target_name, drift_measures=selected, calculated_measures=calculated,
            threshold_lookup=thresholds, ignore_thresholds=(ignore_lower_threshold, ignore_upper_threshold))
        cls.log.info("Completed scan execution.")
        return ScanResult(segments=tested.segments, issues=cut_issues(tested.issues, issue_storage_limit),
                          aggregate_issues=tested.aggregate_issues, metrics=tested.metrics)

    @classmethod
    def get_scan_type(cls) -> SnapshotScanType:
        return SnapshotScanType.DRIFT_METRICS

    @classmethod
    def get_scan_name(cls) -> str:
        return cls.SCAN_NAME

    @classmethod
    def get_description(cls) -> str:
        return ("Scan for target drift issues. This scans for issues in drift of a target feature between the base "
                "dataset and a comparison dataset.")

    @classmethod
    def get_scan_parameters(cls) -> dict[str, Any]:
        return _parameters()

    @staticmethod
    def test_metrics(target_name, drift_measures, calculated_measures, threshold_lookup=None,
                     ignore_thresholds=(False, False)) -> ScanResult:
        values = ((target_name, name, record.value) for name, record in calculated_measures.items())
        return check_drift_values(values, drift_measures, threshold_lookup, ignore_thresholds, "target_drift")
