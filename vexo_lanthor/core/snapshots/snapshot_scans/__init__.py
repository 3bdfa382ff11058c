"""Scan classes that run on a snapshot, and the result tuple they return."""

from vexo_lanthor.core.snapshots.snapshot_scans.abstract_scan import AbstractSnapshotScan

__all__ = ["AbstractSnapshotScan"]
