"""A fresh SQLite analysis store for the scan tests."""

import pytest
from sqlalchemy.orm import scoped_session

from vexo_lanthor.core.db.models import session as store_session


@pytest.fixture
def store(tmp_path, monkeypatch):
    """The session of a fresh SQLite analysis store, made current for the test."""
    monkeypatch.setenv("VEXO_LANTHOR_DSN", f"sqlite:///{tmp_path / 'core.db'}")
    for attribute, value in (("_dsn", None), ("_engine", None), ("_Session", None), ("__migrated", False)):
        monkeypatch.setattr(store_session, attribute, value)
    yield store_session.get_session()
    if isinstance(store_session._Session, scoped_session):
        store_session._Session.remove()
    if store_session._engine is not None:
        store_session._engine.dispose()
