"""Hashes of number columns, read in their buffer's order.

A table made of a 2-D array keeps its columns interleaved row by row: hashing
one column after another would first copy each out with a stride (a transpose
of the whole block, most of a digest's cost). The native kernel reads the
block once, in memory order, and keeps four lanes per column; any layout of
the same values gives the same hashes. ``column_hashes_reference`` is the
contract in numpy.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from vexo_lanthor import _native

__all__ = ["column_hashes", "column_hashes_reference", "as_words", "text_hashes", "text_hashes_reference"]

_kernel = _native.digest
_WORDS = {1: np.uint8, 2: np.uint16, 4: np.uint32, 8: np.uint64}
_SEEDS = np.array([0x243F6A8885A308D3, 0x13198A2E03707344, 0xA4093822299F31D0, 0x082EFA98EC4E6C89],
                  dtype=np.uint64)
_STEP = np.uint64(0x9E3779B97F4A7C15)
_NONE, _MISSING, _NAN, _FLOAT = (np.uint64(0x6A09E667F3BCC908), np.uint64(0xA54FF53A5F1D36F1),
                                 np.uint64(0xBB67AE8584CAA73B), np.uint64(0x3C6EF372FE94F82B))


def as_words(values: Any) -> np.ndarray:
    """A 2-D array of numbers, texts or bytes (row c: column c) as unsigned words the kernel takes.

    Values of 1, 2, 4 or 8 bytes are viewed in place, strides and all; wider ones (complex numbers,
    texts) become words of 8 bytes, ``ceil(itemsize / 8)`` per value, the last one zero-padded.
    """
    array = np.asarray(values)
    if array.ndim != 2:
        raise ValueError(f"column hashes take a 2-D array (a column per row), not {array.ndim}-D")
    if array.dtype.hasobject:
        raise TypeError("column hashes take no objects: hash their values first")
    width = array.dtype.itemsize
    word = _WORDS.get(width)
    if word is not None:
        if not _readable_in_place(array):
            # A field of a record (17 bytes a row), or any view whose steps are no whole number of its
            # values or whose values start off their alignment: the kernel reads words, so a copy it is.
            array = np.ascontiguousarray(array)
        return array.view(word)
    columns, rows = array.shape
    padded = -(-width // 8) * 8
    raw = np.zeros((columns, rows, padded), dtype=np.uint8)
    if width:
        raw[:, :, :width] = np.ascontiguousarray(array).view(np.uint8).reshape(columns, rows, width)
    return raw.view(np.uint64).reshape(columns, rows * (padded // 8))


def _readable_in_place(array: np.ndarray) -> bool:
    """Whether the kernel can read ``array``'s words where they lie: aligned, every stride a whole number
    of values (the binding counts strides in values, not bytes)."""
    width = array.dtype.itemsize
    return array.flags.aligned and all(stride % width == 0 for stride in array.strides)


def column_hashes(values: Any) -> np.ndarray:
    """The 64-bit hash of each row of a 2-D array of numbers (row c: column c), as uint64."""
    return _kernel.column_hashes(as_words(values))


def _rotl(x: np.ndarray, bits: int) -> np.ndarray:
    return (x << np.uint64(bits)) | (x >> np.uint64(64 - bits))


def _fmix64(x: np.ndarray) -> np.ndarray:
    x = x ^ (x >> np.uint64(33))
    x = x * np.uint64(0xFF51AFD7ED558CCD)
    x = x ^ (x >> np.uint64(33))
    x = x * np.uint64(0xC4CEB9FE1A85EC53)
    return x ^ (x >> np.uint64(33))


def column_hashes_reference(values: Any) -> np.ndarray:
    """The contract (see native/digest/column_digest.hpp) in numpy: for each column, its words (each value
    zero-extended to 64 bits) go through four lanes, word i through lane i mod 4; a lane a takes a word w to
    rotl64(a ^ w, 29) * 0x9E3779B97F4A7C15; the hash is h = n, then h = fmix64(lane_j + h) for j = 3 .. 0."""
    words = as_words(values).astype(np.uint64)
    columns, rows = words.shape
    lanes = np.tile(_SEEDS, (columns, 1))
    with np.errstate(over="ignore"):
        for start in range(0, rows, 4):
            group = words[:, start:start + 4]
            taken = group.shape[1]
            lanes[:, :taken] = _rotl(lanes[:, :taken] ^ group, 29) * _STEP
        hashes = np.full(columns, rows, dtype=np.uint64)
        for lane in (3, 2, 1, 0):
            hashes = _fmix64(lanes[:, lane] + hashes)
    return hashes


def text_hashes(cells: Any, missing: Any) -> np.ndarray | None:
    """One 64-bit hash per cell of a 1-D array of objects holding only texts, None, ``missing`` and floats
    (NaN all alike; a subclass of str or float, numpy's, by the value it holds), as uint64; None for any
    other array, whose cells the caller hashes its own way. A text hashes as the column of its code points
    does (`column_hashes`)."""
    if not isinstance(cells, np.ndarray) or cells.dtype != object or cells.ndim != 1:
        return None
    return _kernel.text_hashes(np.ascontiguousarray(cells), missing)


def text_hashes_reference(cells: Any, missing: Any) -> np.ndarray | None:
    """`text_hashes` cell by cell in Python (the contract in native/digest/column_digest.hpp)."""
    if not isinstance(cells, np.ndarray) or cells.dtype != object or cells.ndim != 1:
        return None
    out = np.zeros(len(cells), dtype=np.uint64)
    for at, cell in enumerate(cells):
        if isinstance(cell, str):
            # The base type's own iteration and value: a subclass may answer either its own way.
            points = np.array([ord(c) for c in str.__iter__(cell)], dtype=np.uint32)
            out[at] = column_hashes_reference(points.reshape(1, -1))[0]
        elif cell is None:
            out[at] = _NONE
        elif cell is missing:
            out[at] = _MISSING
        elif isinstance(cell, float):
            number = float.__float__(cell)
            if number != number:
                out[at] = _NAN
            else:
                with np.errstate(over="ignore"):
                    out[at] = _fmix64(np.array([number]).view(np.uint64) ^ _FLOAT)[0]
        else:
            return None
    return out
