"""What both SQL stores share: how a store's location is shown, how its engine opens SQLite files and
database servers, and how an unusable URL is reported."""

import re
import socket
import threading

import pytest
from sqlalchemy import event, text
from sqlalchemy.exc import ArgumentError, OperationalError
from sqlalchemy.orm import scoped_session

from support.postgres import postgres_server  # noqa: F401  (fixture)
from vexo_lanthor import _sqlstore
from vexo_lanthor.core.db.models import session as core_store
from vexo_lanthor.engine.db import db as engine_store


@pytest.mark.parametrize("dsn, shown", [
    ("postgresql+psycopg://vexo:s3cret@db.example:5432/lab", "postgresql+psycopg://vexo:***@db.example:5432/lab"),
    ("postgresql+psycopg://vexo@/lab?host=/run/pg&password=s3cret", "postgresql+psycopg://vexo@/lab?host=%2Frun%2Fpg"),
    ("postgresql+psycopg://vexo:s3cret@/lab?password=s3cret&sslpassword=s3cret&sslmode=require",
     "postgresql+psycopg://vexo:***@/lab?sslmode=require"),
    ("postgresql+psycopg://vexo@db.example/lab", "postgresql+psycopg://vexo@db.example/lab"),
    ("sqlite:////data/vexo_lanthor_core.db", "/data/vexo_lanthor_core.db"),
])
def test_a_stores_location_is_shown_without_its_password(dsn, shown):
    assert _sqlstore.shown_location(dsn) == shown


STORES = {
    # module, setting, its engine, the state reset for a fresh first use
    "analysis": (core_store, "VEXO_LANTHOR_DSN", core_store.get_engine,
                 {"_dsn": None, "_engine": None, "_Session": None, "__migrated": False}),
    "engine": (engine_store, "VEXO_DSN", engine_store.engine_get_engine,
               {"_dsn": None, "_engine": None, "_scoped_session": None, "__migrated": False}),
}


@pytest.fixture(params=sorted(STORES))
def fresh(request, monkeypatch):
    """(setting, get_engine) of a store whose first use is still to come."""
    module, setting, get_engine, state = STORES[request.param]
    for attribute, value in state.items():
        monkeypatch.setattr(module, attribute, value)
    yield setting, get_engine
    registry = getattr(module, "_Session", None) or getattr(module, "_scoped_session", None)
    if isinstance(registry, scoped_session):
        registry.remove()
    if module._engine is not None:
        module._engine.dispose()


def test_a_new_sqlite_file_is_private_and_runs_in_wal_mode_with_a_30_s_busy_wait(fresh, tmp_path, monkeypatch):
    setting, get_engine = fresh
    path = tmp_path / "store.db"
    monkeypatch.setenv(setting, f"sqlite:///{path}")
    with get_engine().connect() as connection:
        assert connection.execute(text("PRAGMA journal_mode")).scalar() == "wal"
        assert connection.execute(text("PRAGMA busy_timeout")).scalar() == 30_000
    assert path.stat().st_mode & 0o777 == 0o600


def test_an_existing_data_folder_open_to_others_is_tightened(fresh, user_dirs, monkeypatch):
    setting, get_engine = fresh
    monkeypatch.delenv(setting)
    data_dir, _ = user_dirs
    data_dir.mkdir(parents=True, mode=0o755)
    data_dir.chmod(0o755)
    with get_engine().connect():
        pass
    assert data_dir.stat().st_mode & 0o777 == 0o700
    assert next(data_dir.glob("*.db")).stat().st_mode & 0o777 == 0o600


@pytest.mark.parametrize("dsn", ["not a url", "nosuchdb://vexo:s3cret@host/db", "mysql://vexo:s3cret@host/db"])
def test_an_unusable_url_is_reported_with_its_setting_and_without_the_url(fresh, monkeypatch, dsn):
    setting, get_engine = fresh
    monkeypatch.setenv(setting, dsn)
    with pytest.raises(ArgumentError, match=f"^The database URL of setting {setting} cannot be used: ") as caught:
        get_engine()
    assert "s3cret" not in str(caught.value)


def connect_parameters(dsn):
    engine = _sqlstore.create_store_engine(dsn, str, lambda *args: None, setting="VEXO_LANTHOR_DSN")
    seen = {}

    def capture(dialect, connection_record, cargs, cparams):
        seen.update(cparams)
        raise OperationalError("connect", {}, Exception("stopped before connecting"))

    event.listen(engine, "do_connect", capture)
    with pytest.raises(OperationalError):
        engine.connect()
    engine.dispose()
    return seen


@pytest.mark.parametrize("query, timeout", [("", 10), ("?connect_timeout=3", "3")])
def test_a_server_connection_waits_at_most_its_connect_timeout(query, timeout):
    assert connect_parameters(f"postgresql+psycopg://vexo@127.0.0.1:1/lab{query}")["connect_timeout"] == timeout


@pytest.mark.slow
def test_a_server_that_never_answers_fails_the_first_call_instead_of_blocking_it(monkeypatch):
    # The kernel accepts the connection; nobody ever answers on it.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    port = silent.getsockname()[1]
    engine = _sqlstore.create_store_engine(
        f"postgresql+psycopg://vexo@127.0.0.1:{port}/lab", str, lambda *args: None, setting="VEXO_LANTHOR_DSN")
    outcome = []

    def first_call():
        try:
            engine.connect()
        except OperationalError as error:
            outcome.append(error)

    caller = threading.Thread(target=first_call, daemon=True)
    caller.start()
    # Far beyond the 10 s limit; the call itself would block for minutes.
    caller.join(timeout=120)
    silent.close()
    assert len(outcome) == 1 and "timeout" in str(outcome[0]).lower()



CONNECTION_FAULTS = {
    # A URL on the test server, the setting's target as the message shows it, what the driver says.
    "bad password": ("postgresql+psycopg://vexo_signed:wrong-s3cret@/postgres?host={folder}",
                     "host {folder}, port 5432, database postgres", "password authentication failed"),
    "missing database": ("postgresql+psycopg://vexo@/no_such_db?host={folder}",
                         "host {folder}, port 5432, database no_such_db", 'database "no_such_db" does not exist'),
    "dead socket": ("postgresql+psycopg://vexo:s3cret@/lab?host={empty}", "host {empty}, port 5432, database lab",
                    "No such file or directory"),
}


@pytest.mark.parametrize("fault", sorted(CONNECTION_FAULTS))
def test_a_database_that_cannot_be_reached_is_reported_with_its_setting_and_target(
        fresh, postgres_server, tmp_path, monkeypatch, fault):  # noqa: F811
    setting, get_engine = fresh
    postgres_server.password_user("vexo_signed", "right-s3cret")
    folders = {"folder": postgres_server.folder, "empty": str(tmp_path)}
    dsn, target, reason = (text_.format(**folders) for text_ in CONNECTION_FAULTS[fault])
    monkeypatch.setenv(setting, dsn)
    for _ in range(2):  # every call, not only the first
        with pytest.raises(OperationalError) as caught:
            with get_engine().connect():
                pass
        message = str(caught.value)
        assert isinstance(caught.value, _sqlstore.StoreConnectionError)
        assert message.startswith(f"Cannot connect to the database of setting {setting} ({target}): ")
        assert reason in message and "s3cret" not in message
        assert caught.value.orig is not None


def test_a_sqlite_file_that_cannot_be_opened_is_reported_with_its_setting(fresh, tmp_path, monkeypatch):
    setting, get_engine = fresh
    path = tmp_path / "missing folder" / "store.db"
    monkeypatch.setenv(setting, f"sqlite:///{path}")
    expected = f"Cannot connect to the database of setting {setting} (file {path}): unable to open database file"
    with pytest.raises(OperationalError, match=f"^{re.escape(expected)}$"):
        get_engine().connect()


def test_the_right_password_still_connects(fresh, postgres_server, monkeypatch):  # noqa: F811
    setting, get_engine = fresh
    postgres_server.password_user("vexo_signed", "right-s3cret")
    monkeypatch.setenv(setting, f"postgresql+psycopg://vexo_signed:right-s3cret@/postgres?host={postgres_server.folder}")
    with get_engine().connect() as connection:
        assert connection.execute(text("select current_user")).scalar() == "vexo_signed"
