import logging
import sys
import types
import uuid

from pathlib import Path

import pytest
from sqlalchemy import inspect, text
from sqlalchemy.exc import DatabaseError

import vexo_lanthor
from vexo_lanthor.engine.db import db, migrate
from vexo_lanthor.engine.db.migrate import (
    EngineMigrationFile,
    MigrationVersionError,
    engine_get_available_migrations,
)
from vexo_lanthor.engine.db.models import EngineConfigRecord, EngineSchemaVersionRecord

ENGINE_TABLES = {"config", "migration", "schema_version", "test_logs", "telemetry_event"}
# Would fail if it ran on a store whose tables came from the table classes.
CLASHING_SQL = "CREATE TABLE config (x INTEGER);\n"
PACKAGED_MIGRATIONS = migrate._packaged_migrations_path


def write(folder, name, sql=CLASHING_SQL):
    (folder / name).write_text(sql, encoding="utf-8")


def migrate_once():
    """Run the store's migration as the first session of a process would."""
    if db._engine is None:
        db.engine_get_engine()
    migrate.engine_migrate(db._engine, db.get_scoped_session())


def recorded(session=None):
    session = session or db.get_scoped_session()()
    try:
        return [name for (name,) in session.execute(text("select name from migration order by name"))]
    finally:
        session.close()


def stored_uuid():
    session = db.get_scoped_session()()
    try:
        return EngineConfigRecord.get(session, EngineConfigRecord.UUID)
    finally:
        session.close()


def tables():
    return set(inspect(db.engine_get_engine()).get_table_names())


def test_new_install_records_applicable_files_without_running_them(fresh_store, caplog):
    for name in ("0001_init.sql", "0002_extra.webapi.sql", "0003_more.sql"):
        write(fresh_store, name)
    with caplog.at_level(logging.INFO, logger=migrate.__name__):
        migrate_once()
    assert tables() == ENGINE_TABLES
    assert recorded() == ["0001_init.sql", "0003_more.sql"]
    installation = stored_uuid()
    assert len(installation) == 36 and uuid.UUID(installation).version == 1
    assert caplog.records == []

    migrate_once()
    assert stored_uuid() == installation
    assert recorded() == ["0001_init.sql", "0003_more.sql"]


def test_later_files_run_then_web_api_files_once_the_module_is_loaded(fresh_store, monkeypatch, caplog):
    write(fresh_store, "0001_init.sql")
    write(fresh_store, "0002_extra.webapi.sql", "CREATE TABLE web_only (x INTEGER);")
    migrate_once()
    write(fresh_store, "0004_x.sql", "CREATE TABLE extra (x INTEGER);\nINSERT INTO extra VALUES (4);\n")
    with caplog.at_level(logging.INFO, logger=migrate.__name__):
        migrate_once()
    assert "extra" in tables() and "web_only" not in tables()
    assert recorded() == ["0001_init.sql", "0004_x.sql"]
    assert caplog.records == []

    monkeypatch.setitem(sys.modules, "vexo_web_api", types.ModuleType("vexo_web_api"))
    with caplog.at_level(logging.INFO, logger=migrate.__name__):
        migrate_once()
    assert "web_only" in tables()
    assert [r.getMessage() for r in caplog.records] == ["Applying 0002_extra.webapi.sql"]


def test_files_sort_by_first_number_then_plain_before_web(tmp_path):
    for name in ("2_b.webapi.sql", "10_a.sql", "2_a.sql", "v2_2024.sql", "0012_a.sql", "notes.txt"):
        write(tmp_path, name)
    (tmp_path / "3_dir.sql").mkdir()
    assert engine_get_available_migrations(tmp_path) == [
        EngineMigrationFile("2_a.sql", 2, False),
        EngineMigrationFile("v2_2024.sql", 2, False),
        EngineMigrationFile("2_b.webapi.sql", 2, True),
        EngineMigrationFile("10_a.sql", 10, False),
        EngineMigrationFile("0012_a.sql", 12, False),
    ]
    assert engine_get_available_migrations(tmp_path / "missing") == []


def test_a_file_without_version_stops_the_run_before_anything_applies(fresh_store):
    write(fresh_store, "0001_a.sql")
    migrate_once()
    write(fresh_store, "0002_b.sql", "CREATE TABLE b (x INTEGER);")
    write(fresh_store, "readme.sql")
    with pytest.raises(MigrationVersionError, match="^No matching version found for readme.sql$"):
        migrate_once()
    assert recorded() == ["0001_a.sql"] and "b" not in tables()


def seed_legacy_store(version):
    db.engine_get_engine()
    from vexo_lanthor.engine.db.models import EngineBase

    EngineBase.metadata.create_all(db._engine)
    session = db.get_scoped_session()()
    session.add(EngineSchemaVersionRecord(version=version))
    session.commit()
    session.close()


def test_legacy_schema_version_counts_numbered_files_as_applied(fresh_store):
    seed_legacy_store(3)
    for i in range(1, 5):
        write(fresh_store, f"version{i}.sql", f"CREATE TABLE v{i} (x INTEGER);")
    write(fresh_store, "0005_a.sql", "CREATE TABLE a5 (x INTEGER);")
    migrate_once()
    assert {"v4", "a5"} <= tables() and not {"v1", "v2", "v3"} & tables()
    assert recorded() == ["0005_a.sql", "version4.sql"]


def test_legacy_store_without_numbered_files_is_a_new_install(fresh_store):
    seed_legacy_store(3)
    write(fresh_store, "0001_a.sql")
    write(fresh_store, "0002_b.sql")
    migrate_once()
    assert recorded() == ["0001_a.sql", "0002_b.sql"]


@pytest.mark.parametrize("web_loaded", [False, True])
def test_legacy_web_api_file_counts_only_with_the_web_module(fresh_store, monkeypatch, web_loaded):
    if web_loaded:
        monkeypatch.setitem(sys.modules, "vexo_web_api", types.ModuleType("vexo_web_api"))
    write(fresh_store, "version2.webapi.sql")
    seed_legacy_store(3)
    session = db.get_scoped_session()()
    files = engine_get_available_migrations(fresh_store)
    applied = migrate.engine_get_applied_migrations(session, files, web_loaded)
    session.close()
    assert applied == ({"version2.webapi.sql"} if web_loaded else set())


def test_statements_are_cut_at_every_semicolon(fresh_store):
    write(fresh_store, "0001_a.sql")
    migrate_once()
    write(fresh_store, "0002_b.sql", "CREATE TABLE t (x TEXT);\n-- only a comment\n;\nINSERT INTO t VALUES ('é');\n")
    migrate_once()
    session = db.get_scoped_session()()
    assert session.execute(text("select x from t")).all() == [("é",)]
    session.close()
    write(fresh_store, "0003_c.sql", "INSERT INTO t VALUES ('a;b');")
    with pytest.raises(DatabaseError):
        migrate_once()


def test_a_file_failing_half_way_leaves_nothing_and_can_be_retried(fresh_store):
    write(fresh_store, "0001_a.sql")
    migrate_once()
    write(fresh_store, "0002_ok.sql", "CREATE TABLE ok (x INTEGER);")
    write(fresh_store, "0003_bad.sql", "CREATE TABLE half (x INTEGER);\nINSERT INTO half VALUES (1);\nCREATE TABLE half (y INTEGER);")
    write(fresh_store, "0004_next.sql", "CREATE TABLE nxt (x INTEGER);")
    with pytest.raises(DatabaseError, match="already exists"):
        migrate_once()
    assert recorded() == ["0001_a.sql", "0002_ok.sql"]
    assert "ok" in tables() and not {"half", "nxt"} & tables()

    write(fresh_store, "0003_bad.sql", "CREATE TABLE half (x INTEGER);\nINSERT INTO half VALUES (1);")
    migrate_once()
    assert recorded() == ["0001_a.sql", "0002_ok.sql", "0003_bad.sql", "0004_next.sql"]
    assert {"half", "nxt"} <= tables()


def test_a_file_recorded_meanwhile_by_another_process_is_not_run_again(fresh_store, monkeypatch):
    write(fresh_store, "0001_a.sql")
    migrate_once()
    write(fresh_store, "0002_b.sql")  # would clash if it ran
    session = db.get_scoped_session()()
    applied_before = migrate.engine_get_applied_migrations

    # The other process records the file between our read of the applied set and our turn.
    def racing(session_, files, is_web):
        applied = applied_before(session_, files, is_web)
        other = db.get_scoped_session().session_factory()
        other.execute(text("insert into migration (name) values ('0002_b.sql')"))
        other.commit()
        other.close()
        return applied

    monkeypatch.setattr(migrate, "engine_get_applied_migrations", racing)
    try:
        migrate.engine_apply_migrations_in_folder(session, fresh_store)
    finally:
        session.close()
    assert recorded() == ["0001_a.sql", "0002_b.sql"]


def test_installation_id_carries_no_hardware_address(fresh_store):
    # A real MAC address has the multicast bit clear; a random node sets it.
    migrate_once()
    installation = uuid.UUID(stored_uuid())
    assert installation.version == 1
    assert installation.node & (1 << 40)


@pytest.mark.parametrize(("seed", "kept"), [("", True), (None, False)])
def test_stored_installation_id_is_never_replaced_but_null_is(fresh_store, seed, kept):
    db.engine_get_engine()
    from vexo_lanthor.engine.db.models import EngineBase

    EngineBase.metadata.create_all(db._engine)
    session = db.get_scoped_session()()
    EngineConfigRecord.set(session, EngineConfigRecord.UUID, seed)
    session.close()
    migrate_once()
    assert (stored_uuid() == "") is kept
    if not kept:
        assert len(stored_uuid()) == 36


def test_packaged_baseline_is_recorded_on_a_new_store_and_runs_cleanly_on_an_old_one(fresh_store, monkeypatch):
    monkeypatch.setattr(migrate, "_packaged_migrations_path", PACKAGED_MIGRATIONS)
    packaged = PACKAGED_MIGRATIONS()
    assert packaged == Path(vexo_lanthor.__file__).parent / "engine" / "db" / "migrations"
    assert "0001_baseline.sql" in [m.name for m in engine_get_available_migrations(packaged)]

    migrate_once()
    assert tables() == ENGINE_TABLES
    assert "0001_baseline.sql" in recorded()

    # A store that predates the baseline runs it; every statement is a no-op there.
    session = db.get_scoped_session()()
    session.execute(text("delete from migration"))
    session.execute(text("insert into migration (name) values ('0000_older.sql')"))
    session.commit()
    session.close()
    migrate_once()
    assert "0001_baseline.sql" in recorded() and tables() == ENGINE_TABLES


def test_the_packaged_baseline_builds_the_binary_keyed_tables_of_a_store_without_them(fresh_store, monkeypatch):
    from datetime import datetime

    from vexo_lanthor.engine.db.models import ModelTestLogs, TelemetryEvent

    monkeypatch.setattr(migrate, "_packaged_migrations_path", PACKAGED_MIGRATIONS)
    migrate_once()
    session = db.get_scoped_session()()
    session.execute(text("drop table test_logs"))
    session.execute(text("drop table telemetry_event"))
    session.commit()
    migrate.engine_execute_sql_file(session, "0001_baseline.sql")
    session.commit()
    assert tables() == ENGINE_TABLES
    key = bytes([0, 255, 7]) * 5
    session.add(ModelTestLogs(run_id=key, test_name="zscore"))
    session.add(TelemetryEvent(user_id=key, session_id=key[::-1], timestamp=datetime(2026, 1, 2), event_type="scan"))
    session.commit()
    session.expunge_all()
    assert session.get(ModelTestLogs, key).test_name == "zscore"
    assert session.query(TelemetryEvent).one().session_id == key[::-1]
    session.close()
