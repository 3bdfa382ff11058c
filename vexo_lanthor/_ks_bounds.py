"""Cheap bounds on scipy's exact two-sample Kolmogorov-Smirnov p-value P(D >= d), which costs up to n1 n2 steps:
it depends on the statistic only through the integer h = round(d lcm(n1, n2)), and lies between the probability of
one lattice path through the rejection region and both Massart's cap and the sum over the region's entry points;
where those are far apart, the same p-value counted in one vectorised pass over the band pins it down.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from scipy.special import gammaln
from scipy.stats import kstwo

from vexo_lanthor.kernels.sweep import KS_BAND_NATIVE, ks_band_outside

__all__ = ["band_bounds", "exact_numerators", "exact_p_caps", "massart_cap", "path_bounds"]

# The bounds hold for the exact distribution; scipy computes it to some 1e-13 (a convex recursion): the margins
# leave it ample room.
_UPPER_MARGIN = 1.0 + 1e-6
_LOWER_MARGIN = 1.0 - 1e-3
_SMALLEST_CAP = 1e-300
# The band's count and scipy's are each within some 4 (n1 + n2) ulps (relative) of the exact p-value, but for what
# cells below the smallest normal double held.
_BAND_MARGIN = 1e-9
_BAND_LOST = 1e-290
# Near p = 1 scipy's exact count may round past 1, which it takes for a failure: it then gives its asymptotic value.
_NEAR_ONE = 1e-6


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


# log k! for k = 0, 1, ...: grown on demand, read by index (the bounds read millions of them).
_LOG_FACTORIALS = gammaln(np.arange(1.0, 4097.0))


def _log_factorials(upto: int) -> np.ndarray:
    global _LOG_FACTORIALS
    if upto >= len(_LOG_FACTORIALS):
        _LOG_FACTORIALS = gammaln(np.arange(1.0, max(upto + 1, 2 * len(_LOG_FACTORIALS)) + 1.0))
    return _LOG_FACTORIALS


def _log_choose(total: np.ndarray, part: np.ndarray) -> np.ndarray:
    """log C(total, part) of whole numbers held as floats (0 <= part <= total)."""
    total, part = total.astype(np.int64), np.broadcast_to(np.asarray(part), np.shape(total)).astype(np.int64)
    table = _log_factorials(int(total.max(initial=0)))
    return table[total] - table[part] - table[total - part]


def _boundary_paths(h: np.ndarray, m: np.ndarray, n: np.ndarray, g: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Per side: the largest probability that the pooled order (a path of m steps along x and n along y, every
    order alike under the null hypothesis) passes a point where it may first enter the region x n - y m >= h g
    (the m sample's share ahead by d or more), and a cap on the chance that it enters at all.

    A path enters the region by a step along x, at x = ceil((h g + y m) / n) for its y: it passes one of these
    points first. The chance that it passes the point of row y but neither of rows y - 1 and y - 2 (inclusion and
    exclusion of the paths through them) caps the chance that it first enters there; their sum caps the chance
    that it enters, the largest single point floors it."""
    counts = n + 1
    side = np.repeat(np.arange(len(h)), counts)
    starts = np.concatenate([[0], np.cumsum(counts)[:-1]])
    y = np.arange(int(counts.sum())) - np.repeat(starts, counts)
    ms, ns = m[side].astype(float), n[side].astype(float)
    x = -np.floor_divide(-((h * g)[side] + y * m[side]), n[side])
    xf, yf = x.astype(float), y.astype(float)
    valid = x <= m[side]
    with np.errstate(invalid="ignore", divide="ignore"):
        # Paths to the point, and from it to the end.
        to, onward = _log_choose(xf + yf, xf), _log_choose(ms + ns - xf - yf, ms - xf)
        log_p = np.where(valid, to + onward - _log_choose(ms + ns, ms), -np.inf)

        def back(values: np.ndarray, rows: int, fill: float) -> np.ndarray:
            """``values`` of the point ``rows`` rows before, ``fill`` where the side has none."""
            moved = np.concatenate([np.full(rows, fill), values[:-rows]])
            return np.where(y >= rows, moved, fill)

        def through(log_first: np.ndarray, rows: int) -> np.ndarray:
            """The log chance of passing the point ``rows`` rows before (``log_first`` of it, with its own onward
            paths taken out) and then this one."""
            steps_x = xf - back(xf, rows, 0.0)
            return (log_first - back(onward, rows, 0.0) + _log_choose(steps_x + rows, float(rows)) + onward)

        one_before, two_before = back(log_p, 1, -np.inf), back(log_p, 2, -np.inf)
        both_1, both_2 = through(one_before, 1), through(two_before, 2)
        # Through the points of rows y - 2 and y - 1, then this one.
        pair = back(through(back(log_p, 1, -np.inf), 1), 1, -np.inf)
        all_3 = through(pair, 1)
        share = (1.0 - np.exp(np.minimum(both_1 - log_p, 0.0)) - np.exp(np.minimum(both_2 - log_p, 0.0))
                 + np.exp(np.minimum(all_3 - log_p, 0.0)))
        largest = np.maximum.reduceat(log_p, starts)
        shift = np.where(np.isfinite(largest), largest, 0.0)
        fresh = np.where(valid, np.exp(log_p - shift[side]) * np.clip(share, 0.0, 1.0), 0.0)
    # Past the smallest double the cap stays above every p-value scipy can give.
    return np.exp(largest), np.maximum(np.add.reduceat(fresh, starts) * np.exp(shift), _SMALLEST_CAP)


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


def band_bounds(h: np.ndarray, n1: np.ndarray, n2: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(floor, cap) of scipy's exact two-sided p-value P(D >= h / lcm(n1, n2)) of each side, some 1e-9 apart
    (relative): the same p-value counted over the band's cells anti-diagonal by anti-diagonal (`ks_band_outside`),
    the same cells as scipy's but several times faster (no division a cell, no chain from cell to cell); without the
    native count, (0, 1) but where h = 0."""
    h, n1, n2 = (np.asarray(v, dtype=np.int64) for v in (h, n1, n2))
    floor, cap = np.ones(len(h)), np.ones(len(h))
    if not KS_BAND_NATIVE:
        floor[h > 0] = 0.0
        return floor, cap
    banded = np.flatnonzero(h > 0)
    if len(banded):
        m, n = n1[banded], n2[banded]
        found = ks_band_outside(m, n, h[banded])
        low = np.maximum(found * (1.0 - _BAND_MARGIN) - _BAND_LOST, 0.0)
        near = found > 1.0 - _NEAR_ONE
        if near.any():
            # scipy's fallback, of the statistic its exact count takes (h / lcm) and round(n1 n2 / (n1 + n2)).
            g = np.gcd(m[near], n[near])
            statistic = h[banded][near] * 1.0 / ((m[near] // g) * n[near])
            larger, smaller = np.maximum(m[near], n[near]).astype(float), np.minimum(m[near], n[near]).astype(float)
            fallback = np.clip(kstwo.sf(statistic, np.round(larger * smaller / (larger + smaller))), 0.0, 1.0)
            low[near] = np.minimum(low[near], fallback)
        floor[banded] = low
        cap[banded] = np.minimum(found * (1.0 + _BAND_MARGIN) + _BAND_LOST, 1.0)
    return floor, cap
