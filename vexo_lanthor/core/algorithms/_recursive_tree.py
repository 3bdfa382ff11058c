"""Pieces shared by the recursive issue trees and the EDA segment tree: depth-first growth
without recursion, column comparisons, debug texts and the screened split search."""

from __future__ import annotations

import logging
import math
import operator
from typing import Any, Callable, Optional, Sequence

import numpy as np
import pandas as pd

from vexo_lanthor.core.algorithms import _issue_screen

# The trees log through the process-wide root logger, at debug level only.
LOG = logging.getLogger()

NO_MASK = np.zeros(0, dtype=bool)
NO_MASK.flags.writeable = False

CATEGORICAL = "categorical"
CONTINUOUS = "continuous"

# Candidates whose screened score lies this close (relative) to the column's best are scored
# again on the Python path, so the winner rule sees exact scores wherever it can matter.
SCREEN_TOLERANCE = 1e-9


def plain(value: Any) -> Any:
    return value.item() if isinstance(value, np.generic) else value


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
        return np.logical_not(compare(values, "==", value))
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


def numbers(values: pd.Series) -> np.ndarray:
    """A column's values as numbers for the quantile grid (nullable gaps as NaN)."""
    if isinstance(values.dtype, pd.api.extensions.ExtensionDtype) and values.dtype.kind in "biuf":
        return values.to_numpy(dtype=np.float64, na_value=np.nan)
    array = values.to_numpy()
    if array.dtype.kind in "bO":
        return array.astype(np.float64)
    return array


def take(values: Any, rows: np.ndarray) -> Any:
    """The entries of ``values`` at the row positions ``rows`` (a series keeps its labels)."""
    if isinstance(values, pd.Series):
        return values.iloc[rows]
    if isinstance(values, np.ndarray):
        return values[rows]
    return np.asarray(values)[rows]


def as_array(values: Any) -> np.ndarray:
    return values.to_numpy() if isinstance(values, (pd.Series, pd.Index)) else np.asarray(values)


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


def screened_scores(tree: Any, col: int, kind: str, candidates: list) -> Optional[list]:
    """The native screen's scores of a column's candidates, near-best ones rescored in Python.

    None when the column is not screened: debug logging is on (the Python scorers log each
    candidate), the tree scores its own way, or the screen does not take the column.
    """
    if LOG.isEnabledFor(logging.DEBUG) or not tree._screenable():
        return None
    screen = getattr(_issue_screen, "issue_column_scores", None)
    scores = screen(tree, col, kind, candidates) if screen is not None else None
    if scores is None:
        return None
    scores = [float(s) for s in scores]
    finite = [s for s in scores if not math.isnan(s)]
    if not finite:
        return scores
    best = max(finite)
    floor = best - SCREEN_TOLERANCE * abs(best) if math.isfinite(best) else best
    for i, s in enumerate(scores):
        if s >= floor:
            scores[i] = tree._python_column_scores(col, kind, [candidates[i]])[0]
    return scores


class RecursiveNode:
    """What the issue-tree and EDA-tree nodes share: their rows, stop rule and growth.

    A node keeps row positions into the tree's table, not table copies, with
    the views made when read; a split search keeps the columns it reads in
    ``_column_memo`` while it runs.
    """

    x: pd.DataFrame
    y: Any
    _rows: np.ndarray
    _column_memo: Optional[dict[int, pd.Series]]

    @property
    def x_mask(self) -> pd.DataFrame:
        return self.x.iloc[self._rows]

    @property
    def y_mask(self) -> Any:
        return take(self.y, self._rows)

    def _node_column(self, col: int) -> pd.Series:
        """The node's values of the column at position ``col`` (kept while a split search runs)."""
        memo = self._column_memo
        if memo is not None and col in memo:
            return memo[col]
        values = self.x.iloc[self._rows, col]
        if memo is not None:
            memo[col] = values
        return values

    def stop_split(self) -> bool:
        if self.min_samples > 0 and self.number_of_samples < self.min_samples:
            return True
        if self.max_depth > 0 and self.depth >= self.max_depth:
            return True
        return self.score == math.inf

    def build_decision_tree(self) -> None:
        grow_depth_first(self)

    def _log_expanding(self) -> None:
        if self.segment_name != "":
            debug("Expanding node for ", self.segment_name, " with ", self.number_of_samples,
                   " samples and score = ", self.score)
        else:
            debug("Expanding root with ", self.number_of_samples, " samples and score = ", self.score)
