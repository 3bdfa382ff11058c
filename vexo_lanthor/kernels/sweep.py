"""Split search of the in-memory segment trees by threshold sweep.

A tree that opts in (``SweepPayload``: an integer payload code per row and a
vectorised scorer) has each node searched with two native calls threaded over
features: the quantile candidates of every continuous feature
(``node_quantiles``, equal to ``numpy.quantile`` bit for bit) and, per
feature, the rows at or below each candidate per payload code
(``slot_counts``, over the counts area's counting loop).  The scorer turns
those tables into one score per candidate, and the best is picked by the
candidate-by-candidate rule: column order, then ascending candidate, strictly
better only, none never wins, a first NaN is never replaced.  A payload may
also ask for the first row per candidate, code and side (``slot_first_rows``,
``first_rows``), which orders categories by first occurrence.

Both kernels keep their numpy reference; without the native sweep area the
references run, so the results never depend on the build.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Callable, Optional

import numpy as np
import pandas as pd

from vexo_lanthor import _native
from vexo_lanthor.kernels.counts import count_codes

__all__ = [
    "NATIVE_AVAILABLE",
    "INSTANT_KINDS",
    "NOT_HANDLED",
    "SplitCounts",
    "SweepPayload",
    "SweepPlan",
    "category_codes",
    "category_member_blocks",
    "category_members",
    "category_members_reference",
    "first_rows",
    "first_rows_reference",
    "node_quantiles",
    "node_quantiles_reference",
    "nan_entries",
    "quantile_grid",
    "slot_counts",
    "slot_counts_reference",
    "slot_first_rows",
    "slot_first_rows_reference",
    "small_node_candidate",
]

_area = getattr(_native, "sweep", None)
_quantiles_kernel = getattr(_area, "node_quantiles", None)
_slots_kernel = getattr(_area, "slot_counts", None)
_slot_first_kernel = getattr(_area, "slot_first_rows", None)
_first_kernel = getattr(_area, "first_rows", None)
_members_kernel = getattr(_area, "category_members", None)
MEMBERS_NATIVE_AVAILABLE = _members_kernel is not None
NATIVE_AVAILABLE = _quantiles_kernel is not None and _slots_kernel is not None

# float64 holds integers exactly only up to 2**53.
_EXACT_INT_LIMIT = 2.0**53
# Returned by SweepPlan.find_best_split when the node needs the candidate-by-candidate search.
NOT_HANDLED = object()


# ---------------------------------------------------------------------------------------------- grid


def quantile_grid(n: int, min_samples: int) -> tuple[float, np.ndarray]:
    """The quantile step of a node of ``n`` rows and the grid step, 2 step, ... below 1.

    The step is ``min_samples / n`` but never below 0.01, so the grid holds at
    most 99 fractions; it is empty when the node has fewer than
    ``2 * min_samples`` rows.
    """
    step = max(min_samples / float(n), 0.01)
    k = int(math.floor(1 / step))
    return step, np.arange(1, max(k, 1)) * step


def _ranked(tree: Any, feature: Any) -> bool:
    ranked = getattr(tree, "ranked_feature", None)
    return bool(ranked(feature)) if ranked is not None else False


def small_node_candidate(numbers: np.ndarray, feature: Any, logger, ranked: bool = False) -> Any:
    """The one candidate of a node too small for a grid: the median, or the mean when the median is the maximum.

    A "<=" split at the maximum would leave the right side empty; with two
    distinct values the mean lies below the maximum.  ``ranked``: ``numbers``
    are ranks of a column's distinct values, whose mean names no value of the
    column; the candidate is then the largest rank below the maximum, a value
    the column holds (the rule parts the node's largest value from the rest).
    """
    median = np.median(numbers)
    top = np.max(numbers)
    if median == top:
        values, counts = np.unique(numbers, return_counts=True)
        logger.debug("Split Issues on %s = %s", feature, dict(zip(values.tolist(), counts.tolist())))
        if ranked:
            return values[-2]
        return np.mean(numbers)
    return median


# ---------------------------------------------------------------------------------------------- kernels


def node_quantiles_reference(columns: np.ndarray, rows: np.ndarray, grid: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Per feature (row of ``columns``): numpy's quantiles of the node rows at ``grid``, and whether they hold two distinct values.

    A feature without two distinct values keeps a row of NaN.
    """
    out = np.full((len(columns), len(grid)), np.nan)
    distinct = np.zeros(len(columns), dtype=np.uint8)
    for f, column in enumerate(columns):
        values = column[rows]
        if len(np.unique(values)) > 1:
            distinct[f] = 1
            out[f] = np.quantile(values, grid)
    return out, distinct


def node_quantiles(columns: np.ndarray, rows: np.ndarray, grid: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Same contract as :func:`node_quantiles_reference` (float64 ``[F, N]`` columns, int64 rows)."""
    grid = np.ascontiguousarray(grid, dtype=np.float64)
    # Fractions outside [0, 1] (NaN among them) are refused by numpy, and only
    # for features it is asked about: the reference says which.
    if _quantiles_kernel is None or not np.all((grid >= 0.0) & (grid <= 1.0)):
        return node_quantiles_reference(columns, rows, grid)
    columns = np.ascontiguousarray(columns, dtype=np.float64)
    out = np.full((len(columns), len(grid)), np.nan)
    distinct = np.zeros(len(columns), dtype=np.uint8)
    _quantiles_kernel(columns, np.ascontiguousarray(rows, dtype=np.int64), grid, out, distinct)
    return out, distinct


def slot_counts_reference(columns: np.ndarray, rows: np.ndarray, candidates: np.ndarray, n_candidates: np.ndarray,
                          payload: np.ndarray, n_codes: int) -> np.ndarray:
    """``out[f, j, k]``: node rows with value <= candidate j and payload code k; ``out[f, m_f, k]``: all with code k.

    Only the leading non-NaN candidates take rows (v <= NaN holds nowhere);
    features without candidates are all zero.
    """
    width = candidates.shape[1]
    out = np.zeros((len(columns), width + 1, n_codes), dtype=np.int64)
    for f, column in enumerate(columns):
        m = int(n_candidates[f])
        if m == 0:
            continue
        values = column[rows]
        ordered = candidates[f, :m]
        searchable = m - int(np.isnan(ordered).sum())
        slots = np.searchsorted(ordered[:searchable], values, side="left")
        # Above every candidate, or NaN: the last slot, which only the totals hold.
        slots[slots >= searchable] = m
        out[f, : m + 1] = np.cumsum(count_codes(slots, payload, m + 1, n_codes), axis=0)
        out[f, searchable:m] = 0
    return out


def slot_counts(columns: np.ndarray, rows: np.ndarray, candidates: np.ndarray, n_candidates: np.ndarray,
                payload: np.ndarray, n_codes: int) -> np.ndarray:
    """Same contract as :func:`slot_counts_reference` (float64 columns and candidates, int64 rows, int32 payload)."""
    payload = np.asarray(payload)
    # Codes that are not integers are refused by the reference's counting.
    if _slots_kernel is None or (payload.size and payload.dtype.kind not in "iu"):
        return slot_counts_reference(columns, rows, candidates, n_candidates, payload, n_codes)
    columns = np.ascontiguousarray(columns, dtype=np.float64)
    payload = _int32_codes(payload)
    out = np.empty((len(columns), candidates.shape[1] + 1, n_codes), dtype=np.int64)
    _slots_kernel(columns, np.ascontiguousarray(rows, dtype=np.int64), np.ascontiguousarray(candidates, dtype=np.float64),
                  np.ascontiguousarray(n_candidates, dtype=np.int64), np.ascontiguousarray(payload, dtype=np.int32),
                  int(n_codes), out)
    return out


def _int32_codes(codes: np.ndarray) -> np.ndarray:
    if codes.dtype.kind in "iu" and codes.dtype.itemsize >= 4 and codes.dtype != np.int32 and codes.size:
        # A code beyond int32 would wrap into a valid one; -1 counts nowhere, as
        # the code itself does (the kernel's codes are int32).
        inside = (codes >= 0) & (codes <= np.iinfo(np.int32).max)
        codes = np.where(inside, codes, 0).astype(np.int32)
        codes[~inside] = -1
    return np.ascontiguousarray(codes, dtype=np.int32)


# ------------------------------------------------------------------------------------- category members


def category_members_reference(codes: np.ndarray, n_categories: np.ndarray, rows: np.ndarray, payload: np.ndarray,
                               n_codes: int) -> tuple[list[np.ndarray], list[np.ndarray], list[np.ndarray],
                                                      np.ndarray, np.ndarray]:
    """Per feature (row of ``codes``, category codes per table row, -1 or ``>= n_categories[f]`` for none): the
    categories the node rows ``rows`` hold in order of first appearance, the node position of each one's first
    row, its rows per payload code (``[distinct, n_codes]``; codes outside ``[0, n_codes)`` count nowhere), then
    per feature the node rows of no category and the position of the first of them (``len(rows)`` when none)."""
    n = len(rows)
    orders, firsts, counts = [], [], []
    missing = np.zeros(len(codes), dtype=np.int64)
    first_missing = np.full(len(codes), n, dtype=np.int64)
    payload = np.asarray(payload, dtype=np.int64)
    for f, column in enumerate(codes):
        node_codes = np.asarray(column, dtype=np.int64)[rows]
        gaps = (node_codes < 0) | (node_codes >= n_categories[f])
        missing[f] = int(gaps.sum())
        if missing[f]:
            first_missing[f] = int(np.flatnonzero(gaps)[0])
        present = np.flatnonzero(~gaps)
        distinct, first, inverse = np.unique(node_codes[present], return_index=True, return_inverse=True)
        order = np.argsort(first, kind="stable")
        members = payload[present]
        kept = (members >= 0) & (members < n_codes)
        table = np.zeros((len(distinct), n_codes), dtype=np.int64)
        np.add.at(table, (inverse.reshape(-1)[kept], members[kept]), 1)
        orders.append(distinct[order])
        firsts.append(present[first[order]])
        counts.append(table[order])
    return orders, firsts, counts, missing, first_missing


def category_members(codes: np.ndarray, n_categories: np.ndarray, rows: np.ndarray, payload: np.ndarray,
                     n_codes: int, workspace: Optional[np.ndarray] = None):
    """Same contract as :func:`category_members_reference` (int32 ``[F, N]`` codes, int64 rows), in one native
    pass over the node rows.  ``workspace``: int64 scratch of ``sum(n_categories)`` entries that a caller
    searching many nodes of one table keeps (any content)."""
    n_categories = np.ascontiguousarray(n_categories, dtype=np.int64)
    payload = np.asarray(payload)
    if _members_kernel is None or (payload.size and payload.dtype.kind not in "iu"):
        return category_members_reference(codes, n_categories, rows, payload, n_codes)
    order, first, counts, distinct, missing, first_missing = category_member_blocks(
        codes, n_categories, rows, payload, n_codes, workspace)
    found = distinct.tolist()
    return ([order[f, :d] for f, d in enumerate(found)], [first[f, :d] for f, d in enumerate(found)],
            [counts[f, :d] for f, d in enumerate(found)], missing, first_missing)


def category_member_blocks(codes: np.ndarray, n_categories: np.ndarray, rows: np.ndarray, payload: np.ndarray,
                           n_codes: int, workspace: Optional[np.ndarray] = None):
    """:func:`category_members` as the kernel writes it: ``order``, ``first`` ``[F, width]`` (entries past
    ``distinct[f]`` undefined) and ``counts`` ``[F, width, n_codes]`` (zero past ``distinct[f]``), then
    ``distinct``, ``missing`` and ``first_missing`` per feature.  Needs the native kernel (``category_members``
    runs without it)."""
    n_categories = np.ascontiguousarray(n_categories, dtype=np.int64)
    rows = np.ascontiguousarray(rows, dtype=np.int64)
    n_features = len(codes)
    width = max(min(len(rows), int(n_categories.max(initial=0))), 1)
    total = int(n_categories.sum())
    if workspace is None or workspace.shape != (total,) or workspace.dtype != np.int64:
        workspace = np.zeros(total, dtype=np.int64)
    order = np.empty((n_features, width), dtype=np.int64)
    first = np.empty((n_features, width), dtype=np.int64)
    counts = np.zeros((n_features, width, n_codes), dtype=np.int64)
    distinct, missing, first_missing = (np.empty(n_features, dtype=np.int64) for _ in range(3))
    _members_kernel(np.ascontiguousarray(codes, dtype=np.int32), n_categories, rows,
                    _int32_codes(np.asarray(payload)), int(n_codes), workspace, order, first, counts, distinct, missing,
                    first_missing)
    return order, first, counts, distinct, missing, first_missing


# ------------------------------------------------------------------------------------- first rows


def first_rows_reference(slots: np.ndarray, codes: np.ndarray, n_slots: int, n_codes: int) -> np.ndarray:
    """``out[s, k]``: the first position i with ``slots[i] == s`` and ``codes[i] == k``, or ``len(slots)``.

    Positions whose slot or code lies outside the table are skipped.
    """
    n = len(slots)
    out = np.full((n_slots, n_codes), n, dtype=np.int64)
    slots, codes = np.asarray(slots, dtype=np.int64), np.asarray(codes, dtype=np.int64)
    inside = np.flatnonzero((slots >= 0) & (slots < n_slots) & (codes >= 0) & (codes < n_codes))
    cells, first = np.unique(slots[inside] * n_codes + codes[inside], return_index=True)
    out.reshape(-1)[cells] = inside[first]
    return out


def first_rows(slots: np.ndarray, codes: np.ndarray, n_slots: int, n_codes: int) -> np.ndarray:
    """Same contract as :func:`first_rows_reference` (integer slots and codes)."""
    slots, codes = np.asarray(slots), np.asarray(codes)
    if _first_kernel is None or any(a.size and a.dtype.kind not in "iu" for a in (slots, codes)):
        return first_rows_reference(slots, codes, n_slots, n_codes)
    out = np.empty((n_slots, n_codes), dtype=np.int64)
    _first_kernel(_int32_codes(slots), _int32_codes(codes), out)
    return out


def slot_first_rows_reference(columns: np.ndarray, rows: np.ndarray, candidates: np.ndarray, n_candidates: np.ndarray,
                              payload: np.ndarray, n_codes: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """:func:`slot_counts_reference`, and the first node position per candidate, payload code and side.

    ``left[f, j, k]``: the first position i (into ``rows``) whose value is <=
    candidate j and whose code is k; ``right[f, j, k]``: the first one whose
    value is not (NaN values included); ``len(rows)`` where there is none.
    Both are ``[n_features, max_candidates, n_codes]``; entries past a
    feature's candidates are ``len(rows)``.
    """
    counts = slot_counts_reference(columns, rows, candidates, n_candidates, payload, n_codes)
    n = len(rows)
    shape = (len(columns), candidates.shape[1], n_codes)
    left, right = np.full(shape, n, dtype=np.int64), np.full(shape, n, dtype=np.int64)
    payload = np.asarray(payload)
    for f, column in enumerate(columns):
        values = column[rows]
        for j in range(int(n_candidates[f])):
            on_left = values <= candidates[f, j]
            for k in range(n_codes):
                for table, side in ((left, on_left), (right, ~on_left)):
                    found = np.flatnonzero(side & (payload == k))
                    if len(found):
                        table[f, j, k] = found[0]
    return counts, left, right


def slot_first_rows(columns: np.ndarray, rows: np.ndarray, candidates: np.ndarray, n_candidates: np.ndarray,
                    payload: np.ndarray, n_codes: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Same contract as :func:`slot_first_rows_reference`; one native pass gives the counts and per-slot firsts."""
    payload = np.asarray(payload)
    if _slot_first_kernel is None or (payload.size and payload.dtype.kind not in "iu"):
        return slot_first_rows_reference(columns, rows, candidates, n_candidates, payload, n_codes)
    columns = np.ascontiguousarray(columns, dtype=np.float64)
    candidates = np.ascontiguousarray(candidates, dtype=np.float64)
    n_candidates = np.ascontiguousarray(n_candidates, dtype=np.int64)
    width = candidates.shape[1]
    counts = np.empty((len(columns), width + 1, n_codes), dtype=np.int64)
    per_slot = np.empty_like(counts)
    _slot_first_kernel(columns, np.ascontiguousarray(rows, dtype=np.int64), candidates, n_candidates,
                       _int32_codes(payload), int(n_codes), counts, per_slot)
    n = len(rows)
    shape = (len(columns), width, n_codes)
    left, right = np.full(shape, n, dtype=np.int64), np.full(shape, n, dtype=np.int64)
    for f in range(len(columns)):
        m = int(n_candidates[f])
        if m == 0:
            continue
        searchable = m - int(np.isnan(candidates[f, :m]).sum())
        slots = per_slot[f, : m + 1]
        # A side of candidate j holds the slots up to j (left) or after it (right);
        # a NaN candidate holds nobody on its left.
        left[f, :searchable] = np.minimum.accumulate(slots[:searchable], axis=0)
        after = np.minimum.accumulate(slots[::-1], axis=0)[::-1]
        right[f, :searchable] = after[1: searchable + 1]
        right[f, searchable:m] = after[0]
    return counts, left, right


# ---------------------------------------------------------------------------------------------- opt-in


@dataclass(frozen=True)
class SplitCounts:
    """The counts a scorer turns into one score per candidate of one feature.

    ``left[j, k]``: the node's ``x`` rows on the left of candidate j (value
    <= candidate, or == for a categorical feature) with payload code k;
    ``totals[k]``: all its rows with code k (right = totals - left).  The
    ``_y`` pair counts the node's ``y`` rows when the tree's masks are
    disjoint, else it is None.  For a payload that asks for first rows,
    ``first_left[j, k]`` and ``first_right[j, k]`` hold the first node
    position (into the node's rows, table order) with code k on each side of
    candidate j, the node's size where there is none (``_y``: the same over
    the ``y`` rows); otherwise they are None.
    """

    node: Any
    feature: Any
    split_symbol: str
    candidates: np.ndarray
    left: np.ndarray
    totals: np.ndarray
    left_y: Optional[np.ndarray] = None
    totals_y: Optional[np.ndarray] = None
    first_left: Optional[np.ndarray] = None
    first_right: Optional[np.ndarray] = None
    first_left_y: Optional[np.ndarray] = None
    first_right_y: Optional[np.ndarray] = None


@dataclass(frozen=True)
class SweepPayload:
    """A tree's opt-in to the sweep.

    ``x_codes`` (and ``y_codes`` for disjoint masks) hold an integer code in
    ``[0, n_codes)`` per row (other codes count nowhere); ``scorer`` maps a
    ``SplitCounts`` to ``(scores, valid)``: float scores per candidate and a
    mask that is false where ``score_split`` would have answered None.  The
    scores must be exactly those ``score_split`` gives.  ``first_rows`` asks
    for the first-row tables of ``SplitCounts`` as well.  ``rowwise``: each
    candidate's score reads only its own row of ``left`` and the totals (not
    the feature, its symbol or the candidate values), so one call scores
    every feature's candidates of a node, stacked in feature order.
    ``category_scorer``: where given, ``category_scorer(node, feature,
    categories, places)`` maps the categories the sweep offers to ``(scores,
    valid)`` as ``scorer`` would from their tables, which are then not built,
    or to None (the tables are built); ``places`` holds each node row's
    category among them (their number for none) in ``x`` and in ``y`` (None
    without disjoint masks).
    """

    x_codes: np.ndarray
    n_codes: int
    scorer: Callable[[SplitCounts], tuple[np.ndarray, np.ndarray]]
    y_codes: Optional[np.ndarray] = None
    first_rows: bool = False
    rowwise: bool = False
    category_scorer: Optional[Callable[[Any, Any, np.ndarray, tuple], Optional[tuple[np.ndarray, np.ndarray]]]] = None


def _mixed_zero_signs(values: np.ndarray) -> bool:
    # numpy's partition and unique may keep -0.0 or 0.0 where both occur, and
    # the two print differently in a rule: such columns stay with numpy.
    zeros = values[values == 0]
    signs = np.signbit(zeros)
    return bool(signs.any() and not signs.all())


def _float_column(column: np.ndarray, out: np.ndarray) -> bool:
    """Write the column into ``out`` as float64, as the search converts it; False when the sweep cannot take it."""
    kind = column.dtype.kind
    if kind == "O":
        inferred = pd.api.types.infer_dtype(column, skipna=False)
        if inferred not in ("floating", "integer", "mixed-integer-float", "boolean", "empty"):
            return False
    elif kind not in "biuf" or (kind == "f" and column.dtype.itemsize > 8):
        return False
    try:
        out[:] = column if kind != "O" else np.asarray(column, dtype=np.float64)
    except (TypeError, ValueError, OverflowError):
        return False
    if kind in "iuO" and len(out) and np.nanmax(np.abs(out), initial=0.0) > _EXACT_INT_LIMIT:
        return False
    return not _mixed_zero_signs(out)


def _category_codes(column: np.ndarray) -> Optional[tuple[np.ndarray, np.ndarray]]:
    """(sorted distinct values, int32 code per row) as ``numpy.unique`` gives them, or None."""
    kind = column.dtype.kind
    if kind == "O":
        # Equal values of different types (1 and 1.0), or NaN among objects,
        # could let a node's own unique pick another representative.
        inferred = pd.api.types.infer_dtype(column, skipna=False)
        if inferred == "mixed" and pd.api.types.infer_dtype(column, skipna=True) == "string":
            return _text_codes_with_missing(column)
        if inferred in INSTANT_KINDS or (inferred == "mixed"
                                          and pd.api.types.infer_dtype(column, skipna=True) in INSTANT_KINDS):
            return _instant_codes(column)
        if inferred not in ("string", "integer", "boolean", "floating", "empty"):
            return None
        if inferred == "floating":
            numbers = column.astype(np.float64)
            if _mixed_zero_signs(numbers):
                return None
            if np.isnan(numbers).any():
                return _float_codes_with_nan(numbers)
    elif kind not in "biufUmM" or (kind == "f" and _mixed_zero_signs(column)):
        return None
    try:
        if kind == "O":
            # Hashing finds the categories in one pass and only the distinct values are sorted: sorting every
            # row's Python object would cost more than the whole search.  Equal values here are of one type
            # with one text, so any of them stands for its category as numpy.unique's pick does.
            found, uniques = pd.factorize(column)
            order = np.argsort(uniques)
            rank = np.empty(len(order), dtype=np.int32)
            rank[order] = np.arange(len(order), dtype=np.int32)
            return uniques[order], rank[found]
        uniques, codes = np.unique(column, return_inverse=True)
    except TypeError:
        return None
    return uniques, codes.astype(np.int32).reshape(-1)


# Objects of one ordered kind that hash as they compare (instants of one zone, dates, spans), as a tree holds a
# column of instants beside text or numbers.
INSTANT_KINDS = ("datetime", "date", "timedelta")


def _instant_codes(column: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """`_category_codes` of an object column of instants, dates or spans: the present values hashed once and
    only the distinct ones sorted, then one category per kind of missing cell in the order of their type names
    (NaT, None, NaN), as a search value by value lists them.  ``==`` selects the None cells and no NaT or NaN."""
    missing = np.asarray(pd.isna(column), dtype=bool)
    found, uniques = pd.factorize(column)
    order = np.argsort(uniques)
    rank = np.empty(len(order), dtype=np.int32)
    rank[order] = np.arange(len(order), dtype=np.int32)
    codes = rank[np.maximum(found, 0)]
    extra: list = []
    if missing.any():
        gone = np.flatnonzero(missing)
        kinds = np.array([type(cell).__name__ for cell in column[gone]], dtype=object)
        for kind in sorted(set(kinds)):
            cells = gone[kinds == kind]
            codes[cells] = len(uniques) + len(extra)
            extra.append(column[cells[0]])
    categories = np.empty(len(uniques) + len(extra), dtype=object)
    categories[: len(uniques)] = uniques[order]
    categories[len(uniques):] = extra
    return categories, codes.astype(np.int32)


def _float_codes_with_nan(numbers: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """`_category_codes` of an object column of floats holding NaN (a flag or a score with gaps beside text
    columns), from its float64 twin: the numbers sorted, then one NaN category, which ``==`` selects no
    row of.  The categories stay Python floats, as the cells the value-by-value search reads are."""
    uniques, codes = np.unique(numbers, return_inverse=True)
    categories = np.empty(len(uniques), dtype=object)
    categories[:] = uniques.tolist()
    return categories, codes.astype(np.int32).reshape(-1)


def _text_codes_with_missing(column: np.ndarray) -> Optional[tuple[np.ndarray, np.ndarray]]:
    """`_category_codes` of a text column whose missing cells are None or NaN (a column read from a file
    or a database), or None for other missing values.

    The categories come in the order the value-by-value search lists them: the texts sorted, then None,
    then NaN (missing values last, by type name).  None is a category as ``==`` reads it; NaN equals no row.
    """
    missing = np.flatnonzero(pd.isna(column))
    gone = column[missing]
    is_none = np.fromiter((value is None for value in gone), dtype=bool, count=len(gone))
    if not all(value is None or type(value) is float for value in gone):
        return None
    found, uniques = pd.factorize(column)
    order = np.argsort(uniques)
    rank = np.empty(len(order), dtype=np.int32)
    rank[order] = np.arange(len(order), dtype=np.int32)
    codes = np.where(found >= 0, rank[np.maximum(found, 0)], -1).astype(np.int32)
    extra = []
    if is_none.any():
        codes[missing[is_none]] = len(uniques) + len(extra)
        extra.append(None)
    if (~is_none).any():
        codes[missing[~is_none]] = len(uniques) + len(extra)
        extra.append(gone[np.flatnonzero(~is_none)[0]])
    categories = np.empty(len(uniques) + len(extra), dtype=object)
    categories[: len(uniques)] = uniques[order]
    categories[len(uniques):] = extra
    return categories, codes


def category_codes(column: np.ndarray) -> Optional[tuple[np.ndarray, np.ndarray]]:
    """(sorted distinct values, int32 code per row) of a categorical column as ``numpy.unique`` orders them,
    or None for columns whose categories only a value-by-value search finds (mixed kinds, NaN among objects)."""
    return _category_codes(column)


def nan_entries(values: np.ndarray) -> np.ndarray:
    """Which of the values are NaN (a float NaN among objects too)."""
    return _is_nan_array(values)


def _codes_in(uniques: np.ndarray, column: np.ndarray) -> Optional[np.ndarray]:
    """Each value's code among ``uniques`` (-1 when absent), or None when the two cannot be compared."""
    if (uniques.dtype.kind == "O" and column.dtype.kind == "O"
            and pd.api.types.infer_dtype(column, skipna=False) in ("string", "integer", "boolean", "floating",
                                                                   "mixed-integer-float", "empty")):
        # Plain values hash as they compare, so one hashed lookup per value finds its equal category
        # (NaN none: the categories hold no NaN) without a Python comparison per search step.
        return pd.Index(uniques, dtype=object).get_indexer(column).astype(np.int32)
    if uniques.dtype.kind == "O" and column.dtype.kind == "O" and _text_with_nan(uniques) and _text_with_nan(column):
        # Texts with NaN gaps (None read as NaN): texts hash as they compare, and a NaN finds the NaN category,
        # whose "==" side holds no row on either table.
        return pd.Index(uniques, dtype=object).get_indexer(column).astype(np.int32)
    try:
        positions = np.searchsorted(uniques, column)
        inside = positions < len(uniques)
        found = np.zeros(len(column), dtype=bool)
        found[inside] = np.asarray(uniques[positions[inside]] == column[inside], dtype=bool)
    except TypeError:
        return None
    return np.where(found, positions, -1).astype(np.int32)


def _text_with_nan(values: np.ndarray) -> bool:
    """Whether the objects are texts whose missing cells are all float NaN."""
    if pd.api.types.infer_dtype(values, skipna=True) != "string":
        return False
    gone = values[pd.isna(values)]
    return all(type(value) is float for value in gone)


def _payload_codes(codes: Any, length: int) -> Optional[np.ndarray]:
    codes = np.asarray(codes)
    if codes.ndim != 1 or len(codes) != length or (codes.size and codes.dtype.kind not in "iu"):
        return None
    if codes.size and (codes.min() < np.iinfo(np.int32).min or codes.max() > np.iinfo(np.int32).max):
        return None
    return codes.astype(np.int32)


@dataclass
class _Feature:
    name: Any
    categorical: bool
    slot: int  # row of the continuous blocks, or position in the category lists


class SweepPlan:
    """A tree's columns prepared once per build for the sweep: float64 blocks and category codes."""

    def __init__(self, features, block, y_block, categories, x_codes, y_codes, n_codes, scorer, split_names,
                 with_first_rows=False, rowwise=False, category_scorer=None):
        self.features = features
        self.block = block
        self.y_block = y_block
        self.categories = categories
        self.x_codes = x_codes
        self.y_codes = y_codes
        self.n_codes = n_codes
        self.scorer = scorer
        self.split_names = split_names
        self.with_first_rows = with_first_rows
        # One scorer call per node; only where no table but ``left`` and the totals reaches the scorer.
        self.rowwise = bool(rowwise) and y_block is None and not with_first_rows
        # Categories scored by the tree from their rows, untabled (see `SweepPayload`).
        self.category_scorer = category_scorer if not with_first_rows and not self.rowwise else None
        # Per categorical feature: which categories can hold a row on the "==" side (NaN cannot).
        self._selectable: dict[int, np.ndarray] = {}

    @classmethod
    def prepare(cls, tree, payload: SweepPayload) -> "SweepPlan | bool":
        """The plan for ``tree``, or False when some split column or the payload needs the plain search."""
        disjoint = bool(tree.disjoint_mask)
        n_codes = int(payload.n_codes)
        x_codes = _payload_codes(payload.x_codes, tree.number_of_samples)
        y_codes = _payload_codes(payload.y_codes, len(tree.y)) if disjoint and payload.y_codes is not None else None
        if x_codes is None or n_codes < 0 or (disjoint and y_codes is None):
            return False
        features, categories, split_names = [], [], []
        continuous = [name for name in tree.x_columns
                      if tree.is_split_feature(name) and not tree.is_categorical(name) and tree.is_continuous(name)]
        # One float64 row per continuous split feature, written in place.
        block = np.empty((len(continuous), tree.number_of_samples))
        y_block = np.empty((len(continuous), len(tree.y))) if disjoint else None
        for index, name in enumerate(tree.x_columns):
            if not tree.is_split_feature(name):
                continue
            split_names.append(name)
            column = tree.x[:, index]
            y_column = None
            if disjoint:
                if name not in tree.y_columns:
                    return False
                y_column = tree.y[:, tree.y_columns.index(name)]
            if tree.is_categorical(name):
                coded = _category_codes(column)
                if coded is None:
                    return False
                y_coded = _codes_in(coded[0], y_column) if disjoint else None
                if disjoint and y_coded is None:
                    return False
                features.append(_Feature(name, True, len(categories)))
                categories.append((coded[0], coded[1], y_coded))
            elif tree.is_continuous(name):
                slot = sum(1 for f in features if not f.categorical)
                if slot >= len(block) or not _float_column(column, block[slot]):
                    return False
                if disjoint and not _float_column(y_column, y_block[slot]):
                    return False
                features.append(_Feature(name, False, slot))
        return cls(features, block, y_block, categories, x_codes, y_codes, n_codes, payload.scorer, split_names,
                   bool(payload.first_rows), bool(payload.rowwise), payload.category_scorer)

    def find_best_split(self, tree, anode) -> Any:
        """The best split of ``anode`` as the candidate-by-candidate search finds it, or ``NOT_HANDLED``."""
        if [name for name in tree.x_columns if tree.is_split_feature(name)] != self.split_names:
            return NOT_HANDLED
        n = anode.number_of_samples
        if n == 0:
            return None
        disjoint = self.y_block is not None
        rows = anode.x_int_mask.astype(np.int64, copy=False)
        payload = self.x_codes[rows]
        totals = _totals(payload, self.n_codes)
        y_rows = y_payload = y_totals = None
        if disjoint:
            y_rows = anode.y_int_mask.astype(np.int64, copy=False)
            y_payload = self.y_codes[y_rows]
            y_totals = _totals(y_payload, self.n_codes)

        candidates = self._continuous_candidates(tree, rows, n)
        left = y_left = None
        firsts = y_firsts = (None, None)
        if candidates:
            width = max(len(c) for c in candidates.values())
            block = np.full((len(self.block), width), np.nan)
            counts = np.zeros(len(self.block), dtype=np.int64)
            for slot, values in candidates.items():
                block[slot, : len(values)] = values
                counts[slot] = len(values)
            if self.with_first_rows:
                left, *firsts = slot_first_rows(self.block, rows, block, counts, payload, self.n_codes)
                if disjoint:
                    y_left, *y_firsts = slot_first_rows(self.y_block, y_rows, block, counts, y_payload, self.n_codes)
            else:
                left = slot_counts(self.block, rows, block, counts, payload, self.n_codes)
                if disjoint:
                    y_left = slot_counts(self.y_block, y_rows, block, counts, y_payload, self.n_codes)

        # Per feature with candidates: its name, symbol, candidates and tables, in the order the search meets them.
        offered = []
        for feature in self.features:
            if feature.categorical:
                counted = self._categorical_counts(feature, rows, payload, y_rows, y_payload,
                                                   getattr(tree, "smallest_side", None), anode)
                if counted is None:
                    continue
                values, feature_left, feature_left_y, feature_firsts, own_scores = counted
                symbol = "=="
            else:
                values = candidates.get(feature.slot)
                if values is None:
                    continue
                m = len(values)
                feature_left = left[feature.slot, :m]
                feature_left_y = y_left[feature.slot, :m] if disjoint else None
                feature_firsts = [None if table is None else table[feature.slot, :m] for table in (*firsts, *y_firsts)]
                symbol = "<="
                own_scores = None
            offered.append((feature.name, symbol, values, feature_left, feature_left_y, feature_firsts, own_scores))
        if not offered:
            return None
        if self.rowwise:
            stacked = np.concatenate([np.asarray(entry[3]) for entry in offered]) if len(offered) > 1 \
                else np.asarray(offered[0][3])
            scores, valid = self.scorer(SplitCounts(anode, None, "", np.arange(len(stacked)), stacked, totals))
            # Each feature's own scores beside its candidates, as the plain comparison reads them.
            cuts = np.cumsum([len(entry[2]) for entry in offered])[:-1]
            scored = list(zip(np.split(np.asarray(scores), cuts), np.split(np.asarray(valid, dtype=bool), cuts)))
        else:
            scored = []
            for name, symbol, values, feature_left, feature_left_y, feature_firsts, own_scores in offered:
                if own_scores is not None:
                    # Scored by the tree's own category scorer (see `_categorical_counts`).
                    scores, valid = own_scores
                else:
                    scores, valid = self.scorer(SplitCounts(anode, name, symbol, values, feature_left, totals,
                                                            feature_left_y, y_totals, *feature_firsts))
                scored.append((scores, np.asarray(valid, dtype=bool)))
        return _best_of(tree, offered, scored)

    def _continuous_candidates(self, tree, rows: np.ndarray, n: int) -> dict[int, np.ndarray]:
        continuous = [f.slot for f in self.features if not f.categorical]
        if not continuous:
            return {}
        _, grid = quantile_grid(n, tree.min_samples)
        found = {}
        if len(grid):
            quantiles, distinct = node_quantiles(self.block, rows, grid)
            # A row of quantiles that ascends and holds no NaN or zero is np.unique of it once its repeats are
            # dropped (which of -0.0 and 0.0 np.unique keeps is its sort's choice: such rows stay with it).
            steps = np.diff(quantiles, axis=1)
            plain = ~np.isnan(quantiles).any(axis=1) & (steps >= 0).all(axis=1) & ~(quantiles == 0).any(axis=1)
            fresh = np.concatenate([np.ones((len(quantiles), 1), dtype=bool), steps != 0], axis=1)
            for slot in continuous:
                if distinct[slot] and plain[slot]:
                    found[slot] = quantiles[slot][fresh[slot]]
                elif distinct[slot]:
                    found[slot] = np.unique(quantiles[slot])
                    if np.isnan(found[slot]).any():
                        # One grid over the present values: a missing value lies on neither side.
                        present = self.block[slot, rows]
                        present = present[~np.isnan(present)]
                        if len(present):
                            found[slot] = np.unique(np.quantile(present, grid))
            self._ranked_candidates(tree, rows, grid, found)
            return found
        # Too few rows for a grid: the median (or mean) of each feature's present values, every feature's from one
        # sort of the node's rows (NaN last).
        ordered = np.sort(self.block[:, rows], axis=1)
        present = len(rows) - np.isnan(ordered).sum(axis=1)
        for feature in self.features:
            if feature.categorical:
                continue
            sorted_values = ordered[feature.slot]
            # Two distinct values, a missing value counting as one; the candidate is of the present ones.
            low, high = sorted_values[0], sorted_values[-1]
            if np.isnan(low) or low == high:
                continue
            m = int(present[feature.slot])
            # np.median of the present values: the middle one, or the two middle ones' mean (their sum halved).
            median = sorted_values[m // 2] if m % 2 else (sorted_values[m // 2 - 1] + sorted_values[m // 2]) / 2.0
            if median != sorted_values[m - 1] and median != 0:
                found[feature.slot] = np.array([median])
                continue
            # The median at the maximum (the mean or a rank below it), or a zero whose sign numpy's partition picks.
            numbers = self.block[feature.slot, rows]
            numbers = numbers[~np.isnan(numbers)]
            found[feature.slot] = np.array([small_node_candidate(numbers, feature.name, tree.logger,
                                                                 _ranked(tree, feature.name))])
        self._ranked_candidates(tree, rows, grid, found)
        return found

    def _ranked_candidates(self, tree, rows: np.ndarray, grid: np.ndarray, found: dict) -> None:
        """Replaces in ``found`` the candidates of each instant or span feature the tree reads as ranks by those
        its values give (`ranked_candidates`), as the candidate-by-candidate search takes them."""
        candidates = getattr(tree, "ranked_candidates", None)
        if candidates is None:
            return
        for feature in self.features:
            if feature.categorical or feature.slot not in found:
                continue
            ranks = self.block[feature.slot, rows]
            by_values = candidates(feature.name, ranks[~np.isnan(ranks)], grid)
            if by_values is not None:
                found[feature.slot] = by_values

    def _categorical_counts(self, feature: _Feature, rows, payload, y_rows, y_payload, smallest=None, anode=None):
        uniques, codes, y_codes = self.categories[feature.slot]
        node_codes = codes[rows]
        # The categories the node holds (ascending codes) and their rows.  Everything below is counted over
        # them, not over the column's: a node of a few rows in a column of thousands of categories (an id,
        # a name) costs its rows, not the column.
        if len(node_codes) * 8 < len(uniques):
            held, sizes = np.unique(node_codes, return_counts=True)
        else:
            sizes = np.bincount(node_codes, minlength=len(uniques))
            held = np.flatnonzero(sizes)
            sizes = sizes[held]
        if len(held) <= 1:
            return None
        offered = np.ones(len(held), dtype=bool)
        # Which of the column's categories are not NaN, found once a column.
        if feature.slot not in self._selectable:
            self._selectable[feature.slot] = ~_is_nan_array(uniques)
        selectable = self._selectable[feature.slot]
        if smallest is not None:
            # Categories whose side, or the rest beside it, holds fewer rows than the tree scores are
            # not candidates (an id column: one row per category); NaN holds no row on its left.
            offered &= (sizes >= smallest) & (len(rows) - sizes >= smallest) & selectable[held]
            if not offered.any():
                return None
        values = uniques[held[offered]]
        # v == NaN holds on no row, so a NaN category has nobody on its left.
        nan_candidate = ~selectable[held[offered]]
        candidate_of = np.full(len(held), -1, dtype=np.int32)
        candidate_of[offered] = np.arange(int(np.count_nonzero(offered)), dtype=np.int32)
        node_slots = np.searchsorted(held, node_codes).astype(np.int32)
        if self.category_scorer is not None:
            scored = self.category_scorer(anode, feature.name, values,
                                          self._category_places(node_slots, candidate_of, nan_candidate, held, y_codes,
                                                                y_rows))
            if scored is not None:
                return values, None, None, [None] * 4, scored
        left, x_firsts = self._category_sides(node_slots, candidate_of, offered, payload, nan_candidate)
        firsts = [*x_firsts, None, None]
        left_y = None
        if y_codes is not None:
            left_y, firsts[2:] = self._category_sides(_y_slots(held, y_codes, y_rows), candidate_of, offered,
                                                      y_payload, nan_candidate)
        return values, left, left_y, firsts, None

    @staticmethod
    def _category_places(node_slots, candidate_of, nan_candidate, held, y_codes, y_rows) -> tuple:
        """Each node row's candidate among the offered categories in ``x`` and ``y`` (their number for none, and
        for a NaN category, which holds no row on its left); ``y`` None without disjoint masks."""
        n_candidates = len(nan_candidate)
        place_of = np.where(candidate_of >= 0, candidate_of, n_candidates).astype(np.int64)
        place_of[np.flatnonzero(candidate_of >= 0)[nan_candidate]] = n_candidates
        # A slot of -1 (no category the node holds) reads the last entry: none.
        place_of = np.append(place_of, n_candidates)
        x_places = place_of[node_slots]
        if y_codes is None:
            return x_places, None
        return x_places, place_of[_y_slots(held, y_codes, y_rows)]

    def _category_sides(self, slots, candidate_of, offered, payload, nan_candidate):
        """Rows per candidate and payload code on the "==" side, and with first rows the firsts of both sides.

        ``slots``: each row's category among those the node holds (-1: none of them).  Only the
        candidates are tabled: the right side of a candidate is every row outside its category.
        """
        rows_candidate = np.where(slots >= 0, candidate_of[np.maximum(slots, 0)], -1).astype(np.int32)
        n_candidates = len(nan_candidate)
        left = count_codes(rows_candidate, payload, n_candidates, self.n_codes)
        left[nan_candidate] = 0
        firsts = [None, None]
        if self.with_first_rows:
            firsts = list(_category_first_rows(slots, rows_candidate, payload, n_candidates, self.n_codes,
                                               np.flatnonzero(offered), nan_candidate))
        return left, firsts


def _y_slots(held: np.ndarray, y_codes: np.ndarray, y_rows: np.ndarray) -> np.ndarray:
    """Each node ``y`` row's category among those the base node holds (``held``, ascending codes), -1 for none:
    a comparison row whose category the base node lacks lies on the right of every candidate, as a row of no
    category does."""
    y_node_codes = y_codes[y_rows]
    slots = np.minimum(np.searchsorted(held, y_node_codes), len(held) - 1)
    return np.where((y_node_codes >= 0) & (held[slots] == y_node_codes), slots, -1).astype(np.int32)


def _category_first_rows(slots, rows_candidate, payload, n_candidates, n_codes, candidate_slots, nan_candidate):
    """First positions per category candidate and code: on its "==" side, and among every other row.

    ``slots``: each row's category (-1: none); ``rows_candidate``: each row's candidate (-1: none);
    ``candidate_slots``: each candidate's category.  The right side of category c is every row outside
    it (rows of no category included): for each code the first row holding it, unless that row lies in
    c, then the first one outside c.
    """
    n = len(slots)
    left = first_rows(rows_candidate, payload, n_candidates, n_codes)
    first, first_slot, first_elsewhere = _first_two_rows(slots, payload, n_codes)
    right = np.where(candidate_slots[:, None] == first_slot[None, :], first_elsewhere[None, :], first[None, :])
    # v == NaN holds on no row: a NaN category has nobody on its left, everybody on its right.
    left[nan_candidate] = n
    right[nan_candidate] = first
    return left, right


def _first_two_rows(slots: np.ndarray, codes: np.ndarray, n_codes: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Per code: the first position holding it, that row's slot (-2: no row), and the first position
    holding it in another slot (``len(slots)`` where there is none)."""
    n = len(slots)
    first = np.full(n_codes, n, dtype=np.int64)
    first_slot = np.full(n_codes, -2, dtype=np.int64)
    elsewhere = np.full(n_codes, n, dtype=np.int64)
    codes = np.asarray(codes)
    valid = np.flatnonzero((codes >= 0) & (codes < n_codes))
    if not len(valid):
        return first, first_slot, elsewhere
    order = valid[np.argsort(codes[valid], kind="stable")]
    ordered_codes = codes[order]
    starts = np.flatnonzero(np.concatenate([[True], ordered_codes[1:] != ordered_codes[:-1]]))
    group_codes = ordered_codes[starts]
    first[group_codes] = order[starts]
    first_slot[group_codes] = slots[order[starts]]
    other = np.where(slots[order] != first_slot[ordered_codes], order, n)
    elsewhere[group_codes] = np.minimum.reduceat(other, starts)
    return first, first_slot, elsewhere


def _best_of(tree, offered, scored) -> Any:
    """The split ``better_split_score`` keeps going through the valid candidates in order, feature after feature:
    ``scored`` holds (scores, valid) per feature of ``offered``."""
    if all(isinstance(scores, np.ndarray) and scores.dtype == np.float64 for scores, _ in scored):
        scores = np.concatenate([entry[0] for entry in scored]) if len(scored) > 1 else scored[0][0]
        valid = np.concatenate([entry[1] for entry in scored]) if len(scored) > 1 else scored[0][1]
        kept = np.flatnonzero(valid)
        if not len(kept):
            return None
        held = scores[kept]
        if getattr(tree, "rounding_ties", False):
            at = _first_of_one_score(tree, held)
        else:
            at = kept_position(held, tree.maximize)
        position = int(kept[at])
        for name, _, values, *_ in offered:
            if position < len(values):
                return name, values[position], held[at]
            position -= len(values)
        raise AssertionError("a score beyond the candidates")
    best_score: Any = None
    best_split = None
    for (name, _, values, *_), (scores, valid) in zip(offered, scored):
        for j in np.flatnonzero(valid):
            score = scores[j]
            if tree.better_split_score(score, best_score):
                best_score, best_split = score, (name, values[j], score)
    return best_split


def kept_position(held: np.ndarray, maximize: bool) -> int:
    """The position the plain comparison (``>``, or ``<``) keeps going through the float scores ``held`` in
    order: the first score is taken whatever it is, and a NaN then stays, as nothing compares better than it;
    otherwise the first of the best (a later equal score is not better), NaN never better."""
    if np.isnan(held[0]):
        return 0
    return int(np.nanargmax(held) if maximize else np.nanargmin(held))


def _first_of_one_score(tree, held: np.ndarray) -> int:
    """The position ``better_split_score`` keeps going through ``held`` in order, for a tree whose scores a
    rounding apart are one score (the first met stays): only a score strictly better than the best so far
    is asked whether it is more than a rounding better."""
    at = 0
    if np.isnan(held[0]):
        return at
    while True:
        rest = held[at + 1:]
        with np.errstate(invalid="ignore"):
            better = np.flatnonzero(rest > held[at] if tree.maximize else rest < held[at])
        for offset in better:
            if tree.better_split_score(held[at + 1 + offset], held[at]):
                at = at + 1 + int(offset)
                break
        else:
            return at


def _is_nan_array(values: np.ndarray) -> np.ndarray:
    # The values that ``==`` finds no row of: NaN, and NaT among instants or spans (None equals None).
    if values.dtype.kind == "f":
        return np.isnan(values)
    if values.dtype.kind in "mM":
        return np.isnat(values)
    return np.array([(isinstance(v, float) and math.isnan(v)) or v is pd.NaT for v in values], dtype=bool)


def _totals(payload: np.ndarray, n_codes: int) -> np.ndarray:
    return count_codes(np.zeros(len(payload), dtype=np.int32), payload, 1, n_codes)[0]


# ---------------------------------------------------------------------------------------------- issue trees
#
# Side statistics of the issue trees' and the EDA tree's split search.  A
# column's node rows come in split order (one argsort per column, filtered by
# the node); each candidate side is a window of that order: (0, cut) and
# (cut, non-NaN count) for a threshold, one block per category otherwise.
# The kernels give every window's sums; kernels/association.py turns them into
# measure values.

__all__ += [
    "ISSUE_NATIVE_AVAILABLE",
    "window_code_counts",
    "window_code_counts_reference",
    "window_first_rows",
    "window_first_rows_reference",
    "count_ks",
    "count_ks_reference",
    "KS_BAND_NATIVE",
    "ks_band_outside",
    "ks_band_outside_reference",
    "window_ks",
    "window_ks_reference",
    "window_pearson",
    "window_pearson_reference",
    "window_rank_sums",
    "window_rank_sums_reference",
]

_window_kernels = {name: getattr(_area, name, None)
                   for name in ("window_pearson", "window_code_counts", "window_first_rows", "window_rank_sums",
                                "window_ks")}
ISSUE_NATIVE_AVAILABLE = all(kernel is not None for kernel in _window_kernels.values())
_count_ks_kernel = getattr(_area, "count_ks", None)
_band_kernel = getattr(_area, "ks_band_outside", None)
# Without the native band count its reference costs far more than scipy's exact p-value: callers bound otherwise.
KS_BAND_NATIVE = _band_kernel is not None


def _window_rows(order: np.ndarray, windows: np.ndarray):
    """(feature, window, rows of the window) for every window, as the kernels visit them."""
    for f in range(windows.shape[0]):
        for w in range(windows.shape[1]):
            lo, hi = windows[f, w]
            yield f, w, order[f, lo:hi]


def _int64(values) -> np.ndarray:
    return np.ascontiguousarray(values, dtype=np.int64)


def _window_codes(*arrays) -> Optional[list[np.ndarray]]:
    """The code arrays as the kernels take them (int32, codes beyond it counting nowhere), or None for non-integers.

    The references compare codes by value, so a float code or a wide integer
    must not be cast into a valid one.
    """
    arrays = [np.asarray(array) for array in arrays]
    if any(array.size and array.dtype.kind not in "iu" for array in arrays):
        return None
    return [_int32_codes(array) for array in arrays]


def _first_finite(values: np.ndarray) -> float:
    finite = values[np.isfinite(values)]
    return float(finite[0]) if len(finite) else 0.0


def pearson_sums_reference(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """n, means, centred sums of squares and products, and the extremes of the pairs (a, b).

    The values are shifted by their first finite value before the means are
    taken, so a large common offset (epoch milliseconds) costs no precision.
    """
    if len(a) == 0:
        return np.array([0.0, 0.0, 0.0, 0.0, 0.0, 0.0, np.inf, -np.inf, np.inf, -np.inf])
    shift_a, shift_b = _first_finite(a), _first_finite(b)
    sa, sb = a - shift_a, b - shift_b
    da, db = sa - sa.mean(), sb - sb.mean()
    return np.array([len(a), sa.mean() + shift_a, sb.mean() + shift_b, da @ da, db @ db, da @ db, a.min(), a.max(),
                     b.min(), b.max()])


def window_pearson_reference(order, windows, group, n_groups, a, b) -> np.ndarray:
    """``out[f, w, g]``: :func:`pearson_sums_reference` of the window's rows in group g."""
    out = np.zeros(windows.shape[:2] + (n_groups, 10))
    for f, w, rows in _window_rows(order, windows):
        for g in range(n_groups):
            chosen = rows[group[rows] == g]
            out[f, w, g] = pearson_sums_reference(a[chosen], b[chosen])
    return out


def window_pearson(order, windows, group, n_groups, a, b) -> np.ndarray:
    """Same contract as :func:`window_pearson_reference`; equal up to rounding of the sums at the scale of the
    values' spread (n and extremes exactly)."""
    kernel = _window_kernels["window_pearson"]
    order, windows = _int64(order), _int64(windows)
    coded = _window_codes(group)
    if kernel is None or coded is None:
        return window_pearson_reference(order, windows, np.asarray(group), n_groups, a, b)
    out = np.empty(windows.shape[:2] + (n_groups, 10))
    kernel(order, windows, coded[0], int(n_groups), np.ascontiguousarray(a, dtype=np.float64),
           np.ascontiguousarray(b, dtype=np.float64), out)
    return out


def window_code_counts_reference(order, windows, group, n_groups, a_codes, n_a, b_codes, n_b) -> np.ndarray:
    """``out[f, w, g, i, j]``: window rows in group g with a-code i and b-code j (other codes count nowhere)."""
    out = np.zeros(windows.shape[:2] + (n_groups, n_a, n_b), dtype=np.int64)
    for f, w, rows in _window_rows(order, windows):
        g, i, j = group[rows], a_codes[rows], b_codes[rows]
        keep = (g >= 0) & (i >= 0) & (i < n_a) & (j >= 0) & (j < n_b)
        np.add.at(out[f, w], (g[keep], i[keep], j[keep]), 1)
    return out


def window_code_counts(order, windows, group, n_groups, a_codes, n_a, b_codes, n_b) -> np.ndarray:
    """Same contract as :func:`window_code_counts_reference`, exactly."""
    kernel = _window_kernels["window_code_counts"]
    order, windows = _int64(order), _int64(windows)
    coded = _window_codes(group, a_codes, b_codes)
    if kernel is None or coded is None:
        return window_code_counts_reference(order, windows, np.asarray(group), n_groups, np.asarray(a_codes), n_a,
                                            np.asarray(b_codes), n_b)
    out = np.empty(windows.shape[:2] + (n_groups, n_a, n_b), dtype=np.int64)
    kernel(order, windows, coded[0], int(n_groups), coded[1], int(n_a), coded[2], int(n_b), out)
    return out


def window_first_rows_reference(order, windows, group, n_groups, codes, n_codes) -> np.ndarray:
    """``out[f, w, g, k]``: the smallest row of the window in group g with code k, -1 when none."""
    out = np.full(windows.shape[:2] + (n_groups, n_codes), -1, dtype=np.int64)
    for f, w, rows in _window_rows(order, windows):
        for g in range(n_groups):
            for k in range(n_codes):
                chosen = rows[(group[rows] == g) & (codes[rows] == k)]
                if len(chosen):
                    out[f, w, g, k] = chosen.min()
    return out


def window_first_rows(order, windows, group, n_groups, codes, n_codes) -> np.ndarray:
    """Same contract as :func:`window_first_rows_reference`, exactly."""
    kernel = _window_kernels["window_first_rows"]
    order, windows = _int64(order), _int64(windows)
    coded = _window_codes(group, codes)
    if kernel is None or coded is None:
        return window_first_rows_reference(order, windows, np.asarray(group), n_groups, np.asarray(codes), n_codes)
    out = np.empty(windows.shape[:2] + (n_groups, n_codes), dtype=np.int64)
    kernel(order, windows, coded[0], int(n_groups), coded[1], int(n_codes), out)
    return out


def rank_sums_reference(codes: np.ndarray, values: np.ndarray, n_codes: int) -> np.ndarray:
    """``u[a, c]``: pairs of an a-row and a c-row (a != c) whose a-value is larger, ties counting one half."""
    u = np.zeros((n_codes, n_codes))
    for a in range(n_codes):
        for c in range(n_codes):
            if a != c:
                va, vc = values[codes == a][:, None], values[codes == c][None, :]
                u[a, c] = (va > vc).sum() + 0.5 * (va == vc).sum()
    return u


def window_rank_sums_reference(order, windows, group, n_groups, codes, n_codes, ranks, n_ranks) -> np.ndarray:
    """``out[f, w, g]``: :func:`rank_sums_reference` of the window's rows in group g (rows with codes or ranks out of range left out)."""
    out = np.zeros(windows.shape[:2] + (n_groups, n_codes, n_codes))
    for f, w, rows in _window_rows(order, windows):
        for g in range(n_groups):
            chosen = rows[(group[rows] == g) & (ranks[rows] >= 0) & (ranks[rows] < n_ranks)]
            out[f, w, g] = rank_sums_reference(codes[chosen], ranks[chosen], n_codes)
    return out


def window_rank_sums(order, windows, group, n_groups, codes, n_codes, ranks, n_ranks) -> np.ndarray:
    """Same contract as :func:`window_rank_sums_reference`, exactly (whole and half numbers)."""
    kernel = _window_kernels["window_rank_sums"]
    order, windows = _int64(order), _int64(windows)
    coded = _window_codes(group, codes, ranks)
    if kernel is None or coded is None:
        return window_rank_sums_reference(order, windows, np.asarray(group), n_groups, np.asarray(codes), n_codes,
                                          np.asarray(ranks), n_ranks)
    out = np.empty(windows.shape[:2] + (n_groups, n_codes, n_codes))
    kernel(order, windows, coded[0], int(n_groups), coded[1], int(n_codes), coded[2], int(n_ranks), out)
    return out


class KSTables:
    """All of a tree's target values, prepared once for the statistic of ``ks_2samp`` against node sides.

    ``sorted_all`` holds every target value ascending and ``cdf`` numpy's
    ``linspace(0, 1, N + 1)``, the values scipy gives the empirical CDF of all
    rows.
    """

    def __init__(self, values: np.ndarray):
        self.sorted_all = np.sort(np.asarray(values, dtype=np.float64))
        self.cdf = np.linspace(0, 1, len(self.sorted_all) + 1)
        self._source = values
        self._same: list = []
        self._ranked: Any = None

    def ranks(self, values: np.ndarray) -> Optional[tuple[np.ndarray, np.ndarray, np.ndarray]]:
        """For ``values`` the very array the tables were made of (without NaN): each row's rank among the
        distinct values, and the CDF of all values below and at or below each distinct value; else None.

        Made once per tree: a node's distinct values and their CDFs are then read from its rows' ranks
        (a gather, and a sort of small integers at most) rather than looked up in all values one by one,
        which over a large table costs a cache miss per value."""
        if not isinstance(values, np.ndarray) or values.dtype != np.float64 or values.ndim != 1:
            return None
        if values is not self._source:
            # Another array of the same values (the tree's memo keeps one per reader): compared once.
            if not any(values is seen for seen in self._same):
                if len(self._same) >= 4 or not np.array_equal(values, np.asarray(self._source, dtype=np.float64)):
                    return None
                self._same.append(values)
        if self._ranked is None:
            if not len(self.sorted_all) or np.isnan(self.sorted_all[-1]) or np.isnan(self.sorted_all[0]):
                self._ranked = False
            else:
                order = np.argsort(values, kind="stable")
                ordered = values[order]
                first = np.ones(len(ordered), dtype=bool)
                first[1:] = ordered[1:] != ordered[:-1]
                ranks = np.empty(len(ordered), dtype=np.int32 if len(ordered) < 2**31 else np.int64)
                ranks[order] = np.cumsum(first) - 1
                starts = np.flatnonzero(first)
                ends = np.append(starts[1:], len(ordered))
                self._ranked = (ranks, self.cdf[starts], self.cdf[ends])
        return self._ranked or None

    def node_slots(self, values: np.ndarray, rows: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """(slot per table row, -1 off the node; CDF of all values below and at or below each node value)."""
        slots = np.full(len(values), -1, dtype=np.int32)
        ranked = self.ranks(values)
        if ranked is not None:
            kept, inverse = node_distinct(ranked[0][rows], len(ranked[1]))
            slots[rows] = inverse
            return slots, ranked[1][kept], ranked[2][kept]
        node_values = values[rows]
        distinct, inverse = np.unique(node_values, return_inverse=True)
        slots[rows] = inverse.reshape(-1)
        below = np.searchsorted(self.sorted_all, distinct, side="left")
        at_or_below = np.searchsorted(self.sorted_all, distinct, side="right")
        return slots, self.cdf[below], self.cdf[at_or_below]


def node_distinct(ranks: np.ndarray, n_ranks: int, counts: bool = False) -> tuple[np.ndarray, np.ndarray]:
    """The distinct ``ranks`` (integers in ``[0, n_ranks)``) ascending, and each entry's position among them
    (``counts``: each distinct rank's count instead), as ``numpy.unique`` gives them: by flags over all
    ranks where the entries are many against them, else by numpy's sort."""
    if len(ranks) * 8 < n_ranks:
        found = np.unique(ranks, return_counts=counts, return_inverse=not counts)
        return found[0], found[1].reshape(-1)
    if counts:
        tally = np.bincount(ranks, minlength=n_ranks)
        kept = np.flatnonzero(tally)
        return kept, tally[kept]
    present = np.zeros(n_ranks, dtype=bool)
    present[ranks] = True
    position = np.cumsum(present, dtype=np.int64) - 1
    return np.flatnonzero(present), position[ranks]


def window_ks_reference(order, windows, all_values, values, total_len, with_complement) -> np.ndarray:
    """``out[f, w]``: scipy's ``ks_2samp(all_values, values[window rows]).statistic``, and of the rest of
    ``order[f, :total_len[f]]`` when ``with_complement``; NaN for an empty side."""
    from scipy.stats import ks_2samp

    out = np.full(windows.shape[:2] + (2,), np.nan)
    for f, w, rows in _window_rows(order, windows):
        if len(rows):
            out[f, w, 0] = ks_2samp(all_values, values[rows]).statistic
        if with_complement:
            lo, hi = windows[f, w]
            rest = np.concatenate([order[f, :lo], order[f, hi:total_len[f]]])
            if len(rest):
                out[f, w, 1] = ks_2samp(all_values, values[rest]).statistic
    return out


def window_ks(order, windows, all_values, values, total_len, with_complement, tables: Optional[KSTables] = None,
              rows: Optional[np.ndarray] = None, slots: Optional[tuple] = None) -> np.ndarray:
    """Same contract as :func:`window_ks_reference`, bit for bit (NaN-free values).

    ``tables`` (built once per tree) and ``rows`` (the node's rows, covering
    every row of the order), or ``slots`` (``tables.node_slots(values, rows)``,
    made once per node), save work when given.
    """
    kernel = _window_kernels["window_ks"]
    order, windows = _int64(order), _int64(windows)
    values = np.asarray(values, dtype=np.float64)
    if kernel is None or np.isnan(values).any() or np.isnan(np.asarray(all_values, dtype=np.float64)).any():
        return window_ks_reference(order, windows, all_values, values, _int64(total_len), with_complement)
    if slots is None:
        tables = tables if tables is not None else KSTables(all_values)
        node_rows = np.unique(order) if rows is None else rows
        slots = tables.node_slots(values, node_rows)
    slots, all_lt, all_le = slots
    out = np.empty(windows.shape[:2] + (2,))
    kernel(order, windows, slots, np.ascontiguousarray(all_lt), np.ascontiguousarray(all_le), _int64(total_len),
           bool(with_complement), out)
    return out


def _linspace_cdf(counts: np.ndarray, sizes: np.ndarray) -> np.ndarray:
    """Each row's empirical CDF at every rank: numpy's ``linspace(0, 1, size + 1)`` at the running count, as
    scipy's ``ks_2samp`` takes it (1.0 exactly from the sample's largest value on)."""
    running = np.cumsum(counts, axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(running == sizes[:, None], 1.0, running * (1.0 / sizes.astype(np.float64))[:, None])


def _two_sample_statistics(first: np.ndarray, second: np.ndarray) -> np.ndarray:
    n1, n2 = first.sum(axis=1), second.sum(axis=1)
    out = np.full(len(first), np.nan)
    present = (n1 > 0) & (n2 > 0)
    if present.any():
        differences = _linspace_cdf(first[present], n1[present]) - _linspace_cdf(second[present], n2[present])
        largest = differences.max(axis=1)
        smallest = np.clip(-differences.min(axis=1), 0.0, 1.0)
        out[present] = np.where(smallest > largest, smallest, largest)
    return out


def count_ks_reference(first: np.ndarray, second: np.ndarray, first_totals: np.ndarray,
                       second_totals: np.ndarray) -> np.ndarray:
    """``out[j, 0]``: scipy's ``ks_2samp(sample a, sample b).statistic`` where row j of ``first`` (``second``)
    holds sample a's (b's) values per rank, ranks ascending by value; ``out[j, 1]``: the same of the rest of the
    totals beside them.  NaN where a sample is empty.

    Evaluated at every rank rather than at the samples' own values only: a rank neither sample holds repeats
    the difference at the rank below, or 0 below both samples, which the largest value always gives.
    """
    first, second = np.asarray(first, dtype=np.int64), np.asarray(second, dtype=np.int64)
    out = np.empty((len(first), 2))
    out[:, 0] = _two_sample_statistics(first, second)
    out[:, 1] = _two_sample_statistics(np.asarray(first_totals)[None, :] - first,
                                       np.asarray(second_totals)[None, :] - second)
    return out


def count_ks(first: np.ndarray, second: np.ndarray, first_totals: np.ndarray, second_totals: np.ndarray) -> np.ndarray:
    """Same contract as :func:`count_ks_reference`, bit for bit; one pass over the ranks per side."""
    if _count_ks_kernel is None:
        return count_ks_reference(first, second, first_totals, second_totals)
    first, second = _int64(first), _int64(second)
    out = np.empty((len(first), 2))
    _count_ks_kernel(first.reshape(len(first), -1), second.reshape(len(second), -1), _int64(first_totals),
                     _int64(second_totals), out)
    return out


def ks_band_outside_reference(m: np.ndarray, n: np.ndarray, h: np.ndarray) -> np.ndarray:
    """Per side j: the share of the lattice paths from (0, 0) to (m[j], n[j]) (unit steps along x or y) that leave the
    band |x n / g - y m / g| < h[j] (g = gcd(m, n), h >= 1): under the null hypothesis every pooled order is a path
    alike, so this is the two-sided exact Kolmogorov-Smirnov p-value P(D >= h / lcm(m, n)), within some 4 (m + n)
    ulps relative but for cells below the smallest normal double (scipy computes it column by column instead).

    Anti-diagonal k by anti-diagonal: a cell outside the band holds 1, one inside the mean of its two predecessors
    weighed by the paths through them, x / k from the cell left and y / k from the one below.
    """
    out = np.empty(len(m))
    for j, (sm, sn, sh) in enumerate(zip(np.asarray(m).tolist(), np.asarray(n).tolist(), np.asarray(h).tolist())):
        g = math.gcd(sm, sn)
        mg, ng = sm // g, sn // g
        cells = np.ones(sm + 2)
        cells[1] = 0.0
        for k in range(1, sm + sn + 1):
            lo = max((mg * k - sh) // (mg + ng) + 1, k - sn, 0)
            hi = min((mg * k + sh - 1) // (mg + ng), sm, k)
            if lo > hi:
                cells[:] = 1.0
                break
            x = np.arange(lo, hi + 1, dtype=np.float64)
            fresh = np.ones_like(cells)
            fresh[lo + 1: hi + 2] = (x * cells[lo: hi + 1] + (k - x) * cells[lo + 1: hi + 2]) * (1.0 / k)
            cells = fresh
        out[j] = cells[sm + 1]
    return out


def ks_band_outside(m: np.ndarray, n: np.ndarray, h: np.ndarray) -> np.ndarray:
    """Same contract as :func:`ks_band_outside_reference`, bit for bit; the cells inside the band, some
    2 h (m + n) (m + n) / lcm(m, n) a side."""
    m, n, h = _int64(m), _int64(n), _int64(h)
    if _band_kernel is None:
        return ks_band_outside_reference(m, n, h)
    out = np.empty(len(m))
    _band_kernel(m, n, h, out)
    return out
