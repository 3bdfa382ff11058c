"""Snapshots of the analysis library and the scans that run on them."""

from vexo_lanthor.core.snapshots.embeddings_snapshots import EmbeddingsSnapshotManager
from vexo_lanthor.core.snapshots.recommender_snapshots import RecommenderSnapshotManager
from vexo_lanthor.core.snapshot_stage import SnapshotStage, SnapshotStatus
from vexo_lanthor.core.snapshots.snapshots import Snapshot, SnapshotManager
from vexo_lanthor.core.snapshots.timeseries_snapshot import TimeseriesSnapshot, TimeseriesSnapshotManager
from vexo_lanthor.core.snapshots.types import SnapshotScanType

__all__ = [
    "SnapshotStage",
    "SnapshotStatus",
    "SnapshotManager",
    "Snapshot",
    "RecommenderSnapshotManager",
    "EmbeddingsSnapshotManager",
    "TimeseriesSnapshotManager",
    "TimeseriesSnapshot",
    "SnapshotScanType",
]
