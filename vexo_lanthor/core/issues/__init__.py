"""The issue model: issues, issue aggregates, segments, data issues and their builders.

Scans, pipelines and built-in tests import every issue record from here.
"""

from vexo_lanthor.core.issues.data_issues import DataIssue, DataIssueBuilder
from vexo_lanthor.core.issues.issues import (
    DEFAULT_ISSUE_LIMIT,
    Issue,
    IssueAggregate,
    IssueBuilder,
    Segment,
    SegmentBuilder,
    find_segment_parent,
)

__all__ = [
    "Issue",
    "IssueAggregate",
    "IssueBuilder",
    "Segment",
    "SegmentBuilder",
    "find_segment_parent",
    "DataIssue",
    "DataIssueBuilder",
    "DEFAULT_ISSUE_LIMIT",
]
