"""The record of one segment that a segment tree reports, and the map of such records keyed by rule text."""

from __future__ import annotations

from typing import Any, NamedTuple, Optional, Union

import numpy as np

__all__ = ["SegmentSummary", "SegmentSummaryDict"]


class SegmentSummary(NamedTuple):
    """One reported segment: its row selection (rule text or row mask), score and sizes."""

    business_rule_or_mask: Union[str, list, np.ndarray, None]
    score: Any
    number_of_samples: int
    total_number_of_samples: int
    raw_business_rule: str = ""
    parent_business_rule: Optional[str] = None


# Rule text (or "all" for the whole data) to its record, in insertion order:
# a plain dict, so a rule stored twice keeps its first place and the last record.
SegmentSummaryDict = dict[str, SegmentSummary]
