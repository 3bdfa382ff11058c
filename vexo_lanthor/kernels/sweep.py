"""Split search of the in-memory segment trees by threshold sweep.

A tree that opts in (``SweepPayload``: an integer payload code per row and a
vectorised scorer) has each node searched with two native calls threaded over
features: the quantile candidates of every continuous feature
(``node_quantiles``, equal to ``numpy.quantile`` bit for bit) and, per
feature, the rows at or below each candidate per payload code
(``slot_counts``, over the counts area's counting loop).  The scorer turns
those tables into one score per candidate, and the best is picked by the
candidate-by-candidate rule: column order, then ascending candidate, strictly
better only, none never wins, a first NaN is never replaced.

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
    "node_quantiles",
    "node_quantiles_reference",
    "quantile_grid",
    "slot_counts",
    "slot_counts_reference",
    "small_node_candidate",
]

_area = getattr(_native, "sweep", None)
_quantiles_kernel = getattr(_area, "node_quantiles", None)
_slots_kernel = getattr(_area, "slot_counts", None)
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
    if payload.dtype.kind in "iu" and payload.dtype.itemsize >= 4 and payload.dtype != np.int32 and payload.size:
        # A code beyond int32 would wrap into a valid one; -1 counts nowhere, as
        # the code itself does (the kernel's codes are int32).
        inside = (payload >= 0) & (payload <= np.iinfo(np.int32).max)
        payload = np.where(inside, payload, 0).astype(np.int32)
        payload[~inside] = -1
    out = np.empty((len(columns), candidates.shape[1] + 1, n_codes), dtype=np.int64)
    _slots_kernel(columns, np.ascontiguousarray(rows, dtype=np.int64), np.ascontiguousarray(candidates, dtype=np.float64),
                  np.ascontiguousarray(n_candidates, dtype=np.int64), np.ascontiguousarray(payload, dtype=np.int32),
                  int(n_codes), out)
    return out


# ---------------------------------------------------------------------------------------------- opt-in


@dataclass(frozen=True)
class SplitCounts:
    """The counts a scorer turns into one score per candidate of one feature.

    ``left[j, k]``: the node's ``x`` rows on the left of candidate j (value
    <= candidate, or == for a categorical feature) with payload code k;
    ``totals[k]``: all its rows with code k (right = totals - left).  The
    ``_y`` pair counts the node's ``y`` rows when the tree's masks are
    disjoint, else it is None.
    """

    node: Any
    feature: Any
    split_symbol: str
    candidates: np.ndarray
    left: np.ndarray
    totals: np.ndarray
    left_y: Optional[np.ndarray] = None
    totals_y: Optional[np.ndarray] = None


@dataclass(frozen=True)
class SweepPayload:
    """A tree's opt-in to the sweep.

    ``x_codes`` (and ``y_codes`` for disjoint masks) hold an integer code in
    ``[0, n_codes)`` per row (other codes count nowhere); ``scorer`` maps a
    ``SplitCounts`` to ``(scores, valid)``: float scores per candidate and a
    mask that is false where ``score_split`` would have answered None.  The
    scores must be exactly those ``score_split`` gives.
    """

    x_codes: np.ndarray
    n_codes: int
    scorer: Callable[[SplitCounts], tuple[np.ndarray, np.ndarray]]
    y_codes: Optional[np.ndarray] = None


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
        uniques, codes = np.unique(column, return_inverse=True)
    except TypeError:
        return None
    return uniques, codes.astype(np.int32).reshape(-1)


def _codes_in(uniques: np.ndarray, column: np.ndarray) -> Optional[np.ndarray]:
    """Each value's code among ``uniques`` (-1 when absent), or None when the two cannot be compared."""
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

    def __init__(self, features, block, y_block, categories, x_codes, y_codes, n_codes, scorer, split_names):
        self.features = features
        self.block = block
        self.y_block = y_block
        self.categories = categories
        self.x_codes = x_codes
        self.y_codes = y_codes
        self.n_codes = n_codes
        self.scorer = scorer
        self.split_names = split_names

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
        return cls(features, block, y_block, categories, x_codes, y_codes, n_codes, payload.scorer, split_names)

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
        if candidates:
            width = max(len(c) for c in candidates.values())
            block = np.full((len(self.block), width), np.nan)
            counts = np.zeros(len(self.block), dtype=np.int64)
            for slot, values in candidates.items():
                block[slot, : len(values)] = values
                counts[slot] = len(values)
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
                values, feature_left, feature_left_y = counted
                symbol = "=="
            else:
                values = candidates.get(feature.slot)
                if values is None:
                    continue
                m = len(values)
                feature_left = left[feature.slot, :m]
                feature_left_y = y_left[feature.slot, :m] if disjoint else None
                symbol = "<="
            scores, valid = self.scorer(SplitCounts(anode, feature.name, symbol, values, feature_left, totals,
                                                    feature_left_y, y_totals))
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
        left_y = None
        if y_codes is not None:
            left_y = count_codes(y_codes[y_rows], y_payload, len(uniques), self.n_codes)[present]
            left_y[nan_candidate] = 0
        return values, left, left_y


def _is_nan_array(values: np.ndarray) -> np.ndarray:
    if values.dtype.kind == "f":
        return np.isnan(values)
    return np.array([isinstance(v, float) and math.isnan(v) for v in values], dtype=bool)


def _totals(payload: np.ndarray, n_codes: int) -> np.ndarray:
    return count_codes(np.zeros(len(payload), dtype=np.int32), payload, 1, n_codes)[0]
