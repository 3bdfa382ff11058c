"""Define which migrations have been applied to this database.

The ``migration`` table: one row per migration file the migrator ran or, on a
new install, only recorded.
"""

from __future__ import annotations

from sqlalchemy import TIMESTAMP, Column, String

from vexo_lanthor._sqlstore import naive_utc_now
from vexo_lanthor.core.db.models.base import Base


class MigrationRecord(Base):
    """Define which migrations have been applied to this database"""

    __tablename__ = "migration"

    name = Column(String, primary_key=True)
    date = Column(TIMESTAMP, nullable=True, default=naive_utc_now)
