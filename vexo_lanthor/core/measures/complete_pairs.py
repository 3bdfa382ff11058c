"""The rows a measure of two columns is taken over: those where both values are present and finite, as pandas'
``corr`` pairs present values. The leakage scans and steps take every measure over these rows, so one missing or
infinite cell cannot make a feature's value NaN and hide it.
"""

from __future__ import annotations

import warnings
from typing import Any, Optional

import numpy as np
import pandas as pd

from vexo_lanthor._missing import missing_mask
from vexo_lanthor._ordering import plain

__all__ = ["LEFT_OUT_WARNING", "NOT_COMPUTED", "complete_pair", "complete_rows", "filled_outside", "infinite_mask",
           "not_a_number", "rows_of", "warn_left_out", "warn_not_computed"]

LEFT_OUT_WARNING = ("{kind} '{name}' on feature '{feature}' leaves out {left_out} of {rows} rows: the feature or "
                    "'{compared}' has no value there")
# Said in place of the last words where some of the rows left out hold an infinite number.
LEFT_OUT_INFINITE = "has no value or an infinite one there"
NOT_COMPUTED_WARNING = "{kind} '{name}' on feature '{feature}' could not be computed: {reason}"
# The verdict of a measure whose value is not a number (a constant column, too few complete rows): not tested.
NOT_COMPUTED = "not_computed"


def not_a_number(value: Any) -> bool:
    """Whether a measure's value is NaN (None too); a value numpy cannot test is taken as a number."""
    if value is None:
        return True
    try:
        return bool(np.isnan(value))
    except (TypeError, ValueError):
        return False


# What `pandas.api.types.infer_dtype` calls an object column of numbers that may hold an infinite one.
_NUMBERS = frozenset({"floating", "mixed-integer-float", "decimal"})


def infinite_mask(values: Any) -> np.ndarray:
    """A boolean per cell of a column (a Series, Index, array or list): True where it holds +inf or -inf. A
    column of any kind but floats (nullable, Arrow, numpy, or objects that are numbers) has none."""
    if isinstance(values, (pd.Series, pd.Index)):
        values = values.array
    if isinstance(values, pd.api.extensions.ExtensionArray) and not isinstance(values, pd.arrays.NumpyExtensionArray):
        if values.dtype.kind != "f":
            return np.zeros(len(values), dtype=bool)
        return np.isinf(values.to_numpy(dtype=np.float64, na_value=np.nan))
    array = np.asarray(values)
    if array.dtype == object and array.size and pd.api.types.infer_dtype(array.ravel(), skipna=True) in _NUMBERS:
        # Object numbers (a column of numbers beside text in one array, decimals): read as floats.
        numbers = pd.to_numeric(pd.Series(array.ravel()), errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan)
        return np.isinf(numbers).reshape(array.shape)
    if array.dtype.kind != "f":
        return np.zeros(array.shape, dtype=bool)
    return np.isinf(array)


def complete_rows(first: Any, second: Any) -> Optional[np.ndarray]:
    """A boolean per row, True where neither column misses its value or holds an infinite number (no
    correlation takes one: a single inf makes the value NaN); None where no row is left out."""
    missing = missing_mask(first) | missing_mask(second) | infinite_mask(first) | infinite_mask(second)
    if not missing.any():
        return None
    return ~missing


def rows_of(values: Any, rows: np.ndarray) -> Any:
    """The values at the rows a boolean mask keeps, by position, keeping their kind (a Series stays one)."""
    if isinstance(values, (pd.Series, pd.Index)):
        return values[rows] if isinstance(values, pd.Index) else values.iloc[rows]
    if isinstance(values, pd.api.extensions.ExtensionArray):
        return values[rows]
    if not isinstance(values, np.ndarray):
        values = np.asarray(list(values), dtype=object)
    return values[rows]


def complete_pair(first: Any, second: Any, rows: Optional[np.ndarray]) -> tuple[Any, Any]:
    """Both columns at ``rows`` (`complete_rows`), or as they are where that is None."""
    return (first, second) if rows is None else (rows_of(first, rows), rows_of(second, rows))


def filled_outside(values: np.ndarray, rows: np.ndarray) -> np.ndarray:
    """``values`` with every cell outside ``rows`` set to a value of the column that lies inside them.

    For a kernel that measures masked rows only but refuses a column holding a missing value anywhere: the
    cells written over are never measured, and the column keeps its kind.
    """
    kept = np.flatnonzero(rows)
    if not len(kept):
        return values
    filled = np.array(values, copy=True)
    filled[~rows] = filled[kept[0]]
    return filled


def warn_left_out(kind: str, name: Any, feature: Any, compared: Any, rows: np.ndarray,
                  columns: tuple = ()) -> None:
    """The one warning of a feature's measure: how many rows (of all) it leaves out for a missing value, or
    an infinite one where any of ``columns`` (the two measured, as `complete_rows` was given them) holds one."""
    message = LEFT_OUT_WARNING.format(kind=kind, name=plain(name), feature=plain(feature),
                                      left_out=int(np.count_nonzero(~rows)), rows=len(rows), compared=plain(compared))
    if any(infinite_mask(column).any() for column in columns):
        message = message.replace("has no value there", LEFT_OUT_INFINITE)
    warnings.warn(message, UserWarning, stacklevel=3)


def warn_not_computed(kind: str, name: Any, feature: Any, reason: str) -> None:
    """The one warning of a feature whose measure gave no number, so that it is told from a feature that passed."""
    warnings.warn(NOT_COMPUTED_WARNING.format(kind=kind, name=plain(name), feature=plain(feature), reason=reason),
                  UserWarning, stacklevel=3)
