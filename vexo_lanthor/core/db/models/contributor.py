"""The ``contributor`` table: which user takes part in which project, with or without write access."""

from __future__ import annotations

from sqlalchemy import Boolean, Column, ForeignKey, Integer, String
from sqlalchemy.orm import relationship

from vexo_lanthor.core.db.models.base import Base


class Contributor(Base):
    __tablename__ = "contributor"

    id = Column(Integer, primary_key=True, index=True)
    user_id = Column(Integer, ForeignKey("users.id"), nullable=True)
    project_id = Column(String, ForeignKey("project.id"), nullable=True)
    read_only = Column(Boolean, nullable=True, default=False)

    user = relationship("User", foreign_keys=[user_id], backref="users")
    project = relationship("ProjectRecord", foreign_keys=[project_id], backref="contributors")

    def __json__(self) -> tuple[str, ...]:
        return ("id", "user_id", "project_id", "read_only")
