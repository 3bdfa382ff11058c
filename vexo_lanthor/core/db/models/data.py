"""Dataset tables: one ``data`` row per stored dataset (name and content checksum) and its build configuration."""

from __future__ import annotations

from sqlalchemy import JSON, Column, ForeignKey, Index, String
from sqlalchemy.orm import relationship

from vexo_lanthor._sqlstore import generate_shortuuid
from vexo_lanthor.core.db.models.base import Base


class DataConfig(Base):
    __tablename__ = "dataconfig"

    id = Column(String, primary_key=True, default=generate_shortuuid)
    data_id = Column(String, ForeignKey("data.id"))
    data = relationship("Data", back_populates="config")
    config_details = Column(JSON)


class Data(Base):
    __tablename__ = "data"
    # One row per stored name and checksum (see handlers.get_or_create).
    __table_args__ = (Index("ux_data_name_hash", "name", "hash", unique=True),)

    id = Column(String, primary_key=True, default=generate_shortuuid)
    name = Column(String)
    hash = Column(String)
    # Joined on the checksum alone: the profile side carries no foreign key
    # (see DataFeatureProfile.hash), so the join is declared here.
    feature_profiles = relationship(
        "DataFeatureProfile",
        primaryjoin="Data.hash == foreign(DataFeatureProfile.hash)",
        backref="data",
    )
    config = relationship("DataConfig", uselist=False, back_populates="data")
    # Not a column: held on the object only.
    summary = None
