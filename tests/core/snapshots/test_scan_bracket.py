"""The bracket of pipeline-running scans: a scan whose work raises is stored FAILED, on SQLite and PostgreSQL."""

import logging
import threading

import numpy as np
import pandas as pd
import pytest
from sqlalchemy import text
from sqlalchemy.exc import OperationalError

from support.analysis_store import backend, db, pg_database, postgres_server, store_dsn  # noqa: F401
from vexo_lanthor.core.datasets import SimpleDatasetBuilder
from vexo_lanthor.core.db import handlers
from vexo_lanthor.core.db.events import Events, add_global_handler, remove_global_handler
from vexo_lanthor.core.db.models import ScanRecord, ScanStatus
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.pipelines.step import Step
from vexo_lanthor.core.projects import Project
from vexo_lanthor.core.snapshots import scan_bracket
from vexo_lanthor.core.snapshots.scan_bracket import ScanBracket
from vexo_lanthor.core.snapshots.types import SnapshotScanType


class Boom(Exception):
    pass


@pytest.fixture
def snapshot(db):
    frame = pd.DataFrame({"a": np.arange(12.0), "y": np.arange(12) % 2})
    return Project("bracket").snapshots.create(name="s", dataset=SimpleDatasetBuilder.dataset(frame, label="y"),
                                               model=None)


def stored_scans(db):
    db.expire_all()
    return [(row.name, row.status, row.end_time is not None) for row in db.query(ScanRecord).order_by(ScanRecord.name)]


class Nothing(Step):
    def execute(self, log, pipeline, **kwargs):
        pass


def finished_pipeline():
    pipeline = Pipeline(name="done", steps=[Nothing()])
    pipeline.run()
    return pipeline


def test_a_finished_scan_is_completed(db, snapshot):
    with ScanBracket(snapshot, SnapshotScanType.DATA_ISSUES) as bracket:
        bracket.finish(bracket.record, [finished_pipeline()], "scan_data_issues")
    assert stored_scans(db) == [("Scan 1", ScanStatus.COMPLETED, True)]


def test_an_error_in_the_work_marks_the_scan_failed_and_reaches_the_caller_unchanged(db, snapshot):
    error = Boom("pipeline broke")
    with pytest.raises(Boom) as caught:
        with ScanBracket(snapshot, SnapshotScanType.DATA_ISSUES) as bracket:
            assert bracket.record is not None
            raise error
    assert caught.value is error
    assert stored_scans(db) == [("Scan 1", ScanStatus.FAILED, True)]
    # The session stays usable for the next scan.
    with ScanBracket(snapshot, SnapshotScanType.DATA_ISSUES) as bracket:
        bracket.finish(bracket.record, [finished_pipeline()])
    assert stored_scans(db)[1] == ("Scan 2", ScanStatus.COMPLETED, True)


def test_a_failing_scan_finished_handler_marks_the_scan_failed(db, snapshot):
    def broken(event, *args):
        if event is Events.SCAN_FINISHED:
            raise Boom("handler")

    add_global_handler(broken)
    try:
        with pytest.raises(Boom, match="handler"):
            with ScanBracket(snapshot, SnapshotScanType.DATA_ISSUES) as bracket:
                bracket.finish(bracket.record, [finished_pipeline()], "scan_data_issues")
    finally:
        remove_global_handler(broken)
    assert stored_scans(db) == [("Scan 1", ScanStatus.FAILED, True)]


def test_a_failing_handler_of_scan_started_after_the_record_was_made_marks_it_failed(db, snapshot):
    def broken(event, *args):
        if event is Events.SCAN_STARTED:
            raise Boom("late handler")

    add_global_handler(broken)
    try:
        with pytest.raises(Boom):
            with ScanBracket(snapshot, SnapshotScanType.DATA_ISSUES):
                pytest.fail("the block must not run")
    finally:
        remove_global_handler(broken)
    assert stored_scans(db) == [("Scan 1", ScanStatus.FAILED, True)]


def test_an_error_after_finish_leaves_the_stored_scan_as_finished(db, snapshot):
    with pytest.raises(Boom):
        with ScanBracket(snapshot, SnapshotScanType.DATA_ISSUES) as bracket:
            bracket.finish(bracket.record, [finished_pipeline()])
            raise Boom("reading results")
    assert stored_scans(db) == [("Scan 1", ScanStatus.COMPLETED, True)]


def test_a_failing_marking_is_logged_and_the_original_error_wins(db, snapshot, monkeypatch, caplog):
    def refuse(record):
        raise RuntimeError("store is down")

    monkeypatch.setattr(scan_bracket, "scan_failed", refuse)
    with caplog.at_level(logging.WARNING, logger=scan_bracket.__name__):
        with pytest.raises(Boom, match="original"):
            with ScanBracket(snapshot, SnapshotScanType.DATA_ISSUES):
                raise Boom("original")
    assert "Could not mark the scan as failed" in caplog.text
    assert stored_scans(db) == [("Scan 1", ScanStatus.STARTED, False)]


def test_without_a_record_the_key_error_stays_and_nothing_is_marked(monkeypatch, snapshot, db):
    marked = []
    monkeypatch.setattr(scan_bracket, "scan_failed", marked.append)
    monkeypatch.setattr(scan_bracket, "handle_event", lambda *args: None)
    with pytest.raises(KeyError, match="scan"):
        with ScanBracket(snapshot, SnapshotScanType.DATA_ISSUES) as bracket:
            bracket.record
    assert marked == []


def test_finish_passes_the_name_only_when_given(monkeypatch, snapshot):
    published = []
    monkeypatch.setattr(scan_bracket, "handle_event", lambda *args: published.append(args))
    pipelines = ["p"]
    with ScanBracket(snapshot, SnapshotScanType.DATA_ISSUES) as bracket:
        bracket.finish("record", pipelines)
        bracket.finish("record", pipelines, "scan_x")
    started, plain, named = published
    assert started == (Events.SCAN_STARTED, snapshot, bracket.scan_ref, SnapshotScanType.DATA_ISSUES)
    assert plain == (Events.SCAN_FINISHED, snapshot, "record", pipelines)
    assert named == (Events.SCAN_FINISHED, snapshot, "record", pipelines, "scan_x")
    assert plain[3] is pipelines


@pytest.mark.slow
def test_a_scan_that_a_server_restart_interrupts_is_failed_once_the_server_is_back(
        db, snapshot, store_dsn, postgres_server, caplog):  # noqa: F811
    if not store_dsn.startswith("postgresql"):
        pytest.skip("a server restarts")
    restart = threading.Timer(1.5, postgres_server.start_server)
    try:
        with caplog.at_level(logging.INFO, logger=handlers.__name__):
            with pytest.raises(OperationalError):
                with ScanBracket(snapshot, SnapshotScanType.DATA_ISSUES) as bracket:
                    assert bracket.record is not None
                    postgres_server.stop_server()
                    restart.start()
                    # The scan's next step meets the store while the server is down.
                    db.execute(text("SELECT 1"))
    finally:
        # The server may accept connections, and so take the mark, a moment
        # before the start command returns: only its end is waited for here.
        if restart.ident is not None:
            restart.join()
    # The mark met the server down and asked again until it was back: the scan is FAILED, not STARTED.
    assert "did not answer while marking scan" in caplog.text
    assert "Could not mark" not in caplog.text
    assert stored_scans(db) == [("Scan 1", ScanStatus.FAILED, True)]
