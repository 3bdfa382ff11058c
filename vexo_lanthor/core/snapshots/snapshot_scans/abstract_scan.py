"""The frame every snapshot scan class runs in: ``AbstractSnapshotScan.scan``
publishes scan-started, runs the class's ``execute``, publishes
scan-execution-finished and hands the user the result as three tables.
"""

from __future__ import annotations

from abc import ABCMeta, abstractmethod
from typing import TYPE_CHECKING, Any

import pandas as pd

from vexo_lanthor.core.issues import DEFAULT_ISSUE_LIMIT
from vexo_lanthor.core.snapshots.scan_bracket import ScanBracket
from vexo_lanthor.core.snapshots.snapshot_scans.scan_results import records_frame

if TYPE_CHECKING:
    from vexo_lanthor.core.snapshots.snapshot_scans.scan_results import ScanResult
    from vexo_lanthor.core.snapshots.types import SnapshotScanType

__all__ = ["AbstractSnapshotScan", "DEFAULT_ISSUE_LIMIT", "ScanResultDataframes", "output_to_dataframe"]

ScanResultDataframes = tuple[pd.DataFrame, pd.DataFrame, pd.DataFrame]


def output_to_dataframe(output: ScanResult) -> ScanResultDataframes:
    """The segments, issues and aggregate issues of a scan result as three tables (metrics are not shown)."""
    return records_frame(output.segments), records_frame(output.issues), records_frame(output.aggregate_issues)


class AbstractSnapshotScan(metaclass=ABCMeta):
    """Base of the snapshot scan classes; scan classes are used as classes, never instantiated."""

    @classmethod
    def scan(cls, snapshot, **kwargs: Any) -> ScanResultDataframes:
        """Run the scan on ``snapshot`` inside the scan-started and scan-execution-finished events.

        A scan whose work raises (``execute``, the name lookup, storing the
        results) is stored as FAILED with its end time, and the error reaches
        the caller unchanged.
        """
        # The bracket also covers a scan-started handler that fails after the
        # scan record was made.
        with ScanBracket(snapshot, cls.get_scan_type()) as bracket:
            scan_record = bracket.record
            scan_results = cls.execute(snapshot=snapshot, **kwargs)
            bracket.finish_execution(scan_record, scan_results, cls.get_scan_name())
        return output_to_dataframe(scan_results)

    @classmethod
    @abstractmethod
    def execute(cls, snapshot, **kwargs: Any) -> ScanResult:
        """Run the scan on the snapshot and return its ``ScanResult``."""

    @classmethod
    @abstractmethod
    def get_scan_type(cls) -> SnapshotScanType:
        """The kind of scan; its value names the stored scan type."""

    @classmethod
    @abstractmethod
    def get_scan_name(cls) -> str:
        """The scan's name, published with the finished event."""

    @classmethod
    @abstractmethod
    def get_description(cls) -> str:
        """A text describing the scan to a user."""

    @classmethod
    @abstractmethod
    def get_scan_parameters(cls) -> dict[str, Any]:
        """The scan's parameters with their values."""
