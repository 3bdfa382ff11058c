"""A throw-away PostgreSQL server for store tests, reachable over a Unix socket only.

``postgres_server`` (session scope, so one server per test process: under
pytest-xdist one per worker) starts a server in a temporary folder and stops it
at the end of the run.  A small watchdog process stops it too when the test
process ends any other way (SIGTERM, SIGKILL, a crash), where ``atexit`` never
runs.  Without the server programs the tests that need it are skipped, except
under ``CI=true``, where they fail.  As root every server command runs as the
``postgres`` user, since the server refuses to run as root.
"""

from __future__ import annotations

import atexit
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import uuid

import pytest

USER = "vexo"

# Waits until its standard input reaches its end, which happens when the test
# process that holds the other end is gone, however it ended; then stops the
# server and removes its folder.
_WATCHDOG = """
import shutil, subprocess, sys
*stop, folder = sys.argv[1:]
sys.stdin.buffer.read()
try:
    subprocess.run(stop, cwd=folder, capture_output=True, timeout=120)
finally:
    shutil.rmtree(folder, ignore_errors=True)
"""


def find_program(name: str) -> str | None:
    found = shutil.which(name)
    if found:
        return found
    for folder in sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=_major, reverse=True):
        path = os.path.join(folder, name)
        if os.access(path, os.X_OK):
            return path
    return None


def _major(folder: str) -> int:
    match = re.search(r"/(\d+)/bin$", folder)
    return int(match.group(1)) if match else 0


def unavailable(reason: str):
    """Skip, or fail under CI, where the server must be there."""
    if os.environ.get("CI", "").lower() == "true":
        pytest.fail(f"PostgreSQL tests cannot run: {reason}")
    pytest.skip(f"PostgreSQL not available: {reason}")


class PostgresServer:
    def __init__(self, initdb: str, pg_ctl: str):
        self.initdb = initdb
        self.pg_ctl = pg_ctl
        self.folder = tempfile.mkdtemp(prefix="vexo-pg-")
        self.data = os.path.join(self.folder, "data")
        self.log = os.path.join(self.folder, "log")
        self.as_root = os.geteuid() == 0
        self.running = False
        self._watchdog: subprocess.Popen | None = None

    def _command(self, *command: str) -> tuple[str, ...]:
        return ("runuser", "-u", "postgres", "--", *command) if self.as_root else command

    def _run(self, *command: str) -> None:
        command = self._command(*command)
        result = subprocess.run(command, cwd=self.folder, capture_output=True, text=True, timeout=120)
        if result.returncode != 0:
            raise RuntimeError(f"{' '.join(command)} failed:\n{result.stdout}\n{result.stderr}")

    def start(self) -> None:
        if self.as_root:
            shutil.chown(self.folder, user="postgres", group="postgres")
        self._run(self.initdb, "-D", self.data, "-U", USER, "-A", "trust")
        self.options = options = f"-c listen_addresses='' -k {self.folder} -c fsync=off"
        stop = self._command(self.pg_ctl, "-D", self.data, "-m", "immediate", "stop")
        # Started first, in a session of its own (a signal to the test
        # process's group leaves it running), so no server can outlive us.
        self._watchdog = subprocess.Popen(
            [sys.executable, "-c", _WATCHDOG, *stop, self.folder], stdin=subprocess.PIPE, start_new_session=True
        )
        self._run(self.pg_ctl, "-D", self.data, "-l", self.log, "-w", "-o", options, "start")
        self.running = True

    def stop_server(self) -> None:
        """Shut the server down as an administrator's fast stop does (sessions are ended); ``start_server`` brings it back."""
        self._run(self.pg_ctl, "-D", self.data, "-m", "fast", "stop")

    def start_server(self) -> None:
        """Start the server again after ``stop_server``, on the same socket folder and data."""
        self._run(self.pg_ctl, "-D", self.data, "-l", self.log, "-w", "-o", self.options, "start")

    def stop(self) -> None:
        if self.running:
            self.running = False
            try:
                self._run(self.pg_ctl, "-D", self.data, "-m", "immediate", "stop")
            except (RuntimeError, subprocess.TimeoutExpired):
                pass
        if self._watchdog is not None:
            watchdog, self._watchdog = self._watchdog, None
            watchdog.stdin.close()
            try:
                watchdog.wait(timeout=120)
            except subprocess.TimeoutExpired:
                watchdog.kill()
        shutil.rmtree(self.folder, ignore_errors=True)

    def dsn(self, database: str) -> str:
        return f"postgresql+psycopg://{USER}@/{database}?host={self.folder}"

    def create_database(self, prefix: str) -> str:
        """A new, empty database; returns its SQLAlchemy URL."""
        import psycopg

        name = re.sub(r"[^a-z0-9_]", "_", prefix.lower())[:40] + "_" + uuid.uuid4().hex[:8]
        with psycopg.connect(host=self.folder, user=USER, dbname="postgres", autocommit=True) as conn:
            conn.execute(f'CREATE DATABASE "{name}"')
        return self.dsn(name)

    def password_user(self, name: str, password: str) -> str:
        """A role ``name`` that must sign in with ``password`` (every other role is trusted); returns ``name``."""
        import psycopg

        with psycopg.connect(host=self.folder, user=USER, dbname="postgres", autocommit=True) as conn:
            exists = conn.execute("SELECT 1 FROM pg_roles WHERE rolname = %s", (name,)).fetchone()
            if exists is None:
                conn.execute(f"CREATE ROLE \"{name}\" LOGIN PASSWORD '{password}'")
        hba = os.path.join(self.data, "pg_hba.conf")
        rule = f"local all {name} scram-sha-256\n"
        with open(hba, encoding="utf-8") as file:
            rules = file.read()
        if rule not in rules:
            # The first matching line decides: this one goes before the trusting ones.
            with open(hba, "w", encoding="utf-8") as file:
                file.write(rule + rules)
            self._run(self.pg_ctl, "-D", self.data, "reload")
        return name

    def reset_database(self, dsn: str) -> None:
        """Drop everything a test left in the database's public schema."""
        import psycopg
        from sqlalchemy.engine import make_url

        database = make_url(dsn).database
        with psycopg.connect(host=self.folder, user=USER, dbname=database, autocommit=True) as conn:
            # A connection the test left open would block the drop.
            conn.execute(
                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                " WHERE datname = current_database() AND pid <> pg_backend_pid()"
            )
            conn.execute("DROP SCHEMA public CASCADE")
            conn.execute("CREATE SCHEMA public")


@pytest.fixture(scope="session")
def postgres_server():
    initdb, pg_ctl = find_program("initdb"), find_program("pg_ctl")
    if initdb is None or pg_ctl is None:
        unavailable("initdb/pg_ctl not found")
    try:
        import psycopg  # noqa: F401
    except ImportError:
        unavailable("the psycopg driver is not installed")
    server = PostgresServer(initdb, pg_ctl)
    atexit.register(server.stop)
    try:
        server.start()
    except (RuntimeError, OSError, LookupError, subprocess.TimeoutExpired) as error:
        server.stop()
        unavailable(str(error))
    yield server
    server.stop()
