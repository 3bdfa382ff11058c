"""Recommender snapshots, their per-project manager and their accuracy-metrics scan.

A recommender snapshot lives in memory only; its scans are recorded in the
analysis store through the scan events, without a snapshot reference.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Mapping, Optional

from vexo_lanthor.core.config import get_pipeline_details, use_config_for_missing_args
from vexo_lanthor.core.issues import DEFAULT_ISSUE_LIMIT
from vexo_lanthor.core.snapshot_stage import SnapshotStatus
from vexo_lanthor.core.snapshots.scan_bracket import ScanBracket
from vexo_lanthor.core.snapshots.snapshots import (
    AggregateIssuesType,
    IssuesType,
    ScanResult,
    SegmentsType,
    output_to_dataframe,
)
from vexo_lanthor.core.snapshots.types import SnapshotScanType
from vexo_lanthor.core.store import Store

if TYPE_CHECKING:
    from vexo_lanthor.core.datasets import AbstractRecommenderDataset
    from vexo_lanthor.core.projects import Project

__all__ = [
    "AggregateIssuesType",
    "IssuesType",
    "RecommenderSnapshot",
    "RecommenderSnapshotManager",
    "ScanResult",
    "SegmentsType",
    "output_to_dataframe",
]


@dataclass
class RecommenderSnapshot:
    """A class to represent a snapshot of a recommender snapshot's state."""

    project: Project
    id: Optional[str]
    name: str
    dataset: AbstractRecommenderDataset
    comparison_dataset: Optional[AbstractRecommenderDataset]
    pipeline_id: Optional[str]
    run_id: Optional[str]
    status: SnapshotStatus = SnapshotStatus.INITIAL
    store: Store = field(default_factory=Store)

    def __post_init__(self) -> None:
        # Not announced and not stored: the snapshot-created handler reads
        # fields (model, stage, significant features) this snapshot lacks.
        pass

    def __eq__(self, other: object) -> bool:
        """Snapshots are the same if they have a non-none matching ID."""
        if not isinstance(other, RecommenderSnapshot) or self.id is None:
            return False
        return self.id == other.id

    def __hash__(self) -> int:
        """Hash the snapshot based on its ID."""
        return hash(self.id)

    @classmethod
    def from_json(cls, record_json: Mapping[str, Any], project: Project) -> RecommenderSnapshot:
        """Create a snapshot from json."""
        # Read in this order, so a missing key fails on the first one missing;
        # the status is kept as stored, without conversion.
        snapshot_id = record_json["id"]
        name = record_json["name"]
        status = record_json["status"]
        pipeline_id = record_json["pipeline_id"]
        run_id = record_json["run_id"]
        return cls(project=project, id=snapshot_id, name=name, dataset=None, comparison_dataset=None,
                   pipeline_id=pipeline_id, run_id=run_id, status=status)

    @use_config_for_missing_args
    def scan_accuracy_metrics(self, issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs: Any) -> ScanResult:
        # The pipeline module is loaded by its scan only.
        from vexo_lanthor.core.pipelines.recommender_pipelines.identify_recommender_metric_issues_pipeline import (
            RecommenderAccuracyMetricsScanPipeline,
        )

        with ScanBracket(self, SnapshotScanType.RECOMMENDER_METRICS) as bracket:
            scan_record = bracket.record
            # The steps take the settings they know from `kwargs` and ignore the rest.
            pipeline = RecommenderAccuracyMetricsScanPipeline(dataset=self.dataset,
                                                              issue_storage_limit=issue_storage_limit,
                                                              metric_kwargs=kwargs)
            pipeline.run()
            bracket.finish(scan_record, [pipeline], "scan_accuracy_metrics")
        return output_to_dataframe((pipeline.get_segments(), pipeline.get_issues_output(),
                                    pipeline.get_aggregate_issues()))


class RecommenderSnapshotManager:
    """A class to manage recommender snapshots."""

    def __init__(self, aproject: Project):
        self._project = aproject

    def create(
        self,
        *,
        name: str,
        dataset: AbstractRecommenderDataset,
        comparison_dataset: Optional[AbstractRecommenderDataset] = None,
        pipeline_id: Optional[str] = None,
        pipeline_run_id: Optional[str] = None,
        **params: Any,
    ) -> RecommenderSnapshot:
        """Create a recommender snapshot of the project (kept in memory only)."""
        run = get_pipeline_details()
        if run is not None:
            if pipeline_id is None:
                pipeline_id = run.name
            if pipeline_run_id is None:
                pipeline_run_id = run.run_id
        # A repeated or unknown field in `params` is refused by the call itself.
        return RecommenderSnapshot(id=None, name=name, dataset=dataset, comparison_dataset=comparison_dataset,
                                   project=self._project, pipeline_id=pipeline_id, run_id=pipeline_run_id,
                                   **params)
