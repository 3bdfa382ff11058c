import os
import subprocess
import sys
import threading
import uuid

import pytest
from sqlalchemy import inspect, text
from sqlalchemy.exc import ArgumentError

from vexo_lanthor.core.db.models import Base, ConfigRecord, MigrationRecord
from vexo_lanthor.core.db.models import session as store_session

STORE_TABLES = {
    "chartsubmission", "config", "contributor", "data", "dataconfig", "datafeatureprofile", "issue",
    "issueaggregate", "metric", "migration", "model", "project", "scan", "scanconfig", "scantype",
    "schema_version", "segment", "snapshot", "users",
}


def test_new_store_has_its_tables_an_installation_id_and_records_the_packaged_files(session, backend):
    assert set(inspect(store_session._engine).get_table_names()) == STORE_TABLES
    installation = ConfigRecord.get(session, ConfigRecord.UUID)
    assert len(installation) == 36
    parsed = uuid.UUID(installation)
    assert parsed.version == 1 and parsed.node & (1 << 40)  # random node, not the machine's address
    recorded = [name for (name,) in session.query(MigrationRecord.name)]
    assert recorded and all(name.endswith(".sql") for name in recorded)
    if backend == "sqlite":
        first, second = (session.execute(text("select shortuuid()")).scalar() for _ in range(2))
        assert len(first) == len(second) == 22 and first != second


def test_get_session_returns_one_registry_migrated_once_and_sessions_per_thread(store_dsn, monkeypatch):
    calls = []
    real = store_session.migrate
    monkeypatch.setattr(store_session, "migrate", lambda *a: (calls.append(1), real(*a)))
    registry = store_session.get_session()
    assert store_session.get_session() is registry
    mine = registry()
    other = []
    thread = threading.Thread(target=lambda: other.append(store_session.get_session()()))
    thread.start()
    thread.join()
    assert other[0] is not mine
    assert calls == [1]


@pytest.mark.slow
def test_concurrent_first_use_makes_one_engine_and_migrates_once(store_dsn, monkeypatch):
    calls = []
    real = store_session.migrate
    monkeypatch.setattr(store_session, "migrate", lambda *a: (calls.append(1), real(*a)))
    barrier = threading.Barrier(4)
    registries = []

    def first_use():
        barrier.wait()
        registries.append(store_session.get_session())

    threads = [threading.Thread(target=first_use) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert calls == [1] and len({id(r) for r in registries}) == 1


def test_failed_migration_is_retried_at_the_next_request(migrations):
    (migrations / "readme.sql").write_text("")
    with pytest.raises(ValueError, match="^No matching version found for readme.sql$"):
        store_session.get_session()
    assert store_session._engine is not None
    (migrations / "readme.sql").unlink()
    assert store_session.get_session() is store_session._Session


def test_close_session_as_first_call_leaves_a_working_session(store_dsn):
    store_session.close_session()
    registry = store_session.get_session()
    ConfigRecord.set(registry, "k", "v")
    assert ConfigRecord.get(registry, "k") == "v"


@pytest.mark.parametrize("value", [None, "", "  "])
def test_unset_or_empty_dsn_means_the_private_sqlite_file(monkeypatch, user_dirs, value):
    monkeypatch.setattr(store_session, "_dsn", None)
    if value is None:
        monkeypatch.delenv("VEXO_LANTHOR_DSN")
    else:
        monkeypatch.setenv("VEXO_LANTHOR_DSN", value)
    data_dir, _ = user_dirs
    assert not data_dir.exists()
    assert store_session.USER_DATA_DIR == str(data_dir)
    assert store_session.get_dsn() == f"sqlite:///{data_dir / 'vexo_lanthor_core.db'}"
    assert data_dir.stat().st_mode & 0o777 == 0o700
    assert not (data_dir / "vexo_lanthor_core.db").exists()


def test_dsn_is_fixed_once_resolved_and_a_set_dsn_creates_no_folder(monkeypatch, user_dirs, tmp_path):
    monkeypatch.setattr(store_session, "_dsn", None)
    monkeypatch.setenv("VEXO_LANTHOR_DSN", f"sqlite:///{tmp_path / 'x.db'}")
    assert store_session.get_dsn() == f"sqlite:///{tmp_path / 'x.db'}"
    monkeypatch.setenv("VEXO_LANTHOR_DSN", "sqlite:///elsewhere.db")
    assert store_session.get_dsn() == f"sqlite:///{tmp_path / 'x.db'}"
    assert not user_dirs[0].exists()


def test_bad_url_fails_every_call_and_leaves_no_engine(store_dsn, monkeypatch):
    monkeypatch.setattr(store_session, "_dsn", "not a url")
    for _ in range(2):
        with pytest.raises(ArgumentError):
            store_session.get_session()
    assert store_session._engine is None and store_session._Session is None


def test_loading_the_package_opens_and_creates_nothing(tmp_path):
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"), XDG_CONFIG_HOME=str(tmp_path / "config"))
    env.pop("VEXO_LANTHOR_DSN", None)
    code = "import vexo_lanthor.core.db.models.base as m, sys; s = sys.modules['vexo_lanthor.core.db.models.session']; print(s._dsn, s._engine, len(m.Base.metadata.tables))"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["None", "None", "19"]
    assert not (tmp_path / "data").exists()


def test_template_is_not_part_of_the_schema_until_imported():
    assert "template" not in Base.metadata.tables
    code = (
        "from vexo_lanthor.core.db.models import Base\n"
        "import vexo_lanthor.core.db.models.__template__\n"
        "print(list(Base.metadata.tables['template'].columns.keys()))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "['id', 'name', 'created', 'modified']"
