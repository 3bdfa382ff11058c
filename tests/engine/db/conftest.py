"""A fresh engine store per test: the connection module's process-wide state is
reset and ``VEXO_DSN`` points at a new SQLite file or at this module's database
on a throw-away PostgreSQL server, which is emptied after each test."""

import pytest
from sqlalchemy.orm import scoped_session

from support.postgres import postgres_server  # noqa: F401  (fixture)
from vexo_lanthor.engine.db import db, migrate


@pytest.fixture(scope="module")
def pg_database(request, postgres_server):  # noqa: F811
    return postgres_server.create_database("engine_" + request.module.__name__.rsplit(".", 1)[-1])


def _reset_store(monkeypatch, tmp_path, dsn):
    monkeypatch.setenv("VEXO_DSN", dsn)
    monkeypatch.setattr(db, "_dsn", None)
    monkeypatch.setattr(db, "_engine", None)
    monkeypatch.setattr(db, "_scoped_session", None)
    monkeypatch.setattr(db, "__migrated", False)
    folder = tmp_path / "migrations"
    folder.mkdir()
    monkeypatch.setattr(migrate, "_packaged_migrations_path", lambda: folder)
    return folder


def _dispose_store():
    if isinstance(db._scoped_session, scoped_session):
        db._scoped_session.remove()
    if db._engine is not None:
        db._engine.dispose()


@pytest.fixture
def sqlite_store(tmp_path, monkeypatch):
    """Reset the store onto a new SQLite file; yields the (empty) migrations folder it will read."""
    yield _reset_store(monkeypatch, tmp_path, f"sqlite:///{tmp_path / 'engine.db'}")
    _dispose_store()


@pytest.fixture(params=["sqlite", "postgresql"])
def fresh_store(request, tmp_path, monkeypatch):
    """Reset the store onto each backend in turn; yields the (empty) migrations folder it will read."""
    if request.param == "sqlite":
        dsn = f"sqlite:///{tmp_path / 'engine.db'}"
    else:
        dsn = request.getfixturevalue("pg_database")
    yield _reset_store(monkeypatch, tmp_path, dsn)
    _dispose_store()
    if request.param == "postgresql":
        request.getfixturevalue("postgres_server").reset_database(dsn)
