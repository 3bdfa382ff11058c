"""The split-score frame shared by the drift, metric and bias trees: how two side scores make a split score."""

from __future__ import annotations

import math
from typing import Any

import numpy as np

# A side with fewer base rows than this never yields a split score.
MIN_SIDE_ROWS = 2

# Two split scores this close (relative, or absolute near 0) are one score: a measure summed over the same
# shares in another order (the categories of a node as the rows first hold them, or as a back end sorted
# them) rounds apart by some 1e-16 of its size, and must not break a tie another way. The absolute part is for
# sums that round near 0; a score that is a probability (a p-value) rounds by its own size only, and p-values far
# below it (1e-30 against 1e-200) are different scores.
SCORE_REL_TOLERANCE = 1e-12
SCORE_ABS_TOLERANCE = 1e-13


def gives_p_values(measure: Any) -> bool:
    """Whether a drift measure's values are p-values: marked ``gives_p_values`` (the built-in Kolmogorov-Smirnov
    measure is; a user marks their own), on the measure or on any function it wraps (``__wrapped__``)."""
    seen = 0
    while measure is not None and seen < 100:
        if getattr(measure, "gives_p_values", False) is True:
            return True
        measure, seen = getattr(measure, "__wrapped__", None), seen + 1
    return False


def measure_abs_tolerance(measure: Any) -> float:
    """The absolute part of `same_score` for split scores of a drift ``measure``: none for a measure of p-values,
    which round apart only relatively at any size, else `SCORE_ABS_TOLERANCE`."""
    return 0.0 if gives_p_values(measure) else SCORE_ABS_TOLERANCE


def same_score(first: Any, second: Any, abs_tol: float = SCORE_ABS_TOLERANCE) -> bool:
    """Whether two split scores are one score: equal, or apart by no more than rounding (see the tolerances)."""
    if first == second:
        return True
    try:
        return math.isclose(first, second, rel_tol=SCORE_REL_TOLERANCE, abs_tol=abs_tol)
    except TypeError:
        return False


def pick_side(left: Any, right: Any, larger: bool) -> Any:
    """The larger (smaller) of two side scores, an empty side giving way; the left wins ties and NaN."""
    if left is None:
        return right
    if right is None:
        return left
    if larger:
        return right if right > left else left
    return right if right < left else left


def frame_score(left: Any, right: Any, num_lhs: int, num_rhs: int, min_samples: int, larger: bool) -> Any:
    """The split score: the one side reaching ``min_samples`` alone, else both sides by ``pick_side``."""
    left_large = num_lhs >= min_samples
    right_large = num_rhs >= min_samples
    if left_large and not right_large:
        return left
    if right_large and not left_large:
        return right
    return pick_side(left, right, larger)


def frame_scores(left: np.ndarray, right: np.ndarray, num_lhs: np.ndarray, num_rhs: np.ndarray, min_samples: int,
                 larger: bool) -> np.ndarray:
    """``frame_score`` of many candidates at once, for side scores that are floats (NaN, never None)."""
    left, right = np.asarray(left, dtype=np.float64), np.asarray(right, dtype=np.float64)
    return np.where(framed_right(left, right, num_lhs, num_rhs, min_samples, larger), right, left)


def framed_right(left: np.ndarray, right: np.ndarray, num_lhs: np.ndarray, num_rhs: np.ndarray, min_samples: int,
                 larger: bool, left_empty: Any = False, right_empty: Any = False) -> np.ndarray:
    """Where ``frame_score`` of many candidates takes the right side's score (float side scores; a side marked
    empty stands for None, giving way to the other side)."""
    left_large, right_large = num_lhs >= min_samples, num_rhs >= min_samples
    # NaN compares false, so the left side wins it as ``pick_side`` lets it.
    with np.errstate(invalid="ignore"):
        better = right > left if larger else right < left
    both = np.where(left_empty, True, np.where(right_empty, False, better))
    return np.where(left_large & ~right_large, False, np.where(right_large & ~left_large, True, both))
