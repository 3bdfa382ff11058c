"""Embeddings snapshots, their per-project manager and their drift scan.

An embeddings snapshot lives in memory only, and its drift scan publishes no
event: nothing of it reaches the analysis store.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, List, Mapping, Optional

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
    from vexo_lanthor.core.datasets import AbstractEmbeddingsDataset
    from vexo_lanthor.core.projects import Project

__all__ = [
    "AggregateIssuesType",
    "EmbeddingsSnapshot",
    "EmbeddingsSnapshotManager",
    "IssuesType",
    "ScanResult",
    "SegmentsType",
    "output_to_dataframe",
]

# One store for every embeddings snapshot made without its own: the default is
# this very object, not a new store per snapshot.
_SHARED_STORE = Store()


@dataclass
class EmbeddingsSnapshot:
    """A class to represent a snapshot of a embeddings snapshot's state."""

    project: Project
    id: Optional[str]
    name: str
    dataset: AbstractEmbeddingsDataset
    comparison_dataset: Optional[AbstractEmbeddingsDataset]
    pipeline_id: Optional[str]
    run_id: Optional[str]
    status: SnapshotStatus = SnapshotStatus.INITIAL
    store: Store = _SHARED_STORE

    def __post_init__(self) -> None:
        # Not announced and not stored: the snapshot-created handler reads
        # fields (model, stage, significant features) this snapshot lacks.
        pass

    def __eq__(self, other: object) -> bool:
        """Snapshots are the same if they have a non-none matching ID."""
        if not isinstance(other, EmbeddingsSnapshot) or self.id is None:
            return False
        return self.id == other.id

    def __hash__(self) -> int:
        """Hash the snapshot based on its ID."""
        return hash(self.id)

    @classmethod
    def from_json(cls, record_json: Mapping[str, Any], project: Project) -> EmbeddingsSnapshot:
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
    def scan_drift_metrics(
        self,
        *,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        ignore_lower_threshold: Optional[bool] = None,
        ignore_upper_threshold: Optional[bool] = None,
        metric_filter: Optional[List[str]] = None,
        **kwargs: Any,
    ) -> ScanResult:
        """Drift of the comparison dataset's embeddings from the base dataset's, one issue per metric outside its
        interval. Without ignore flags each metric is judged on the side where it shows drift: ``encoding_drift``
        (a distance in spreads of the vectors, 0 for identical sets) above its upper bound (default interval
        (0.0, 0.5)), ``hypercube_iou`` (a similarity per dimension, 1 for identical sets) below its lower bound
        (default (0.5, 1.0)); ``threshold_interval`` and ``metric_thresholds`` replace those intervals."""
        if self.comparison_dataset is None:
            raise ValueError("This snapshot needs a comparison dataset in order to be able to run a drift "
                             "metrics scan.")
        # The pipeline module is loaded by its scan only.
        from vexo_lanthor.core.pipelines.embeddings_pipelines.identify_embeddings_drift_issues_pipeline import (
            EmbeddingsDriftScanPipeline,
        )

        pipeline = EmbeddingsDriftScanPipeline(dataset=self.dataset, comparison_dataset=self.comparison_dataset,
                                               issue_storage_limit=issue_storage_limit,
                                               ignore_lower_threshold=ignore_lower_threshold,
                                               ignore_upper_threshold=ignore_upper_threshold,
                                               metric_filter=metric_filter, **kwargs)
        pipeline.run()
        return output_to_dataframe((pipeline.get_segments(), pipeline.get_issues_output(),
                                    pipeline.get_aggregate_issues()))


class EmbeddingsSnapshotManager:
    """A class to manage embeddings snapshots."""

    def __init__(self, aproject: Project):
        self._project = aproject

    def create(
        self,
        *,
        name: str,
        dataset: AbstractEmbeddingsDataset,
        comparison_dataset: Optional[AbstractEmbeddingsDataset] = None,
        pipeline_details: Optional[PipelineDetails] = None,
        status: SnapshotStatus = SnapshotStatus.INITIAL,
    ) -> EmbeddingsSnapshot:
        """Create an embeddings snapshot of the project (kept in memory only)."""
        details = pipeline_details if pipeline_details is not None else get_pipeline_details()
        pipeline_id, run_id = (None, None) if details is None else (details.name, details.run_id)
        return EmbeddingsSnapshot(id=None, name=name, dataset=dataset, comparison_dataset=comparison_dataset,
                                  project=self._project, pipeline_id=pipeline_id, run_id=run_id, status=status)
