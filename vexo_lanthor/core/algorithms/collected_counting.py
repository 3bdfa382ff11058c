"""Metric tree nodes finished on the driver: their rows collected once, their subtrees counted over them.

A back end that pays a fixed cost per job (Spark) counts the nodes of a tree level in a few
jobs (`NodeCounter`). A node with few enough rows is cheaper still on the driver: the columns
the search reads and each row's outcome code are collected for it in one job (`collect_rows`),
and its whole subtree is then searched over those rows, level by level, without a job. The
counter here reads the collected rows as a pandas dataset reads its own: categories, quantiles
and statistics by the pandas dataset's own calls, each candidate's sides by the condition
reader, so the subtree grown here is the one the pandas dataset of the same rows grows.
"""

from __future__ import annotations

from typing import Any, Optional, Sequence

import numpy as np
import pandas as pd

from vexo_lanthor.core.algorithms.abstract_dataset_decision_tree import clause_sides
from vexo_lanthor.core.algorithms.node_counting import OTHER_CHILD, NodeCounter, NodeTotals
from vexo_lanthor.core.datasets.pandas.base_pandas_dataset import condition_mask, feature_categories
from vexo_lanthor.core.datasets.pandas.condition_language import clause_mask
from vexo_lanthor.kernels.counts import count_codes

__all__ = ["COLLECTED_COUNTER", "CollectedNodeCounter", "CollectedRows"]


class CollectedRows:
    """The rows collected for some nodes: ``frame`` (the columns the search reads) and ``codes``, the
    outcome codes of the rows per coding (the trees' sharing key), in the frame's row order.

    A node is given by its clauses (None: every row; a text the clause reader does not take: that
    condition). Its row positions are kept while its children are searched: a child's are its
    parent's, cut by the child's last clause, so a level costs about one pass over the rows.
    """

    def __init__(self, frame: pd.DataFrame, codes: dict[Any, np.ndarray]):
        self.frame = frame
        self.columns = frame.columns
        self.codes = codes
        self._held: dict[tuple, np.ndarray] = {}
        self._before: dict[tuple, np.ndarray] = {}

    def __len__(self) -> int:
        return len(self.frame)

    def next_level(self) -> None:
        """Keep the positions of the level searched last, for its children, and drop the older ones."""
        self._before, self._held = self._held, {}

    def positions(self, clauses: Optional[tuple | str]) -> np.ndarray:
        """The positions, ascending, of the rows the node of ``clauses`` holds."""
        if clauses is None:
            return np.arange(len(self.frame))
        if isinstance(clauses, str):
            return np.flatnonzero(np.asarray(condition_mask(self.frame, clauses), dtype=bool))
        found = self._known(clauses)
        if found is not None:
            self._held[clauses] = found
            return found
        start, found = 0, None
        for cut in range(len(clauses) - 1, 0, -1):
            found = self._known(clauses[:cut])
            if found is not None:
                start = cut
                break
        if found is None:
            found = np.arange(len(self.frame))
        for clause in clauses[start:]:
            found = found[clause_mask(self.frame[[clause.column]].iloc[found], clause)]
        self._held[clauses] = found
        return found

    def _known(self, clauses: tuple) -> Optional[np.ndarray]:
        found = self._held.get(clauses)
        return self._before.get(clauses) if found is None else found

    def values(self, name: str, positions: np.ndarray) -> pd.Series:
        """The column ``name`` at ``positions`` (the column itself when they are every row)."""
        column = self.frame[name]
        return column if len(positions) == len(column) else column.iloc[positions]


class CollectedNodeCounter(NodeCounter):
    """The metric trees' node counting over `CollectedRows`, on the driver: no job at all.

    The code given to `count_forest` is the collected rows' own codes of the trees' coding
    (``CollectedRows.codes``): rows carry their codes from the back end that coded them.
    """

    def outcome_code(self, pred, label, positive, negative, protected=None, privileged=None, unprivileged=None):
        raise TypeError("Collected rows carry their outcome codes: count them with CollectedRows.codes.")

    def forest_candidates(self, rows: CollectedRows, forest: Sequence[Sequence[Any]]) -> list[list[dict]]:
        return [[_looks(rows, rows.positions(clauses), categorical, continuous)
                 for clauses, categorical, continuous in searches] for searches in forest]

    def count_forest(self, rows: CollectedRows, code: np.ndarray, n_codes: int,
                     forest: Sequence[Sequence[Any]]) -> list[list[NodeTotals]]:
        return [[_node_totals(rows, code, n_codes, node, clauses, candidates) for node, clauses, candidates in searches]
                for searches in forest]


def _looks(rows: CollectedRows, positions: np.ndarray, categorical: Sequence[str],
           continuous: dict[str, Sequence[float]]) -> dict[str, dict[str, Any]]:
    """What a node's candidates are drawn from, by the calls a pandas dataset answers with on the node's rows."""
    looks: dict[str, dict[str, Any]] = {}
    for name in categorical:
        looks[name] = {"categories": list(feature_categories(rows.values(name, positions)))}
    for name, fractions in continuous.items():
        values = rows.values(name, positions)
        look: dict[str, Any] = {"identical": len(values.unique()) == 1}
        if len(fractions):
            look["quantiles"] = values.quantile(list(fractions)).tolist()
        else:
            look.update(median=values.median(), max=np.max(values), mean=values.mean())
        looks[name] = look
    return looks


def _node_totals(rows: CollectedRows, code: np.ndarray, n_codes: int, node: Any, clauses: Any,
                 candidates: Sequence[tuple[Any, str, Any]]) -> NodeTotals:
    """A node's three rows per candidate (clause, "not" the clause, the other child), each a count per code."""
    positions = rows.positions(clauses)
    node_codes = code[positions]
    table = np.zeros((3 * len(candidates), n_codes), dtype=np.int64)
    values: dict[Any, pd.Series] = {}
    for place, (feature, symbol, value) in enumerate(candidates):
        if feature not in values:
            values[feature] = rows.values(feature, positions)
        left, right = clause_sides(values[feature], feature, symbol, value)
        other = clause_sides(values[feature], feature, OTHER_CHILD[symbol], value)[0]
        for row, mask in enumerate((left, right, other)):
            table[3 * place + row] = count_codes(np.ascontiguousarray(mask).view(np.int8), node_codes, 2, n_codes)[1]
    return NodeTotals(node, table, candidates)


COLLECTED_COUNTER = CollectedNodeCounter()
