"""The concept drift scan: how far, class by class of each feature, the target's
distribution moved between a snapshot's base and comparison datasets.
"""

from __future__ import annotations

import logging
import math
from typing import Any, Mapping, Optional, Sequence

import numpy as np

from vexo_lanthor._missing import missing_mask
from vexo_lanthor.core.applicability import group_rows
from vexo_lanthor.core.config import use_config_section_for_missing_args
from vexo_lanthor.core.datasets.utils import calculate_conditional_probs, shared_target_categorical
from vexo_lanthor.core.issues import DEFAULT_ISSUE_LIMIT, IssueAggregate
from vexo_lanthor.core.measures import CONCEPT_DRIFT_MEASURES
from vexo_lanthor.core.snapshots.snapshot_scans import drift_metrics_scan
from vexo_lanthor.core.snapshots.snapshot_scans.abstract_scan import AbstractSnapshotScan
from vexo_lanthor.core.snapshots.snapshot_scans.drift_metrics_scan import (
    calculate_threshold_from_value,
    check_drift_values,
    select_drift_measures,
)
from vexo_lanthor.core.snapshots.snapshot_scans.scan_results import ScanResult
from vexo_lanthor.core.snapshots.snapshot_scans.threshold_testing import cut_issues
from vexo_lanthor.core.snapshots.types import SnapshotScanType

__all__ = [
    "ConceptDriftMetricScan",
    "calculate_concept_drift_measures",
    "calculate_threshold_from_value",
    "create_issue_aggregate_dict",
    "running_concept_drift_value",
]

PARAMETER_INTERVAL = (0.0, 0.2)


def create_issue_aggregate_dict(drift_measures, threshold_lookup=None, ignore_thresholds=(False, False),
                                prefix="concept_drift") -> dict[str, IssueAggregate]:
    """The drift scans' aggregate mapping, named after the concept drift prefix unless told otherwise."""
    return drift_metrics_scan.create_issue_aggregate_dict(drift_measures, threshold_lookup, ignore_thresholds, prefix)


def _value(value: Any) -> float:
    return math.nan if value is None else value


def running_concept_drift_value(values) -> float:
    """The largest per-class value: the first class as given, every later NaN read as 0.0."""
    iterator = iter(values)
    running = _value(next(iterator))
    for column_value in iterator:
        column_value = _value(column_value)
        if math.isnan(column_value):
            column_value = 0.0
        if not running > column_value:
            running = column_value
    return running


def _target_categorical(snapshot) -> bool:
    """The one reading of the target's kind for both datasets: categorical where the bias parameters name
    outcome labels and every present target value of both datasets is one of them, else as both datasets read
    it (`shared_target_categorical`)."""
    params = getattr(snapshot, "bias_params", None)
    labels = [label for label in (getattr(params, "positive_outcome_label", None),
                                  getattr(params, "negative_outcome_label", None)) if label is not None]
    if labels:
        values = np.concatenate([np.asarray(dataset.target, dtype=object)
                                 for dataset in (snapshot.dataset, snapshot.comparison_dataset)])
        if (group_rows(values, labels) | missing_mask(values)).all():
            return True
    return shared_target_categorical(snapshot.dataset, snapshot.comparison_dataset)


def calculate_concept_drift_measures(snapshot, drift_functions, log, number_of_bins=10, **kwargs):
    """Per feature and measure, the running largest measure value over the feature's classes."""
    table: dict[str, dict[str, float]] = {}
    conditional = calculate_conditional_probs(snapshot.dataset, snapshot.comparison_dataset,
                                              number_of_bins=number_of_bins,
                                              target_categorical=_target_categorical(snapshot))
    for afeature, (base_table, comparison_table) in conditional.items():
        table[afeature] = {}
        columns = base_table.shape[1]
        for ameasure in drift_functions:
            first = ameasure(base_table[:, 0], comparison_table[:, 0])
            later = (ameasure(base_table[:, c], comparison_table[:, c]).value for c in range(1, columns))
            table[afeature][first.name] = running_concept_drift_value([first.value, *later])
    log.info("Calculated concept drift measures.")
    return table


class ConceptDriftMetricScan(AbstractSnapshotScan):
    """Class for concept drift metrics snapshot scans."""

    SCAN_NAME = "scan_concept_drift_metrics"
    log = logging.getLogger(SCAN_NAME)

    @classmethod
    @use_config_section_for_missing_args(SCAN_NAME)
    def execute(
        cls,
        *,
        snapshot,
        thresholds: Optional[Mapping[str, tuple[float, float]]] = None,
        concept_drift_measures: Optional[Sequence[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        issue_storage_limit: Optional[int] = DEFAULT_ISSUE_LIMIT,
        number_of_bins: int = 10,
        **kwargs: Any,
    ) -> ScanResult:
        cls.log.info("Starting scan execution.")
        if snapshot.dataset is None or snapshot.comparison_dataset is None:
            raise ValueError(
                "A concept drift scan requires a snapshot with a dataset and a matching comparison dataset.")
        selected = select_drift_measures(CONCEPT_DRIFT_MEASURES, concept_drift_measures)
        if not selected:
            raise ValueError("No appplicable concept drift measures available.")
        cls.log.info("Calculating concept drift metrics for dataset.")
        table = calculate_concept_drift_measures(snapshot=snapshot, drift_functions=selected, log=cls.log,
                                                 number_of_bins=number_of_bins, **kwargs)
        cls.log.info(f"Computed concept drift metrics for the snapshot {table}.")
        cls.log.debug(f"Metrics = {table}")
        tested = cls.test_metrics(drift_measures=selected, calculated_measures=table, threshold_lookup=thresholds,
                                  ignore_thresholds=(ignore_lower_threshold, ignore_upper_threshold))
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
        return ("Scan for concept drift issues. This scans for issues in drift of a feature between the base "
                "dataset and a comparison dataset.")

    @classmethod
    def get_scan_parameters(cls) -> dict[str, Any]:
        return {
            "thresholds": {measure.__name__: PARAMETER_INTERVAL for measure in CONCEPT_DRIFT_MEASURES},
            "ignore_lower_threshold": True,
            "ignore_upper_threshold": False,
            "concept_drift_measures": [measure.__name__ for measure in CONCEPT_DRIFT_MEASURES],
        }

    @staticmethod
    def test_metrics(drift_measures, calculated_measures, threshold_lookup=None,
                     ignore_thresholds=(False, False)) -> ScanResult:
        values = ((afeature, name, value)
                  for afeature, measured in calculated_measures.items() for name, value in measured.items())
        return check_drift_values(values, drift_measures, threshold_lookup, ignore_thresholds, "concept_drift",
                                  aggregate_factory=create_issue_aggregate_dict)
