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
exactly the rows its condition text selects there. The rows of each child a candidate would
make ("`x` > 1.5", "`c` != 'u'") ride along too, so a chosen split sizes its children without
a count job of their own (on a float column "not `x` <= 1.5" also holds its missing values,
"`x` > 1.5" does not).

The candidates themselves (categories, quantiles) of every split feature of a node are found
in one aggregation too (`node_candidates`), with the very expressions the Spark datasets use
one feature at a time, so both ways give the same values.
"""

from __future__ import annotations

from typing import Any, Callable, Mapping, Optional, Sequence

import math

import numpy as np
import pyspark.sql.functions as F
from pyspark.sql import Column, DataFrame

from vexo_lanthor.core.algorithms.abstract_dataset_decision_tree import split_clause
from vexo_lanthor.core.datasets.pandas.condition_language import parse_condition
from vexo_lanthor.kernels.counts import N_OUTCOME_CODES
from vexo_lanthor.spark._columns import column, float_columns
from vexo_lanthor.spark.datasets._conditions import condition_column, condition_sql
from vexo_lanthor.spark.datasets.base_spark_dataset import _sorted_categories

__all__ = ["CountedSide", "NodeTotals", "count_nodes", "node_candidates", "nodes_candidates", "outcome_code"]

# The symbol of the child that takes the rows a candidate's clause leaves.
_OTHER_CHILD = {"==": "!=", "<=": ">"}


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
    """The totals per outcome code of both sides of every candidate of one node.

    ``candidates`` are (feature, split symbol, value, clause text); a side not counted here is
    a KeyError, so a search never scores a side it did not count. Beside the sides, the sizes
    of the children a candidate would make (`child_sizes`). Made by `count_nodes`.
    """

    def __init__(self, node: Any, table: np.ndarray, candidates: Sequence[tuple[Any, str, Any, str]]):
        self.node = node
        self._sides: dict[tuple, tuple[CountedSide, CountedSide]] = {}
        self._children: dict[tuple, tuple[int, int]] = {}
        sizes = table.sum(axis=1)
        for position, (feature, symbol, value, _) in enumerate(candidates):
            key = (feature, symbol, _key(value))
            self._sides[key] = (CountedSide(table[3 * position]), CountedSide(table[3 * position + 1]))
            self._children[key] = (int(sizes[3 * position]), int(sizes[3 * position + 2]))

    def sides(self, feature: Any, split_symbol: str, split_value: Any) -> tuple[CountedSide, CountedSide]:
        return self._sides[(feature, split_symbol, _key(split_value))]

    def child_sizes(self, feature: Any, split_symbol: str, split_value: Any) -> tuple[int, int]:
        """The rows of the two children the candidate makes: clause, and clause with the other symbol."""
        return self._children[(feature, split_symbol, _key(split_value))]


def count_nodes(rows: DataFrame, code: Column, n_codes: int,
                searches: Sequence[tuple[Any, Optional[tuple], Sequence[tuple[Any, str, Any, str]]]]
                ) -> list[NodeTotals]:
    """The `NodeTotals` of each searched (node, clauses selecting its rows among ``rows`` or None:
    all of them, candidates), all from one Spark job.

    The counts go to Spark as one SQL text where every condition has one, else as columns.
    """
    floats = float_columns(rows)
    texts: Optional[list[str]] = []
    sides: list[tuple[Optional[tuple], tuple]] = []
    for _, node_clauses, candidates in searches:
        for feature, symbol, value, clause in candidates:
            for text in (clause, f"not {clause}", split_clause(feature, _OTHER_CHILD[symbol], value)):
                sides.append((node_clauses, parse_condition(text)))
    for node_clauses, side_clauses in sides:
        selected = condition_sql(side_clauses + (node_clauses or ()), floats)
        if selected is None:
            texts = None
            break
        texts.append(f"count(CASE WHEN {selected} THEN 1 END)")
    table = np.zeros((len(sides), n_codes), dtype=np.int64)
    if sides:
        grouped = rows.groupBy(code.alias("__code"))
        if texts is not None:
            found = [(row[0], row[1]) for row in grouped.agg(F.expr(f"array({', '.join(texts)})")).collect()]
        else:
            counts = [F.count(F.when(condition_column(rows, side_clauses + (node_clauses or ()), floats), 1))
                      for node_clauses, side_clauses in sides]
            found = [(row[0], row[1:]) for row in grouped.agg(*counts).collect()]
        for number, counted in found:
            if number is not None and 0 <= number < n_codes:
                table[:, number] = counted
    found_totals, start = [], 0
    for node, _, candidates in searches:
        found_totals.append(NodeTotals(node, table[start:start + 3 * len(candidates)], candidates))
        start += 3 * len(candidates)
    return found_totals


def node_candidates(rows: DataFrame, categorical: Sequence[str],
                    continuous: Mapping[str, Sequence[float]]) -> dict[str, dict[str, Any]]:
    """Per feature of a node's ``rows``, in one aggregation, what its candidates are drawn from.

    A categorical feature: ``categories``, as ``get_feature_categories`` gives them (ascending,
    then the missing value). A continuous one: ``identical`` (every row holds one value, a
    missing one counting as a value, as ``all_identical`` reads it), its ``quantiles`` at the
    given fractions and, for a node too small for fractions, ``median``, ``max`` and ``mean``,
    each by the expression the dataset's own statistic uses.
    """
    return nodes_candidates(rows, [(None, categorical, continuous)])[0]


def nodes_candidates(rows: DataFrame, searches: Sequence[tuple[Optional[Column], Sequence[str],
                                                               Mapping[str, Sequence[float]]]]
                     ) -> list[dict[str, dict[str, Any]]]:
    """`node_candidates` of several nodes at once, each given by the flag of its rows among ``rows``
    (None: all of them), its categorical features and its continuous ones with their fractions.

    A node's values are its rows' values in the order the rows come, so an order-sensitive
    aggregate (the approximate quantiles) sees what it sees over the node's rows alone.
    """
    floats = float_columns(rows)
    expressions: list[Column] = []
    for flag, categorical, continuous in searches:
        def values_of(name: str) -> Column:
            # As `present_values` reads them: NaN is missing.
            values = column(name)
            if name in floats:
                values = F.when(~F.isnan(values), values)
            return values if flag is None else F.when(flag, values)

        expressions.append(F.count(F.lit(1) if flag is None else F.when(flag, 1)))
        for name in categorical:
            values = values_of(name)
            expressions += [F.collect_set(values), F.count(values)]
        for name, fractions in continuous.items():
            values = values_of(name)
            expressions += [F.count(values), F.min(values), F.max(values)]
            if len(fractions):
                expressions.append(F.percentile_approx(values, list(fractions), 1000000))
            else:
                expressions += [F.percentile_approx(values, [0.5], 10000), F.mean(values)]
    found = list(rows.select(*expressions).first())
    answers = []
    for _, categorical, continuous in searches:
        total = found.pop(0)
        looks: dict[str, dict[str, Any]] = {}
        for name in categorical:
            values, present = list(found.pop(0)), found.pop(0)
            if present < total:
                # A float column's missing value reads NaN, as its collected values do.
                values.append(math.nan if name in floats else None)
            looks[name] = {"categories": _sorted_categories(values)}
        for name, fractions in continuous.items():
            present, low, high = found.pop(0), found.pop(0), found.pop(0)
            # One distinct value: only missing ones, or no missing one and the least equal to the most.
            look = {"identical": total > 0 and (present == 0 or (present == total and low == high)), "max": high}
            if len(fractions):
                quantiles = found.pop(0)
                look["quantiles"] = [math.nan] * len(fractions) if quantiles is None else list(quantiles)
            else:
                median, mean = found.pop(0), found.pop(0)
                look["median"] = math.nan if median is None else median[0]
                look["mean"] = math.nan if mean is None else mean
            looks[name] = look
        answers.append(looks)
    return answers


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
