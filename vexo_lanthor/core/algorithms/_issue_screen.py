"""The native screen of the issue trees' and the EDA tree's split search: every candidate of one
column scored at once from the window kernels of ``vexo_lanthor.kernels.sweep``.

The screen answers only where its scores follow the trees' own arithmetic up to
rounding: the four built-in association measures (and ``ks_2samp`` for the EDA
tree) on NaN-free numeric or coded columns, numeric split columns.  The trees
(``_recursive_tree.screened_scores``) rescore the candidates near each column's
best on their own path, so rounding never picks a split: "near" is the relative
tolerance plus every value's margin, which holds the measures' rounding in
absolute terms too (scores of about zero, differences of nearly equal values).
"""

from __future__ import annotations

import math
import weakref
from typing import Any, Optional

import numpy as np
import pandas as pd
import scipy.stats._stats_py as _scipy_stats
import xxhash
from scipy.stats import ks_2samp

from vexo_lanthor._ks_bounds import massart_cap
from vexo_lanthor.core.algorithms._node_values import as_array, category_blocks, rescored
from vexo_lanthor.core.measures._builtin import builtin_measure_name
from vexo_lanthor.kernels import association
from vexo_lanthor.kernels.sweep import (
    ISSUE_NATIVE_AVAILABLE,
    KSTables,
    node_distinct,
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
        memo: dict = {}

        def forget(_gone, memo=memo):
            # A table or target that is gone takes its memo with it at once (not when the next table comes).
            memo.clear()

        self.x_ref = weakref.ref(x, forget) if _weakrefable(x) else (lambda: x)
        self.y_ref = weakref.ref(y, forget) if _weakrefable(y) else (lambda: y)
        self.with_target = y is not None
        self.memo = memo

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
    """Check the memos against the table once per build of a tree, at its root.

    Trees on one table share its argsorts, but a caller may change the table
    in place between two trees, also through the very buffer a memo reads (a
    float64 column is kept as a view of it, not a copy).  A numeric column's
    memo and argsort are kept only where the column's values are those they
    were made from, by a digest of every value taken when they were made;
    memos of other columns, and every memo tied to the target, are made anew
    for each tree.
    """
    if getattr(tree, "depth", 0) != 0:
        return
    checked = _checked_root[0]
    build = getattr(tree, "builds", 0)
    # Once per build, not per tree object: a tree built again may meet values written since.
    if checked is not None and checked[0]() is tree and checked[1] == build:
        return
    _checked_root[0] = (weakref.ref(tree), build)
    table = _table_data(tree, False)
    for key in list(table.memo):
        if key not in table.memo:
            continue
        if key[0] == "split":
            made_from, fresh = table.memo.get(("split digest", key[1])), _split_numbers(tree.x.iloc[:, key[1]])
            if table.memo[key] is not None and fresh is not None and made_from == _digest(fresh):
                table.memo[key] = fresh
                continue
            for derived in (key, ("split digest", key[1]), ("argsort", key[1])):
                table.memo.pop(derived, None)
        elif key[0] not in ("argsort", "split digest"):
            table.memo.pop(key)
    _table_data(tree).memo.clear()


def _digest(numbers: np.ndarray) -> int:
    """A 128-bit digest of every value of a float64 column (its bytes): equal digests, equal values."""
    return xxhash.xxh3_128_intdigest(memoryview(np.ascontiguousarray(numbers)).cast("B"))


def _plain_array(values) -> np.ndarray:
    return values.to_numpy() if isinstance(values, (pd.Series, pd.Index)) else np.asarray(values)


def _split_numbers(column) -> Optional[np.ndarray]:
    """A split column as float64 when comparing it with a float threshold is the same as comparing its numbers.

    A float64 column laid out in one run is read in place (a read-only view, no copy)."""
    values = _plain_array(column)
    if values.dtype.kind not in "biuf" or (values.dtype.kind == "f" and values.dtype.itemsize > 8):
        return None
    if values.dtype == np.float64 and values.ndim == 1 and values.flags.c_contiguous:
        view = values.view()
        view.flags.writeable = False
        return view
    numbers = values.astype(np.float64)
    if values.dtype.kind in "iu" and len(numbers) and np.abs(numbers).max() > _EXACT_FLOAT_INT:
        return None
    return numbers


def _measure_numbers(values) -> Optional[np.ndarray]:
    """Finite numbers of a moderate range (squares neither under- nor overflow), else None."""
    return association.sum_numbers(_plain_array(values))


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


def column_floats(tree, col: int) -> Optional[np.ndarray]:
    """Column ``col`` of the tree's table as float64 (see ``_split_numbers``), or None: one array per
    table, which the trees' quantiles and the screen's split sweeps both read."""
    _check_memos(tree)
    table = _table_data(tree, False)

    def make():
        numbers = _split_numbers(tree.x.iloc[:, col])
        if numbers is not None:
            # What the numbers (and the argsort made of them) were made from, for a later tree's check.
            table.memo[("split digest", col)] = _digest(numbers)
        return numbers

    return table.get(("split", col), make)


def column_codes(tree, col: int) -> tuple[np.ndarray, np.ndarray]:
    """``pandas.factorize`` of column ``col``'s values (``to_numpy``), its codes in as few bits as hold them:
    one coding per table, which the trees' category lists and the screen's category sweeps both read.
    The caller has checked that the values are plainly hashable."""
    _check_memos(tree)

    def make():
        codes, uniques = pd.factorize(_plain_array(tree.x.iloc[:, col]))
        return _narrow_codes(codes, len(uniques)), uniques

    return _table_data(tree, False).get(("factorized", col), make)


class ScreenedScores(list):
    """Screened scores of a column's candidates.

    ``exact``: the scores are the trees' own, bit for bit (nothing to rescore),
    or per candidate whether its score is.
    ``margins``: per candidate, how far the trees' own arithmetic may lie from
    the screened score beyond the relative tolerance (the measures' rounding of
    a large common offset); None for none.
    """

    def __init__(self, scores, exact=False, margins: Optional[np.ndarray] = None):
        super().__init__(scores)
        self.exact = exact
        self.margins = margins


# The unit roundoff of float64.
_EPS = np.finfo(np.float64).eps / 2


def _pearson_margins(sums: np.ndarray) -> np.ndarray:
    """How far ``pearsons`` computed on the raw values may lie from the value of the sums, per set of sums.

    The measure centres on a mean summed from the raw values; a mean off by
    d moves the coefficient by about (d_a / s_a)(d_b / s_b) + ((d_a / s_a)^2 +
    (d_b / s_b)^2) / 2 (s the standard deviation).  d is bounded by
    eps log2(n) max|value|, so only values far from zero next to their spread
    (epoch milliseconds) get a margin that counts.
    """
    n = np.maximum(sums[..., association.N], 1.0)
    terms = []
    for low, high, m2 in ((association.MIN_A, association.MAX_A, association.M2A),
                          (association.MIN_B, association.MAX_B, association.M2B)):
        magnitude = np.maximum(np.abs(sums[..., low]), np.abs(sums[..., high]))
        with np.errstate(divide="ignore", invalid="ignore"):
            spread = np.sqrt(sums[..., m2] / n)
            terms.append(np.where(spread > 0, _EPS * (np.log2(n) + 2.0) * magnitude / spread, 0.0))
    q = terms[0] + terms[1]
    return np.where(np.isfinite(q), 4.0 * q * q, np.inf)


def _rounding_margins(values: np.ndarray, rows: np.ndarray) -> np.ndarray:
    """How far the measure's own arithmetic may round away from a screened value, whatever its size.

    The four measures lie in [-1, 1] and both paths reach them through sums
    over the window's rows, in different orders: each value may differ by up to
    about (rows + a few operations) units of roundoff, however small the value
    itself.  The relative tolerance covers that only for values far from zero;
    a correlation tree's difference of two nearly equal values (or a value of
    about zero) is nothing but that rounding.
    """
    return np.where(np.isnan(values), 0.0, _EPS * (np.asarray(rows, dtype=np.float64) + 16.0))


def _side_values(name: str, first, second, data: _TableData, keys, order, windows, group, n_groups):
    """Per window and group: ``measure(first, second)`` over the window's rows of the group and its
    margin (see ``ScreenedScores``), or None."""
    found = _measure_values(name, first, second, data, keys, order, windows, group, n_groups)
    if found is None:
        return None
    values, margins, rows = found
    return values, margins + _rounding_margins(values, rows)


def _measure_values(name: str, first, second, data: _TableData, keys, order, windows, group, n_groups):
    """Per window and group: the measure's value, its margin for a large common offset, its row count."""
    if name in ("pearsons", "pointbiserial"):
        a = data.get(("numbers", keys[0]), lambda: _measure_numbers(first))
        b = data.get(("numbers", keys[1]), lambda: _measure_numbers(second))
        if a is None or b is None:
            return None
        sums = window_pearson(order, windows, group, n_groups, a, b)[0]
        return association.pearson_values(sums), _pearson_margins(sums), sums[..., association.N]
    if name == "cramersv":
        a = data.get(("codes", keys[0]), lambda: _measure_codes(first))
        b = data.get(("codes", keys[1]), lambda: _measure_codes(second))
        if a is None or b is None:
            return None
        tables = window_code_counts(order, windows, group, n_groups, a[0], a[1], b[0], b[1])[0]
        lengths = tables.sum(axis=(-2, -1))
        values = association.cramersv_values(tables, lengths)
        return values, np.zeros(values.shape), lengths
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
        lengths = counts.sum(axis=-1)
        values = association.rankbiserial_values(u, counts, first_rows, lengths)
        return values, np.zeros(values.shape), lengths
    return None


# Below this share of the table a node sorts its own values rather than filter the table's order.
_OWN_SORT_SHARE = 1 / 16


def _node_order(tree, col: int, numbers: np.ndarray) -> np.ndarray:
    """The node's rows in split order (NaN values last, ties by row): from the column's one argsort
    over the table, or for a small node from its own values."""
    return _stable_node_order(tree, ("argsort", col), numbers)


def _stable_node_order(tree, key, keys: np.ndarray) -> np.ndarray:
    rows = tree._rows
    # Keys of 16 bits or fewer (category codes) sort by radix in one pass over the node's own keys:
    # no order over the table is kept for them.
    if len(rows) < _OWN_SORT_SHARE * len(keys) or (keys.dtype.kind in "iu" and keys.dtype.itemsize <= 2):
        return rows[np.argsort(keys[rows], kind="stable")]
    everything = _table_data(tree, False).get(key, lambda: _compact(np.argsort(keys, kind="stable")))
    return everything[tree.mask[everything]].astype(np.int64, copy=False)


def _narrow_codes(codes: np.ndarray, n_codes: int) -> np.ndarray:
    """Codes -1 .. ``n_codes`` - 1 (and the key ``n_codes``) in the fewest bits of 8, 16 and 32 that hold them."""
    for dtype in (np.int8, np.int16, np.int32):
        if n_codes < np.iinfo(dtype).max:
            return codes.astype(dtype)
    return codes


def _compact(positions: np.ndarray) -> np.ndarray:
    """Row positions (or codes) kept for the table's life in 32 bits where they fit: half the memory."""
    if len(positions) and -(2**31) <= positions.min() and positions.max() < 2**31:
        return positions.astype(np.int32)
    return positions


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


def _threshold_sides(tree, col: int, candidates) -> Optional[tuple[np.ndarray, np.ndarray, np.ndarray]]:
    """The node's rows in split order ``[1, n]``, the left then right windows of every threshold,
    and which thresholds leave a side of fewer than two rows; None for a column the screen cannot
    compare as numbers."""
    numbers = column_floats(tree, col)
    if numbers is None:
        return None
    order = _node_order(tree, col, numbers)[None]
    windows, _ = _threshold_windows(numbers, order[0], candidates)
    m = len(candidates)
    sizes = windows[0, :, 1] - windows[0, :, 0]
    return order, windows, (sizes[:m] < 2) | (sizes[m:] < 2)


def _groups(tree) -> Optional[np.ndarray]:
    """0 for privileged rows, 1 for unprivileged ones, -1 for the others; None when a row is in both."""
    priv, unpriv = tree._group_flags()
    if np.any(priv & unpriv):
        return None
    return np.where(priv, 0, np.where(unpriv, 1, -1)).astype(np.int32)


def _measure_roles(tree, feature_first: bool):
    """The score feature's and the target's columns in the measure's argument order, with their memo keys."""
    feature = tree.x.iloc[:, tree.score_feature_idx]
    if feature_first:
        return (feature, tree.y), (("x", tree.score_feature_idx), "y")
    return (tree.y, feature), ("y", ("x", tree.score_feature_idx))


# A tree says how it is screened by its class attribute ``screen_family``: "eda" for the EDA tree,
# "skew", "correlation" or "proxy" for the built-in issue trees, "issue" for another issue tree.
_ISSUE_FAMILIES = ("skew", "correlation", "proxy")


def _screen_family(tree) -> Optional[str]:
    return getattr(type(tree), "screen_family", None)


def _is_issue_tree(tree) -> bool:
    return _screen_family(tree) in ("issue", *_ISSUE_FAMILIES)


def _issue_family(tree) -> Optional[str]:
    family = _screen_family(tree)
    return family if family in _ISSUE_FAMILIES else None


def _measure_setting(tree):
    """(measure name, argument columns, memo keys) of a proxy or correlation tree's built-in measure, or None."""
    def make():
        name = builtin_measure_name(getattr(tree, "score_measure", None))
        if name not in ("pearsons", "pointbiserial", "cramersv", "rankbiserial"):
            return None
        # The trees' categorical-first order: the score feature's kind decides.
        feature_first = tree.x.columns[tree.score_feature_idx] in list(tree.categorical)
        roles, keys = _measure_roles(tree, feature_first)
        return name, roles, keys

    # One tree measures every node alike.
    return _table_data(tree).get("measure setting", make)


def _side_scores(tree, family: str, order: np.ndarray, windows: np.ndarray):
    """Per window: the side value the proxy or correlation tree's scorer takes (NaN where it takes
    none: undefined measure or too few rows) and its margin; None when the screen cannot tell."""
    setting = _measure_setting(tree)
    if setting is None:
        return None
    name, (first, second), keys = setting
    data = _table_data(tree)
    sizes = windows[0, :, 1] - windows[0, :, 0]
    if family == "correlation":
        group = data.get("groups", lambda: _groups(tree))
        if group is None:
            return None
        found = _side_values(name, first, second, data, keys, order, windows, group, 2)
        if found is None:
            return None
        values, margins = found
        side = np.abs(values[:, 0] - values[:, 1])
        margin = margins[:, 0] + margins[:, 1]
        counted = sizes >= tree.min_samples
    else:
        group = data.get("all rows", lambda: np.zeros(len(tree.x), dtype=np.int32))
        found = _side_values(name, first, second, data, keys, order, windows, group, 1)
        if found is None:
            return None
        values, margins = found
        side = np.abs(values[:, 0])
        margin = margins[:, 0]
        counted = sizes > tree.min_samples
    return np.where(counted, side, np.nan), np.where(counted, margin, 0.0)


def _skew_values(counts: np.ndarray) -> np.ndarray:
    """``skew`` of every row of counts: |unprivileged positive rate - privileged positive rate|,
    an empty group's rate 0.0 (the same divisions as the tree's scorer)."""
    counts = counts.astype(np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        priv = np.where(counts[..., 0] > 0, counts[..., 1] / counts[..., 0], 0.0)
        unpriv = np.where(counts[..., 2] > 0, counts[..., 3] / counts[..., 2], 0.0)
    return np.abs(unpriv - priv)


def _issue_scores(tree, col: int, candidates) -> Optional[ScreenedScores]:
    """Screened scores of a continuous column's thresholds in an issue tree."""
    family = _issue_family(tree)
    if family is None:
        return None
    found = _threshold_sides(tree, col, candidates)
    if found is None:
        return None
    order, windows, small = found
    m = len(candidates)

    if family == "skew":
        # Counts and rates are exact: the scores are the scorer's own.
        cumulative = np.vstack([np.zeros((1, 4), dtype=np.int64), np.cumsum(_skew_rows(tree, order[0]), axis=0)])
        skews = _skew_values(cumulative[windows[0, :, 1]] - cumulative[windows[0, :, 0]])
        return ScreenedScores([max(skews[m + j], max(skews[j], 0.0)) for j in range(m)], exact=True)

    found = _side_scores(tree, family, order, windows)
    if found is None:
        return None
    side, margin = found
    # A candidate with no side the scorer counts scores 0.0 on its path too.
    unused = np.isnan(side[:m]) & np.isnan(side[m:])
    side = np.where(np.isnan(side), 0.0, side)
    scores = np.maximum(side[:m], side[m:])
    margins = np.maximum(margin[:m], margin[m:])
    return ScreenedScores([0.0 if small[j] else float(scores[j]) for j in range(m)], exact=small | unused,
                          margins=np.where(small, 0.0, margins))


def _skew_rows(tree, rows: np.ndarray) -> np.ndarray:
    """Per row of ``rows``: [privileged, privileged positive, unprivileged, unprivileged positive] as 0/1."""
    priv, unpriv = (flags[rows] for flags in tree._group_flags())
    positive = tree._positive_flags()[rows]
    return np.stack([priv, priv & positive, unpriv, unpriv & positive], axis=1).astype(np.int64)


def _issue_category_score(tree, col: int, items: list) -> Optional[ScreenedScores]:
    """The exact score of an issue tree's categorical split: every category side scored from one
    pass over the node (counts per category, or window sums per category block), the sides near
    the best scored again by the tree's own measure."""
    family = _issue_family(tree)
    blocks = category_blocks(tree, col, items)
    if family is None or blocks is None:
        return None
    positions, starts, ends = blocks
    sizes = ends - starts
    if family == "skew":
        # Blocks follow one another in item order after the rows of missing values, which are in none.
        item_of = np.concatenate([np.full(len(positions) - int(sizes.sum()), -1), np.repeat(np.arange(len(items)),
                                                                                           sizes)])
        counts = _skew_counts_by(tree, tree._rows[positions], item_of, len(items))
        skews = _skew_values(counts)
        return ScreenedScores([max(0.0, float(skews.max(initial=0.0)))], exact=True)

    # Only sides the scorer counts are looked at (more than min_samples rows for the proxy tree,
    # at least min_samples for the correlation tree); with high-cardinality columns most are not.
    counted = sizes > tree.min_samples if family == "proxy" else sizes >= tree.min_samples
    wanted = np.flatnonzero(counted & (sizes > 0))
    if not len(wanted):
        return ScreenedScores([0.0], exact=True)
    order = tree._rows[positions][None]
    windows = np.stack([starts[wanted], ends[wanted]], axis=1)[None].astype(np.int64)
    found = _side_scores(tree, family, order, windows)
    if found is None:
        return None
    side, margin = found
    best = 0.0
    exact_side = _exact_side(tree, family)
    for i in rescored(side, margin):
        item = wanted[i]
        value = exact_side(positions[starts[item]: ends[item]])
        if math.isnan(value):
            # The screen saw a value where the measure has none: let the scorer decide.
            return None
        best = max(value, best)
    return ScreenedScores([best], exact=True)


def _skew_counts_by(tree, rows: np.ndarray, codes: np.ndarray, n_codes: int) -> np.ndarray:
    """Per code: [privileged rows, their positives, unprivileged rows, their positives] among ``rows``."""
    flags = _skew_rows(tree, rows).astype(bool) & (codes >= 0)[:, None]
    return np.stack([np.bincount(codes[flags[:, k]], minlength=n_codes) for k in range(4)], axis=1)


def _exact_side(tree, family: str):
    """The tree's own value of one categorical side (its node positions, ascending)."""
    feature = as_array(tree._node_column(tree.score_feature_idx))
    targets = tree._node_targets()
    if family == "proxy":
        return lambda p: tree._measure(feature[p], targets[p], tree.score_feature)
    priv, unpriv = (flags[tree._rows] for flags in tree._group_flags())

    def correlation_side(p):
        first, second = p[priv[p]], p[unpriv[p]]
        return abs(tree._coefficient(feature[first], targets[first]) - tree._coefficient(feature[second],
                                                                                            targets[second]))

    return correlation_side


# ---------------------------------------------------------------------------------------------- EDA tree


def _eda_scores(tree, col: int, kind: str, candidates) -> Optional[ScreenedScores]:
    """The EDA tree's split scores with ``ks_2samp``: the statistic is the kernel's, bit for bit
    scipy's, so the scores are the tree's own; with a counted distance (``register_counted_distance``)
    the sides' distances from their target counts."""
    counted = _counted(tree)
    if counted is not None:
        return _counted_eda_scores(tree, counted, col, kind, candidates)
    if tree.distance_metric is not ks_2samp:
        return None
    data = _table_data(tree)
    target = data.get(("numbers", "y"), lambda: _measure_numbers(tree.y))
    if target is None:
        return None
    tables = data.get("ks tables", lambda: KSTables(target))
    slots = _node_slots(tree, data, target, tables)
    if kind == "continuous":
        found = _threshold_sides(tree, col, candidates)
        if found is None:
            return None
        order, windows, small = found
        m = len(candidates)
        # Each right side is the left side's complement among the rows holding a value (the order puts the
        # rows missing one last), so one pass over the left windows measures both: the kernel's complement
        # is counted as the right window itself would be, bit for bit, at half the passes over the slots.
        # A missing candidate's two sides hold no row.
        present_rows = int(windows[0, m:, 1].max()) if m else 0
        sides = _ordered_window_ks(order[0], windows[:, :m], target, True, slots, _identity_rows(tree),
                                   total=present_rows)[0]
        sides[np.isnan(np.asarray(candidates, dtype=np.float64)), 1] = np.nan
        return ScreenedScores([0.0 if small[j] else _fold(sides[j]) for j in range(m)], exact=True)
    return _eda_category_scores(tree, col, candidates, target, tables, slots)


def _identity_rows(tree) -> np.ndarray:
    """0 .. the table's rows - 1 as int64, made once per table (read only)."""
    def make():
        rows = np.arange(len(tree.x.index), dtype=np.int64)
        rows.flags.writeable = False
        return rows

    return _table_data(tree, False).get("identity rows", make)


def _ordered_window_ks(order: np.ndarray, windows: np.ndarray, target: np.ndarray, with_complement: bool,
                       slots: tuple, identity: np.ndarray, total: Optional[int] = None) -> np.ndarray:
    """``window_ks`` over the node's rows in ``order``, every window of the order's whole length (or of its
    first ``total`` rows, the complements' too).

    The rows' slots are gathered in split order first, so the kernel's moving window reads
    them one after another rather than all over the table.  ``identity``: `_identity_rows` of the tree, whose
    first rows number the gathered ones (one array for every search, not one a column).
    """
    ordered, values = slots[0][order], target[order]
    return window_ks(identity[:len(order)][None], windows, values, values,
                     np.array([len(order) if total is None else total]), with_complement,
                     slots=(ordered, slots[1], slots[2]))


def _node_slots(tree, data: _TableData, target: np.ndarray, tables: KSTables) -> tuple:
    """``tables.node_slots`` of the node's rows, made once per node (the last node asked for is kept)."""
    kept = data.memo.get("node slots")
    if kept is not None and kept[0]() is tree:
        return kept[1]
    slots = tables.node_slots(target, tree._rows)
    data.memo["node slots"] = (weakref.ref(tree), slots)
    return slots


def _fold(distances) -> float:
    """The tree's fold of its side distances: a side replaces the score unless the score is larger."""
    split_score = 0.0
    for distance in distances:
        if not split_score > distance:
            split_score = float(distance)
    return split_score


def _eda_category_scores(tree, col: int, candidates, target: np.ndarray, tables: KSTables, slots: tuple):
    """Scores of every category of a column: its rows against the rest of the node.

    Large categories go through the window kernel, both sides at once.  A small
    category's own side is measured from its rows alone (``block_ks``), and the
    side of the rest (nearly the whole node) only where it can matter: its
    distance lies within s / (n - s) of the node's own (s the category's rows,
    n the node's), so below a category's distance that exceeds that bound it
    cannot change the score.
    """
    found = _category_windows(tree, col, candidates)
    if found is None:
        return None
    order, lo, hi = found
    n = len(order)
    sizes = hi - lo
    scores = np.zeros(len(candidates))
    eligible = (sizes >= 2) & (n - sizes >= 2)
    # A window of the kernel costs a pass over the node's distinct values; a block of its own
    # values costs a sort of them.
    small = np.flatnonzero(eligible & (sizes * _BLOCK_SHARE < len(slots[1])))
    unsettled = [np.flatnonzero(eligible & ~(sizes * _BLOCK_SHARE < len(slots[1])))]
    if len(small):
        own = block_ks(target, tables, order, lo[small], hi[small])
        whole = _ordered_window_ks(order, np.array([[[0, n]]], dtype=np.int64), target, False, slots,
                                   _identity_rows(tree))[0, 0, 0]
        bound = whole + sizes[small] / (n - sizes[small]).astype(np.float64) + 1e-12
        scores[small] = own
        unsettled.append(small[~(own > bound)])
    chosen = np.sort(np.concatenate(unsettled))
    if len(chosen):
        windows = np.stack([lo[chosen], hi[chosen]], axis=1)[None].astype(np.int64)
        sides = _ordered_window_ks(order, windows, target, True, slots, _identity_rows(tree))[0]
        scores[chosen] = [_fold(pair) for pair in sides]
    return ScreenedScores(scores.tolist(), exact=True)


def _category_windows(tree, col: int, candidates) -> Optional[tuple[np.ndarray, np.ndarray, np.ndarray]]:
    """The node's rows ordered by their category of column ``col`` (missing values last), and each
    candidate's block ``order[lo:hi]`` of the rows equal to it (empty for a value the column lacks)."""
    table = _table_data(tree, False)
    coded = table.get(("split codes", col), lambda: _split_codes(tree, col))
    if coded is None:
        return None
    codes, uniques = coded
    # Missing values sort last (without any, the codes are their own keys).
    sort_keys = table.get(("code keys", col), lambda: codes if not (codes < 0).any() else
                          np.where(codes < 0, len(uniques), codes).astype(codes.dtype))
    order = _stable_node_order(tree, ("code argsort", col), sort_keys)
    node_codes = codes[order]
    # One start per code, the end of the last block twice (a column without values has no code).
    starts = np.searchsorted(np.where(node_codes < 0, len(uniques), node_codes), np.arange(len(uniques) + 2))
    wanted = _candidate_codes(table, col, uniques, candidates)
    lo = np.where(wanted >= 0, starts[np.maximum(wanted, 0)], 0)
    hi = np.where(wanted >= 0, starts[np.maximum(wanted, 0) + 1], 0)
    return order, lo, hi


def _candidate_codes(table: _TableData, col: int, uniques: pd.Index, candidates) -> np.ndarray:
    """Each candidate's code among ``uniques`` (-1: none), by ``get_indexer``; for text and integer
    categories by a lookup kept per column (equal keys hash alike there, and missing values, which
    factorize codes -1, are no key)."""
    lookup = table.get(("code lookup", col), lambda: _code_lookup(uniques))
    if lookup is None:
        return np.asarray(uniques.get_indexer(pd.Index(list(candidates), dtype=object)))
    try:
        return np.fromiter((lookup.get(value, -1) for value in candidates), dtype=np.int64, count=len(candidates))
    except TypeError:  # an unhashable candidate
        return np.asarray(uniques.get_indexer(pd.Index(list(candidates), dtype=object)))


def _code_lookup(uniques: pd.Index) -> Optional[dict]:
    if uniques.inferred_type not in ("string", "integer"):
        return None
    return {value: code for code, value in enumerate(uniques.tolist())}


# Categories holding fewer rows than the node's distinct target values over this are measured
# from their own rows.
_BLOCK_SHARE = 32


def block_ks(values: np.ndarray, tables: KSTables, order: np.ndarray, lo: np.ndarray, hi: np.ndarray) -> np.ndarray:
    """``ks_2samp(all values, values[order[lo:hi]]).statistic`` of every non-empty block, as the window
    kernel computes it, bit for bit, from the block's own values.

    Between two neighbouring values of a block its empirical CDF is flat while
    the CDF of all values rises, so the difference is largest just below the
    next block value and smallest at the block value: the kernel's evaluation
    at every node value keeps its extremes at the block's values.
    """
    sizes = (hi - lo).astype(np.int64)
    total = int(sizes.sum())
    offsets = np.cumsum(sizes) - sizes
    block = np.repeat(np.arange(len(sizes)), sizes)
    start = np.repeat(offsets, sizes)
    positions = np.arange(total) - start + np.repeat(lo, sizes)
    v = values[order[positions]]
    v = np.sort(v) if len(sizes) == 1 else v[np.lexsort((v, block))]
    first = np.ones(total, dtype=bool)
    first[1:] = (v[1:] != v[:-1]) | (block[1:] != block[:-1])
    last = np.ones(total, dtype=bool)
    last[:-1] = first[1:]
    index = np.arange(total) - start
    n = np.repeat(sizes, sizes)
    step = 1.0 / n.astype(np.float64)

    def cdf_at(k):
        # numpy.linspace(0, 1, n + 1)[k], as the kernel takes it.
        return np.where(k == n, 1.0, k.astype(np.float64) * step)

    below = tables.cdf[np.searchsorted(tables.sorted_all, v, side="left")] - cdf_at(index)
    at = tables.cdf[np.searchsorted(tables.sorted_all, v, side="right")] - cdf_at(index + 1)
    highest = np.maximum.reduceat(np.maximum(np.where(first, below, -np.inf), np.where(last, at, -np.inf)), offsets)
    lowest = np.minimum.reduceat(np.minimum(np.where(first, below, np.inf), np.where(last, at, np.inf)), offsets)
    clipped = np.minimum(np.maximum(-lowest, 0.0), 1.0)
    return np.where(clipped > highest, clipped, highest)


def rows_ks(values: np.ndarray, tables: KSTables, rows: np.ndarray) -> np.float64:
    """``block_ks`` of the one block ``rows`` (not empty), bit for bit, from its sorted values and their
    distinct runs: the extremes lie at a run's first row (below its value) and last row (at it), so
    only those are looked up, not every row of the block.  Where the tables hold the ranks of these
    values, the runs and their CDFs are read from the rows' ranks instead of sorting and looking up."""
    n = len(rows)
    step = 1.0 / np.float64(n)

    def cdf_at(k):
        # numpy.linspace(0, 1, n + 1)[k], as block_ks takes it.
        return np.where(k == n, 1.0, k.astype(np.float64) * step)

    ranked = tables.ranks(values)
    if ranked is not None:
        # The runs of equal values from the rows' ranks among all values: their counts give where each starts.
        kept, counts = node_distinct(ranked[0][rows], len(ranked[1]), counts=True)
        ends = np.cumsum(counts, dtype=np.int64)
        below = ranked[1][kept] - cdf_at(ends - counts)
        at = ranked[2][kept] - cdf_at(ends)
    else:
        v = values[rows]
        v.sort()
        firsts = np.flatnonzero(v[1:] != v[:-1]) + 1
        firsts = np.concatenate([np.zeros(1, dtype=firsts.dtype), firsts])
        lasts = np.append(firsts[1:], n) - 1
        distinct = v[firsts]
        del v
        below = tables.cdf[np.searchsorted(tables.sorted_all, distinct, side="left")] - cdf_at(firsts)
        at = tables.cdf[np.searchsorted(tables.sorted_all, distinct, side="right")] - cdf_at(lasts + 1)
    highest = np.maximum(below.max(), at.max())
    lowest = np.minimum(below.min(), at.min())
    clipped = np.minimum(np.maximum(-lowest, 0.0), 1.0)
    return np.where(clipped > highest, clipped, highest)[()]


def _split_codes(tree, col: int) -> Optional[tuple[np.ndarray, pd.Index]]:
    """Codes of a categorical split column by ``==`` (pandas factorize; missing values code -1), or None."""
    values = _plain_array(tree.x.iloc[:, col])
    if values.dtype.kind == "O":
        inferred = pd.api.types.infer_dtype(values, skipna=True)
        if inferred not in ("string", "integer", "boolean", "empty"):
            return None
    elif values.dtype.kind not in "biufU":
        return None
    codes, uniques = column_codes(tree, col)
    return codes, pd.Index(uniques, dtype=object)


# ---------------------------------------------------------------------------------------------- counted distances
#
# A distance metric whose value depends only on how many rows of each target member the two samples
# hold (the Hellinger distance of the bias EDA pipeline) declares how to compute it from counts.  The
# EDA tree then scores every candidate side of a column from one cumulative count table, where the
# metric would count both samples again per side, and draws the p-values of its nodes from the counts.

_COUNTED_DISTANCES: dict = {}


def register_counted_distance(metric, counted) -> None:
    """Declare that ``metric(a, b)`` is ``counted``'s (see ``_HellingerOfCounts`` of the EDA pipeline):
    ``member_codes``, ``as_values``, ``distances``, ``test`` and ``skip_tests``."""
    _COUNTED_DISTANCES[metric] = counted


def _counted(tree):
    try:
        return _COUNTED_DISTANCES.get(getattr(tree, "distance_metric", None))
    except TypeError:  # an unhashable metric object
        return None


def _counted_target(tree, method: str = "test") -> Optional[tuple[Any, tuple[np.ndarray, int, np.ndarray]]]:
    """(the tree's counted distance, `_target_members`), or None where its distance is not counted, offers
    no ``method``, or its target's members cannot be coded."""
    counted = _counted(tree)
    if counted is None or not hasattr(counted, method):
        return None
    _check_memos(tree)
    members = _target_members(tree, counted)
    return None if members is None else (counted, members)


def _target_members(tree, counted) -> Optional[tuple[np.ndarray, int, np.ndarray]]:
    """(member code per row, member count, rows per member) of the tree's target, made once per tree."""

    def make():
        values = counted.as_values(tree.y)
        if values.ndim != 1:
            return None
        try:
            codes, k = counted.member_codes(values)
        except TypeError:  # unhashable values: the metric itself says so
            return None
        codes = np.asarray(codes, dtype=np.int64)
        return codes, int(k), np.bincount(codes, minlength=k).astype(np.int64)

    return _table_data(tree).get("member codes", make)


def _counted_eda_scores(tree, counted, col: int, kind: str, candidates) -> Optional[ScreenedScores]:
    """The EDA tree's split scores with a counted distance, each side against all rows as
    ``_score_masked_segment`` measures it; the tests the tree's scorers would run for their
    p-values (two per candidate with two sides of two rows or more) draw their seeds all the same."""
    members = _target_members(tree, counted)
    if members is None:
        return None
    codes, k, all_counts = members
    m = len(candidates)
    if kind == "continuous":
        found = _threshold_sides(tree, col, candidates)
        if found is None:
            return None
        order, windows, small = found
        order = order[0]
        lo, hi = windows[0, :, 0], windows[0, :, 1]
        counts = _cumulative_counts(codes[order], k)
        sides = counts[hi] - counts[lo]
        sizes = hi - lo
        eligible = ~small
        left, right, left_sizes, right_sizes = sides[:m], sides[m:], sizes[:m], sizes[m:]
    else:
        dtype = tree.x.iloc[:, col].dtype
        if isinstance(dtype, pd.api.extensions.ExtensionDtype) and getattr(dtype, "na_value", None) is pd.NA:
            return None  # pandas' NA has no place among the category windows: the plain path sides it
        found = _category_windows(tree, col, candidates)
        if found is None:
            return None
        order, lo, hi = found
        counts = _cumulative_counts(codes[order], k)
        left = counts[hi] - counts[lo]
        right = counts[-1][None, :] - left
        left_sizes = hi - lo
        right_sizes = len(order) - left_sizes
        eligible = (left_sizes >= 2) & (right_sizes >= 2)
    chosen = np.flatnonzero(eligible)
    scores = np.zeros(m)
    if len(chosen):
        n_all = len(codes)
        left_distances = counted.distances(all_counts, n_all, left[chosen], left_sizes[chosen])
        right_distances = counted.distances(all_counts, n_all, right[chosen], right_sizes[chosen])
        scores[chosen] = [_fold(pair) for pair in zip(left_distances, right_distances)]
    counted.skip_tests(2 * len(chosen))
    return ScreenedScores(scores.tolist(), exact=True)


def _cumulative_counts(codes: np.ndarray, k: int) -> np.ndarray:
    """``[len(codes) + 1, k]``: row i holds the rows per member among ``codes[:i]``."""
    table = np.zeros((len(codes) + 1, k), dtype=np.int64)
    table[np.arange(1, len(codes) + 1), codes] = 1
    return np.cumsum(table, axis=0)


def counted_members(tree):
    """(counted distance, (member code per row, member count, rows per member)) of an EDA tree whose distance
    is counted (``register_counted_distance``), or None where its splits are scored some other way."""
    if not ISSUE_NATIVE_AVAILABLE or _screen_family(tree) != "eda" or not tree.number_of_samples:
        return None
    counted = _counted(tree)
    if counted is None:
        return None
    _check_memos(tree)
    members = _target_members(tree, counted)
    return None if members is None else (counted, members)


def split_numbers(tree, col: int) -> Optional[np.ndarray]:
    """Column ``col`` of the tree's table as the screen compares it with a threshold (float64), or None."""
    return column_floats(tree, col)


def split_codes(tree, col: int) -> Optional[tuple[np.ndarray, pd.Index]]:
    """Column ``col`` of the tree's table as the screen's category codes (see ``_split_codes``), or None."""
    return _table_data(tree, False).get(("split codes", col), lambda: _split_codes(tree, col))


def counted_side_scores(counted, members, left: np.ndarray, left_sizes: np.ndarray, right: np.ndarray,
                        right_sizes: np.ndarray) -> np.ndarray:
    """The split scores ``_counted_eda_scores`` gives candidates whose sides all hold two rows or more: each
    side's distance to all rows from its member counts (``left`` and ``right``, one row per candidate), folded
    as the tree folds them.  The caller skips the two tests per candidate that the tree's scorers would run."""
    codes, _, all_counts = members
    if not len(left):
        return np.zeros(0)
    # Both sides in one call: each row's distance depends on that row alone.
    both = np.asarray(counted.distances(all_counts, len(codes), np.concatenate([left, right]),
                                        np.concatenate([left_sizes, right_sizes])), dtype=np.float64)
    left_distances, right_distances = both[: len(left)], both[len(left):]
    # `_fold` of every pair at once: a side replaces the score unless the score is larger (NaN replaces it).
    first = np.where(0.0 > left_distances, 0.0, left_distances)
    return np.where(first > right_distances, first, right_distances)


def exact_counted(tree, rows: np.ndarray, outer: Optional[np.ndarray] = None, kept: Optional[dict] = None):
    """``distance_metric(y[outer], y[rows])`` (``outer`` None: all of ``y``) of a counted distance, from the
    target's member codes, or None where the metric itself must answer.  ``rows`` lie inside ``outer``;
    ``kept`` holds the counts of ``outer`` between calls that share it."""
    if not len(rows) or (outer is not None and not len(outer)):
        return None
    found = _counted_target(tree)
    if found is None:
        return None
    counted, (codes, k, all_counts) = found
    if outer is None:
        # Against every row: the longer sample is all of y (or, of equal length, the node's rows,
        # which are then all rows in table order); its members in their order of first appearance.
        p_counts, p_len = all_counts, len(codes)
        q_counts = np.bincount(codes[rows], minlength=k)
    else:
        kept = {} if kept is None else kept
        if "members" not in kept:
            outer_codes = codes[outer]
            present = pd.unique(outer_codes)
            kept["members"] = present, np.bincount(outer_codes, minlength=k)[present]
        present, p_counts = kept["members"]
        p_len = len(outer)
        q_counts = np.bincount(codes[rows], minlength=k)[present]
    return counted.test(p_counts, p_len, q_counts, len(rows), p_counts, p_len)


def deferred_counted(tree, rows: np.ndarray):
    """``exact_counted(tree, rows)`` with item 1 a callable that works the p-value out when called (its seed
    drawn now, as the test itself would draw it), or None (nothing drawn) where ``exact_counted`` must answer."""
    # The distance and the target's members, found once per tree (kept in its memo while it grows).
    memo = getattr(tree, "_memo", None)
    found = None if memo is None else memo.get("deferred counted")
    if found is None:
        found = _counted_target(tree, "deferred_test")
        if found is None:
            return None
        if memo is not None:
            memo["deferred counted"] = found
    if not len(rows):
        return None
    counted, (codes, k, all_counts) = found
    return counted.deferred_test(all_counts, len(codes), np.bincount(codes[rows], minlength=k), len(rows))


def counted_significances(tree, inner_rows: list, outer: np.ndarray, wanted: np.ndarray) -> Optional[np.ndarray]:
    """Item 1 of ``exact_counted(tree, rows, outer)`` for every ``rows`` of ``inner_rows`` whose ``wanted`` is set
    (NaN for the others), the tests' seeds drawn for every entry in order as those calls, or ``skip_tests``
    for the entries not wanted, would draw them; None (nothing drawn) where they must run one by one."""
    found = _counted_target(tree, "tests") if len(outer) else None
    if found is None:
        return None
    counted, (codes, k, _) = found
    outer_codes = codes[outer]
    present = pd.unique(outer_codes)
    p_counts = np.bincount(outer_codes, minlength=k)[present]
    sizes = np.array([len(rows) for rows in inner_rows], dtype=np.int64)
    wanted = np.asarray(wanted, dtype=bool)
    picked = np.flatnonzero(wanted)
    q_counts = np.zeros((len(inner_rows), len(present)), dtype=np.int64)
    if len(picked):
        # Every wanted entry's rows at once: member code per row, offset by the entry's position.
        joined = np.concatenate([inner_rows[i] for i in picked.tolist()])
        entry = np.repeat(np.arange(len(picked)), sizes[picked])
        table = np.bincount(entry * k + codes[joined], minlength=len(picked) * k).reshape(len(picked), k)
        q_counts[picked] = table[:, present]
    return counted.tests(p_counts, len(outer), q_counts, sizes, wanted)


# ---------------------------------------------------------------------------------------------- ks_2samp


# scipy's p-value of ks_2samp from its statistic and the sample sizes (the function ks_2samp calls).
KS_PROBABILITY = getattr(_scipy_stats, "_ks_2samp_prob", None)
# Above this many values in a sample ks_2samp's "auto" method takes the asymptotic p-value.
KS_EXACT_SIZE = 10000


def exact_ks(tree, rows: np.ndarray, first: Optional[np.ndarray] = None, kept: Optional[dict] = None,
             threshold: Optional[float] = None, deferred: bool = False, bound_exact: bool = False):
    """``ks_2samp(y[first], y[rows])`` (``first`` None: all of ``y``) as the tree reads it, item 0
    and item 1, bit for bit, or None where ``ks_2samp`` itself must answer.

    The statistic comes from the samples' sorted values (``block_ks``), the p-value from the
    function scipy's ``ks_2samp`` computes it with; ``kept`` holds the first sample's sorted
    values between calls that share it.

    ``deferred``: item 1 is a function that computes the p-value when called.

    ``bound_exact``: with ``threshold``, where scipy computes the exact p-value, item 1 may be
    the cap `_ks_exact_bound` on it when that cap is at most half the threshold.

    ``threshold``: the caller only compares the p-value with it.  Where scipy takes the
    asymptotic distribution (a sample over 10,000 values), whose survival function Massart's
    bound 2 exp(-2 n d^2) caps, and that bound is at most half the threshold, item 1 is the
    bound rather than the p-value (which can take seconds near 1e-30): both lie below the threshold.
    """
    if tree.distance_metric is not ks_2samp or KS_PROBABILITY is None or not len(rows):
        return None
    _check_memos(tree)
    values = _table_data(tree).get("ks values", lambda: _ks_values(tree.y))
    if values is None:
        return None
    if first is None:
        tables = _table_data(tree).get("ks tables", lambda: KSTables(values))
    else:
        if not len(first):
            return None
        kept = {} if kept is None else kept
        if "tables" not in kept:
            kept["tables"] = KSTables(values[first])
        tables = kept["tables"]
    statistic = rows_ks(values, tables, rows)
    bound = _ks_asymptotic_bound(float(statistic), len(tables.sorted_all), len(rows))
    if bound is None and bound_exact:
        bound = _ks_exact_bound(float(statistic), len(tables.sorted_all), len(rows))
    if threshold is not None and bound is not None and bound <= threshold / 2:
        return np.asarray(statistic, dtype=np.float64)[()], bound
    n1, n2 = len(tables.sorted_all), len(rows)

    def probability():
        value = KS_PROBABILITY(np.asarray(statistic), n1, n2, "auto", KS_EXACT_SIZE, "two-sided")
        return np.asarray(value, dtype=np.float64)[()]

    return np.asarray(statistic, dtype=np.float64)[()], probability if deferred else probability()


def _ks_exact_bound(statistic: float, n1: int, n2: int) -> Optional[float]:
    """A cap on the exact two-sample p-value P(D >= d) of samples of n1 and n2 values (`massart_cap`)."""
    if not statistic > 0 or not n1 or not n2:
        return None
    return float(massart_cap(statistic, n1, n2))


def _ks_asymptotic_bound(statistic: float, n1: int, n2: int) -> Optional[float]:
    """Massart's cap on scipy's asymptotic two-sided p-value (``kstwo.sf(d, round(en))``), or None
    where scipy computes the exact distribution."""
    if max(n1, n2) <= KS_EXACT_SIZE or not statistic > 0:
        return None
    m, n = sorted([float(n1), float(n2)], reverse=True)
    return 2.0 * math.exp(-2.0 * float(np.round(m * n / (m + n))) * statistic * statistic)


def _ks_values(y) -> Optional[np.ndarray]:
    """The target as float64 where ``ks_2samp`` computes in float64 on the same numbers: integers,
    booleans or float64, without missing values."""
    values = _plain_array(y)
    if values.ndim != 1 or not (values.dtype.kind in "biu" or values.dtype == np.float64):
        return None
    if values.dtype.kind in "iu" and len(values) and (values.min() < -_EXACT_FLOAT_INT or
                                                      values.max() > _EXACT_FLOAT_INT):
        return None
    numbers = values.astype(np.float64)
    return None if np.isnan(numbers).any() else numbers


# ---------------------------------------------------------------------------------------------- entry


def prepare(tree) -> None:
    """Make what every column of the node's search shares (table memos, target tables, group
    flags), so that columns searched on several threads only read it."""
    if not tree.number_of_samples:
        return
    # Before the threads: the trees' quantiles and category lists read the table's memo too.
    _check_memos(tree)
    if not ISSUE_NATIVE_AVAILABLE:
        return
    _table_data(tree, False)
    data = _table_data(tree)
    if _screen_family(tree) == "eda":
        counted = _counted(tree)
        if counted is not None:
            _target_members(tree, counted)
        elif tree.distance_metric is ks_2samp:
            target = data.get(("numbers", "y"), lambda: _measure_numbers(tree.y))
            if target is not None:
                _node_slots(tree, data, target, data.get("ks tables", lambda: KSTables(target)))
    elif _is_issue_tree(tree):
        tree._group_flags()
        tree._positive_flags()
        tree._node_targets()
        if _issue_family(tree) != "skew" and getattr(tree, "score_measure", None) is not None:
            _measure_setting(tree)



def issue_column_scores(tree, col: int, kind: str, candidates) -> Optional[ScreenedScores]:
    """Screened split scores of column ``col``'s candidates in ``tree``'s node, or None to use the Python scorers.

    Issue trees: continuous columns (thresholds) and categorical ones (one
    candidate, the node's categories, scored exactly).  EDA tree: both kinds,
    with the default ``ks_2samp`` distance.  Needs the native side statistics.
    """
    if not ISSUE_NATIVE_AVAILABLE or not len(candidates) or not tree.number_of_samples:
        return None
    _check_memos(tree)

    if _screen_family(tree) == "eda":
        return _eda_scores(tree, col, kind, candidates)
    if _is_issue_tree(tree):
        if kind == "continuous":
            return _issue_scores(tree, col, candidates)
        if len(candidates) == 1:
            return _issue_category_score(tree, col, list(candidates[0]))
    return None
