"""A fresh analysis store per test, on SQLite and on a throw-away PostgreSQL server.

The session module's first-use state is reset and ``VEXO_LANTHOR_DSN`` points
at a new SQLite file or at this module's PostgreSQL database, which is emptied
after each test.
"""

import pytest
from sqlalchemy.orm import scoped_session

from support.postgres import postgres_server  # noqa: F401  (fixture)
from vexo_lanthor.core.db import migrate
from vexo_lanthor.core.db.models import session as store_session


@pytest.fixture(scope="module")
def pg_database(request, postgres_server):  # noqa: F811
    return postgres_server.create_database(request.module.__name__.rsplit(".", 1)[-1])


@pytest.fixture(params=["sqlite", "postgresql"])
def backend(request):
    return request.param


def reset_store(monkeypatch, dsn):
    monkeypatch.setenv("VEXO_LANTHOR_DSN", dsn)
    monkeypatch.setattr(store_session, "_dsn", None)
    monkeypatch.setattr(store_session, "_engine", None)
    monkeypatch.setattr(store_session, "_Session", None)
    monkeypatch.setattr(store_session, "__migrated", False)


def dispose_store():
    if isinstance(store_session._Session, scoped_session):
        store_session._Session.remove()
    if store_session._engine is not None:
        store_session._engine.dispose()


@pytest.fixture
def store_dsn(request, backend, tmp_path, monkeypatch):
    """The URL of an empty store of the test's backend, made current (nothing created yet)."""
    if backend == "sqlite":
        dsn = f"sqlite:///{tmp_path / 'core.db'}"
    else:
        dsn = request.getfixturevalue("pg_database")
    reset_store(monkeypatch, dsn)
    yield dsn
    dispose_store()
    if backend == "postgresql":
        request.getfixturevalue("postgres_server").reset_database(dsn)


@pytest.fixture
def migrations(store_dsn, tmp_path, monkeypatch):
    """An empty migrations folder that the store reads instead of the packaged one."""
    folder = tmp_path / "migrations"
    folder.mkdir()
    monkeypatch.setattr(migrate, "_packaged_migrations_path", lambda: folder)
    return folder


@pytest.fixture
def session(store_dsn):
    """The store's session registry (the store is created and migrated)."""
    return store_session.get_session()
