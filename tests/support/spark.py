"""The one Spark session of a test run (one per pytest-xdist worker), started when a test first asks.

``spark`` (session scope) is a local[2] session with two shuffle partitions, ANSI
arithmetic set explicitly, Arrow transfers, UTC times, no UI and its driver on the
loopback interface. A worker whose tests never ask starts no JVM. Without Java the tests
that need it are skipped, except under ``CI=true``, where they fail. Tests never make,
stop or reconfigure a session of their own; a module that persists frames clears the
cache when it ends (``clear_cache``).
"""

from __future__ import annotations

import contextlib
import os

import pytest

MASTER = "local[2]"
SHUFFLE_PARTITIONS = 2

_started = []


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


@pytest.fixture(scope="session")
def spark():
    try:
        from vexo_lanthor.spark._session import build_session, java_missing
    except ImportError as error:
        unavailable(f"PySpark cannot be imported ({error})")
    reason = java_missing()
    if reason is not None:
        unavailable(reason)
    try:
        session = build_session(MASTER, "vexo-lanthor-tests", shuffle_partitions=SHUFFLE_PARTITIONS)
    except Exception as error:  # noqa: BLE001 - any start-up failure means no Spark here
        unavailable(f"the session did not start ({type(error).__name__}: {error})")
    session.sparkContext.setLogLevel("OFF")
    _started.append(session)
    yield session
    _started.remove(session)
    session.stop()
