"""Reproducible orders and plain values for the texts and records the engine writes.

Sets and hash-gathered values are written in one order whatever the hash seed; numpy scalars are written
as the Python values they hold (numpy 2 would print ``np.float64(1.5)``). The test results, the RCA texts
and the anomaly-detection interpreters and firewall share these helpers.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

import numpy as np
import pandas as pd


def total_key(value: Any) -> tuple[str, str]:
    """A key that orders any values, also of mixed types or with NaN: type name, then repr."""
    return type(value).__name__, repr(value)


def plain(value: Any) -> Any:
    """A numpy scalar as the Python value it holds; anything else unchanged."""
    return value.item() if isinstance(value, np.generic) else value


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


def _is_missing(value: Any) -> bool:
    return pd.api.types.is_scalar(value) and bool(pd.isna(value))


def sorted_values(values: Iterable[Any]) -> list[Any]:
    """``values`` in their natural order, missing values last; by `total_key` when they do not order."""
    values = list(values)
    try:
        return sorted(values, key=lambda value: (_is_missing(value), value))
    except TypeError:
        return sorted(values, key=total_key)


def set_text(values: Iterable[Any]) -> str:
    """A set in its literal form, members plain and sorted by `total_key`; the empty set is set()."""
    members = sorted({plain(value) for value in values}, key=total_key)
    if not members:
        return "set()"
    return "{" + ", ".join(repr(member) for member in members) + "}"
