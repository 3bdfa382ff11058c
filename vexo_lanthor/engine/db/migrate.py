"""Schema migrations of the engine store: create missing tables, set the
installation id and apply the packaged SQL migration files.

``db.engine_get_session`` runs ``engine_migrate`` once per process before it
hands out the first session.

Each migration file runs inside one transaction.  On SQLite that transaction is
opened with ``BEGIN IMMEDIATE``: Python's sqlite3 driver otherwise runs DDL
outside any transaction, so a file failing half-way would leave its first
statements behind and fail again on every later run.  The immediate lock also
serialises two processes that migrate the same file at once; the second one
then finds the file recorded and skips it.
"""

from __future__ import annotations

import logging
import re
import sys
import uuid
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

from sqlalchemy import event, text
from sqlalchemy.engine import Connection, Engine
from sqlalchemy.orm import Session, scoped_session

from vexo_lanthor.engine.db.models import (
    EngineBase,
    EngineConfigRecord,
    EngineMigrationRecord,
    EngineSchemaVersionRecord,
)

log = logging.getLogger(__name__)

MIGRATIONS_FOLDER = "engine/db/migrations"
WEB_API_MODULE = "vexo_web_api"
WEB_API_SUFFIX = ".webapi.sql"
LEGACY_PREFIX = "version"

# Execution option that makes the "begin" listener open SQLite's transaction
# with BEGIN IMMEDIATE; ordinary sessions never carry it, so an idle reader
# elsewhere never takes the write lock.
BEGIN_IMMEDIATE_OPTION = "vexo_begin_immediate"


@dataclass(frozen=True)
class EngineMigrationFile:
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


@contextmanager
def _exclusive_transaction(session: Session) -> Iterator[None]:
    """Run the block in one write-locked transaction of ``session``, committed at its end."""
    if session.in_transaction():
        # The options below apply only to a transaction that starts here.
        session.commit()
    session.connection(execution_options={BEGIN_IMMEDIATE_OPTION: True})
    yield
    session.commit()


def _packaged_migrations_path() -> Path:
    # Imported here: the engine utilities package loads the state model.
    from vexo_lanthor.engine.utils.get_sample_data_path import _get_sample_data_path

    return Path(_get_sample_data_path(MIGRATIONS_FOLDER))


def engine_execute_sql_file(session: Session, filename: str, migration_path: str | Path | None = None) -> None:
    """Execute a SQL file from the db/migrations folder"""
    folder = Path(migration_path) if migration_path is not None else _packaged_migrations_path()
    sql = (folder / filename).read_text(encoding="utf-8")
    # Cut at every ";": a migration file uses ";" only as a separator.
    for statement in sql.split(";"):
        if statement.strip():
            session.execute(text(statement))


def engine_get_available_migrations(migration_path: str | Path) -> list[EngineMigrationFile]:
    """Find a list of migration files ordered by (version, webapi)"""
    folder = Path(migration_path)
    entries = sorted(p.name for p in folder.glob("*.sql") if p.is_file()) if folder.is_dir() else []
    migrations = []
    for name in entries:
        digits = re.findall(r"\d+", name)
        if not digits:
            raise MigrationVersionError(f"No matching version found for {name}")
        migrations.append(EngineMigrationFile(name, int(digits[0]), name.endswith(WEB_API_SUFFIX)))
    # Stable sort; ties of version and kind keep the (name-sorted) listing order.
    migrations.sort(key=lambda m: (m.version, m.webapi))
    return migrations


def engine_get_applied_migrations(
    session: Session, all_migrations: list[EngineMigrationFile], is_web: bool
) -> set[str]:
    """Which migrations have been applied already?"""
    applied: set[str] = set()
    legacy = session.query(EngineSchemaVersionRecord).first()
    if legacy is not None:
        max_numbered_schema = legacy.version
        for migration in all_migrations:
            if migration.webapi and not is_web:
                continue
            if migration.name.startswith(LEGACY_PREFIX) and migration.version <= max_numbered_schema:
                applied.add(migration.name)
    applied.update(name for (name,) in session.query(EngineMigrationRecord.name).all())
    return applied


def _is_recorded(session: Session, name: str) -> bool:
    return session.get(EngineMigrationRecord, name) is not None


def engine_apply_migrations_in_folder(session: Session, migration_path: str | Path) -> None:
    """Apply all migrations missing from folder"""
    migrations = engine_get_available_migrations(migration_path)
    is_web_api = WEB_API_MODULE in sys.modules
    applied_migrations = engine_get_applied_migrations(session, migrations, is_web_api)
    is_new_install = not applied_migrations
    pending = [
        m for m in migrations if (is_web_api or not m.webapi) and m.name not in applied_migrations
    ]
    if is_new_install:
        # The tables of a new store come from the table classes: the files are
        # only recorded, all in one transaction, so another process sees
        # either none of them or all of them.
        with _exclusive_transaction(session):
            for migration in pending:
                if not _is_recorded(session, migration.name):
                    session.add(EngineMigrationRecord(name=migration.name))
        return
    for migration in pending:
        with _exclusive_transaction(session):
            if _is_recorded(session, migration.name):
                continue  # applied meanwhile by another process
            if is_web_api:
                log.info("Applying %s", migration.name)
            engine_execute_sql_file(session, migration.name, migration_path)
            session.add(EngineMigrationRecord(name=migration.name))


def engine_migrate(engine: Engine, SessionClass: scoped_session) -> None:
    """Connect to the db and ensure the tables are current"""
    install_begin_immediate(engine)
    with engine.connect() as conn:
        conn.execution_options(**{BEGIN_IMMEDIATE_OPTION: True})
        with conn.begin():
            EngineBase.metadata.create_all(bind=conn)
    session = SessionClass()
    try:
        with _exclusive_transaction(session):
            if EngineConfigRecord.get(session, EngineConfigRecord.UUID) is None:
                EngineConfigRecord.set(session, EngineConfigRecord.UUID, str(uuid.uuid1()))
        engine_apply_migrations_in_folder(session, _packaged_migrations_path())
    finally:
        session.close()
