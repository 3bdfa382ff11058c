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

from typing import Any, Mapping, Optional, Sequence

import math

import numpy as np
import pyspark.sql.functions as F
from pyspark.sql import Column, DataFrame

from pyspark.sql.classic.dataframe import DataFrame as SparkClassicDataFrame

from vexo_lanthor.core.algorithms.node_counting import (
    OTHER_CHILD,
    NodeCounter,
    NodeTotals,
    register_node_counter,
    split_clause,
)
from vexo_lanthor.core.datasets.pandas.condition_language import Clause, parse_condition
from vexo_lanthor.kernels.counts import N_OUTCOME_CODES
from vexo_lanthor.spark._columns import column, float_columns
from vexo_lanthor.spark.datasets._conditions import condition_column, condition_sql
from vexo_lanthor.spark.datasets.base_spark_dataset import _sorted_categories

__all__ = ["SparkNodeCounter", "count_nodes", "node_candidates", "nodes_candidates", "outcome_code"]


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


def count_nodes(rows: DataFrame, code: Column, n_codes: int,
                searches: Sequence[tuple[Any, Optional[tuple], Sequence[tuple[Any, str, Any]]]]
                ) -> list[NodeTotals]:
    """The `NodeTotals` of each searched (node, clauses selecting its rows among ``rows`` or None:
    all of them, candidates), all from one Spark job.

    The counts go to Spark as one SQL text where every condition has one, else as columns.
    """
    floats = float_columns(rows)
    texts: Optional[list[str]] = []
    sides: list[tuple[Optional[tuple], tuple]] = []
    for _, node_clauses, candidates in searches:
        for feature, symbol, value in candidates:
            clause = split_clause(feature, symbol, value)
            for text in (clause, f"not {clause}", split_clause(feature, OTHER_CHILD[symbol], value)):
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


def nodes_candidates(rows: DataFrame, searches: Sequence[tuple[Optional[tuple[Clause, ...]], Sequence[str],
                                                               Mapping[str, Sequence[float]]]]
                     ) -> list[dict[str, dict[str, Any]]]:
    """`node_candidates` of several nodes at once, each given by the clauses of its rows among ``rows``
    (None: all of them), its categorical features and its continuous ones with their fractions.

    A node's values are its rows' values in the order the rows come, so an order-sensitive
    aggregate (the approximate quantiles) sees what it sees over the node's rows alone.
    """
    floats = float_columns(rows)
    expressions: list[Column] = []
    for clauses, categorical, continuous in searches:
        flag = None if clauses is None else condition_column(rows, clauses, floats)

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


class SparkNodeCounter(NodeCounter):
    """The metric trees' node counting over Spark rows: one job per call."""

    def outcome_code(self, pred, label, positive, negative, protected=None, privileged=None, unprivileged=None):
        return outcome_code(pred, label, positive, negative, protected, privileged, unprivileged)

    def node_candidates(self, rows, searches):
        return nodes_candidates(rows, searches)

    def count_nodes(self, rows, code, n_codes, searches):
        return count_nodes(rows, code, n_codes, searches)


register_node_counter(DataFrame, SparkNodeCounter())
register_node_counter(SparkClassicDataFrame, SparkNodeCounter())
