"""Chart tables: summary histograms and per-feature profiles of a dataset, keyed by its content checksum.

Both tables stamp ``created`` in the host's local time, as the charts show it.
"""

from __future__ import annotations

from datetime import datetime

from sqlalchemy import JSON, TIMESTAMP, Column, Float, Index, Integer, String

from vexo_lanthor.core.db.models.base import Base


def _local_now() -> datetime:
    return datetime.now()


class ChartSubmission(Base):
    """Record whether chart summary data has been submitted for a given dataset"""

    __tablename__ = "chartsubmission"
    # One summary per dataset content.
    __table_args__ = (Index("ux_chartsubmission_hash", "hash", unique=True),)

    id = Column(Integer, primary_key=True)
    hash = Column(String)
    created = Column(TIMESTAMP, default=_local_now)
    summary = Column(JSON)


class DataFeatureProfile(Base):
    """Record data profile for a feature in a dataset"""

    __tablename__ = "datafeatureprofile"

    id = Column(Integer, primary_key=True)
    # Links to data.hash through Data.feature_profiles without a database
    # constraint: data.hash is not unique, and PostgreSQL refuses a key to it.
    hash = Column(String)
    created = Column(TIMESTAMP, default=_local_now)
    feature = Column(String)
    condition = Column(String)
    type = Column(Integer)
    distinct_values = Column(Integer)
    maximum_value = Column(Float)
    minimum_value = Column(Float)
    num_missing_values = Column(Integer, default=0)
    percentage_missing_values = Column(Float, default=0.0)
