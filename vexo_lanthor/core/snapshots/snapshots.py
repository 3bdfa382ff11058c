"""Define the Vexo Snapshot class

A snapshot is one analysis point of a project (datasets, model, bias
parameters, stage and status); a new one is stored through the snapshot-created
event, and ``SnapshotManager`` creates and finds a project's snapshots.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, List, Mapping, Optional, Sequence

import pandas as pd

from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.config import get_pipeline_details
from vexo_lanthor.core.datasets.backend import DataBackend
from vexo_lanthor.core.db.events import Events, handle_event
from vexo_lanthor.core.db.models import ScanRecord, SnapshotRecord, get_session
from vexo_lanthor.core.scans import Scan
from vexo_lanthor.core.snapshot_stage import SnapshotStage, SnapshotStatus
from vexo_lanthor.core.snapshots.snapshot_scans.scan_results import records_frame
from vexo_lanthor.core.store import Store

if TYPE_CHECKING:
    from vexo_lanthor.core.datasets import AbstractDataset
    from vexo_lanthor.core.models import BaseModel
    from vexo_lanthor.core.projects import Project

SegmentsType = pd.DataFrame
IssuesType = pd.DataFrame
AggregateIssuesType = pd.DataFrame
ScanResult = tuple[SegmentsType, IssuesType, AggregateIssuesType]


def output_to_dataframe(output: Sequence[Any]) -> ScanResult:
    """The segments, issues and aggregate issues (items 0 to 2 of ``output``) as three tables."""
    return records_frame(output[0]), records_frame(output[1]), records_frame(output[2])


def _stored_feature_names(text: Optional[str]) -> List[str]:
    # An empty or missing text gives one empty name, as splitting "" does.
    return ("" if text is None else text).split(",")


@dataclass
class Snapshot:
    id: Optional[str]
    name: str
    dataset: AbstractDataset
    model: BaseModel
    project: Project
    comparison_dataset: Optional[AbstractDataset]
    bias_params: Optional[BiasParams] = None
    stage: SnapshotStage = SnapshotStage.PRE_PRODUCTION
    status: SnapshotStatus = SnapshotStatus.INITIAL
    store: Store = field(default_factory=Store)
    significant_features: List[str] = field(default_factory=list)
    generate_data_profiles: bool = False
    enable_significance_calculation: bool = False
    pipeline_id: Optional[str] = None
    run_id: Optional[str] = None

    def __post_init__(self) -> None:
        """Update and store *new* snapshots to the database"""
        if self.id is not None:
            return
        # Before the event, so the stored row carries the ranking.
        if self.enable_significance_calculation:
            self.calculate_significant_features()
        # The store's handler sets `id` once the row is committed.
        handle_event(Events.SNAPSHOT_CREATED, self)

    def __eq__(self, other: object) -> bool:
        """Snapshots are the same if they have a non-none matching ID"""
        if not isinstance(other, Snapshot) or self.id is None:
            return False
        return self.id == other.id

    def __hash__(self) -> int:
        return hash(self.id)

    @classmethod
    def from_record(cls, record: SnapshotRecord, project: Project) -> Snapshot:
        """Create a snapshot from a db record"""
        return cls(
            id=record.id,
            name=record.name,
            dataset=None,
            model=None,
            project=project,
            comparison_dataset=None,
            bias_params=None,
            stage=record.stage,
            status=record.status,
            significant_features=_stored_feature_names(record.significant_features),
            pipeline_id=record.pipeline_id,
            run_id=record.run_id,
        )

    @classmethod
    def from_json(cls, record_json: Mapping[str, Any], project: Project) -> Snapshot:
        """Create a snapshot from json"""
        # Read in this order, so a missing key fails on the first one missing.
        snapshot_id = record_json["id"]
        name = record_json["name"]
        stage = record_json["stage"]
        status = record_json["status"]
        features = _stored_feature_names(record_json["significant_features"])
        pipeline_id = record_json["pipeline_id"]
        run_id = record_json["run_id"]
        return cls(
            id=snapshot_id,
            name=name,
            dataset=None,
            model=None,
            project=project,
            comparison_dataset=None,
            stage=stage,
            status=status,
            significant_features=features,
            pipeline_id=pipeline_id,
            run_id=run_id,
        )

    def calculate_significant_features(self) -> None:
        # Ranks by permutation importance on the validation split, the model
        # wrapper's own `score` being the scoring function.
        dataset = self.dataset
        if dataset is None or dataset.data_backend != DataBackend.PANDAS:
            return
        if not self.model:
            return
        fitted = self.model.model_fitted
        if fitted is None or fitted is False:
            self.model.fit(dataset.features_training, dataset.target_training)

        from sklearn.inspection import permutation_importance

        features = dataset.features_validation
        target = dataset.target_validation
        names = dataset.feature_names
        importances = permutation_importance(self.model, features, target, n_repeats=30, random_state=0)
        # Ascending sort reversed as a whole: ties come out in reverse order.
        for position in importances.importances_mean.argsort()[::-1]:
            self.significant_features.append(names[position])
        # Twenty names in all, however often this runs: the cut applies to the
        # whole list, earlier names included.
        if len(self.significant_features) > 20:
            self.significant_features = self.significant_features[:20]

    def get_validator(self):
        """Get Great Expectations validator. Requires GE Python module to be installed"""
        from vexo_lanthor.core.expectations import get_validator

        return get_validator(self.dataset)

    def get_all_scans(self) -> list[Scan]:
        """List scans we've done on this snapshot"""
        if not self.id:
            return []
        session = get_session()
        rows = (
            session.query(ScanRecord)
            .filter(ScanRecord.snapshot_id == self.id)
            .order_by(ScanRecord.created, ScanRecord.id)
            .all()
        )
        return [Scan.from_record(row) for row in rows]


def _snapshot_rows(session):
    # Creation time, then id: the same order on every backend.
    return session.query(SnapshotRecord).order_by(SnapshotRecord.created, SnapshotRecord.id)


class SnapshotManager:
    def __init__(self, _project: Project):
        self._project = _project

    def create(
        self,
        *,
        name: str,
        dataset: AbstractDataset,
        model: BaseModel,
        comparison_dataset: Optional[AbstractDataset] = None,
        generate_data_profiles: bool = False,
        enable_significance_calculation: bool = False,
        pipeline_id: Optional[str] = None,
        pipeline_run_id: Optional[str] = None,
        **params: Any,
    ) -> Snapshot:
        """Create a snapshot instance"""
        run = get_pipeline_details()
        if run is not None:
            if pipeline_id is None:
                pipeline_id = run.name
            if pipeline_run_id is None:
                pipeline_run_id = run.run_id
        # An unknown field, or one set here already, is refused by the call
        # itself, before anything is published or stored.
        return Snapshot(
            id=None,
            name=name,
            dataset=dataset,
            comparison_dataset=comparison_dataset,
            model=model,
            project=self._project,
            generate_data_profiles=generate_data_profiles,
            enable_significance_calculation=enable_significance_calculation,
            pipeline_id=pipeline_id,
            run_id=pipeline_run_id,
            **params,
        )

    def get_by_id(self, snapshot_id: str) -> Optional[Snapshot]:
        """Get a snapshot by ID"""
        if snapshot_id is None:
            return None
        # The key is text; an integer bound against it would fail the whole
        # transaction on PostgreSQL.
        row = get_session().get(SnapshotRecord, str(snapshot_id))
        return None if row is None else Snapshot.from_record(row, self._project)

    def get_by_name(self, name: str) -> Optional[Snapshot]:
        """Get a snapshot by name"""
        row = _snapshot_rows(get_session()).filter(SnapshotRecord.name == name).first()
        return None if row is None else Snapshot.from_record(row, self._project)

    def get_all(self) -> list[Snapshot]:
        """List all snapshots"""
        project_id = self._project.id
        if project_id is None:
            return []
        rows = _snapshot_rows(get_session()).filter(SnapshotRecord.project_id == project_id).all()
        # Snapshots are equal by id: each stored snapshot is listed once.
        return list(dict.fromkeys(Snapshot.from_record(row, self._project) for row in rows))
