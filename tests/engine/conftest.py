"""A loopback stand-in for the hosted dashboard, shared by the client and telemetry tests, and fresh engine stores."""

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
from support.postgres import postgres_server  # noqa: F401  (fixture)


class DashboardStandIn:
    """Answers /api/login, /api/activities and /api/daemon_errors on 127.0.0.1 and records each request.

    ``replies`` maps a path to (status, body bytes); ``hold`` makes a path wait
    for its event before answering.
    """

    def __init__(self):
        self.requests = []
        self.replies = {
            "/api/login": (200, b'{"accessToken": "key-1"}'),
            "/api/activities": (201, b'{"received": true}'),
            "/api/daemon_errors": (200, b"{}"),
        }
        self.hold: dict[str, threading.Event] = {}
        # Extra reply headers per path.
        self.headers: dict[str, dict[str, str]] = {}
        stand_in = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("content-length") or 0))
                stand_in.requests.append((self.path, dict(self.headers), body))
                if self.path in stand_in.hold:
                    stand_in.hold[self.path].wait(10)
                status, reply = stand_in.replies.get(self.path, (404, b""))
                self.send_response(status)
                for name, value in stand_in.headers.get(self.path, {}).items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def bodies(self, path):
        return [json.loads(body) for p, _h, body in self.requests if p == path]

    def stop(self):
        for event in self.hold.values():
            event.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def dashboard(monkeypatch):
    """A running stand-in, configured as the dashboard with a login account."""
    stand_in = DashboardStandIn()
    monkeypatch.setenv("DASHBOARD_BASE_URL", stand_in.url)
    monkeypatch.setenv("DASHBOARD_LOGIN_EMAIL", "robot@example.com")
    monkeypatch.setenv("DASHBOARD_LOGIN_PASSWORD", "not-a-real-password")
    yield stand_in
    stand_in.stop()


def _engine_store_on(monkeypatch, dsn):
    """Point the engine store at ``dsn``, migrated with the packaged migrations on first use; yields, then disposes."""
    from sqlalchemy.orm import scoped_session

    from vexo_lanthor.engine.db import db

    monkeypatch.setenv("VEXO_DSN", dsn)
    for name, value in (("_dsn", None), ("_engine", None), ("_scoped_session", None), ("__migrated", False)):
        monkeypatch.setattr(db, name, value)
    yield
    if isinstance(db._scoped_session, scoped_session):
        db._scoped_session.remove()
    if db._engine is not None:
        db._engine.dispose()


@pytest.fixture
def fresh_engine_store(tmp_path, monkeypatch):
    """A new engine store on its own SQLite file, migrated with the packaged migrations on first use."""
    yield from _engine_store_on(monkeypatch, f"sqlite:///{tmp_path / 'engine.db'}")


@pytest.fixture(scope="module")
def engine_pg_database(request, postgres_server):  # noqa: F811
    return postgres_server.create_database("engine_" + request.module.__name__.rsplit(".", 1)[-1])


@pytest.fixture(params=["sqlite", "postgresql"])
def engine_store_on_each_backend(request, tmp_path, monkeypatch):
    """The store `fresh_engine_store` makes, on SQLite and on the module's PostgreSQL database (emptied after)."""
    if request.param == "sqlite":
        yield from _engine_store_on(monkeypatch, f"sqlite:///{tmp_path / 'engine.db'}")
        return
    dsn = request.getfixturevalue("engine_pg_database")
    yield from _engine_store_on(monkeypatch, dsn)
    request.getfixturevalue("postgres_server").reset_database(dsn)
