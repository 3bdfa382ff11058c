"""The result tuple that every snapshot scan's ``execute`` returns, and the table builder that shows result records."""

from __future__ import annotations

from dataclasses import fields, is_dataclass
from typing import TYPE_CHECKING, Any, Iterable, NamedTuple

import numpy as np
import pandas as pd

if TYPE_CHECKING:
    from vexo_lanthor.core.issues import Issue, IssueAggregate, Segment


class ScanResult(NamedTuple):
    segments: list[Segment]
    issues: list[Issue]
    aggregate_issues: list[IssueAggregate]
    metrics: dict[str, float]


def records_frame(records: Iterable[Any]) -> pd.DataFrame:
    """One row per record and one column per record field, the cells being the records' own values.

    ``pd.DataFrame(records)`` goes through ``dataclasses.asdict``, which
    deep-copies every field: a segment's row mask would be copied once per
    segment.  Here each cell holds the record's own object (a mask is the
    segment's array), and each column gets the dtype pandas would infer.
    An empty input gives an empty table without columns.
    """
    records = list(records)
    if not records:
        return pd.DataFrame()
    if not is_dataclass(records[0]):
        return pd.DataFrame(records)
    columns = {}
    for name in (each.name for each in fields(records[0])):
        # Filled cell by cell: handing numpy a list of equal-length arrays
        # would stack them into a 2-D array.
        cells = np.empty(len(records), dtype=object)
        for row, record in enumerate(records):
            cells[row] = getattr(record, name)
        columns[name] = pd.Series(cells, copy=False).infer_objects()
    return pd.DataFrame(columns, copy=False)
