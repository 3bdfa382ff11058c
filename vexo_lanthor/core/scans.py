"""Objects to represent scan results to the end user

Plain immutable copies of a stored scan and of its segments, issues and
aggregates, read back from the analysis store by the snapshots' `get_all_scans`.
"""

from __future__ import annotations

from dataclasses import dataclass, fields
from datetime import datetime
from typing import TYPE_CHECKING, Any

from vexo_lanthor.core._records import fields_equal

if TYPE_CHECKING:
    from vexo_lanthor.core.db.models.scan import ScanStatus


@dataclass(frozen=True)
class ScanSegment:
    name: str
    business_rule: str
    volume: float
    volume_percent_total: float
    metric_tag: str

    __eq__ = fields_equal


@dataclass(frozen=True)
class ScanIssue:
    issue: str
    feature: str
    metric: str
    metric_value: float
    measure: str
    measure_value: float
    lower_threshold: float
    upper_threshold: float
    value: str
    record: str

    __eq__ = fields_equal


@dataclass(frozen=True)
class Aggregate:
    issue_name: str
    feature_count: float
    segment_count: float
    issues_tested_count: float
    issues_found_count: float
    metric: str
    measure: str
    lower_threshold: float
    upper_threshold: float

    __eq__ = fields_equal


def populate_record(record_type, record, **extra_properties):
    """Populate dataclass records from a sqlalchemy record

    Every field of ``record_type`` is read from the same-named attribute of
    ``record``, except the fields given in ``extra_properties``, whose values
    are used instead (the row's attribute is then never read).
    """
    values = {
        each.name: getattr(record, each.name)
        for each in fields(record_type)
        if each.name not in extra_properties
    }
    values.update(extra_properties)
    return record_type(**values)


@dataclass(frozen=True)
class Scan:
    id: str
    name: str
    created: datetime
    modified: datetime
    start_time: datetime
    end_time: datetime
    status: ScanStatus
    log: str
    meta: dict[Any, Any]
    type: str
    segments: list[ScanSegment]
    issues: list[ScanIssue]
    aggregates: list[Aggregate]

    __eq__ = fields_equal

    @classmethod
    def from_record(cls, scan_record):
        # Reading the related rows needs the row's session to be open.
        type_name = scan_record.type.name
        segments = [populate_record(ScanSegment, row) for row in scan_record.segments]
        issues = [populate_record(ScanIssue, row) for row in scan_record.issues]
        aggregates = [populate_record(Aggregate, row) for row in scan_record.issuesaggregate]
        return populate_record(
            cls,
            scan_record,
            type=type_name,
            segments=segments,
            issues=issues,
            aggregates=aggregates,
        )
