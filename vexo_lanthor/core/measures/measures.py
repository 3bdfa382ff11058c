"""Correlation measures of two columns over the same rows (Pearson, Spearman,
Cramér's V, point-biserial, rank-biserial, epsilon-squared), their `Measure`
record and the registry `CORRELATION_MEASURES`.
"""

from __future__ import annotations

import functools
import warnings
from typing import Any, Callable, List, NamedTuple, Sequence, Tuple

import numpy as np
import pandas as pd
from scipy.stats import spearmanr

from vexo_lanthor import _chance, _native
from vexo_lanthor._integers import beyond_float, is_integer_kind
from vexo_lanthor._ordered_view import exact_decimal_offsets, exact_float_offsets
from vexo_lanthor.kernels.correlation import as_float_vector

__all__ = [
    "CORRELATION_MEASURES",
    "Measure",
    "MeasureCallback",
    "association",
    "association_chance",
    "correlation_measure",
    "cramersv",
    "epsilonSquare",
    "pearsons",
    "pointbiserial",
    "rankbiserial",
    "spearmans",
]


class Measure(NamedTuple):
    name: str
    value: Any


MeasureCallback = Callable[[Sequence[Any], Sequence[Any]], Measure]

CORRELATION_MEASURES: List[MeasureCallback] = []


def correlation_measure(custom_measure_callable: Callable[..., float]) -> MeasureCallback:
    """Register a function of two value sequences as a correlation measure returning a `Measure`."""

    def register_measure(f: MeasureCallback) -> MeasureCallback:
        # The very same entry is listed once; two wrappers of one function are two entries.
        if not any(entry is f for entry in CORRELATION_MEASURES):
            CORRELATION_MEASURES.append(f)
        return f

    @functools.wraps(custom_measure_callable)
    def wrapped_metric(*args, **kwargs) -> Measure:
        name = custom_measure_callable.__name__
        return Measure(name, custom_measure_callable(*args, **kwargs))

    return register_measure(wrapped_metric)


def _translated(values):
    """An integer sequence holding an integer float64 cannot hold, or decimals float64 cannot hold, as its
    exact offsets from its smallest value (a correlation does not change under a translation, and float64 of
    the values would round them); any other sequence as it is."""
    if is_integer_kind(values) and beyond_float(values):
        return exact_float_offsets(values)
    offsets = exact_decimal_offsets(values)
    return values if offsets is None else offsets


def _pearson(x, y) -> float:
    if len(x) < 2 or len(y) < 2:
        return np.nan
    x, y = _translated(x), _translated(y)
    xs, ys = as_float_vector(x), as_float_vector(y)
    if xs is None or ys is None:
        # Object or nullable numbers: read as floats. Text has no correlation of this kind: a TypeError,
        # which the scans read as "not applicable".
        try:
            xs = np.ascontiguousarray(np.asarray(x, dtype=np.float64))
            ys = np.ascontiguousarray(np.asarray(y, dtype=np.float64))
        except ValueError as error:
            raise TypeError(f"the correlation takes numbers: {error}") from error
    if xs.ndim != 1 or ys.ndim != 1:
        with np.errstate(divide="ignore", invalid="ignore"):
            coefficient = np.corrcoef(xs, ys)[0, 1]
    elif not (_native.correlation.has_two_distinct(xs) and _native.correlation.has_two_distinct(ys)):
        # A constant variable has no correlation, even where rounding of its
        # mean would leave tiny centred values.
        return np.nan
    else:
        # Constant or NaN input gives NaN; different lengths are a ValueError.
        coefficient = _native.correlation.pearson(xs, ys)
    return float(np.clip(coefficient, -1.0, 1.0))


@correlation_measure
def pearsons(x, y) -> float:
    """Pearson's product-moment correlation of two numeric sequences; NaN when undefined."""
    return _pearson(x, y)


@correlation_measure
def spearmans(x, y) -> float:
    """Spearman's rank-order correlation of two numeric sequences; NaN when undefined."""
    # Constant input makes SciPy warn and answer NaN, which is the value wanted.
    with warnings.catch_warnings(), np.errstate(divide="ignore", invalid="ignore"):
        warnings.simplefilter("ignore")
        return float(spearmanr(_translated(x), _translated(y))[0])


def _positional(values) -> np.ndarray:
    # Observation i is x[i] and y[i]: index labels never pair values up.
    if isinstance(values, (pd.Series, pd.Index)):
        return values.to_numpy()
    return values if isinstance(values, np.ndarray) else np.asarray(list(values), dtype=object)


def _check_lengths(x, y) -> None:
    if len(x) != len(y):
        raise ValueError(f"x and y must have the same length, got {len(x)} and {len(y)}")


@correlation_measure
def cramersv(x, y) -> float:
    """Cramér's V of the contingency table of two categorical sequences; NaN when undefined.

    Observations with a missing x or y are left out of the table.
    """
    if len(x) < 2:
        return np.nan
    _check_lengths(x, y)
    xs, ys = _positional(x), _positional(y)
    kept = ~(np.asarray(pd.isna(xs)) | np.asarray(pd.isna(ys)))
    x_codes, x_values = pd.factorize(xs[kept])
    y_codes, y_values = pd.factorize(ys[kept])
    rows, columns = len(x_values), len(y_values)
    if rows < 2 or columns < 2:
        return np.nan
    table = np.bincount(x_codes * columns + y_codes, minlength=rows * columns).reshape(rows, columns)
    return association(table)


def association(contingency_table) -> float:
    """Cramér's V of a table of counts (no continuity correction); NaN for one row or column."""
    c = np.asarray(contingency_table, dtype=np.float64)
    col_sum = c.sum(axis=0)
    row_sum = c.sum(axis=1)
    r, k = len(row_sum), len(col_sum)
    n = col_sum.sum()
    with np.errstate(divide="ignore", invalid="ignore"):
        expected = np.outer(row_sum, col_sum) / n
        chi2 = ((c - expected) ** 2 / expected).sum()
        phi = chi2 / n
        return float(np.sqrt(phi / min(r - 1, k - 1))) if min(r - 1, k - 1) > 0 else float(phi * np.nan)


@correlation_measure
def pointbiserial(x, y) -> float:
    """Point-biserial correlation of a binary and a numeric sequence, computed as Pearson's."""
    return _pearson(x, y)


def _categories(x) -> Tuple[np.ndarray, int, bool]:
    """Category number of every x (first-appearance order) and the number of categories.

    All missing values make one category, at the place of the first of them;
    its group is empty, since a missing value equals no value.
    """
    codes, uniques = pd.factorize(_positional(x))
    missing = codes < 0
    has_missing = bool(missing.any())
    n_categories = len(uniques)
    if has_missing:
        first = int(np.argmax(missing))
        place = int(codes[:first].max()) + 1 if first else 0
        codes = np.where(codes >= place, codes + 1, codes)
        codes[missing] = -1
        n_categories += 1
        return codes, n_categories, place
    return codes, n_categories, -1


class _Ranked:
    """y sorted once: tie groups and mid-ranks of the grouped values."""

    def __init__(self, y: np.ndarray, codes: np.ndarray):
        grouped = codes >= 0
        self.values = y[grouped]
        self.codes = codes[grouped]
        order = np.argsort(self.values, kind="stable")
        self.sorted_values = self.values[order]
        self.sorted_codes = self.codes[order]
        n = len(order)
        starts = np.empty(n, dtype=bool)
        if n:
            starts[0] = True
            starts[1:] = self.sorted_values[1:] != self.sorted_values[:-1]
        self.tie_group = np.cumsum(starts) - 1
        self.n_groups = int(self.tie_group[-1]) + 1 if n else 0


# Tie groups are taken this many at a time, so that their per-category counts stay small.
_GROUP_BLOCK = 1 << 15


def _pair_u_statistics(ranked: _Ranked, n_categories: int) -> np.ndarray:
    """u[a, b]: over the values of category a, the values of b below each one, ties counting half.

    With cnt[g, c] the count of category c in tie group g and below[g, c] its
    count in the groups before g, u = cnt.T @ (below + cnt / 2).  Every term
    is a whole or half number well below 2**53, so the sums are exact.
    """
    u = np.zeros((n_categories, n_categories))
    carry = np.zeros(n_categories)
    group_starts = np.searchsorted(ranked.tie_group, np.arange(ranked.n_groups + 1))
    for first in range(0, ranked.n_groups, _GROUP_BLOCK):
        last = min(first + _GROUP_BLOCK, ranked.n_groups)
        begin, end = group_starts[first], group_starts[last]
        cells = (ranked.tie_group[begin:end] - first) * n_categories + ranked.sorted_codes[begin:end]
        counts = np.bincount(cells, minlength=(last - first) * n_categories).reshape(last - first, n_categories)
        counts = counts.astype(np.float64)
        below = np.cumsum(counts, axis=0) - counts + carry
        u += counts.T @ (below + 0.5 * counts)
        carry += counts.sum(axis=0)
    return u


@correlation_measure
def rankbiserial(x, y) -> float:
    """Rank-biserial correlation of the pair of categories of x whose value is largest in absolute terms."""
    if len(x) < 2:
        return np.nan
    codes, n_categories, missing_place = _categories(x)
    if n_categories < 2:
        return np.nan
    _check_lengths(x, y)
    # A rank does not change under a translation: wide integers and decimals read as their exact offsets.
    y = np.asarray(_translated(y), dtype=np.float64)
    counts = np.bincount(codes[codes >= 0], minlength=n_categories).astype(np.float64)
    has_nan = np.bincount(codes[(codes >= 0) & np.isnan(y)], minlength=n_categories) > 0
    u = _pair_u_statistics(_Ranked(y, codes), n_categories)
    with np.errstate(divide="ignore", invalid="ignore"):
        r = 2.0 * u / np.outer(counts, counts) - 1.0
    r[has_nan, :] = np.nan
    r[:, has_nan] = np.nan
    if missing_place >= 0:
        r[missing_place, :] = np.nan
        r[:, missing_place] = np.nan
    pick = None
    for a in range(n_categories):
        for b in range(a + 1, n_categories):
            value = r[a, b]
            if pick is None or abs(value) > abs(pick):
                pick = value
    return float(pick)


@correlation_measure
def epsilonSquare(x, y) -> float:
    """Epsilon-squared effect size of the Kruskal-Wallis test of y grouped by the categories of x."""
    if len(x) < 2:
        return np.nan
    codes, n_categories, missing_place = _categories(x)
    if n_categories < 2:
        return np.nan
    _check_lengths(x, y)
    # A rank does not change under a translation: wide integers and decimals read as their exact offsets.
    y = np.asarray(_translated(y), dtype=np.float64)
    n = len(y)
    # A missing category is an empty group, for which the statistic is undefined.
    if missing_place >= 0 or np.isnan(y).any():
        return np.nan
    ranked = _Ranked(y, codes)
    total = len(ranked.sorted_values)
    sizes = np.bincount(ranked.tie_group, minlength=ranked.n_groups).astype(np.float64)
    starts = np.cumsum(sizes) - sizes
    mid_ranks = (starts + (sizes + 1.0) / 2.0)[ranked.tie_group]
    rank_sums = np.bincount(ranked.sorted_codes, weights=mid_ranks, minlength=n_categories)
    group_sizes = np.bincount(ranked.sorted_codes, minlength=n_categories)
    ssbn = np.sum(rank_sums**2 / group_sizes)
    h = 12.0 / (total * (total + 1)) * ssbn - 3 * (total + 1)
    ties = 1.0 - np.sum(sizes**3 - sizes) / (total**3 - total)
    if ties == 0:
        return np.nan
    h /= ties
    return float(h * (n + 1) / (n**2 - 1))


def _present_pairs(x, y) -> Tuple[np.ndarray, np.ndarray]:
    xs, ys = _positional(x), _positional(y)
    kept = ~(np.asarray(pd.isna(xs), dtype=bool) | np.asarray(pd.isna(ys), dtype=bool))
    return xs[kept], ys[kept]


def association_chance(measure: Callable, x, y, judgements: int = 1) -> float:
    """The absolute value ``measure`` reaches between two unrelated columns with the rows and values of ``x``
    and ``y`` in one of ``judgements`` judgements (one time in twenty), so that a value past it is no chance
    of the sample; rows missing either value are left out, as the measures leave them.

    Known for the built-in measures (recognised by identity, as the native kernels know them); a measure of
    the caller's own has no known reading and gets 0: its value is judged as given.
    """
    if measure is cramersv:
        xs, ys = _present_pairs(x, y)
        return _chance.contingency_chance(len(xs), len(pd.unique(xs)), len(pd.unique(ys)), judgements)
    if measure in (pearsons, spearmans, pointbiserial):
        return _chance.correlation_chance(len(_present_pairs(x, y)[0]), judgements)
    if measure is rankbiserial:
        xs, _ = _present_pairs(x, y)
        return _chance.rank_pair_chance(pd.Series(xs).value_counts().to_numpy(), judgements)
    if measure is epsilonSquare:
        xs, _ = _present_pairs(x, y)
        return _chance.rank_groups_chance(len(xs), len(pd.unique(xs)), judgements)
    return 0.0
