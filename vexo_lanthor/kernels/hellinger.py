"""The permutation test of the Hellinger distance of a two-member sample against its parent, from counts.

A random subset of ``lc`` elements of a parent holding ``n0`` and ``n1`` elements of its two members is fixed by
its first count ``c``, which is hypergeometric, and its distance to the parent depends on ``c`` alone
(``subset_distance``).  The number of ``trials`` independent random subsets that lie at least ``distance`` from
the parent is therefore Binomial(``trials``, p) with p = P(subset_distance(C) >= distance): ``tail_probability``
works p out exactly, and ``bernoulli_count`` draws the binomial count as that many Bernoulli trials of one small
seeded generator (splitmix64, uniforms ``(z >> 11) * 2**-53``, a trial succeeds when its uniform lies below p).

``tail_probability`` sums the hypergeometric probabilities from the mode outwards by their ratio recurrence,
scaled to 1 at the mode: first the counts above the mode, then those below, the total and the tail (the counts
at least as distant) in the same order; a side stops where a geometric bound on its remaining terms (the
probabilities are log-concave, so their ratios fall) is at most 1e-17 of the total so far.  The result is
tail / total: exactly 1 when every summed count lies at least as far, exactly 0 when none does.

The references below perform the native kernels' floating-point operations in the same order, so both give the
same numbers bit for bit; without the native area the references run.
"""

from __future__ import annotations

import math

import numpy as np

from vexo_lanthor import _native

__all__ = [
    "NATIVE_AVAILABLE",
    "bernoulli_count",
    "bernoulli_count_reference",
    "subset_distance",
    "subset_distance_reference",
    "tail_probability",
    "tail_probability_reference",
    "two_member_test",
    "two_member_test_reference",
    "two_member_tests",
]

_area = getattr(_native, "hellinger", None)
NATIVE_AVAILABLE = _area is not None

# A side's remaining terms are left out below this share of the total.
_NEGLIGIBLE = 1e-17
_GOLDEN = np.uint64(0x9E3779B97F4A7C15)
_MIX1 = np.uint64(0xBF58476D1CE4E5B9)
_MIX2 = np.uint64(0x94D049BB133111EB)
_SQRT2 = math.sqrt(2.0)


def _check(n0: int, n1: int, parent_len: int, lc: int) -> None:
    if n0 < 0 or n1 < 0 or parent_len <= 0 or lc <= 0 or lc > n0 + n1:
        raise ValueError("two-member test: counts must not be negative, parent_len must be positive and "
                         "0 < lc <= n0 + n1")


def _measure(n0: int, n1: int, parent_len: int, lc: int):
    root0 = math.sqrt(float(n0) / float(parent_len))
    root1 = math.sqrt(float(n1) / float(parent_len))
    size = float(lc)

    def measure(c: int) -> float:
        e0 = root0 - math.sqrt(float(c) / size)
        e1 = root1 - math.sqrt(float(lc - c) / size)
        return math.sqrt(e0 * e0 + e1 * e1) / _SQRT2

    return measure


def subset_distance_reference(n0: int, n1: int, parent_len: int, lc: int, c: int) -> float:
    """The Hellinger distance of the parent's frequencies (``n0`` and ``n1`` over ``parent_len``) against a
    subset of ``lc`` elements whose first count is ``c``, each operation correctly rounded."""
    _check(n0, n1, parent_len, lc)
    return _measure(n0, n1, parent_len, lc)(c)


def tail_probability_reference(n0: int, n1: int, parent_len: int, lc: int, distance: float) -> float:
    """P(subset_distance(C) >= distance) for the hypergeometric first count C of a random subset of ``lc``."""
    _check(n0, n1, parent_len, lc)
    measure = _measure(n0, n1, parent_len, lc)
    low, high = max(0, lc - n1), min(lc, n0)
    mode = min(max((lc + 1) * (n0 + 1) // (n0 + n1 + 2), low), high)
    total = 1.0
    tail = 1.0 if measure(mode) >= distance else 0.0
    term = 1.0
    for c in range(mode, high):
        ratio = (float(n0 - c) * float(lc - c)) / (float(c + 1) * float(n1 - lc + c + 1))
        term *= ratio
        total += term
        if measure(c + 1) >= distance:
            tail += term
        if ratio < 1.0 and term * ratio / (1.0 - ratio) <= _NEGLIGIBLE * total:
            break
    term = 1.0
    for c in range(mode, low, -1):
        ratio = (float(c) * float(n1 - lc + c)) / (float(n0 - c + 1) * float(lc - c + 1))
        term *= ratio
        total += term
        if measure(c - 1) >= distance:
            tail += term
        if ratio < 1.0 and term * ratio / (1.0 - ratio) <= _NEGLIGIBLE * total:
            break
    return tail / total


def bernoulli_count_reference(p: float, seed: int, trials: int) -> int:
    """How many of ``trials`` splitmix64 uniforms of ``seed`` lie below ``p``."""
    if trials < 0:
        raise ValueError("bernoulli_count: trials must not be negative")
    if trials == 0:
        return 0
    # Unsigned arithmetic wraps around, as the generator's does.
    states = np.uint64(seed % 2**64) + _GOLDEN * np.arange(1, trials + 1, dtype=np.uint64)
    z = (states ^ (states >> np.uint64(30))) * _MIX1
    z = (z ^ (z >> np.uint64(27))) * _MIX2
    z ^= z >> np.uint64(31)
    uniforms = (z >> np.uint64(11)).astype(np.float64) * 2.0**-53
    return int(np.count_nonzero(uniforms < p))


def two_member_test_reference(n0: int, n1: int, parent_len: int, lc: int, distance: float, seed: int,
                              trials: int) -> tuple[float, int]:
    p = tail_probability_reference(n0, n1, parent_len, lc, distance)
    return p, bernoulli_count_reference(p, seed, trials)


def subset_distance(n0: int, n1: int, parent_len: int, lc: int, c: int) -> float:
    if _area is None:
        return subset_distance_reference(n0, n1, parent_len, lc, c)
    return _area.subset_distance(int(n0), int(n1), int(parent_len), int(lc), int(c))


def tail_probability(n0: int, n1: int, parent_len: int, lc: int, distance: float) -> float:
    if _area is None:
        return tail_probability_reference(n0, n1, parent_len, lc, distance)
    return _area.tail_probability(int(n0), int(n1), int(parent_len), int(lc), float(distance))


def bernoulli_count(p: float, seed: int, trials: int) -> int:
    if _area is None:
        return bernoulli_count_reference(p, seed, trials)
    return _area.bernoulli_count(float(p), int(seed), int(trials))


def two_member_test(n0: int, n1: int, parent_len: int, lc: int, distance: float, seed: int,
                    trials: int) -> tuple[float, int]:
    """(p, Binomial(trials, p) count drawn from ``seed``) of one test; ``seed`` in [0, 2**63)."""
    if _area is None:
        return two_member_test_reference(n0, n1, parent_len, lc, distance, seed, trials)
    return _area.two_member_test(n0, n1, parent_len, lc, distance, seed, trials)


def two_member_tests(n0, n1, parent_len, lc, distance, seed, trials: int) -> tuple[np.ndarray, np.ndarray]:
    """``two_member_test`` of every position of the arrays: (p per test, count per test)."""
    arrays = [np.ascontiguousarray(values, dtype=np.int64) for values in (n0, n1, parent_len, lc, seed)]
    distances = np.ascontiguousarray(distance, dtype=np.float64)
    n = len(distances)
    if any(len(values) != n for values in arrays):
        raise ValueError("two_member_tests: every array must have the same length")
    tail = np.empty(n, dtype=np.float64)
    count = np.empty(n, dtype=np.int64)
    if _area is None:
        for i in range(n):
            tail[i], count[i] = two_member_test_reference(int(arrays[0][i]), int(arrays[1][i]), int(arrays[2][i]),
                                                          int(arrays[3][i]), float(distances[i]),
                                                          int(arrays[4][i]), trials)
        return tail, count
    _area.two_member_tests(arrays[0], arrays[1], arrays[2], arrays[3], distances, arrays[4], int(trials), tail, count)
    return tail, count
