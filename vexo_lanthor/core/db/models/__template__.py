"""Blank Template for new models

Note:
    * Prefer "Model" over "ModelRecord".
"""

from __future__ import annotations

from sqlalchemy import TIMESTAMP, Column, Integer, String

from vexo_lanthor._sqlstore import naive_utc_now
from vexo_lanthor.core.db.models.base import Base


class Template(Base):
    __tablename__ = "template"

    id = Column(Integer, primary_key=True)
    name = Column(String)
    created = Column(TIMESTAMP, default=naive_utc_now)
    modified = Column(TIMESTAMP, onupdate=naive_utc_now)
