"""Columns read as the kind they stand for: a ``Decimal`` column as the float64 of its numbers (a missing
or NaN decimal as NaN), a column of ``datetime.date`` objects as the instants they name, an Arrow-backed
number or boolean column as its numpy twin (``Int64``/``Float64``/``boolean`` where it holds NA, whose
missing value reads as the Arrow one does). A leaf module: the
datasets, the trees and the fingerprint comparison read user tables through `plain_kinds`.
"""

from __future__ import annotations

from decimal import Decimal
from typing import Any, Optional

import numpy as np
import pandas as pd

__all__ = ["plain_kind", "plain_kinds"]


def _decimal_float(value) -> float:
    if not isinstance(value, Decimal):
        return np.nan  # None, pd.NA, NaN: infer_dtype already found every other cell a decimal
    return np.nan if value.is_nan() else float(value)


def _decimal_floats(cells: np.ndarray) -> np.ndarray:
    """The float64 of a column of decimals (NaN where missing or NaN): the present cells converted in one numpy
    pass (each by ``float`` as ``_decimal_float`` does), cell by cell where pandas cannot tell the missing ones
    (a signalling NaN)."""
    try:
        missing = np.asarray(pd.isna(cells), dtype=bool)
        values = np.full(len(cells), np.nan)
        values[~missing] = cells[~missing].astype(np.float64)
        return values
    except (ArithmeticError, TypeError, ValueError):
        return np.fromiter((_decimal_float(v) for v in cells), dtype=np.float64, count=len(cells))


def plain_kind(series: pd.Series) -> Optional[pd.Series]:
    """``series`` as the kind it stands for (see the module docstring), or None where it is one already."""
    dtype = series.dtype
    if dtype == object:
        if not len(series):
            return None
        kind = pd.api.types.infer_dtype(series.to_numpy(), skipna=True)
        if kind == "decimal":
            return pd.Series(_decimal_floats(series.to_numpy()), index=series.index, name=series.name)
        if kind == "date":
            return pd.Series(pd.to_datetime(series.to_numpy()), index=series.index, name=series.name)
        return None
    if isinstance(dtype, pd.ArrowDtype) and dtype.kind in "iufb":
        twin = dtype.numpy_dtype
        if not series.isna().any():
            return series.astype(twin)
        name = twin.name
        nullable = "boolean" if dtype.kind == "b" else ("UInt" + name[4:] if name.startswith("uint")
                                                        else name.capitalize())
        return series.astype(nullable)
    return None


def plain_kinds(frame: Any) -> Any:
    """``frame`` with each column `plain_kind` changes replaced (by position: labels may repeat); ``frame``
    itself when none changes, and anything that is not a frame as it is."""
    if not isinstance(frame, pd.DataFrame):
        return frame
    replaced = {}
    for position, dtype in enumerate(frame.dtypes):
        if dtype == object or isinstance(dtype, pd.ArrowDtype):
            twin = plain_kind(frame.iloc[:, position])
            if twin is not None:
                replaced[position] = twin
    if not replaced:
        return frame
    columns = [replaced.get(position, frame.iloc[:, position]) for position in range(frame.shape[1])]
    out = pd.concat(columns, axis=1, ignore_index=True)
    out.columns = frame.columns
    out.index = frame.index
    return out
