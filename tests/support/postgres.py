"""A throw-away PostgreSQL server for store tests, reachable over a Unix socket only.

``postgres_server`` (session scope) starts one server in a temporary folder and
stops it at the end of the run (also via ``atexit``).  Without the server
programs the tests that need it are skipped, except under ``CI=true``, where
they fail.  As root every server command runs as the ``postgres`` user, since
the server refuses to run as root.
"""

from __future__ import annotations

import atexit
import glob
import os
import re
import shutil
import subprocess
import tempfile
import uuid

import pytest

USER = "vexo"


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

    def _run(self, *command: str) -> None:
        if self.as_root:
            command = ("runuser", "-u", "postgres", "--", *command)
        result = subprocess.run(command, cwd=self.folder, capture_output=True, text=True, timeout=120)
        if result.returncode != 0:
            raise RuntimeError(f"{' '.join(command)} failed:\n{result.stdout}\n{result.stderr}")

    def start(self) -> None:
        if self.as_root:
            shutil.chown(self.folder, user="postgres", group="postgres")
        self._run(self.initdb, "-D", self.data, "-U", USER, "-A", "trust")
        options = f"-c listen_addresses='' -k {self.folder} -c fsync=off"
        self._run(self.pg_ctl, "-D", self.data, "-l", self.log, "-w", "-o", options, "start")
        self.running = True

    def stop(self) -> None:
        if self.running:
            self.running = False
            try:
                self._run(self.pg_ctl, "-D", self.data, "-m", "immediate", "stop")
            except (RuntimeError, subprocess.TimeoutExpired):
                pass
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
