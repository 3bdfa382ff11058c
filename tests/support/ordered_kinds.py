"""Columns of every kind a tree orders, each beside its float twin (the same order as float64 with NaN): the
table the ordered-view tests and their benchmark share.

``kind_column(name, codes)`` gives the column of kind ``name`` ordered as the integers ``codes`` (missing on one
row in fifty for the kinds that hold gaps) and its twin; ``KINDS`` lists the names.
"""

from __future__ import annotations

import datetime
from decimal import Decimal

import numpy as np
import pandas as pd
import pyarrow as pa

KINDS = ["float64 with NaN", "Int64 with NA", "int64 full range", "int64 epoch ns", "Decimal with None", "datetime64",
         "date", "timedelta64", "decimal128[pyarrow]", "timestamp[us][pyarrow]"]

# Dates stay within this many days of their start, so that their instants stay within nanoseconds' range.
_DATE_DAYS = 36_500


def gaps(n: int) -> np.ndarray:
    """The rows a kind with gaps leaves missing."""
    return np.arange(n) % 50 == 7


def kind_column(name: str, codes: np.ndarray) -> tuple[pd.Series, pd.Series]:
    """The column of kind ``name`` whose order is that of ``codes``, and its float twin."""
    n = len(codes)
    missing = gaps(n)
    f = codes.astype(np.float64)
    with_gaps = np.where(missing, np.nan, f)
    top = int(codes.max()) + 1
    if name == "float64 with NaN":
        return pd.Series(with_gaps), pd.Series(with_gaps)
    if name == "Int64 with NA":
        values = pd.array(codes, dtype="Int64")
        values[missing] = pd.NA
        return pd.Series(values), pd.Series(with_gaps)
    if name == "int64 full range":
        step = np.int64((2**64 - 2) // top)
        return pd.Series(np.int64(-2**63 + 1) + codes.astype(np.int64) * step), pd.Series(f)
    if name == "int64 epoch ns":
        step = np.int64(2 * 365 * 86400 * 10**9 // top)
        return pd.Series(np.int64(1_600_000_000 * 10**9) + codes.astype(np.int64) * step), pd.Series(f)
    if name == "Decimal with None":
        cells = np.array([Decimal(v) / 100 for v in codes.tolist()], dtype=object)
        cells[missing] = None
        return pd.Series(cells), pd.Series(with_gaps)
    if name == "datetime64":
        return pd.Series(pd.Timestamp("2000-01-01") + pd.to_timedelta(codes, unit="min")), pd.Series(f)
    if name == "date":
        days = codes % _DATE_DAYS
        return pd.Series([datetime.date(1950, 1, 1) + datetime.timedelta(days=v) for v in days.tolist()],
                         dtype=object), pd.Series(days.astype(np.float64))
    if name == "timedelta64":
        return pd.Series(pd.to_timedelta(codes, unit="ms")), pd.Series(f)
    if name == "decimal128[pyarrow]":
        cells = [Decimal(v) / 100 for v in codes.tolist()]
        return pd.Series(pd.array(cells, dtype=pd.ArrowDtype(pa.decimal128(18, 2)))), pd.Series(f)
    if name == "timestamp[us][pyarrow]":
        return pd.Series(pd.Timestamp("2000-01-01") + pd.to_timedelta(codes, unit="min")).astype(
            "timestamp[us][pyarrow]"), pd.Series(f)
    raise ValueError(name)
