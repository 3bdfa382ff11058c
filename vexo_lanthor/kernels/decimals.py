"""A column of ``Decimal`` objects read as exact integers at one scale, in one pass over its cells.

``decimal_numbers(cells)`` gives the unscaled integers (int64) of the present cells at the column's common
scale, that scale, the missing mask and the float64 of each cell (the one ``float(Decimal)`` gives; NaN where
missing), or None where the column holds a value those cannot name exactly (an infinity, more than 18 digits
at the common scale, a cell of another type): its caller then reads the decimals themselves.  The kernel reads
each cell's coefficient and exponent where they lie in the object (or its text, what ``float`` of a decimal
reads too, where the interpreter lays decimals out otherwise); the cells it leaves undecided, and the check of
the whole, are done here.  ``decimal_numbers_reference`` is the same contract cell by cell in Python.
"""

from __future__ import annotations

from decimal import Decimal
from typing import Any, NamedTuple, Optional

import numpy as np
from pandas._libs.missing import checknull

from vexo_lanthor import _native

__all__ = ["DecimalNumbers", "decimal_numbers", "decimal_numbers_reference"]

_kernel = getattr(_native, "decimals", None)

_UNDECIDED, _NUMBER, _MISSING, _NEGATIVE_ZERO = -1, 0, 1, 2
# Integers of at most 18 digits fit int64; the powers of ten a cell's integer is raised by to the common scale.
_DIGITS = 18
_POWERS = np.array([10**k for k in range(_DIGITS + 1)], dtype=np.int64)
_LIMITS = np.array([(10**_DIGITS - 1) // 10**k for k in range(_DIGITS + 1)], dtype=np.int64)
# Below 2**53 every integer is a float64, and below 10**23 every power of ten: one division of the two rounds
# the decimal's value once, correctly, which is the float Python gives the decimal.
_FLOAT_INTEGERS = 2**53
_FLOAT_POWERS = 22


class DecimalNumbers(NamedTuple):
    """``unscaled``: int64 per row (0 where missing), the row's number times ``10**scale``; ``missing``: the
    rows holding no number (None, NA, NaN); ``floats``: float64 per row, NaN where missing."""

    unscaled: np.ndarray
    scale: int
    missing: np.ndarray
    floats: np.ndarray


def _cell_number(cell: Any) -> Optional[tuple]:
    """(status, unscaled, exponent) of one cell as the kernel reads it, for the cells it leaves to Python."""
    if not isinstance(cell, Decimal):
        # None, NA, NaT and float NaN are missing, as pandas reads them; any other object is no decimal.
        return (_MISSING, 0, 0) if checknull(cell) else None
    if cell.is_nan():
        return _MISSING, 0, 0  # a NaN decimal is a missing number, as its float NaN is
    if not cell.is_finite():
        return None
    sign, digits, exponent = cell.as_tuple()
    unscaled = int("".join(map(str, digits)) or "0")
    if unscaled >= 10**_DIGITS or abs(exponent) > 10**9:
        return None
    if sign and unscaled == 0:
        return _NEGATIVE_ZERO, 0, exponent
    return _NUMBER, -unscaled if sign else unscaled, exponent


def _finish(cells: np.ndarray, unscaled: np.ndarray, exponent: np.ndarray,
            status: np.ndarray) -> Optional[DecimalNumbers]:
    for row in np.flatnonzero(status == _UNDECIDED).tolist():
        read = _cell_number(cells[row])
        if read is None:
            return None
        status[row], unscaled[row], exponent[row] = read
    missing = status == _MISSING
    present = ~missing
    if not present.any():
        return DecimalNumbers(np.zeros(len(cells), dtype=np.int64), 0, missing, np.full(len(cells), np.nan))
    exponent[missing] = 0
    scale = max(0, -int(exponent[present].min()))
    raise_by = exponent + scale  # the power of ten each integer is raised by, at least 0
    if int(raise_by[present].max()) > _DIGITS:
        return None
    raise_by[missing] = 0
    if not bool(np.all(np.abs(unscaled) <= _LIMITS[raise_by])):
        return None
    numbers = unscaled * _POWERS[raise_by]
    if scale <= _FLOAT_POWERS and int(np.abs(numbers).max()) <= _FLOAT_INTEGERS:
        floats = numbers / float(10**scale)
    else:
        floats = np.array([float(cell) if not gap else np.nan for cell, gap in zip(cells.tolist(), missing)],
                          dtype=np.float64)
    floats[missing] = np.nan
    zeros = status == _NEGATIVE_ZERO
    if zeros.any():
        floats[zeros] = -0.0
    return DecimalNumbers(numbers, scale, missing, floats)


def decimal_numbers(cells: Any, by_text: bool = False) -> Optional[DecimalNumbers]:
    """The exact numbers of a column of decimals (see the module docstring); ``cells``: its values.
    ``by_text``: the kernel reads every cell from its text, as it does where the interpreter lays decimals out
    otherwise than it knows (the same answers, only slower)."""
    cells = np.ascontiguousarray(np.asarray(cells, dtype=object).reshape(-1))
    if _kernel is None:
        return decimal_numbers_reference(cells)
    n = len(cells)
    unscaled = np.empty(n, dtype=np.int64)
    exponent = np.empty(n, dtype=np.int64)
    status = np.empty(n, dtype=np.int8)
    _kernel.decimal_numbers(cells, Decimal, unscaled, exponent, status, by_text)
    return _finish(cells, unscaled, exponent, status)


def decimal_numbers_reference(cells: Any) -> Optional[DecimalNumbers]:
    """`decimal_numbers` cell by cell in Python."""
    cells = np.asarray(cells, dtype=object).reshape(-1)
    n = len(cells)
    unscaled = np.zeros(n, dtype=np.int64)
    exponent = np.zeros(n, dtype=np.int64)
    status = np.full(n, _UNDECIDED, dtype=np.int8)
    return _finish(cells, unscaled, exponent, status)
