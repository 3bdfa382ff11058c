"""A fresh engine store per telemetry test (real migrations, a new SQLite file)."""

import pytest
from sqlalchemy.orm import scoped_session

from vexo_lanthor.engine.db import db


@pytest.fixture
def engine_store(tmp_path, monkeypatch):
    monkeypatch.setenv("VEXO_DSN", f"sqlite:///{tmp_path / 'engine.db'}")
    monkeypatch.setattr(db, "_dsn", None)
    monkeypatch.setattr(db, "_engine", None)
    monkeypatch.setattr(db, "_scoped_session", None)
    monkeypatch.setattr(db, "__migrated", False)
    yield
    if isinstance(db._scoped_session, scoped_session):
        db._scoped_session.remove()
    if db._engine is not None:
        db._engine.dispose()
