"""The two-member Hellinger permutation test from counts: the exact tail probability against enumeration of every
subset count, the Bernoulli count's distribution, and the native kernels equal to their Python references."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from scipy import stats

from vexo_lanthor.kernels import hellinger
from vexo_lanthor.kernels.hellinger import (
    bernoulli_count,
    bernoulli_count_reference,
    subset_distance,
    subset_distance_reference,
    tail_probability,
    tail_probability_reference,
    two_member_test,
    two_member_test_reference,
    two_member_tests,
)

needs_native = pytest.mark.skipif(not hellinger.NATIVE_AVAILABLE,
                                  reason="the extension was built before the Hellinger area existed")


def numpy_distances(n0, n1, parent_len, lc):
    """(first counts, Hellinger distance of each subset) by the array formula over every possible subset."""
    first = np.arange(max(0, lc - n1), min(lc, n0) + 1)
    subsets = np.stack([first, lc - first], axis=1)
    terms = (np.sqrt(np.array([n0, n1]) / parent_len) - np.sqrt(subsets / lc)) ** 2
    return first, np.sqrt(np.sum(terms, axis=-1)) / np.sqrt(2)


def enumerated_tail(n0, n1, lc, distance):
    first, distances = numpy_distances(n0, n1, n0 + n1, lc)
    return float(stats.hypergeom(n0 + n1, n0, lc).pmf(first)[distances >= distance].sum())


def at_count(n0, n1, lc, c):
    return numpy_distances(n0, n1, n0 + n1, lc)[1][c - max(0, lc - n1)]


@pytest.mark.parametrize("n0, n1, lc, distance, expected", [
    (7, 5, 1, "at 0", None),            # one element: either member
    (7, 5, 1, "at 1", None),
    (7, 5, 12, "at 7", 1.0),            # the whole parent: one subset, the parent itself
    (9, 0, 4, 0.0, 1.0),                # one member: every subset lies at distance 0
    (9, 0, 4, 1e-9, 0.0),
    (30, 50, 20, 0.0, 1.0),             # distance 0: every subset counts
    (30, 50, 20, "at 0", None),         # the farthest subset on one side (and any as far on the other)
    (30, 50, 20, "at 3", None),
    (30, 50, 20, "at 8", None),         # next to the parent's own share
    (30, 50, 20, 2.0, 0.0),             # beyond every subset
    (400, 9600, 500, "at 40", None),    # a rare member, a tail far from the share
    (6000, 14190, 10000, "at 2990", None),
    (6000, 14190, 10000, "at 2900", None),
])
def test_tail_probability_equals_enumeration_of_every_subset(n0, n1, lc, distance, expected):
    if isinstance(distance, str):
        distance = at_count(n0, n1, lc, int(distance.split()[1]))
    exact = enumerated_tail(n0, n1, lc, distance) if expected is None else expected
    found = tail_probability(n0, n1, n0 + n1, lc, distance)
    assert found == tail_probability_reference(n0, n1, n0 + n1, lc, distance)
    assert abs(found - exact) <= 1e-12
    if expected is not None:
        assert found == expected  # 1 and 0 exactly


@settings(max_examples=300, deadline=None)
@given(st.integers(0, 80), st.integers(0, 80), st.data())
def test_tail_probability_and_distances_equal_the_array_formula_and_enumeration(n0, n1, data):
    if n0 + n1 == 0:
        return
    lc = data.draw(st.integers(1, n0 + n1))
    first, distances = numpy_distances(n0, n1, n0 + n1, lc)
    for c, expected in zip(first.tolist(), distances.tolist()):
        assert subset_distance(n0, n1, n0 + n1, lc, c) == expected == subset_distance_reference(n0, n1, n0 + n1, lc, c)
    distance = data.draw(st.one_of(st.sampled_from(distances.tolist()), st.floats(0, 1)))
    found = tail_probability(n0, n1, n0 + n1, lc, distance)
    assert found == tail_probability_reference(n0, n1, n0 + n1, lc, distance)
    assert abs(found - enumerated_tail(n0, n1, lc, distance)) <= 1e-12


@settings(max_examples=200, deadline=None)
@given(st.integers(0, 30000), st.integers(0, 30000), st.data())
def test_native_test_equals_the_reference_bit_for_bit(n0, n1, data):
    if n0 + n1 == 0:
        return
    lc = data.draw(st.integers(1, n0 + n1))
    parent_len = data.draw(st.sampled_from([n0 + n1, n0 + n1 + data.draw(st.integers(0, 5))]))
    c = data.draw(st.integers(max(0, lc - n1), min(lc, n0)))
    distance = data.draw(st.one_of(st.just(subset_distance_reference(n0, n1, parent_len, lc, c)),
                                   st.floats(0, 1), st.just(float("nan"))))
    seed = data.draw(st.integers(0, 2**63 - 1))
    expected = two_member_test_reference(n0, n1, parent_len, lc, distance, seed, 1000)
    found = two_member_test(n0, n1, parent_len, lc, distance, seed, 1000)
    assert found[0] == expected[0] or (np.isnan(found[0]) and np.isnan(expected[0]))
    assert found[1] == expected[1]


def test_batch_equals_one_test_at_a_time_and_takes_no_test():
    rng = np.random.default_rng(3)
    n0, n1 = rng.integers(0, 500, 40), rng.integers(1, 500, 40)
    lc = np.array([rng.integers(1, a + b + 1) for a, b in zip(n0, n1)])
    distance = rng.random(40) * 0.3
    seed = rng.integers(0, 2**63 - 1, 40)
    tail, count = two_member_tests(n0, n1, n0 + n1, lc, distance, seed, 1000)
    for i in range(40):
        assert (tail[i], count[i]) == two_member_test_reference(int(n0[i]), int(n1[i]), int(n0[i] + n1[i]),
                                                                int(lc[i]), float(distance[i]), int(seed[i]), 1000)
    empty = two_member_tests([], [], [], [], [], [], 1000)
    assert empty[0].shape == (0,) and empty[1].shape == (0,)


@pytest.mark.parametrize("call", [tail_probability, tail_probability_reference])
@pytest.mark.parametrize("n0, n1, parent_len, lc", [(3, 4, 7, 0), (3, 4, 7, 8), (-1, 4, 3, 2), (3, 4, 0, 2)])
def test_counts_outside_the_contract_are_refused(call, n0, n1, parent_len, lc):
    with pytest.raises(ValueError):
        call(n0, n1, parent_len, lc, 0.1)


@pytest.mark.parametrize("count", [bernoulli_count, bernoulli_count_reference])
def test_bernoulli_count_ends_and_trials(count):
    seeds = [0, 1, 2**63 - 1, 123456789]
    assert [count(0.0, seed, 1000) for seed in seeds] == [0] * 4
    assert [count(1.0, seed, 1000) for seed in seeds] == [1000] * 4
    assert count(0.5, 7, 0) == 0
    assert count(0.3, 7, 1000) == bernoulli_count_reference(0.3, 7, 1000)
    with pytest.raises(ValueError):
        count(0.5, 7, -1)


@pytest.mark.parametrize("p", [0.001, 0.05, 0.37, 0.5, 0.98])
def test_bernoulli_counts_of_many_seeds_are_binomial(p):
    counts = np.array([bernoulli_count(p, seed, 1000) for seed in range(4000)])
    binomial = stats.binom(1000, p)
    assert abs(counts.mean() - binomial.mean()) <= 4 * binomial.std() / np.sqrt(len(counts))
    assert 0.85 <= counts.var() / binomial.var() <= 1.15
    # Pearson's chi-square over bins of the binomial's quantiles (each expected to hold about 400 counts).
    edges = np.unique(binomial.ppf(np.linspace(0, 1, 11)[1:-1]))
    observed = np.bincount(np.searchsorted(edges, counts, side="left"), minlength=len(edges) + 1)
    expected = np.diff(np.concatenate([[0.0], binomial.cdf(np.concatenate([edges, [1000]]))])) * len(counts)
    assert stats.chisquare(observed, expected).pvalue > 1e-3
