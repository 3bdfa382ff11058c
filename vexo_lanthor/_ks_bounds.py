"""Cheap bounds on scipy's exact two-sample Kolmogorov-Smirnov p-value P(D >= d), which costs up to n1 n2 steps:
it depends on the statistic only through the integer h = round(d lcm(n1, n2)), and lies between the probability of
one lattice path through the rejection region and both Massart's cap and the sum over the region's entry points.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from scipy.special import gammaln

__all__ = ["exact_numerators", "exact_p_caps", "massart_cap", "path_bounds"]

# The bounds hold for the exact distribution; scipy computes it to some 1e-13 (a convex recursion): the margins
# leave it ample room.
_UPPER_MARGIN = 1.0 + 1e-6
_LOWER_MARGIN = 1.0 - 1e-3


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
