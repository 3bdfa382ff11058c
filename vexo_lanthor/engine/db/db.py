"""Connection and sessions of the engine store: one engine per process, one
session per thread, schema brought up to date before the first session.

Loading this module opens and creates nothing.  The database is chosen when the
store is first used: ``VEXO_DSN`` (environment or per-user ``.env``; empty
means unset), else the SQLite file ``vexo_lanthor_engine.db`` in the per-user
data folder, which is then created with mode 0700.

Every operation of the store (a test-log write or read, a telemetry cache
step, a configuration read) runs inside `engine_store_operation`: its
transaction ends with it, a read included, and a failed operation is rolled
back, so a thread's session never sits idle in a transaction between calls
and a dropped connection fails that one call only.
"""

from __future__ import annotations

import logging
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

from sqlalchemy.engine import Engine
from sqlalchemy.orm import Session, scoped_session, sessionmaker

from vexo_lanthor import _sqlstore, settings
from vexo_lanthor.engine.db.migrate import engine_migrate
from vexo_lanthor.engine.db.serializer import engine_json_serializer

log = logging.getLogger(__name__)

DSN_SETTING = "VEXO_DSN"
SQLITE_DB_FILE = settings.ENGINE_DB_FILE

_dsn: str | None = None
_engine: Engine | None = None
_scoped_session: scoped_session | None = None
__migrated = False
# Guards the first-use steps, so two threads reaching the store at once make
# one engine and run one migration.
_first_use_lock = threading.RLock()


def user_data_dir() -> str:
    """The per-user data folder (not created here)."""
    return str(settings.user_data_path())


def sqlite_db_path() -> str:
    return str(Path(user_data_dir()) / SQLITE_DB_FILE)


def __getattr__(name: str) -> str:
    # USER_DATA_DIR and SQLITE_DB_PATH are computed when read, never at import,
    # so a test's or the daemon's folders count.
    if name == "USER_DATA_DIR":
        return user_data_dir()
    if name == "SQLITE_DB_PATH":
        return sqlite_db_path()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


_is_sqlite = _sqlstore.is_sqlite


def engine_get_dsn() -> str:
    """The database URL, resolved on first use and then fixed for the process."""
    global _dsn
    with _first_use_lock:
        if _dsn is None:
            _dsn = _sqlstore.resolve_dsn(DSN_SETTING, SQLITE_DB_FILE)
        return _dsn


_engine_generate_shortuuid = _sqlstore.generate_shortuuid


def on_connect(dbapi_connection, _connection_record) -> None:
    """Add the SQL function ``shortuuid`` to every new SQLite connection."""
    _sqlstore.add_shortuuid(dbapi_connection, _dsn)


def engine_get_engine() -> Engine:
    global _engine
    with _first_use_lock:
        if _engine is None:
            _engine = _sqlstore.create_store_engine(
                engine_get_dsn(), engine_json_serializer, on_connect, setting=DSN_SETTING
            )
        return _engine


def get_scoped_session() -> scoped_session:
    global _scoped_session
    with _first_use_lock:
        if _scoped_session is None:
            _scoped_session = scoped_session(sessionmaker(bind=engine_get_engine()))
        return _scoped_session


def engine_get_session() -> Session:
    """The calling thread's session; the first call of the process also migrates the store."""
    global _scoped_session, __migrated
    with _first_use_lock:
        if _scoped_session is None:
            _scoped_session = get_scoped_session()
        if not __migrated:
            if _engine is None:
                raise ValueError("Unable to find engine")
            engine_migrate(_engine, _scoped_session)
            __migrated = True
    return get_scoped_session()()


def engine_close_session() -> None:
    engine_get_session().close()


def engine_release_thread_session() -> None:
    """Close and forget the calling thread's session, if it has one; creates nothing.

    For threads that end (the telemetry worker): an ended thread's session would
    otherwise keep its pooled connection until the garbage collector finds it,
    and enough such threads exhaust the pool.
    """
    registry = _scoped_session
    if isinstance(registry, scoped_session) and registry.registry.has():
        registry.remove()


@contextmanager
def engine_store_operation(session: Session | None = None) -> Iterator[Session]:
    """``session`` (default: the calling thread's) for one store operation, whose transaction ends with it.

    Committed when the block ends, rolled back when it raises (the error goes
    on unchanged); see `_sqlstore.operation_transaction`.
    """
    with _sqlstore.operation_transaction(session if session is not None else engine_get_session(), log) as active:
        yield active
