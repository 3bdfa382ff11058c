"""How two side scores and side sizes make a split score."""

import math

import pytest

from vexo_lanthor.core.algorithms._split_frame import frame_score, pick_side

NAN = math.nan


@pytest.mark.parametrize(
    "left, right, larger, expected",
    [
        (0.3, 0.3, True, 0.3),
        (0.2, 0.5, True, 0.5),
        (0.2, 0.5, False, 0.2),
        (None, 0.5, True, 0.5),
        (0.5, None, False, 0.5),
        (None, None, True, None),
        (0.5, NAN, True, 0.5),
        (0.5, NAN, False, 0.5),
    ],
)
def test_pick_side_prefers_left_on_ties_and_nan(left, right, larger, expected):
    assert pick_side(left, right, larger) == expected


@pytest.mark.parametrize("larger", [True, False])
def test_nan_left_score_wins_in_both_directions(larger):
    assert math.isnan(pick_side(NAN, 0.9, larger))


@pytest.mark.parametrize(
    "num_lhs, num_rhs, min_samples, larger, expected",
    [
        (12, 5, 10, True, 0.1),   # only the left side is large: its score alone
        (3, 10, 5, True, 0.9),    # only the right side is large
        (5, 12, 10, False, 0.9),
        (6, 5, 10, True, 0.9),    # neither large: combined
        (6, 5, 10, False, 0.1),
        (20, 20, 10, True, 0.9),  # both large: combined
    ],
)
def test_frame_score_takes_the_large_side_alone(num_lhs, num_rhs, min_samples, larger, expected):
    assert frame_score(0.1, 0.9, num_lhs, num_rhs, min_samples, larger) == expected
