"""Define the database schema version.

The legacy ``schema_version`` table of stores from before file-by-file
migration bookkeeping; the migrator only reads it.
"""

from __future__ import annotations

from sqlalchemy import Column, Integer

from vexo_lanthor.core.db.models.base import Base


class SchemaVersionRecord(Base):
    __tablename__ = "schema_version"

    version = Column(Integer, primary_key=True)

    def __repr__(self) -> str:
        return f"<VEXO:Schema version {self.version}>"
