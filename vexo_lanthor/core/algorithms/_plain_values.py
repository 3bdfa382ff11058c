"""The one place where the segment trees read a table: nullable columns become their plain counterparts.

pandas' NA refuses to be a truth value, so a comparison with it inside a split search fails
("boolean value of NA is ambiguous"). The trees read a missing value of a nullable column as
they read NaN in a plain one: on neither side of a threshold, and one category of its own.
"""

from __future__ import annotations

from typing import Any, Optional

import numpy as np
import pandas as pd

from vexo_lanthor._integers import (FLOAT_INTEGER_LIMIT, beyond_float, exact_integer_column, integer_data,
                                    integer_offsets_from, is_integer_kind)
from vexo_lanthor._missing import missing_mask


def plain_column(values: pd.Series) -> np.ndarray:
    """A column's values with pandas' NA read as NaN.

    Nullable numbers and booleans (``Int64``, ``Float64``, ``UInt8``, ``boolean``, pyarrow
    numbers) holding NA become float64 with NaN (True as 1.0), as a column with gaps read
    from a file is; without NA their plain numpy type. Nullable text becomes objects with
    NaN. In an object column, None (what parquet, SQL and JSON readers give for a missing text)
    and pandas' NA (an object copy of a nullable column) become NaN: the condition language
    compares them as NumPy compares NaN, so the trees read them the same way and never make
    them a category of their own. Integers that float64 cannot hold keep
    their values: a nullable column of them holding NA becomes objects (NaN in the gaps). Every
    other column is returned as ``to_numpy`` gives it.
    """
    dtype = values.dtype
    if dtype == object:
        return _none_as_nan(values.to_numpy())
    if not isinstance(dtype, pd.api.extensions.ExtensionDtype) or isinstance(dtype, pd.CategoricalDtype):
        return values.to_numpy()
    missing = np.asarray(values.isna(), dtype=bool)
    kind = dtype.kind
    if kind in "iufb":
        exact = exact_integer_column(values) if kind in "iu" and missing.any() else None
        if exact is not None:
            return exact
        if missing.any() or kind == "f":
            return values.to_numpy(dtype=np.float64, na_value=np.nan)
        return values.to_numpy(dtype=dtype.numpy_dtype)
    if isinstance(dtype, pd.StringDtype) or (isinstance(dtype, pd.ArrowDtype) and kind in "OU"):
        return values.to_numpy(dtype=object, na_value=np.nan)
    return values.to_numpy()


def _none_as_nan(values: np.ndarray) -> np.ndarray:
    """An object array with every missing cell (None, pandas' NA, NaT) read as NaN, a copy when it holds one
    that is not NaN already, else the array itself: NA refuses to be a truth value in a comparison."""
    if values.dtype != object or not values.size:
        return values
    # The vectorised test finds the few cells to look at.
    gaps = np.flatnonzero(missing_mask(values.ravel()))
    if not gaps.size:
        return values
    flat = values.ravel()
    others = gaps[[not (type(flat[position]) is float) for position in gaps]]
    if not others.size:
        return values
    values = values.copy()
    values.ravel()[others] = np.nan
    return values


def plain_table(frame: pd.DataFrame) -> np.ndarray:
    """``frame.to_numpy()`` with every column read by `plain_column` (a mixed table gives objects).

    A table whose common type would read an integer column through float64 (beside floats, or int64
    beside uint64) while that column holds an integer float64 cannot hold gives objects, so every id
    keeps its value.
    """
    if not any(isinstance(dtype, pd.api.extensions.ExtensionDtype) and not isinstance(dtype, pd.CategoricalDtype)
               for dtype in frame.dtypes):
        if not any(dtype == object for dtype in frame.dtypes):
            table = frame.to_numpy()
            if table.dtype.kind == "f" and _rounds_integers(frame):
                return frame.to_numpy(dtype=object)
            return table
        # Object columns read None as NaN; the whole-table conversion is kept when none holds a None.
        return _none_as_nan(frame.to_numpy())
    columns = {position: plain_column(frame.iloc[:, position]) for position in range(frame.shape[1])}
    # Rebuilt by position: the labels may repeat or be tuples, and the values keep their order.
    plain = pd.DataFrame(columns, index=frame.index)
    table = plain.to_numpy()
    if table.dtype.kind == "f" and _rounds_integers(plain):
        return plain.to_numpy(dtype=object)
    return table


def _rounds_integers(frame: pd.DataFrame) -> bool:
    """Whether an integer column of ``frame`` holds an integer float64 cannot hold."""
    return any(dtype.kind in "iu" and beyond_float(frame.iloc[:, position])
               for position, dtype in enumerate(frame.dtypes))


def numeric_labels(frame: pd.DataFrame) -> list:
    """The labels of the columns whose plain values are numbers (a ``boolean`` column holding NA among them)."""
    numbers = frame.select_dtypes(include=[np.number])
    labels = list(numbers.columns)
    for position, dtype in enumerate(frame.dtypes):
        if isinstance(dtype, pd.BooleanDtype) and frame.iloc[:, position].isna().any():
            labels.append(frame.columns[position])
    return labels


def plain_values(values: Any) -> np.ndarray:
    """A one-dimensional sequence (series, array, list) as an array, pandas' NA read as NaN."""
    if isinstance(values, (pd.Series, pd.Index)):
        return plain_column(pd.Series(values) if isinstance(values, pd.Index) else values)
    if isinstance(values, pd.api.extensions.ExtensionArray):
        return plain_column(pd.Series(values))
    return _none_as_nan(np.asarray(values))


def exact_node_integers(values: np.ndarray) -> np.ndarray:
    """A node's values of such a column as integers; with a gap among them as float64, as the search reads a
    column with gaps (its candidates are then NaN, which no row meets)."""
    if values.dtype.kind in "iu":
        return values
    if pd.isna(values).any():
        return np.asarray(values, dtype=np.float64)
    items = values.tolist()
    for dtype in (np.int64, np.uint64):
        try:
            return np.array(items, dtype=dtype)
        except OverflowError:
            pass
    # int64 beside uint64 values: numpy would read them through float64.
    return np.array(items, dtype=object)


# ---------------------------------------------------------------------------------------------- offsets

def integer_offsets(values: pd.Series, *others: pd.Series) -> Optional[tuple[pd.Series, int]]:
    """A continuous integer column (numpy or nullable) holding an integer float64 cannot hold, read as its
    offsets from the smallest integer it and ``others`` (the same column in tables the tree compares with
    it) hold, with that smallest integer: the offsets are of the column's kind (int64, ``Int64`` with its
    NA), and every tree search reads them exactly as float64 as it reads a column near 0.  None where no
    such integer is held, or where the offsets span more than float64 holds exactly.

    A split at a threshold ``t`` of the offsets selects the rows a split of the column at ``t`` plus the
    smallest integer would: the trees search the offsets, and write their rules with `integer_bound`.
    """
    columns = [values, *others]
    found = [integer_data(column) for column in columns]
    if found[0] is None or not any(beyond_float(column) for column in columns if is_integer_kind(column)):
        return None
    lows, highs = [], []
    for data in found:
        if data is None:
            continue
        numbers, mask = data
        present = numbers if mask is None else numbers[~mask]
        if len(present):
            lows.append(int(present.min()))
            highs.append(int(present.max()))
    if not lows:
        return None
    base = min(lows)
    if max(highs) - base > FLOAT_INTEGER_LIMIT:
        return None
    return _offset_column(values, base), base


def _offset_column(values: pd.Series, base: int) -> pd.Series:
    """An integer column's offsets from ``base``, of its kind (int64, or ``Int64`` with its NA)."""
    numbers, mask = integer_data(values)
    offsets = integer_offsets_from(numbers, base)
    if isinstance(values.dtype, np.dtype):
        return pd.Series(offsets, index=values.index, name=values.name, copy=False)
    missing = np.zeros(len(offsets), dtype=bool) if mask is None else mask.copy()
    offsets[missing] = 0
    return pd.Series(pd.arrays.IntegerArray(offsets, missing), index=values.index, name=values.name, copy=False)


