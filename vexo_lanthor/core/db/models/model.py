"""The ``model`` table: one row per model kind and label that a snapshot was built with."""

from __future__ import annotations

from sqlalchemy import TIMESTAMP, Column, Index, String

from vexo_lanthor._sqlstore import generate_shortuuid, naive_utc_now
from vexo_lanthor.core.db.models.base import Base


class ModelRecord(Base):
    __tablename__ = "model"
    # One row per architecture and label (see handlers.get_or_create).
    __table_args__ = (Index("ux_model_architecture_label", "architecture", "label", unique=True),)

    id = Column(String, primary_key=True, default=generate_shortuuid)
    architecture = Column(String)
    label = Column(String)
    created = Column(TIMESTAMP, default=naive_utc_now)
