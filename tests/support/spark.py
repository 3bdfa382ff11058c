"""The one Spark session of a test run (one per pytest-xdist worker), started when a test first asks.

``spark`` (session scope) is a local[2] session with two shuffle partitions, ANSI
arithmetic set explicitly, Arrow transfers, UTC times, no UI and its driver on the
loopback interface. A worker whose tests never ask starts no JVM. Without Java the tests
that need it are skipped, except under ``CI=true``, where they fail. Tests never make,
stop or reconfigure a session of their own; a module that persists frames clears the
cache when it ends (``clear_cache``).

A test interrupted inside a call to the JVM (pytest-timeout's failure is raised wherever the
test is, most often while py4j waits for an answer) spoils only itself: the connection that
call used is closed, so the JVM's late answer is never read as the answer to the next test's
call, and the jobs the call left running are cancelled when the test ends
(``after_interrupted_calls``).
"""

from __future__ import annotations

import contextlib
import os

import pytest

MASTER = "local[2]"
SHUFFLE_PARTITIONS = 2

_started = []
# The calls to the JVM interrupted since the last clean-up (how many).
_interrupted = []


def unavailable(reason: str):
    """Skip, or fail under CI, where Spark must run."""
    if os.environ.get("CI", "").lower() == "true":
        pytest.fail(f"Spark tests cannot run: {reason}")
    pytest.skip(f"Spark not available: {reason}")


@contextlib.contextmanager
def ansi_mode(session, enabled: bool):
    """Run the block with ANSI arithmetic on or off; the session's own setting is back afterwards."""
    before = session.conf.get("spark.sql.ansi.enabled")
    session.conf.set("spark.sql.ansi.enabled", "true" if enabled else "false")
    try:
        yield
    finally:
        session.conf.set("spark.sql.ansi.enabled", before)


def clear_cache() -> None:
    """Drop every frame the run's session holds in its cache (nothing when no session started)."""
    for session in _started:
        session.catalog.clearCache()


def _close_connections_on_interrupt() -> None:
    """Have a py4j connection that a `BaseException` other than an `Exception` (a test's time-out, an
    interrupt) stops mid-call close itself: its answer would otherwise come later, read by the next call on
    that connection as its own (py4j does so itself for `KeyboardInterrupt` alone). The next call opens a
    new connection."""
    from py4j.clientserver import ClientServerConnection

    send = ClientServerConnection.send_command
    if getattr(send, "closes_on_interrupt", False):
        return

    def send_command(self, command):
        try:
            return send(self, command)
        except Exception:
            raise
        except BaseException:
            _interrupted.append(command[:1])
            with contextlib.suppress(Exception):
                self.close(reset=True)
            raise

    send_command.closes_on_interrupt = True
    ClientServerConnection.send_command = send_command


def after_interrupted_calls() -> bool:
    """Cancel the jobs of the calls interrupted since the last time (their JVM work goes on otherwise, and
    the next test waits behind it); whether there were any."""
    if not _interrupted:
        return False
    _interrupted.clear()
    for session in _started:
        with contextlib.suppress(Exception):
            session.sparkContext.cancelAllJobs()
    return True


@pytest.fixture(scope="session")
def spark():
    try:
        from vexo_lanthor.spark._session import build_session, java_missing
    except ImportError as error:
        unavailable(f"PySpark cannot be imported ({error})")
    reason = java_missing()
    if reason is not None:
        unavailable(reason)
    _close_connections_on_interrupt()
    try:
        session = build_session(MASTER, "vexo-lanthor-tests", shuffle_partitions=SHUFFLE_PARTITIONS)
    except Exception as error:  # noqa: BLE001 - any start-up failure means no Spark here
        unavailable(f"the session did not start ({type(error).__name__}: {error})")
    session.sparkContext.setLogLevel("OFF")
    _started.append(session)
    yield session
    _started.remove(session)
    session.stop()
