"""Integers kept exact: float64 holds every integer only up to 2**53, so 64-bit ids read through it merge
with their neighbours (2**53 + 1 reads as 2**53).  A leaf module: the measures' binning, the segment trees
and the condition language ask it whether a column needs its integers kept as they are, and how to compare
integers with a number of another kind without rounding either.
"""

from __future__ import annotations

import math
from fractions import Fraction
from typing import Any, Optional

import numpy as np
import pandas as pd

__all__ = ["FLOAT_INTEGER_LIMIT", "as_exact_decimals", "beyond_float", "exact_integer_column", "float_at_least", "float_at_most",
           "integer_at_most_float", "integer_candidates", "integer_data", "integer_offsets_from", "integer_operand", "integer_quantiles",
           "is_integer_kind", "joining_rounds", "past_sixty_four_bits", "rule_bound"]

# Every integer of at most this magnitude is a float64 exactly; 2**53 + 1 is the first that is not.
FLOAT_INTEGER_LIMIT = 2**53


def is_integer_kind(values: Any) -> bool:
    """Whether ``values`` (an array, Series, Index or extension array) are of a signed or unsigned integer type."""
    return getattr(getattr(values, "dtype", None), "kind", None) in ("i", "u")


def beyond_float(values: Any) -> bool:
    """Whether ``values`` hold an integer that float64 cannot hold exactly.

    Integer arrays (numpy or nullable) are asked by their extremes; an object array by its cells that are
    integers (Python's or numpy's, not booleans). Any other kind holds no such integer.
    """
    dtype = getattr(values, "dtype", None)
    kind = getattr(dtype, "kind", None)
    if kind in ("i", "u"):
        if dtype.itemsize < 7:
            return False
        if isinstance(values, np.ndarray):
            if not values.size:
                return False
            low, high = values.min(), values.max()
        else:
            # Nullable arrays leave their gaps out of the extremes.
            column = values if isinstance(values, pd.Series) else pd.Series(values, copy=False)
            low, high = column.min(), column.max()
            if pd.isna(low):
                return False
        return int(low) < -FLOAT_INTEGER_LIMIT or int(high) > FLOAT_INTEGER_LIMIT
    if kind != "O":
        return False
    cells = np.asarray(values, dtype=object).ravel()
    return any(isinstance(v, (int, np.integer)) and not isinstance(v, (bool, np.bool_))
               and not -FLOAT_INTEGER_LIMIT <= v <= FLOAT_INTEGER_LIMIT for v in cells)


def joining_rounds(first: np.ndarray, second: np.ndarray) -> bool:
    """Whether joining two numeric arrays into one (their common type float64: an int64 beside a uint64 or a
    float array) would round an integer of either that float64 cannot hold."""
    return np.result_type(first.dtype, second.dtype).kind == "f" and (beyond_float(first) or beyond_float(second))


def integer_data(values: Any) -> Optional[tuple[np.ndarray, Optional[np.ndarray]]]:
    """The integers of a numpy or nullable integer column (a Series, an array or an extension array) and its
    missing mask (None without a missing value; the integers there are some integer, never read); None for
    any other column."""
    array = values.array if isinstance(values, (pd.Series, pd.Index)) else values
    if isinstance(array, pd.arrays.NumpyExtensionArray):
        array = array.to_numpy()
    if isinstance(array, np.ndarray):
        return (array, None) if array.dtype.kind in "iu" else None
    if isinstance(array, pd.arrays.IntegerArray):
        mask = np.asarray(array._mask, dtype=bool)
        return array._data, (mask if mask.any() else None)
    return None


def integer_offsets_from(numbers: np.ndarray, base: int) -> np.ndarray:
    """``numbers - base`` of an int64 or uint64 array, exactly, as int64 (the caller knows the offsets fit):
    unsigned arithmetic wraps to the exact offset whatever the signs of the integers and of the base."""
    return (numbers.astype(np.uint64, copy=False) - np.uint64(base % 2**64)).astype(np.int64)


def exact_integer_column(values: Any) -> Optional[np.ndarray]:
    """An integer column whose values float64 cannot all hold, as the array the trees read: its own integer
    array without gaps, else objects (Python integers, NaN where a nullable column holds NA); None for any
    other column, which float64 reads exactly or which is not of integers at all."""
    if not is_integer_kind(values) or not beyond_float(values):
        return None
    series = values if isinstance(values, pd.Series) else pd.Series(values)
    missing = np.asarray(series.isna(), dtype=bool)
    dtype = series.dtype
    if not missing.any():
        return series.to_numpy(dtype=getattr(dtype, "numpy_dtype", dtype))
    out = np.empty(len(series), dtype=object)
    out[:] = np.nan
    present = np.flatnonzero(~missing)
    out[present] = series.iloc[present].to_numpy(dtype=dtype.numpy_dtype).astype(object)
    return out


def float_at_least(value: Any) -> float:
    """The smallest float64 not below the exact number ``value`` (an int, a Fraction or a float)."""
    nearest = float(value)
    if math.isfinite(nearest) and Fraction(nearest) < value:
        nearest = float(np.nextafter(nearest, math.inf))
    return nearest


def float_at_most(value: Any) -> float:
    """The largest float64 not above the exact number ``value`` (an int, a Fraction or a float)."""
    nearest = float(value)
    if math.isfinite(nearest) and Fraction(nearest) > value:
        nearest = float(np.nextafter(nearest, -math.inf))
    return nearest


def integer_at_most_float(bound: float) -> int:
    """The largest integer whose float64 is not above ``bound`` (a finite float): under "<=" and ">" it
    selects, among integers compared exactly, the very ones whose float64 the bound selects, so a rule a
    search wrote over the floats of integers past 2**53 reads back to the same rows as their exact values."""
    low = math.floor(bound)  # float(low) == low <= bound where bound is whole; else low < bound
    high = math.floor(np.nextafter(bound, math.inf)) + 1  # its float is above bound
    while high - low > 1:
        middle = (low + high) // 2
        if float(middle) <= bound:
            low = middle
        else:
            high = middle
    return low


def integer_operand(values: Any, operator: str, value: Any) -> tuple[str, Any]:
    """The (operator, value) that compares ``values`` with ``value`` exactly where NumPy and pandas would
    read one of the two through float64.

    An integer column against a whole float (``9007199254740996.0``) compares with that integer; a float
    column against an integer float64 cannot hold (``9007199254740993``) compares with the float next to it
    on the side the operator asks for, and no float equals such an integer.  Anything else is returned as
    it is: NumPy's comparison is exact there already.
    """
    if isinstance(value, (bool, np.bool_)):
        return operator, value
    kind = getattr(getattr(values, "dtype", None), "kind", None)
    if kind in ("i", "u") and isinstance(value, (float, np.floating)):
        if math.isfinite(value) and float(value).is_integer():
            return operator, int(value)
        return operator, value
    if kind == "f" and isinstance(value, (int, np.integer)) \
            and not -FLOAT_INTEGER_LIMIT <= value <= FLOAT_INTEGER_LIMIT:
        value = int(value)
        try:
            if float(value) == value:
                return operator, float(value)
        except OverflowError:
            # Beyond the float range: the caller's own comparison reports it.
            return operator, value
        if operator == "==":
            return operator, math.nan
        if operator == "!=":
            return operator, math.nan
        if operator in ("<", "<="):
            return "<=", float_at_most(value)
        return ">=", float_at_least(value)
    return operator, value


def rule_bound(value: Any) -> Any:
    """A numeric bound as the segment rules write it: a float, save an integer float64 cannot hold, which
    stays the integer it is (its float would name a value no row holds)."""
    if isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)) \
            and not -FLOAT_INTEGER_LIMIT <= value <= FLOAT_INTEGER_LIMIT:
        return int(value)
    return float(value)


def integer_quantiles(numbers: Any, fractions: Any) -> list:
    """The linear quantiles of ``numbers`` (integers, none missing) at ``fractions``, as their float64 twin's
    are found but exact: each fraction read as the decimal it is written as (0.7 is seven tenths), its place
    among the ordered values and the value between the two neighbours there worked out in rationals, and
    written as the largest integer at or below it, which selects under "<=" and ">" the very rows the
    quantile selects in any column of integers.  The same for a column and the column moved by any integer
    (float64 would round a column past 2**53).  Python integers."""
    return _ordered_quantiles(_ordered_integers(numbers), fractions)


def _ordered_integers(numbers: Any) -> Any:
    """``numbers`` as integers in ascending order: an array of 64-bit integers where they fit one (sorting it is
    exact, and costs far less than sorting Python integers), else a list of Python integers."""
    if isinstance(numbers, np.ndarray) and numbers.dtype.kind in "iu":
        return np.sort(numbers, axis=None)
    whole = [int(value) for value in np.asarray(numbers, dtype=object).ravel().tolist()]
    for dtype in (np.int64, np.uint64):
        try:
            return np.sort(np.array(whole, dtype=dtype))
        except OverflowError:
            continue
    return sorted(whole)


def _ordered_quantiles(ordered: Any, fractions: Any) -> list:
    """`integer_quantiles` of integers already in ascending order (an array or a list)."""
    count = len(ordered)
    if not count:
        return []
    found = []
    for fraction in np.asarray(fractions, dtype=np.float64).tolist():
        place = (count - 1) * Fraction(repr(fraction))
        below = min(max(math.floor(place), 0), count - 1)
        above = min(below + 1, count - 1)
        low, high = int(ordered[below]), int(ordered[above])
        found.append(low + math.floor((high - low) * (place - below)))
    return found


def integer_candidates(numbers: Any, fractions: Any) -> list:
    """A node's split candidates of integers float64 cannot hold, by the float search's rule worked out
    exactly (`integer_quantiles`): its distinct quantiles at ``fractions``; without fractions the median,
    or where the median is the largest value the mean, each the largest integer at or below it."""
    if len(fractions):
        return sorted(set(integer_quantiles(numbers, fractions)))
    ordered = _ordered_integers(numbers)
    if not len(ordered):
        return []
    (median,) = _ordered_quantiles(ordered, [0.5])
    if median == int(ordered[-1]):
        whole = ordered.tolist() if isinstance(ordered, np.ndarray) else ordered
        return [sum(whole) // len(whole)]
    return [median]


# The integers a 64-bit column holds: int64's smallest to uint64's largest.
_SIXTY_FOUR_BITS = (-2**63, 2**64 - 1)


def past_sixty_four_bits(values: Any) -> bool:
    """Whether an object column holds integers only (Python's or numpy's, gaps aside) and one of them no 64-bit
    integer type holds (a 20-digit account number read by ``json.loads``): read as numbers it would become
    float64 and lose its digits."""
    if getattr(values, "dtype", None) != object or not len(values):
        return False
    if pd.api.types.infer_dtype(values, skipna=True) != "integer":
        return False
    low, high = _SIXTY_FOUR_BITS
    return any(isinstance(v, int) and not low <= v <= high for v in np.asarray(values, dtype=object).ravel())


def as_exact_decimals(values: pd.Series) -> pd.Series:
    """An object column of integers as the decimals they are exactly (a gap stays a gap): the datasets keep
    decimals float64 cannot hold beside their floats, and say so where an operation reads the floats."""
    from decimal import Decimal

    cells = values.to_numpy(dtype=object)
    exact = [value if value is None or pd.isna(value) else Decimal(int(value)) for value in cells]
    return pd.Series(exact, index=values.index, name=values.name, dtype=object)
