"""Hellinger distance, its permutation null distribution and p-value: values, the two null paths, seeding."""

import itertools
from collections import Counter

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from scipy.spatial.distance import euclidean
from scipy import stats
from scipy.stats import multivariate_hypergeom

from vexo_lanthor.core.pipelines import eda_pipeline
from vexo_lanthor.core.pipelines.eda_pipeline import (
    _SQRT2,
    _subset_distance_dist_reference,
    calculate_hellinger_distance,
    calculate_subset_distance_dist,
    hellinger_distance,
)


def literal_hellinger(dist1, dist2):
    """The distance as members of a set and list counts, summed over the set's order."""
    members = list(set(dist1) | set(dist2))
    first, second = list(dist1), list(dist2)
    p = [first.count(m) / len(first) for m in members]
    q = [second.count(m) / len(second) for m in members]
    return np.sqrt(np.sum((np.sqrt(p) - np.sqrt(q)) ** 2)) / _SQRT2


@pytest.mark.parametrize("dist1, dist2, expected", [
    ([0, 0, 1, 1], [0, 0, 0, 1], 0.1846),
    ([1, 1, 2], [2, 2, 2, 3], 0.7071),
    ([1], [2], 1.0),
    ([1, 1.0], [1], 0.0),
    ([1, 1, 2], [2, 1, 1], 0.0),
    ([True, 1], [1.0], 0.0),
    ([], [], 0.0),
])
def test_distance_values(dist1, dist2, expected):
    assert round(float(calculate_hellinger_distance(dist1, dist2)), 4) == expected
    assert calculate_hellinger_distance(dist2, dist1) == pytest.approx(calculate_hellinger_distance(dist1, dist2))


@pytest.mark.parametrize("dist1, dist2", [([], [1]), ([1], []), (np.array([]), np.array([2.0]))])
def test_empty_side_raises(dist1, dist2):
    with pytest.raises(ZeroDivisionError):
        calculate_hellinger_distance(dist1, dist2)


def test_unhashable_value_raises_type_error():
    with pytest.raises(TypeError):
        calculate_hellinger_distance([[1], [2]], [[1]])


def test_missing_values_are_one_member():
    # A set would keep every NaN object apart and let the frequencies sum to less than 1.
    assert calculate_hellinger_distance([None, float("nan"), 1], [np.nan, None, 1.0]) == 0.0
    assert calculate_hellinger_distance(pd.Series([1.0, np.nan]), [float("nan"), 1]) == 0.0


def test_text_and_number_stay_apart():
    assert calculate_hellinger_distance(np.array([1, 1]), np.array(["1", "1"])) == pytest.approx(1.0)


@pytest.mark.parametrize("to_array", [list, np.array, pd.Series])
def test_equal_lengths_give_all_zero_null(to_array):
    assert hellinger_distance(to_array([0, 0]), to_array([1, 1])) == (1.0, 0.0)
    assert hellinger_distance(to_array([1, 2]), to_array([2, 1])) == (0.0, 1.0)


def test_plain_lists_are_permuted_like_arrays():
    # A list parent cannot take the selection mask; it is permuted as an array.
    seen = []

    def statistic(parent, child):
        seen.append(sorted(child))
        return float(len(child))

    assert list(calculate_subset_distance_dist([1, 2, 3], [1], statistic, 5)) == [1.0] * 5
    assert all(len(child) == 1 and child[0] in (1, 2, 3) for child in seen)
    np.random.seed(3)
    from_list = calculate_subset_distance_dist([1, 1, 2, 3], [1], calculate_hellinger_distance, 50)
    np.random.seed(3)
    from_array = calculate_subset_distance_dist(np.array([1, 1, 2, 3]), np.array([1]), calculate_hellinger_distance, 50)
    assert list(from_list) == list(from_array)


@pytest.mark.parametrize("path", [calculate_subset_distance_dist, _subset_distance_dist_reference])
def test_null_size_and_zero_samples(path):
    calls = []

    def statistic(a, b):
        calls.append(1)
        return 0.5

    assert path(np.arange(5), np.arange(2), statistic, 7).shape == (7,)
    calls.clear()
    assert path(np.arange(5), np.arange(2), statistic, 0).size == 0
    assert calls == []
    assert path(np.arange(5), np.arange(2), calculate_hellinger_distance, 0).size == 0


@pytest.mark.parametrize("num_samples", [2.0, -1])
def test_bad_num_samples_fail_before_permuting(num_samples):
    with pytest.raises((TypeError, ValueError)):
        calculate_subset_distance_dist(np.arange(4), np.arange(2), calculate_hellinger_distance, num_samples)


@pytest.mark.parametrize("path", [calculate_subset_distance_dist, _subset_distance_dist_reference])
def test_shorter_first_uses_longer_as_parent(path):
    parent, child = np.array([0, 0, 1, 2, 2, 2, 1, 0]), np.array([0, 1, 1])
    np.random.seed(7)
    forward = path(parent, child, calculate_hellinger_distance, 50)
    np.random.seed(7)
    backward = path(child, parent, calculate_hellinger_distance, 50)
    np.testing.assert_array_equal(forward, backward)


def test_seeding_contract():
    y = np.random.default_rng(0).integers(0, 4, 300)
    np.random.seed(3)
    first = [hellinger_distance(y, y[:40]), hellinger_distance(y, y[y > 0][:60])]
    np.random.seed(3)
    again = [hellinger_distance(y, y[:40]), hellinger_distance(y, y[y > 0][:60])]
    assert first == again
    np.random.seed(3)
    np.random.random()  # one extra draw in between
    shifted = calculate_subset_distance_dist(y, y[:40], calculate_hellinger_distance)
    np.random.seed(3)
    assert not np.array_equal(shifted, calculate_subset_distance_dist(y, y[:40], calculate_hellinger_distance))


def test_subset_with_the_childs_counts_ties_the_observed_distance():
    parent = np.array([0, 1, 2, 0, 1, 2, 0, 0, 1, 2, 2, 2])
    child = parent[:6]
    np.random.seed(0)
    null = calculate_subset_distance_dist(parent, child, calculate_hellinger_distance, 2000)
    observed = calculate_hellinger_distance(parent, child)
    # The child's own counts are among the most likely draws: some null values equal the observation exactly.
    assert np.any(null == observed)


def test_p_value_does_not_depend_on_which_sample_comes_first():
    # The child listed first meets its members in another order than the parent's; a null subset with the
    # child's counts must still tie the observed distance exactly.
    parent = np.array([0, 2, 2, 1, 1, 0, 2, 0, 2, 2, 2, 1, 2, 2, 0, 1, 2, 2, 1, 1])
    child = np.array([2, 2, 2, 1, 1, 0, 0, 0])
    np.random.seed(0)
    forward = hellinger_distance(parent, child)
    np.random.seed(0)
    backward = hellinger_distance(child, parent)
    assert forward == backward


samples = st.lists(st.one_of(st.integers(-2, 3), st.sampled_from(["a", "b"]), st.booleans()), min_size=1,
                   max_size=40)


@settings(max_examples=150, deadline=None)
@given(samples, samples)
def test_counting_formula_matches_literal_formula(dist1, dist2):
    assert abs(calculate_hellinger_distance(dist1, dist2) - literal_hellinger(dist1, dist2)) <= 1e-12
    assert abs(calculate_hellinger_distance(np.array(dist1, dtype=object), pd.Series(dist2, dtype=object))
               - literal_hellinger(dist1, dist2)) <= 1e-12


@settings(max_examples=100, deadline=None)
@given(samples, samples)
def test_distance_is_euclidean_of_square_roots(dist1, dist2):
    members = list(set(dist1) | set(dist2))
    c1, c2 = Counter(dist1), Counter(dist2)
    p = np.sqrt([c1[m] / len(dist1) for m in members])
    q = np.sqrt([c2[m] / len(dist2) for m in members])
    assert calculate_hellinger_distance(dist1, dist2) == pytest.approx(euclidean(p, q) / np.sqrt(2), abs=1e-12)


def exact_p_value(parent, child):
    """P(null distance >= observed), enumerating every count vector of a subset of the child's size."""
    members, codes = np.unique(parent, return_inverse=True)
    counts = np.bincount(codes, minlength=len(members))
    observed = calculate_hellinger_distance(parent, child)
    distribution = multivariate_hypergeom(m=counts, n=len(child))
    p = 0.0
    for draw in itertools.product(*(range(c + 1) for c in counts)):
        if sum(draw) != len(child):
            continue
        subset = np.repeat(members, draw)
        if calculate_hellinger_distance(parent, subset) >= observed:
            p += distribution.pmf(draw)
    return p


@pytest.mark.parametrize("parent, child_size, seed", [
    ([0] * 10 + [1] * 8 + [2] * 6, 6, 0),
    ([0] * 4 + [1] * 12 + [2] * 14, 11, 1),
    ([0] * 3 + [1] * 3 + [2] * 9, 4, 2),
    ([0] * 30 + [1] * 50, 20, 3),
    ([0] * 5 + [1] * 35, 9, 4),
])
@pytest.mark.parametrize("path", ["vectorised", "reference"])
def test_p_values_agree_with_exact_hypergeometric_p(parent, child_size, seed, path):
    parent = np.random.default_rng(seed).permutation(np.array(parent))
    child = np.sort(parent)[:child_size]  # a lopsided subset of the parent
    exact = exact_p_value(parent, child)
    np.random.seed(seed)
    if path == "vectorised":
        p = hellinger_distance(parent, child)[1]
    else:
        null = _subset_distance_dist_reference(parent, child, calculate_hellinger_distance, 1000)
        p = np.sum(null >= calculate_hellinger_distance(parent, child)) / 1000
    standard_error = np.sqrt(max(exact * (1 - exact), 1e-4) / 1000)
    assert abs(p - exact) <= 4 * standard_error


@settings(max_examples=100, deadline=None)
@given(st.lists(st.integers(0, 4), min_size=2, max_size=60), st.data())
def test_count_path_equals_the_statistic_on_the_subset(parent, data):
    parent = np.array(parent)
    mask = np.array(data.draw(st.lists(st.booleans(), min_size=len(parent), max_size=len(parent))))
    if not mask.any():
        mask[0] = True
    codes, uniques = pd.factorize(parent)
    counts = np.bincount(codes, minlength=len(uniques))
    subset_counts = np.bincount(codes[mask], minlength=len(uniques))
    from_counts = eda_pipeline._distances(counts, len(parent), subset_counts, int(mask.sum()))[0]
    assert abs(from_counts - calculate_hellinger_distance(parent, parent[mask])) <= 1e-12


@settings(max_examples=300, deadline=None)
@given(st.lists(st.integers(1, 400), min_size=1, max_size=3), st.data())
def test_counted_test_equals_the_distance_of_the_samples_and_draws_alike(parent_counts, data):
    # One to three members; the subset drawn anywhere, or with counts at the parent's own share (whose
    # p-value of 1 is known without drawing the null subsets: only their seed is drawn).
    parent_counts = np.array(parent_counts, dtype=np.int64)
    total = int(parent_counts.sum())
    size = data.draw(st.integers(1, total))
    if data.draw(st.booleans()):
        subset = np.minimum(np.round(parent_counts * size / total).astype(np.int64), parent_counts)
        subset[-1] = min(parent_counts[-1], max(0, size - int(subset[:-1].sum())))
    else:
        subset = np.array(data.draw(st.lists(st.integers(0, 400), min_size=len(parent_counts),
                                             max_size=len(parent_counts))), dtype=np.int64)
        subset = np.minimum(subset, parent_counts)
    size = int(subset.sum())
    if size == 0:
        return
    members = np.repeat(np.arange(len(parent_counts)), parent_counts)
    chosen = np.concatenate([np.flatnonzero(members == m)[:c] for m, c in enumerate(subset)])
    seed = data.draw(st.integers(0, 2**32 - 1))
    np.random.seed(seed)
    expected = hellinger_distance(members, members[chosen])
    after = np.random.random()
    np.random.seed(seed)
    found = eda_pipeline._HellingerOfCounts.test(parent_counts, total, subset, size, parent_counts, total)
    assert (found[0], found[1]) == expected and type(found[1]) is type(expected[1])
    assert np.random.random() == after


def two_member_case(n0, n1, lc, c):
    """A parent of ``n0`` zeros and ``n1`` ones (shuffled), a child of ``lc`` of its elements holding ``c`` zeros."""
    parent = np.random.default_rng(n0 + n1 + lc).permutation(np.array([0] * n0 + [1] * n1))
    child = np.array([0] * c + [1] * (lc - c))
    return parent, child


@pytest.mark.parametrize("n0, n1, lc, c", [(30, 50, 20, 4), (12, 28, 10, 5), (5, 35, 9, 3), (10, 30, 1, 1)])
def test_two_member_p_values_are_distributed_as_the_permutation_test_s(n0, n1, lc, c):
    # The subsets at least as distant among 1000 random ones: Binomial(1000, p), p by enumeration of the subsets.
    parent, child = two_member_case(n0, n1, lc, c)
    exact = exact_p_value(parent, child)
    np.random.seed(11)
    counts = np.array([hellinger_distance(parent, child)[1] * 1000 for _ in range(1500)])
    assert np.array_equal(counts, np.round(counts))
    binomial = stats.binom(1000, exact)
    assert abs(counts.mean() - binomial.mean()) <= 4 * binomial.std() / np.sqrt(len(counts))
    assert 0.8 <= counts.var() / binomial.var() <= 1.2
    edges = np.unique(binomial.ppf(np.linspace(0, 1, 9)[1:-1]))
    observed = np.bincount(np.searchsorted(edges, counts, side="left"), minlength=len(edges) + 1)
    expected = np.diff(np.concatenate([[0.0], binomial.cdf(np.concatenate([edges, [1000]]))])) * len(counts)
    assert stats.chisquare(observed, expected).pvalue > 1e-3


def test_two_member_p_value_is_fixed_by_the_seed_and_takes_one_draw():
    parent, child = two_member_case(300, 500, 120, 30)
    np.random.seed(5)
    first = hellinger_distance(parent, child)
    after = np.random.random()
    np.random.seed(5)
    assert hellinger_distance(parent, child) == first
    np.random.seed(5)
    np.random.randint(eda_pipeline._SEED_BOUND, dtype=np.int64)
    assert np.random.random() == after
    np.random.seed(6)
    seeds = [hellinger_distance(parent, child)[1] for _ in range(20)]
    assert len(set(seeds)) > 1 and all(0 <= p <= 1 for p in seeds)


@pytest.mark.parametrize("parent, child, expected", [
    ([0, 1] * 20, [0, 1] * 5, 1.0),     # the parent's own share: every subset lies as far or farther
    ([0] * 30, [0] * 7, 1.0),           # one member
    ([0] * 20 + [1] * 20, [0] * 20 + [1] * 20, 1.0),
    ([0] * 200 + [1] * 200, [0] * 60, 0.0),  # as far as the two extreme subsets only, of probability below 1e-18
])
def test_two_member_p_values_known_without_drawing(parent, child, expected):
    np.random.seed(1)
    assert hellinger_distance(np.array(parent), np.array(child))[1] == expected


def test_batched_and_deferred_tests_equal_the_tests_one_by_one():
    counted = eda_pipeline._HellingerOfCounts
    rng = np.random.default_rng(2)
    parent = np.array([700, 1300])
    children = np.array([[rng.integers(0, 40), 0] for _ in range(30)])
    children[:, 1] = rng.integers(0, 40, 30)
    children[3] = [0, 0]
    sizes = children.sum(axis=1)
    wanted = (rng.random(30) < 0.7) & (sizes > 0)
    np.random.seed(9)
    one_by_one = []
    for row, size, want in zip(children, sizes, wanted):
        if want:
            one_by_one.append(counted.test(parent, 2000, row, int(size), parent, 2000)[1])
        else:
            counted.skip_tests(1)
            one_by_one.append(np.nan)
    after = np.random.random()
    np.random.seed(9)
    batched = counted.tests(parent, 2000, children, sizes, wanted)
    assert np.random.random() == after
    np.testing.assert_array_equal(batched, np.array(one_by_one))
    np.random.seed(9)
    pending = [counted.deferred_test(parent, 2000, row, int(size)) if want else counted.skip_tests(1)
               for row, size, want in zip(children, sizes, wanted)]
    assert np.random.random() == after
    values = [test[1] for test in pending if test is not None]
    together = eda_pipeline._PendingTest.settle_together(values)
    assert [value() for value in values] == together == [p for p in one_by_one if not np.isnan(p)]
    assert all(type(value) is np.float64 for value in together)
    # More than two members: not batched, nothing drawn.
    np.random.seed(9)
    assert counted.tests(np.array([5, 5, 5]), 15, np.array([[1, 1, 1]]), np.array([3]), np.array([True])) is None
    assert counted.deferred_test(np.array([5, 5, 5]), 15, np.array([1, 1, 1]), 3) is None
    untouched = np.random.random()
    np.random.seed(9)
    assert np.random.random() == untouched


@settings(max_examples=200, deadline=None)
@given(st.lists(st.integers(0, 300), min_size=1, max_size=4), st.data())
def test_counted_distances_equal_the_distance_of_each_sample(parent_counts, data):
    parent_counts = np.array(parent_counts, dtype=np.int64)
    if parent_counts.sum() == 0:
        return
    rows = data.draw(st.lists(st.lists(st.integers(0, 300), min_size=len(parent_counts), max_size=len(parent_counts)),
                              min_size=1, max_size=6))
    q_counts = np.array(rows, dtype=np.int64)
    q_lens = q_counts.sum(axis=1)
    found = eda_pipeline._HellingerOfCounts.distances(parent_counts, int(parent_counts.sum()), q_counts, q_lens)
    for i in range(len(q_counts)):
        if q_lens[i]:
            expected = eda_pipeline._distances(parent_counts, int(parent_counts.sum()), q_counts[i], int(q_lens[i]))[0]
            assert found[i] == expected
        else:
            assert np.isnan(found[i])
