"""The ``snapshot`` table: one row per snapshot, pointing at its project, datasets and model."""

from __future__ import annotations

from sqlalchemy import JSON, TIMESTAMP, Column, Enum, ForeignKey, String
from sqlalchemy.orm import relationship

from vexo_lanthor._sqlstore import generate_shortuuid, naive_utc_now
from vexo_lanthor.core.db.models.base import Base
from vexo_lanthor.core.snapshot_stage import SnapshotStage, SnapshotStatus


class SnapshotRecord(Base):
    __tablename__ = "snapshot"

    id = Column(String, primary_key=True, default=generate_shortuuid)
    pipeline_id = Column(String)
    run_id = Column(String)
    created = Column(TIMESTAMP, default=naive_utc_now)
    name = Column(String)
    project_id = Column(String, ForeignKey("project.id"))
    model_id = Column(String, ForeignKey("model.id"))
    data_id = Column(String, ForeignKey("data.id"))
    comparison_data_id = Column(String, ForeignKey("data.id"))
    stage = Column(Enum(SnapshotStage))
    status = Column(Enum(SnapshotStatus))
    significant_features = Column(String)
    meta = Column(JSON)

    project = relationship("ProjectRecord", foreign_keys=[project_id], back_populates="snapshots")
    scans = relationship("ScanRecord", order_by="ScanRecord.created", back_populates="snapshot")
    model = relationship("ModelRecord", foreign_keys=[model_id])
    data = relationship("Data", foreign_keys=[data_id])
    comparison_data = relationship("Data", foreign_keys=[comparison_data_id])

    def __json__(self) -> tuple[str, ...]:
        """Fields which are serialised to JSON"""
        return (
            "id",
            "pipeline_id",
            "run_id",
            "created",
            "name",
            "project_id",
            "model_id",
            "data_id",
            "comparison_data_id",
            "stage",
            "status",
            "significant_features",
            "meta",
        )
