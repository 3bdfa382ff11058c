"""The one answer to "is this cell missing": None, a NaN of any float, complex or decimal kind, NaT of
pandas or numpy, and pandas' NA, in any dtype (also `pd.NA` in an object column).  A leaf module: the
analysis library, the engine, the firewall and the Spark back end all ask it.

Zeros, False, empty texts and containers are values.  A signalling decimal NaN is missing like a quiet
one; asking never signals (pandas' own `isna` raises on it).
"""

from __future__ import annotations

import cmath
from decimal import Decimal
from typing import Any

import numpy as np
import pandas as pd

from vexo_lanthor._integers import beyond_float

__all__ = ["comparable_cells", "is_missing", "missing_mask"]


def is_missing(value: Any) -> bool:
    """Whether ``value`` is one missing cell; False for anything that is not a scalar."""
    if value is None or value is pd.NA or value is pd.NaT:
        return True
    if isinstance(value, (float, np.floating)):
        return value != value
    if isinstance(value, Decimal):
        return value.is_nan()
    if isinstance(value, (np.datetime64, np.timedelta64)):
        return bool(np.isnat(value))
    if isinstance(value, (complex, np.complexfloating)):
        return cmath.isnan(value)
    return False


def missing_mask(values: Any) -> np.ndarray:
    """A boolean array, True where a cell of ``values`` (a Series, Index, array or list) is missing."""
    if isinstance(values, (pd.Series, pd.Index)):
        values = values.array
    if isinstance(values, pd.api.extensions.ExtensionArray) and not isinstance(values, pd.arrays.NumpyExtensionArray):
        # Nullable and arrow arrays know their mask; categoricals their codes.
        return np.asarray(pd.isna(values), dtype=bool)
    array = np.asarray(values)
    if array.dtype.kind in "fc":
        return np.isnan(array)
    if array.dtype.kind in "mM":
        return np.isnat(array)
    if array.dtype.kind != "O":
        return np.zeros(array.shape, dtype=bool)
    try:
        return np.asarray(pd.isna(array), dtype=bool)
    except ArithmeticError:
        # A signalling decimal NaN stops pandas' check; ask cell by cell.
        return np.fromiter((is_missing(v) for v in array.ravel()), dtype=bool, count=array.size).reshape(array.shape)


def comparable_cells(values: Any) -> np.ndarray:
    """``values`` as a numpy array that ``==`` compares cell by cell: a missing cell equals no value and never
    stops the comparison, whatever the column's kind.

    A nullable or Arrow column of numbers gives numpy's numbers (NaN where a cell is missing, as pandas gives
    it), and integers float64 cannot hold stay the integers they are, as objects beside NaN (as floats two of
    them would be one value); one of booleans, text or categories, whose missing cell is pandas' NA (which
    answers ``==`` with NA, whose truth no comparison can take), gives objects with NaN there; so does an
    object array with missing cells (None too: two missing cells are not equal values).  A column without a
    missing cell is the array numpy makes of it.
    """
    if isinstance(values, (pd.Series, pd.Index, pd.api.extensions.ExtensionArray)):
        cells = values.array if isinstance(values, (pd.Series, pd.Index)) else values
        if isinstance(cells, pd.api.extensions.ExtensionArray) \
                and not isinstance(cells, pd.arrays.NumpyExtensionArray):
            kind = getattr(cells.dtype, "kind", "O")
            if not cells.isna().any() or kind == "f" or kind in "iu" and not beyond_float(cells):
                return np.asarray(cells)
            return cells.to_numpy(dtype=object, na_value=np.nan)
    array = np.asarray(values)
    if array.dtype != object or not array.size:
        return array
    missing = missing_mask(array)
    if not missing.any():
        return array
    array = array.copy()
    array[missing] = np.nan
    return array
