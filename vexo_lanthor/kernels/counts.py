"""Rows per (bin, code) cell, and the per-row outcome patterns the model metrics count.

``count_codes`` runs natively when the extension has the counts area, else by
its numpy reference.  ``outcome_codes`` turns predictions and labels into
4-bit patterns whose totals give every accuracy and group-fairness rate, so a
metric over many groups is one counting pass instead of one call per group.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from vexo_lanthor import _native

_kernel = getattr(getattr(_native, "counts", None), "count_codes", None)
NATIVE_AVAILABLE = _kernel is not None

# Bits of an outcome pattern.
PRED_EQUALS_LABEL = 1
LABEL_IS_POSITIVE = 2
LABEL_IS_NEGATIVE = 4
PRED_IS_POSITIVE = 8
N_OUTCOME_CODES = 16


def count_codes_reference(bin_codes, codes, n_bins: int, n_codes: int) -> np.ndarray:
    """Numpy form of the kernel's contract (see native/counts/counts.hpp)."""
    bin_codes = np.asarray(bin_codes, dtype=np.int64)
    codes = np.asarray(codes, dtype=np.int64)
    inside = (bin_codes >= 0) & (bin_codes < n_bins) & (codes >= 0) & (codes < n_codes)
    cells = bin_codes[inside] * n_codes + codes[inside]
    return np.bincount(cells, minlength=n_bins * n_codes).astype(np.int64).reshape(n_bins, n_codes)


def _integer_codes(values: Any, name: str) -> np.ndarray:
    array = np.asarray(values)
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional")
    if array.size and not np.issubdtype(array.dtype, np.integer):
        raise TypeError(f"{name} must hold integers, got {array.dtype}")
    return array


def count_codes(bin_codes, codes, n_bins: int, n_codes: int) -> np.ndarray:
    """The int64 ``[n_bins, n_codes]`` table of rows per (bin, code).

    A row whose bin lies outside ``[0, n_bins)`` or whose code lies outside
    ``[0, n_codes)`` (negative codes mark missing values) counts nowhere.
    """
    bin_codes = _integer_codes(bin_codes, "bin_codes")
    codes = _integer_codes(codes, "codes")
    if len(bin_codes) != len(codes):
        raise ValueError(f"bin_codes and codes must have the same length, got {len(bin_codes)} and {len(codes)}")
    n_bins, n_codes = int(n_bins), int(n_codes)
    if n_bins < 0 or n_codes < 0:
        raise ValueError("n_bins and n_codes must not be negative")
    if _kernel is None:
        return count_codes_reference(bin_codes, codes, n_bins, n_codes)
    # Both sides in one width; int32 halves the bytes the pass reads.
    small = (bin_codes.dtype.itemsize <= 4 and codes.dtype.itemsize <= 4
             and bin_codes.dtype != np.uint32 and codes.dtype != np.uint32)
    dtype = np.int32 if small else np.int64
    if not small:
        # uint64 beyond the int64 range would wrap into valid codes; the
        # int64 maximum lies outside every table, so it counts nowhere.
        limit = np.iinfo(np.int64).max
        bin_codes, codes = (np.minimum(array, limit) if array.dtype == np.uint64 else array
                            for array in (bin_codes, codes))
    out = np.empty((n_bins, n_codes), dtype=np.int64)
    _kernel(np.ascontiguousarray(bin_codes, dtype=dtype), np.ascontiguousarray(codes, dtype=dtype), n_bins, n_codes,
            out)
    return out


def _flags(comparison: Any, shape: tuple[int, ...]) -> np.ndarray:
    flags = np.asarray(comparison)
    if flags.dtype != np.bool_ or flags.shape != shape:
        # An element-wise comparison that numpy could not make (it answers
        # with one value, or with objects) has no per-row pattern.
        raise TypeError("the values cannot be compared element by element")
    return flags


def outcome_codes(pred, label, positive, negative) -> np.ndarray:
    """Each row's 4-bit outcome pattern, as int32.

    Bits: pred == label (1), label == positive (2), label == negative (4),
    pred == positive (8); NumPy equality, so NaN equals nothing.  ``pred``
    and ``label`` must be one-dimensional and of one length.
    """
    pred, label = np.asarray(pred), np.asarray(label)
    if pred.ndim != 1 or label.shape != pred.shape:
        raise ValueError(f"pred and label must be one-dimensional of one length, got {pred.shape} and {label.shape}")
    shape = pred.shape
    codes = _flags(pred == label, shape).astype(np.int32)
    codes |= _flags(label == positive, shape).astype(np.int32) << 1
    codes |= _flags(label == negative, shape).astype(np.int32) << 2
    codes |= _flags(pred == positive, shape).astype(np.int32) << 3
    return codes


def pattern_total(totals: np.ndarray, bits: int) -> int:
    """Rows, of the 16 per-pattern totals, whose pattern has every bit of ``bits`` set."""
    return int(sum(int(totals[p]) for p in range(N_OUTCOME_CODES) if p & bits == bits))


_sorted_below = getattr(getattr(_native, "counts", None), "sorted_below", None)


def sorted_below_reference(p, q) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Numpy form of ``sorted_below``'s contract (see native/counts/counts.hpp)."""
    p, q = np.asarray(p, dtype=np.float64), np.asarray(q, dtype=np.float64)
    n = p.shape[-1]
    merged = np.concatenate([p, q], axis=-1)
    merged.sort(axis=-1, kind="mergesort")
    at = merged[..., :-1]
    # One comparison per value, never a [row, merged value, value] table.
    p_below = np.zeros(at.shape, dtype=np.int64)
    q_below = np.zeros(at.shape, dtype=np.int64)
    for k in range(n):
        p_below += p[..., k:k + 1] <= at
        q_below += q[..., k:k + 1] <= at
    return merged, p_below, q_below


def _row_pairs(p, q) -> tuple[np.ndarray, np.ndarray]:
    """``p`` and ``q`` as float64 rows of one shape ([..., n], n > 0), else a ValueError saying so."""
    p, q = np.asarray(p, dtype=np.float64), np.asarray(q, dtype=np.float64)
    if p.shape != q.shape or p.ndim < 1 or not p.shape[-1]:
        raise ValueError(f"p and q must be rows of one shape holding values, got {p.shape} and {q.shape}")
    return p, q


def sorted_below(p, q) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Each pair of rows of ``p`` and ``q`` (float64, [..., n], n > 0) merged in order, a stable sort with NaN
    last ([..., 2n]), and how many values of each row lie at or below every merged value but the last (int64,
    [..., 2n - 1]): the empirical distribution functions of both rows at the merged values."""
    p, q = _row_pairs(p, q)
    if _sorted_below is None or not p.size:
        return sorted_below_reference(p, q)
    n = p.shape[-1]
    rows = p.size // n
    merged = np.empty((rows, 2 * n))
    p_below = np.empty((rows, 2 * n - 1), dtype=np.int64)
    q_below = np.empty((rows, 2 * n - 1), dtype=np.int64)
    _sorted_below(np.ascontiguousarray(p).reshape(rows, n), np.ascontiguousarray(q).reshape(rows, n), merged,
                  p_below, q_below)
    lead = p.shape[:-1]
    return merged.reshape(lead + (2 * n,)), p_below.reshape(lead + (2 * n - 1,)), q_below.reshape(lead + (2 * n - 1,))


_distinct_rows = getattr(getattr(_native, "counts", None), "distinct_rows", None)


def _words(rows) -> np.ndarray:
    """Rows as contiguous 64-bit words: 8-byte items by their bits, narrower integers widened to int64."""
    rows = np.asarray(rows)
    if rows.ndim != 2:
        raise ValueError(f"rows must be two-dimensional, got {rows.ndim} dimension(s)")
    if rows.dtype.itemsize != 8 or rows.dtype.kind not in "iuf":
        if rows.dtype.kind not in "iub":
            raise TypeError(f"rows must hold numbers, got {rows.dtype}")
        rows = rows.astype(np.int64)
    return np.ascontiguousarray(rows).view(np.uint64)


def distinct_rows_reference(rows) -> tuple[np.ndarray, np.ndarray]:
    """Numpy form of ``distinct_rows``' contract (see native/counts/counts.hpp)."""
    words = _words(rows)
    if not len(words):
        return np.zeros(0, dtype=np.intp), np.zeros(0, dtype=np.intp)
    _, first, group = np.unique(words, axis=0, return_index=True, return_inverse=True)
    # np.unique numbers the groups in the order of their rows: renumbered in the order of their first rows.
    order = np.argsort(first, kind="stable")
    rank = np.empty(len(order), dtype=np.intp)
    rank[order] = np.arange(len(order))
    return first[order].astype(np.intp), rank[group.reshape(-1)]


def distinct_rows(rows) -> tuple[np.ndarray, np.ndarray]:
    """The first row of each group of equal rows of ``rows`` ([n, width] of 8-byte numbers, compared by their
    bits, or narrower integers) and each row's group (both intp), groups numbered in the order their first rows
    appear."""
    words = _words(rows)
    if _distinct_rows is None:
        return distinct_rows_reference(words)
    n = len(words)
    first = np.empty(n, dtype=np.int64)
    group = np.empty(n, dtype=np.int64)
    groups = _distinct_rows(words, first, group)
    return first[:groups].astype(np.intp, copy=False), group.astype(np.intp, copy=False)


_entry_columns = getattr(getattr(_native, "counts", None), "entry_columns", None)
_sparse_largest = getattr(getattr(_native, "counts", None), "sparse_largest", None)


def _int64(values) -> np.ndarray:
    return np.ascontiguousarray(values, dtype=np.int64)


def entry_columns_reference(entry_base, entry_comparison, entry_side, base_rows, comparison_rows) -> tuple:
    """Numpy form of ``entry_columns``' contract (see native/counts/counts.hpp)."""
    entry_base, entry_comparison = _int64(entry_base), _int64(entry_comparison)
    entry_side, base_rows, comparison_rows = _int64(entry_side), _int64(base_rows), _int64(comparison_rows)
    n_targets = entry_base.shape[1]
    # Sums over the target classes as products with ones: exact on whole counts, and the integer sums' numbers.
    ones = np.ones(n_targets)
    base_counts, comparison_counts = entry_base.astype(np.float64), entry_comparison.astype(np.float64)
    base_sums, comparison_sums = base_counts @ ones, comparison_counts @ ones
    one_hot = (((entry_base > 0) @ ones) == 1) & (((entry_comparison > 0) @ ones) == 1)
    others = np.flatnonzero(~one_hot & (base_sums > 0) & (comparison_sums > 0))
    kind = np.zeros(len(entry_side), dtype=np.int8)
    kind[one_hot] = 1
    kind[others] = 2
    targets = [(counts > 0).argmax(axis=1) if n_targets else np.zeros(len(counts), dtype=np.intp)
               for counts in (entry_base, entry_comparison)]
    columns = []
    for counts, sums, rows in ((base_counts, base_sums, base_rows), (comparison_counts, comparison_sums,
                                                                     comparison_rows)):
        side_rows = rows[entry_side[others]]
        shares = sums[others] / side_rows
        columns.append(counts[others] / side_rows[:, None] / shares[:, None])
    return kind, *targets, others, *columns


def entry_columns(entry_base, entry_comparison, entry_side, base_rows, comparison_rows) -> tuple:
    """The entries of sparse sides sorted by kind, and the distributions of those held in both tables.

    Entry ``e`` is side ``entry_side[e]``'s feature class with [target class] counts ``entry_base[e]`` and
    ``entry_comparison[e]`` (not negative) in the two tables; ``base_rows`` and ``comparison_rows`` are each
    side's row counts. Gives (kind, base_target, comparison_target, others, base_columns, comparison_columns):
    kind 1 where each table holds rows of one target class alone (the targets: each table's first target class
    holding rows), else 2 where both tables hold rows, else 0 (int8); ``others`` the entries of kind 2 in order,
    and their distributions (count / side rows / (class rows / side rows), as numpy rounds each operation)."""
    entry_base, entry_comparison = _int64(entry_base), _int64(entry_comparison)
    entry_side, base_rows, comparison_rows = _int64(entry_side), _int64(base_rows), _int64(comparison_rows)
    if entry_base.ndim != 2 or entry_comparison.shape != entry_base.shape:
        raise ValueError(f"entry counts must be [entry, target class] tables of one shape, got {entry_base.shape} "
                         f"and {entry_comparison.shape}")
    if _entry_columns is None:
        return entry_columns_reference(entry_base, entry_comparison, entry_side, base_rows, comparison_rows)
    n, n_targets = entry_base.shape
    kind = np.empty(n, dtype=np.int8)
    base_target, comparison_target, others = (np.empty(n, dtype=np.int64) for _ in range(3))
    base_columns, comparison_columns = np.empty((n, n_targets)), np.empty((n, n_targets))
    m = _entry_columns(entry_base, entry_comparison, entry_side, base_rows, comparison_rows, kind, base_target,
                       comparison_target, others, base_columns, comparison_columns)
    return (kind, base_target.astype(np.intp, copy=False), comparison_target.astype(np.intp, copy=False),
            others[:m].astype(np.intp, copy=False), base_columns[:m], comparison_columns[:m])


def sparse_largest_reference(pair_values, positions, row_of, entry_side, entry_class, entry_value,
                             entry_known) -> np.ndarray:
    """Numpy form of ``sparse_largest``'s contract (see native/counts/counts.hpp)."""
    pair_values = np.asarray(pair_values, dtype=np.float64)
    positions, pair_of = _int64(positions), _int64(row_of)
    entry_side, entry_class = _int64(entry_side), _int64(entry_class)
    entry_value, entry_known = np.asarray(entry_value, dtype=np.float64), np.asarray(entry_known, dtype=bool)
    n_sides, n_classes = len(pair_of), pair_values.shape[1]
    if not n_sides:
        return np.zeros(0)
    # Each row's classes by distance, then position, from the largest.
    orders = [positions[np.lexsort((-positions, -row[positions]))] for row in pair_values]
    order_lengths = np.full(len(pair_values), len(positions), dtype=np.int64)
    order_starts = np.arange(len(pair_values), dtype=np.int64) * len(positions)
    orders = np.concatenate(orders) if orders else np.zeros(0, dtype=np.int64)
    # The first default class a side does not hold apart lies among its first (own classes + 1) in that order.
    own = np.bincount(entry_side, minlength=n_sides)
    looked = np.minimum(own + 1, order_lengths[pair_of])
    looked_side = np.repeat(np.arange(n_sides), looked)
    side_starts = np.concatenate([[0], np.cumsum(looked)[:-1]])
    offset = np.arange(len(looked_side)) - side_starts[looked_side]
    position = orders[order_starts[pair_of[looked_side]] + offset]
    entry_keys = entry_side * n_classes + entry_class
    looked_keys = looked_side.astype(np.int64) * n_classes + position
    at_key = np.minimum(np.searchsorted(entry_keys, looked_keys), max(len(entry_keys) - 1, 0))
    own_class = (entry_keys[at_key] == looked_keys) if len(entry_keys) else np.zeros(len(looked_keys), dtype=bool)
    beyond = np.iinfo(np.int64).max
    # A side without any default class to look at (no positions) has none.
    first = np.full(n_sides, beyond)
    looking = looked > 0
    if looking.any():
        first[looking] = np.minimum.reduceat(np.where(own_class, beyond, offset), side_starts[looking])
    has_default = first < beyond
    default_at = np.where(has_default, orders[order_starts[pair_of] + np.where(has_default, first, 0)]
                          if len(orders) else -1, -1)
    default_value = np.where(has_default, pair_values[pair_of, np.maximum(default_at, 0)], -np.inf)
    own_largest = np.full(n_sides, -np.inf)
    np.maximum.at(own_largest, entry_side[entry_known], entry_value[entry_known])
    largest = np.maximum(default_value, own_largest)
    # The score is the distance of the last class holding the largest one.
    at_default = np.where(has_default & (default_value == largest), default_at, -1)
    own_at = np.full(n_sides, -1, dtype=np.int64)
    top = entry_known & (entry_value == largest[entry_side])
    np.maximum.at(own_at, entry_side[top], entry_class[top])
    scores = default_value.copy()
    from_own = own_at > at_default
    if from_own.any():
        sides = np.flatnonzero(from_own)
        scores[sides] = entry_value[np.searchsorted(entry_keys, sides.astype(np.int64) * n_classes + own_at[sides])]
    return scores


_top_positions = getattr(getattr(_native, "counts", None), "top_positions", None)


def top_positions_reference(values, positions, depth: int) -> np.ndarray:
    """Numpy form of ``top_positions``' contract (see native/counts/counts.hpp)."""
    values, positions = np.asarray(values, dtype=np.float64), _int64(positions)
    orders = [positions[np.lexsort((-positions, -row[positions]))][:depth] for row in values]
    return np.array(orders, dtype=np.int64).reshape(len(values), depth)


def top_positions(values, positions, depth: int) -> np.ndarray:
    """The first ``depth`` of ``positions`` (distinct classes) of each row of ``values`` ([row, class] distances,
    no NaN at the positions) by distance from the largest, a later class first among equal distances (int64,
    [row, depth]; depth at most the number of positions)."""
    values, positions = np.ascontiguousarray(values, dtype=np.float64), _int64(positions)
    if values.ndim != 2 or not 0 <= depth <= len(positions):
        raise ValueError(f"values must be [row, class] distances and depth within the {len(positions)} positions")
    if _top_positions is None:
        return top_positions_reference(values, positions, depth)
    top = np.empty((len(values), depth), dtype=np.int64)
    _top_positions(values, positions, top)
    return top


def sparse_largest(pair_values, positions, top, row_of, entry_side, entry_class, entry_value,
                   entry_known) -> np.ndarray:
    """Each sparse side's score: the distance of the last feature class holding the largest distance among the
    side's own classes (its entries' ``entry_value`` where ``entry_known``) and the default classes
    (``positions``, distinct) it holds no entry in, at its row of default distances ``pair_values[row_of[side]]``
    (-inf where the side has no class). ``top`` is `top_positions` of every row of ``pair_values`` to some depth
    (the classes past it are ordered where a side needs them). Entries are ordered by side, then class, one per
    side and class; no distance among the known ones or the default ones at the positions is NaN."""
    if _sparse_largest is None:
        return sparse_largest_reference(pair_values, positions, row_of, entry_side, entry_class, entry_value,
                                        entry_known)
    scores = np.empty(len(row_of))
    _sparse_largest(np.ascontiguousarray(pair_values, dtype=np.float64), _int64(positions), _int64(top),
                    _int64(row_of), _int64(entry_side), _int64(entry_class),
                    np.ascontiguousarray(entry_value, dtype=np.float64), np.ascontiguousarray(entry_known, dtype=bool),
                    scores)
    return scores


_category_entries = getattr(getattr(_native, "counts", None), "category_entries", None)


def category_entries_reference(base_side, base_codes, comparison_side, comparison_codes, n_sides, base_node,
                               comparison_node) -> tuple:
    """Numpy form of ``category_entries``' contract (see native/counts/counts.hpp)."""
    base_node, comparison_node = _int64(base_node), _int64(comparison_node)
    n_targets, n_features = base_node.shape
    found = []
    for side, codes in ((_int64(base_side), _int64(base_codes)), (_int64(comparison_side), _int64(comparison_codes))):
        chosen = side >= 0
        found.append((side[chosen] * n_features + codes[chosen] % n_features, codes[chosen] // n_features))
    entry_keys = np.unique(np.concatenate([found[0][0], found[1][0]]))
    left = [np.bincount(np.searchsorted(entry_keys, keys) * n_targets + targets,
                        minlength=len(entry_keys) * n_targets).reshape(len(entry_keys), n_targets)
            for keys, targets in found]
    entry_class = entry_keys % n_features
    right = [node[:, entry_class].T - counts for node, counts in zip((base_node, comparison_node), left)]
    return entry_keys // n_features, entry_class, *left, *right


def category_entries(base_side, base_codes, comparison_side, comparison_codes, n_sides: int, base_node,
                     comparison_node) -> tuple:
    """The entries of a node's category sides: (entry_side, entry_class, left_base, left_comparison, right_base,
    right_comparison), ordered by side, then feature class.

    Row ``i`` of the base table lies on side ``base_side[i]`` (negative: on none) and has code ``base_codes[i]``
    (target class * n_features + feature class), and so for the comparison table; ``base_node`` and
    ``comparison_node`` are the node's [target class, feature class] counts. An entry is a side's feature class
    holding a row of it in either table; the left counts are its rows of that class per target class in each
    table, the right ones the node's rows of the class less those (all int64)."""
    sides = [_int64(base_side), _int64(comparison_side)]
    codes = [_int64(base_codes), _int64(comparison_codes)]
    base_node, comparison_node = _int64(base_node), _int64(comparison_node)
    if base_node.ndim != 2 or comparison_node.shape != base_node.shape:
        raise ValueError(f"the node's counts must be [target class, feature class] tables of one shape, got "
                         f"{base_node.shape} and {comparison_node.shape}")
    if _category_entries is None:
        return category_entries_reference(sides[0], codes[0], sides[1], codes[1], n_sides, base_node,
                                          comparison_node)
    return tuple(_category_entries(sides[0], codes[0], sides[1], codes[1], int(n_sides), base_node, comparison_node))


_earth_mover_terms = getattr(getattr(_native, "counts", None), "earth_mover_terms", None)


def earth_mover_terms_reference(p, q) -> tuple[np.ndarray, np.ndarray]:
    """Numpy form of ``earth_mover_terms``' contract (see native/counts/counts.hpp)."""
    p, q = np.asarray(p, dtype=np.float64), np.asarray(q, dtype=np.float64)
    n = p.shape[-1]
    merged, p_below, q_below = sorted_below_reference(p, q)
    return np.abs(p_below / n - q_below / n), np.diff(merged, axis=-1)


def earth_mover_terms(p, q) -> tuple[np.ndarray, np.ndarray]:
    """The terms of the earth mover's distance of each pair of rows of ``p`` and ``q`` (float64, [..., n], n > 0):
    each row's share of values at or below every merged value but the last, their differences' magnitudes
    (``|p_below / n - q_below / n|``, see `sorted_below`), and the gaps between the merged values ([..., 2n - 1]
    each), by numpy's operations."""
    p, q = _row_pairs(p, q)
    if _earth_mover_terms is None or not p.size:
        return earth_mover_terms_reference(p, q)
    n = p.shape[-1]
    rows = p.size // n
    # One buffer for both: the allocator hands a buffer of a size it handed out before back again.
    terms = np.empty((2, rows, 2 * n - 1))
    _earth_mover_terms(np.ascontiguousarray(p).reshape(rows, n), np.ascontiguousarray(q).reshape(rows, n), terms[0],
                       terms[1])
    lead = p.shape[:-1] + (2 * n - 1,)
    return terms[0].reshape(lead), terms[1].reshape(lead)
