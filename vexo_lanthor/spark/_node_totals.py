"""Candidate sides of a metric tree node over Spark rows, counted in one aggregation per node.

The metric trees on a Spark dataset search a node by scoring both sides of every candidate
split. Asked side by side, that is a count and a metric job per side, each paying Spark's
fixed cost per job. A built-in metric is a formula of its rows' outcome-pattern totals
(`counted_metric`), so a node's rows are grouped by outcome code once and every
candidate side's totals ride along as one conditional count each::

    code | `x` <= 1.5 | not `x` <= 1.5 | `c` == 'u' | not `c` == 'u' | ...
      0  |      12    |        30      |     ...
     ...

The side conditions are read by the Spark datasets' own condition reader, so a side holds
exactly the rows its condition text selects there.
"""

from __future__ import annotations

from typing import Any, Callable, Optional, Sequence

import numpy as np
import pyspark.sql.functions as F
from pyspark.sql import Column, DataFrame

from vexo_lanthor.core.datasets.pandas.condition_language import parse_condition
from vexo_lanthor.kernels.counts import N_OUTCOME_CODES
from vexo_lanthor.spark._columns import column
from vexo_lanthor.spark.datasets._conditions import condition_column

__all__ = ["CountedSide", "NodeTotals", "outcome_code"]


def _flag(condition: Column) -> Column:
    # A comparison with null is unknown in Spark; as in NumPy's equality it does not hold.
    return F.coalesce(condition, F.lit(False)).cast("int")


def outcome_code(pred: str, label: str, positive: Any, negative: Any, protected: Optional[str] = None,
                 privileged: Optional[Sequence[Any]] = None, unprivileged: Optional[Sequence[Any]] = None) -> Column:
    """Each row's outcome pattern as `outcome_codes` numbers it, plus 16 times its group membership
    (1 privileged only, 2 unprivileged only, 3 both) when ``protected`` is given.
    """
    predicted, actual = column(pred), column(label)
    code = (_flag(predicted == actual) + _flag(actual == F.lit(positive)) * 2 + _flag(actual == F.lit(negative)) * 4
            + _flag(predicted == F.lit(positive)) * 8)
    if protected is None:
        return code
    group = column(protected)
    membership = _flag(group.isin(_members(privileged))) + _flag(group.isin(_members(unprivileged))) * 2
    return code + membership * N_OUTCOME_CODES


def _members(values: Any) -> list:
    # One value or several, as NumPy's isin reads them.
    return list(values) if isinstance(values, (list, tuple, set, frozenset, np.ndarray)) else [values]


class CountedSide:
    """One side of a candidate: its rows per outcome code."""

    __slots__ = ("totals",)

    def __init__(self, totals: np.ndarray):
        self.totals = totals

    @property
    def size(self) -> int:
        return int(self.totals.sum())


class NodeTotals:
    """The totals per outcome code of both sides of every candidate of one node, from one Spark job.

    ``candidates`` are (feature, split symbol, value, clause text); a side not counted here is
    a KeyError, so a search never scores a side it did not count.
    """

    def __init__(self, node: Any, rows: DataFrame, code: Column, n_codes: int,
                 candidates: Sequence[tuple[Any, str, Any, str]]):
        self.node = node
        self._sides: dict[tuple, tuple[CountedSide, CountedSide]] = {}
        if not candidates:
            return
        counts = []
        for _, _, _, clause in candidates:
            for text in (clause, f"not {clause}"):
                counts.append(F.count(F.when(condition_column(rows, parse_condition(text)), 1)))
        grouped = rows.groupBy(code.alias("__code")).agg(*counts).collect()
        table = np.zeros((len(counts), n_codes), dtype=np.int64)
        for row in grouped:
            number = row[0]
            if number is not None and 0 <= number < n_codes:
                table[:, number] = row[1:]
        for position, (feature, symbol, value, _) in enumerate(candidates):
            self._sides[(feature, symbol, _key(value))] = (CountedSide(table[2 * position]),
                                                           CountedSide(table[2 * position + 1]))

    def sides(self, feature: Any, split_symbol: str, split_value: Any) -> tuple[CountedSide, CountedSide]:
        return self._sides[(feature, split_symbol, _key(split_value))]


def _key(value: Any) -> tuple:
    # 1 and 1.0 and True are one dict key; their clause texts differ.
    return type(value).__name__, repr(value)


def totals_value(formula: Callable[[np.ndarray], Any], use_metric_diff: bool) -> Callable[[np.ndarray], Any]:
    """The metric value of a side's code totals: the formula, or its privileged minus unprivileged difference."""
    if not use_metric_diff:
        return formula

    def difference(totals: np.ndarray) -> Any:
        table = totals.reshape(4, N_OUTCOME_CODES)
        return formula(table[1] + table[3]) - formula(table[2] + table[3])

    return difference
