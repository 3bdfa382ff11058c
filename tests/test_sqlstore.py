"""What both SQL stores share: how a store's location is shown, how its engine opens SQLite files and
database servers, and how an unusable URL is reported."""

import os
import re
import socket
import threading
import traceback
from urllib.parse import quote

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


# Passwords holding "@" as users write them into the setting, each with the pieces a misreading would cut it to.
ODD_PASSWORDS = {
    "an @ inside": ("odd_at", "Sekr3t@Tail9", ("Sekr3t", "Tail9")),
    "an @ before a port-like tail": ("odd_port", "Sekr3t@x:y", ("Sekr3t", "@x:y", "x:y")),
}


@pytest.mark.parametrize("shape", sorted(ODD_PASSWORDS))
def test_a_password_holding_an_at_sign_is_read_as_the_driver_reads_it(fresh, postgres_server, monkeypatch,  # noqa: F811
                                                                      shape):
    setting, get_engine = fresh
    role, password, _pieces = ODD_PASSWORDS[shape]
    postgres_server.password_user(role, password)
    monkeypatch.setenv(setting, f"postgresql+psycopg://{role}:{password}@/postgres?host={postgres_server.folder}")
    with get_engine().connect() as connection:
        assert connection.execute(text("select current_user")).scalar() == role


def every_text_of(error):
    """The error's message and its whole printed traceback, the driver's chained error included."""
    return str(error) + "".join(traceback.format_exception(error))


@pytest.mark.parametrize("shape", [*sorted(ODD_PASSWORDS), "a port that is no number"])
def test_no_message_shows_any_part_of_the_password(fresh, tmp_path, monkeypatch, shape):
    setting, get_engine = fresh
    if shape in ODD_PASSWORDS:
        _role, password, pieces = ODD_PASSWORDS[shape]
        # A socket folder where no server listens: the driver's own text is part of the message.
        dsn = f"postgresql+psycopg://odd:{password}@/lab?host={tmp_path}"
    else:
        password, pieces = "Sekr3t@Tail9", ("Sekr3t", "Tail9")
        dsn = f"postgresql+psycopg://odd:{password}@db.example:port/lab"
    monkeypatch.setenv(setting, dsn)
    with pytest.raises((OperationalError, ArgumentError)) as caught:
        with get_engine().connect():
            pass
    shown = every_text_of(caught.value)
    if shape in ODD_PASSWORDS:
        assert str(caught.value).startswith(f"Cannot connect to the database of setting {setting} (host {tmp_path}, "
                                            "port 5432, database lab): ")
        shown += _sqlstore.shown_location(dsn) + _sqlstore.connection_target(dsn)
        assert _sqlstore.shown_location(dsn) == f"postgresql+psycopg://odd:***@/lab?host={quote(str(tmp_path), safe='')}"
    else:
        # Named as a URL that cannot be read, and nothing of it repeated.
        assert str(caught.value) == (f"The database URL of setting {setting} cannot be used: it cannot be read as a "
                                     "URL (its port must be a number from 1 to 65535)")
    assert [piece for piece in (password, *pieces) if piece in shown] == []


@pytest.mark.parametrize(("dsn", "parts"), [
    # (user, password, host, port, database, query)
    ("postgresql://odd:Sekr3t@Tail9@/db", ("odd", "Sekr3t@Tail9", None, None, "db", {})),
    ("postgresql://odd:Sekr3t@x:y@db.example:6543/lab", ("odd", "Sekr3t@x:y", "db.example", 6543, "lab", {})),
    ("postgresql://odd:se/cr?t@host/db", ("odd", "se/cr?t", "host", None, "db", {})),
    ("postgresql://odd:p%40ss@host/db?application_name=me@work&x=1&x=2",
     ("odd", "p@ss", "host", None, "db", {"application_name": "me@work", "x": ("1", "2")})),
    ("postgresql://host/my@db", (None, None, "host", None, "my@db", {})),
    ("postgresql://odd@[::1]:5432/db", ("odd", None, "::1", 5432, "db", {})),
    ("sqlite:////data/a@b/store.db", (None, None, None, None, "/data/a@b/store.db", {})),
])
def test_a_url_is_read_with_its_credentials_ending_at_the_last_at_sign_before_the_host(dsn, parts):
    url = _sqlstore.read_dsn(dsn)
    assert (url.username, url.password, url.host, url.port, url.database, dict(url.query)) == parts


@pytest.mark.parametrize("dsn", [
    "postgresql+psycopg://vexo:s3cret@db.example:5432/lab?sslmode=require&options=-c%20x%3D1",
    "postgresql+psycopg://vexo@/lab?host=/run/pg&password=s3cret",
    "mysql+pymysql://u:p@h/d?charset=utf8mb4&a=1&a=2",
    "postgresql://h",
    "sqlite://",
    "sqlite:///relative.db",
])
def test_a_plain_url_is_read_as_sqlalchemy_reads_it(dsn):
    from sqlalchemy.engine import make_url

    assert _sqlstore.read_dsn(dsn) == make_url(dsn)


def _copy_in_place(backup, path, keep_times):
    """The backup's bytes written over the file itself (same inode), as ``cp`` (``cp -p``) restores one."""
    with open(backup, "rb") as source, open(path, "r+b") as target:
        target.write(source.read())
        target.truncate()
    if keep_times:
        status = os.stat(backup)
        os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))


CHANGES = {
    "replaced": lambda backup, path: os.replace(backup, path),
    "removed": lambda backup, path: path.unlink(),
    "copied in place": lambda backup, path: _copy_in_place(backup, path, keep_times=False),
    "copied in place keeping its times": lambda backup, path: _copy_in_place(backup, path, keep_times=True),
}
_REPLACED = ("what is written now would go to the file it replaced, which no other process sees")
_OVERWRITTEN = ("its journal holds pages written after that copy, which would be read over it and written into it")


@pytest.mark.parametrize("change", CHANGES)
def test_a_sqlite_file_replaced_while_open_is_refused_by_name(fresh, tmp_path, monkeypatch, change):
    import sqlite3

    setting, get_engine = fresh
    path = tmp_path / "store.db"
    monkeypatch.setenv(setting, f"sqlite:///{path}")
    engine = get_engine()
    with engine.begin() as connection:
        connection.execute(text("CREATE TABLE kept (value INTEGER)"))
        connection.execute(text("INSERT INTO kept VALUES (1)"))
    # A backup taken now, restored over the file while the store has it open (or the file removed).
    backup = tmp_path / "backup.db"
    source, copy = sqlite3.connect(path), sqlite3.connect(backup)
    source.backup(copy)
    source.close(), copy.close()
    with engine.begin() as connection:
        connection.execute(text("INSERT INTO kept VALUES (2)"))
    CHANGES[change](backup, path)
    if change.startswith("copied"):
        what, consequence = "overwritten in place", _OVERWRITTEN
    else:
        what, consequence = ("replaced by another file" if change == "replaced" else "removed"), _REPLACED
    for _attempt in range(2):
        with pytest.raises(_sqlstore.StoreFileReplacedError) as raised, engine.begin() as connection:
            connection.execute(text("INSERT INTO kept VALUES (3)"))
        assert str(raised.value) == (
            f"The SQLite file {path} of setting {setting} was {what} while this process had it open (a backup "
            f"restored over it, say): {consequence}. Nothing was written; start the process again (the daemon: "
            "restart it) to open the file now at that path")
    engine.dispose()
    if change == "replaced":
        restored = sqlite3.connect(path)
        try:
            # The refused rows went nowhere.
            assert (3,) not in restored.execute("SELECT value FROM kept").fetchall()
        finally:
            restored.close()


@pytest.mark.parametrize("checkpoint", ["none", "PASSIVE", "FULL", "RESTART", "TRUNCATE", "automatic"])
def test_a_sqlite_file_another_writer_checkpoints_is_never_taken_for_one_overwritten(
        fresh, tmp_path, monkeypatch, checkpoint):
    import sqlite3

    setting, get_engine = fresh
    path = tmp_path / "store.db"
    monkeypatch.setenv(setting, f"sqlite:///{path}")
    engine = get_engine()
    with engine.begin() as connection:
        connection.execute(text("CREATE TABLE kept (value INTEGER)"))
    other = sqlite3.connect(path, isolation_level=None)
    try:
        if checkpoint == "automatic":
            other.execute("PRAGMA wal_autocheckpoint=2")
        for value in range(40):
            # Rows of a page each, so that the journal grows past the automatic checkpoint's frames.
            other.execute("INSERT INTO kept VALUES (?)", (value,))
            other.execute("CREATE TABLE IF NOT EXISTS filler (text TEXT)")
            other.execute("INSERT INTO filler VALUES (?)", ("x" * 3000,))
            if checkpoint not in ("none", "automatic") and value % 10 == 9:
                other.execute(f"PRAGMA wal_checkpoint({checkpoint})")
            with engine.begin() as connection:
                connection.execute(text("INSERT INTO kept VALUES (-1)"))
    finally:
        other.close()
    with engine.begin() as connection:
        assert connection.execute(text("SELECT count(*) FROM kept")).scalar() == 80
