"""The missing-data scan: the share of empty (missing or zero) cells per column of a snapshot's base dataset."""

from __future__ import annotations

import logging
from typing import Any, Callable, Optional, Sequence

from vexo_lanthor.core.config import use_config_section_for_missing_args
from vexo_lanthor.core.snapshots.snapshot_scans.abstract_scan import AbstractSnapshotScan
from vexo_lanthor.core.snapshots.snapshot_scans.scan_results import ScanResult
from vexo_lanthor.core.snapshots.snapshot_scans.scan_skeleton import (
    columns_with_target,
    empty_cell_count,
    fraction,
    handled_calculation,
    is_unhandled,
    number_text,
    segment_all,
    threshold_issues,
)
from vexo_lanthor.core.snapshots.types import SnapshotScanType

__all__ = ["MissingDataScan"]

_ISSUE_NAME = "missing_data_above_threshold"


class MissingDataScan(AbstractSnapshotScan):
    """Class for missing data snapshot scans."""

    SCAN_NAME = "scan_missing_data"
    DEFAULT_MISSING_THRESHOLD = 0.6
    log = logging.getLogger(SCAN_NAME)

    @classmethod
    @use_config_section_for_missing_args("scan_missing_data")
    def execute(
        cls,
        *,
        snapshot,
        threshold: float = DEFAULT_MISSING_THRESHOLD,
        features: Optional[Sequence[str]] = None,
        **kwargs: Any,
    ) -> ScanResult:
        cls.log.info(f"Calculating missing data statistics for  the base dataset of snapshot {snapshot.name}.")
        missing_data_map = cls.calculate_missing_data_statistics(snapshot=snapshot, features=features)
        cls.log.info(f"Missing data fraction map = {missing_data_map}")
        segment = segment_all({"missing_data"})
        issues, aggregate = threshold_issues(missing_data_map.items(), _ISSUE_NAME, threshold, threshold)
        cls.log.info(
            f"Found {len(issues)} issues of type \"{_ISSUE_NAME.replace('_', ' ')}\" "
            f"where threshold = {number_text(threshold)}."
        )
        return ScanResult(segments=[segment], issues=issues, aggregate_issues=[aggregate], metrics={})

    @classmethod
    def get_scan_type(cls) -> SnapshotScanType:
        return SnapshotScanType.MISSING_DATA

    @classmethod
    def get_scan_name(cls) -> str:
        return cls.SCAN_NAME

    @classmethod
    def get_description(cls) -> str:
        return (
            "Scan for missing data issues. This scans the base dataset for missing data issues. An missing data "
            "issue is the result of the dataset having a feature with missing data fraction above the specified "
            "threshold. "
        )

    @classmethod
    def get_scan_parameters(cls) -> dict[str, Any]:
        return {"threshold": cls.DEFAULT_MISSING_THRESHOLD, "features": None}

    @staticmethod
    def calculate_missing_data_statistics(
        snapshot,
        features: Optional[Sequence[str]] = None,
        cell_count: Callable[[Any], int] = empty_cell_count,
    ) -> dict:
        """Column name to its share of missing or zero cells, in column order (NaN for a table without rows).

        ``features`` None takes every feature and then the target; a list
        naming the target takes the named features and then the target; any
        other list only the named features.  ``cell_count`` counts the cells
        of one column that count as empty.
        """
        dataset = snapshot.dataset
        handled = handled_calculation(
            "missing_data",
            dataset,
            lambda result: isinstance(result, dict),
            "Missing data calculation must return a dictionary.",
            "No missing calculation handler for ",
        )
        if not is_unhandled(handled):
            return handled
        all_features = dataset.all_features
        target_name = dataset.target_name
        if features is None:
            table, target = all_features, dataset.target
        elif target_name in features:
            table = all_features[[name for name in features if name != target_name]]
            target = dataset.target
        else:
            table, target = all_features[list(features)], None
        # One column at a time: a 2-D array of a table with text columns would
        # be an object array, and testing it cell by cell is far slower.
        return {
            name: fraction(cell_count(column), len(column))
            for name, column in columns_with_target(table, target)
        }
