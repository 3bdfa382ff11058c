"""What a state keeps of a value the scan lets go: its shape and a digest of its content, and an empty
stand-in of the same columns and kinds in the value's place.

A state lets its value go when nothing of the scan can read it any more (a helper's frame from an
earlier call: `CodeScannerResult.release_unreachable`), or when no copy of it could be kept before a
change in place (the state is then "not kept": it must not take the values the change gives).
"""

from __future__ import annotations

import functools
import math
import sys
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc
import xxhash
from pandas.core.arrays import BaseMaskedArray, NumpyExtensionArray
from pandas.core.arrays._mixins import NDArrayBackedExtensionArray

from vexo_lanthor.kernels.digest import column_hashes, text_hashes

__all__ = ["CHANGED_AFTER_LINE", "NOT_KEPT", "UNREACHABLE", "ValueRelease", "can_release", "changed_after_line",
           "content_digest", "held_bytes", "release_of", "released_stand_in", "value_bytes"]

# Why a state let its value go.
UNREACHABLE = "unreachable"
NOT_KEPT = "not kept"
# The object it held by reference changed after its line with no state recorded for that change: what it
# holds are later values, not its line's.
CHANGED_AFTER_LINE = "changed after its line"


def changed_after_line(name: str | None, line_no: int) -> str:
    """The guard's sentence for a state whose object changed after its line, unseen."""
    named = f"'{name}'" if name else "The value"
    return f"{named} at line {line_no} changed after its line by a statement the scan did not see"


@dataclass(frozen=True)
class ValueRelease:
    """The shape and digest of the value a state let go, and why (`UNREACHABLE`, `NOT_KEPT` or
    `CHANGED_AFTER_LINE`, whose ``text`` is the guard's sentence naming the state)."""

    shape: tuple[int, ...]
    digest: str | None
    reason: str
    text: str | None = None

    @property
    def kept(self) -> bool:
        """False when the values the state stands for were never kept (its copy was refused, or its object
        changed after its line by a statement the scan did not see)."""
        return self.reason != NOT_KEPT and self.reason != CHANGED_AFTER_LINE

    @property
    def changed_unseen(self) -> bool:
        return self.reason == CHANGED_AFTER_LINE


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


# Cells of an object column looked at to estimate what the objects it points to take.
_OBJECT_SAMPLE = 32


def held_bytes(value: Any) -> int:
    """The bytes a value keeps alive: its buffers (`value_bytes`) and, for a column of texts or other
    objects, an estimate of its share of the objects, from a sample of its cells.

    An object held from several places (a label repeated down a column, the texts a filtered copy of a
    table shares with it) counts for each holder as its size over the number of holders: the values of a
    loop that share their texts count them about once in all, as memory holds them."""
    size = value_bytes(value)
    for cells in _object_cells(value):
        count = len(cells)
        if not count:
            continue
        sample = cells[::max(1, count // _OBJECT_SAMPLE)][:_OBJECT_SAMPLE]
        # Two of each count are this loop's and the call's.
        shares = sum(sys.getsizeof(cell) / max(1, sys.getrefcount(cell) - 2) for cell in sample)
        size += int(shares / len(sample) * count)
    return size


def _object_cells(value: Any) -> Iterator[np.ndarray]:
    """The flat arrays of objects a value holds: an object array's cells, a table's object blocks, an
    index of objects."""
    if isinstance(value, np.ndarray):
        if value.dtype == object:
            yield value.ravel()
        return
    manager = getattr(value, "_mgr", None)
    for array in getattr(manager, "arrays", ()):
        backing = getattr(array, "_ndarray", array)
        if isinstance(backing, np.ndarray) and backing.dtype == object:
            yield backing.ravel()
    index = getattr(value, "index", None)
    # By its dtype first: the array of a range of numbers would be made to be looked at.
    if isinstance(index, pd.Index) and not isinstance(index, pd.MultiIndex) and (
            index.dtype == object or isinstance(index.dtype, pd.StringDtype)):
        backing = getattr(index.array, "_ndarray", None)
        if isinstance(backing, np.ndarray) and backing.dtype == object:
            yield backing


def can_release(value: Any) -> bool:
    return isinstance(value, (pd.DataFrame, pd.Series, np.ndarray))


def content_digest(value: Any, objects: bool = False) -> str | None:
    """A digest of an array's or a table's content and labels, right for every layout: equal contents give
    equal digests however they are laid out, and a change of any value, missing mark or label changes it.

    Columns of instants, time spans and periods count by their number buffers, nullable and Arrow-backed
    ones by their values (a missing one as 0) and missing marks, categories by their codes and the
    categories themselves, records field by field. Each buffer counts by its dtype and its column hash
    (`column_hashes`, which reads a block of columns once, in its own order, and copies what it cannot
    read in place: a record's field, a view whose steps are no whole number of its values).

    ``objects`` False gives None where a column holds objects (texts, decimals): a value the scan lets go
    keeps no digest of them, since hashing them one by one would cost what the release saves. True hashes
    them too (by their values, cells that cannot be hashed by the objects they are) and counts the index's
    names: the digest that tells whether a value changed."""
    # XXH3: a helper called in a loop lets a table go at every call, and its digest is most of the cost.
    digest = xxhash.xxh3_64()
    if isinstance(value, np.ndarray):
        return digest.hexdigest() if _digest_array(digest, value, objects) else None
    frame = value.to_frame() if isinstance(value, pd.Series) else value
    digest.update(repr((list(frame.columns), frame.shape)).encode("utf-8"))
    if objects:
        digest.update(repr(list(frame.index.names)).encode("utf-8"))
    if not _digest_buffers(digest, _index_values(frame.index), objects):
        return None
    blocks = _block_hashes(frame)
    if blocks is None:
        # A column's own array, without the Series `iloc` would build for each (a tenth of the cost).
        column = getattr(frame, "_get_column_array", None) or (lambda at: frame.iloc[:, at].to_numpy())
        for position in range(frame.shape[1]):
            if not _digest_buffers(digest, column(position), objects):
                return None
        return digest.hexdigest()
    texts, hashes = blocks
    manager = frame._mgr
    for number, place in zip(manager.blknos.tolist(), manager.blklocs.tolist()):
        digest.update(texts[number])
        digest.update(hashes[number][place:place + 1])
    return digest.hexdigest()


def _digest_array(digest: Any, value: np.ndarray, objects: bool) -> bool:
    """Add an array to ``digest`` (False, with nothing added, for one holding objects unless ``objects``)."""
    dtype = value.dtype
    if dtype.names is not None:
        # A record by its fields: what lies between them (alignment padding) is no content.
        digest.update(repr((dtype.names, value.shape)).encode("utf-8"))
        return all(_digest_array(digest, value[name], objects) for name in dtype.names)
    if dtype.hasobject:
        if not objects:
            return False
        digest.update(b"object")
        digest.update(repr(value.shape).encode("ascii"))
        digest.update(column_hashes(_object_hashes(value.ravel()).reshape(1, -1)))
        return True
    # An array of two or more dimensions by its columns (the first axis runs down each): its transpose,
    # a C-ordered array's natural layout, is read without a copy.
    columns = value.reshape(1, -1) if value.ndim < 2 else value.reshape(
        value.shape[0], math.prod(value.shape[1:])).T
    digest.update(_dtype_text(dtype, dtype.str))
    digest.update(repr(value.shape).encode("ascii"))
    digest.update(column_hashes(columns))
    return True


def _object_hashes(cells: Any) -> np.ndarray:
    """One 64-bit hash per cell of a flat array of objects (or an extension array): texts and other
    objects by their values; cells that cannot be hashed (lists, dicts) by the objects they are."""
    if not len(cells):
        return np.zeros(0, dtype=np.uint64)
    # Texts, None, NaN and floats (numpy's too) natively: distinct texts in a twentieth of the time pandas
    # takes.
    hashes = text_hashes(cells, pd.NA)
    if hashes is not None:
        return hashes
    try:
        return np.asarray(pd.util.hash_array(cells), dtype=np.uint64)
    except (TypeError, ValueError):
        # Unhashable cells, or cells pandas can neither hash nor make texts of (a tuple beside a float).
        flat = np.asarray(cells, dtype=object)
        return np.fromiter(map(id, flat), dtype=np.uint64, count=len(flat))


def _digest_buffers(digest: Any, array: Any, objects: bool = False) -> bool:
    """Add the buffers of one column to ``digest``, each as its text and its hash; False for a column that
    holds objects unless ``objects``."""
    buffers = _number_buffers(array)
    if buffers is None:
        if not objects:
            return False
        buffers = [(b"objects " + str(getattr(array, "dtype", "")).encode("utf-8"), _object_hashes(array))]
    for text, buffer in buffers:
        digest.update(text)
        buffer = np.asarray(buffer)
        if buffer.dtype.names is not None or buffer.dtype.hasobject:
            _digest_array(digest, buffer, objects=True)
        else:
            digest.update(column_hashes(buffer.reshape(1, -1)))
    return True


def _index_values(index: pd.Index) -> Any:
    # The index's own array: `to_numpy` would make objects of instants with a zone.
    if isinstance(index, pd.MultiIndex):
        return index.to_numpy()
    values = index.array
    return values._ndarray if isinstance(values, NumpyExtensionArray) else values


# The Arrow kinds held as fixed-width numbers, digested by their values and missing marks.
_ARROW_NUMBERS = (pa.types.is_integer, pa.types.is_floating, pa.types.is_boolean, pa.types.is_temporal)


def _number_buffers(array: Any) -> list[tuple[bytes, np.ndarray]] | None:
    """The number buffers standing for a column's values, each after its text; None for a column that
    holds objects (texts, decimals, intervals)."""
    if isinstance(array, np.ndarray):
        return None if array.dtype == object else [(_dtype_text(array.dtype, array.dtype.str), array)]
    return _extension_buffers(array)


def _extension_buffers(array: Any) -> list[tuple[bytes, np.ndarray]] | None:
    """`_number_buffers` of an extension array."""
    text = str(array.dtype).encode("utf-8")
    if isinstance(array, pd.Categorical):
        named = _index_values(array.categories)
        listed = _number_buffers(named)
        if listed is None and isinstance(named, np.ndarray):
            # Categories are few beside the rows: hashed one by one they cost little.
            try:
                listed = [(b"categories", pd.util.hash_array(named, categorize=False))]
            except TypeError:
                return None
        if listed is None:
            return None
        return [(b"category ordered" if array.ordered else b"category", array.codes), *listed]
    if isinstance(array, NDArrayBackedExtensionArray):
        # Instants (with or without a zone), time spans, periods: numbers in a numpy buffer.
        values = array._ndarray
        return None if values.dtype == object else [(text, values)]
    if isinstance(array, BaseMaskedArray):
        missing = array._mask
        values = array._data
        if missing.any():
            # What a missing value's slot holds is not its content.
            values = np.where(missing, values.dtype.type(0), values)
        return [(text, values), (b"missing", missing)]
    chunked = getattr(array, "_pa_array", None)
    if isinstance(chunked, pa.ChunkedArray) and any(kind(chunked.type) for kind in _ARROW_NUMBERS):
        whole = chunked.combine_chunks()
        zero = pa.scalar(False) if pa.types.is_boolean(whole.type) else pa.scalar(0, type=whole.type)
        filled = pc.fill_null(whole, zero) if whole.null_count else whole
        values = filled.to_numpy(zero_copy_only=False)
        if values.dtype == object:
            return None
        return [(text, values), (b"missing", whole.is_null().to_numpy(zero_copy_only=False))]
    return None


@functools.lru_cache(maxsize=256)
def _dtype_text(dtype: np.dtype, _layout: str) -> bytes:
    # A dtype's name is worked out in Python at every ``str``: a table's columns mostly share a few.
    # Keyed by the layout too, so that two dtypes equal in some looser sense never share a name.
    return str(dtype).encode("ascii")


def _block_hashes(frame: pd.DataFrame) -> tuple[list[bytes], list[np.ndarray]] | None:
    """Each block's dtype text and the hashes of its rows (the table's columns it holds), every block
    read once; None when a block holds other than a 2-D numpy array of numbers (objects included: the
    caller then finds them column by column)."""
    manager = getattr(frame, "_mgr", None)
    blocks = getattr(manager, "blocks", None)
    if blocks is None or not all(isinstance(block.values, np.ndarray) and block.values.ndim == 2
                                 and not block.values.dtype.hasobject for block in blocks):
        return None
    if not (hasattr(manager, "blknos") and hasattr(manager, "blklocs")):
        return None
    texts = [_dtype_text(block.values.dtype, block.values.dtype.str) for block in blocks]
    return texts, [column_hashes(block.values) for block in blocks]


def released_stand_in(value: Any) -> Any:
    """An empty value of ``value``'s kind, columns and dtypes: the features of its state stay readable."""
    if isinstance(value, np.ndarray):
        return np.empty((0, *value.shape[1:]), dtype=value.dtype)
    return value.iloc[:0].copy()


def release_of(value: Any, reason: str, digested: bool = True, text: str | None = None) -> ValueRelease:
    """``digested`` False keeps no digest: for a state no reader will see (a nameless step the scan drops
    at its end)."""
    return ValueRelease(shape=tuple(np.shape(value)), digest=content_digest(value) if digested else None,
                        reason=reason, text=text)
