"""The ``project`` table: one row per project of the analysis library, owned by the built-in user."""

from __future__ import annotations

from sqlalchemy import TIMESTAMP, Boolean, Column, ForeignKey, Index, Integer, String
from sqlalchemy.orm import Session, relationship

from vexo_lanthor._sqlstore import generate_shortuuid, naive_utc_now
from vexo_lanthor.core.db.models.base import Base


class ProjectRecord(Base):
    __tablename__ = "project"
    # Projects are known by name: one row per name.
    __table_args__ = (Index("ux_project_name", "name", unique=True),)

    id = Column(String, primary_key=True, index=True, default=generate_shortuuid)
    name = Column(String)
    deleted = Column(Boolean, default=False)
    owner_id = Column(Integer, ForeignKey("users.id"))
    created = Column(TIMESTAMP, default=naive_utc_now)
    modified = Column(TIMESTAMP, onupdate=naive_utc_now)
    selection_criteria = Column(String)

    owner = relationship("User", foreign_keys=[owner_id], backref="projects")
    snapshots = relationship(
        "SnapshotRecord", order_by="SnapshotRecord.created", back_populates="project"
    )

    def __json__(self) -> tuple[str, ...]:
        return ("id", "name", "owner_id", "created", "modified", "owner", "selection_criteria", "deleted")

    @classmethod
    def to_db(cls, session: Session, project) -> ProjectRecord:
        """Create a db record from a user project"""
        from vexo_lanthor.core.db.models.user import User

        name = project.name
        owner = User.get_current_user(session)
        return cls(name=name, owner=owner, selection_criteria=project._selection_criteria)
