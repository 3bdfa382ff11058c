"""Time-series snapshots and their per-project manager.

Unlike tabular snapshots they live in memory only: creating one publishes
nothing and stores nothing.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Mapping, Optional

from vexo_lanthor.core.config import PipelineDetails, get_pipeline_details
from vexo_lanthor.core.snapshot_stage import SnapshotStatus
from vexo_lanthor.core.snapshots.snapshots import AggregateIssuesType, IssuesType, ScanResult, SegmentsType
from vexo_lanthor.core.store import Store

if TYPE_CHECKING:
    from vexo_lanthor.core.datasets import AbstractTimeseriesDataset
    from vexo_lanthor.core.projects import Project

__all__ = [
    "AggregateIssuesType",
    "IssuesType",
    "ScanResult",
    "SegmentsType",
    "TimeseriesSnapshot",
    "TimeseriesSnapshotManager",
]

# One store for every time-series snapshot made without its own: the default
# is this very object, not a new store per snapshot.
_SHARED_STORE = Store()


@dataclass
class TimeseriesSnapshot:
    project: Project
    id: Optional[str]
    name: str
    dataset: AbstractTimeseriesDataset
    comparison_dataset: Optional[AbstractTimeseriesDataset]
    pipeline_id: Optional[str]
    run_id: Optional[str]
    status: SnapshotStatus = SnapshotStatus.INITIAL
    store: Store = _SHARED_STORE

    def __post_init__(self) -> None:
        # Time-series snapshots are neither announced nor stored.
        pass

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, TimeseriesSnapshot) or self.id is None:
            return False
        return self.id == other.id

    def __hash__(self) -> int:
        return hash(self.id)

    @classmethod
    def from_json(cls, record_json: Mapping[str, Any], project: Project) -> TimeseriesSnapshot:
        """Create a snapshot from json."""
        # Read in this order, so a missing key fails on the first one missing;
        # the status is kept as stored, without conversion.
        snapshot_id = record_json["id"]
        name = record_json["name"]
        status = record_json["status"]
        pipeline_id = record_json["pipeline_id"]
        run_id = record_json["run_id"]
        return cls(
            project=project,
            id=snapshot_id,
            name=name,
            dataset=None,
            comparison_dataset=None,
            pipeline_id=pipeline_id,
            run_id=run_id,
            status=status,
        )


class TimeseriesSnapshotManager:
    def __init__(self, aproject: Project):
        self._project = aproject

    def create(
        self,
        *,
        name: str,
        dataset: AbstractTimeseriesDataset,
        comparison_dataset: Optional[AbstractTimeseriesDataset] = None,
        pipeline_details: Optional[PipelineDetails] = None,
        status: SnapshotStatus = SnapshotStatus.INITIAL,
    ) -> TimeseriesSnapshot:
        # Details given by the caller win over the run in progress.
        if pipeline_details is None:
            pipeline_details = get_pipeline_details()
        if pipeline_details is None:
            pipeline_id = run_id = None
        else:
            pipeline_id, run_id = pipeline_details.name, pipeline_details.run_id
        return TimeseriesSnapshot(
            project=self._project,
            id=None,
            name=name,
            dataset=dataset,
            comparison_dataset=comparison_dataset,
            pipeline_id=pipeline_id,
            run_id=run_id,
            status=status,
        )
