"""Engine and per-thread sessions of the analysis store.

Loading this module opens and creates nothing.  The database is chosen when the
store is first used: ``VEXO_LANTHOR_DSN`` (environment or per-user ``.env``;
empty means unset), else the SQLite file ``vexo_lanthor_core.db`` in the
per-user data folder, which is then created with mode 0700.  The first session
of a process creates the tables and applies the migrations; a lock makes that
first use happen once even when several threads arrive together.
"""

from __future__ import annotations

import threading
from pathlib import Path

from sqlalchemy.engine import Engine
from sqlalchemy.orm import Session, scoped_session, sessionmaker

from vexo_lanthor import _sqlstore, settings
from vexo_lanthor.core.db.migrate import migrate
from vexo_lanthor.core.db.serializer import json_serializer

DSN_SETTING = "VEXO_LANTHOR_DSN"
SQLITE_DB_FILE = "vexo_lanthor_core.db"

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
            _engine = _sqlstore.create_store_engine(get_dsn(), json_serializer, on_connect)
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
