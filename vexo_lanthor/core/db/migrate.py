"""Schema migrations of the analysis store: create missing tables, set the
installation id and apply the packaged SQL migration files of ``db/migrations``.

``models.session.get_session`` runs ``migrate`` once per process before it
hands out the first session.  A new store gets its tables from the record
classes and only records the files; an older store runs each pending file in
its own write-locked transaction (``vexo_lanthor._sqlstore``).  The record
classes are looked up when a function runs: the models package itself loads
this module.
"""

from __future__ import annotations

import logging
from pathlib import Path

from sqlalchemy.engine import Engine
from sqlalchemy.orm import Session, scoped_session

from vexo_lanthor import _sqlstore
from vexo_lanthor._sqlstore import Migration, MigrationVersionError

log = logging.getLogger(__name__)

MIGRATIONS_FOLDER = "db/migrations"

__all__ = [
    "Migration",
    "MigrationVersionError",
    "get_available_migrations",
    "get_applied_migrations",
    "apply_migrations_in_folder",
    "execute_sql_file",
    "migrate",
]


def _packaged_migrations_path() -> Path:
    from vexo_lanthor.core.utils import _get_core_sample_data_path

    return Path(_get_core_sample_data_path(MIGRATIONS_FOLDER))


def get_available_migrations(migration_path: str | Path) -> list[Migration]:
    """Find a list of migration files ordered by (version, webapi)"""
    return _sqlstore.get_available_migrations(migration_path)


def get_applied_migrations(session: Session, all_migrations: list[Migration], is_web: bool) -> set[str]:
    """Which migrations have been applied already?"""
    from vexo_lanthor.core.db.models import MigrationRecord, SchemaVersionRecord

    return _sqlstore.get_applied_migrations(session, all_migrations, is_web, MigrationRecord, SchemaVersionRecord)


def execute_sql_file(session: Session, filename: str, folder: str | Path | None = None) -> None:
    """Execute a SQL file from the db/migrations folder"""
    base = Path(folder) if folder is not None else _packaged_migrations_path()
    _sqlstore.execute_sql_file(session, base / filename)


def apply_migrations_in_folder(session: Session, migration_path: str | Path) -> None:
    """Apply all migrations missing from folder"""
    from vexo_lanthor.core.db.models import MigrationRecord

    _sqlstore.apply_migrations_in_folder(
        session,
        migration_path,
        migration_record=MigrationRecord,
        get_available=get_available_migrations,
        get_applied=get_applied_migrations,
        execute_file=execute_sql_file,
        log=log,
    )


def migrate(engine: Engine, SessionClass: scoped_session) -> None:
    """Connect to the db and ensure the tables are current"""
    from vexo_lanthor.core.db.models import Base, ConfigRecord

    _sqlstore.migrate(
        engine,
        SessionClass,
        metadata=Base.metadata,
        config_record=ConfigRecord,
        migration_path=lambda: _packaged_migrations_path(),
        apply=lambda session, folder: apply_migrations_in_folder(session, folder),
    )
