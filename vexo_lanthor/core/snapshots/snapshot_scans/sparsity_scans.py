"""The sparsity scan: the share of zero or missing cells over the whole base dataset of a snapshot."""

from __future__ import annotations

import logging
from typing import Any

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

__all__ = ["SparsityScan"]

_ISSUE_NAME = "sparsity_density_above_threshold"


class SparsityScan(AbstractSnapshotScan):
    """Class for sparsity snapshot scans."""

    SCAN_NAME = "scan_sparsity"
    log = logging.getLogger(SCAN_NAME)

    @classmethod
    def get_scan_type(cls) -> SnapshotScanType:
        return SnapshotScanType.SPARSITY

    @classmethod
    def get_scan_name(cls) -> str:
        return cls.SCAN_NAME

    @classmethod
    def get_description(cls) -> str:
        return (
            "Scan for sparsity issues. This scans the base dataset for sparsity issues. An sparsity issue (failed "
            "non-sparsity test) is the result of the dataset having a sparsity above the specified threshold. "
        )

    @classmethod
    def get_scan_parameters(cls) -> dict[str, Any]:
        return {"threshold": 0.9}

    @staticmethod
    def calculate_sparsity_density(snapshot) -> float:
        """Share of zero or missing cells over every feature and the target column; NaN without cells."""
        dataset = snapshot.dataset
        handled = handled_calculation(
            "sparsity",
            dataset,
            lambda result: isinstance(result, float),
            "Sparsity density calculation must be a float.",
            "No sparsity calculation handler for ",
        )
        if not is_unhandled(handled):
            return handled
        sparse = cells = 0
        # Column by column rather than over one 2-D array: with a text column
        # that array would hold objects and every test would run per cell.
        for _, column in columns_with_target(dataset.all_features, dataset.target):
            sparse += empty_cell_count(column)
            cells += len(column)
        return fraction(sparse, cells)

    @classmethod
    @use_config_section_for_missing_args("scan_sparsity")
    def execute(cls, *, snapshot, threshold: float = 0.9, **kwargs: Any) -> ScanResult:
        cls.log.info(f"Calculating sparsity density for base dataset of snapshot {snapshot.name}.")
        density = cls.calculate_sparsity_density(snapshot=snapshot)
        cls.log.info(f"Sparsity density = {number_text(density)}")
        segment = segment_all({"sparsity"})
        issues, aggregate = threshold_issues([(None, density)], _ISSUE_NAME, threshold, threshold)
        cls.log.info(
            f"Found {len(issues)} issues of type \"{_ISSUE_NAME.replace('_', ' ')}\" "
            f"where threshold = {number_text(threshold)}."
        )
        return ScanResult(segments=[segment], issues=issues, aggregate_issues=[aggregate], metrics={})
