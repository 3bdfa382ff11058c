"""Statistics of the rule engine's feature reduction: Spearman matrices of dense ranks,
the Kruskal-Wallis H test and the bias-corrected Cramér's V.

``RuleEngine.reduce_features`` imports ``_spearman_corr_matrix``,
``_kruskal_wallis_test`` and ``_cramers_v``.  The matrix and the chi-square
statistic run on the native kernels of ``vexo_lanthor.kernels.association``;
the plain loops here (ranks, Pearson sums, chi-square) are the contract those
kernels equal bit for bit, and serve single pairs and tables directly.
"""

from __future__ import annotations

import numpy as np
from scipy import stats

from vexo_lanthor.kernels.association import contingency_chi2, spearman_matrix


def _spearman_corr_matrix(data: np.ndarray) -> np.ndarray:
    """Calculate Spearman correlation matrix for a 2D numpy array.

    Parameters:
        data (np.ndarray): A 2D array where each column represents a variable.

    Returns:
        np.ndarray: The (n_vars, n_vars) matrix; cell [i, j] is ``_spearman_corr``
        of column i and column j (each column is ranked once: it ranks the same
        way every time, so the matrix is exactly symmetric).
    """
    return spearman_matrix(data)


def _spearman_corr(x: np.ndarray, y: np.ndarray) -> float:
    """Calculate Spearman correlation between two arrays.

    Parameters:
        x (np.ndarray): First array.
        y (np.ndarray): Second array, of the same length.

    Returns:
        float: The Pearson coefficient of the dense ranks of x and y.
    """
    x_rank = _rankdata(x)
    y_rank = _rankdata(y)
    return _pearson_corr(x_rank, y_rank)


def _rankdata(a: np.ndarray) -> np.ndarray:
    """Assign ranks to data, dealing with ties appropriately.

    Parameters:
        a (np.ndarray): A 1D array of sortable values, at least one element.

    Returns:
        np.ndarray: Dense float64 ranks from 1.0: equal values share a rank, the
        next larger value takes the next whole number, and every NaN ranks
        above all numbers with a rank of its own (NaNs in position order).
    """
    n = a.size
    ranks = np.empty(n, dtype=np.float64)
    # A stable sort fixes which NaN takes which of the top ranks.
    sorted_indices = np.argsort(a, kind="stable")
    sorted_a = a[sorted_indices]
    current_rank = 1.0
    ranks[sorted_indices[0]] = current_rank
    for i in range(1, n):
        if sorted_a[i] != sorted_a[i - 1]:
            current_rank += 1.0
        ranks[sorted_indices[i]] = current_rank
    return ranks


def _pearson_corr(x: np.ndarray, y: np.ndarray) -> float:
    """Calculate Pearson correlation coefficient between two arrays.

    Parameters:
        x (np.ndarray): First array of numbers.
        y (np.ndarray): Second array of numbers, of the same length.

    Returns:
        float: The coefficient from sums taken strictly in index order; 0.0
        when either array has no spread.
    """
    x_mean = 0.0
    y_mean = 0.0
    n = x.size
    for i in range(n):
        x_mean += x[i]
        y_mean += y[i]
    x_mean /= n
    y_mean /= n
    numerator = 0.0
    x_diff_sq = 0.0
    y_diff_sq = 0.0
    for i in range(n):
        x_diff = x[i] - x_mean
        y_diff = y[i] - y_mean
        numerator += x_diff * y_diff
        x_diff_sq += x_diff * x_diff
        y_diff_sq += y_diff * y_diff
    denominator = np.sqrt(x_diff_sq * y_diff_sq)
    if denominator == 0.0:
        return 0.0
    return numerator / denominator


def _kruskal_wallis_test(groups: list) -> tuple:
    """Kruskal-Wallis H test of ``groups`` (1-D arrays), without tie correction.

    Returns (h_stat, p_value); (NaN, NaN) for fewer than two groups.  The
    p-value is one minus the chi-square distribution function, so a large H
    gives exactly 0.0.  Missing values are not cleaned: callers leave them out.
    """
    if len(groups) < 2:
        return (np.nan, np.nan)
    all_data = np.concatenate(groups)
    n_total = len(all_data)
    ranks = stats.rankdata(all_data)
    sum_of_squares = 0.0
    start = 0
    for group in groups:
        n = len(group)
        group_ranks = ranks[start : start + n]
        rank_sum = np.sum(group_ranks)
        sum_of_squares += rank_sum**2 / n
        start += n
    h_stat = (12 / (n_total * (n_total + 1))) * sum_of_squares - 3 * (n_total + 1)
    degrees_of_freedom = len(groups) - 1
    p_value = 1 - stats.chi2.cdf(h_stat, degrees_of_freedom)
    return (float(h_stat), float(p_value))


def _chi2_contingency(observed: np.ndarray) -> float:
    """Pearson chi-square statistic of a 2-D table of counts (no Yates correction).

    The total and the margins add the cells row by row from 0.0; a cell whose
    expected count is not positive (an empty row or column) is skipped.
    """
    n_rows, n_cols = observed.shape
    n = 0.0
    for i in range(n_rows):
        for j in range(n_cols):
            n += observed[i, j]
    row_sums = np.zeros(n_rows, dtype=np.float64)
    col_sums = np.zeros(n_cols, dtype=np.float64)
    for i in range(n_rows):
        for j in range(n_cols):
            row_sums[i] += observed[i, j]
            col_sums[j] += observed[i, j]
    chi2 = 0.0
    for i in range(n_rows):
        for j in range(n_cols):
            expected = row_sums[i] * col_sums[j] / n
            if expected > 0:
                diff = observed[i, j] - expected
                chi2 += diff * diff / expected
    return chi2


def _cramers_v(confusion_matrix: np.ndarray) -> float:
    """Bias-corrected Cramér's V of a 2-D table of counts; 0.0 for degenerate tables.

    The chi-square statistic and the table total come from one native pass
    (the contract of ``_chi2_contingency``).
    """
    chi2, n = contingency_chi2(confusion_matrix)
    n_rows, n_cols = np.shape(confusion_matrix)
    if n <= 1:
        return 0.0
    phi2 = chi2 / n
    phi2corr = phi2 - ((n_cols - 1) * (n_rows - 1)) / (n - 1)
    if phi2corr < 0:
        phi2corr = 0.0
    rcorr = n_rows - (n_rows - 1) ** 2 / (n - 1)
    kcorr = n_cols - (n_cols - 1) ** 2 / (n - 1)
    denominator = min(rcorr - 1, kcorr - 1)
    if denominator <= 0:
        return 0.0
    return float(np.sqrt(phi2corr / denominator))
