"""The result tuple that every snapshot scan's ``execute`` returns."""

from __future__ import annotations

from typing import TYPE_CHECKING, NamedTuple

if TYPE_CHECKING:
    from vexo_lanthor.core.issues import Issue, IssueAggregate, Segment


class ScanResult(NamedTuple):
    segments: list[Segment]
    issues: list[Issue]
    aggregate_issues: list[IssueAggregate]
    metrics: dict[str, float]
