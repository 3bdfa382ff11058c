"""Reproducible orders and plain values for the texts and records the engine writes.

Sets and hash-gathered values are written in one order whatever the hash seed; numpy scalars are written
as the Python values they hold (numpy 2 would print ``np.float64(1.5)``). The test results, the RCA texts
and the anomaly-detection interpreters and firewall share these helpers.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

import numpy as np

# The display order itself is the package's one (a leaf module); the engine's modules take it from here.
from vexo_lanthor._missing import is_missing
from vexo_lanthor._ordering import plain, set_text, total_key

__all__ = ["plain", "plain_nested", "set_text", "sorted_values", "total_key"]


def plain_nested(value: Any) -> Any:
    """``value`` with the numpy scalars inside lists and tuples made plain, for printing the container.

    numpy date-times and durations stay as they are: their Python value can be a bare integer.
    """
    if isinstance(value, list):
        return [plain_nested(item) for item in value]
    if isinstance(value, tuple):
        return tuple(plain_nested(item) for item in value)
    if isinstance(value, (np.datetime64, np.timedelta64)):
        return value
    return plain(value)


def sorted_values(values: Iterable[Any]) -> list[Any]:
    """``values`` in their natural order, missing values last; by `total_key` when they do not order."""
    values = list(values)
    try:
        return sorted(values, key=lambda value: (is_missing(value), value))
    except TypeError:
        return sorted(values, key=total_key)
