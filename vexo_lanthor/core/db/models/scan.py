"""Scan tables: the scan runs of a snapshot, their kinds and configurations, and what each scan found
(segments, issues, issue aggregates, metric values)."""

from __future__ import annotations

import enum

from sqlalchemy import JSON, TIMESTAMP, Column, DateTime, Enum, Float, ForeignKey, Index, Integer, String
from sqlalchemy.orm import relationship

from vexo_lanthor._sqlstore import generate_shortuuid, naive_utc_now
from vexo_lanthor.core.db.models.base import Base


class ScanStatus(enum.Enum):
    """An indicator of scan state"""

    STARTED = "started"
    COMPLETED = "completed"
    FAILED = "failed"


SCAN_TYPE_MAP = {
    "ACCURACY METRICS RCA": "Accuracy",
    "ACCURACY METRICS": "Accuracy",
    "BIAS METRICS RCA": "Bias",
    "BIAS METRICS": "Bias",
    "BIAS SOURCES": "Bias",
    "CONCEPT DRIFT METRICS RCA": "Drift",
    "CONCEPT DRIFT METRICS": "Drift",
    "DATA ISSUES": "Data",
    "DRIFT METRICS RCA": "Drift",
    "DRIFT METRICS": "Drift",
    "LEAKAGE SOURCES": "Leakage",
}


class ScanType(Base):
    __tablename__ = "scantype"
    # One row per kind: writers racing on a first scan of a kind share it.
    __table_args__ = (Index("ux_scantype_name", "name", unique=True),)

    id = Column(Integer, primary_key=True)
    name = Column(String)


class ScanRecord(Base):
    __tablename__ = "scan"

    id = Column(String, primary_key=True, default=generate_shortuuid)
    scantype_id = Column(Integer, ForeignKey("scantype.id"))
    name = Column(String)
    created = Column(TIMESTAMP, default=naive_utc_now)
    modified = Column(TIMESTAMP, onupdate=naive_utc_now)
    snapshot_id = Column(String, ForeignKey("snapshot.id"))
    # Naive UTC, like every other time stamp of the store.
    start_time = Column(DateTime)
    end_time = Column(DateTime)
    status = Column(Enum(ScanStatus))
    log = Column(String)
    meta = Column(JSON)

    snapshot = relationship("SnapshotRecord", back_populates="scans")
    type = relationship("ScanType")
    config = relationship("ScanConfig", uselist=False)

    @property
    def duration(self) -> float:
        if self.start_time is None or self.end_time is None:
            return 0
        return (self.end_time - self.start_time).total_seconds()


class ScanConfig(Base):
    __tablename__ = "scanconfig"

    id = Column(String, primary_key=True, default=generate_shortuuid)
    scan_id = Column(String, ForeignKey("scan.id"))
    config = Column(JSON)


class SegmentRecord(Base):
    """Segments associated with issues"""

    __tablename__ = "segment"

    id = Column(String, primary_key=True, default=generate_shortuuid)
    scan_id = Column(String, ForeignKey("scan.id"))
    name = Column(String)
    business_rule = Column(String)
    volume = Column(Float)
    volume_percent_total = Column(Float)
    parent_id = Column(String, ForeignKey("segment.id"), nullable=True)
    metric_tag = Column(String)

    parent = relationship("SegmentRecord", remote_side=[id], backref="children")
    scan = relationship("ScanRecord", backref="segments")

    def __repr__(self) -> str:
        return f"<Segment {self.id}: {self.scan_id} {self.business_rule} {self.volume_percent_total}>"


class IssueRecord(Base):
    """Issues found during a scan"""

    __tablename__ = "issue"

    id = Column(String, primary_key=True, default=generate_shortuuid)
    scan_id = Column(String, ForeignKey("scan.id"))
    segment_id = Column(String, ForeignKey("segment.id"))
    issue = Column(String)
    feature = Column(String)
    metric = Column(String)
    metric_value = Column(Float)
    measure = Column(String)
    measure_value = Column(Float)
    lower_threshold = Column(Float)
    upper_threshold = Column(Float)
    value = Column(String)
    record = Column(String)

    scan = relationship("ScanRecord", backref="issues")
    segment = relationship("SegmentRecord")


class IssueAggregateRecord(Base):
    """Aggregate of same type of issues found during a scan"""

    __tablename__ = "issueaggregate"

    id = Column(String, primary_key=True, default=generate_shortuuid)
    scan_id = Column(String, ForeignKey("scan.id"))
    issue_name = Column(String)
    feature_count = Column(Float)
    segment_count = Column(Float)
    issues_tested_count = Column(Float)
    issues_found_count = Column(Float)
    metric = Column(String)
    measure = Column(String)
    lower_threshold = Column(Float)
    upper_threshold = Column(Float)
    params = Column(JSON)

    scan = relationship("ScanRecord", backref="issuesaggregate")


class MetricRecord(Base):
    """Metric Results"""

    __tablename__ = "metric"

    id = Column(String, primary_key=True, default=generate_shortuuid)
    scan_id = Column(String, ForeignKey("scan.id"))
    name = Column(String)
    value = Column(Float)
    privileged = Column(Float)
    unprivileged = Column(Float)

    scan = relationship("ScanRecord", backref="metrics")
