"""Schema migrations of the engine store: create missing tables, set the
installation id and apply the packaged SQL migration files.

``db.engine_get_session`` runs ``engine_migrate`` once per process before it
hands out the first session.  The runner itself is shared with the analysis
store (``vexo_lanthor._sqlstore``): each migration file runs inside one
transaction, opened on SQLite with ``BEGIN IMMEDIATE`` (Python's sqlite3 driver
otherwise runs DDL outside any transaction, so a file failing half-way would
leave its first statements behind and fail again on every later run).  The
lock also serialises two processes that migrate the same file at once; the
second one then finds the file recorded and skips it.
"""

from __future__ import annotations

import logging
from pathlib import Path

from sqlalchemy.engine import Engine
from sqlalchemy.orm import Session, scoped_session

from vexo_lanthor import _sqlstore
from vexo_lanthor._sqlstore import (
    BEGIN_IMMEDIATE_OPTION,
    LEGACY_PREFIX,
    WEB_API_MODULE,
    WEB_API_SUFFIX,
    MigrationVersionError,
    install_begin_immediate,
)
from vexo_lanthor._sqlstore import Migration as EngineMigrationFile
from vexo_lanthor.engine.db.models import (
    EngineBase,
    EngineConfigRecord,
    EngineMigrationRecord,
    EngineSchemaVersionRecord,
)

log = logging.getLogger(__name__)

MIGRATIONS_FOLDER = "engine/db/migrations"

__all__ = [
    "BEGIN_IMMEDIATE_OPTION",
    "LEGACY_PREFIX",
    "WEB_API_MODULE",
    "WEB_API_SUFFIX",
    "EngineMigrationFile",
    "MigrationVersionError",
    "install_begin_immediate",
    "engine_execute_sql_file",
    "engine_get_available_migrations",
    "engine_get_applied_migrations",
    "engine_apply_migrations_in_folder",
    "engine_migrate",
]


def _packaged_migrations_path() -> Path:
    # Imported here: the engine utilities package loads the state model.
    from vexo_lanthor.engine.utils.get_sample_data_path import _get_sample_data_path

    return Path(_get_sample_data_path(MIGRATIONS_FOLDER))


def engine_execute_sql_file(session: Session, filename: str, migration_path: str | Path | None = None) -> None:
    """Execute a SQL file from the db/migrations folder"""
    folder = Path(migration_path) if migration_path is not None else _packaged_migrations_path()
    _sqlstore.execute_sql_file(session, folder / filename)


def engine_get_available_migrations(migration_path: str | Path) -> list[EngineMigrationFile]:
    """Find a list of migration files ordered by (version, webapi)"""
    return _sqlstore.get_available_migrations(migration_path)


def engine_get_applied_migrations(
    session: Session, all_migrations: list[EngineMigrationFile], is_web: bool
) -> set[str]:
    """Which migrations have been applied already?"""
    return _sqlstore.get_applied_migrations(
        session, all_migrations, is_web, EngineMigrationRecord, EngineSchemaVersionRecord
    )


def engine_apply_migrations_in_folder(session: Session, migration_path: str | Path) -> None:
    """Apply all migrations missing from folder"""
    # The module's functions are looked up per call, so a replaced one counts.
    _sqlstore.apply_migrations_in_folder(
        session,
        migration_path,
        migration_record=EngineMigrationRecord,
        get_available=engine_get_available_migrations,
        get_applied=engine_get_applied_migrations,
        execute_file=engine_execute_sql_file,
        log=log,
    )


def engine_migrate(engine: Engine, SessionClass: scoped_session) -> None:
    """Connect to the db and ensure the tables are current"""
    _sqlstore.migrate(
        engine,
        SessionClass,
        metadata=EngineBase.metadata,
        config_record=EngineConfigRecord,
        migration_path=lambda: _packaged_migrations_path(),
        apply=lambda session, folder: engine_apply_migrations_in_folder(session, folder),
    )
