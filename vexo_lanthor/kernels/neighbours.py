"""Side totals of nearest-neighbour lists for every threshold of a column at once.

``side_totals`` runs natively when the extension has the neighbours area, else by its numpy reference; both
give the same integers.
"""

from __future__ import annotations

import numpy as np

from vexo_lanthor import _native

_kernel = getattr(getattr(_native, "neighbours", None), "side_totals", None)
NATIVE_AVAILABLE = _kernel is not None


def side_totals_reference(left_times: np.ndarray, right_times: np.ndarray, preds: np.ndarray, own: np.ndarray,
                          row_times: np.ndarray, count: int, k: int) -> tuple[np.ndarray, np.ndarray]:
    """Numpy form of the kernel's contract (see native/neighbours/bind_neighbours.cpp)."""
    rows = len(row_times)
    totals = np.zeros((2, count), dtype=np.int64)
    short_rows = np.zeros((2, count, rows), dtype=np.uint8)
    running = np.int8 if left_times.shape[1] < 127 else np.int64
    for c in range(count):
        cut = int(np.searchsorted(row_times, c, side="right"))
        for side, part, inside in ((0, slice(0, cut), left_times[:cut] <= c),
                                   (1, slice(cut, rows), right_times[cut:] > c)):
            taken = np.cumsum(inside, axis=1, dtype=running)
            full = taken[:, -1] >= k if taken.shape[1] else np.zeros(len(inside), dtype=bool)
            sums = (preds[part] * (inside & (taken <= k))).sum(axis=1)
            totals[side, c] = int(np.abs(own[part][full] - sums[full]).sum())
            short_rows[side, c, part] = ~full
    return totals, short_rows


def side_totals(left_times: np.ndarray, right_times: np.ndarray, preds: np.ndarray, own: np.ndarray,
                row_times: np.ndarray, count: int, k: int) -> tuple[np.ndarray, np.ndarray]:
    """For every threshold ``c < count`` over rows in the order of their ``row_times``: the left side holds the
    leading rows whose time is at most ``c``, the right side the rest.  ``totals[s, c]`` sums, over side ``s``'s
    rows whose list holds ``k`` entries on their side (left: entry time at most ``c``; right: above it),
    ``|own - the predictions of their first k side entries|``; ``short_rows[s, c, r]`` is 1 for side ``s``'s
    rows whose list holds fewer."""
    left_times = np.ascontiguousarray(left_times, dtype=np.int32)
    right_times = np.ascontiguousarray(right_times, dtype=np.int32)
    preds = np.ascontiguousarray(preds, dtype=np.int64)
    own = np.ascontiguousarray(own, dtype=np.int64)
    row_times = np.ascontiguousarray(row_times, dtype=np.int32)
    if _kernel is None:
        return side_totals_reference(left_times, right_times, preds, own, row_times, count, k)
    totals = np.zeros((2, count), dtype=np.int64)
    short_rows = np.zeros((2, count, len(row_times)), dtype=np.uint8)
    _kernel(left_times, right_times, preds, own, row_times, int(count), int(k), totals, short_rows)
    return totals, short_rows
