"""Statistics of the feature reduction: dense ranks, Spearman matrices, Kruskal-Wallis H and Cramér's V.

The native kernels behind the matrix and the chi-square are compared with the
plain loops bit for bit in tests/kernels/test_association.py.
"""

import warnings

import numpy as np
import pytest

from vexo_lanthor.engine.anomaly_detection.core.wrapper_rules_helpers import (
    _chi2_contingency,
    _cramers_v,
    _kruskal_wallis_test,
    _rankdata,
    _spearman_corr,
    _spearman_corr_matrix,
)

nan = np.nan


@pytest.mark.parametrize("values, ranks", [
    ([3.0, 1.0, 3.0, 2.0], [3.0, 1.0, 3.0, 2.0]),
    ([10.0, 20.0, 20.0, 30.0], [1.0, 2.0, 2.0, 3.0]),
    ([2.0, nan, 1.0], [2.0, 3.0, 1.0]),
    ([nan, 5.0, nan], [2.0, 1.0, 3.0]),  # missing values rank on top, in position order
    ([-0.0, 0.0], [1.0, 1.0]),
    ([7.0], [1.0]),
])
def test_dense_ranks(values, ranks):
    assert _rankdata(np.array(values)).tolist() == ranks


@pytest.mark.parametrize("x, y, value", [
    ([1, 1, 2, 3], [1, 2, 3, 4], 0.9438798074485389),
    ([1, 2, 3], [10, 20, 30], 1.0),
    ([1, 2, 3], [3, 2, 1], -1.0),
    ([1.0, nan, 2.0], [1.0, 3.0, 2.0], 1.0),
    ([4, 4, 4], [1, 2, 3], 0.0),
])
def test_spearman_coefficient(x, y, value):
    assert _spearman_corr(np.array(x, dtype=float), np.array(y, dtype=float)) == value


def test_spearman_matrix():
    data = np.array([[1.0, 5.0, 2.0], [2.0, 5.0, 1.0], [3.0, 5.0, 3.0], [4.0, 5.0, nan]])
    matrix = _spearman_corr_matrix(data)
    assert matrix[0, 0] == 1.0 and matrix[1, 1] == 0.0 and matrix[0, 1] == 0.0
    assert np.isfinite(matrix).all() and (matrix == matrix.T).all()
    assert (_spearman_corr_matrix(data[:1]) == 0.0).all()
    assert _spearman_corr_matrix(np.empty((3, 0))).shape == (0, 0)
    for bad in (np.empty((0, 2)), np.array([1.0, 2.0])):
        with pytest.raises(IndexError):
            _spearman_corr_matrix(bad)


@pytest.mark.parametrize("groups, h, p", [
    ([[1, 2, 3], [4, 5, 6]], 3.857143, 0.04953),
    # No tie correction: a corrected test would give 3.333333.
    ([[1, 1, 2], [2, 3, 3]], 3.047619, 0.08086),
    ([list(range(500)), list(range(500, 1000))], 749.2507, 0.0),
])
def test_kruskal_wallis(groups, h, p):
    h_stat, p_value = _kruskal_wallis_test([np.array(g, dtype=float) for g in groups])
    assert h_stat == pytest.approx(h, abs=1e-4) and p_value == pytest.approx(p, abs=1e-5)


def test_kruskal_wallis_degenerate_groups():
    assert all(np.isnan(_kruskal_wallis_test(groups)).all() for groups in ([], [np.array([1.0, 2.0])]))
    with pytest.warns(RuntimeWarning):
        assert np.isnan(_kruskal_wallis_test([np.array([1.0, 2.0]), np.array([])])).all()
    with pytest.raises(ZeroDivisionError), pytest.warns(RuntimeWarning):
        _kruskal_wallis_test([np.array([]), np.array([])])
    h_stat, p_value = _kruskal_wallis_test([np.array([2.0, 2.0]), np.array([2.0, 2.0])])
    assert h_stat == pytest.approx(0.0, abs=1e-12) and p_value == pytest.approx(1.0)


@pytest.mark.parametrize("table, chi2, v", [
    ([[10, 0], [0, 10]], 20.0, 1.0),
    ([[2, 0], [0, 2]], 4.0, 1.0),
    ([[4, 1], [1, 4]], 3.6, 0.529150),
    ([[5, 0, 0], [0, 5, 5]], 15.0, 0.960769),
    ([[3, 3], [3, 3]], 0.0, 0.0),
    ([[3, 2], [0, 0]], 0.0, 0.0),
    ([[1, 0], [0, 1]], 2.0, 0.0),
    ([[0, 0], [0, 0]], 0.0, 0.0),
    ([[1]], 0.0, 0.0),
    ([[4, 5, 6]], 0.0, 0.0),
])
def test_chi2_and_cramers_v(table, chi2, v):
    table = np.array(table)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the loops divide 0 by 0 on an all-zero table
        assert _chi2_contingency(table) == pytest.approx(chi2)
    assert _cramers_v(table) == pytest.approx(v, abs=1e-6)


def test_tables_without_cells_or_not_two_dimensional():
    assert _chi2_contingency(np.zeros((0, 3))) == 0.0
    assert _cramers_v(np.zeros((0, 3))) == 0.0
    for function in (_chi2_contingency, _cramers_v):
        with pytest.raises(ValueError):
            function(np.array([1, 2]))
