"""Integers ranked among their distinct values, in one radix sort.

``integer_ranks(numbers)`` gives, for an int64 or uint64 array, the rank of each value among the distinct
values (int64, 0 for the smallest) and the position of each distinct value's first occurrence, by rank:
``np.unique(numbers, return_index=True, return_inverse=True)``'s inverse and index, which sort by comparison
(a stable merge sort for the index) where the kernel's radix sort of the keys relative to the smallest passes
over only the bytes in which they differ.  ``integer_ranks_reference`` is ``np.unique``.
"""

from __future__ import annotations

import numpy as np

from vexo_lanthor import _native

__all__ = ["integer_ranks", "integer_ranks_reference"]

_kernel = getattr(_native, "ranks", None)
_SIGN = np.uint64(1 << 63)


def integer_ranks(numbers: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The ranks and first positions of ``numbers`` (int64 or uint64; see the module docstring)."""
    numbers = np.asarray(numbers).reshape(-1)
    if _kernel is None or numbers.dtype.kind not in "iu" or numbers.dtype.itemsize != 8:
        return integer_ranks_reference(numbers)
    if not numbers.dtype.isnative:
        # The keys are read as the machine's own words.
        numbers = numbers.astype(numbers.dtype.newbyteorder("="))
    if numbers.dtype.kind == "i":
        # Flipping the sign bit orders int64 as unsigned keys.
        keys = numbers.view(np.uint64) ^ _SIGN
    else:
        keys = np.ascontiguousarray(numbers)
    n = len(keys)
    ranks = np.empty(n, dtype=np.int64)
    first = np.empty(n, dtype=np.int64)
    distinct = _kernel.integer_ranks(keys, ranks, first)
    return ranks, first[:distinct].copy()


def integer_ranks_reference(numbers: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """`integer_ranks` by ``np.unique``."""
    numbers = np.asarray(numbers).reshape(-1)
    if not len(numbers):
        return np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64)
    _, first, ranks = np.unique(numbers, return_index=True, return_inverse=True)
    return ranks.reshape(-1).astype(np.int64, copy=False), first.astype(np.int64, copy=False)
