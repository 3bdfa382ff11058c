"""The pick among split candidates scored by two-sample Kolmogorov-Smirnov p-values, asking scipy's exact p-value
(which costs up to n1 n2 steps a side) only of the candidates that cheap bounds on it cannot rule out.

A side's exact p-value P(D >= d) depends on its statistic only through the integer h = round(d lcm(n1, n2)), and it
lies between a probability of one lattice path through the rejection region and Massart's bound; the pick keeps
every candidate's own score wherever the search could keep it, and a stand-in that loses to every score elsewhere.
"""

from __future__ import annotations

import math
from typing import Any, Callable, Optional

import numpy as np
from scipy.special import gammaln

from vexo_lanthor.core.algorithms._split_frame import SCORE_REL_TOLERANCE

__all__ = ["exact_numerators", "exact_p_caps", "massart_cap", "path_bounds", "pick_scores"]

# Two scores this far apart (relative) are apart by far more than rounding (`same_score`): a clean cut between the
# scores kept and those that stand in.
_GAP = 1000.0 * SCORE_REL_TOLERANCE
# Candidates whose best possible score lies within this share of the best score known are asked exactly.
_NEAR = 1e-6
# The bounds hold for the exact distribution; scipy computes it to some 1e-13 (a convex recursion): the margins
# leave it ample room.
_UPPER_MARGIN = 1.0 + 1e-6
_LOWER_MARGIN = 1.0 - 1e-3
# The candidates asked of scipy at once while the pick narrows.
_ASKED_AT_ONCE = 4


def exact_numerators(statistics: np.ndarray, n1: np.ndarray, n2: np.ndarray) -> np.ndarray:
    """h = round(d lcm(n1, n2)) as scipy's exact p-value takes it (the same float product and rounding)."""
    n1, n2 = np.asarray(n1, dtype=np.int64), np.asarray(n2, dtype=np.int64)
    lcm = (n1 // np.gcd(n1, n2)) * n2
    return np.round(np.asarray(statistics, dtype=np.float64) * lcm).astype(np.int64)


def massart_cap(statistics: Any, n1: Any, n2: Any) -> np.ndarray:
    """A cap on the exact two-sample p-value P(D >= d) (no ties under the null hypothesis), at most 1:
    4 exp(-2 n1 n2 d^2 / (sqrt(n1) + sqrt(n2))^2).

    |F1 - F2| <= |F1 - F| + |F2 - F| everywhere, so D >= d needs one sample's own distance to F to reach its
    share of d (shares in proportion to 1 / sqrt(n)); Massart's two-sided bound 2 exp(-2 n e^2) caps each of
    the two chances."""
    d = np.asarray(statistics, dtype=np.float64)
    n1, n2 = np.asarray(n1, dtype=np.float64), np.asarray(n2, dtype=np.float64)
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        cap = 4.0 * np.exp(-2.0 * n1 * n2 * d * d / (np.sqrt(n1) + np.sqrt(n2)) ** 2)
    return np.minimum(np.where(np.isnan(cap), 1.0, cap), 1.0)


def _boundary_paths(h: np.ndarray, m: np.ndarray, n: np.ndarray, g: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Per side: the largest and the summed probability that the pooled order (a path of m steps along x and n
    along y, every order alike under the null hypothesis) passes a point where it first enters the region
    x n - y m >= h g (the m sample's share ahead by d or more). Every path that enters it passes one of these
    points (it enters by a step along x: for each y, at x = ceil((h g + y m) / n)): the sum caps the chance that
    it enters, the largest one floors it."""
    counts = n + 1
    side = np.repeat(np.arange(len(h)), counts)
    starts = np.concatenate([[0], np.cumsum(counts)[:-1]])
    y = np.arange(int(counts.sum())) - np.repeat(starts, counts)
    ms, ns = m[side], n[side]
    x = -np.floor_divide(-((h * g)[side] + y * ms), ns)
    mf, nf, xf, yf = ms.astype(float), ns.astype(float), x.astype(float), y.astype(float)
    with np.errstate(invalid="ignore"):
        log_p = (gammaln(xf + yf + 1) - gammaln(xf + 1) - gammaln(yf + 1)
                 + gammaln(mf + nf - xf - yf + 1) - gammaln(mf - xf + 1) - gammaln(nf - yf + 1)
                 - gammaln(mf + nf + 1) + gammaln(mf + 1) + gammaln(nf + 1))
    log_p = np.where((x >= 0) & (x <= ms), log_p, -np.inf)
    largest = np.maximum.reduceat(log_p, starts)
    shift = np.where(np.isfinite(largest), largest, 0.0)
    total = np.add.reduceat(np.exp(log_p - shift[side]), starts)
    return np.exp(largest), total * np.exp(shift)


def path_bounds(h: np.ndarray, n1: np.ndarray, n2: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(floor, cap) of scipy's exact two-sided p-value P(D >= h / lcm(n1, n2)) of each side, from the paths
    through the rejection region's entry points (`_boundary_paths`, either sample ahead): O(n1 + n2) a side,
    against up to n1 n2 for the value itself. Within some 1e-3 of each other's order where p is tiny, where
    Massart's cap is loose."""
    h, n1, n2 = (np.asarray(v, dtype=np.int64) for v in (h, n1, n2))
    if not len(h):
        return np.zeros(0), np.zeros(0)
    g = np.gcd(n1, n2)
    ahead_first = _boundary_paths(h, n1, n2, g)
    ahead_second = _boundary_paths(h, n2, n1, g)
    floor = np.maximum(ahead_first[0], ahead_second[0]) * _LOWER_MARGIN
    cap = (ahead_first[1] + ahead_second[1]) * _UPPER_MARGIN
    cap = np.minimum(cap, massart_cap(h / ((n1 // g) * n2).astype(np.float64), n1, n2) * _UPPER_MARGIN)
    return np.minimum(floor, 1.0), np.minimum(cap, 1.0)


def exact_p_caps(h: np.ndarray, n1: np.ndarray, n2: np.ndarray) -> np.ndarray:
    """Massart's cap (`massart_cap`) on scipy's exact p-value of each side, numerator ``h``, sizes ``n1``, ``n2``:
    O(1) a side."""
    n1, n2 = np.asarray(n1, dtype=np.int64), np.asarray(n2, dtype=np.int64)
    d = h / ((n1 // np.gcd(n1, n2)) * n2).astype(np.float64)
    return np.minimum(massart_cap(d, n1, n2) * _UPPER_MARGIN, 1.0)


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
