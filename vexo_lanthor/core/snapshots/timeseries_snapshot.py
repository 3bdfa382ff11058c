"""Time-series snapshots and their per-project manager.

Unlike tabular snapshots they live in memory only: creating one publishes
nothing and stores nothing.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, List, Mapping, Optional, Tuple

from vexo_lanthor.core.config import PipelineDetails, get_pipeline_details, use_config_for_missing_args
from vexo_lanthor.core.issues import DEFAULT_ISSUE_LIMIT
from vexo_lanthor.core.snapshot_stage import SnapshotStatus
from vexo_lanthor.core.snapshots.snapshots import (
    AggregateIssuesType,
    IssuesType,
    ScanResult,
    SegmentsType,
    output_to_dataframe,
)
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
    "output_to_dataframe",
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

    @use_config_for_missing_args
    def scan_timeseries_metrics(
        self,
        *,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        metric_filter: Optional[List[str]] = None,
        threshold_lookup: Optional[Mapping[str, Mapping[str, Tuple[Optional[float], Optional[float]]]]] = None,
        **kwargs: Any,
    ) -> ScanResult:
        # The pipeline module is loaded by its scan only; the pipeline works on
        # a store of its own, not the snapshot's.
        from vexo_lanthor.core.pipelines.identify_timeseries_pipeline import TimeseriesPipeline

        pipeline = TimeseriesPipeline(dataset=self.dataset, comparison_dataset=self.comparison_dataset,
                                      issue_storage_limit=issue_storage_limit, metric_filter=metric_filter,
                                      threshold_lookup=threshold_lookup, **kwargs)
        pipeline.run()
        return output_to_dataframe((pipeline.get_segments(), pipeline.get_issues_output(),
                                    pipeline.get_aggregate_issues()))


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
