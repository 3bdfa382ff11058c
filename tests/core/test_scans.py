"""Stored scans read back through plain objects shaped like the analysis store's rows."""

import dataclasses
import enum
import math
from datetime import datetime, timezone
from types import SimpleNamespace

import pytest

from vexo_lanthor.core.scans import Aggregate, Scan, ScanIssue, ScanSegment, populate_record


class Status(enum.Enum):
    # Stands in for the store's ScanStatus: only the member's identity matters here.
    STARTED = "started"
    COMPLETED = "completed"


def segment_row(name):
    return SimpleNamespace(id=1, scan_id="s", parent_id=None, name=name, business_rule="all",
                           volume=10.0, volume_percent_total=1.0, metric_tag=":all:")


def issue_row(name):
    return SimpleNamespace(id=1, scan_id="s", segment_id=1, issue=name, feature="age", metric="acc",
                           metric_value=math.nan, measure=None, measure_value=math.nan,
                           lower_threshold=0.0, upper_threshold=1.0, value="", record="")


def aggregate_row(name):
    return SimpleNamespace(id=1, scan_id="s", params={}, issue_name=name, feature_count=1.0,
                           segment_count=1.0, issues_tested_count=3.0, issues_found_count=1.0,
                           metric="acc", measure=None, lower_threshold=0.0, upper_threshold=1.0)


def scan_row(segments=(), issues=(), aggregates=(), status=Status.COMPLETED, end_time=None):
    return SimpleNamespace(
        id="abc", name="accuracy", created=datetime(2024, 1, 1, tzinfo=timezone.utc), modified=None,
        start_time=datetime(2024, 1, 1, tzinfo=timezone.utc), end_time=end_time, status=status, log="",
        meta={"k": 1}, type=SimpleNamespace(id=3, name="accuracy_metrics"), scantype_id=3,
        segments=list(segments), issues=list(issues), issuesaggregate=list(aggregates),
    )


def test_empty_scan():
    row = scan_row(status=Status.STARTED)
    scan = Scan.from_record(row)
    assert (scan.segments, scan.issues, scan.aggregates) == ([], [], [])
    assert scan.status is Status.STARTED and scan.end_time is None and scan.modified is None
    assert scan.meta is row.meta
    assert scan.type == "accuracy_metrics"


def test_related_rows_in_row_order():
    row = scan_row(
        segments=[segment_row("b"), segment_row("a")],
        issues=[issue_row("drift")],
        aggregates=[aggregate_row(n) for n in ("x", "y", "z")],
    )
    scan = Scan.from_record(row)
    assert [s.name for s in scan.segments] == ["b", "a"]
    assert scan.issues == [ScanIssue("drift", "age", "acc", math.nan, None, math.nan, 0.0, 1.0, "", "")]
    assert [a.issue_name for a in scan.aggregates] == ["x", "y", "z"]
    assert scan.aggregates[0].issues_tested_count == 3.0
    assert isinstance(scan.aggregates[0].issues_tested_count, float)


def test_same_row_gives_equal_frozen_scans():
    row = scan_row(issues=[issue_row("drift")])
    first, second = Scan.from_record(row), Scan.from_record(row)
    assert first == second
    for field in dataclasses.fields(Scan):
        with pytest.raises(dataclasses.FrozenInstanceError):
            setattr(first, field.name, None)


def test_subclass_from_record():
    class MyScan(Scan):
        pass

    assert type(MyScan.from_record(scan_row())) is MyScan


def test_segment_hashable_scan_not():
    assert len({populate_record(ScanSegment, segment_row("a")), populate_record(ScanSegment, segment_row("a"))}) == 1
    with pytest.raises(TypeError):
        hash(Scan.from_record(scan_row()))


def test_extra_property_wins_and_row_attribute_is_not_read():
    row = segment_row("a")
    del row.metric_tag
    record = populate_record(ScanSegment, row, metric_tag=":x:", name="override")
    assert record == ScanSegment("override", "all", 10.0, 1.0, ":x:")


def test_populate_record_errors():
    with pytest.raises(TypeError):
        populate_record(ScanSegment, segment_row("a"), not_a_field=1)
    with pytest.raises(AttributeError):
        populate_record(Aggregate, SimpleNamespace(issue_name="x"))
    with pytest.raises(TypeError):
        populate_record(dict, segment_row("a"))


def test_scan_without_type_fails():
    row = scan_row()
    row.type = None
    with pytest.raises(AttributeError):
        Scan.from_record(row)
