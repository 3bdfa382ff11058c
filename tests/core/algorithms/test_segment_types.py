"""The segment summary record and the map of records keyed by rule text."""

import numpy as np
import pytest

from vexo_lanthor.core.algorithms.segment_types import SegmentSummary, SegmentSummaryDict


def test_defaults_and_order_of_fields():
    summary = SegmentSummary(np.array([True, False]), 0.5, 1, 2)
    assert summary.raw_business_rule == "" and summary.parent_business_rule is None
    assert SegmentSummary._fields == ("business_rule_or_mask", "score", "number_of_samples",
                                      "total_number_of_samples", "raw_business_rule", "parent_business_rule")
    assert summary[1] == 0.5


def test_missing_mask_and_score_are_valid_and_the_record_is_immutable():
    summary = SegmentSummary(business_rule_or_mask=None, score=None, number_of_samples=0, total_number_of_samples=3)
    assert summary.business_rule_or_mask is None and summary.score is None
    with pytest.raises(AttributeError):
        summary.score = 1


def test_a_rule_stored_twice_keeps_its_place_and_the_last_record():
    segments: SegmentSummaryDict = {}
    segments["a"] = SegmentSummary("a", 1, 1, 3)
    segments["b"] = SegmentSummary("b", 2, 1, 3)
    segments["a"] = SegmentSummary("a", 9, 1, 3)
    assert list(segments) == ["a", "b"] and segments["a"].score == 9
