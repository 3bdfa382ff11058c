"""Measure values from the native sums equal the project's measures and SciPy's, with the same NaN places."""

import warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from scipy.stats import contingency, mannwhitneyu, pearsonr

from vexo_lanthor.core.measures import measures
from vexo_lanthor.kernels import association, sweep

needs_native = pytest.mark.skipif(not sweep.ISSUE_NATIVE_AVAILABLE,
                                  reason="the extension was built before the issue sweep existed")

tied = st.sampled_from([0.0, 1.0, 2.5, -3.0, 7.0, 0.1])
# Squares of tiny numbers underflow in every formula; screened columns keep a safe range.
moderate = st.floats(-50, 50).filter(lambda v: v == 0 or abs(v) > 1e-100)


@st.composite
def sets_of_rows(draw):
    """Columns over n rows and a few row sets (windows of one order), ties and constant sets included."""
    n = draw(st.integers(0, 25))
    a = draw(hnp.arrays(np.float64, n, elements=st.one_of(tied, moderate)))
    b = draw(hnp.arrays(np.float64, n, elements=tied))
    codes = draw(hnp.arrays(np.int32, n, elements=st.integers(0, 3)))
    order = np.asarray(draw(st.permutations(range(n))), dtype=np.int64).reshape(1, n)
    cuts = sorted(draw(st.lists(st.integers(0, n), min_size=1, max_size=4)))
    windows = np.array([[(0, c) for c in cuts] + [(c, n) for c in cuts]], dtype=np.int64)
    return a, b, codes, order, windows


def _row_sets(order, windows):
    return [order[0, lo:hi] for lo, hi in windows[0]]


@needs_native
@settings(max_examples=300, deadline=None)
@given(sets_of_rows())
def test_pearson_values_equal_pearsons_and_pointbiserial(case):
    a, b, _, order, windows = case
    group = np.zeros(len(a), dtype=np.int32)
    values = association.pearson_values(sweep.window_pearson(order, windows, group, 1, a, b))[0, :, 0]
    row_sets = _row_sets(order, windows)
    expected = np.array([measures.pearsons(a[rows], b[rows]).value for rows in row_sets])
    # Whole arrays: a kernel that answers fewer windows (or none) must fail here.
    assert values.shape == expected.shape
    assert np.array_equal(np.isnan(values), np.isnan(expected))
    np.testing.assert_allclose(values, expected, rtol=0, atol=1e-12)
    for value, rows in zip(values, row_sets):
        if not np.isnan(value):
            assert measures.pointbiserial(a[rows], b[rows]).value == measures.pearsons(a[rows], b[rows]).value
            assert value == pytest.approx(pearsonr(a[rows], b[rows]).statistic, abs=1e-12)


@pytest.mark.slow
@needs_native
@settings(max_examples=300, deadline=None)
@given(sets_of_rows())
def test_cramersv_values_equal_the_measure_and_scipys_association(case):
    a, b, codes, order, windows = case
    group = np.zeros(len(a), dtype=np.int32)
    b_codes = np.unique(b, return_inverse=True)[1].astype(np.int32).reshape(-1)
    n_b = int(b_codes.max(initial=-1)) + 1
    tables = sweep.window_code_counts(order, windows, group, 1, codes, 4, b_codes, n_b)[0, :, 0]
    lengths = windows[0, :, 1] - windows[0, :, 0]
    values = association.cramersv_values(tables, lengths)
    row_sets = _row_sets(order, windows)
    expected = np.array([measures.cramersv(codes[rows], b[rows]).value for rows in row_sets])
    assert values.shape == expected.shape
    assert np.array_equal(np.isnan(values), np.isnan(expected))
    np.testing.assert_allclose(values, expected, rtol=0, atol=1e-12)
    for value, rows in zip(values, row_sets):
        if not np.isnan(value):
            crosstab = np.array([[np.sum((codes[rows] == i) & (b[rows] == v)) for v in np.unique(b[rows])]
                                 for i in np.unique(codes[rows])])
            assert value == pytest.approx(contingency.association(crosstab, method="cramer", correction=False),
                                          abs=1e-12)


@pytest.mark.slow
@needs_native
@settings(max_examples=300, deadline=None)
@given(sets_of_rows())
def test_rankbiserial_values_equal_the_measure_bit_for_bit(case):
    a, _, codes, order, windows = case
    group = np.zeros(len(a), dtype=np.int32)
    ranks = np.unique(a, return_inverse=True)[1].astype(np.int32).reshape(-1)
    n_ranks = int(ranks.max(initial=-1)) + 1
    u = sweep.window_rank_sums(order, windows, group, 1, codes, 4, ranks, n_ranks)[0, :, 0]
    counts = sweep.window_code_counts(order, windows, group, 1, codes, 4, np.zeros_like(codes), 1)[0, :, 0, :, 0]
    first = sweep.window_first_rows(order, windows, group, 1, codes, 4)[0, :, 0]
    lengths = windows[0, :, 1] - windows[0, :, 0]
    values = association.rankbiserial_values(u, counts, first, lengths)
    # The measure takes its rows in table order: first appearance decides the pairs.
    expected = np.array([measures.rankbiserial(codes[np.sort(rows)], a[np.sort(rows)]).value
                         for rows in _row_sets(order, windows)])
    assert values.shape == expected.shape
    assert np.array_equal(values, expected, equal_nan=True)


def test_rankbiserial_pair_values_are_scipys():
    x = np.array([2, 2, 0, 0, 1, 1, 0])
    y = np.array([3.0, 4.0, 1.0, 2.0, 5.0, 6.0, 2.0])
    codes = np.unique(x, return_index=True)[1].argsort().argsort()[np.unique(x, return_inverse=True)[1]]
    assert list(codes) == [0, 0, 1, 1, 2, 2, 1]  # categories in order of first appearance
    u = sweep.rank_sums_reference(codes, y, 3)
    counts = np.bincount(codes)
    r = [2 * u[i, j] / (counts[i] * counts[j]) - 1 for i, j in [(0, 1), (0, 2), (1, 2)]]
    for (i, j), value in zip([(0, 1), (0, 2), (1, 2)], r):
        stat = mannwhitneyu(y[codes == i], y[codes == j]).statistic
        assert value == 2 * stat / (counts[i] * counts[j]) - 1
    expected = max(r, key=abs)
    assert association.rankbiserial_values(u, counts, np.array([0, 2, 4]), np.array(7)) == expected
    assert measures.rankbiserial(x, y).value == expected


@pytest.mark.parametrize("sums, expected", [
    ([1, 0, 0, 0, 0, 0, 1, 1, 2, 2], np.nan),          # one pair
    ([3, 1, 2, 0, 2, 0, 1, 1, 1, 3], np.nan),          # a constant
    ([3, 2, 2, 2, 2, 2, 1, 3, 1, 3], 1.0),
    ([3, 2, 2, 2, 2, -2.0000001, 1, 3, 1, 3], -1.0),   # clipped
])
def test_pearson_value_rules(sums, expected):
    assert np.array_equal(association.pearson_values(np.array(sums, dtype=float)), expected, equal_nan=True)


def test_corrcoef_leaves_constant_columns_to_numpy():
    sums = np.array([[3, 1, 2, 0, 2, 0, 1, 1, 1, 3], [3, 2, 2, 2, 2, 2, 1, 3, 1, 3], [1, 0, 0, 0, 0, 0, 0, 0, 0, 0]],
                    dtype=float)
    values, unsure = association.corrcoef_values(sums)
    assert list(unsure) == [True, False, False]
    assert values[1] == 1.0 and np.isnan(values[2])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        # Why the constant case is unsure: numpy's answer depends on how the mean rounds.
        assert not np.isnan(np.corrcoef([0.1] * 3, [1.0, 2.0, 3.0])[0, 1])


# ---------------------------------------------------------------- rule engine's rank matrix and chi-square

from vexo_lanthor.engine.anomaly_detection.core import wrapper_rules_helpers as helpers  # noqa: E402

needs_rank_kernels = pytest.mark.skipif(association._association_kernel("spearman_matrix") is None,
                                        reason="the extension was built before the rank-correlation kernels")

# Few distinct values make ties, constant columns, signed zeros and NaN runs likely.
rank_values = st.sampled_from([0.0, -0.0, 1.0, -1.0, 2.5, 1e300, -1e-300, np.inf, -np.inf, np.nan])


def bits(value) -> bytes:
    return np.asarray(value, dtype=np.float64).tobytes()


def cell_by_cell(data):
    """The matrix as the plain loops build it: every cell on its own, both triangles."""
    k = data.shape[1]
    return np.array([[helpers._spearman_corr(data[:, i], data[:, j]) for j in range(k)] for i in range(k)],
                    dtype=np.float64).reshape(k, k)


@needs_rank_kernels
@settings(max_examples=300, deadline=None)
@given(hnp.arrays(np.float64, st.tuples(st.integers(1, 50), st.integers(0, 6)),
                  elements=st.one_of(rank_values, st.floats(allow_nan=True, allow_infinity=True))))
def test_spearman_matrix_equals_the_loops_bit_for_bit(data):
    expected = cell_by_cell(data)
    native = association.spearman_matrix(data)
    assert bits(native) == bits(expected)
    assert bits(association.spearman_matrix_reference(data)) == bits(expected)
    assert bits(native) == bits(native.T)


@pytest.mark.parametrize("data", [
    np.arange(12, dtype=np.int64).reshape(4, 3) % 3,
    np.array([[True, False], [False, False], [True, True]]),
    np.asfortranarray(np.array([[3.0, np.nan], [1.0, 2.0], [3.0, np.nan]])),
])
def test_other_layouts_and_dtypes_take_the_same_contract(data):
    assert bits(association.spearman_matrix(data)) == bits(cell_by_cell(data))


@pytest.mark.parametrize("function", [association.spearman_matrix, association.spearman_matrix_reference])
def test_spearman_matrix_shapes_at_the_edges(function):
    assert function(np.empty((5, 0))).shape == (0, 0)
    assert function(np.empty((0, 0))).shape == (0, 0)
    assert bits(function(np.array([[1.0, 2.0, np.nan]]))) == bits(np.zeros((3, 3)))
    with pytest.raises(IndexError):
        function(np.empty((0, 2)))
    with pytest.raises(IndexError):
        function(np.array([1.0, 2.0]))


count_tables = hnp.arrays(
    st.sampled_from([np.int64, np.float64, np.uint8]), st.tuples(st.integers(0, 6), st.integers(0, 6)),
    elements=st.one_of(st.integers(0, 3), st.integers(0, 250)))


@needs_rank_kernels
@settings(max_examples=300, deadline=None)
@given(count_tables, st.lists(st.integers(0, 5), max_size=3), st.lists(st.integers(0, 5), max_size=3))
def test_contingency_chi2_equals_the_loops_bit_for_bit(table, empty_rows, empty_cols):
    table = table.copy()
    for i in empty_rows:
        if i < table.shape[0]:
            table[i, :] = 0
    for j in empty_cols:
        if j < table.shape[1]:
            table[:, j] = 0
    total = 0.0
    for value in table.reshape(-1):
        total += value
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # a zero total divides 0 by 0 in the loops
        expected = (helpers._chi2_contingency(table), total)
    native = association.contingency_chi2(table)
    assert [bits(v) for v in native] == [bits(v) for v in expected]
    assert [bits(v) for v in association.contingency_chi2_reference(table)] == [bits(v) for v in expected]


@pytest.mark.parametrize("table, chi2", [
    ([[10, 0], [0, 10]], 20.0),
    ([[5, 0, 0], [0, 5, 5]], 15.0),
    ([[3, 2], [0, 0]], 0.0),
    ([[0, 0], [0, 0]], 0.0),
    (np.zeros((0, 4)), 0.0),
    (np.array([[1, 2], [3, 4]], dtype=object), helpers._chi2_contingency(np.array([[1, 2], [3, 4]]))),
])
def test_contingency_chi2_known_tables(table, chi2):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert association.contingency_chi2(table)[0] == chi2


def test_contingency_chi2_refuses_tables_that_are_not_two_dimensional():
    for table in (np.array([1, 2, 3]), np.ones((2, 2, 2))):
        with pytest.raises(ValueError):
            association.contingency_chi2(table)
