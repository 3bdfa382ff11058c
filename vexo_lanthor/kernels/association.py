"""Association measure values from the native sums: ``pearsons``, ``pointbiserial``,
``cramersv``, ``rankbiserial`` and ``numpy.corrcoef[0, 1]`` over many row sets at once.

The issue trees' split sweep and the per-segment statistics hand their sums
(``native/common/association.hpp``) to these functions, which apply the
measures' own rules for undefined values.  The values are a screen: equal to
the measures' up to rounding, with exactly the same NaN places.
"""

from __future__ import annotations

from typing import Optional

import numpy as np

__all__ = [
    "BUILTIN_MEASURE_NAMES",
    "corrcoef_values",
    "cramersv_values",
    "pearson_values",
    "rankbiserial_values",
    "sum_numbers",
]

# The measures these values stand for, by name; callers recognise the measures themselves.
BUILTIN_MEASURE_NAMES = ("pearsons", "pointbiserial", "cramersv", "rankbiserial", "corrcoef")

# Squares of numbers outside this range under- or overflow in every formula.
SAFE_MAGNITUDE = (1e-100, 1e100)
_EXACT_FLOAT_INT = 2**53

# Fields of one set of Pearson sums, as the native kernels write them.
N, MEAN_A, MEAN_B, M2A, M2B, CAB, MIN_A, MAX_A, MIN_B, MAX_B = range(10)


def sum_numbers(values) -> Optional[np.ndarray]:
    """``values`` as float64 when the sums can take them exactly as the measures read them: finite
    numbers of a moderate range (squares neither under- nor overflow), integers below 2**53;
    else None."""
    values = np.asarray(values)
    if values.dtype.kind not in "biuf":
        return None
    numbers = values.astype(np.float64)
    if values.dtype.kind in "iu" and len(numbers) and np.abs(numbers).max() > _EXACT_FLOAT_INT:
        return None
    magnitude = np.abs(numbers)
    if not np.all(np.isfinite(numbers)) or np.any((magnitude > 0) & (magnitude < SAFE_MAGNITUDE[0])) or \
            np.any(magnitude > SAFE_MAGNITUDE[1]):
        return None
    return numbers


def _correlation(sums: np.ndarray) -> np.ndarray:
    n = sums[..., N]
    with np.errstate(divide="ignore", invalid="ignore"):
        # Scaled by 1/(n-1) before normalising, as numpy's covariance is.
        scale = 1.0 / (n - 1.0)
        return (sums[..., CAB] * scale / np.sqrt(sums[..., M2A] * scale)) / np.sqrt(sums[..., M2B] * scale)


def pearson_values(sums: np.ndarray) -> np.ndarray:
    """``pearsons`` (and ``pointbiserial``) of every set of sums ``[..., 10]``.

    NaN for fewer than 2 pairs or a constant variable (its minimum equals its
    maximum); otherwise the coefficient clipped to [-1, 1].
    """
    sums = np.asarray(sums, dtype=np.float64)
    value = np.clip(_correlation(sums), -1.0, 1.0)
    undefined = (sums[..., N] < 2) | (sums[..., MIN_A] == sums[..., MAX_A]) | (sums[..., MIN_B] == sums[..., MAX_B])
    return np.where(undefined, np.nan, value)


def corrcoef_values(sums: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """``numpy.corrcoef(a, b)[0, 1]`` of every set of sums, and where the screen cannot tell it.

    numpy's value is NaN for fewer than 2 pairs; for a constant variable it
    depends on how the mean rounds, so those places are returned as unsure
    (the caller asks numpy itself).
    """
    sums = np.asarray(sums, dtype=np.float64)
    value = np.clip(_correlation(sums), -1.0, 1.0)
    few = sums[..., N] < 2
    unsure = ~few & ((sums[..., MIN_A] == sums[..., MAX_A]) | (sums[..., MIN_B] == sums[..., MAX_B]))
    return np.where(few | unsure, np.nan, value), unsure


def cramersv_values(tables: np.ndarray, lengths: np.ndarray) -> np.ndarray:
    """``cramersv`` of every contingency table ``[..., rows, columns]``.

    ``lengths`` is the number of observations handed to the measure (its
    length test); only observed rows and columns form the table, as pandas
    ``crosstab`` builds it.  NaN for fewer than 2 observations or fewer than
    2 observed rows or columns.
    """
    c = np.asarray(tables, dtype=np.float64)
    row_sum = c.sum(axis=-1)
    col_sum = c.sum(axis=-2)
    r = (row_sum > 0).sum(axis=-1)
    k = (col_sum > 0).sum(axis=-1)
    n = row_sum.sum(axis=-1)
    with np.errstate(divide="ignore", invalid="ignore"):
        expected = row_sum[..., :, None] * col_sum[..., None, :] / n[..., None, None]
        cells = np.where(expected > 0, (c - expected) ** 2 / expected, 0.0)
        chi2 = cells.sum(axis=(-2, -1))
        v = np.sqrt(chi2 / n / np.minimum(r - 1, k - 1))
    undefined = (np.asarray(lengths) < 2) | (r < 2) | (k < 2)
    return np.where(undefined, np.nan, v)


def rankbiserial_values(u: np.ndarray, counts: np.ndarray, first_rows: np.ndarray, lengths: np.ndarray) -> np.ndarray:
    """``rankbiserial`` of every set of rank sums.

    ``u[..., a, c]``: Mann-Whitney U of category a's values against c's;
    ``counts[..., a]`` the rows of each category and ``first_rows[..., a]`` its
    first row (categories are taken in order of first appearance; absent ones
    have count 0).  The value is the pair's r = 2U/(n_a n_c) - 1 of largest
    absolute value, the earliest pair winning a tie; NaN for fewer than 2
    observations or fewer than 2 categories.
    """
    u = np.asarray(u, dtype=np.float64)
    counts = np.asarray(counts)
    lead = counts.shape[:-1]
    k = counts.shape[-1]
    present = counts > 0
    # Absent categories sort last; present ones by their first row.
    key = np.where(present, np.asarray(first_rows, dtype=np.float64), np.inf)
    order = np.argsort(key, axis=-1, kind="stable")
    ordered_counts = np.take_along_axis(counts, order, axis=-1).astype(np.float64)
    ordered_u = np.take_along_axis(u, order[..., :, None], axis=-2)
    ordered_u = np.take_along_axis(ordered_u, order[..., None, :], axis=-1)
    with np.errstate(divide="ignore", invalid="ignore"):
        r = 2.0 * ordered_u / (ordered_counts[..., :, None] * ordered_counts[..., None, :]) - 1.0
    upper_a, upper_c = np.triu_indices(k, 1)
    pairs = r[..., upper_a, upper_c]
    n_present = present.sum(axis=-1)
    valid_pair = (upper_c[None, :] < n_present.reshape(-1, 1)).reshape(lead + (len(upper_a),))
    magnitude = np.where(valid_pair, np.abs(pairs), -1.0)
    if len(upper_a):
        pick = np.take_along_axis(pairs, np.argmax(magnitude, axis=-1)[..., None], axis=-1)[..., 0]
    else:
        pick = np.full(lead, np.nan)
    undefined = (np.asarray(lengths) < 2) | (n_present < 2)
    return np.where(undefined, np.nan, pick)


# ---------------------------------------------------------------------------
# Rank-correlation matrix and contingency chi-square of the association-rule
# engine's feature reduction (native/common/association.hpp holds the contract).
# The references below are the numpy form of that contract: every running sum
# is an accumulation (``cumsum``), which adds strictly in order, so they equal
# the kernels bit for bit.

__all__ += ["contingency_chi2", "contingency_chi2_reference", "spearman_matrix", "spearman_matrix_reference"]


def _association_kernel(name: str):
    """The native function ``name`` of the association area, or None when the build lacks it."""
    from vexo_lanthor import _native

    return getattr(getattr(_native, "association", None), name, None)


def _sequential_sums(values: np.ndarray, axis: int = 0) -> np.ndarray:
    """Sums along ``axis`` taken one term after the other from 0.0 (no pairwise summation)."""
    values = np.moveaxis(values, axis, 0)
    start = np.zeros((1,) + values.shape[1:], dtype=np.result_type(values.dtype, np.float64))
    return np.cumsum(np.concatenate((start, values)), axis=0)[-1]


def _dense_rank_deviations(column: np.ndarray) -> np.ndarray:
    """Dense ranks of ``column`` (NaN last, in position order) minus their sequential mean."""
    order = np.argsort(column, kind="stable")
    ordered = column[order]
    steps = np.ones(len(column))
    steps[1:] = ordered[1:] != ordered[:-1]
    ranks = np.empty(len(column))
    ranks[order] = np.cumsum(steps)
    return ranks - _sequential_sums(ranks) / len(column)


def spearman_matrix_reference(data: Any) -> np.ndarray:
    """Spearman coefficients of dense ranks of every pair of columns of ``data`` ``[n, k]``.

    Each cell is the Pearson coefficient of the two columns' ranks with
    sequential sums, 0.0 where a column's ranks have no spread.  One-dimensional
    data and data without rows (but with columns) raise ``IndexError``.
    """
    data = np.asarray(data)
    n_vars = data.shape[1]
    if n_vars and data.shape[0] == 0:
        raise IndexError("index 0 is out of bounds for axis 0 with size 0")
    matrix = np.empty((n_vars, n_vars), dtype=np.float64)
    if n_vars == 0:
        return matrix
    deviations = np.column_stack([_dense_rank_deviations(data[:, c]) for c in range(n_vars)])
    squares = _sequential_sums(deviations * deviations)
    for i in range(n_vars):
        # Row i's numerators against columns i, i + 1, ...; the mirror cell is the same number.
        numerators = _sequential_sums(deviations[:, i : i + 1] * deviations[:, i:])
        for j in range(i, n_vars):
            denominator = np.sqrt(squares[i] * squares[j])
            matrix[i, j] = matrix[j, i] = 0.0 if denominator == 0.0 else numerators[j - i] / denominator
    return matrix


def spearman_matrix(data: Any) -> np.ndarray:
    """:func:`spearman_matrix_reference` of ``data``, natively for float64 tables with rows."""
    data = np.asarray(data)
    kernel = _association_kernel("spearman_matrix")
    if kernel is None or data.dtype != np.float64 or data.ndim != 2 or data.shape[0] == 0:
        return spearman_matrix_reference(data)
    k = data.shape[1]
    out = np.empty((k, k), dtype=np.float64)
    kernel(np.ascontiguousarray(data), out)
    return out


def contingency_chi2_reference(table: Any) -> tuple[float, float]:
    """(Pearson chi-square, total) of a two-dimensional table of counts.

    The total and both margins add the cells in row-major order from 0.0;
    a cell whose expected count is not positive (an empty row or column, a
    zero total) adds nothing.  A table that is not two-dimensional raises
    ``ValueError``; one without cells gives (0.0, 0.0).
    """
    observed = np.asarray(table)
    n_rows, n_cols = observed.shape
    if observed.size == 0:
        return 0.0, 0.0
    total = _sequential_sums(observed.reshape(-1))
    row_sums = _sequential_sums(observed, axis=1)
    col_sums = _sequential_sums(observed, axis=0)
    with np.errstate(divide="ignore", invalid="ignore"):
        expected = row_sums[:, None] * col_sums[None, :] / total
        diff = observed - expected
        terms = np.where(expected > 0, diff * diff / expected, 0.0)
    return float(_sequential_sums(terms.reshape(-1))), float(total)


def contingency_chi2(table: Any) -> tuple[float, float]:
    """:func:`contingency_chi2_reference` of ``table``, natively for tables of real numbers.

    Boolean and integer counts are read as float64, as adding them to a float
    total does; other tables take the reference.
    """
    observed = np.asarray(table)
    kernel = _association_kernel("contingency_chi2")
    real = observed.dtype.kind in "biu" or observed.dtype == np.float64
    if kernel is None or observed.ndim != 2 or not real:
        return contingency_chi2_reference(observed)
    return kernel(np.ascontiguousarray(observed, dtype=np.float64))
