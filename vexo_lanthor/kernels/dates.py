"""A column of ``datetime.date`` objects read as the midnights pandas reads them as, in one pass over its cells.

``date_instants(cells)`` gives the datetime64[ns] midnight of each date (NaT where missing: None, NaN, NA,
NaT), the array ``pd.to_datetime`` gives for the same cells, or None where a cell is another object or a date
outside nanoseconds' range: its caller then asks pandas, which says why it cannot.  The kernel reads each exact
date's fields; the cells it leaves undecided are read here.  ``date_instants_reference`` is the same contract
cell by cell in Python.

``date_days(cells)`` is the same read without the bound of nanoseconds: the days since 1970-01-01 of each date
(int64, 0 where missing) and the missing mask, or None where a cell is another object; an order of the dates
needs no instant, so a date of year 1 is read like any other.  ``date_days_reference`` is it in Python.
"""

from __future__ import annotations

import datetime
from typing import Any, Optional

import numpy as np
from pandas._libs.missing import checknull

from vexo_lanthor import _native

__all__ = ["date_days", "date_days_reference", "date_instants", "date_instants_reference"]

_kernel = getattr(_native, "dates", None)

_UNDECIDED, _DATE, _MISSING = -1, 0, 1
_DAY = 86_400 * 10**9
_EPOCH = datetime.date(1970, 1, 1)
# The first and last midnights nanoseconds since 1970 hold (int64).
_FIRST_DAY = (datetime.date(1677, 9, 22) - _EPOCH).days
_LAST_DAY = (datetime.date(2262, 4, 11) - _EPOCH).days


def _decide(cells: np.ndarray, days: np.ndarray, status: np.ndarray) -> bool:
    """Reads the cells the kernel left undecided; False where one is no date and not missing."""
    for row in np.flatnonzero(status == _UNDECIDED).tolist():
        cell = cells[row]
        if checknull(cell):  # NaT too, which is an instant
            status[row] = _MISSING
        elif isinstance(cell, datetime.date) and not isinstance(cell, datetime.datetime):
            status[row], days[row] = _DATE, cell.toordinal() - _EPOCH.toordinal()
        else:
            return False
    return True


def _finish(cells: np.ndarray, days: np.ndarray, status: np.ndarray) -> Optional[np.ndarray]:
    if not _decide(cells, days, status):
        return None
    dated = status == _DATE
    if dated.any() and (int(days[dated].min()) < _FIRST_DAY or int(days[dated].max()) > _LAST_DAY):
        return None
    instants = days * _DAY
    instants[~dated] = np.iinfo(np.int64).min  # NaT
    return instants.view("datetime64[ns]")


def _object_cells(cells: Any) -> np.ndarray:
    return np.ascontiguousarray(np.asarray(cells, dtype=object).reshape(-1))


def _kernel_days(cells: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The kernel's days and cell statuses of a contiguous object column."""
    days = np.empty(len(cells), dtype=np.int64)
    status = np.empty(len(cells), dtype=np.int8)
    _kernel.date_days(cells, days, status)
    return days, status


def date_instants(cells: Any) -> Optional[np.ndarray]:
    """The midnights of a column of dates (see the module docstring); ``cells``: its values."""
    cells = _object_cells(cells)
    if _kernel is None:
        return date_instants_reference(cells)
    return _finish(cells, *_kernel_days(cells))


def date_instants_reference(cells: Any) -> Optional[np.ndarray]:
    """`date_instants` cell by cell in Python."""
    cells = np.asarray(cells, dtype=object).reshape(-1)
    return _finish(cells, np.zeros(len(cells), dtype=np.int64), np.full(len(cells), _UNDECIDED, dtype=np.int8))


def _days(cells: np.ndarray, days: np.ndarray, status: np.ndarray) -> Optional[tuple[np.ndarray, np.ndarray]]:
    if not _decide(cells, days, status):
        return None
    missing = status == _MISSING
    days[missing] = 0
    return days, missing


def date_days(cells: Any) -> Optional[tuple[np.ndarray, np.ndarray]]:
    """The days since 1970-01-01 of a column of dates and its missing mask (see the module docstring)."""
    cells = _object_cells(cells)
    if _kernel is None:
        return date_days_reference(cells)
    return _days(cells, *_kernel_days(cells))


def date_days_reference(cells: Any) -> Optional[tuple[np.ndarray, np.ndarray]]:
    """`date_days` cell by cell in Python."""
    cells = np.asarray(cells, dtype=object).reshape(-1)
    return _days(cells, np.zeros(len(cells), dtype=np.int64), np.full(len(cells), _UNDECIDED, dtype=np.int8))
