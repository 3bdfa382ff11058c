"""The scan bracket: events, stored scan records and the three result tables, also when the work fails."""

import logging
from types import SimpleNamespace

import pytest

from vexo_lanthor.core.db.events import Events, add_global_handler, remove_global_handler
from vexo_lanthor.core.db.models import ScanRecord, ScanStatus
from vexo_lanthor.core.issues import DEFAULT_ISSUE_LIMIT as ISSUES_LIMIT
from vexo_lanthor.core.issues import IssueAggregate, Segment
from vexo_lanthor.core.snapshots import scan_bracket
from vexo_lanthor.core.snapshots.snapshot_scans import AbstractSnapshotScan
from vexo_lanthor.core.snapshots.snapshot_scans.abstract_scan import DEFAULT_ISSUE_LIMIT, output_to_dataframe
from vexo_lanthor.core.snapshots.snapshot_scans.scan_results import ScanResult
from vexo_lanthor.core.snapshots.types import SnapshotScanType

SEGMENT_COLUMNS = ["name", "business_rule", "mask", "tags", "is_global", "number_of_samples",
                   "total_number_of_samples", "raw_business_rule", "parent_segment_business_rule"]


@pytest.fixture
def scan_events():
    seen = []

    def record(event, *args):
        if event in (Events.SCAN_STARTED, Events.SCAN_EXECUTION_FINISHED, Events.SCAN_FINISHED):
            seen.append((event, args))

    add_global_handler(record)
    yield seen
    remove_global_handler(record)


SNAPSHOT = SimpleNamespace(id="snapshot-1")


def make_scan(execute, calls=None):
    calls = [] if calls is None else calls

    class StandIn(AbstractSnapshotScan):
        @classmethod
        def execute(cls, snapshot, **kwargs):
            calls.append(("execute", snapshot, kwargs))
            return execute(snapshot=snapshot, **kwargs)

        @classmethod
        def get_scan_type(cls):
            calls.append(("type",))
            return SnapshotScanType.BIAS_METRICS

        @classmethod
        def get_scan_name(cls):
            calls.append(("name",))
            return "scan_stand_in"

        @classmethod
        def get_description(cls):
            return "a stand-in"

        @classmethod
        def get_scan_parameters(cls):
            return {}

    return StandIn


def one_segment_result(**_):
    segment = Segment(name="gender == 'f'", business_rule="`gender` == 'f'", mask=[True, False, True], tags={"bias"})
    aggregate = IssueAggregate(name="gap", threshold=(0.0, 5.0))
    return ScanResult(segments=[segment], issues=[], aggregate_issues=[aggregate], metrics={"accuracy": 0.75})


def stored_scans(store):
    store.expire_all()
    return store.query(ScanRecord).all()


def test_a_finished_scan_gives_the_tables_and_is_stored_completed(store, scan_events):
    calls = []
    segments, issues, aggregates = make_scan(one_segment_result, calls).scan(snapshot=SNAPSHOT, threshold=0.1)

    assert list(segments.columns) == SEGMENT_COLUMNS and len(segments) == 1
    assert segments.loc[0, "tags"] == {"bias"}
    assert issues.shape == (0, 0) and len(aggregates) == 1
    assert [event for event, _ in scan_events] == [Events.SCAN_STARTED, Events.SCAN_EXECUTION_FINISHED]
    started, finished = scan_events[0][1], scan_events[1][1]
    assert started[0] is SNAPSHOT and started[2] is SnapshotScanType.BIAS_METRICS
    assert finished[1] is started[1]["scan"] and finished[3] == "scan_stand_in"
    assert [c[0] for c in calls] == ["type", "execute", "name"]
    assert calls[1][1:] == (SNAPSHOT, {"threshold": 0.1})

    (scan,) = stored_scans(store)
    assert scan.status is ScanStatus.COMPLETED and scan.end_time is not None
    assert [(m.name, m.value) for m in scan.metrics] == [("accuracy", 0.75)]


class Boom(Exception):
    pass


def failing(**_):
    raise Boom("execute failed")


def unstorable(**_):
    # The finished handler refuses a metric value it cannot store.
    return ScanResult(segments=[], issues=[], aggregate_issues=[], metrics={"accuracy": "high"})


@pytest.mark.parametrize("work, error", [(failing, Boom), (unstorable, ValueError)])
def test_a_scan_whose_work_raises_is_stored_failed_and_the_caller_gets_the_error(store, scan_events, work, error):
    with pytest.raises(error):
        make_scan(work).scan(snapshot=SNAPSHOT)

    (scan,) = stored_scans(store)
    assert scan.status is ScanStatus.FAILED and scan.end_time is not None
    assert [event for event, _ in scan_events][0] == Events.SCAN_STARTED
    if work is failing:
        assert len(scan_events) == 1


def test_a_failing_scan_started_handler_after_the_record_was_made_marks_the_scan_failed(store):
    def late_handler(event, *args):
        if event is Events.SCAN_STARTED:
            raise Boom("late handler")

    calls = []
    add_global_handler(late_handler)
    try:
        with pytest.raises(Boom, match="late handler"):
            make_scan(one_segment_result, calls).scan(snapshot=SNAPSHOT)
    finally:
        remove_global_handler(late_handler)
    (scan,) = stored_scans(store)
    assert scan.status is ScanStatus.FAILED and scan.end_time is not None
    assert [c[0] for c in calls] == ["type"]


def test_a_failing_failure_mark_is_logged_and_the_original_error_wins(store, monkeypatch, caplog):
    def broken_mark(_record):
        raise RuntimeError("store is gone")

    monkeypatch.setattr(scan_bracket, "scan_failed", broken_mark)
    with caplog.at_level(logging.WARNING, logger=scan_bracket.__name__):
        with pytest.raises(Boom, match="execute failed"):
            make_scan(failing).scan(snapshot=SNAPSHOT)
    assert "Could not mark the scan as failed" in caplog.text


def test_output_to_dataframe_reads_members_by_name():
    empty = ScanResult(segments=[], issues=[], aggregate_issues=[], metrics={"accuracy": 0.5})
    assert all(table.shape == (0, 0) for table in output_to_dataframe(empty))
    with pytest.raises(AttributeError):
        output_to_dataframe(([], [], []))


def test_the_issue_limit_is_the_issue_models_constant_and_scans_are_abstract():
    assert DEFAULT_ISSUE_LIMIT is ISSUES_LIMIT == 10000
    with pytest.raises(TypeError):
        AbstractSnapshotScan()
