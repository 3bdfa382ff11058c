"""The analysis store on SQLite and on a throw-away PostgreSQL server, for tests outside tests/core/db.

Import the fixtures into a test module::

    from support.analysis_store import backend, db, pg_database, postgres_server, store_dsn  # noqa: F401

``db`` is the store's thread-scoped session registry on a fresh store of the
test's backend (``backend`` runs every test once per backend); ``store_dsn``
is its URL, also set as ``VEXO_LANTHOR_DSN`` for child processes.
"""

import contextlib
from pathlib import Path

import pytest
from sqlalchemy.orm import scoped_session

from support.postgres import postgres_server  # noqa: F401  (fixture)
from vexo_lanthor.core.db.models import session as store_session


@contextlib.contextmanager
def _store_on(patch: pytest.MonkeyPatch, dsn: str):
    """The analysis store made current at ``dsn`` for the block; its registry closed afterwards."""
    patch.setenv("VEXO_LANTHOR_DSN", dsn)
    for attribute, value in (("_dsn", None), ("_engine", None), ("_Session", None), ("__migrated", False)):
        patch.setattr(store_session, attribute, value)
    yield
    if isinstance(store_session._Session, scoped_session):
        store_session._Session.remove()
    if store_session._engine is not None:
        store_session._engine.dispose()


@contextlib.contextmanager
def sqlite_store(folder: Path):
    """A fresh SQLite store in ``folder`` made current for the block (for module-scoped fixtures, which
    cannot take ``monkeypatch``); the store's registry is put back afterwards."""
    with pytest.MonkeyPatch.context() as patch, _store_on(patch, f"sqlite:///{folder / 'core.db'}"):
        yield


@pytest.fixture(scope="module")
def pg_database(request, postgres_server):  # noqa: F811
    return postgres_server.create_database(request.module.__name__.rsplit(".", 1)[-1])


@pytest.fixture(params=["sqlite", "postgresql"])
def backend(request):
    return request.param


@pytest.fixture
def store_dsn(request, backend, tmp_path, monkeypatch):
    """The URL of an empty store of the test's backend, made current (nothing created yet)."""
    dsn = f"sqlite:///{tmp_path / 'core.db'}" if backend == "sqlite" else request.getfixturevalue("pg_database")
    with _store_on(monkeypatch, dsn):
        yield dsn
    if backend == "postgresql":
        request.getfixturevalue("postgres_server").reset_database(dsn)


@pytest.fixture
def db(store_dsn):
    """The store's session registry on a created, migrated store."""
    return store_session.get_session()
