"""The pick among split candidates scored by two-sample Kolmogorov-Smirnov p-values, asking scipy's exact p-value
(which costs up to n1 n2 steps a side) only of the sides that cheap bounds on it (`vexo_lanthor._ks_bounds`) cannot
rule out: every candidate the search could keep gets its own score, the others a stand-in that loses to every score.
"""

from __future__ import annotations

import math
from typing import Any, Callable, Optional

import numpy as np

from vexo_lanthor.core.algorithms._split_frame import SCORE_REL_TOLERANCE

__all__ = ["pick_scores"]

# Two scores this far apart (relative) are apart by far more than rounding (`same_score`): a clean cut between the
# scores kept and those that stand in.
_GAP = 1000.0 * SCORE_REL_TOLERANCE
# Candidates whose best possible score lies within this share of the best score known are asked exactly.
_NEAR = 1e-6
# The candidates asked of scipy at once while the pick narrows.
_ASKED_AT_ONCE = 4


def _apart(better: float, worse: float, larger: bool, abs_tol: float) -> bool:
    """Whether ``better`` beats ``worse`` by far more than the rounding `same_score` allows."""
    gap = better - worse if larger else worse - better
    return gap > _GAP * max(abs(better), abs(worse)) + 1000.0 * abs_tol


def pick_scores(frames: list, side_known: list, side_floor: np.ndarray, side_cap: np.ndarray,
                refine: Callable[[np.ndarray], tuple[np.ndarray, np.ndarray]], ask: Callable[[np.ndarray], np.ndarray],
                larger: bool, best: Any, abs_tol: float) -> list:
    """The scores a split search picks among, candidate by candidate.

    ``frames[j]``: how candidate j's score is framed from its sides (numbered into the side arrays): None (no
    score), ("one", side) or ("both", left, right) for `pick_side` of the two. ``side_known``: each side's
    p-value where known (NaN for an empty sample), else None, the side then held between ``side_floor`` and
    ``side_cap``; ``refine(sides)`` gives tighter (floor, cap) of the sides asked (once a side), ``ask(sides)``
    their exact p-values. ``best``: the best split score met before these candidates (None for none).

    A candidate whose score may be kept, or may decide which one is, gets its own score; the others a stand-in
    that loses to every score. Whatever the order of the candidates: every kept score beats every stand-in's own
    score by far more than rounding, and a search keeps a score within rounding of the best one, so the search
    over these scores keeps the candidate the search over every own score keeps.
    """
    known = list(side_known)
    floor, cap = np.array(side_floor, dtype=np.float64), np.array(side_cap, dtype=np.float64)
    refined = np.zeros(len(known), dtype=bool)
    stand_in = -math.inf if larger else math.inf
    if isinstance(best, float) and math.isnan(best):
        # A NaN kept before is never replaced.
        return [None if frame is None else stand_in for frame in frames]

    def is_nan(side: int) -> bool:
        return known[side] is not None and math.isnan(known[side])

    def state(j: int) -> Optional[tuple[float, float, list]]:
        """(low, high, the unknown sides it needs) of candidate j's score; None for no score or NaN."""
        frame = frames[j]
        if frame is None:
            return None
        sides = list(frame[1:])
        if is_nan(sides[0]):
            # pick_side keeps a NaN left side; a NaN right side gives way.
            return None
        if len(sides) == 2 and is_nan(sides[1]):
            sides = sides[:1]
        lows = [known[s] if known[s] is not None else floor[s] for s in sides]
        highs = [known[s] if known[s] is not None else cap[s] for s in sides]
        low, high = (max(lows), max(highs)) if larger else (min(lows), min(highs))
        # A side that cannot be the one picked need not be known.
        needed = [s for s, lo, hi in zip(sides, lows, highs) if known[s] is None
                  and not (larger and hi < low) and not (not larger and lo > high)]
        return low, high, needed

    def own(j: int) -> float:
        values = [known[s] for s in frames[j][1:] if known[s] is not None and not math.isnan(known[s])]
        return (max if larger else min)(values)

    def learn(sides: set) -> None:
        """Tighter bounds of the sides not refined yet; else the exact p-values."""
        sides = sorted(sides)
        fresh = np.array([s for s in sides if not refined[s]], dtype=np.int64)
        if len(fresh):
            floor[fresh], cap[fresh] = refine(fresh)
            refined[fresh] = True
            return
        for side, value in zip(sides, ask(np.array(sides, dtype=np.int64)).tolist()):
            known[side] = value

    def optimistic(found: tuple) -> float:
        return found[1] if larger else found[0]

    def order(item: tuple) -> float:
        return -item[0] if larger else item[0]

    reference = best if isinstance(best, (int, float)) and not isinstance(best, bool) else None
    while True:
        states = [state(j) for j in range(len(frames))]
        level = reference
        for j, found in enumerate(states):
            if found is not None and not found[2]:
                value = own(j)
                if level is None or (value > level if larger else value < level):
                    level = value
        open_ = [(optimistic(found), j) for j, found in enumerate(states) if found is not None and found[2]]
        if level is not None:
            margin = _NEAR * abs(level) + 1000.0 * abs_tol
            open_ = [(value, j) for value, j in open_ if (value >= level - margin if larger
                                                          else value <= level + margin)]
        if not open_:
            break
        open_.sort(key=order)
        # The most promising first: their bounds tightened, then their exact p-values asked.
        group = {s for _, j in open_[:_ASKED_AT_ONCE] for s in states[j][2]}
        learn({s for s in group if not refined[s]} or group)

    # The cut: scores in order, best first, until the first clean gap below a run of known scores; an unknown
    # score met before a gap is learnt, and the order taken again.
    while True:
        states = [state(j) for j in range(len(frames))]
        ranked = sorted(((optimistic(found) if found[2] else own(j), j, found[2])
                         for j, found in enumerate(states) if found is not None), key=order)
        cut, unknown = len(ranked), None
        for place, (value, j, needed) in enumerate(ranked):
            if needed:
                unknown = needed
                break
            if place + 1 < len(ranked) and _apart(value, ranked[place + 1][0], larger, abs_tol):
                cut = place + 1
                break
        if unknown is None:
            break
        learn(set(unknown))
    kept = {j for _, j, _ in ranked[:cut]}
    scores: list = []
    for j, frame in enumerate(frames):
        if frame is None:
            scores.append(None)
        elif states[j] is None:
            scores.append(math.nan)
        else:
            scores.append(own(j) if j in kept else stand_in)
    return scores
