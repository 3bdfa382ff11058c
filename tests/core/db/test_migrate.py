import datetime
import logging
import sys
import types

import pytest
from sqlalchemy import inspect, text
from sqlalchemy.exc import IntegrityError

from vexo_lanthor import _sqlstore

from vexo_lanthor.core.db import migrate
from vexo_lanthor.core.db.migrate import (
    Migration,
    MigrationVersionError,
    get_applied_migrations,
    get_available_migrations,
)
from vexo_lanthor.core.db.models import Base, ConfigRecord, MigrationRecord, SchemaVersionRecord
from vexo_lanthor.core.db.models import session as store_session


def run_migrate():
    migrate.migrate(store_session.get_engine(), store_session.get_session_factory())


def recorded():
    registry = store_session.get_session_factory()
    names = [name for (name,) in registry.query(MigrationRecord.name).order_by(MigrationRecord.name)]
    registry.close()
    return names


def tables():
    return set(inspect(store_session.get_engine()).get_table_names())


def write(folder, files):
    for name, sql in files.items():
        (folder / name).write_text(sql, encoding="utf-8")


class TestListing:
    def test_versions_order_and_web_api_files(self, tmp_path):
        write(tmp_path, {"7_users.webapi.sql": "", "7_users.sql": "", "0010_add_index.sql": "", "v2_2024.sql": "",
                         "3_x.SQL": "", "notes.txt": ""})
        (tmp_path / "sub").mkdir()
        (tmp_path / "sub" / "1_a.sql").write_text("")
        assert get_available_migrations(tmp_path) == [
            Migration("v2_2024.sql", 2, False),
            Migration("7_users.sql", 7, False),
            Migration("7_users.webapi.sql", 7, True),
            Migration("0010_add_index.sql", 10, False),
        ]

    def test_a_name_without_digits_fails_the_whole_listing(self, tmp_path):
        write(tmp_path, {"1_a.sql": "", "init.sql": ""})
        with pytest.raises(MigrationVersionError, match="^No matching version found for init.sql$"):
            get_available_migrations(tmp_path)
        assert issubclass(MigrationVersionError, ValueError)

    @pytest.mark.parametrize("make", [False, True])
    def test_missing_or_empty_folder_lists_nothing(self, tmp_path, make):
        folder = tmp_path / "m"
        if make:
            folder.mkdir()
        assert get_available_migrations(folder) == []

    def test_migration_is_an_immutable_hashable_value(self):
        m = Migration("1_a.sql", 1, False)
        assert {m, Migration("1_a.sql", 1, False)} == {m}
        with pytest.raises(AttributeError):
            m.version = 2


def test_new_store_records_every_file_without_running_it(migrations, caplog):
    # Each file would fail if it ran: the tables exist already.
    write(migrations, {"1_a.sql": "CREATE TABLE config (x INTEGER);", "2_b.sql": "CREATE TABLE migration (x INTEGER);",
                       "2_b.webapi.sql": "CREATE TABLE users (x INTEGER);"})
    with caplog.at_level(logging.INFO, logger=migrate.__name__):
        registry = store_session.get_session()
    assert len(tables()) == 19
    assert len(ConfigRecord.get(registry, ConfigRecord.UUID)) == 36
    assert recorded() == ["1_a.sql", "2_b.sql"]
    assert not caplog.records


def test_later_files_run_in_order_and_web_api_files_once_the_module_is_loaded(migrations, monkeypatch, caplog):
    write(migrations, {"1_a.sql": "SELECT 1;"})
    store_session.get_session()
    write(migrations, {"2_b.sql": "CREATE TABLE t_b (x INTEGER);\n-- trailing comment only\n;",
                       "3_c.sql": "INSERT INTO t_b (x) VALUES (1);",
                       "3_c.webapi.sql": "CREATE TABLE t_web (x INTEGER);"})
    with caplog.at_level(logging.INFO, logger=migrate.__name__):
        run_migrate()
    assert "t_b" in tables() and "t_web" not in tables()
    assert recorded() == ["1_a.sql", "2_b.sql", "3_c.sql"]
    assert not caplog.records
    monkeypatch.setitem(sys.modules, "vexo_web_api", types.ModuleType("vexo_web_api"))
    with caplog.at_level(logging.INFO, logger=migrate.__name__):
        run_migrate()
    assert "t_web" in tables()
    assert [r.getMessage() for r in caplog.records] == ["Applying 3_c.webapi.sql"]
    assert recorded() == ["1_a.sql", "2_b.sql", "3_c.sql", "3_c.webapi.sql"]


def test_a_failing_file_leaves_nothing_behind_and_runs_whole_next_time(migrations):
    write(migrations, {"1_a.sql": "SELECT 1;"})
    store_session.get_session()
    write(migrations, {"2_b.sql": "CREATE TABLE t_half (x INTEGER);\nSELECT * FROM no_such_table;"})
    with pytest.raises(Exception, match="no_such_table"):
        run_migrate()
    assert "t_half" not in tables()
    assert recorded() == ["1_a.sql"]
    write(migrations, {"2_b.sql": "CREATE TABLE t_half (x INTEGER);\nSELECT 1;"})
    run_migrate()
    assert "t_half" in tables() and recorded() == ["1_a.sql", "2_b.sql"]


def test_files_are_read_as_utf8_and_comment_only_or_blank_files_still_recorded(migrations):
    write(migrations, {"1_a.sql": "SELECT 1;"})
    store_session.get_session()
    write(migrations, {"2_b.sql": "CREATE TABLE t_text (x VARCHAR);\nINSERT INTO t_text VALUES ('é ü');",
                       "3_c.sql": " ;\n ; /* nothing */ ;\n-- only a comment\n"})
    run_migrate()
    registry = store_session.get_session_factory()
    assert registry.execute(text("SELECT x FROM t_text")).scalar() == "é ü"
    registry.close()
    assert recorded() == ["1_a.sql", "2_b.sql", "3_c.sql"]


def test_execute_sql_file_reads_the_given_folder_else_the_packaged_one(session, tmp_path, migrations):
    write(tmp_path, {"9_z.sql": "CREATE TABLE t_given (x INTEGER)"})
    write(migrations, {"9_z.sql": "CREATE TABLE t_packaged (x INTEGER)"})
    migrate.execute_sql_file(session, "9_z.sql", tmp_path)
    migrate.execute_sql_file(session, "9_z.sql")
    session.commit()
    assert {"t_given", "t_packaged"} <= tables()


def test_legacy_schema_version_counts_older_version_files(session, monkeypatch):
    session.add(SchemaVersionRecord(version=5))
    session.commit()
    files = [Migration("version3.sql", 3, False), Migration("version4.webapi.sql", 4, True),
             Migration("version5.sql", 5, False), Migration("version6.sql", 6, False), Migration("0004_x.sql", 4, False)]
    packaged = {name for (name,) in session.query(MigrationRecord.name)}
    assert get_applied_migrations(session, files, False) == packaged | {"version3.sql", "version5.sql"}
    assert get_applied_migrations(session, files, True) == packaged | {"version3.sql", "version4.webapi.sql",
                                                                       "version5.sql"}
    assert repr(SchemaVersionRecord(version=5)) == "<VEXO:Schema version 5>"


@pytest.mark.parametrize(("seed", "kept"), [("", True), (None, False)])
def test_stored_installation_id_is_never_replaced_but_null_is(session, seed, kept):
    ConfigRecord.set(session, ConfigRecord.UUID, seed)
    run_migrate()
    run_migrate()
    value = ConfigRecord.get(session, ConfigRecord.UUID)
    assert (value == seed) if kept else len(value) == 36


def test_packaged_folder_holds_at_least_one_well_named_file():
    packaged = get_available_migrations(migrate._packaged_migrations_path())
    assert packaged and all(not m.webapi for m in packaged[:1])


def test_a_file_recorded_meanwhile_by_another_process_is_not_run_again(migrations, monkeypatch):
    write(migrations, {"1_a.sql": "SELECT 1;"})
    store_session.get_session()
    write(migrations, {"2_b.sql": "CREATE TABLE config (x INTEGER);"})  # would clash if it ran
    applied_before = migrate.get_applied_migrations

    # Another process records the file between our reading of the applied set and our turn.
    def racing(session_, files, is_web):
        applied = applied_before(session_, files, is_web)
        other = store_session.get_session_factory().session_factory()
        other.add(MigrationRecord(name="2_b.sql"))
        other.commit()
        other.close()
        return applied

    monkeypatch.setattr(migrate, "get_applied_migrations", racing)
    session = store_session.get_session_factory()()
    try:
        migrate.apply_migrations_in_folder(session, migrations)
    finally:
        session.close()
    assert recorded() == ["1_a.sql", "2_b.sql"]


UNIQUE_KEYS = ("ux_scantype_name", "ux_data_name_hash", "ux_model_architecture_label", "ux_project_name",
               "ux_chartsubmission_hash")


def test_an_older_store_has_its_duplicates_merged_into_the_oldest_row_before_keys_are_made_unique(store_dsn):
    # An older store: today's tables without the unique keys, the baseline
    # file recorded, and the duplicates racing writers left behind.
    engine = store_session.get_engine()
    _sqlstore.create_tables(engine, Base.metadata)
    day = [datetime.datetime(2024, 1, d) for d in (1, 2, 3)]
    rows = {
        "config": [{"key": "uuid", "value": '"x"'}],
        "migration": [{"name": "0001_baseline.sql"}],
        "project": [{"id": "p-new", "name": "team", "created": day[1]}, {"id": "p-old", "name": "team", "created": day[0]},
                    {"id": "p-other", "name": "other", "created": day[2]}],
        "data": [{"id": "d-a", "name": "credit", "hash": "h"}, {"id": "d-b", "name": "credit", "hash": "h"},
                 {"id": "d-n1", "name": "credit", "hash": None}, {"id": "d-n2", "name": "credit", "hash": None}],
        "model": [{"id": "m-new", "architecture": "RF", "label": "l", "created": day[1]},
                  {"id": "m-old", "architecture": "RF", "label": "l", "created": day[0]}],
        # The earliest snapshot used d-b, so d-b is the older data row.
        "snapshot": [{"id": "s1", "project_id": "p-new", "data_id": "d-b", "model_id": "m-new", "created": day[0]},
                     {"id": "s2", "project_id": "p-old", "data_id": "d-a", "comparison_data_id": "d-b",
                      "model_id": "m-old", "created": day[1]}],
        "scantype": [{"id": 1, "name": "DATA ISSUES"}, {"id": 2, "name": "DATA ISSUES"}, {"id": 3, "name": "BIAS"}],
        "scan": [{"id": "c1", "snapshot_id": "s1", "scantype_id": 2}, {"id": "c2", "snapshot_id": "s2",
                                                                       "scantype_id": 3}],
        "dataconfig": [{"id": "k-a", "data_id": "d-a"}, {"id": "k-b", "data_id": "d-b"}],
        "contributor": [{"id": 1, "project_id": "p-new"}],
        "chartsubmission": [{"id": 1, "hash": "h", "created": day[1]}, {"id": 2, "hash": "h", "created": day[0]}],
    }
    with engine.begin() as connection:
        for name in UNIQUE_KEYS:
            connection.execute(text(f"DROP INDEX {name}"))
        for table, values in rows.items():
            for row in values:
                connection.execute(Base.metadata.tables[table].insert().values(**row))

    store_session.get_session()

    def read(sql):
        with engine.connect() as connection:
            return sorted(tuple(row) for row in connection.execute(text(sql)))

    assert recorded()[:2] == ["0001_baseline.sql", "0002_unique_keys.sql"]
    assert read("SELECT id FROM project") == [("p-old",), ("p-other",)]
    assert read("SELECT id, project_id, data_id, comparison_data_id, model_id FROM snapshot") == [
        ("s1", "p-old", "d-b", None, "m-old"), ("s2", "p-old", "d-b", "d-b", "m-old")]
    assert read("SELECT id FROM data") == [("d-b",), ("d-n1",), ("d-n2",)]
    assert read("SELECT id FROM model") == [("m-old",)]
    assert read("SELECT id, name FROM scantype") == [(1, "DATA ISSUES"), (3, "BIAS")]
    assert read("SELECT id, scantype_id FROM scan") == [("c1", 1), ("c2", 3)]
    # The kept data row keeps its own configuration; its duplicate's is unlinked.
    assert read("SELECT id, data_id FROM dataconfig") == [("k-a", None), ("k-b", "d-b")]
    assert read("SELECT project_id FROM contributor") == [("p-old",)]
    assert read("SELECT id FROM chartsubmission") == [(2,)]
    # From now on the store refuses a second row for any of the keys.
    for table, row in [("project", {"id": "p2", "name": "team"}), ("data", {"id": "d2", "name": "credit", "hash": "h"}),
                       ("model", {"id": "m2", "architecture": "RF", "label": "l"}), ("scantype", {"name": "BIAS"}),
                       ("chartsubmission", {"hash": "h"})]:
        with pytest.raises(IntegrityError), engine.begin() as connection:
            connection.execute(Base.metadata.tables[table].insert().values(**row))


def test_a_data_row_without_configuration_takes_its_duplicates_first(store_dsn):
    engine = store_session.get_engine()
    _sqlstore.create_tables(engine, Base.metadata)
    with engine.begin() as connection:
        connection.execute(text("DROP INDEX ux_data_name_hash"))
        tables = Base.metadata.tables
        connection.execute(tables["config"].insert().values(key="uuid", value="x"))
        connection.execute(tables["migration"].insert().values(name="0001_baseline.sql"))
        for data_id in ("d1", "d2", "d3"):
            connection.execute(tables["data"].insert().values(id=data_id, name="n", hash="h"))
        for config_id, data_id in (("k3", "d3"), ("k2", "d2")):
            connection.execute(tables["dataconfig"].insert().values(id=config_id, data_id=data_id))
    store_session.get_session()
    with engine.connect() as connection:
        assert connection.execute(text("SELECT id FROM data")).all() == [("d1",)]
        assert sorted(connection.execute(text("SELECT id, data_id FROM dataconfig")).all(),
                      key=lambda row: row[0]) == [("k2", "d1"), ("k3", None)]


def test_the_scoped_registry_itself_can_run_a_folder(migrations):
    write(migrations, {"1_a.sql": "SELECT 1;"})
    registry = store_session.get_session()
    write(migrations, {"2_b.sql": "CREATE TABLE extra (x INTEGER);"})
    migrate.apply_migrations_in_folder(registry, migrations)
    assert recorded() == ["1_a.sql", "2_b.sql"] and "extra" in tables()
