"""Daemon error reports and the start-up upload of cached usage events, against the dashboard stand-in."""

import json
import logging
import os
import socket
import subprocess
import sys
import uuid
from datetime import UTC, datetime, timedelta

import pytest

from vexo_lanthor.engine.daemons import utils
from vexo_lanthor.engine.db.db import engine_get_session
from vexo_lanthor.engine.db.models import TelemetryEvent
from vexo_lanthor.engine.telemetry import Telemetry
from vexo_lanthor.engine.telemetry.metrics import Event

USER = uuid.UUID("0f0f0f0f-0000-4000-8000-000000000011")
SESSION = uuid.UUID("0f0f0f0f-0000-4000-8000-000000000012")
START = datetime(2026, 1, 2, 3, 4, 5, tzinfo=UTC)


@pytest.fixture
def telemetry(fresh_engine_store):
    return Telemetry("user-token", SESSION, USER)


def cache_events(telemetry, count, first=0):
    for k in range(first, first + count):
        telemetry.save_or_cache_telemetry(Event(event_type="scan", label=f"e{k}", user_id=USER, session_id=SESSION,
                                                timestamp=START + timedelta(seconds=k), vexo_token="user-token"))


def cached_labels():
    return sorted(row.label for row in engine_get_session().query(TelemetryEvent).all())


def paths(dashboard):
    return [path for path, _headers, _body in dashboard.requests]


def test_upload_sends_all_events_in_one_request_then_deletes_them(dashboard, telemetry, caplog):
    cache_events(telemetry, 3)
    with caplog.at_level(logging.INFO, logger=utils.__name__):
        utils.send_stored_telemetry_to_dashboard(telemetry)
    assert paths(dashboard) == ["/api/login", "/api/activities"]
    [sent] = dashboard.bodies("/api/activities")
    assert [event["label"] for event in sent] == ["e0", "e1", "e2"]
    assert list(sent[0]) == ["userIndentifier", "sessionID", "eventType", "label", "timestamp", "accessToken"]
    assert dashboard.requests[1][1]["Authorization"] == "Bearer key-1"
    assert cached_labels() == []
    # Messages, not the rendered text: another test's logging set-up may have changed the handlers' format.
    assert any('{"received": true}' in message for message in caplog.messages)


@pytest.mark.parametrize("status", [401, 500])
def test_a_refused_upload_keeps_the_events(dashboard, telemetry, caplog, status):
    cache_events(telemetry, 3)
    dashboard.replies["/api/activities"] = (status, b"{}")
    with caplog.at_level(logging.INFO, logger=utils.__name__):
        utils.send_stored_telemetry_to_dashboard(telemetry)
    assert paths(dashboard) == ["/api/login", "/api/activities"]
    assert cached_labels() == ["e0", "e1", "e2"]
    assert any(str(status) in message for message in caplog.messages)


def test_without_a_session_key_nothing_is_sent(dashboard, telemetry):
    cache_events(telemetry, 2)
    dashboard.replies["/api/login"] = (401, b"{}")
    utils.send_stored_telemetry_to_dashboard(telemetry)
    assert paths(dashboard) == ["/api/login"] and cached_labels() == ["e0", "e1"]


def test_nothing_cached_or_telemetry_off_makes_no_request(dashboard, telemetry, monkeypatch):
    utils.send_stored_telemetry_to_dashboard(telemetry)
    assert dashboard.requests == []
    cache_events(telemetry, 1)
    monkeypatch.setenv("VEXO_TELEMETRY_ENABLED", "0")
    utils.send_stored_telemetry_to_dashboard(telemetry)
    assert utils.log_error_to_dashboard(telemetry, "ValueError: x", "scan", "") is None
    assert dashboard.requests == []


def test_a_held_key_is_used_without_a_sign_in(dashboard, telemetry):
    telemetry._session_key = "held"
    cache_events(telemetry, 1)
    utils.send_stored_telemetry_to_dashboard(telemetry)
    utils.log_error_to_dashboard(telemetry, "ValueError: x", "test", "z_score").join(10)
    assert paths(dashboard) == ["/api/activities", "/api/daemon_errors"]
    assert {headers["Authorization"] for _path, headers, _body in dashboard.requests} == {"Bearer held"}


def test_error_report(dashboard, telemetry):
    sender = utils.log_error_to_dashboard(telemetry, "ValueError: boom", "scan", "")
    assert sender.daemon
    sender.join(10)
    assert paths(dashboard) == ["/api/login", "/api/daemon_errors"]
    _path, _headers, body = dashboard.requests[1]
    assert list(json.loads(body).items()) == [("userId", str(USER)), ("sessionId", str(SESSION)),
                                              ("errorMessage", "ValueError: boom"), ("eventType", "scan"),
                                              ("label", "")]


def test_an_unreachable_dashboard_is_logged_only(dashboard, telemetry, monkeypatch, caplog):
    # Bound and never listening, the port refuses every connection, and no other process may take it meanwhile.
    with socket.socket() as unreachable:
        unreachable.bind(("127.0.0.1", 0))
        port = unreachable.getsockname()[1]
        monkeypatch.setenv("DASHBOARD_BASE_URL", f"http://127.0.0.1:{port}")
        cache_events(telemetry, 2)
        with caplog.at_level(logging.INFO, logger=utils.__name__):
            utils.send_stored_telemetry_to_dashboard(telemetry)
            utils.log_error_to_dashboard(telemetry, "ValueError: x", "rca", "").join(10)
    assert cached_labels() == ["e0", "e1"]
    assert len([r for r in caplog.records if r.name == utils.__name__ and r.levelno == logging.INFO]) == 2


# The daemon's start, up to its telemetry upload: the store and the dashboard's modules are imported on the
# main thread first, so that the upload's thread imports none for the first time while a request's does.
UPLOAD_AFTER_START = """\
import sys, threading, uuid
from vexo_lanthor.engine.daemons import utils
from vexo_lanthor.engine.daemons.full import daemon
from vexo_lanthor.engine.telemetry.telemetry import Telemetry
telemetry = Telemetry("user-token", uuid.uuid4(), uuid.uuid4())
daemon._import_shared_modules()
before = set(sys.modules)
thread = threading.Thread(target=utils.send_stored_telemetry_to_dashboard, kwargs={"telemetry": telemetry})
thread.start()
thread.join(60)
print(" ".join(sorted(set(sys.modules) - before)) or "none")
"""


def test_the_upload_thread_imports_no_module_the_daemon_did_not_import_before_it(dashboard, telemetry, tmp_path):
    cache_events(telemetry, 2)
    done = subprocess.run([sys.executable, "-c", UPLOAD_AFTER_START], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ), cwd=tmp_path, check=False)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip().splitlines()[-1] == "none"
    # It ran the whole way: the sign-in, the upload, the cached events deleted.
    assert paths(dashboard) == ["/api/login", "/api/activities"] and cached_labels() == []
