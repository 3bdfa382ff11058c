"""Define which migrations have been applied to this database.

The ``migration`` table: one row per migration file the migrator ran or, on a
new install, only recorded.
"""

from __future__ import annotations

from datetime import UTC, datetime

from sqlalchemy import TIMESTAMP, Column, String

from vexo_lanthor.engine.db.models.base import EngineBase


def _utc_now() -> datetime:
    return datetime.now(UTC)


class EngineMigrationRecord(EngineBase):
    """Define which migrations have been applied to this database"""

    __tablename__ = "migration"

    name = Column(String, primary_key=True)
    # Evaluated per insert on the client side: the table declares no SQL default.
    date = Column(TIMESTAMP, nullable=True, default=_utc_now)
