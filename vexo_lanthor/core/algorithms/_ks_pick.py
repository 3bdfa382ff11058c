"""The pick among split candidates scored by two-sample Kolmogorov-Smirnov p-values, asking scipy's exact p-value
(which costs up to n1 n2 steps a side) only of the sides that cheap bounds on it (`vexo_lanthor._ks_bounds`) cannot
rule out: every candidate the search could keep gets its own score, the others a stand-in that loses to every score.
"""

from __future__ import annotations

import math
from typing import Any, Callable, Optional, Sequence, Union

import numpy as np

from vexo_lanthor.core.algorithms._split_frame import SCORE_REL_TOLERANCE

__all__ = ["pick_scores"]

# Two scores this far apart (relative) are apart by far more than rounding (`same_score`): a clean cut between the
# scores kept and those that stand in.
_GAP = 1000.0 * SCORE_REL_TOLERANCE
# Candidates whose best possible score lies within this share of the best score known are asked exactly.
_NEAR = 1e-6
# While the pick narrows: the most promising candidates whose sides' bounds are tightened at once, and of them
# those whose exact p-values are asked at once.
_REFINED_AT_ONCE = 8
_ASKED_AT_ONCE = 1


def _apart(better: float, worse: float, larger: bool, abs_tol: float) -> bool:
    """Whether ``better`` beats ``worse`` by far more than the rounding `same_score` allows."""
    gap = better - worse if larger else worse - better
    return gap > _GAP * max(abs(better), abs(worse)) + 1000.0 * abs_tol


# A p-value known bounds the others of its sizes (monotone in the statistic) up to this share, leaving room for
# scipy's rounding.
_MONOTONE_MARGIN = 1e-9


_Refine = Callable[[np.ndarray], tuple[np.ndarray, np.ndarray]]


def pick_scores(frames: list, side_known: list, side_floor: np.ndarray, side_cap: np.ndarray,
                refine: Union[_Refine, Sequence[_Refine]], ask: Callable[[np.ndarray], np.ndarray],
                larger: bool, best: Any, abs_tol: float, groups: Optional[np.ndarray] = None,
                orders: Optional[np.ndarray] = None) -> list:
    """The scores a split search picks among, candidate by candidate.

    ``frames[j]``: how candidate j's score is framed from its sides (numbered into the side arrays): None (no
    score), ("one", side) or ("both", left, right) for `pick_side` of the two. ``side_known``: each side's
    p-value where known (NaN for an empty sample), else None, the side then held between ``side_floor`` and
    ``side_cap``; ``refine(sides)`` gives tighter (floor, cap) of the sides asked (once a side; a sequence of
    refiners: each in turn, the costlier last), ``ask(sides)`` their exact p-values. Sides of one of ``groups`` (-1: none) have p-values that do not grow with their
    ``orders`` (sizes alike, the statistic's numerator). ``best``: the best split score met before these
    candidates (None for none).

    A candidate whose score may be kept, or may decide which one is, gets its own score; the others a stand-in
    that loses to every score. Whatever the order of the candidates: every kept score beats every stand-in's own
    score by far more than rounding, and a search keeps a score within rounding of the best one, so the search
    over these scores keeps the candidate the search over every own score keeps.
    """
    count, n_sides = len(frames), len(side_known)
    stand_in = -math.inf if larger else math.inf
    if isinstance(best, float) and math.isnan(best):
        # A NaN kept before is never replaced.
        return [None if frame is None else stand_in for frame in frames]
    if all(frame is None for frame in frames):
        return [None] * count
    known = np.array([value is not None for value in side_known], dtype=bool)
    value = np.array([np.nan if v is None else v for v in side_known], dtype=np.float64)
    floor, cap = np.array(side_floor, dtype=np.float64), np.array(side_cap, dtype=np.float64)
    refiners = [refine] if callable(refine) else list(refine)
    # The refiners each side has been through.
    refined = np.zeros(n_sides, dtype=np.int64)
    kind = np.array([0 if frame is None else len(frame) - 1 for frame in frames], dtype=np.int64)
    left = np.array([-1 if frame is None else frame[1] for frame in frames], dtype=np.int64)
    right = np.array([frame[2] if frame is not None and len(frame) == 3 else -1 for frame in frames], dtype=np.int64)
    safe_left, safe_right = np.maximum(left, 0), np.maximum(right, 0)
    groups = np.full(n_sides, -1, dtype=np.int64) if groups is None else np.asarray(groups, dtype=np.int64)
    orders = np.zeros(n_sides, dtype=np.int64) if orders is None else np.asarray(orders, dtype=np.int64)

    def states() -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
        """Per candidate: whether it has a score that is no NaN, its (low, high) bounds, and the unknown sides
        each of its two sides is needed for (a side that cannot be the one picked need not be known)."""
        low_side, high_side = np.where(known, value, floor), np.where(known, value, cap)
        nan_side = known & np.isnan(value)
        # pick_side keeps a NaN left side, a NaN right side gives way.
        scored = (kind > 0) & ~nan_side[safe_left]
        two = (kind == 2) & ~nan_side[safe_right]
        low_l, high_l = low_side[safe_left], high_side[safe_left]
        low_r = np.where(two, low_side[safe_right], low_l)
        high_r = np.where(two, high_side[safe_right], high_l)
        pick = np.maximum if larger else np.minimum
        low, high = pick(low_l, low_r), pick(high_l, high_r)
        if larger:
            need_l, need_r = high_l >= low, high_r >= low
        else:
            need_l, need_r = low_l <= high, low_r <= high
        need_l = scored & need_l & ~known[safe_left]
        need_r = scored & two & need_r & ~known[safe_right]
        return scored, low, high, need_l, need_r

    def learn(candidates: np.ndarray, need_l: np.ndarray, need_r: np.ndarray) -> None:
        """Tighter bounds of the needed sides by the next refiner of the least refined; once every refiner has
        been through them, their exact p-values."""
        sides = np.unique(np.concatenate([left[candidates[need_l[candidates]]],
                                          right[candidates[need_r[candidates]]]]))
        fresh = sides[refined[sides] < len(refiners)]
        if len(fresh):
            stage = int(refined[fresh].min())
            fresh = fresh[refined[fresh] == stage]
            tighter_floor, tighter_cap = refiners[stage](fresh)
            floor[fresh] = np.maximum(floor[fresh], tighter_floor)
            cap[fresh] = np.minimum(cap[fresh], tighter_cap)
            refined[fresh] += 1
            sides = fresh
        else:
            value[sides] = ask(sides)
            known[sides] = True
        for group in np.unique(groups[sides]):
            if group >= 0:
                _bound_by_order(np.flatnonzero(groups == group), known, value, floor, cap, orders)

    reference = best if isinstance(best, (int, float)) and not isinstance(best, bool) else None
    while True:
        scored, low, high, need_l, need_r = states()
        exact = scored & ~need_l & ~need_r
        own = low if larger else high
        level = reference
        if exact.any():
            found = float(own[exact].max() if larger else own[exact].min())
            level = found if level is None or (found > level if larger else found < level) else level
        optimistic = high if larger else low
        pending = scored & ~exact
        if level is not None:
            margin = _NEAR * abs(level) + 1000.0 * abs_tol
            pending &= (optimistic >= level - margin) if larger else (optimistic <= level + margin)
        candidates = np.flatnonzero(pending)
        if not len(candidates):
            break
        # The most promising first: their bounds tightened, then their exact p-values asked.
        ranked = candidates[np.argsort(-optimistic[candidates] if larger else optimistic[candidates], kind="stable")]
        top = ranked[:_REFINED_AT_ONCE]
        sides = np.concatenate([left[top[need_l[top]]], right[top[need_r[top]]]])
        # The first refiner is cheap: the leading candidates at once; the costlier steps one candidate at a time,
        # each step's bounds passed on to the sides of the same sizes before the next.
        learn(top if (refined[sides] == 0).any() else ranked[:_ASKED_AT_ONCE], need_l, need_r)

    # The cut: scores in order, best first, until the first clean gap below a run of known scores; an unknown
    # score met before a gap is learnt, and the order taken again.
    while True:
        scored, low, high, need_l, need_r = states()
        exact = scored & ~need_l & ~need_r
        shown = np.where(exact, low if larger else high, high if larger else low)
        ranked = np.flatnonzero(scored)
        ranked = ranked[np.argsort(-shown[ranked] if larger else shown[ranked], kind="stable")]
        cut, unknown = len(ranked), None
        for place, j in enumerate(ranked.tolist()):
            if not exact[j]:
                unknown = j
                break
            if place + 1 < len(ranked) and _apart(shown[j], shown[ranked[place + 1]], larger, abs_tol):
                cut = place + 1
                break
        if unknown is None:
            break
        learn(np.array([unknown]), need_l, need_r)
    kept = np.zeros(count, dtype=bool)
    kept[ranked[:cut]] = True
    scores: list = []
    for j in range(count):
        if kind[j] == 0:
            scores.append(None)
        elif not scored[j]:
            scores.append(math.nan)
        else:
            scores.append(float(shown[j]) if kept[j] else stand_in)
    return scores


def _bound_by_order(members: np.ndarray, known: np.ndarray, value: np.ndarray, floor: np.ndarray, cap: np.ndarray,
                    orders: np.ndarray) -> None:
    """Within one group, p-values do not grow with the order: each side's bounds (its p-value where known) cap those
    of higher orders and floor those of lower ones, and a known p-value is that of its own order."""
    members = members[~(known[members] & np.isnan(value[members]))]
    unknown = members[~known[members]]
    if len(members) < 2 or not len(unknown):
        return
    held = members[known[members]]
    if len(held):
        by_order = held[np.argsort(orders[held], kind="stable")]
        held_orders = orders[by_order]
        at = np.searchsorted(held_orders, orders[unknown])
        same = (at < len(held_orders)) & (held_orders[np.minimum(at, len(held_orders) - 1)] == orders[unknown])
        value[unknown[same]] = value[by_order[at[same]]]
        known[unknown[same]] = True
        unknown = unknown[~same]
        if not len(unknown):
            return
    by_order = members[np.argsort(orders[members], kind="stable")]
    sorted_orders = orders[by_order]
    low = np.where(known[by_order], value[by_order], floor[by_order])
    high = np.where(known[by_order], value[by_order], cap[by_order])
    # The smallest cap at or below each order caps; the largest floor at or above it floors.
    caps_from = np.minimum.accumulate(high)
    floors_from = np.maximum.accumulate(low[::-1])[::-1]
    at = np.searchsorted(sorted_orders, orders[unknown], side="right")
    cap[unknown] = np.minimum(cap[unknown], caps_from[at - 1] * (1 + _MONOTONE_MARGIN))
    below = np.searchsorted(sorted_orders, orders[unknown], side="left")
    floor[unknown] = np.maximum(floor[unknown], floors_from[below] * (1 - _MONOTONE_MARGIN))
