"""Whether a column holds at most two distinct values, and which columns a spread test cannot take.

The spread of a two-valued column only says how rare its rarer value is: its z-score, its quartiles (q1
and q3 both 0 when fewer than a quarter of the rows are 1) and its median absolute deviation (0 when more
than half the rows share a value) make every 1 of an imbalanced 0/1 label or prediction (what
scikit-learn's ``predict`` returns, as int64) and every True of a boolean an "outlier". Every spread test
of the library and the engine (the outlier scan, the time-series value profile, the firewall's z-score, IQR,
MAD and median MAD, the engine's z-score) leaves such columns out by one rule (`spread_exclusion`), which also
leaves out complex numbers: they have no order, so no quantile, median or bound of them exists, whatever kind
the column is guessed or declared.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
from pandas.api.types import is_bool_dtype

__all__ = ["is_two_valued", "spread_exclusion"]

_HEAD = 256


def is_two_valued(values: pd.Series) -> bool:
    """Whether the column is boolean, or its present values take exactly two distinct values (a constant
    column stays: its z-scores are undefined and flag nothing). Worked out from the minimum and the maximum,
    with no hashing of the values."""
    if is_bool_dtype(values.dtype):
        return True
    if isinstance(values.dtype, np.dtype) and values.dtype.kind in "iu":
        array = values.to_numpy()
        if array.size == 0:
            return False
    else:
        if isinstance(values.dtype, np.dtype) and values.dtype.kind == "f":
            head = values.to_numpy()[:_HEAD]
            if len(np.unique(head[~np.isnan(head)])) > 2:
                return False
        present = values.dropna()
        if present.empty:
            return False
        array = present.to_numpy()
        if array.dtype == object or array.dtype.kind not in "iufcb":
            # Objects (decimals, Python integers, Arrow decimals, instants) are told apart as the values they are:
            # read as float64, the decimals of 20 digits of a column are one or two numbers.
            if len(pd.unique(array[:_HEAD])) > 2:
                return False
            return present.nunique() == 2
        if array.dtype.kind in "fc":
            array = array[~np.isnan(array)]
            if array.size == 0:
                return False
    # A first look at a few values settles most columns: a third distinct value among them ends the check.
    head = np.unique(array[:_HEAD])
    if len(head) > 2:
        return False
    low, high = array.min(), array.max()
    return bool(low != high and ((array == low) | (array == high)).all())


def spread_exclusion(values: pd.Series) -> str | None:
    """Why a test that flags values far from a column's centre cannot take the column, or None when it can.

    The reason is written to stand after "left out: " and names no bound (a guardian reads bounds out of
    recommendation texts by the words that introduce them).
    """
    dtype = values.dtype
    if getattr(dtype, "kind", None) == "c":
        return "it holds complex numbers, which have no order: no quantile, median or fence of them exists"
    if is_two_valued(values):
        return ("it holds two distinct values only: its spread only says how rare the rarer value is, and every "
                "row of that value would be flagged")
    return None
