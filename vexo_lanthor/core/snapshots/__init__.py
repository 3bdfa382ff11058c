"""Snapshots of every dataset kind with their managers, and the enumerations that go with them."""

from vexo_lanthor.core.snapshots.embeddings_snapshots import EmbeddingsSnapshot, EmbeddingsSnapshotManager
from vexo_lanthor.core.snapshots.recommender_snapshots import RecommenderSnapshot, RecommenderSnapshotManager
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
    "RecommenderSnapshot",
    "EmbeddingsSnapshotManager",
    "EmbeddingsSnapshot",
    "TimeseriesSnapshotManager",
    "TimeseriesSnapshot",
    "SnapshotScanType",
]
