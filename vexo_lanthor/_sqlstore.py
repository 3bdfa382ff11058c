"""Machinery shared by the engine's SQL store and the analysis library's SQL store.

Each store keeps its own tables, settings and process-wide state and calls the
functions here with them: data-source resolution at first use, engine creation
(SQLite in WAL mode, servers with a connect timeout), the insert-or-get of rows
with a unique key, the one-transaction-per-file migration runner and the strict
JSON serializer of JSON columns.
"""

from __future__ import annotations

import dataclasses
import json
import logging
import math
import os
import re
import stat
import sys
import threading
import time
import zlib
from collections.abc import Callable, Iterator, Mapping
from contextlib import contextmanager
from dataclasses import dataclass
from datetime import UTC, datetime
from pathlib import Path
from typing import Any
from urllib.parse import parse_qsl, unquote

import numpy as np
import shortuuid
from sqlalchemy import create_engine, event, text
from sqlalchemy.engine import URL, Connection, Engine, make_url
from sqlalchemy.exc import ArgumentError, OperationalError
from sqlalchemy.orm import Session, scoped_session

from vexo_lanthor import settings
from vexo_lanthor._ordering import total_key
from vexo_lanthor._uuids import time_based_uuid

WEB_API_MODULE = "vexo_web_api"
WEB_API_SUFFIX = ".webapi.sql"
LEGACY_PREFIX = "version"
MIGRATION_TABLE = "migration"

# Execution option that makes the "begin" listener open SQLite's transaction
# with BEGIN IMMEDIATE; ordinary sessions never carry it, so an idle reader
# elsewhere never takes the write lock.
BEGIN_IMMEDIATE_OPTION = "vexo_begin_immediate"

# Transaction-scoped advisory lock that serialises schema creation on
# PostgreSQL, where two processes creating the same tables would collide.
_SCHEMA_LOCK_KEY = zlib.crc32(b"vexo_lanthor schema")

# Seconds a SQLite connection waits for another one's lock before it gives up
# with "database is locked", and seconds a database server may take to answer
# a new connection.
SQLITE_BUSY_TIMEOUT = 30
CONNECT_TIMEOUT = 10
MAX_PORT = 65535

log = logging.getLogger(__name__)


# ---------------------------------------------------------------------------
# Data source and engine
# ---------------------------------------------------------------------------


def naive_utc_now() -> datetime:
    """The current UTC time without a zone, as the stores' TIMESTAMP columns keep it."""
    return datetime.now(UTC).replace(tzinfo=None)


def resolve_dsn(setting: str, sqlite_file: str) -> str:
    """The database URL of a store: setting ``setting`` when set (empty means unset),
    else the SQLite file ``sqlite_file`` in the per-user data folder, which is
    created here (mode 0700; an existing folder open to others is tightened)."""
    configured = settings.get_setting(setting)
    if configured is not None:
        return configured.strip()
    folder = settings.ensure_private_dir(settings.user_data_path())
    _tighten_folder(Path(folder))
    return "sqlite:///" + str(Path(folder) / sqlite_file)


def _tighten_folder(folder: Path) -> None:
    # The folder holds the stores, the .env file and caches: nobody else may
    # read or enter it, also when an older version or the user made it.
    try:
        mode = stat.S_IMODE(folder.stat().st_mode)
        if mode & 0o077:
            os.chmod(folder, mode & 0o700)
    except OSError as error:
        log.warning("Could not restrict the permissions of %s: %s", folder, error)


def _split_credentials(dsn: str) -> tuple[str, str, str | None, str] | None:
    """(scheme, user, password or None, the rest after the credentials) of a server URL that has credentials.

    The credentials run to the last "@" before the path or the query: a password
    may hold "@", "/" or "?" written as they are, as the database drivers read
    it. A user part holding "/" is no user (the "@" belongs to the path).
    """
    scheme, separator, rest = dsn.partition("://")
    if not separator or scheme.split("+", 1)[0].lower() == "sqlite":
        return None
    first = rest.find("@")
    if first < 0:
        return None
    ends = [index for index in (rest.find("/", first), rest.find("?", first)) if index >= 0]
    last = rest.rfind("@", 0, min(ends) if ends else len(rest))
    credentials, tail = rest[:last], rest[last + 1:]
    user, colon, password = credentials.partition(":")
    if "/" in user or "?" in user:
        return None
    return scheme, user, password if colon else None, tail


# What follows the credentials of a server URL, read as SQLAlchemy reads it;
# an "@" there belongs to the database name or a query value.
_URL_TAIL = re.compile(
    r"(?:\[(?P<ipv6host>[^/?]+)\]|(?P<ipv4host>[^/:?]+))?(?::(?P<port>[^/?]*))?"
    r"(?:/(?P<database>[^?]*))?(?:\?(?P<query>.*))?\Z",
    re.DOTALL,
)


def _url_of_parts(scheme: str, user: str, password: str | None, tail: str) -> Any:
    """The URL of a server data source from its parts (see `_split_credentials`), as `make_url` builds it."""
    found = _URL_TAIL.match(tail)
    if found is None or not re.fullmatch(r"[\w+]+", scheme):
        raise ArgumentError("Could not parse SQLAlchemy URL from given URL string")
    query: dict[str, Any] = {}
    for key, value in parse_qsl(found["query"] or ""):
        query[key] = [*query[key], value] if isinstance(query.get(key), list) else (
            [query[key], value] if key in query else value)
    return URL.create(scheme, username=unquote(user), password=None if password is None else unquote(password),
                      host=found["ipv4host"] or found["ipv6host"], port=int(found["port"]) if found["port"] else None,
                      database=found["database"], query=query)


class UnreadableUrlError(ArgumentError):
    """A store URL that cannot be read as a URL; the message never repeats it (it may hold a password)."""


def read_dsn(dsn: str) -> Any:
    """The SQLAlchemy URL of a store's data source, read as the database driver reads it.

    Credentials end at the last "@" before the host (see `_split_credentials`),
    so a password holding "@" is neither cut short nor read as part of the host
    or the port. A URL that cannot be read raises `UnreadableUrlError`, whose
    message holds nothing of the URL.
    """
    split = _split_credentials(dsn)
    try:
        url = make_url(dsn) if split is None else _url_of_parts(*split)
    except ValueError:
        # The parser reads the port with int() and lets its bare error out, whose
        # text holds the port as written.
        raise UnreadableUrlError("its port must be a number from 1 to 65535") from None
    except ArgumentError:
        raise UnreadableUrlError("it is not of the form backend://user:password@host:port/database") from None
    if url.port is not None and not 0 < url.port <= MAX_PORT:
        raise UnreadableUrlError("its port must be a number from 1 to 65535")
    return url


def is_sqlite(dsn: str | None) -> bool:
    if not dsn:
        return False
    try:
        return read_dsn(dsn).get_backend_name() == "sqlite"
    except Exception:
        return False


def shown_location(dsn: str) -> str:
    """Where a store is, fit to print: the file of a SQLite store, else the URL
    with its password (in the user part or as a query parameter) masked."""
    url = read_dsn(dsn)
    if url.get_backend_name() == "sqlite":
        return url.database or ":memory:"
    secret = [key for key in url.query if "password" in key.lower()]
    return url.difference_update_query(secret).render_as_string(hide_password=True)


def generate_shortuuid() -> str:
    """A new short unique id (22 characters); takes no argument, so SQLAlchemy
    can use it as a column default without handing it the insert context."""
    return shortuuid.uuid()


def add_shortuuid(dbapi_connection: Any, dsn: str | None) -> None:
    """Give a new SQLite connection the SQL function ``shortuuid()``."""
    if is_sqlite(dsn) and hasattr(dbapi_connection, "create_function"):
        dbapi_connection.create_function("shortuuid", 0, generate_shortuuid)


class StoreUrlError(ArgumentError):
    """The database URL of a store cannot be used; the message names the setting it comes from."""


class StoreConnectionError(OperationalError):
    """A store's database cannot be reached or opened.

    Raised in place of the driver's connection error (which stays attached as
    ``orig`` and as the cause), so callers that catch the toolkit's
    `OperationalError` keep working.  The message names the setting the URL
    comes from, where it points (host, port and database, or the SQLite file;
    never the password) and what the driver reported.
    """

    def __init__(self, message: str, orig: BaseException) -> None:
        super().__init__(None, None, orig, connection_invalidated=True)
        self.message = message

    def __str__(self) -> str:
        return self.message

    def __reduce__(self) -> Any:
        return type(self), (self.message, self.orig)


# The port a server URL without one reaches, by backend.
_DEFAULT_PORTS = {"postgresql": 5432, "mysql": 3306, "mariadb": 3306, "mssql": 1433, "oracle": 1521}


def connection_target(dsn: str) -> str:
    """Where a store URL points, fit to print: "file F" for SQLite, else its host, port and database.

    A host given as the query parameter ``host`` (a socket folder) counts; the
    user name and the password are left out.
    """
    url = read_dsn(dsn)
    backend = url.get_backend_name()
    if backend == "sqlite":
        return f"file {url.database or ':memory:'}"
    host = url.host or url.query.get("host") or "localhost"
    if isinstance(host, tuple):
        host = ",".join(host)
    port = url.port if url.port is not None else url.query.get("port") or _DEFAULT_PORTS.get(backend, "default")
    if isinstance(port, tuple):
        port = ",".join(port)
    return f"host {host}, port {port}, database {url.database or '(none)'}"


# Where a misreading of a URL may cut a password: each piece of at least
# MIN_SECRET_PIECE characters between these is masked too.
_SECRET_CUTS = re.compile(r"[@:/?#&=%\s]+")
MIN_SECRET_PIECE = 3


def dsn_secrets(dsn: str) -> list[str]:
    """Every text of ``dsn`` that a message must not show: its passwords (of the user part and of query
    parameters), as read and as written in the URL, and their pieces between the characters at which a
    misreading cuts them; longest first."""
    split = _split_credentials(dsn)
    written = [split[2]] if split is not None and split[2] else []
    try:
        url = read_dsn(dsn)
    except UnreadableUrlError:
        url = None
    if url is not None:
        written += [str(url.password)] if url.password else []
        written += [value for key, value in url.query.items() if "password" in key.lower() and isinstance(value, str)]
    found = set()
    for secret in filter(None, written):
        found.add(secret)
        found.update(piece for piece in _SECRET_CUTS.split(secret) if len(piece) >= MIN_SECRET_PIECE)
    return sorted(found, key=lambda text_: (-len(text_), text_))


def _scrubbed(text_: str, dsn: str) -> str:
    """``text_`` on one line, with every secret of the URL (`dsn_secrets`) masked wherever it appears."""
    shown = " ".join(str(text_).split())
    for secret in dsn_secrets(dsn):
        shown = shown.replace(secret, "***")
    return shown


def _name_connection_errors(dsn: str, setting: str) -> Callable[[Any], Any]:
    """A ``handle_error`` listener that turns a failure to connect into a `StoreConnectionError`."""

    def named(context: Any) -> Any:
        # Only a new connection's failure: errors of statements on a working
        # connection, and the pool's own liveness checks, go on as they are.
        if context.connection is not None or context.is_pre_ping or context.statement is not None:
            return None
        original = context.original_exception
        if isinstance(original, StoreConnectionError):
            return None
        try:
            target = connection_target(dsn)
        except Exception:
            target = "its database"
        # The driver's error stays attached (as `orig` and the cause) and is shown
        # with every traceback: its own text is masked too.
        original.args = tuple(_scrubbed(arg, dsn) if isinstance(arg, str) else arg for arg in original.args)
        reason = _scrubbed(original, dsn) or type(original).__name__
        return StoreConnectionError(
            _scrubbed(f"Cannot connect to the database of setting {setting} ({target}): {reason}", dsn), original
        )

    return named


def create_store_engine(
    dsn: str, json_serializer: Callable[[Any], str], on_connect: Callable, *, setting: str
) -> Engine:
    """The engine of a store on ``dsn`` (the value of setting ``setting`` or the default file).

    SQLite files are opened in WAL mode with a 30 s busy wait, and a new file
    is created with mode 0600; servers get a 10 s connect timeout (unless the
    URL sets one) and each pooled connection is checked before it is handed
    out, so one dropped by the server is replaced instead of failing a call.
    An unusable URL raises `StoreUrlError` naming ``setting``; a database that
    cannot be reached or opened raises `StoreConnectionError`, naming it too.
    """
    try:
        url = read_dsn(dsn)
        if url.get_backend_name() == "sqlite":
            _create_private_file(url.database)
            # Sessions are per thread, but the pool may hand a connection
            # opened in one thread to another.
            connect_args = {"check_same_thread": False, "timeout": SQLITE_BUSY_TIMEOUT}
            engine = create_engine(url, json_serializer=json_serializer, connect_args=connect_args)
            event.listen(engine, "connect", _use_wal)
            _watch_file_identity(engine, url.database, setting)
        else:
            connect_args = {}
            if url.get_backend_name() == "postgresql" and "connect_timeout" not in url.query:
                connect_args["connect_timeout"] = CONNECT_TIMEOUT
            engine = create_engine(
                url, json_serializer=json_serializer, connect_args=connect_args, pool_pre_ping=True
            )
    except UnreadableUrlError as error:
        # The URL itself is never repeated: it may hold a password.
        raise StoreUrlError(f"The database URL of setting {setting} cannot be used: it cannot be read as a URL "
                            f"({error})") from error
    except (ArgumentError, ImportError) as error:
        raise StoreUrlError(
            f"The database URL of setting {setting} cannot be used: {_scrubbed(error, dsn)}") from error
    event.listen(engine, "connect", on_connect)
    event.listen(engine, "handle_error", _name_connection_errors(dsn, setting))
    install_begin_immediate(engine)
    return engine


def _create_private_file(database: str | None) -> None:
    """Create the SQLite file ``database`` empty with mode 0600 when it does not exist yet."""
    if not database or database == ":memory:" or database.startswith("file:"):
        return
    try:
        descriptor = os.open(database, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600)
    except FileExistsError:
        return
    except OSError:
        # A missing folder or a read-only place: SQLite reports it on connect.
        return
    os.close(descriptor)


class StoreFileReplacedError(StoreConnectionError):
    """The SQLite file of a store was replaced (or removed) while this process had it open.

    An open connection goes on writing into the file it opened, which nobody else sees any more once another
    file took its name (a backup restored, a copy moved over it); nor may a connection to the new file be
    opened beside them (SQLite's journal beside it is still the old file's). Every transaction from then on
    is refused, by this error naming the file, until the process starts again.
    """


# The key under which a pooled SQLite connection keeps the (device, inode) of the file it opened.
_FILE_IDENTITY = "vexo_sqlite_file"


def _file_identity(path: str) -> tuple[int, int] | None:
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_dev, status.st_ino


# In WAL mode SQLite itself writes the database file only when it checkpoints (copies pages of the journal
# into it), and a checkpoint first records in the journal's index (the "-shm" file) how far it means to go:
# the journal's salts (offsets 32-39 of the index header), the frames copied (nBackfill, offset 96) and the
# frames a checkpoint set out to copy (nBackfillAttempted, offset 128). A database file written while none
# of these moved was written by something else: a backup copied over it in place, whose pages the journal's
# later frames would then be read over, and written into.
_CHECKPOINT_MARKS = ((32, 40), (96, 100), (128, 132))
_INDEX_HEADER_BYTES = 132
# How long a write seen with no checkpoint recorded is looked at again: a checkpoint that a killed process
# had set out on, retried by another, copies its pages before it records them as copied.
_CHECKPOINT_SETTLE_SECONDS = 1.0


# Descriptors of the journal indexes read, by path and inode. Closing any descriptor of a file gives up every
# lock this process holds on it (POSIX record locks are the process's, not the descriptor's): SQLite's own
# locks on an index in use would go, and another process, taking itself for the index's first user, would
# set the index up again under this one's mapping of it (a bus error). So a descriptor is closed only once
# its file is gone from its path (SQLite removes an index when the last connection to its store closes).
_index_descriptors: dict[tuple[str, int], int] = {}
_index_lock = threading.Lock()


def _index_descriptor(index: str) -> int:
    """A descriptor, read-only, of the file now at `index`; `OSError` when there is none."""
    inode = os.stat(index).st_ino
    with _index_lock:
        descriptor = _index_descriptors.get((index, inode))
        if descriptor is not None:
            return descriptor
        for (kept_path, kept_inode), kept in list(_index_descriptors.items()):
            try:
                present = os.stat(kept_path).st_ino == kept_inode
            except OSError:
                present = False
            if not present:
                del _index_descriptors[(kept_path, kept_inode)]
                os.close(kept)
        descriptor = os.open(index, os.O_RDONLY | os.O_CLOEXEC)
        # Another file may have taken the name meanwhile: the descriptor is kept under the file it reads.
        _index_descriptors[(index, os.fstat(descriptor).st_ino)] = descriptor
        return descriptor


def _file_state(path: str) -> tuple[tuple[int, int] | None, bytes | None]:
    """((size, modification time) of the database file, the checkpoint marks of its journal's index); None
    for what cannot be read (no index while the file is not in WAL mode, or not opened by anyone)."""
    try:
        status = os.stat(path)
        written: tuple[int, int] | None = (status.st_size, status.st_mtime_ns)
    except OSError:
        written = None
    try:
        header = os.pread(_index_descriptor(f"{path}-shm"), _INDEX_HEADER_BYTES, 0)
    except OSError:
        return written, None
    if len(header) < _INDEX_HEADER_BYTES:
        return written, None
    return written, b"".join(header[start:end] for start, end in _CHECKPOINT_MARKS)


def _written_outside(kept: tuple[Any, Any], path: str) -> tuple[bool, tuple[Any, Any]]:
    """Whether the database file at `path` was written since `kept` (a `_file_state`) with no checkpoint
    recorded meanwhile; and the state now."""
    deadline = time.monotonic() + _CHECKPOINT_SETTLE_SECONDS
    while True:
        now = _file_state(path)
        if kept[1] is None or now[1] is None or now[0] == kept[0] or now[1] != kept[1]:
            return False, now
        if time.monotonic() >= deadline:
            return True, now
        time.sleep(0.05)


def _watch_file_identity(engine: Engine, database: str | None, setting: str) -> None:
    """Have every transaction of `engine` check that the SQLite file `database` is still the file its
    connection opened (`StoreFileReplacedError` when it is not, or when it was overwritten in place)."""
    if not database or database == ":memory:" or database.startswith("file:"):
        return
    path = os.path.abspath(database)
    # The file's state at the last transaction any of the engine's connections began; once the file is found
    # overwritten, every later transaction is refused (the journal beside it is the old file's for good).
    seen: dict[str, Any] = {"state": None, "overwritten": False}
    lock = threading.Lock()

    def opened(_dbapi_connection: Any, connection_record: Any) -> None:
        connection_record.info[_FILE_IDENTITY] = _file_identity(path)
        with lock:
            if seen["state"] is None:
                seen["state"] = _file_state(path)

    def refuse(what: str, consequence: str) -> StoreFileReplacedError:
        return StoreFileReplacedError(
            f"The SQLite file {path} of setting {setting} was {what} while this process had it open (a backup "
            f"restored over it, say): {consequence}. Nothing was written; start the process again (the daemon: "
            "restart it) to open the file now at that path", FileNotFoundError(path))

    def begun(conn: Connection) -> None:
        kept = conn.connection.info.get(_FILE_IDENTITY)
        if kept is None:
            return
        now = _file_identity(path)
        if now != kept:
            what = "removed" if now is None else "replaced by another file"
            raise refuse(what, "what is written now would go to the file it replaced, which no other process sees")
        with lock:
            if not seen["overwritten"] and seen["state"] is not None:
                seen["overwritten"], seen["state"] = _written_outside(seen["state"], path)
            overwritten = seen["overwritten"]
        if overwritten:
            raise refuse("overwritten in place", "its journal holds pages written after that copy, which would be "
                         "read over it and written into it")

    event.listen(engine, "connect", opened)
    event.listen(engine, "begin", begun)


def _use_wal(dbapi_connection: Any, _connection_record: Any) -> None:
    # WAL lets readers and one writer work at once; the mode is kept in the
    # file, so this is a no-op after the first connection.  The busy timeout
    # is already set, so a connection that finds the file locked waits.
    cursor = dbapi_connection.cursor()
    try:
        cursor.execute("PRAGMA journal_mode=WAL")
    finally:
        cursor.close()


def insert_or_get(
    session: Session | scoped_session,
    record_type: type,
    keys: Mapping[str, Any],
    values: Mapping[str, Any] | None = None,
) -> tuple[Any, bool]:
    """The stored row of ``record_type`` whose unique key columns equal ``keys``,
    inserted first, with ``values`` in its other columns, when there is none;
    and whether this call inserted it.

    Writers racing on one key all end with the same single row: the insert
    skips a row that another writer stored meanwhile (``ON CONFLICT DO
    NOTHING`` on PostgreSQL and SQLite) and that row is read back.  The insert
    belongs to the session's transaction.  A key holding None matches a row
    whose column is NULL, but the unique key does not cover it: writers racing
    on such a key may each insert a row.
    """
    lookup = session.query(record_type).filter_by(**keys)
    found = lookup.one_or_none()
    if found is not None:
        return found, False
    table = record_type.__table__
    dialect = session.get_bind().dialect.name
    if dialect == "postgresql":
        from sqlalchemy.dialects.postgresql import insert
    elif dialect == "sqlite":
        from sqlalchemy.dialects.sqlite import insert
    else:
        raise NotImplementedError(f"insert_or_get supports PostgreSQL and SQLite, not {dialect}")
    statement = (
        insert(table).values({**(values or {}), **keys}).on_conflict_do_nothing().returning(*table.primary_key)
    )
    inserted = session.execute(statement).first()
    if inserted is not None:
        return session.get(record_type, tuple(inserted)), True
    return lookup.one(), False


# ---------------------------------------------------------------------------
# Migrations
# ---------------------------------------------------------------------------


@dataclass(frozen=True)
class Migration:
    name: str
    version: int
    webapi: bool


class MigrationVersionError(ValueError):
    pass


def install_begin_immediate(engine: Engine) -> None:
    """Let connections marked with ``BEGIN_IMMEDIATE_OPTION`` open their SQLite transaction with BEGIN IMMEDIATE."""
    if event.contains(engine, "begin", _begin_immediate):
        return
    event.listen(engine, "begin", _begin_immediate)


def _begin_immediate(conn: Connection) -> None:
    if conn.dialect.name == "sqlite" and conn.get_execution_options().get(BEGIN_IMMEDIATE_OPTION):
        # sqlite3 sees the open transaction and adds no BEGIN of its own;
        # DDL issued now stays inside it until COMMIT or ROLLBACK.
        conn.exec_driver_sql("BEGIN IMMEDIATE")


def thread_session(session: Session | scoped_session) -> Session:
    """The calling thread's session of a registry, or ``session`` itself."""
    return session() if isinstance(session, scoped_session) else session


def rollback_or_close(session: Session, log: logging.Logger) -> None:
    """Roll ``session`` back; when even that fails (its connection is gone), close it.

    Either way the session takes new work at its next use, on a connection the
    pool checks first: a dropped connection costs the call that met it, never
    the thread's later ones.
    """
    try:
        session.rollback()
    except Exception:
        log.warning("Rolling back a store session failed; closing it", exc_info=True)
        try:
            session.close()
        except Exception:
            log.warning("Closing a store session failed", exc_info=True)


@contextmanager
def operation_transaction(session: Session, log: logging.Logger) -> Iterator[Session]:
    """Run one store operation on ``session``, whose transaction ends with the block.

    On leaving the block the session commits: for a read this only ends the
    transaction and gives the connection back to the pool, so no thread keeps
    a connection idle in a transaction between calls.  When the block raises,
    the session is rolled back (`rollback_or_close`) and the error propagates
    unchanged.  The commit expires the objects the session holds: a read that
    hands rows out detaches them first (``session.expunge``).
    """
    try:
        yield session
        session.commit()
    except BaseException:
        rollback_or_close(session, log)
        raise


@contextmanager
def exclusive_transaction(session: Session) -> Iterator[None]:
    """Run the block in one write-locked transaction of ``session``: committed at
    its end, rolled back when the block raises.

    SQLite takes its write lock at BEGIN IMMEDIATE; PostgreSQL locks the table
    ``migration`` against other migrators (plain readers are not blocked).
    Either way a second process waits here, then finds the first one's work.
    ``session`` may also be a thread-scoped registry (its thread's session is used).
    """
    session = thread_session(session)
    if session.in_transaction():
        # The options below apply only to a transaction that starts here.
        session.commit()
    connection = session.connection(execution_options={BEGIN_IMMEDIATE_OPTION: True})
    try:
        if connection.dialect.name == "postgresql":
            connection.exec_driver_sql(f"LOCK TABLE {MIGRATION_TABLE} IN SHARE ROW EXCLUSIVE MODE")
        yield
        session.commit()
    except BaseException:
        session.rollback()
        raise


_SQL_COMMENT = re.compile(r"--[^\n]*|/\*.*?\*/", re.DOTALL)


def _is_blank_sql(piece: str) -> bool:
    return not _SQL_COMMENT.sub("", piece).strip()


# Column types a migration file writes as SQLite does, by the name PostgreSQL knows them by.
_POSTGRESQL_TYPES = {"BLOB": "BYTEA"}
_TYPE_WORD = re.compile(r"\b(" + "|".join(_POSTGRESQL_TYPES) + r")\b", re.IGNORECASE)


def execute_sql_file(session: Session, path: Path) -> None:
    """Run the statements of one UTF-8 migration file in the session's transaction.

    The text is cut at every ";" (a migration file uses ";" only as a
    separator); pieces holding only blanks and comments are skipped, since some
    drivers refuse an empty statement.  On PostgreSQL the binary type word
    "BLOB" is read as "BYTEA", so one file serves both kinds of store.
    """
    sql = Path(path).read_text(encoding="utf-8")
    if session.get_bind().dialect.name == "postgresql":
        sql = _TYPE_WORD.sub(lambda found: _POSTGRESQL_TYPES[found.group(1).upper()], sql)
    for statement in sql.split(";"):
        if not _is_blank_sql(statement):
            session.execute(text(statement))


def get_available_migrations(migration_path: str | Path) -> list[Migration]:
    """Migration files of a folder ordered by (version, webapi); ties by file name."""
    folder = Path(migration_path)
    try:
        entries = sorted(p.name for p in folder.glob("*.sql") if p.is_file()) if folder.is_dir() else []
    except OSError:
        entries = []
    migrations = []
    for name in entries:
        digits = re.findall(r"\d+", name)
        if not digits:
            raise MigrationVersionError(f"No matching version found for {name}")
        migrations.append(Migration(name, int(digits[0]), name.endswith(WEB_API_SUFFIX)))
    migrations.sort(key=lambda m: (m.version, m.webapi))
    return migrations


def get_applied_migrations(
    session: Session, all_migrations: list[Migration], is_web: bool, migration_record: type, schema_version_record: type
) -> set[str]:
    """Names counted as applied: those recorded, plus legacy "version" files up to the legacy schema number."""
    applied: set[str] = set()
    legacy = session.query(schema_version_record).first()
    if legacy is not None:
        max_numbered_schema = legacy.version
        for migration in all_migrations:
            if migration.webapi and not is_web:
                continue
            if migration.name.startswith(LEGACY_PREFIX) and migration.version <= max_numbered_schema:
                applied.add(migration.name)
    applied.update(name for (name,) in session.query(migration_record.name).all())
    return applied


def is_web_api() -> bool:
    return WEB_API_MODULE in sys.modules


def apply_migrations_in_folder(
    session: Session,
    migration_path: str | Path,
    *,
    migration_record: type,
    get_available: Callable[[str | Path], list[Migration]],
    get_applied: Callable[[Session, list[Migration], bool], set[str]],
    execute_file: Callable[[Session, str, Path], None],
    log: logging.Logger,
) -> None:
    """Record (new store) or run and record (older store) every pending migration file.

    Each file runs in its own write-locked transaction together with its
    record, so a failing file leaves nothing of itself behind and runs again,
    whole, next time.  The record is checked again under the lock: a file that
    another process applied meanwhile is skipped.
    """
    session = thread_session(session)
    migrations = get_available(migration_path)
    web = is_web_api()
    applied = get_applied(session, migrations, web)
    is_new_install = not applied
    pending = [m for m in migrations if (web or not m.webapi) and m.name not in applied]

    def recorded(name: str) -> bool:
        return session.get(migration_record, name) is not None

    if is_new_install:
        # The tables of a new store come from the table classes: the files are
        # only recorded, all in one transaction, so another process sees
        # either none of them or all of them.
        with exclusive_transaction(session):
            for migration in pending:
                if not recorded(migration.name):
                    session.add(migration_record(name=migration.name))
        return
    for migration in pending:
        with exclusive_transaction(session):
            if recorded(migration.name):
                continue  # applied meanwhile by another process
            if web:
                log.info("Applying %s", migration.name)
            execute_file(session, migration.name, Path(migration_path))
            session.add(migration_record(name=migration.name))


def new_installation_id() -> str:
    """A version-1 UUID text whose node is random (no hardware address)."""
    return str(time_based_uuid())


def create_tables(engine: Engine, metadata: Any) -> None:
    """Create the missing tables of ``metadata`` in one locked transaction."""
    install_begin_immediate(engine)
    with engine.connect() as conn:
        conn.execution_options(**{BEGIN_IMMEDIATE_OPTION: True})
        with conn.begin():
            if conn.dialect.name == "postgresql":
                conn.execute(text("SELECT pg_advisory_xact_lock(:key)"), {"key": _SCHEMA_LOCK_KEY})
            metadata.create_all(bind=conn)


def migrate(
    engine: Engine,
    SessionClass: Callable[[], Session],
    *,
    metadata: Any,
    config_record: type,
    migration_path: Callable[[], Path],
    apply: Callable[[Session, Path], None],
) -> None:
    """Create missing tables, store the installation id once, apply pending migration files."""
    create_tables(engine, metadata)
    session = SessionClass()
    try:
        with exclusive_transaction(session):
            if config_record.get(session, config_record.UUID) is None:
                config_record.set(session, config_record.UUID, new_installation_id())
        apply(session, migration_path())
    finally:
        session.close()


# ---------------------------------------------------------------------------
# JSON columns
# ---------------------------------------------------------------------------

# Deeper than this (or a value that contains itself) is refused: the walk must
# never recurse without bound, and legitimate column values are shallow.
MAX_DEPTH = 200


class NumpyJsonEncoder(json.JSONEncoder):
    """Extend default JSON behaviour to support numpy values"""

    def default(self, o: Any) -> Any:
        if isinstance(o, np.integer):
            return int(o)
        if isinstance(o, np.floating):
            return float(o)
        if isinstance(o, np.bool_):
            return bool(o)
        if dataclasses.is_dataclass(o) and not isinstance(o, type):
            return vars(o)
        return super().default(o)


def _named_float(value: float) -> str:
    if math.isnan(value):
        # Every NaN is "nan", also one whose sign bit is set.
        return "nan"
    return "inf" if value > 0 else "-inf"


def _sorted_set(values: set | frozenset) -> list:
    items = list(values)
    has_nan = any(isinstance(v, (float, np.floating)) and math.isnan(v) for v in items)
    if not has_nan:
        try:
            return sorted(items)
        except TypeError:
            pass
    # NaN breaks the ordering and mixed types cannot be compared: a total key
    # keeps the stored order reproducible.
    return sorted(items, key=total_key)


# Leaves passed on as they are, looked up by their exact type before the slower checks.
_PLAIN_LEAVES = frozenset({str, int, bool, type(None)})


def walk_object_for_floats(obj: Any, _depth: int = 0) -> Any:
    """``obj`` as plain JSON values, non-finite floats named.

    Containers (lists, tuples, dicts, sets, arrays, data classes) are rebuilt, so the
    given object is never changed; other values are passed on as they are.
    """
    if _depth > MAX_DEPTH:
        raise ValueError(
            f"Value nested deeper than {MAX_DEPTH} levels (or containing itself) cannot be stored as JSON"
        )
    kind = type(obj)
    if kind in _PLAIN_LEAVES:
        return obj
    if kind is float:
        return obj if math.isfinite(obj) else _named_float(obj)
    depth = _depth + 1
    if isinstance(obj, (list, tuple)):
        return [walk_object_for_floats(item, depth) for item in obj]
    if isinstance(obj, dict):
        return {key: walk_object_for_floats(value, depth) for key, value in obj.items()}
    if isinstance(obj, (float, np.floating)):
        if math.isnan(obj) or math.isinf(obj):
            return _named_float(float(obj))
        return obj
    if isinstance(obj, np.ndarray):
        # tolist() yields plain Python scalars, so NaN cells are then replaced.
        return walk_object_for_floats(obj.tolist(), depth)
    if isinstance(obj, (set, frozenset)):
        return [walk_object_for_floats(item, depth) for item in _sorted_set(obj)]
    if dataclasses.is_dataclass(obj) and not isinstance(obj, type):
        # vars() raises the usual TypeError for a data class with slots.
        return {key: walk_object_for_floats(value, depth) for key, value in vars(obj).items()}
    return obj


def substitute_named_floats(obj: Any) -> Any:
    """A copy of ``obj`` with every non-finite float replaced by its text (``obj`` itself unchanged).

    The walk builds new containers and leaves every other value as it is, so no
    deep copy is needed first.
    """
    return walk_object_for_floats(obj)


def json_serializer(obj: Any) -> str:
    """The strict JSON text stored for ``obj``."""
    return json.dumps(substitute_named_floats(obj), cls=NumpyJsonEncoder, allow_nan=False)
