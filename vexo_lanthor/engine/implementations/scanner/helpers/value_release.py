"""What a state keeps of a value the scan lets go: its shape and a digest of its content, and an empty
stand-in of the same columns and kinds in the value's place.

A state lets its value go when nothing of the scan can read it any more (a helper's frame from an
earlier call: `CodeScannerResult.release_unreachable`), or when no copy of it could be kept before a
change in place (the state is then "not kept": it must not take the values the change gives).
"""

from __future__ import annotations

import functools
import itertools
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd
import xxhash

__all__ = ["NOT_KEPT", "UNREACHABLE", "ValueRelease", "can_release", "content_digest", "release_of", "released_stand_in",
           "value_bytes"]

# Why a state let its value go.
UNREACHABLE = "unreachable"
NOT_KEPT = "not kept"


@dataclass(frozen=True)
class ValueRelease:
    """The shape and digest of the value a state let go, and why (`UNREACHABLE` or `NOT_KEPT`)."""

    shape: tuple[int, ...]
    digest: str | None
    reason: str

    @property
    def kept(self) -> bool:
        """False when the values the state stands for were never kept (its copy was refused)."""
        return self.reason != NOT_KEPT


def value_bytes(value: Any) -> int:
    """The bytes an array's or a table's buffers take (a deep copy copies these, not the objects an object
    column points to)."""
    if isinstance(value, np.ndarray):
        return int(value.nbytes)
    arrays = getattr(getattr(value, "_mgr", None), "arrays", None)
    if arrays is not None:
        # The blocks' own sizes: `memory_usage` builds a Series of them, a cost each stored state would pay.
        try:
            return int(sum(array.nbytes for array in arrays) + value.index.nbytes)
        except (AttributeError, TypeError):
            pass
    usage = value.memory_usage(index=True, deep=False)
    return int(usage.sum()) if isinstance(usage, pd.Series) else int(usage)


def can_release(value: Any) -> bool:
    return isinstance(value, (pd.DataFrame, pd.Series, np.ndarray))


def content_digest(value: Any) -> str | None:
    """A digest of an array's or a table's number buffers and labels; None where a column holds objects
    (hashing them one by one would cost what the release saves)."""
    # XXH3: a helper called in a loop lets a table go at every call, and its digest is most of the cost.
    digest = xxhash.xxh3_64()
    if isinstance(value, np.ndarray):
        arrays: Iterable[Any] = [value]
    else:
        frame = value.to_frame() if isinstance(value, pd.Series) else value
        digest.update(repr((list(frame.columns), frame.shape)).encode("utf-8"))
        columns = _block_columns(frame)
        if columns is None:
            # A column's own array, without the Series `iloc` would build for each (a tenth of the cost).
            column = getattr(frame, "_get_column_array", None) or (lambda at: frame.iloc[:, at].to_numpy())
            columns = (column(position) for position in range(frame.shape[1]))
        arrays = itertools.chain([frame.index.to_numpy()], columns)
    for array in arrays:
        if not isinstance(array, np.ndarray) or array.dtype == object:
            return None
        digest.update(_dtype_text(array.dtype, array.dtype.str))
        digest.update(np.ascontiguousarray(array).view(np.uint8).ravel())
    return digest.hexdigest()


@functools.lru_cache(maxsize=256)
def _dtype_text(dtype: np.dtype, _layout: str) -> bytes:
    # A dtype's name is worked out in Python at every ``str``: a table's columns mostly share a few.
    # Keyed by the layout too, so that two dtypes equal in some looser sense never share a name.
    return str(dtype).encode("ascii")


# The most bytes of a table's blocks held as contiguous copies at once while it is digested.
_BLOCK_COPY_BYTES = 16 << 20


def _block_columns(frame: pd.DataFrame) -> Iterator[np.ndarray] | None:
    """The table's columns in order, as the rows of its blocks (the arrays `_get_column_array` gives).

    A block of several columns is stored column by column across its rows: read one column at a
    time, it is copied with a stride, at several times the cost of copying the block once, whose rows
    are then contiguous. None when a block holds other than a numpy array.
    """
    manager = getattr(frame, "_mgr", None)
    blocks = getattr(manager, "blocks", None)
    if blocks is None or not all(isinstance(block.values, np.ndarray) and block.values.ndim == 2
                                 for block in blocks):
        return None
    try:
        numbers, places = manager.blknos, manager.blklocs
    except AttributeError:
        return None
    return _columns_of_blocks(blocks, numbers, places)


def _columns_of_blocks(blocks: Any, numbers: Any, places: Any) -> Iterator[np.ndarray]:
    left = [block.values.shape[0] for block in blocks]
    copies: dict[int, np.ndarray] = {}
    held = 0
    for number, place in zip(numbers.tolist(), places.tolist()):
        values = blocks[number].values
        rows = copies.get(number)
        if rows is None and values.dtype != object and not values.flags.c_contiguous and left[number] > 1 \
                and held + values.nbytes <= _BLOCK_COPY_BYTES:
            rows = copies[number] = np.ascontiguousarray(values)
            held += values.nbytes
        yield values[place] if rows is None else rows[place]
        left[number] -= 1
        if not left[number] and number in copies:
            held -= copies.pop(number).nbytes


def released_stand_in(value: Any) -> Any:
    """An empty value of ``value``'s kind, columns and dtypes: the features of its state stay readable."""
    if isinstance(value, np.ndarray):
        return np.empty((0, *value.shape[1:]), dtype=value.dtype)
    return value.iloc[:0].copy()


def release_of(value: Any, reason: str, digested: bool = True) -> ValueRelease:
    """``digested`` False keeps no digest: for a state no reader will see (a nameless step the scan drops
    at its end)."""
    return ValueRelease(shape=tuple(np.shape(value)), digest=content_digest(value) if digested else None,
                        reason=reason)
