"""Column statistics for table fingerprints: rows, present values, min, max, sum, mean, median, distinct and std.

``column_stats`` runs natively (threads over columns and groups, GIL released)
when the extension has the fingerprint area, else by ``column_stats_reference``,
which makes the pandas calls the fingerprint comparison is defined by.
"""

from __future__ import annotations

import math
import warnings
from typing import Optional, Sequence

import numpy as np
import pandas as pd

from vexo_lanthor import _native

_kernel = getattr(getattr(_native, "fingerprint", None), "column_stats", None)
NATIVE_AVAILABLE = _kernel is not None

STAT_NAMES = ("rows", "present", "min", "max", "sum", "mean", "median", "distinct", "std")
SUPPORTED_DTYPES = (np.dtype(np.float64), np.dtype(np.int64))

_EMPTY_GROUP = "every group code in [0, n_groups) needs at least one row"

# Rows of the kernel's two output tables (see native/fingerprint/fingerprint.hpp).
_FLOAT_ROWS = {"min": 0, "max": 1, "sum": 2, "mean": 3, "median": 4, "std": 5}
_INT_ROWS = {"rows": 0, "present": 1, "distinct": 2, "min": 3, "max": 4, "sum": 5}


def _wanted(want_median: bool, want_distinct: bool) -> tuple[str, ...]:
    return tuple(name for name in STAT_NAMES
                 if (want_median or name != "median") and (want_distinct or name != "distinct"))


def _prepare(columns: Sequence, codes, n_groups: int) -> tuple[list[np.ndarray], Optional[np.ndarray], int]:
    arrays = [np.ascontiguousarray(column) for column in columns]
    for array in arrays:
        if array.ndim != 1 or array.dtype not in SUPPORTED_DTYPES:
            raise TypeError(f"columns must be one-dimensional float64 or int64 arrays, got {array.dtype}")
    lengths = {len(array) for array in arrays}
    if len(lengths) > 1:
        raise ValueError("columns must have the same length")
    if codes is None:
        return arrays, None, 1
    codes = np.ascontiguousarray(codes, dtype=np.int64)
    if codes.ndim != 1 or (arrays and len(codes) != len(arrays[0])):
        raise ValueError("codes must hold one group code per row")
    n_groups = int(n_groups)
    if n_groups < 0:
        raise ValueError("n_groups must not be negative")
    return arrays, codes, n_groups


def _check_groups_filled(rows: np.ndarray) -> None:
    if (rows == 0).any():
        raise ValueError(_EMPTY_GROUP)


def column_stats_reference(columns: Sequence, codes=None, n_groups: int = 0, want_median: bool = True,
                           want_distinct: bool = True) -> list[dict[str, np.ndarray]]:
    """The pandas reductions the fingerprints are defined by, one dict per column (see ``column_stats``)."""
    arrays, codes, n_groups = _prepare(columns, codes, n_groups)
    # Overflowing squares and empty slices are part of the contract, not news.
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return _reference(arrays, codes, n_groups, _wanted(want_median, want_distinct))


def _reference(arrays: list[np.ndarray], codes: Optional[np.ndarray], n_groups: int,
               names: tuple[str, ...]) -> list[dict[str, np.ndarray]]:
    out = []
    for array in arrays:
        series = pd.Series(array, copy=False)
        if codes is None:
            values = {
                "rows": lambda: series.size, "present": series.count, "min": series.min, "max": series.max,
                "sum": series.sum, "mean": series.mean, "median": series.median, "distinct": series.nunique,
                "std": series.std,
            }
            out.append({name: np.asarray([values[name]()]) for name in names})
            continue
        keep = (codes >= 0) & (codes < n_groups)
        grouped = series[keep].groupby(codes[keep])
        values = {
            "rows": grouped.size, "present": grouped.count, "min": grouped.min, "max": grouped.max,
            "sum": grouped.sum, "mean": grouped.mean, "median": grouped.median, "distinct": grouped.nunique,
            "std": grouped.std,
        }
        stats = {name: values[name]().to_numpy() for name in names}
        if len(stats["rows"]) != n_groups:
            raise ValueError(_EMPTY_GROUP)
        out.append(stats)
    return out


def column_stats(columns: Sequence, codes=None, n_groups: int = 0, want_median: bool = True,
                 want_distinct: bool = True) -> list[dict[str, np.ndarray]]:
    """Statistics of each column, whole or per group, as pandas computes them.

    ``columns`` are one-dimensional float64 or int64 arrays of one length (NaN
    marks a missing float).  Without ``codes`` each statistic is an array of
    one value; with ``codes`` (pandas' ``groupby(...).ngroup()`` as int64, a
    code outside ``[0, n_groups)`` meaning no group) it holds one value per
    group, and every group must have a row.

    Per column: "rows" (entries), "present" (non-missing), "min", "max" and
    "sum" in the column's dtype (min and max of an empty int column are NaN),
    "mean", "median" (when ``want_median``), "distinct" (non-missing distinct
    values, -0.0 == 0.0, when ``want_distinct``) and "std" (ddof 1).
    """
    arrays, codes, n_groups = _prepare(columns, codes, n_groups)
    if _kernel is None:
        return column_stats_reference(arrays, codes, n_groups, want_median, want_distinct)
    cells = len(arrays) * n_groups
    fout = np.full((6, cells), np.nan)
    iout = np.zeros((6, cells), dtype=np.int64)
    _kernel(arrays, codes, n_groups, bool(want_median), bool(want_distinct), fout, iout)
    names = _wanted(want_median, want_distinct)
    out = []
    for index, array in enumerate(arrays):
        cell = slice(index * n_groups, (index + 1) * n_groups)
        is_int = array.dtype == np.int64
        stats = {}
        for name in names:
            if name in ("min", "max", "sum") and is_int:
                stats[name] = iout[_INT_ROWS[name], cell].copy()
            elif name in _FLOAT_ROWS:
                stats[name] = fout[_FLOAT_ROWS[name], cell].copy()
            else:
                stats[name] = iout[_INT_ROWS[name], cell].copy()
        if codes is not None:
            _check_groups_filled(stats["rows"])
        elif is_int and len(array) == 0:
            # pandas' min and max of an empty int column are NaN.
            stats["min"] = stats["max"] = np.array([np.nan])
        out.append(stats)
    return out


# ---------------------------------------------------------------------------
# Order-free moments
# ---------------------------------------------------------------------------

_moments_kernel = getattr(getattr(_native, "fingerprint", None), "exact_moments", None)
MOMENT_DTYPES = (np.dtype(np.float64), np.dtype(np.int64), np.dtype(np.uint64))
MOMENT_NAMES = ("present", "sum", "mean", "std")
# Units of the smallest double, 2^-1074: every finite double is a whole number of them.
_UNITS = 1074


def _prepare_moments(columns: Sequence, missing, codes, n_groups: int):
    arrays = [np.ascontiguousarray(column) for column in columns]
    for array in arrays:
        if array.ndim != 1 or array.dtype not in MOMENT_DTYPES:
            raise TypeError(f"columns must be one-dimensional float64, int64 or uint64 arrays, got {array.dtype}")
    if missing is None:
        missing = [None] * len(arrays)
    if len(missing) != len(arrays):
        raise ValueError("missing must hold one entry per column")
    masks = [None if mask is None else np.ascontiguousarray(mask, dtype=bool).view(np.uint8) for mask in missing]
    lengths = {len(array) for array in arrays}
    if len(lengths) > 1:
        raise ValueError("columns must have the same length")
    for array, mask in zip(arrays, masks):
        if mask is not None and mask.shape != array.shape:
            raise ValueError("a missing mask must have one entry per row")
    if codes is None:
        return arrays, masks, None, 1
    codes = np.ascontiguousarray(codes, dtype=np.int64)
    if codes.ndim != 1 or (arrays and len(codes) != len(arrays[0])):
        raise ValueError("codes must hold one group code per row")
    if int(n_groups) < 0:
        raise ValueError("n_groups must not be negative")
    return arrays, masks, codes, int(n_groups)


def _exact_quotient(total: int, divisor: int) -> float:
    """``total / divisor`` correctly rounded (Python's int division is), infinite beyond the double range."""
    try:
        return total / divisor
    except OverflowError:
        return math.inf if total > 0 else -math.inf


def _units(value: float) -> int:
    """A finite double as a whole number of 2^-1074."""
    numerator, denominator = value.as_integer_ratio()
    return numerator * ((1 << _UNITS) // denominator)


def _moments_reference(values: np.ndarray) -> tuple[int, float, float, float]:
    """The contract of ``exact_moments`` for one group's present values, in Python integers."""
    n = len(values)
    if values.dtype.kind == "f":
        infinite = np.isinf(values)
        if infinite.any():
            signs = set(np.sign(values[infinite]).tolist())
            total = math.nan if len(signs) == 2 else math.copysign(math.inf, signs.pop())
            return n, total, total, math.nan
        exact = sum(_units(v) for v in values.tolist())
        scale = 1 << _UNITS
    else:
        exact = sum(int(v) for v in values.tolist())
        scale = 1
    total = _exact_quotient(exact, scale)
    if n == 0:
        return 0, total, math.nan, math.nan
    mean = _exact_quotient(exact, n * scale)
    if n < 2:
        return n, total, mean, math.nan
    as_float = values.astype(np.float64)
    _, exponent = math.frexp(float(np.abs(as_float).max()))
    unit = exponent - 1
    if values.dtype.kind == "f" and not -1022 <= unit <= 1022:
        deviations = np.ldexp(as_float, -unit) - math.ldexp(mean, -unit)
        squares = sum(_units(q) for q in (deviations * deviations).tolist())
        spread = math.sqrt(squares / ((n - 1) << _UNITS))
        try:
            return n, total, mean, math.ldexp(spread, unit)
        except OverflowError:
            return n, total, mean, math.inf
    scale = math.ldexp(1.0, -unit)
    pieces = []
    if values.dtype.kind == "f":
        centre = -(mean * scale)
        deviation_units = 0
        for value in values.tolist():
            a = value * scale
            hi = a + centre
            back = hi - a
            lo = (a - (hi - back)) + (centre - back)
            deviation_units += _units(hi) + _units(lo)
            pieces.append((hi, lo))
        total_deviation = _exact_quotient(deviation_units, 1 << _UNITS)
    else:
        centre = int(round(mean))
        deviation_sum = 0
        for value in values.tolist():
            y = int(value) - centre
            deviation_sum += y
            hi = float(y)
            pieces.append((hi * scale, float(y - int(hi)) * scale))
        total_deviation = float(deviation_sum) * scale
    squares = 0
    for hi, lo in pieces:
        p, q, r = hi * hi, 2.0 * hi * lo, lo * lo
        squares += sum(_units(v) for v in (p, math.fma(hi, hi, -p), q, math.fma(2.0 * hi, lo, -q), r,
                                            math.fma(lo, lo, -r)))
    spread = _exact_quotient(squares, 1 << _UNITS) - total_deviation * total_deviation / float(n)
    try:
        std = math.ldexp(math.sqrt(max(spread, 0.0) / float(n - 1)), unit)
    except OverflowError:
        std = math.inf
    return n, total, mean, std


def exact_moments_reference(columns: Sequence, missing=None, codes=None, n_groups: int = 0) -> list[dict[str, np.ndarray]]:
    """The order-free moments in plain Python integers (see ``exact_moments``)."""
    arrays, masks, codes, n_groups = _prepare_moments(columns, missing, codes, n_groups)
    out = []
    for array, mask in zip(arrays, masks):
        present = np.ones(len(array), dtype=bool) if mask is None else ~mask.view(bool)
        if array.dtype.kind == "f":
            present &= ~np.isnan(array)
        cells = []
        for group in range(n_groups):
            rows = present if codes is None else present & (codes == group)
            cells.append(_moments_reference(array[rows]))
        table = np.array(cells, dtype=np.float64).reshape(n_groups, 4)
        stats = {name: table[:, k] for k, name in enumerate(MOMENT_NAMES)}
        stats["present"] = stats["present"].astype(np.int64)
        out.append(stats)
    return out


def exact_moments(columns: Sequence, missing=None, codes=None, n_groups: int = 0) -> list[dict[str, np.ndarray]]:
    """Sum, mean and sample standard deviation of each column, whole or per group, that depend on its
    multiset of present values alone, never on the order of the rows.

    ``columns`` are one-dimensional float64 (NaN missing), int64 or uint64 arrays of one length;
    ``missing`` an optional boolean mask per column (True: missing); ``codes`` and ``n_groups`` as for
    ``column_stats``, except that a group may be empty.  Per column, arrays of one value per group:
    "present" (values counted), "sum" (the exact sum rounded once to the nearest double), "mean" (the
    exact sum over the count, rounded once) and "std" (ddof 1: the deviations
    from the integer or double nearest the mean, each held exactly as two doubles, their squares summed
    exactly, less the centre's own offset, all scaled by a power of two so that none overflows).  No present
    value gives sum 0 and NaN mean and std; infinities give their infinite sum and mean (NaN for both signs) and
    NaN std.
    """
    arrays, masks, codes, n_groups = _prepare_moments(columns, missing, codes, n_groups)
    if _moments_kernel is None:
        return exact_moments_reference(arrays, [None if m is None else m.view(bool) for m in masks], codes, n_groups)
    cells = len(arrays) * n_groups
    out = np.full((3, cells), np.nan)
    present = np.zeros(cells, dtype=np.int64)
    _moments_kernel(arrays, masks, codes, n_groups, out, present)
    return [{"present": present[index * n_groups:(index + 1) * n_groups].copy(),
             **{name: out[row, index * n_groups:(index + 1) * n_groups].copy()
                for row, name in enumerate(MOMENT_NAMES[1:])}}
            for index in range(len(arrays))]
