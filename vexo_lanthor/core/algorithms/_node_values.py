"""Node values as arrays, a node's rows grouped by category and the rescoring rule of screened scores:
what the recursive trees and the native tree screen both use. A leaf module: it imports no tree and
not the screen.
"""

from __future__ import annotations

import datetime
import math
from typing import Any, Optional, Sequence

import numpy as np
import pandas as pd

from vexo_lanthor._missing import is_missing

__all__ = ["SCREEN_TOLERANCE", "as_array", "category_blocks", "category_codes", "category_positions",
           "coded_category_positions", "rescored"]

# Candidates whose screened score lies this close (relative) to the column's best are scored
# again on the Python path, so the winner rule sees exact scores wherever it can matter.
SCREEN_TOLERANCE = 1e-9


def as_array(values: Any) -> np.ndarray:
    return values.to_numpy() if isinstance(values, (pd.Series, pd.Index)) else np.asarray(values)


# Value kinds (pandas' inference) whose equality is the hashing of pandas factorize: for these,
# the values equal to a category are exactly the values factorize gives its code (0.0 and -0.0
# hash alike, as they compare).
_HASHED_KINDS = ("string", "integer", "floating", "boolean", "mixed-integer-float", "mixed-integer", "empty")


def category_blocks(node: Any, col: int, items: Sequence[Any]) -> Optional[tuple[np.ndarray, np.ndarray, np.ndarray]]:
    """For ``items`` (the node's distinct values of column ``col`` in order of first appearance, as
    ``unique`` lists them): the node positions grouped by item, ascending within each item, and
    each item's block ``positions[starts[i]:ends[i]]`` of the values equal to it; None when the
    column's values are not plainly hashable.

    One factorize of the node's values replaces one comparison of the whole column per
    category. Missing values equal nothing: their items get empty blocks.
    """
    values = as_array(node._node_column(col))
    kind = values.dtype.kind
    if kind == "O":
        if pd.api.types.infer_dtype(values, skipna=True) not in _HASHED_KINDS:
            return None
    elif kind not in "biufU":
        return None
    codes, uniques = pd.factorize(values)
    missing = [is_missing(item) for item in items]
    present = [item for item, gone in zip(items, missing) if not gone]
    if len(present) != len(uniques) or any(not (u is v or u == v) for u, v in zip(uniques, present)):
        return None
    positions = np.argsort(codes, kind="stable")
    bounds = np.searchsorted(codes[positions], np.arange(len(uniques) + 1))
    where = np.where(missing, -1, np.cumsum([not gone for gone in missing]) - 1)
    index = np.maximum(where, 0)
    padded = np.append(bounds, bounds[-1])  # a column of missing values only has no code at all
    starts = np.where(where >= 0, padded[index], 0)
    ends = np.where(where >= 0, padded[index + 1], 0)
    return positions, starts.astype(np.int64), ends.astype(np.int64)


# The kinds of cell whose ``==`` is consistent with their hashes and transitive: a row equals at most one of several
# candidates no two of which are equal, the one a lookup by hash finds.  Instants, dates and spans are among them
# (a column of them is of one kind and zone; NaT equals nothing, itself included, as NaN does).
_PLAIN_EQUALITY_KINDS = frozenset({str, int, float, bool, type(None), np.str_, np.int64, np.float64, np.bool_,
                                   pd.Timestamp, pd.Timedelta, datetime.datetime, datetime.date, datetime.timedelta,
                                   type(pd.NaT)})


def _candidate_places(candidates: np.ndarray) -> bool:
    """Whether ``candidates`` are of kinds whose equality a lookup by hash decides, no two equal and each equal to
    itself (not NaN)."""
    if not set(map(type, candidates)) <= _PLAIN_EQUALITY_KINDS:
        return False
    places: set = set()
    for value in candidates:
        if not value == value or value in places:
            return False
        places.add(value)
    return True


def category_positions(values: np.ndarray, candidates: np.ndarray) -> Optional[np.ndarray]:
    """Each cell's position among ``candidates`` (their count where it equals none), as comparing the cells with
    each candidate in turn (``values == candidate``) places them, by one lookup a cell; None where the cells or
    candidates are not all of kinds whose equality a lookup by hash decides (the caller then compares), or
    two candidates are equal, or one is not equal to itself (NaN)."""
    if values.dtype != object or values.ndim != 1:
        return None
    if not set(map(type, values)) <= _PLAIN_EQUALITY_KINDS or not _candidate_places(candidates):
        return None
    found = pd.Index(list(candidates), dtype=object).get_indexer(values).astype(np.int64)
    found[found < 0] = len(candidates)
    return found


def category_codes(values: np.ndarray) -> Optional[tuple[np.ndarray, np.ndarray]]:
    """Each cell of an object column as the position of its value among the column's distinct values (found by
    the lookup by hash ``category_positions`` makes), and those values: so the cells of any of its rows are placed
    among candidates by placing the distinct values once (``coded_category_positions``).  None where
    ``category_positions`` refuses the cells (not all of kinds whose equality a lookup by hash decides), or the
    lookup places a cell at no distinct value."""
    if values.dtype != object or values.ndim != 1 or not set(map(type, values)) <= _PLAIN_EQUALITY_KINDS:
        return None
    distinct = pd.unique(values)
    try:
        codes = pd.Index(distinct, dtype=object).get_indexer(values).astype(np.int64)
    except (pd.errors.InvalidIndexError, TypeError, ValueError):
        return None
    if len(codes) and int(codes.min()) < 0:
        return None
    return codes, distinct


# Up to this many distinct values, they are placed among the candidates by a dict (a hash table costs more to set
# up than the lookups it saves).
_DICT_LOOKUPS = 256


def coded_category_positions(codes: np.ndarray, distinct: np.ndarray, candidates: np.ndarray) -> Optional[np.ndarray]:
    """``category_positions`` of cells given by their ``category_codes`` (``codes``, some of a column's, among its
    ``distinct`` values): a cell lies where its distinct value lies, for its kinds' equality is transitive."""
    if not _candidate_places(candidates):
        return None
    count = len(candidates)
    if len(distinct) <= _DICT_LOOKUPS:
        # A dict finds a value as the hash table does for these kinds: by hash, then ``==`` (no candidate is NaN).
        place = {value: position for position, value in enumerate(candidates)}
        found = np.fromiter((place.get(value, count) for value in distinct), dtype=np.int64, count=len(distinct))
    else:
        found = pd.Index(list(candidates), dtype=object).get_indexer(distinct).astype(np.int64)
        found[found < 0] = count
    return found[codes]


def rescored(values: Sequence[float], margins: Optional[Sequence[float]] = None, exact: Any = False) -> list[int]:
    """Positions of the screened values that may hold the exact maximum and are not exact already:
    every value whose upper bound (value + margin) reaches the largest lower bound (value -
    margin), less the relative tolerance.  NaN values are never the maximum.
    """
    values = np.asarray(values, dtype=np.float64)
    margins = np.zeros(len(values)) if margins is None else np.asarray(margins, dtype=np.float64)
    known = ~np.isnan(values)
    if not known.any():
        return []
    best = float(values[known].max())
    if not math.isfinite(best):
        floor = best
    else:
        floor = float((values - margins)[known].max()) - SCREEN_TOLERANCE * abs(best)
    settled = np.broadcast_to(np.asarray(exact, dtype=bool), values.shape)
    return np.flatnonzero(known & ~settled & (values + margins >= floor)).tolist()
