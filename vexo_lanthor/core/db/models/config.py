"""Persistent user configuration lives in this database.

The ``config`` key/value table of the analysis store; the migrator keeps the
installation id here under "uuid".
"""

from __future__ import annotations

from sqlalchemy import JSON, Column, String
from sqlalchemy.exc import NoResultFound
from sqlalchemy.orm import Session

from vexo_lanthor.core.db.models.base import Base


class ConfigRecord(Base):
    """Persistent user configuration lives in this database"""

    __tablename__ = "config"

    CURRENT_PROJECT = "current-project"
    UUID = "uuid"
    TELEMETRY_ENABLED = "telemetry-enabled"

    key = Column(String, primary_key=True)
    value = Column(JSON, nullable=True)

    def __str__(self) -> str:
        return f"<VEXO:Config {self.key}={self.value}>"

    @classmethod
    def get(cls, session: Session, key: str) -> str | None:
        """Get configuration value

        :param session: db session
        :param key: Configuration item to fetch
        """
        row = session.get(cls, key)
        return row.value if row is not None else None

    @classmethod
    def set(cls, session: Session, key: str, value: str | None) -> None:
        """Set a configuration value and commit"""
        try:
            row = session.get(cls, key)
            if row is not None:
                row.value = value
            else:
                session.add(cls(key=key, value=value))
            session.commit()
        except Exception:
            # A failed commit would otherwise leave the thread's session
            # refusing all further work.
            session.rollback()
            raise

    @classmethod
    def get_current_project_id(cls, session) -> int | None:
        """Get the current project id"""
        try:
            row = session.query(cls).filter(cls.key == cls.CURRENT_PROJECT).one()
        except NoResultFound:
            return None
        return row.value
