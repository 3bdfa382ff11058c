"""Engine and per-thread sessions of the analysis store.

Loading this module opens and creates nothing.  The database is chosen when the
store is first used: ``VEXO_LANTHOR_DSN`` (environment or per-user ``.env``;
empty means unset), else the SQLite file ``vexo_lanthor_core.db`` in the
per-user data folder, which is then created with mode 0700.  The first session
of a process creates the tables and applies the migrations; a lock makes that
first use happen once even when several threads arrive together.

Every public operation of the store (the persistence handlers, the project,
snapshot and chart readers) runs inside `store_transaction`: its transaction
ends with the operation, a read included, so no thread keeps a connection idle
in a transaction between calls, and a failed read is rolled back like a failed
write, leaving the thread's session usable.
"""

from __future__ import annotations

import functools
import logging
import threading
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any, TypeVar

from sqlalchemy.engine import Engine
from sqlalchemy.orm import Session, scoped_session, sessionmaker

from vexo_lanthor import _sqlstore, settings
from vexo_lanthor.core.db.migrate import migrate
from vexo_lanthor.core.db.serializer import json_serializer

log = logging.getLogger(__name__)

DSN_SETTING = "VEXO_LANTHOR_DSN"
SQLITE_DB_FILE = settings.CORE_DB_FILE

_dsn: str | None = None
_engine: Engine | None = None
_Session: scoped_session | None = None
__migrated = False
_first_use_lock = threading.RLock()


def user_data_dir() -> str:
    """The per-user data folder (not created here)."""
    return str(settings.user_data_path())


def sqlite_db_path() -> str:
    return str(Path(user_data_dir()) / SQLITE_DB_FILE)


def __getattr__(name: str) -> str:
    # USER_DATA_DIR and SQLITE_DB_PATH are computed when read, never at import.
    if name == "USER_DATA_DIR":
        return user_data_dir()
    if name == "SQLITE_DB_PATH":
        return sqlite_db_path()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def get_dsn() -> str:
    """The database URL, resolved on first use and then fixed for the process."""
    global _dsn
    with _first_use_lock:
        if _dsn is None:
            _dsn = _sqlstore.resolve_dsn(DSN_SETTING, SQLITE_DB_FILE)
        return _dsn


_generate_shortuuid = _sqlstore.generate_shortuuid


def on_connect(dbapi_connection, _connection_record) -> None:
    """Add the SQL function ``shortuuid`` to every new SQLite connection."""
    _sqlstore.add_shortuuid(dbapi_connection, _dsn)


def get_engine() -> Engine:
    global _engine
    with _first_use_lock:
        if _engine is None:
            _engine = _sqlstore.create_store_engine(get_dsn(), json_serializer, on_connect, setting=DSN_SETTING)
        return _engine


def get_session_factory() -> Session:
    global _Session
    with _first_use_lock:
        if _Session is None:
            _Session = scoped_session(sessionmaker(bind=get_engine()))
        return _Session


def get_session() -> Session:
    """The store's thread-scoped session registry; the first call of the process also migrates the store."""
    global __migrated
    with _first_use_lock:
        factory = get_session_factory()
        if not __migrated:
            migrate(get_engine(), factory)
            __migrated = True
        return factory


def close_session() -> None:
    get_session().close()


def rollback_quietly() -> None:
    """Roll back the calling thread's session, if the store has a registry; a failure is only logged."""
    registry = _Session
    if registry is None:
        return
    try:
        registry.rollback()
    except Exception:
        log.warning("Rolling back the store session failed", exc_info=True)


@contextmanager
def store_transaction() -> Iterator[scoped_session]:
    """The store's session registry for one public operation, whose transaction ends with it.

    On leaving the block the calling thread's session commits (for a read this
    only ends the transaction and gives the connection back to the pool); when
    the block raises it is rolled back and the error propagates unchanged.
    Rows loaded in the block are expired by the commit: take the values a
    caller needs before the block ends.
    """
    registry = get_session()
    try:
        yield registry
        registry.commit()
    except BaseException:
        rollback_quietly()
        raise


_Operation = TypeVar("_Operation", bound=Callable[..., Any])


def store_operation(function: _Operation) -> _Operation:
    """Run ``function`` inside `store_transaction` (see there)."""

    @functools.wraps(function)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        with store_transaction():
            return function(*args, **kwargs)

    return wrapper  # type: ignore[return-value]
