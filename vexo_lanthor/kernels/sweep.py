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
    "NOT_HANDLED",
    "SplitCounts",
    "SweepPayload",
    "SweepPlan",
    "first_rows",
    "first_rows_reference",
    "node_quantiles",
    "node_quantiles_reference",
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


def small_node_candidate(numbers: np.ndarray, feature: Any, logger) -> Any:
    """The one candidate of a node too small for a grid: the median, or the mean when the median is the maximum.

    A "<=" split at the maximum would leave the right side empty; with two
    distinct values the mean lies below the maximum.
    """
    median = np.median(numbers)
    if median == np.max(numbers):
        values, counts = np.unique(numbers, return_counts=True)
        logger.debug("Split Issues on %s = %s", feature, dict(zip(values.tolist(), counts.tolist())))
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
    for the first-row tables of ``SplitCounts`` as well.
    """

    x_codes: np.ndarray
    n_codes: int
    scorer: Callable[[SplitCounts], tuple[np.ndarray, np.ndarray]]
    y_codes: Optional[np.ndarray] = None
    first_rows: bool = False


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
        if inferred not in ("string", "integer", "boolean", "floating", "empty"):
            return None
        if inferred == "floating" and (pd.isna(column).any() or _mixed_zero_signs(column.astype(np.float64))):
            return None
    elif kind not in "biufU" or (kind == "f" and _mixed_zero_signs(column)):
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


def _codes_in(uniques: np.ndarray, column: np.ndarray) -> Optional[np.ndarray]:
    """Each value's code among ``uniques`` (-1 when absent), or None when the two cannot be compared."""
    if (uniques.dtype.kind == "O" and column.dtype.kind == "O"
            and pd.api.types.infer_dtype(column, skipna=False) in ("string", "integer", "boolean", "floating",
                                                                   "mixed-integer-float", "empty")):
        # Plain values hash as they compare, so one hashed lookup per value finds its equal category
        # (NaN none: the categories hold no NaN) without a Python comparison per search step.
        return pd.Index(uniques, dtype=object).get_indexer(column).astype(np.int32)
    try:
        positions = np.searchsorted(uniques, column)
        inside = positions < len(uniques)
        found = np.zeros(len(column), dtype=bool)
        found[inside] = np.asarray(uniques[positions[inside]] == column[inside], dtype=bool)
    except TypeError:
        return None
    return np.where(found, positions, -1).astype(np.int32)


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
                 with_first_rows=False):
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
                   bool(payload.first_rows))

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

        best_score: Any = None
        best_split = None
        for feature in self.features:
            if feature.categorical:
                counted = self._categorical_counts(feature, rows, payload, y_rows, y_payload)
                if counted is None:
                    continue
                values, feature_left, feature_left_y, feature_firsts = counted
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
            scores, valid = self.scorer(SplitCounts(anode, feature.name, symbol, values, feature_left, totals,
                                                    feature_left_y, y_totals, *feature_firsts))
            valid = np.asarray(valid, dtype=bool)
            for j in np.flatnonzero(valid):
                score = scores[j]
                if tree.better_split_score(score, best_score):
                    best_score, best_split = score, (feature.name, values[j], score)
        return best_split

    def _continuous_candidates(self, tree, rows: np.ndarray, n: int) -> dict[int, np.ndarray]:
        continuous = [f.slot for f in self.features if not f.categorical]
        if not continuous:
            return {}
        _, grid = quantile_grid(n, tree.min_samples)
        found = {}
        if len(grid):
            quantiles, distinct = node_quantiles(self.block, rows, grid)
            for slot in continuous:
                if distinct[slot]:
                    found[slot] = np.unique(quantiles[slot])
            return found
        # Too few rows for a grid: the median (or mean) of each feature's values.
        for feature in self.features:
            if feature.categorical:
                continue
            numbers = self.block[feature.slot, rows]
            if len(np.unique(numbers)) > 1:
                found[feature.slot] = np.array([small_node_candidate(numbers, feature.name, tree.logger)])
        return found

    def _categorical_counts(self, feature: _Feature, rows, payload, y_rows, y_payload):
        uniques, codes, y_codes = self.categories[feature.slot]
        node_codes = codes[rows]
        present = np.bincount(node_codes, minlength=len(uniques)) > 0
        if present.sum() <= 1:
            return None
        values = uniques[present]
        # v == NaN holds on no row, so a NaN category has nobody on its left.
        nan_candidate = _is_nan_array(values)
        left = count_codes(node_codes, payload, len(uniques), self.n_codes)[present]
        left[nan_candidate] = 0
        firsts = [None, None, None, None]
        if self.with_first_rows:
            firsts[:2] = _category_first_rows(node_codes, payload, len(uniques), self.n_codes, present, nan_candidate)
        left_y = None
        if y_codes is not None:
            y_node_codes = y_codes[y_rows]
            left_y = count_codes(y_node_codes, y_payload, len(uniques), self.n_codes)[present]
            left_y[nan_candidate] = 0
            if self.with_first_rows:
                firsts[2:] = _category_first_rows(y_node_codes, y_payload, len(uniques), self.n_codes, present,
                                                  nan_candidate)
        return values, left, left_y, firsts


def _category_first_rows(node_codes, payload, n_categories, n_codes, present, nan_candidate):
    """First positions per category candidate and code: on its "==" side, and among every other category."""
    n = len(node_codes)
    per_category = first_rows(node_codes, payload, n_categories, n_codes)
    # The right side of category c is every other category (values outside
    # the category list, coded -1, included): the smaller of the firsts before
    # and after c, and of the rows no category holds.
    outside = first_rows(np.zeros(n, dtype=np.int32), np.where(node_codes < 0, payload, -1), 1, n_codes)[0]
    before = np.minimum.accumulate(np.vstack([outside, per_category]), axis=0)[:-1]
    after = np.minimum.accumulate(np.vstack([per_category, np.full(n_codes, n)])[::-1], axis=0)[::-1][1:]
    left, right = per_category[present], np.minimum(before, after)[present]
    # v == NaN holds on no row: a NaN category has nobody on its left, everybody on its right.
    everyone = np.minimum(per_category.min(axis=0, initial=n), outside)
    left[nan_candidate] = n
    right[nan_candidate] = everyone
    return left, right


def _is_nan_array(values: np.ndarray) -> np.ndarray:
    if values.dtype.kind == "f":
        return np.isnan(values)
    return np.array([isinstance(v, float) and math.isnan(v) for v in values], dtype=bool)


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


def pearson_sums_reference(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """n, means, centred sums of squares and products, and the extremes of the pairs (a, b)."""
    if len(a) == 0:
        return np.array([0.0, 0.0, 0.0, 0.0, 0.0, 0.0, np.inf, -np.inf, np.inf, -np.inf])
    da, db = a - a.mean(), b - b.mean()
    return np.array([len(a), a.mean(), b.mean(), da @ da, db @ db, da @ db, a.min(), a.max(), b.min(), b.max()])


def window_pearson_reference(order, windows, group, n_groups, a, b) -> np.ndarray:
    """``out[f, w, g]``: :func:`pearson_sums_reference` of the window's rows in group g."""
    out = np.zeros(windows.shape[:2] + (n_groups, 10))
    for f, w, rows in _window_rows(order, windows):
        for g in range(n_groups):
            chosen = rows[group[rows] == g]
            out[f, w, g] = pearson_sums_reference(a[chosen], b[chosen])
    return out


def window_pearson(order, windows, group, n_groups, a, b) -> np.ndarray:
    """Same contract as :func:`window_pearson_reference`; equal up to rounding of the sums (n and extremes exactly)."""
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

    def node_slots(self, values: np.ndarray, rows: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """(slot per table row, -1 off the node; CDF of all values below and at or below each node value)."""
        node_values = values[rows]
        distinct, inverse = np.unique(node_values, return_inverse=True)
        slots = np.full(len(values), -1, dtype=np.int32)
        slots[rows] = inverse.reshape(-1)
        below = np.searchsorted(self.sorted_all, distinct, side="left")
        at_or_below = np.searchsorted(self.sorted_all, distinct, side="right")
        return slots, self.cdf[below], self.cdf[at_or_below]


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
              rows: Optional[np.ndarray] = None) -> np.ndarray:
    """Same contract as :func:`window_ks_reference`, bit for bit (NaN-free values).

    ``tables`` (built once per tree) and ``rows`` (the node's rows, covering
    every row of the order) save work when given.
    """
    kernel = _window_kernels["window_ks"]
    order, windows = _int64(order), _int64(windows)
    values = np.asarray(values, dtype=np.float64)
    if kernel is None or np.isnan(values).any() or np.isnan(np.asarray(all_values, dtype=np.float64)).any():
        return window_ks_reference(order, windows, all_values, values, _int64(total_len), with_complement)
    tables = tables if tables is not None else KSTables(all_values)
    node_rows = np.unique(order) if rows is None else rows
    slots, all_lt, all_le = tables.node_slots(values, node_rows)
    out = np.empty(windows.shape[:2] + (2,))
    kernel(order, windows, slots, np.ascontiguousarray(all_lt), np.ascontiguousarray(all_le), _int64(total_len),
           bool(with_complement), out)
    return out


# ---------------------------------------------------------------------------------------------- issue trees: screen
#
# The screen of the issue trees' and the EDA tree's split search: every
# candidate of one column scored at once from the window kernels.  It answers
# only where its scores follow the Parts' arithmetic up to rounding: the four
# built-in measures (and ks_2samp for the EDA tree) on NaN-free numeric or
# coded columns, numeric split columns.  The trees rescore the candidates near
# each column's best on their own path, so rounding never picks a split.

__all__ += ["issue_column_scores"]

import weakref  # noqa: E402

from vexo_lanthor.kernels import association  # noqa: E402

_EXACT_FLOAT_INT = 2**53


class _TableData:
    """What a screen needs of one table and target, computed once: columns as numbers, argsorts, codes, ranks."""

    def __init__(self, x, y):
        self.x_ref = weakref.ref(x) if _weakrefable(x) else (lambda: x)
        self.y_ref = weakref.ref(y) if _weakrefable(y) else (lambda: y)
        self.with_target = y is not None
        self.memo: dict = {}

    def alive(self) -> bool:
        return self.x_ref() is not None and (not self.with_target or self.y_ref() is not None)

    def get(self, key, make):
        if key not in self.memo:
            self.memo[key] = make()
        return self.memo[key]


def _weakrefable(value) -> bool:
    try:
        weakref.ref(value)
        return True
    except TypeError:
        return False


_TABLES: dict[tuple[int, int], _TableData] = {}


def _table_data(tree, with_target: bool = True) -> _TableData:
    """The memo of the tree's table and target, or of the table alone (shared by every tree grown on it)."""
    target = tree.y if with_target else None
    key = (id(tree.x), id(target))
    data = _TABLES.get(key)
    if data is None or data.x_ref() is not tree.x or data.y_ref() is not target:
        # Entries of tables that are gone are dropped as new ones come.
        for stale in [k for k, d in _TABLES.items() if not d.alive()]:
            del _TABLES[stale]
        data = _TABLES[key] = _TableData(tree.x, target)
    return data


_checked_root: list = [None]


def _check_memos(tree) -> None:
    """Check the memos against the table once per tree, at its root.

    Trees on one table share its argsorts, but a caller may change the table
    in place between two trees: numeric columns are compared with their memo
    and dropped when they differ; memos of other columns, and every memo tied
    to the target, are made anew for each tree.
    """
    if getattr(tree, "depth", 0) != 0:
        return
    checked = _checked_root[0]
    if checked is not None and checked() is tree:
        return
    _checked_root[0] = weakref.ref(tree)
    table = _table_data(tree, False)
    for key in list(table.memo):
        if key not in table.memo:
            continue
        if key[0] == "split":
            cached, fresh = table.memo[key], _split_numbers(tree.x.iloc[:, key[1]])
            if cached is not None and fresh is not None and np.array_equal(cached, fresh, equal_nan=True) and \
                    np.array_equal(np.signbit(cached), np.signbit(fresh)):
                continue
            table.memo.pop(("argsort", key[1]), None)
            table.memo.pop(key)
        elif key[0] != "argsort":
            table.memo.pop(key)
    _table_data(tree).memo.clear()


def _plain_array(values) -> np.ndarray:
    return values.to_numpy() if isinstance(values, (pd.Series, pd.Index)) else np.asarray(values)


def _split_numbers(column) -> Optional[np.ndarray]:
    """A split column as float64 when comparing it with a float threshold is the same as comparing its numbers."""
    values = _plain_array(column)
    if values.dtype.kind not in "biuf" or (values.dtype.kind == "f" and values.dtype.itemsize > 8):
        return None
    numbers = values.astype(np.float64)
    if values.dtype.kind in "iu" and len(numbers) and np.abs(numbers).max() > _EXACT_FLOAT_INT:
        return None
    return numbers


def _measure_numbers(values) -> Optional[np.ndarray]:
    """Finite numbers of a moderate range (squares neither under- nor overflow), else None."""
    values = _plain_array(values)
    if values.dtype.kind not in "biuf":
        return None
    numbers = values.astype(np.float64)
    if values.dtype.kind in "iu" and len(numbers) and np.abs(numbers).max() > _EXACT_FLOAT_INT:
        return None
    magnitude = np.abs(numbers)
    if not np.all(np.isfinite(numbers)) or np.any((magnitude > 0) & (magnitude < 1e-100)) or np.any(magnitude > 1e100):
        return None
    return numbers


def _measure_codes(values) -> Optional[tuple[np.ndarray, int]]:
    """Category codes (pandas factorize, the measures' own equality), or None for missing values."""
    values = _plain_array(values)
    if values.dtype.kind == "f" and np.isnan(values).any():
        return None
    if values.dtype.kind == "O" and pd.isna(values).any():
        return None
    try:
        codes, uniques = pd.factorize(values)
    except TypeError:
        return None
    if (codes < 0).any():
        return None
    return codes.astype(np.int32), len(uniques)


def _dense_ranks(numbers: np.ndarray) -> tuple[np.ndarray, int]:
    ranks = np.unique(numbers, return_inverse=True)[1].astype(np.int32).reshape(-1)
    return ranks, int(ranks.max(initial=-1)) + 1


def _side_values(name: str, first, second, data: _TableData, keys, order, windows, group, n_groups):
    """Per window and group: ``measure(first, second)`` over the window's rows of the group, or None."""
    lengths_needed = None
    if name in ("pearsons", "pointbiserial"):
        a = data.get(("numbers", keys[0]), lambda: _measure_numbers(first))
        b = data.get(("numbers", keys[1]), lambda: _measure_numbers(second))
        if a is None or b is None:
            return None
        return association.pearson_values(window_pearson(order, windows, group, n_groups, a, b))[0]
    if name == "cramersv":
        a = data.get(("codes", keys[0]), lambda: _measure_codes(first))
        b = data.get(("codes", keys[1]), lambda: _measure_codes(second))
        if a is None or b is None:
            return None
        tables = window_code_counts(order, windows, group, n_groups, a[0], a[1], b[0], b[1])[0]
        return association.cramersv_values(tables, tables.sum(axis=(-2, -1)))
    if name == "rankbiserial":
        a = data.get(("codes", keys[0]), lambda: _measure_codes(first))
        b = data.get(("numbers", keys[1]), lambda: _measure_numbers(second))
        if a is None or b is None:
            return None
        ranks, n_ranks = data.get(("ranks", keys[1]), lambda: _dense_ranks(b))
        codes, k = a
        u = window_rank_sums(order, windows, group, n_groups, codes, k, ranks, n_ranks)[0]
        counts = window_code_counts(order, windows, group, n_groups, codes, k, np.zeros_like(codes), 1)[0, ..., 0]
        first_rows = window_first_rows(order, windows, group, n_groups, codes, k)[0]
        lengths_needed = counts.sum(axis=-1)
        return association.rankbiserial_values(u, counts, first_rows, lengths_needed)
    return None


def _node_order(tree, col: int, numbers: np.ndarray) -> np.ndarray:
    """The node's rows in split order (NaN values last), from the column's one argsort over the table."""
    everything = _table_data(tree, False).get(("argsort", col), lambda: np.argsort(numbers, kind="stable"))
    return everything[np.asarray(tree.mask, dtype=bool)[everything]]


def _threshold_windows(numbers: np.ndarray, order: np.ndarray, candidates) -> tuple[np.ndarray, np.ndarray]:
    """Left windows (0, cut) then right windows (cut, non-NaN count) for every candidate; a NaN candidate holds no row."""
    values = numbers[order]
    non_nan = int(len(values) - np.isnan(values).sum())
    thresholds = np.asarray(candidates, dtype=np.float64)
    cuts = np.searchsorted(values[:non_nan], thresholds, side="right")
    nan_candidate = np.isnan(thresholds)
    left = np.stack([np.zeros_like(cuts), np.where(nan_candidate, 0, cuts)], axis=1)
    right = np.stack([np.where(nan_candidate, 0, cuts), np.where(nan_candidate, 0, non_nan)], axis=1)
    return np.concatenate([left, right])[None].astype(np.int64), cuts


def _groups(tree, data: _TableData) -> Optional[np.ndarray]:
    """0 for privileged rows, 1 for unprivileged ones, -1 for the others; None when a row is in both."""
    from vexo_lanthor.core.algorithms import decisiontree

    def make():
        protected = _plain_array(tree.x[tree.protected])
        priv = decisiontree._isin(protected, tree.privileged)
        unpriv = decisiontree._isin(protected, tree.unprivileged)
        if np.any(priv & unpriv):
            return None
        return np.where(priv, 0, np.where(unpriv, 1, -1)).astype(np.int32)

    return data.get(("groups", repr(tree.protected), repr(tree.privileged), repr(tree.unprivileged)), make)


def _measure_roles(tree, feature_first: bool):
    """The score feature's and the target's columns in the measure's argument order, with their memo keys."""
    feature = tree.x.iloc[:, tree.score_feature_idx]
    if feature_first:
        return (feature, tree.y), (("x", tree.score_feature_idx), "y")
    return (tree.y, feature), ("y", ("x", tree.score_feature_idx))


def _issue_scores(tree, col: int, candidates) -> Optional[list]:
    from vexo_lanthor.core.algorithms import decisiontree

    data = _table_data(tree)
    numbers = _table_data(tree, False).get(("split", col), lambda: _split_numbers(tree.x.iloc[:, col]))
    if numbers is None:
        return None
    order = _node_order(tree, col, numbers)[None]
    windows, _ = _threshold_windows(numbers, order[0], candidates)
    m = len(candidates)
    sizes = windows[0, :, 1] - windows[0, :, 0]
    small = (sizes[:m] < 2) | (sizes[m:] < 2)

    if isinstance(tree, decisiontree.SkewIssueDecisionTree):
        group = _groups(tree, _table_data(tree, False))
        if group is None:
            return None
        positive = data.get(("positive", repr(tree.positive_class)), lambda: decisiontree._positive(
            _plain_array(tree.y), tree.positive_class).astype(np.int32))
        counts = window_code_counts(order, windows, group, 2, positive, 2, np.zeros_like(positive), 1)[0, ..., 0]
        volume = counts.sum(axis=-1).astype(np.float64)
        with np.errstate(divide="ignore", invalid="ignore"):
            rate = np.where(volume > 0, counts[..., 1] / volume, 0.0)
        skew = np.abs(rate[:, 1] - rate[:, 0])
        return [max(skew[m + j], max(skew[j], 0.0)) for j in range(m)]

    name = association.builtin_measure_name(getattr(tree, "score_measure", None))
    if name not in ("pearsons", "pointbiserial", "cramersv", "rankbiserial"):
        return None
    # The trees' categorical-first order: the score feature's kind decides.
    feature_first = tree.x.columns[tree.score_feature_idx] in list(tree.categorical)
    (first, second), keys = _measure_roles(tree, feature_first)

    if isinstance(tree, decisiontree.CorrelationIssueDecisionTree):
        group = _groups(tree, _table_data(tree, False))
        if group is None:
            return None
        values = _side_values(name, first, second, data, keys, order, windows, group, 2)
        if values is None:
            return None
        side = np.abs(values[:, 0] - values[:, 1])
        counted = sizes >= tree.min_samples
    elif isinstance(tree, decisiontree.ProxyIssueDecisionTree):
        group = data.get("all rows", lambda: np.zeros(len(tree.x), dtype=np.int32))
        values = _side_values(name, first, second, data, keys, order, windows, group, 1)
        if values is None:
            return None
        side = np.abs(values[:, 0])
        counted = sizes > tree.min_samples
    else:
        return None
    usable = counted & ~np.isnan(side)
    side = np.where(usable, side, 0.0)
    scores = np.maximum(side[:m], side[m:])
    return [0.0 if small[j] else float(scores[j]) for j in range(m)]


def _eda_scores(tree, col: int, kind: str, candidates) -> Optional[list]:
    from scipy.stats import ks_2samp

    if tree.distance_metric is not ks_2samp:
        return None
    data = _table_data(tree)
    target = data.get(("numbers", "y"), lambda: _measure_numbers(tree.y))
    if target is None:
        return None
    tables = data.get("ks tables", lambda: KSTables(target))
    rows = np.flatnonzero(np.asarray(tree.mask, dtype=bool))
    if kind == "continuous":
        numbers = _table_data(tree, False).get(("split", col), lambda: _split_numbers(tree.x.iloc[:, col]))
        if numbers is None:
            return None
        order = _node_order(tree, col, numbers)[None]
        windows, _ = _threshold_windows(numbers, order[0], candidates)
        m = len(candidates)
        distances = window_ks(order, windows, target, target, np.array([order.shape[1]]), False, tables, rows)[0, :, 0]
        sides = np.stack([distances[:m], distances[m:]], axis=1)
        sizes = windows[0, :, 1] - windows[0, :, 0]
        small = (sizes[:m] < 2) | (sizes[m:] < 2)
    else:
        table = _table_data(tree, False)
        coded = table.get(("split codes", col), lambda: _split_codes(tree.x.iloc[:, col]))
        if coded is None:
            return None
        codes, uniques = coded
        everything = table.get(("code argsort", col), lambda: np.argsort(np.where(codes < 0, len(uniques), codes),
                                                                         kind="stable"))
        order = everything[np.asarray(tree.mask, dtype=bool)[everything]][None]
        node_codes = codes[order[0]]
        starts = np.searchsorted(np.where(node_codes < 0, len(uniques), node_codes), np.arange(len(uniques) + 1))
        wanted = uniques.get_indexer(pd.Index(list(candidates), dtype=object)) if len(candidates) else np.zeros(0, int)
        wanted = np.asarray(wanted)
        blocks = np.stack([np.where(wanted >= 0, starts[np.maximum(wanted, 0)], 0),
                           np.where(wanted >= 0, starts[np.maximum(wanted, 0) + 1], 0)], axis=1)
        windows = blocks[None].astype(np.int64)
        out = window_ks(order, windows, target, target, np.array([order.shape[1]]), True, tables, rows)[0]
        sides = out
        sizes_left = blocks[:, 1] - blocks[:, 0]
        small = (sizes_left < 2) | ((order.shape[1] - sizes_left) < 2)
    scores = []
    for j in range(len(candidates)):
        if small[j]:
            scores.append(0.0)
            continue
        split_score = 0.0
        for distance in sides[j]:
            if not split_score > distance:
                split_score = float(distance)
        scores.append(split_score)
    return scores


def _split_codes(column) -> Optional[tuple[np.ndarray, pd.Index]]:
    """Codes of a categorical split column by ``==`` (pandas factorize; missing values code -1), or None."""
    values = _plain_array(column)
    if values.dtype.kind == "O":
        inferred = pd.api.types.infer_dtype(values, skipna=True)
        if inferred not in ("string", "integer", "boolean", "empty"):
            return None
    elif values.dtype.kind not in "biufU":
        return None
    codes, uniques = pd.factorize(values)
    return codes.astype(np.int64), pd.Index(uniques, dtype=object)


def issue_column_scores(tree, col: int, kind: str, candidates) -> Optional[list]:
    """Screened split scores of column ``col``'s candidates in ``tree``'s node, or None to use the Python scorers.

    Issue trees: continuous columns only (a categorical column is one
    candidate, scored by Python anyway).  EDA tree: both kinds, with the
    default ``ks_2samp`` distance.  Needs the native side statistics.
    """
    if not ISSUE_NATIVE_AVAILABLE or not len(candidates) or not tree.number_of_samples:
        return None
    from vexo_lanthor.core.algorithms import decisiontree, eda_decisiontree

    _check_memos(tree)

    if isinstance(tree, eda_decisiontree.VexoEDADecisionTree):
        return _eda_scores(tree, col, kind, candidates)
    if isinstance(tree, decisiontree.VexoBaseIssueDecisionTree) and kind == "continuous":
        return _issue_scores(tree, col, candidates)
    return None
