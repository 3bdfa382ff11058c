import os
import subprocess
import sys
import threading

import pytest
from sqlalchemy import inspect, text
from sqlalchemy.exc import ArgumentError, OperationalError

from vexo_lanthor.engine.db import db, migrate
from vexo_lanthor.engine.db.models import EngineConfigRecord

ENGINE_TABLES = {"config", "migration", "schema_version", "test_logs", "telemetry_event"}


def test_first_session_creates_the_store_of_vexo_dsn(sqlite_store, tmp_path):
    (sqlite_store / "0001_a.sql").write_text("CREATE TABLE config (x INTEGER);")
    session = db.engine_get_session()
    assert (tmp_path / "engine.db").is_file()
    assert set(inspect(db._engine).get_table_names()) == ENGINE_TABLES
    installation = EngineConfigRecord.get(session, EngineConfigRecord.UUID)
    assert len(installation) == 36
    first, second = (session.execute(text("select shortuuid()")).scalar() for _ in range(2))
    assert len(first) == len(second) == 22 and first != second
    with pytest.raises(OperationalError, match="wrong number of arguments"):
        session.execute(text("select shortuuid(1)"))


def test_dsn_is_resolved_at_first_use_from_env_or_dotenv(fresh_store, tmp_path, monkeypatch, user_dirs):
    monkeypatch.delenv("VEXO_DSN")
    data_dir, _ = user_dirs
    data_dir.mkdir(parents=True)
    (data_dir / ".env").write_text(f"VEXO_DSN=sqlite:///{tmp_path / 'from_dotenv.db'}\n")
    assert db.engine_get_dsn() == f"sqlite:///{tmp_path / 'from_dotenv.db'}"
    # Fixed once resolved.
    monkeypatch.setenv("VEXO_DSN", "sqlite:///elsewhere.db")
    assert db.engine_get_dsn() == f"sqlite:///{tmp_path / 'from_dotenv.db'}"


@pytest.mark.parametrize("value", [None, "", "  "])
def test_unset_or_empty_dsn_means_the_private_sqlite_file(fresh_store, monkeypatch, user_dirs, value):
    if value is None:
        monkeypatch.delenv("VEXO_DSN")
    else:
        monkeypatch.setenv("VEXO_DSN", value)
    data_dir, _ = user_dirs
    assert not data_dir.exists()
    assert db.USER_DATA_DIR == str(data_dir)
    assert db.engine_get_dsn() == f"sqlite:///{data_dir / 'vexo_lanthor_engine.db'}"
    assert data_dir.stat().st_mode & 0o777 == 0o700
    assert not (data_dir / "vexo_lanthor_engine.db").exists()  # no connection yet
    db.engine_get_session()
    assert (data_dir / "vexo_lanthor_engine.db").is_file()


def test_loading_the_module_creates_and_opens_nothing(tmp_path):
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"), XDG_CONFIG_HOME=str(tmp_path / "config"))
    env.pop("VEXO_DSN", None)
    code = "import vexo_lanthor.engine.db.db as m; print(m._dsn, m._engine)"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["None", "None"]
    assert not (tmp_path / "data").exists()


def test_sessions_are_per_thread_and_migration_runs_once(fresh_store, monkeypatch):
    calls = []
    real = migrate.engine_migrate
    monkeypatch.setattr(db, "engine_migrate", lambda *a: (calls.append(1), real(*a)))
    first = db.engine_get_session()
    assert db.engine_get_session() is first
    other = []
    thread = threading.Thread(target=lambda: other.append(db.engine_get_session()))
    thread.start()
    thread.join()
    assert other[0] is not first and other[0].get_bind() is first.get_bind()
    assert calls == [1]


def test_failed_migration_is_retried_at_the_next_request(fresh_store):
    (fresh_store / "readme.sql").write_text("")
    with pytest.raises(migrate.MigrationVersionError):
        db.engine_get_session()
    (fresh_store / "readme.sql").unlink()
    assert db.engine_get_session() is not None


def test_close_session_as_first_call_leaves_a_reusable_session(fresh_store):
    db.engine_close_session()
    session = db.engine_get_session()
    EngineConfigRecord.set(session, "k", "v")
    assert EngineConfigRecord.get(session, "k") == "v"


def test_factory_without_engine_is_refused(fresh_store, monkeypatch):
    monkeypatch.setattr(db, "_scoped_session", object())
    with pytest.raises(ValueError, match="^Unable to find engine$"):
        db.engine_get_session()


def test_bad_url_fails_every_call_and_leaves_no_engine(fresh_store, monkeypatch):
    monkeypatch.setenv("VEXO_DSN", "not a url")
    for _ in range(2):
        with pytest.raises(ArgumentError):
            db.engine_get_session()
    assert db._engine is None and db._scoped_session is None


@pytest.mark.parametrize("port", ["abc", "0", "70000", "-5"])
def test_a_bad_port_fails_naming_the_setting(sqlite_store, monkeypatch, port):
    monkeypatch.setenv("VEXO_DSN", f"postgresql+psycopg://vexo:s3cret@db.example:{port}/lab")
    with pytest.raises(ArgumentError, match="VEXO_DSN") as raised:
        db.engine_get_session()
    assert "port" in str(raised.value) and "s3cret" not in str(raised.value)
    assert db._engine is None


@pytest.mark.parametrize(
    ("url", "sqlite"),
    [("sqlite:///{}", True), ("sqlite://", True), ("sqlite+pysqlite:///{}", True), ("postgresql://h/d", False)],
)
def test_sqlite_urls_get_shortuuid_and_cross_thread_connections(fresh_store, tmp_path, monkeypatch, url, sqlite):
    url = url.format(tmp_path / "x.db")
    monkeypatch.setattr(db, "_dsn", url)
    assert db._is_sqlite(url) is sqlite
    if sqlite:
        engine = db.engine_get_engine()
        with engine.connect() as conn:
            assert len(conn.execute(text("select shortuuid()")).scalar()) == 22

        def use_in_another_thread():
            with engine.connect() as conn:
                results.append(conn.execute(text("select 1")).scalar())

        results = []
        thread = threading.Thread(target=use_in_another_thread)
        thread.start()
        thread.join()
        assert results == [1]


def test_releasing_a_threads_session_returns_its_connection_and_creates_nothing(fresh_store):
    db.engine_release_thread_session()
    assert db._engine is None and db._scoped_session is None
    db.engine_get_session().close()

    def use_then_release():
        db.engine_get_session().execute(text("select 1"))
        db.engine_release_thread_session()

    thread = threading.Thread(target=use_then_release)
    thread.start()
    thread.join()
    assert db._engine.pool.checkedout() == 0
