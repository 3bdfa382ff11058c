"""Scans the engine's test runner runs in place of a snapshot's scan of the same name.

The engine's missing-data test reports missing cells: a zero or False that a script wrote is a value
to the person reading the recommendation. The analysis library's own scan keeps its empty-cell rule
(missing or zero).
"""

from __future__ import annotations

from typing import Optional, Sequence

import pandas as pd

from vexo_lanthor._missing import missing_mask
from vexo_lanthor.core.snapshots.snapshot_scans.abstract_scan import AbstractSnapshotScan
from vexo_lanthor.core.snapshots.snapshot_scans.missing_data_scans import MissingDataScan

__all__ = ["ENGINE_SCANS", "MissingCellsScan", "missing_cell_count"]


def missing_cell_count(column: pd.Series) -> int:
    """The cells of one column that are missing (None, NaN, NaT, NA): zeros and False are values."""
    return int(missing_mask(column).sum())


class MissingCellsScan(MissingDataScan):
    """The missing-data scan counting missing cells only; its records are the library scan's."""

    @staticmethod
    def calculate_missing_data_statistics(snapshot, features: Optional[Sequence[str]] = None) -> dict:
        return MissingDataScan.calculate_missing_data_statistics(snapshot, features, cell_count=missing_cell_count)

    @classmethod
    def get_description(cls) -> str:
        return (
            "Scan for missing data issues. This scans the base dataset for features whose share of missing "
            "cells (None, NaN, NaT, NA) lies above the specified threshold. "
        )


# Test name -> the scan class run in place of the snapshot's scan operation of that name.
ENGINE_SCANS: dict[str, type[AbstractSnapshotScan]] = {"scan_missing_data": MissingCellsScan}

