"""A snapshot create that fails stores no snapshot, on SQLite and PostgreSQL: a retry stores one, not two.

The failure comes where a user meets it: a later handler of the create raising (its histograms, its data
profiles), the store's connection dying in one of them (a PostgreSQL backend terminated), the answer of
the row's own commit lost after the server carried it out, and the removal of the row failing too.
"""

import numpy as np
import pandas as pd
import pytest
from sqlalchemy import text
from sqlalchemy.exc import OperationalError

from support.analysis_store import backend, db, pg_database, postgres_server, store_dsn  # noqa: F401
from vexo_lanthor.core import charting
from vexo_lanthor.core.datasets import SimpleDatasetBuilder
from vexo_lanthor.core.db import handlers
from vexo_lanthor.core.db.models import SnapshotRecord
from vexo_lanthor.core.projects import Project


class Boom(Exception):
    pass


def _dataset():
    frame = pd.DataFrame({"a": np.arange(12.0), "y": np.arange(12) % 2})
    return SimpleDatasetBuilder.dataset(frame, label="y")


def _stored(db, name="s"):
    db.rollback()
    return db.query(SnapshotRecord).filter(SnapshotRecord.name == name).count()


def _lost_connection(db, store_dsn):
    """The store's connection dies under the running statement: a terminated backend on PostgreSQL, a
    dropped connection's error on SQLite."""
    if store_dsn.startswith("postgresql"):
        db.execute(text("SELECT pg_terminate_backend(pg_backend_pid())"))
        db.execute(text("SELECT 1"))
    raise OperationalError("SELECT 1", {}, Exception("server closed the connection unexpectedly"),
                           connection_invalidated=True)


def _fail_histograms(monkeypatch, db, store_dsn, how):
    def failing(dataset):
        if how == "raises":
            raise Boom("histograms")
        _lost_connection(db, store_dsn)

    monkeypatch.setattr(charting, "generate_summary_histograms", failing)


def _fail_profiles(monkeypatch, db, store_dsn, how):
    def failing(dataset):
        if how == "raises":
            raise Boom("profile")
        _lost_connection(db, store_dsn)

    monkeypatch.setattr(charting, "generate_data_profile", failing)


class _AnswerLost:
    """The session registry, except that its first commit is carried out and then reported as failed."""

    def __init__(self, registry):
        self._registry, self.lost = registry, False

    def __getattr__(self, name):
        return getattr(self._registry, name)

    def commit(self):
        self._registry.commit()
        if not self.lost:
            self.lost = True
            raise OperationalError("COMMIT", {}, Exception("connection reset by peer"), connection_invalidated=True)


def _lose_the_commit_answer(monkeypatch, db, store_dsn, how):
    lossy = _AnswerLost(db)
    monkeypatch.setattr(handlers, "get_session", lambda: lossy)


FAILURES = {"histograms": _fail_histograms, "data profiles": _fail_profiles,
            "commit answer lost": _lose_the_commit_answer}


# A lost answer is a connection's fault only.
CASES = [(where, how) for where in FAILURES for how in ("raises", "connection dies")
         if not (where == "commit answer lost" and how == "raises")]


@pytest.mark.parametrize("where, how", CASES, ids=[f"{where}, {how}" for where, how in CASES])
def test_a_failed_create_stores_no_snapshot_and_a_retry_stores_one(db, store_dsn, monkeypatch, where, how):
    project = Project("creates")
    with monkeypatch.context() as failing:
        FAILURES[where](failing, db, store_dsn, how)
        with pytest.raises((Boom, OperationalError)):
            project.snapshots.create(name="s", dataset=_dataset(), model=None, generate_data_profiles=True)
    assert _stored(db) == 0
    # The retry, with the store answering again, stores the one snapshot.
    snapshot = project.snapshots.create(name="s", dataset=_dataset(), model=None)
    assert snapshot.id is not None and _stored(db) == 1
    assert [found.id for found in project.snapshots.get_all()] == [snapshot.id]


def test_a_row_that_could_not_be_removed_is_removed_by_the_next_create(db, store_dsn, monkeypatch):
    project = Project("creates")
    real = handlers._withdraw_rows
    lossy = _AnswerLost(db)

    def removal(session):
        if lossy.lost:
            raise OperationalError("DELETE", {}, Exception("database is locked"))
        return real(session)

    with monkeypatch.context() as failing:
        failing.setattr(handlers, "get_session", lambda: lossy)
        failing.setattr(handlers, "_withdraw_rows", removal)
        failing.setattr(handlers, "SNAPSHOT_WITHDRAW_RETRY_SECONDS", 0.0)
        with pytest.raises(OperationalError):
            project.snapshots.create(name="s", dataset=_dataset(), model=None)
        assert _stored(db) == 1
    snapshot = project.snapshots.create(name="s", dataset=_dataset(), model=None)
    assert _stored(db) == 1 and [found.id for found in project.snapshots.get_all()] == [snapshot.id]


# A create whose process is killed right after one of its commits, run in a child process: the event each
# commit publishes, and a test of the row it published (a snapshot's row is its own kind of record).
KILL_POINTS = {
    "histograms": ("SUMMARY_CREATED", "True"),
    "data profile": ("DATA_PROFILE_CREATED", "True"),
    "snapshot row": ("DB_RECORD_CREATED", "type(row).__name__ == 'SnapshotRecord'"),
}
KILLED_CREATE = """\
import os, signal
import numpy as np, pandas as pd
from vexo_lanthor.core.datasets import SimpleDatasetBuilder
from vexo_lanthor.core.db.events import Events, add_global_handler
from vexo_lanthor.core.projects import Project

def killer(event, row=None, *rest):
    if event is Events.{event} and ({test}):
        os.kill(os.getpid(), signal.SIGKILL)

project = Project("creates")
frame = pd.DataFrame({{"a": np.arange(12.0), "y": np.arange(12) % 2}})
add_global_handler(killer)
project.snapshots.create(name="s", dataset=SimpleDatasetBuilder.dataset(frame, label="y"), model=None,
                         generate_data_profiles=True)
"""


def _whole(db, checksum):
    """Whether the store holds the histograms and the profile of the data of checksum `checksum`."""
    from vexo_lanthor.core.db.models import ChartSubmission, DataFeatureProfile

    db.rollback()
    return (db.query(ChartSubmission).filter(ChartSubmission.hash == checksum).count() == 1
            and db.query(DataFeatureProfile).filter(DataFeatureProfile.hash == checksum).count() > 0)


@pytest.mark.parametrize("point", KILL_POINTS)
def test_a_create_killed_after_any_of_its_commits_stores_a_whole_snapshot_or_none(db, store_dsn, point):
    import signal
    import subprocess
    import sys

    event, test = KILL_POINTS[point]
    project = Project("creates")
    killed = subprocess.run([sys.executable, "-c", KILLED_CREATE.format(event=event, test=test)],
                            capture_output=True, text=True, timeout=600)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    checksum = _dataset().overall_checksum
    left = _stored(db)
    assert left in (0, 1) and (left == 0 or _whole(db, checksum))
    # The retry finds what the killed create stored and stores the snapshot once more, whole.
    snapshot = project.snapshots.create(name="s", dataset=_dataset(), model=None, generate_data_profiles=True)
    assert _stored(db) == left + 1 and _whole(db, checksum)
    assert snapshot in project.snapshots.get_all()
    if point != "snapshot row":
        assert left == 0


def test_a_create_that_fails_before_storing_stores_nothing_and_keeps_the_error(db, monkeypatch):
    def refuse(*args, **kwargs):
        raise Boom("no row")

    monkeypatch.setattr(handlers, "generate_shortuuid", refuse)
    with pytest.raises(Boom, match="no row"):
        Project("creates").snapshots.create(name="s", dataset=_dataset(), model=None)
    assert _stored(db) == 0
