"""The native screen of the issue trees' and the EDA tree's split search: every candidate of one
column scored at once from the window kernels of ``vexo_lanthor.kernels.sweep``.

The screen answers only where its scores follow the trees' own arithmetic up to
rounding: the four built-in association measures (and ``ks_2samp`` for the EDA
tree) on NaN-free numeric or coded columns, numeric split columns.  The trees
(``_recursive_tree.screened_scores``) rescore the candidates near each column's
best on their own path, so rounding never picks a split.
"""

from __future__ import annotations

import weakref
from typing import Optional

import numpy as np
import pandas as pd
from scipy.stats import ks_2samp

from vexo_lanthor.core.measures._builtin import builtin_measure_name
from vexo_lanthor.kernels import association
from vexo_lanthor.kernels.sweep import (
    ISSUE_NATIVE_AVAILABLE,
    KSTables,
    window_code_counts,
    window_first_rows,
    window_ks,
    window_pearson,
    window_rank_sums,
)

__all__ = ["issue_column_scores"]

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

    name = builtin_measure_name(getattr(tree, "score_measure", None))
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
