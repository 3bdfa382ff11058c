"""Pieces shared by the recursive issue trees and the EDA segment tree: depth-first growth
without recursion, column comparisons, debug texts and the screened split search."""

from __future__ import annotations

import functools
import logging
import math
import operator
import os
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Optional, Sequence

import numpy as np
import pandas as pd

from vexo_lanthor._freed_memory import release_freed_memory
from vexo_lanthor._ordering import plain
from vexo_lanthor.core.algorithms import _issue_screen
from vexo_lanthor.core.algorithms._node_values import category_blocks, rescored
from vexo_lanthor._missing import is_missing
from vexo_lanthor.kernels import sweep

# The trees log through the process-wide root logger, at debug level only.
LOG = logging.getLogger()

NO_MASK = np.zeros(0, dtype=bool)
NO_MASK.flags.writeable = False

CATEGORICAL = "categorical"
CONTINUOUS = "continuous"


def shown(value: Any) -> str:
    """A value's default text form, numpy scalars (also inside lists) shown as the Python value."""
    if isinstance(value, np.ndarray):
        return str(value.tolist())
    if isinstance(value, (list, tuple)):
        return str(type(value)(plain(v) for v in value))
    return str(plain(value))


def debug(*parts: Any) -> None:
    """One debug message: the parts' texts joined with nothing between them."""
    if LOG.isEnabledFor(logging.DEBUG):
        LOG.debug("".join(p if isinstance(p, str) else shown(p) for p in parts))


def filled(names: Optional[Sequence[Any]]) -> bool:
    """Whether a kind list counts as given: at least one of its entries tests true."""
    return names is not None and any(bool(name) for name in names)


def contains(names: Sequence[Any], label: Any) -> bool:
    return label in list(names)


class NodeRows:
    """A child's selection given as ascending row positions, as a split makes it (no table-long mask)."""

    __slots__ = ("rows",)

    def __init__(self, rows: np.ndarray):
        self.rows = np.asarray(rows, dtype=np.int64)


class RowsSplit:
    """A split function whose rows are known: ``positions`` (into the node's rows) of the values it
    selects.  Called like ``function`` (``equal`` by default), it compares as that does."""

    __slots__ = ("positions", "function")

    def __init__(self, positions: np.ndarray, function: Optional[Callable[[Any, Any], np.ndarray]] = None):
        self.positions = positions
        self.function = function

    def __call__(self, values: Any, value: Any) -> np.ndarray:
        return (self.function or equal)(values, value)


def category_sides(node: Any, col: int, value: Any) -> Optional[tuple[RowsSplit, RowsSplit]]:
    """The node positions whose value of column ``col`` equals ``value`` and the others (missing
    values among them), from the codes ``node_categories`` keeps; None without them."""
    memo = getattr(node, "_memo", None)
    coded = None if memo is None else memo.get(("category codes", col))
    if coded is None:
        return None
    codes, uniques = coded
    if is_missing(value):
        code = -2  # equal to nothing, missing values included
    else:
        found = np.flatnonzero(np.asarray(uniques == value, dtype=bool)) if len(uniques) else np.zeros(0, int)
        if len(found) != 1:
            return None
        code = int(found[0])
    node_codes = codes[node._rows]
    same = node_codes == code
    # A missing value, an NA of a nullable column too, is unequal to every value (see `compare`).
    other = ~same
    return RowsSplit(np.flatnonzero(same), equal), RowsSplit(np.flatnonzero(other), not_equal)


def threshold_sides(node: Any, col: int, value: Any) -> Optional[tuple[RowsSplit, RowsSplit]]:
    """The node positions whose value of column ``col`` is at or below ``value`` and those above it (missing
    values on neither side), from the column's numbers the tree memo keeps; None where the column is not
    compared as those numbers (text, nullable, wider than float64) or ``value`` is not a number."""
    memo = getattr(node, "_memo", None)
    if memo is None or isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer,
                                                                                     np.floating)):
        return None
    key = ("float64 compared", col)
    if key not in memo:
        dtype = node.x.iloc[:, col].dtype
        memo[key] = isinstance(dtype, np.dtype) and dtype.kind in "biuf" and dtype.itemsize <= 8
    numbers = column_numbers(node, col) if memo[key] else None
    if numbers is None or (isinstance(value, (int, np.integer)) and abs(int(value)) > 2**53):
        return None
    values = numbers[node._rows]
    return (RowsSplit(np.flatnonzero(values <= value), less_equal),
            RowsSplit(np.flatnonzero(values > value), greater))


def category_split(node: Any, col: int, items: Sequence[Any]) -> Optional[list[RowsSplit]]:
    """``RowsSplit`` of every item (see ``category_blocks``), or None."""
    blocks = category_blocks(node, col, items)
    if blocks is None:
        return None
    positions, starts, ends = blocks
    return [RowsSplit(positions[start:end]) for start, end in zip(starts.tolist(), ends.tolist())]


def node_mask(mask: Any, n_rows: int) -> np.ndarray:
    """A node's row mask: every row for an empty mask, else one boolean per row of the table."""
    mask = np.asarray(mask)
    if len(mask) == 0:
        return np.ones(n_rows, dtype=bool)
    if mask.shape != (n_rows,):
        raise ValueError(f"A row mask needs one entry per row of x ({n_rows}), not shape {mask.shape}.")
    return np.array(mask, dtype=bool)


_COMPARISONS: dict[str, Callable[[Any, Any], Any]] = {
    "==": operator.eq,
    "<=": operator.le,
    ">": operator.gt,
}


def compare(values: Any, symbol: str, value: Any) -> np.ndarray:
    """Element-wise comparison of a column with a value: a missing entry is unequal to every
    value and meets no other comparison."""
    if symbol == "!=":
        # A missing value of any dtype (NaN, None, pandas' NA) is unequal to every value, as the condition
        # language reads it.
        return np.logical_not(compare(values, "==", value))
    if isinstance(values, pd.Series) and isinstance(values.dtype, np.dtype) and values.dtype.kind in "biuf":
        # Plain numbers compare alike as a series and as an array; the array skips pandas' wrapping.
        values = values.to_numpy()
    result = _COMPARISONS[symbol](values, value)
    if isinstance(result, pd.Series):
        result = result.array
    if isinstance(result, pd.api.extensions.ExtensionArray):
        return result.to_numpy(dtype=bool, na_value=False)
    result = np.asarray(result, dtype=bool)
    return np.broadcast_to(result, np.shape(values)) if result.ndim == 0 else result


def equal(values: Any, value: Any) -> np.ndarray:
    return compare(values, "==", value)


def not_equal(values: Any, value: Any) -> np.ndarray:
    return compare(values, "!=", value)


def less_equal(values: Any, value: Any) -> np.ndarray:
    return compare(values, "<=", value)


def greater(values: Any, value: Any) -> np.ndarray:
    return compare(values, ">", value)


def threshold_candidates(node: Any, col: int, values: pd.Series, levels: np.ndarray) -> Optional[np.ndarray]:
    """``numpy.quantile`` of the node's present values of column ``col`` (as ``numbers`` reads them) at
    ``levels``, or None when the column holds fewer than two distinct values (a missing value counting as one).

    The grid is over the present values whatever the kind: a node holding a missing value has the candidates
    of its other values (a missing value lies on neither side of a threshold).  With a tree memo the column is
    read as numbers once per tree and the quantiles come from the native node-quantile kernel (numpy's, bit
    for bit); otherwise numpy computes them.
    """
    full = column_numbers(node, col)
    if full is None:
        if not len(values.unique()) > 1:
            return None
        found = numbers(values)
        found = found[~np.isnan(found)] if found.dtype.kind == "f" else found
        if not len(found) or not len(levels):
            return np.zeros(0)
        return np.quantile(found, levels)
    node_values = full[node._rows]
    gaps = np.isnan(node_values)
    missing = int(np.count_nonzero(gaps))
    # The smallest and largest number, NaN passed over (no copy of the numbers).
    if not (missing < len(node_values) and
            (missing or np.fmin.reduce(node_values) < np.fmax.reduce(node_values))):
        return None
    del node_values
    if not len(levels):
        return np.zeros(0)
    rows = node._rows[~gaps] if missing else node._rows
    # The node's values are not held while the kernel selects its quantiles.
    quantiles, distinct = sweep.node_quantiles(full[None], rows, levels)
    if not distinct[0]:
        return np.quantile(full[rows], levels)
    return quantiles[0]


def column_numbers(node: Any, col: int) -> Optional[np.ndarray]:
    """Column ``col`` of the tree's table as float64, kept in the tree memo, when ``numbers`` gives exactly
    those values (see ``threshold_candidates``); None without a memo or for another column."""
    memo = getattr(node, "_memo", None)
    if memo is None:
        return None
    key = ("column numbers", col)
    if key not in memo:
        memo[key] = _float_numbers(node, col)
    return memo[key]


def node_numbers(node: Any, col: int) -> np.ndarray:
    """``numbers`` of the node's values of column ``col``, without a series around them where the column
    is of a numpy type (its values are then taken from the column's array, kept in the tree memo)."""
    memo = getattr(node, "_memo", None)
    column_memo = getattr(node, "_column_memo", None)
    if memo is None or (column_memo is not None and col in column_memo):
        return numbers(node._node_column(col))
    key = ("column values", col)
    if key not in memo:
        column = node.x.iloc[:, col]
        memo[key] = column.to_numpy() if isinstance(column.dtype, np.dtype) else None
    values = memo[key]
    if values is None:
        return numbers(node._node_column(col))
    array = values[node._rows]
    return array.astype(np.float64) if array.dtype.kind in "bO" else array


def node_categories(node: Any, col: int) -> list:
    """The node's distinct values of column ``col`` in order of first appearance, as ``unique``
    lists them (a missing value counting as one value).

    With a tree memo the column is factorised once per tree and a node's categories are read
    from its codes, when every value of a category is written alike (text, integers, booleans,
    floats without both zero signs) and the node holds no missing value.
    """
    memo = getattr(node, "_memo", None)
    if memo is not None:
        coded = table_category_codes(node, col)
        if coded is not None:
            codes, uniques = coded
            node_codes = codes[node._rows]
            if not (node_codes < 0).any():
                return list(uniques[_first_appearances(node_codes)])
    return list(node._node_column(col).unique())


def table_category_codes(node: Any, col: int) -> Optional[tuple[np.ndarray, np.ndarray]]:
    """(code per row, categories) of column ``col`` of the tree's table (pandas factorize, missing values -1),
    kept in the tree memo, when every value of a category is written alike (see ``node_categories``); else None."""
    memo = getattr(node, "_memo", None)
    if memo is None:
        return None
    key = ("category codes", col)
    if key not in memo:
        memo[key] = _table_categories(node, col)
    return memo[key]


def _first_appearances(codes: np.ndarray) -> np.ndarray:
    """The distinct codes in order of first appearance, as ``pd.unique`` lists them."""
    if len(codes) <= 256:
        # Most nodes of a deep tree are small: a dictionary keeps the order at a fraction of a sort's cost.
        return np.fromiter(dict.fromkeys(codes.tolist()), dtype=np.int64)
    distinct, first = np.unique(codes, return_index=True)
    return distinct[np.argsort(first, kind="stable")]


def _table_categories(node: Any, col: int) -> Optional[tuple[np.ndarray, np.ndarray]]:
    """The codes and distinct values of column ``col`` (the screen's one coding of it), or None."""
    column = node.x.iloc[:, col]
    if isinstance(column.dtype, pd.api.extensions.ExtensionDtype):
        return None
    values = column.to_numpy()
    kind = values.dtype.kind
    if kind == "O" and pd.api.types.infer_dtype(values, skipna=True) not in ("string", "boolean"):
        return None
    if kind not in "biufUO":
        return None
    if kind == "f":
        zeros = np.signbit(values[values == 0])
        if zeros.any() and not zeros.all():
            return None
    codes, uniques = _issue_screen.column_codes(node, col)
    return codes, np.asarray(uniques)


def _float_numbers(node: Any, col: int) -> Optional[np.ndarray]:
    """Column ``col`` as float64 when ``numbers`` gives exactly those values, else None (the screen's
    one float copy of it, where the screen reads it as these numbers)."""
    column = node.x.iloc[:, col]
    if isinstance(column.dtype, pd.api.extensions.ExtensionDtype) or column.dtype.kind not in "biuf":
        return None
    values = column.to_numpy()
    if values.dtype.kind in "iu" and len(values) and (values.min() < -(2**53) or values.max() > 2**53):
        return None
    if values.dtype.kind == "f" and values.dtype.itemsize > 8:
        return values.astype(np.float64)
    return _issue_screen.column_floats(node, col)


def numbers(values: pd.Series) -> np.ndarray:
    """A column's values as numbers for the quantile grid (nullable gaps as NaN)."""
    if isinstance(values.dtype, pd.api.extensions.ExtensionDtype) and values.dtype.kind in "biuf":
        return values.to_numpy(dtype=np.float64, na_value=np.nan)
    array = values.to_numpy()
    if array.dtype.kind in "bO":
        return array.astype(np.float64)
    return array


def median_candidate(values: pd.Series) -> Any:
    """The median of a node's present values as the one continuous candidate."""
    return np.nanmedian(numbers(values))


def take(values: Any, rows: np.ndarray) -> Any:
    """The entries of ``values`` at the row positions ``rows`` (a series keeps its labels)."""
    if isinstance(values, pd.Series):
        return values.iloc[rows]
    if isinstance(values, np.ndarray):
        return values[rows]
    return np.asarray(values)[rows]


def grow_depth_first(root: Any) -> None:
    """Grow ``root``'s subtree depth first without recursion.

    ``_expand`` searches a node's split and lists its branches; ``create_split_node`` makes
    one child and says whether to expand it. A child's whole subtree is grown before its
    next sibling is created, so children and log lines come in the order of a recursive
    build; the stack holds only the branches still to make, and no depth exhausts it.
    """
    stack = [(root, iter(root._expand()))]
    while stack:
        node, branches = stack[-1]
        branch = next(branches, None)
        if branch is None:
            stack.pop()
            continue
        child, expand = node.create_split_node(*branch)
        if expand:
            child._log_expanding()
            stack.append((child, iter(child._expand())))


# Nodes of at least this many rows search their columns on several threads (the screen's kernels,
# numpy's sorts and the quantile kernel release the interpreter lock).
PARALLEL_ROWS = 50_000


@functools.lru_cache(maxsize=1)
def _cpu_count() -> int:
    # Asked once: the count is read from the system at every call, for every node.  The cores this
    # process may run on: threads beyond them add memory, not speed.
    counted = getattr(os, "process_cpu_count", os.cpu_count)
    return counted() or 1


# What one column's search holds at once, per node row (the node's rows in split order as int64,
# the table's order masked to them, their target values and slots gathered in that order), and the
# least memory the concurrent
# searches of a node may take whatever the table's size.
SEARCH_BYTES_PER_ROW = 40
SEARCH_BUDGET_FLOOR = 8 * 2**20


def search_workers(node: Any) -> int:
    """Threads for a node's column search: at most one per core and column (8 at most), and as many as
    fit, each holding about ``SEARCH_BYTES_PER_ROW`` per node row, in half the table's numbers (8
    bytes a cell), so that the large nodes' concurrent searches stay within the table's own size."""
    workers = min(_cpu_count(), 8, node.number_of_features)
    budget = max(SEARCH_BUDGET_FLOOR, len(node.x.index) * node.number_of_features * 4)
    return max(1, min(workers, budget // max(1, node.number_of_samples * SEARCH_BYTES_PER_ROW)))


def searched_columns(node: Any) -> list[tuple[int, str, list, list]]:
    """(position, kind, candidates, scores) of every column the node can split, in column order.

    A large node whose columns go through the screen searches them on several threads; the
    winner rule then reads them in column order as ever, so the split does not depend on it.
    Debug logging or scorers of the tree's own keep the search on one thread.
    """

    def search(col: int) -> Optional[tuple[int, str, list, list]]:
        found = node._split_candidates(col)
        if found is None:
            return None
        kind, candidates = found
        return col, kind, candidates, node._score_column_candidates(col, kind, candidates)

    columns = range(node.number_of_features)
    workers = search_workers(node)
    if workers < 2 or node.number_of_samples < PARALLEL_ROWS or LOG.isEnabledFor(logging.DEBUG) or \
            not node._screenable():
        found = [search(col) for col in columns]
    else:
        # What the columns share is made once, before the threads read it.
        _issue_screen.prepare(node)
        with ThreadPoolExecutor(max_workers=workers) as pool:
            found = list(pool.map(search, columns))
    return [entry for entry in found if entry is not None]


def screened_scores(tree: Any, col: int, kind: str, candidates: list) -> Optional[list]:
    """The native screen's scores of a column's candidates, near-best ones rescored in Python.

    None when the column is not screened: debug logging is on (the Python scorers log each
    candidate), the tree scores its own way, or the screen does not take the column.
    """
    if LOG.isEnabledFor(logging.DEBUG) or not tree._screenable():
        return None
    screened = _issue_screen.issue_column_scores(tree, col, kind, candidates)
    if screened is None:
        return None
    scores = [float(s) for s in screened]
    exact = getattr(screened, "exact", False)
    if exact is True:
        return scores
    for i in rescored(scores, getattr(screened, "margins", None), exact):
        scores[i] = tree._python_column_scores(col, kind, [candidates[i]])[0]
    return scores


class RecursiveNode:
    """What the issue-tree and EDA-tree nodes share: their rows, stop rule and growth.

    A node keeps row positions into the tree's table, not table copies, with
    the views made when read; a split search keeps the columns it reads in
    ``_column_memo`` while it runs.  A node given a boolean mask keeps it; a
    child made from row positions (``NodeRows``) builds its mask when read,
    so thousands of small children never hold a table-long mask each.
    """

    x: pd.DataFrame
    y: Any
    _rows: np.ndarray
    _column_memo: Optional[dict[int, pd.Series]]

    def _select_rows(self, mask: Any) -> None:
        n_rows = len(self.x.index)
        if isinstance(mask, NodeRows):
            self._mask = None
            self._rows = mask.rows
        else:
            self._mask = node_mask(mask, n_rows)
            self._rows = np.flatnonzero(self._mask)
        self.number_of_samples = len(self._rows)

    @property
    def mask(self) -> np.ndarray:
        """The node's rows as one boolean per row of the table."""
        if self._mask is not None:
            return self._mask
        built = np.zeros(self.x.shape[0], dtype=bool)
        built[self._rows] = True
        return built

    @mask.setter
    def mask(self, value: Any) -> None:
        self._select_rows(value)

    @property
    def x_mask(self) -> pd.DataFrame:
        return self.x.iloc[self._rows]

    @property
    def y_mask(self) -> Any:
        return take(self.y, self._rows)

    def _node_column(self, col: int) -> pd.Series:
        """The node's values of the column at position ``col`` (kept while a split search runs).

        With a tree memo the values are taken from the column's array, kept once
        per tree, into a series of positions 0..n-1; without, by ``iloc``.
        """
        memo = self._column_memo
        if memo is not None and col in memo:
            return memo[col]
        tree_memo = getattr(self, "_memo", None)
        if tree_memo is not None:
            key = ("column array", col)
            if key not in tree_memo:
                tree_memo[key] = self.x.iloc[:, col].array
            column = tree_memo[key]
            # A node of all the table's rows in order (a mask of all rows) reads the column itself,
            # not a copy of it.
            whole = self._mask is not None and self.number_of_samples == len(column)
            rows = slice(None) if whole else self._rows
            values = pd.Series(column[rows], name=self.x.columns[col], copy=False)
        else:
            values = self.x.iloc[self._rows, col]
        if memo is not None:
            memo[col] = values
        return values

    def _memo_argument(self) -> dict[str, Any]:
        """The tree's memo of table-wide values, handed to a child (a private constructor keyword)."""
        memo = getattr(self, "_memo", None)
        return {} if memo is None else {"_memo": memo}

    def stop_split(self) -> bool:
        if self.min_samples > 0 and self.number_of_samples < self.min_samples:
            return True
        if self.max_depth > 0 and self.depth >= self.max_depth:
            return True
        return self.score == math.inf

    def build_decision_tree(self) -> None:
        if self.depth == 0:
            # The caller may have written to the table since the last build (the same frame object, also
            # through a column's buffer): whatever the tree read from it is read again, and the copies kept
            # across trees are checked against it again (`_issue_screen`), at every build.
            self.builds = getattr(self, "builds", 0) + 1
            memo = getattr(self, "_memo", None)
            if memo:
                memo.clear()
        grow_depth_first(self)
        if self.number_of_samples >= PARALLEL_ROWS:
            # The column searches' threads freed their arrays into allocator arenas of their own, which
            # keep them: they are handed back before the next step (the summary) takes memory anew.
            release_freed_memory()

    def _log_expanding(self) -> None:
        if self.segment_name != "":
            debug("Expanding node for ", self.segment_name, " with ", self.number_of_samples,
                   " samples and score = ", self.score)
        else:
            debug("Expanding root with ", self.number_of_samples, " samples and score = ", self.score)
