"""The ``test_logs`` table: one row per test run, written and read by the test-log storage."""

from __future__ import annotations

import base64
from datetime import datetime

from sqlalchemy import JSON, TIMESTAMP, VARCHAR, Column, LargeBinary

from vexo_lanthor.engine.db.models.base import EngineBase


def ascii85_text(data: bytes) -> str:
    """Ascii85 of ``data`` without delimiters (an all-zero group of four bytes is "z")."""
    return base64.a85encode(data).decode("ascii")


def iso_text(value: datetime | None) -> str | None:
    return value.isoformat() if value is not None else None


class ModelTestLogs(EngineBase):
    __tablename__ = "test_logs"

    run_id = Column(LargeBinary, primary_key=True)
    test_name = Column(VARCHAR, nullable=True)
    test_params = Column(JSON, nullable=True)
    test_started = Column(TIMESTAMP, nullable=True)
    test_finished = Column(TIMESTAMP, nullable=True)
    result = Column(JSON, nullable=True)
    project = Column(VARCHAR, nullable=True)
    pipeline = Column(VARCHAR, nullable=True)

    def to_json(self) -> dict[str, object]:
        """The row as the editor extension receives it."""
        return {
            "run_id": ascii85_text(self.run_id),
            "test_name": self.test_name,
            "test_params": self.test_params,
            "test_started": iso_text(self.test_started),
            "test_finished": iso_text(self.test_finished),
            "result": self.result,
            "project": self.project,
            "pipeline": self.pipeline,
        }
