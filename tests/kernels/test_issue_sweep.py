"""The issue trees' side statistics: every window kernel equals its reference, and the KS statistic equals scipy's bit for bit."""

import math
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from scipy.stats import ks_2samp

from vexo_lanthor.kernels import association, sweep

needs_native = pytest.mark.skipif(not sweep.ISSUE_NATIVE_AVAILABLE,
                                  reason="the extension was built before the issue sweep existed")

# Few distinct values, so ties, constant sides and repeated categories are common.
tied = st.sampled_from([0.0, 1.0, 2.5, -3.0, 7.0, 1e6, -0.5])


@st.composite
def window_cases(draw):
    """A table, the node's rows in split order for two features, and threshold and block windows over them."""
    n = draw(st.integers(0, 30))
    split = draw(hnp.arrays(np.float64, (2, n), elements=st.one_of(tied, st.just(np.nan))))
    a = draw(hnp.arrays(np.float64, n, elements=st.one_of(tied, st.floats(-1e3, 1e3))))
    b = draw(hnp.arrays(np.float64, n, elements=tied))
    group = draw(hnp.arrays(np.int32, n, elements=st.integers(-1, 1)))
    codes = draw(hnp.arrays(np.int32, n, elements=st.integers(-1, 3)))
    chosen = draw(st.lists(st.booleans(), min_size=n, max_size=n))
    rows = np.flatnonzero(chosen)
    order = np.empty((2, len(rows)), dtype=np.int64)
    windows = []
    for f in range(2):
        values = split[f, rows]
        order[f] = rows[np.argsort(values, kind="stable")]  # NaN rows last
        non_nan = int((~np.isnan(values)).sum())
        cuts = sorted(draw(st.lists(st.integers(0, non_nan), max_size=4)))
        feature = [(0, c) for c in cuts] + [(c, non_nan) for c in cuts]
        blocks = sorted(set(draw(st.lists(st.integers(0, len(rows)), max_size=3))) | {0, len(rows)})
        feature += list(zip(blocks[:-1], blocks[1:]))
        windows.append(feature)
    width = max(1, max(len(w) for w in windows))
    table = np.zeros((2, width, 2), dtype=np.int64)
    for f, feature in enumerate(windows):
        if feature:
            table[f, : len(feature)] = feature
    return order, table, group, a, b, codes, n


@needs_native
@settings(max_examples=300, deadline=None)
@given(window_cases())
def test_window_pearson_equals_the_reference(case):
    order, windows, group, a, b, _, _ = case
    out = sweep.window_pearson(order, windows, group, 2, a, b)
    ref = sweep.window_pearson_reference(order, windows, group, 2, a, b)
    # Counts and extremes exactly; the sums up to rounding at the data's scale.
    exact = [0, 6, 7, 8, 9]
    np.testing.assert_array_equal(out[..., exact], ref[..., exact])
    scale = 1e6 * 1e3 * np.maximum(ref[..., :1], 1.0)
    assert np.all(np.abs(out[..., 1:6] - ref[..., 1:6]) <= 1e-12 * scale)


def exact_pearson_sums(a: np.ndarray, b: np.ndarray) -> tuple:
    """n, means, centred sums of squares and products of the pairs, in exact rational arithmetic."""
    xs, ys = [Fraction(v) for v in a], [Fraction(v) for v in b]
    n = len(xs)
    if n == 0:
        return 0, 0, 0, 0, 0, 0
    mean_a, mean_b = sum(xs) / n, sum(ys) / n
    return (n, mean_a, mean_b, sum((x - mean_a) ** 2 for x in xs), sum((y - mean_b) ** 2 for y in ys),
            sum((x - mean_a) * (y - mean_b) for x, y in zip(xs, ys)))


# Epoch milliseconds and other large offsets: the sums must keep the precision of the values' spread.
OFFSETS = st.sampled_from([0.0, 1e6, -1e9, 1e9, 1e12, 1.7e12, -1e12])


@needs_native
@settings(max_examples=200, deadline=None)
@given(window_cases(), OFFSETS, OFFSETS)
def test_window_pearson_keeps_its_precision_under_large_offsets(case, offset_a, offset_b):
    order, windows, group, a, b, _, _ = case
    a, b = a + offset_a, b + offset_b
    for out in (sweep.window_pearson(order, windows, group, 2, a, b),
                sweep.window_pearson_reference(order, windows, group, 2, a, b)):
        for f, w, rows in sweep._window_rows(order, windows):
            for g in range(2):
                chosen = rows[group[rows] == g]
                n, mean_a, mean_b, m2a, m2b, cab = exact_pearson_sums(a[chosen], b[chosen])
                got = out[f, w, g]
                assert got[0] == n
                if not n:
                    continue
                range_a, range_b = np.ptp(a[chosen]), np.ptp(b[chosen])
                assert got[6:].tolist() == [a[chosen].min(), a[chosen].max(), b[chosen].min(), b[chosen].max()]
                tiny = 1e-300
                assert abs(got[1] - float(mean_a)) <= 4e-16 * abs(float(mean_a)) + 1e-12 * range_a + tiny
                assert abs(got[2] - float(mean_b)) <= 4e-16 * abs(float(mean_b)) + 1e-12 * range_b + tiny
                assert abs(got[3] - float(m2a)) <= 1e-12 * n * range_a ** 2 + tiny
                assert abs(got[4] - float(m2b)) <= 1e-12 * n * range_b ** 2 + tiny
                assert abs(got[5] - float(cab)) <= 1e-12 * n * range_a * range_b + tiny
                if min(range_a, range_b) > 1e-100:
                    exact = math.copysign(math.sqrt(float(cab * cab / (m2a * m2b))), cab)
                    assert abs(association.pearson_values(got)[()] - exact) <= 1e-10


@pytest.mark.slow
@needs_native
@settings(max_examples=300, deadline=None)
@given(window_cases())
def test_window_counts_first_rows_and_rank_sums_equal_the_references(case):
    order, windows, group, a, b, codes, n = case
    b_codes = np.where(np.arange(n) % 3 == 0, -1, (b > 1).astype(np.int32)).astype(np.int32)
    np.testing.assert_array_equal(sweep.window_code_counts(order, windows, group, 2, codes, 3, b_codes, 2),
                                  sweep.window_code_counts_reference(order, windows, group, 2, codes, 3, b_codes, 2))
    np.testing.assert_array_equal(sweep.window_first_rows(order, windows, group, 2, codes, 4),
                                  sweep.window_first_rows_reference(order, windows, group, 2, codes, 4))
    ranks = np.unique(a, return_inverse=True)[1].astype(np.int32).reshape(-1)
    n_ranks = int(ranks.max(initial=-1)) + 1
    np.testing.assert_array_equal(sweep.window_rank_sums(order, windows, group, 2, codes, 4, ranks, n_ranks),
                                  sweep.window_rank_sums_reference(order, windows, group, 2, codes, 4, ranks, n_ranks))


def test_rank_sums_are_scipys_mann_whitney_u():
    from scipy.stats import mannwhitneyu

    values = np.array([1.0, 2.0, 2.0, 3.0, 2.0, 5.0, 1.0])
    codes = np.array([0, 0, 1, 1, 1, 2, 2])
    u = sweep.rank_sums_reference(codes, values, 3)
    for a, c in [(0, 1), (1, 0), (0, 2), (2, 1)]:
        assert u[a, c] == mannwhitneyu(values[codes == a], values[codes == c]).statistic


@pytest.mark.slow
@needs_native
@settings(max_examples=300, deadline=None)
@given(window_cases(), st.booleans())
def test_window_ks_is_scipys_statistic_bit_for_bit(case, outside_values):
    order, windows, _, a, b, _, n = case
    # Rows outside the node still take part in "all rows"; give them other values.
    values = b + (a if outside_values else 0.0)
    total = np.full(2, order.shape[1], dtype=np.int64)
    out = sweep.window_ks(order, windows, values, values, total, True)
    ref = sweep.window_ks_reference(order, windows, values, values, total, True)
    np.testing.assert_array_equal(out.view(np.int64), np.where(np.isnan(ref), np.nan, ref).view(np.int64))


@needs_native
@pytest.mark.parametrize("n, side", [(1, 1), (2, 1), (10_007, 1), (10_007, 5_001), (40_000, 39_999)])
def test_window_ks_on_continuous_values_at_size(n, side):
    rng = np.random.default_rng(n + side)
    values = np.round(rng.normal(size=n), 3)
    order = rng.permutation(n)[None, :].astype(np.int64)
    windows = np.array([[(0, side), (side, n)]], dtype=np.int64)
    out = sweep.window_ks(order, windows, values, values, np.array([n]), False)
    assert out[0, 0, 0] == ks_2samp(values, values[order[0, :side]]).statistic
    if side < n:
        assert out[0, 1, 0] == ks_2samp(values, values[order[0, side:]]).statistic


def _ks_windows(layout, n, rng):
    if layout == "one candidate":
        return np.array([[(0, n // 3)]])
    if layout == "every row":
        return np.array([[(0, c) for c in range(1, n, max(1, n // 150))]])
    if layout == "from one start":
        # Nested windows from a row past the first, some empty, ends repeated.
        start = n // 5
        cuts = np.sort(rng.integers(start, n + 1, 90))
        return np.stack([np.full_like(cuts, start), cuts], axis=1)[None]
    if layout == "overlapping":
        lo = rng.integers(0, n, 120)
        hi = rng.integers(0, n + 1, 120)
        return np.stack([np.minimum(lo, hi), np.maximum(lo, hi)], axis=1)[None]
    # Hundreds of window ends, some repeated.
    cuts = np.sort(rng.integers(0, n + 1, 700))
    return np.stack([np.zeros_like(cuts), cuts], axis=1)[None]


# Node values by the tens of thousands (past what a core's cache holds of the kernel's tables), around powers
# of two, and a single one; windows from one candidate to hundreds of ends.
@needs_native
@pytest.mark.parametrize("layout", ["one candidate", "every row", "from one start", "overlapping", "many ends"])
@pytest.mark.parametrize("n_distinct", [1, 255, 8191, 8192, 8193, 3 * 8192 + 5])
def test_window_ks_across_value_blocks_is_the_reference(layout, n_distinct):
    rng = np.random.default_rng(n_distinct)
    n = max(n_distinct + n_distinct // 4, 600)
    # Every distinct value appears in the node; rows outside the node hold values of their own.
    node_values = np.concatenate([np.arange(n_distinct), rng.integers(0, n_distinct, n - n_distinct)]) * 0.25
    values = np.concatenate([node_values, rng.normal(size=n // 5) * n_distinct])
    order = rng.permutation(n)[None, :].astype(np.int64)
    # Windows lie within the rows the complements are taken over (the threshold windows end at the present rows).
    total = np.array([n - n // 7])
    windows = _ks_windows(layout, int(total[0]), rng).astype(np.int64)
    out = sweep.window_ks(order, windows, values, values, total, True)
    ref = sweep.window_ks_reference(order, windows, values, values, total, True)
    np.testing.assert_array_equal(out.view(np.int64), np.where(np.isnan(ref), np.nan, ref).view(np.int64))


@needs_native
def test_windows_outside_the_order_are_refused():
    order = np.arange(4, dtype=np.int64)[None, :]
    with pytest.raises(IndexError):
        sweep.window_code_counts(order, np.array([[(0, 5)]]), np.zeros(4, np.int32), 1, np.zeros(4, np.int32), 1,
                                 np.zeros(4, np.int32), 1)
    with pytest.raises(IndexError):
        sweep.window_pearson(order + 3, np.array([[(0, 1)]]), np.zeros(4, np.int32), 1, np.zeros(4), np.zeros(4))


# int64 codes past int32 (and float codes) must count where the references count them: nowhere.
WIDE = np.array([2**32, 2**32 + 1, -(2**32), 1], dtype=np.int64)


@pytest.mark.parametrize("codes", [WIDE, np.array([0.5, 1.0, 0.0, 1.0])])
@pytest.mark.parametrize("kernel, args", [
    ("window_pearson", lambda c: (c, 2, np.arange(4.0), np.array([1.0, 0.0, 2.0, 5.0]))),
    ("window_code_counts", lambda c: (np.zeros(4, np.int32), 1, c, 2, c, 2)),
    ("window_first_rows", lambda c: (c, 2, c, 2)),
    ("window_rank_sums", lambda c: (np.zeros(4, np.int32), 1, c, 2, c, 2)),
])
def test_window_kernels_take_codes_as_the_references_do(kernel, args, codes):
    order, windows = np.array([[3, 0, 1, 2]], dtype=np.int64), np.array([[(0, 4), (1, 3)]], dtype=np.int64)
    try:
        want = getattr(sweep, f"{kernel}_reference")(order, windows, *args(codes))
    except IndexError:  # float codes cannot index the reference's count table: nor the kernel's
        with pytest.raises(IndexError):
            getattr(sweep, kernel)(order, windows, *args(codes))
        return
    np.testing.assert_array_equal(getattr(sweep, kernel)(order, windows, *args(codes)), want)


needs_count_ks = pytest.mark.skipif(sweep._count_ks_kernel is None,
                                    reason="the extension was built before the two-sample count statistic existed")


@st.composite
def count_tables(draw):
    sides, ranks = draw(st.integers(1, 5)), draw(st.integers(1, 9))
    cells = st.integers(0, 4)
    first = draw(hnp.arrays(np.int64, (sides, ranks), elements=cells))
    second = draw(hnp.arrays(np.int64, (sides, ranks), elements=cells))
    # The totals hold every side and some rows beside it (none, often).
    first_rest = draw(hnp.arrays(np.int64, ranks, elements=st.sampled_from([0, 0, 1, 3])))
    second_rest = draw(hnp.arrays(np.int64, ranks, elements=st.sampled_from([0, 0, 2, 5])))
    return first, second, first.max(axis=0) + first_rest, second.max(axis=0) + second_rest


def sample(counts):
    """The sample a row of counts per rank stands for: each rank's value (the rank itself) that many times."""
    return np.repeat(np.arange(len(counts), dtype=np.float64), counts)


def scipy_statistic(first_counts, second_counts):
    if not first_counts.sum() or not second_counts.sum():
        return np.nan
    return ks_2samp(sample(first_counts), sample(second_counts)).statistic


@pytest.mark.slow
@settings(max_examples=300, deadline=None)
@given(count_tables())
def test_count_ks_reference_is_scipys_statistic_bit_for_bit(case):
    # Empty sides, empty rests, ranks neither sample holds, equal samples.
    first, second, first_totals, second_totals = case
    ref = sweep.count_ks_reference(first, second, first_totals, second_totals)
    for j in range(len(first)):
        for column, (a, b) in enumerate([(first[j], second[j]), (first_totals - first[j], second_totals - second[j])]):
            expected = scipy_statistic(a, b)
            assert np.float64(ref[j, column]).tobytes() == np.float64(expected).tobytes() or \
                (np.isnan(ref[j, column]) and np.isnan(expected))


@needs_count_ks
@settings(max_examples=300, deadline=None)
@given(count_tables())
def test_count_ks_equals_the_reference(case):
    out = sweep.count_ks(*case)
    ref = sweep.count_ks_reference(*case)
    np.testing.assert_array_equal(out.view(np.int64), ref.view(np.int64))


@needs_count_ks
@pytest.mark.parametrize("n1, n2", [(49, 25), (98, 10_007), (20_000, 12_345)])
def test_count_ks_at_size(n1, n2):
    # Sizes whose n * (1 / n) is not 1.0: the last CDF value is numpy's linspace end point.
    rng = np.random.default_rng(n1 + n2)
    ranks = 300
    first = np.bincount(rng.integers(0, ranks, n1), minlength=ranks)[None, :]
    second = np.bincount(rng.integers(0, ranks // 2, n2) * 2, minlength=ranks)[None, :]
    totals_first, totals_second = first[0] + rng.integers(0, 3, ranks), second[0] + rng.integers(0, 3, ranks)
    out = sweep.count_ks(first, second, totals_first, totals_second)
    assert out[0, 0] == scipy_statistic(first[0], second[0])
    assert out[0, 1] == scipy_statistic(totals_first - first[0], totals_second - second[0])


@needs_count_ks
def test_count_ks_refuses_sides_beyond_their_totals():
    with pytest.raises(IndexError):
        sweep.count_ks(np.array([[2, 0]]), np.array([[0, 1]]), np.array([1, 0]), np.array([0, 1]))
    with pytest.raises(ValueError):
        sweep.count_ks(np.array([[1, 0]]), np.array([[0, 1, 0]]), np.array([1, 0]), np.array([0, 1]))


def _looked_up_slots(tables, values, rows):
    """``KSTables.node_slots`` by looking every node value up among all values (no ranks)."""
    distinct, inverse = np.unique(values[rows], return_inverse=True)
    slots = np.full(len(values), -1, dtype=np.int32)
    slots[rows] = inverse.reshape(-1)
    return (slots, tables.cdf[np.searchsorted(tables.sorted_all, distinct, side="left")],
            tables.cdf[np.searchsorted(tables.sorted_all, distinct, side="right")])


class _LookedUp:
    """The tables of ``tables`` read without their ranks: `rows_ks`'s look-up of every value."""

    def __init__(self, tables):
        self.sorted_all, self.cdf = tables.sorted_all, tables.cdf

    def ranks(self, values):
        return None


@pytest.mark.parametrize("node_share", [0.001, 0.05, 0.2, 1.0])
@pytest.mark.parametrize("distinct", [3, 300, 20_000])
@pytest.mark.parametrize("same_array", [True, False])
def test_a_nodes_slots_and_statistic_from_ranks_are_those_of_the_look_ups(distinct, node_share, same_array):
    # Ties, signed zeros; a node of a few rows (numpy's sort) or of many (flags over all ranks); the tables'
    # own array or another one holding the same values.
    from vexo_lanthor.core.algorithms._issue_screen import rows_ks

    rng = np.random.default_rng(distinct)
    n = 20_000
    values = rng.integers(0, distinct, n) * rng.choice([1.0, -1.0], n) / 7
    values[::13], values[::17] = 0.0, -0.0
    tables = sweep.KSTables(values)
    read = values if same_array else values.copy()
    rows = np.sort(rng.choice(n, max(1, int(node_share * n)), replace=False))
    assert tables.ranks(read) is not None
    for found, expected in zip(tables.node_slots(read, rows), _looked_up_slots(tables, read, rows)):
        assert np.array_equal(found, expected)
    assert rows_ks(read, tables, rows) == rows_ks(read, _LookedUp(tables), rows) == \
        ks_2samp(values, values[rows]).statistic
    # Other values (or values holding NaN) are looked up.
    assert tables.ranks(read + 1.0) is None
    assert sweep.KSTables(np.append(values, np.nan)).ranks(np.append(values, np.nan)) is None


needs_band = pytest.mark.skipif(sweep._band_kernel is None,
                                reason="the extension was built before the band count existed")


@st.composite
def band_cases(draw):
    """Sides of every size pair up to 40 rows, equal sizes and one-row samples often, with any numerator from the
    smallest (every path leaves) to lcm (none does)."""
    m = draw(st.integers(1, 40))
    n = draw(st.one_of(st.just(m), st.just(1), st.integers(1, 40)))
    lcm = m * n // math.gcd(m, n)
    return m, n, draw(st.one_of(st.just(1), st.just(lcm), st.integers(1, lcm)))


def scipy_exact(m, n, h):
    from scipy.stats._stats_py import _attempt_exact_2kssamp

    g = math.gcd(m, n)
    return _attempt_exact_2kssamp(m, n, g, h / (m // g * n), "two-sided")[2]


@needs_band
@settings(max_examples=300, deadline=None)
@given(st.lists(band_cases(), min_size=1, max_size=4))
def test_ks_band_outside_equals_the_reference(cases):
    m, n, h = (np.array(column, dtype=np.int64) for column in zip(*cases))
    out = sweep.ks_band_outside(m, n, h)
    np.testing.assert_array_equal(out.view(np.int64), sweep.ks_band_outside_reference(m, n, h).view(np.int64))


@pytest.mark.parametrize("m, n, d", [
    (7, 7, 3 / 7), (40, 1, 0.5), (1, 40, 0.975), (12, 18, 1.0), (25, 40, 1 / 200),
    # Sides of a node of thousands: p near 1, moderate, far below a double's resolution of 1.
    (9856, 9800, 0.01535192486085346), (3375, 3374, 0.14245019649169022), (6657, 6625, 0.17966012227163353),
    (9000, 200, 0.2), (10_000, 10_000, 0.003),
])
def test_ks_band_outside_is_scipys_exact_p_value(m, n, d):
    g = math.gcd(m, n)
    h = int(round(d * (m // g * n)))
    found = sweep.ks_band_outside(np.array([m]), np.array([n]), np.array([h]))[0]
    assert found == pytest.approx(scipy_exact(m, n, h), rel=1e-12, abs=0.0)


@needs_band
def test_ks_band_outside_refuses_empty_samples_and_a_zero_numerator():
    for m, n, h in ((0, 3, 1), (3, 0, 1), (3, 3, 0)):
        with pytest.raises(IndexError):
            sweep.ks_band_outside(np.array([m]), np.array([n]), np.array([h]))
    with pytest.raises(ValueError):
        sweep.ks_band_outside(np.array([3, 4]), np.array([3]), np.array([1]))
