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

from vexo_lanthor.core.algorithms.abstract_dataset_decision_tree import (candidate_sides, clause_literal,
                                                                         exact_integer_candidates)
from vexo_lanthor.core.algorithms.node_counting import NodeCounter, NodeTotals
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

    def forest_candidates(self, rows: CollectedRows, forest: Sequence[Sequence[Any]], exact: bool = False
                          ) -> list[list[dict]]:
        # The collected rows are in hand: their quantiles are the twin's already, whatever ``exact``.
        return [[_looks(rows, rows.positions(clauses), categorical, continuous)
                 for clauses, categorical, continuous in searches] for searches in forest]

    def count_forest(self, rows: CollectedRows, code: np.ndarray, n_codes: int,
                     forest: Sequence[Sequence[Any]], sized: Optional[int] = None) -> list[list[NodeTotals]]:
        return [[_node_totals(rows, code, n_codes, node, clauses, candidates, sized)
                 for node, clauses, candidates in searches] for searches in forest]


def _looks(rows: CollectedRows, positions: np.ndarray, categorical: Sequence[str],
           continuous: dict[str, Sequence[float]]) -> dict[str, dict[str, Any]]:
    """What a node's candidates are drawn from, by the calls a pandas dataset answers with on the node's rows."""
    looks: dict[str, dict[str, Any]] = {}
    for name in categorical:
        looks[name] = {"categories": list(feature_categories(rows.values(name, positions)))}
    for name, fractions in continuous.items():
        values = rows.values(name, positions)
        look: dict[str, Any] = {"identical": len(values.unique()) == 1}
        # Integers float64 cannot hold: their candidates worked out exactly, as a pandas dataset's are.
        exact = exact_integer_candidates(values, np.asarray(fractions, dtype=np.float64))
        if exact is not None:
            look["candidates"] = exact
        elif len(fractions):
            look["quantiles"] = values.quantile(list(fractions)).tolist()
        else:
            look.update(median=values.median(), max=np.max(values), mean=values.mean())
        looks[name] = look
    return looks


def _node_totals(rows: CollectedRows, code: np.ndarray, n_codes: int, node: Any, clauses: Any,
                 candidates: Sequence[tuple[Any, str, Any]], sized: Optional[int] = None) -> NodeTotals:
    """A node's three rows per candidate (clause, "not" the clause, the other child), each a count per code:
    a feature's candidates counted together in one pass where its column allows, else one by one."""
    positions = rows.positions(clauses)
    node_codes = code[positions]
    table = np.zeros((3 * len(candidates), n_codes), dtype=np.int64)
    by_feature: dict[tuple, list[int]] = {}
    for place, (feature, symbol, _) in enumerate(candidates):
        by_feature.setdefault((feature, symbol), []).append(place)
    for (feature, symbol), places in by_feature.items():
        values = rows.values(feature, positions)
        split_values = [candidates[place][2] for place in places]
        counted = _feature_table(values, node_codes, n_codes, symbol, split_values)
        if counted is not None:
            for number, place in enumerate(places):
                table[3 * place:3 * place + 3] = counted[number]
            continue
        for place, value in zip(places, split_values):
            for row, mask in enumerate(candidate_sides(values, feature, symbol, value)):
                table[3 * place + row] = _masked_totals(mask, node_codes, n_codes)
    return NodeTotals(node, table, candidates, sized)


def _masked_totals(mask: np.ndarray, codes: np.ndarray, n_codes: int) -> np.ndarray:
    return count_codes(np.ascontiguousarray(mask, dtype=bool).view(np.int8), codes, 2, n_codes)[1]


def _feature_table(values: pd.Series, codes: np.ndarray, n_codes: int, symbol: str,
                   split_values: Sequence[Any]) -> Optional[np.ndarray]:
    """The three rows of every candidate of one feature, ``[candidate, row, code]``, from one count of
    the node's rows per (bucket among the thresholds, or category; code); None for a column or value
    the clause reader compares otherwise (each candidate is then evaluated by `candidate_sides`).

    A column of numbers (numpy, or ``Int64``) against numbers, or of text objects against texts,
    compares as NumPy does: a missing value meets no clause; "not" the clause holds it (a NaN, None
    or an ``Int64`` column's NA is unequal to everything), and so does "!=", while ">" never does.
    """
    literals = [clause_literal(value) for value in split_values]
    # Values of one kind only: a text, or numbers NumPy compares as it compares the column with each.
    if any(literal is None for literal in literals) or len({type(literal) for literal in literals}) > 1:
        return None
    dtype = values.dtype
    text = all(isinstance(literal, str) for literal in literals)
    if isinstance(dtype, np.dtype) and dtype.kind in "biuf" and not any(isinstance(literal, str)
                                                                        for literal in literals):
        array = values.to_numpy()
        missing = np.isnan(array) if dtype.kind == "f" else None
        if dtype.kind in "iu" and any(isinstance(literal, int) and not _fits(literal, dtype) for literal in literals):
            return None
    elif dtype == "Int64" and not any(isinstance(literal, str) for literal in literals):
        array = values.to_numpy(dtype=np.int64, na_value=0)
        missing = np.asarray(values.isna(), dtype=bool)
        if any(isinstance(literal, int) and not _fits(literal, np.dtype(np.int64)) for literal in literals):
            return None
    elif dtype == object and symbol == "==" and text:
        array, missing = None, None
    else:
        return None
    if array is not None and array.dtype.kind == "f":
        # A float32 column compares with a number as NumPy does: with the number read as a float32.
        literals = np.asarray(literals, dtype=np.float64).astype(array.dtype).tolist()
    total = count_codes(np.zeros(len(codes), dtype=np.int8), codes, 1, n_codes)[0]
    absent = (np.zeros(n_codes, dtype=np.int64) if missing is None
              else _masked_totals(missing, codes, n_codes))
    if symbol == "<=":
        bounds = np.sort(np.asarray(literals))
        # A value's bucket: the number of bounds below it; it meets "<= bound" where that is at most the bound's.
        buckets = np.searchsorted(bounds, array, side="left")
        if missing is not None:
            buckets[missing] = -1
        below = np.cumsum(count_codes(buckets, codes, len(bounds) + 1, n_codes), axis=0)
        left = below[np.searchsorted(bounds, np.asarray(literals), side="left")]
    else:
        if array is None:
            numbers, distinct = pd.factorize(values, use_na_sentinel=True)
            if not all(isinstance(value, str) for value in distinct):
                return None
            known = {value: number for number, value in enumerate(distinct)}
        else:
            present = array if missing is None else array[~missing]
            distinct, inverse = np.unique(present, return_inverse=True)
            numbers = np.full(len(array), -1, dtype=np.int64)
            if missing is None:
                numbers[:] = inverse
            else:
                numbers[~missing] = inverse
            known = None
        per_value = count_codes(numbers, codes, len(distinct), n_codes)
        left = np.zeros((len(literals), n_codes), dtype=np.int64)
        for number, literal in enumerate(literals):
            if known is not None:
                found = known.get(literal)
            else:
                found = int(np.searchsorted(distinct, literal, side="left"))
                found = found if found < len(distinct) and distinct[found] == literal else None
            if found is not None:
                left[number] = per_value[found]
    right = total - left
    if symbol == "==":
        other = right
    else:
        other = right - absent
    return np.stack([left, right, other], axis=1)


def _fits(number: int, dtype: np.dtype) -> bool:
    limits = np.iinfo(dtype)
    return limits.min <= number <= limits.max


COLLECTED_COUNTER = CollectedNodeCounter()
