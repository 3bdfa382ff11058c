"""A fresh engine store per test: the connection module's process-wide state is
reset and ``VEXO_DSN`` points at a new SQLite file."""

import pytest
from sqlalchemy.orm import scoped_session

from vexo_lanthor.engine.db import db, migrate


@pytest.fixture
def fresh_store(tmp_path, monkeypatch):
    """Reset the store; yields the (empty) migrations folder it will read."""
    db_file = tmp_path / "engine.db"
    monkeypatch.setenv("VEXO_DSN", f"sqlite:///{db_file}")
    monkeypatch.setattr(db, "_dsn", None)
    monkeypatch.setattr(db, "_engine", None)
    monkeypatch.setattr(db, "_scoped_session", None)
    monkeypatch.setattr(db, "__migrated", False)
    folder = tmp_path / "migrations"
    folder.mkdir()
    monkeypatch.setattr(migrate, "_packaged_migrations_path", lambda: folder)
    yield folder
    if isinstance(db._scoped_session, scoped_session):
        db._scoped_session.remove()
    if db._engine is not None:
        db._engine.dispose()
