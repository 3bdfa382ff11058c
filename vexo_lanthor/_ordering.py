"""The one display order of sets and gathered values: any values, also of mixed types or with NaN, by a total
key (type name, then repr), so that messages and reports read the same whatever the hash seed.  A leaf
module: the analysis library, the engine and the agents all write sets with it.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

import numpy as np

__all__ = ["display_sorted", "plain", "plain_text", "set_text", "total_key"]


def total_key(value: Any) -> tuple[str, str]:
    """A key that orders any values, also of mixed types or with NaN: type name, then repr."""
    return type(value).__name__, repr(value)


def plain(value: Any) -> Any:
    """A numpy scalar as the Python value it holds; anything else unchanged."""
    return value.item() if isinstance(value, np.generic) else value


def plain_text(value: Any) -> str:
    """A value's default text form, numpy scalars as the Python value: 3.0, 1e-05, nan, True, red."""
    return str(plain(value))


def display_sorted(values: Iterable[Any]) -> list[Any]:
    """``values`` plain (numpy scalars as Python values) and sorted by `total_key`."""
    return sorted((plain(value) for value in values), key=total_key)


def set_text(values: Iterable[Any]) -> str:
    """A set in its literal form, members plain and sorted by `total_key`; the empty set is set()."""
    members = display_sorted(set(map(plain, values)))
    if not members:
        return "set()"
    return "{" + ", ".join(repr(member) for member in members) + "}"
