"""The telemetry sender: background sending to the dashboard stand-in, caching, the off switch."""

import json
import logging
import os
import sqlite3
import subprocess
import sys
import threading
import uuid

import pytest

from vexo_lanthor.engine.db import db
from vexo_lanthor.engine.db.db import engine_get_session
from vexo_lanthor.engine.db.models import EngineConfigRecord, TelemetryEvent
from vexo_lanthor.engine.telemetry import BaseTelemetry, Telemetry
from vexo_lanthor.engine.telemetry import telemetry as telemetry_module

USER = uuid.UUID("0f0f0f0f-0000-4000-8000-000000000001")
SESSION = uuid.UUID("0f0f0f0f-0000-4000-8000-000000000002")


@pytest.fixture
def sender(engine_store):
    telemetry = Telemetry("user-token", SESSION, USER)
    yield telemetry
    assert telemetry.wait_until_sent(10)


def record(telemetry, event_type="scan", label=""):
    telemetry.event(event_type, label)
    assert telemetry.wait_until_sent(10)


def cached_rows():
    return engine_get_session().query(TelemetryEvent).all()


def test_event_is_sent_with_the_dashboard_keys_in_order(dashboard, sender):
    assert isinstance(sender, BaseTelemetry)
    record(sender)
    assert [path for path, _h, _b in dashboard.requests] == ["/api/login", "/api/activities"]
    _path, headers, body = dashboard.requests[1]
    assert headers["Authorization"] == "Bearer key-1"
    sent = json.loads(body)
    assert list(sent) == ["userIndentifier", "timestamp", "sessionID", "accessToken", "eventType", "label"]
    assert (sent["userIndentifier"], sent["sessionID"]) == (str(USER), str(SESSION))
    assert (sent["accessToken"], sent["eventType"], sent["label"]) == ("user-token", "scan", "")
    assert sent["timestamp"].endswith("+00:00")
    assert cached_rows() == [] and sender.metrics == []


def test_the_key_is_kept_for_later_events(dashboard, sender):
    record(sender, "test", "Drift")
    record(sender, "scan")
    assert [path for path, _h, _b in dashboard.requests].count("/api/login") == 1
    assert sender.get_session_key() == "key-1"
    assert len(dashboard.requests) == 3


def test_event_returns_before_the_dashboard_answers(dashboard, sender):
    dashboard.hold["/api/login"] = threading.Event()
    sender.event("scan", "")
    # The caller is back while the login is still waiting for its answer.
    assert not sender.wait_until_sent(0.05)
    dashboard.hold["/api/login"].set()
    assert sender.wait_until_sent(10)
    assert len(dashboard.bodies("/api/activities")) == 1


def test_unreachable_dashboard_caches_the_event(dashboard, sender, caplog):
    dashboard.stop()
    with caplog.at_level(logging.DEBUG, logger="vexo_lanthor.engine.telemetry.telemetry"):
        record(sender, "test", "Outliers")
    [row] = cached_rows()
    assert (row.user_id, row.session_id, row.event_type, row.label) == (USER.bytes, SESSION.bytes, "test", "Outliers")
    assert row.vexo_token == "user-token"
    assert "Logging into telemetry dashboard." in caplog.messages
    assert "not-a-real-password" not in caplog.text


def test_login_without_a_key_caches_and_tries_again_next_time(dashboard, sender):
    dashboard.replies["/api/login"] = (403, b"")
    record(sender)
    record(sender)
    assert [path for path, _h, _b in dashboard.requests] == ["/api/login", "/api/login"]
    assert len(cached_rows()) == 2


@pytest.mark.parametrize("reply", [(401, b'{"error": "stale key"}'), (200, b"accepted")])
def test_refused_or_unreadable_replies_cache_the_event_and_keep_the_key(dashboard, sender, reply):
    dashboard.replies["/api/activities"] = reply
    record(sender)
    assert len(cached_rows()) == 1
    dashboard.replies["/api/activities"] = (200, b"{}")
    record(sender)
    assert [path for path, _h, _b in dashboard.requests].count("/api/login") == 1
    assert len(cached_rows()) == 1


@pytest.mark.parametrize("switch", ["env", "store"])
def test_switched_off_nothing_is_sent_or_cached(dashboard, sender, monkeypatch, switch):
    if switch == "env":
        monkeypatch.setenv("VEXO_TELEMETRY_ENABLED", "false")
    else:
        EngineConfigRecord.set(engine_get_session(), EngineConfigRecord.TELEMETRY_ENABLED, False)
    sender.save_or_cache_telemetry(_event(sender))  # a row cached by an earlier run
    record(sender)
    assert dashboard.requests == []
    assert len(cached_rows()) == 1
    assert not sender.enabled()
    assert sender.select_all() == []
    assert sender.get_session_key() is None
    assert dashboard.requests == []


def test_the_environment_switch_overrides_the_store(dashboard, sender, monkeypatch):
    EngineConfigRecord.set(engine_get_session(), EngineConfigRecord.TELEMETRY_ENABLED, "off")
    monkeypatch.setenv("VEXO_TELEMETRY_ENABLED", "1")
    record(sender)
    assert len(dashboard.bodies("/api/activities")) == 1


def test_without_a_dashboard_nothing_is_sent_or_cached(sender, monkeypatch):
    monkeypatch.delenv("DASHBOARD_BASE_URL", raising=False)
    record(sender)
    assert cached_rows() == [] and sender.metrics == []
    assert not sender.enabled()


@pytest.mark.parametrize("missing", ["DASHBOARD_LOGIN_EMAIL", "DASHBOARD_LOGIN_PASSWORD"])
def test_a_dashboard_without_its_login_is_not_configured(dashboard, sender, monkeypatch, missing):
    # No event could ever be sent, so none may pile up in the cache either.
    monkeypatch.setenv(missing, " ")
    for _ in range(3):
        record(sender)
    assert dashboard.requests == []
    assert cached_rows() == [] and sender.metrics == []
    assert not sender.enabled() and sender.get_session_key() is None


def _event(telemetry, **changes):
    from datetime import UTC, datetime

    from vexo_lanthor.engine.telemetry import Event

    fields = dict(event_type="scan", label="", user_id=telemetry.user_id, session_id=telemetry.session_id,
                  timestamp=datetime.now(UTC), vexo_token="t")
    fields.update(changes)
    return Event(**fields)


def test_a_refused_row_is_kept_in_memory(sender):
    event = _event(sender)
    sender.save_or_cache_telemetry(event)
    sender.save_or_cache_telemetry(event)  # same primary key
    assert sender.metrics == [event]
    assert len(cached_rows()) == 1


def test_cache_round_trip(dashboard, sender):
    assert sender.select_all() == []
    sender.save_all()  # nothing held: no session taken, nothing written
    first, second = _event(sender, label="a"), _event(sender, label="b")
    sender.metrics.extend([first, second])
    sender.save_all()
    assert sender.metrics == []
    rows = sender.select_all()
    assert sorted(row.label for row in rows) == ["a", "b"]
    assert [list(row.to_json()) for row in rows][0][:2] == ["userIndentifier", "sessionID"]
    sender.delete_all()
    assert sender.select_all() == []
    sender.delete_all()


def test_failing_save_all_keeps_the_memory_cache(sender):
    class Refusing:
        rolled_back = False

        def add_all(self, rows):
            pass

        def commit(self):
            raise RuntimeError("disk full")

        def rollback(self):
            self.rolled_back = True

    session = Refusing()
    event = _event(sender)
    sender.metrics.append(event)
    sender.save_all(session)
    assert sender.metrics == [event] and session.rolled_back
    sender.flush()
    assert sender.metrics == []


def test_store_errors_in_the_worker_stay_there(dashboard, sender, monkeypatch):
    dashboard.stop()

    def no_store():
        raise ValueError("Unable to find engine")

    monkeypatch.setattr(telemetry_module, "_engine_session", no_store)
    record(sender)
    record(sender)  # the worker survived and serves the next event


def test_accessors(sender):
    assert (sender.user_id, sender.session_id) == (USER, SESSION)
    sender._session_key = "held"
    assert sender.get_session_key() == "held"


def test_close_caches_every_event_not_yet_delivered(dashboard, sender):
    dashboard.hold["/api/login"] = threading.Event()
    sender.event("scan", "a")
    sender.event("test", "b")
    # The worker is stuck in the login: neither event is delivered in time.
    sender.close(0.05)
    assert sorted(row.label for row in cached_rows()) == ["a", "b"]
    dashboard.hold["/api/login"].set()
    assert sender.wait_until_sent(10)
    sent = len(dashboard.requests)
    sender.event("scan", "c")  # after close: cached at once, no request
    assert len(dashboard.requests) == sent
    assert sorted(row.label for row in cached_rows()) == ["a", "b", "c"]


def test_close_after_everything_was_sent_caches_nothing(dashboard, sender):
    record(sender)
    sender.close(5)
    assert cached_rows() == [] and len(dashboard.bodies("/api/activities")) == 1


EXITING_PROCESS = """
import uuid
from vexo_lanthor.engine.telemetry import Telemetry, telemetry
telemetry._EXIT_GRACE_SECONDS = 0.2
Telemetry("user-token", uuid.uuid4(), uuid.uuid4()).event("scan", "short-lived")
"""


@pytest.mark.parametrize("dashboard_state", ["stuck", "stopped"])
def test_a_process_that_exits_at_once_keeps_its_event(dashboard, tmp_path, dashboard_state):
    if dashboard_state == "stuck":
        dashboard.hold["/api/login"] = threading.Event()
    else:
        dashboard.stop()
    store = tmp_path / "exiting.db"
    env = dict(os.environ, VEXO_DSN=f"sqlite:///{store}", XDG_CONFIG_HOME=str(tmp_path / "config"),
               XDG_DATA_HOME=str(tmp_path / "data"))
    # The process neither hangs on the stuck dashboard nor drops the event.
    subprocess.run([sys.executable, "-c", EXITING_PROCESS], env=env, check=True, timeout=60)
    with sqlite3.connect(store) as connection:
        assert connection.execute("select label from telemetry_event").fetchall() == [("short-lived",)]


def test_an_ended_worker_gives_its_store_connection_back(dashboard, sender):
    record(sender)  # the worker read the store's telemetry switch through a session of its own
    worker = sender._worker
    engine_get_session().close()
    sender.close(5)
    if worker is not None:
        worker.join(10)
    assert db._engine.pool.checkedout() == 0



def test_delete_events_removes_exactly_the_rows_given(dashboard, engine_store):
    from datetime import UTC, datetime, timedelta

    from vexo_lanthor.engine.telemetry.metrics import Event

    telemetry = Telemetry("user-token", SESSION, USER)
    start = datetime(2026, 1, 1, tzinfo=UTC)

    def cache(k):
        telemetry.save_or_cache_telemetry(Event(event_type="scan", label=str(k), user_id=USER, session_id=SESSION,
                                                timestamp=start + timedelta(microseconds=k), vexo_token="t"))

    for k in range(3):
        cache(k)
    read = telemetry.select_all()
    assert len(read) == 3
    # Cached by another daemon between the read and the delete.
    cache(3)
    telemetry.delete_events(read)
    assert [row.label for row in cached_rows()] == ["3"]
    telemetry.delete_events([])
    assert len(cached_rows()) == 1


def test_reading_the_store_switch_and_a_failed_read_leave_no_transaction_open(dashboard, sender, monkeypatch):
    session = engine_get_session()
    EngineConfigRecord.set(session, EngineConfigRecord.TELEMETRY_ENABLED, True)
    assert sender.enabled() and not session.in_transaction()
    sender.save_or_cache_telemetry(_event(sender))
    assert len(sender.select_all()) == 1 and not session.in_transaction()

    def dropped(*args, **kwargs):
        raise sqlite3.OperationalError("the connection was dropped")

    # A read that fails part-way is rolled back: the thread's next write and read work.
    with monkeypatch.context() as patched:
        patched.setattr(type(session), "query", dropped)
        assert sender.select_all() is None
    assert not session.in_transaction()
    sender.save_or_cache_telemetry(_event(sender))
    assert len(sender.select_all()) == 2 and sender.metrics == []
