"""Labels and counts of one column for `BasePandasDatasetMixin.histogram`.

`column_histogram` counts a stored column directly: text with one dictionary pass, numbers
with numpy, reproducing pandas' equal-width binning (``value_counts(bins=...)``, which
calls ``pd.cut`` with ``include_lowest``) step by step, label rounding included. Kinds
it does not take (categories, instants, mixed objects, ...) and the rare numeric cases
whose edges pandas would have to mend are counted by `column_histogram_reference`, the
pandas counting of the column as ``convert_dtypes`` gives it, which defines the result
(an Arrow column as the numpy reader's column of the same data, see `plain_kind`).
"""

from __future__ import annotations

import math
import operator
from collections import Counter
from decimal import Decimal
from functools import lru_cache
from typing import Any, List, Optional, Tuple

import numpy as np
import pandas as pd
from pandas.api.types import is_numeric_dtype

from vexo_lanthor._integers import FLOAT_INTEGER_LIMIT, integer_offsets_from
from vexo_lanthor._kinds import plain_kind
from vexo_lanthor.core.datasets.utils import str_index

__all__ = ["column_histogram", "column_histogram_reference"]

# Columns of at most this many distinct whole numbers get one interval per value.
MAX_ENCODED_VALUES = 100
# pandas widens a range by 0.1% (one value: 0.1% of the value, or 0.001 around zero).
_WIDENING = 0.001
# pandas rounds the edges of its labels to the fewest digits, from this many up to 19,
# that keep them distinct.
_FIRST_PRECISION = 3
_LAST_PRECISION = 19
# Edges this large, or this many digits below 1, would overflow the rounding's scaling
# (they are left to pandas).
_LARGEST_ROUNDED = 1e280
_MOST_EXTRA_DIGITS = 280
_MASKED_NUMBERS = (pd.arrays.IntegerArray, pd.arrays.FloatingArray, pd.arrays.BooleanArray)


def column_histogram(column: Any, bins: int) -> list:
    """``[labels, counts]`` of a stored column, equal to the reference on ``column.convert_dtypes()``.

    ``column`` is a Series or its values (a numpy or extension array). A column that
    cannot be counted raises ValueError, TypeError or OverflowError.
    """
    values = column._values if isinstance(column, pd.Series) else column
    counted = _direct_counts(values, bins)
    if counted is None:
        series = pd.Series(values, copy=False)
        if isinstance(series.dtype, pd.ArrowDtype):
            # An Arrow column is counted as the column the numpy reader gives for the same data (instants with
            # their unit and zone, dates, spans, decimals: see `plain_kind`), whose kind pandas' conversion
            # knows: it has no nullable kind of its own for an Arrow instant, date, span or decimal.
            twin = plain_kind(series)
            series = series if twin is None else twin
        return column_histogram_reference(series.convert_dtypes(), bins)
    labels, counts = counted
    return [labels, counts]


# ---------------------------------------------------------------------------- reference


def column_histogram_reference(column: pd.Series, bins: int) -> list:
    """``[labels, counts]`` of a converted column by pandas' own counting (the defining path)."""
    present = column.dropna()
    if present.empty:
        # Nothing to count; pandas refuses zero bins for a numeric column without values.
        return [[], []]
    if column.dtype.name == "object" or not is_numeric_dtype(column.dtype):
        counts = present.value_counts(sort=False)
        labels = [str_index(entry, True) for entry in counts.index]
    else:
        labels, counts = _reference_number_counts(present, bins)
    return [labels, [int(count) for count in counts.tolist()]]


def _reference_number_counts(present: pd.Series, bins: int) -> Tuple[List[str], Any]:
    """Labels and counts of the intervals of a numeric column without missing entries."""
    if present.dtype.kind == "f":
        numbers = present.to_numpy(dtype=np.float64)
        finite = np.isfinite(numbers)
        if not finite.any():
            counts = present.value_counts(sort=False)
            return [str_index(entry, True) for entry in counts.index], counts
        if not finite.all():
            # Clipped to the finite extremes, an infinite value lands in an edge interval
            # and the intervals are exactly those of the finite values.
            low, high = numbers[finite].min(), numbers[finite].max()
            present = present.clip(low, high)
            numbers = np.clip(numbers, low, high)
        with np.errstate(over="ignore"):
            too_wide = not np.isfinite(numbers.max() - numbers.min())
        if too_wide:
            return _wide_counts(numbers, bins)
    distinct = present.unique()
    is_encoded = len(distinct) <= MAX_ENCODED_VALUES and all(float(v).is_integer() for v in distinct)
    n_bins = len(distinct) if is_encoded else bins
    counts = present.value_counts(bins=n_bins, sort=False)
    return [str_index(entry, is_encoded) for entry in counts.index], counts


def _wide_counts(numbers: np.ndarray, bins: int) -> Tuple[List[str], np.ndarray]:
    """Labels (left edges) and counts of ``bins`` equal-width intervals of a range wider than the largest float.

    The edges are taken over the halved range, which fits, and doubled back. As in
    pandas' intervals a bin holds its upper edge, and the first one also its lower edge.
    The edges are rounded as Python floats (numpy's rounding scales them up and overflows).
    """
    low, high = numbers.min(), numbers.max()
    edges = np.linspace(low / 2, high / 2, bins + 1) * 2
    edges[0], edges[-1] = low, high
    codes = np.maximum(np.searchsorted(edges, numbers, side="left") - 1, 0)
    return [str(round(float(edge), 2)) for edge in edges[:-1]], np.bincount(codes, minlength=bins)


# ---------------------------------------------------------------------------- direct counting


def _direct_counts(values: Any, bins: Any) -> Optional[Tuple[List[str], List[int]]]:
    """Labels and counts without pandas' counting, or None for a column the reference must count.

    The stored column is read as ``convert_dtypes`` would present it: text (object
    entries that are all ``str`` apart from missing ones, or a string column) is counted
    value by value in order of first appearance, as ``value_counts(sort=False)`` does;
    numbers (numpy or nullable integers, floats, booleans) are binned. Whether pandas
    would hold a float column as ``Int64`` or ``Float64`` does not change its numbers,
    its distinct count or its infinite values (a whole number is finite), so floats take
    one path.
    """
    dtype = values.dtype
    if isinstance(dtype, np.dtype):
        if dtype.kind == "O":
            return _text_counts(values)
        if dtype.kind in "iub":
            return _number_counts(values, bins)
        if dtype.kind == "f" and dtype.itemsize <= 8:
            return _float_counts(values, bins)
        return None
    if isinstance(dtype, pd.StringDtype):
        return _text_counts(values.to_numpy(dtype=object, na_value=None))
    if isinstance(values, _MASKED_NUMBERS):
        present = values[~values.isna()].to_numpy(dtype=dtype.numpy_dtype)
        if dtype.kind != "f":
            return _number_counts(present, bins)
        if np.isnan(present).any():
            # A NaN held as a value, not as a missing entry: left to pandas.
            return None
        return _float_counts(present, bins)
    return None


def _text_counts(values: np.ndarray) -> Optional[Tuple[List[str], List[int]]]:
    """Counts of text values in order of first appearance; None unless every present entry is a ``str``.

    Two ``str`` are one value exactly when pandas' hash table holds them equal, and a
    ``dict`` keeps its keys in the order they were first seen.
    """
    missing = pd.isna(values)
    if missing.any():
        values = values[~missing]
    entries = values.tolist()
    if not all(type(entry) is str for entry in entries):
        return None
    counts = Counter(entries)
    return list(counts), list(counts.values())


def _usable_bins(bins: Any) -> bool:
    return isinstance(bins, (int, np.integer)) and not isinstance(bins, (bool, np.bool_)) and bins >= 1


def _number_counts(values: np.ndarray, bins: Any) -> Optional[Tuple[List[str], List[int]]]:
    """Labels and counts of integers or booleans, as the reference bins them.

    The distinct count is taken on the values themselves, the binning on their float64
    image, as pandas converts them for ``cut`` (the conversion keeps the order, so the
    extremes convert to the image's extremes).
    """
    if values.size == 0:
        return [], []
    if not _usable_bins(bins):
        return None
    ordered = np.sort(values)
    if values.dtype.kind in "iu" and values.dtype.itemsize == 8 and \
            (int(ordered[0]) < -FLOAT_INTEGER_LIMIT or int(ordered[-1]) > FLOAT_INTEGER_LIMIT):
        # Integers float64 cannot hold (its image merges neighbours and its edges collide): counted as their
        # exact offsets from the smallest, and labelled by those offsets' labels plus the smallest.
        base = int(ordered[0])
        offsets = integer_offsets_from(values, base)
        if int(ordered[-1]) - base > FLOAT_INTEGER_LIMIT:
            return _translated(_float_counts(offsets.view(np.uint64).astype(np.float64), bins), base)
        return _translated(_ordered_counts(offsets, integer_offsets_from(ordered, base), bins), base)
    return _ordered_counts(values, ordered, bins)


def _ordered_counts(values: np.ndarray, ordered: np.ndarray, bins: Any) -> Optional[Tuple[List[str], List[int]]]:
    """`_number_counts` of integers float64 holds, given them sorted."""
    n_distinct = 1 + int(np.count_nonzero(ordered[1:] != ordered[:-1]))
    is_encoded = n_distinct <= MAX_ENCODED_VALUES
    return _cut_counts(values.astype(np.float64), float(ordered[0]), float(ordered[-1]),
                       n_distinct if is_encoded else int(bins), is_encoded)


def _float_counts(values: np.ndarray, bins: Any) -> Optional[Tuple[List[str], List[int]]]:
    """Labels and counts of floats (NaN missing), as the reference bins them.

    Infinite values are clipped to the finite extremes, so that they land in the edge
    intervals of the finite values.
    """
    finite = np.isfinite(values)
    if not finite.all():
        values = values[~np.isnan(values)]
        finite = np.isfinite(values)
        if not finite.any():
            # No values, or only infinite ones (counted value by value by the reference).
            return ([], []) if values.size == 0 else None
        if not finite.all():
            values = np.clip(values, values[finite].min(), values[finite].max())
    if values.size == 0:
        return [], []
    if not _usable_bins(bins):
        return None
    numbers = values.astype(np.float64, copy=False)
    ordered = np.sort(numbers)
    low, high = float(ordered[0]), float(ordered[-1])
    if not math.isfinite(high - low):
        labels, counts = _wide_counts(numbers, int(bins))
        return labels, counts.tolist()
    is_encoded = bool((ordered == np.trunc(ordered)).all())
    if is_encoded:
        n_distinct = 1 + int(np.count_nonzero(ordered[1:] != ordered[:-1]))
        is_encoded = n_distinct <= MAX_ENCODED_VALUES
    counted = _cut_counts(numbers, low, high, n_distinct if is_encoded else int(bins), is_encoded)
    if counted is None and low != 0.0 and high - low > 0.0 and (high - low) < abs(low) * 2.0**-40:
        # A range a few units wide far from 0 (beyond 2**53): the edges collide at the values' scale, not at
        # the scale of their offsets from the smallest, which are exact (each value lies within a factor two
        # of it); counted as those, labelled plus the smallest.
        offsets = numbers - low
        counted = _float_counts(offsets, bins)
        return None if counted is None else _translated(counted, low)
    return counted


def _translated(counted: Optional[Tuple[List[str], List[int]]], base: Any) -> Optional[Tuple[List[str], List[int]]]:
    """Counts of offsets from ``base`` with their labels moved back by it, exactly (decimal text arithmetic)."""
    if counted is None:
        return None
    labels, counts = counted
    shift = Decimal(int(base)) if isinstance(base, (int, np.integer)) else Decimal(float(base))
    return [str(Decimal(label) + shift) for label in labels], list(counts)



def _cut_counts(numbers: np.ndarray, low: float, high: float, n_bins: int,
                is_encoded: bool) -> Optional[Tuple[List[str], List[int]]]:
    """pandas' ``value_counts(bins=n_bins)`` of finite float64 numbers from ``low`` to ``high``, labelled by ``str_index``.

    A number belongs to the interval whose upper edge is the first at or above it, the
    lowest number to the first interval. None where pandas would have to mend its
    edges, which the reference then shows.
    """
    intervals = _intervals(low, high, n_bins, is_encoded)
    if intervals is None:
        return None
    edges, labels = intervals
    slots = np.searchsorted(edges, numbers, side="left")
    if edges[0] >= low:
        # Only here can a number sit on the lowest edge; the lowest interval takes it.
        slots[numbers == edges[0]] = 1
    # Slot 0 (below the lowest edge) and slot n_bins + 1 (above the highest) count nowhere.
    counts = np.bincount(slots, minlength=n_bins + 2)[1:n_bins + 1].tolist()
    if not any(counts):
        return [], []
    return list(labels), counts


def _intervals(low: float, high: float, n_bins: int, is_encoded: bool) -> Optional[Tuple[np.ndarray, Tuple[str, ...]]]:
    """Edges and labels of ``n_bins`` intervals from ``low`` to ``high``, kept for ranges seen before.

    Columns of small whole numbers, flags and constants share a few ranges. The sign
    bits keep -0.0 and 0.0 apart, which the cache would take as one key.
    """
    return _cached_intervals(low, high, math.copysign(1.0, low), math.copysign(1.0, high), n_bins, is_encoded)


@lru_cache(maxsize=512)
def _cached_intervals(low: float, high: float, _low_sign: float, _high_sign: float, n_bins: int,
                      is_encoded: bool) -> Optional[Tuple[np.ndarray, Tuple[str, ...]]]:
    """Edges and labels as pandas' ``cut`` makes them, or None where it would have to mend them.

    The edges are ``n_bins + 1`` evenly spaced points from ``low`` to ``high``, the
    first lowered by 0.1% of the range (a single value is first widened by 0.1% on both
    sides). The labels' edges are rounded as pandas rounds them; a label is the rounded
    left edge to 2 places, or, for whole numbers, the rounded midpoint. None for edges
    that collide or are not finite. A few dozen floats: Python arithmetic (the same IEEE
    operations numpy performs) is cheaper here than numpy's per-call cost.
    """
    if low == high:
        start = low - (_WIDENING * abs(low) if low != 0 else _WIDENING)
        stop = high + (_WIDENING * abs(high) if high != 0 else _WIDENING)
        if not (math.isfinite(start) and math.isfinite(stop)):
            return None
        edges = _evenly_spaced(start, stop, n_bins)
    else:
        edges = _evenly_spaced(low, high, n_bins)
        edges[0] -= (high - low) * _WIDENING
    if not _strictly_increasing(edges):
        return None
    breaks = _label_edges(edges)
    if breaks is None:
        return None
    if is_encoded:
        # round() of a float64 midpoint is round() of the Python float: half to even.
        labels = tuple(str(round(left + (right - left) / 2)) for left, right in zip(breaks, breaks[1:]))
    else:
        # str() of a float64 prints as repr() of the same Python float.
        # The left edges rounded to 2 places as above.
        labels = tuple([repr(math.copysign(round(scaled), scaled) / 100.0)
                        for scaled in [left * 100.0 for left in breaks[:-1]]])
    frozen = np.array(edges)
    frozen.flags.writeable = False  # shared by every column of this range
    return frozen, labels


def _evenly_spaced(start: float, stop: float, n_bins: int) -> List[float]:
    """``np.linspace(start, stop, n_bins + 1)``, step for step as numpy computes it."""
    delta = stop - start
    step = delta / n_bins
    if step == 0:
        # A range of subnormal numbers: numpy divides first, so the step does not vanish.
        edges = [i / n_bins * delta + start for i in range(n_bins + 1)]
    else:
        edges = [i * step + start for i in range(n_bins + 1)]
    edges[-1] = stop
    return edges


def _label_edges(edges: List[float]) -> Optional[List[float]]:
    """The edges pandas writes into its interval labels, or None where they would not increase.

    Each edge is rounded to ``precision`` digits (an edge below 1 in size to
    ``precision`` significant digits), with the smallest precision from 3 to 19 that
    keeps the edges distinct; the first edge is then lowered by ``10 ** -precision``.
    """
    sizes = list(map(abs, edges))
    if max(sizes) > _LARGEST_ROUNDED:
        return None
    if min(sizes) >= 1.0:
        extra = [0] * len(edges)
    else:
        # The decimal logarithm as numpy computes it (the digit count turns on it at
        # powers of ten); a zero edge stays zero at any digit count.
        logs = np.log10([size or 1.0 for size in sizes]).tolist()
        # Digits beyond ``precision`` of an edge below 1 in size: the zeros after its
        # decimal point; none for other edges.
        extra = [max(-math.floor(log) - 1, 0) for log in logs]
        if max(extra) > _MOST_EXTRA_DIGITS:
            return None
    copysign, powers = math.copysign, _POWERS_OF_TEN
    for precision in range(_FIRST_PRECISION, _LAST_PRECISION + 1):
        # ``np.around(edge, digits)``, written out (this loop is most of a column's cost):
        # numpy rounds to ``digits >= 0`` places as ``rint(edge * f) / f``, ``f`` its power
        # of ten; Python's round() of a float is rint as an integer, and copysign restores
        # the sign a zero loses (rint(-0.4) is -0.0).
        levels = []
        for edge, more in zip(edges, extra):
            factor = powers[more + precision]
            scaled = edge * factor
            levels.append(copysign(round(scaled), scaled) / factor)
        if all(map(operator.lt, levels, levels[1:])):
            break
        if len(set(levels)) == len(levels):
            # Distinct but out of order: not edges pandas could label.
            return None
    else:
        return None
    levels[0] = levels[0] - 10 ** (-precision)
    return levels


def _power_of_ten(n: int) -> float:
    # numpy's own table and product (its rounding scales by this factor), which from
    # 10**23 on differs from the correctly rounded power.
    if n < 9:
        return (1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8)[n]
    power = 1e9
    for _ in range(n - 9):
        power *= 10.0
    return power


# Enough for the smallest edge the rounding takes at the highest precision.
_POWERS_OF_TEN = [_power_of_ten(n) for n in range(_MOST_EXTRA_DIGITS + _LAST_PRECISION + 1)]


def _strictly_increasing(edges: List[float]) -> bool:
    # Increasing edges with finite ends are all finite; NaN compares false.
    return math.isfinite(edges[0]) and math.isfinite(edges[-1]) and all(map(operator.lt, edges, edges[1:]))
