"""Candidate sides of the metric tree nodes over Spark rows: all the nodes of a tree level counted in one job.

The metric trees on a Spark dataset search a node by scoring both sides of every candidate
split. Asked side by side, that is a count and a metric job per side, each paying Spark's
fixed cost per job. A built-in metric is a formula of its rows' outcome-pattern totals
(`counted_metric`), so, as distributed tree learners do, the nodes of one level (whose rows
are disjoint) are counted together: each row is given its node and, per split feature, its
bucket among that node's candidate thresholds (a continuous feature) or its value (a
categorical one), and one aggregation counts the rows per (node, outcome code, feature,
bucket)::

    node | code | feature | bucket | rows           x <= 0.3 | 0.3 < x <= 1.5 | ... | missing
      0  |   5  |   `x`   |   1    |   17    ->        12   |       17       |     |    4

A candidate's side is then a sum of buckets: "`x` <= 1.5" the buckets up to its threshold,
"not `x` <= 1.5" the rest of the node, "`x` > 1.5" the rest without the missing values.
Where a missing value lies follows the Spark datasets' condition reader (`_conditions`):
on an integer column (twin ``Int64``) it lies on no side, on any other column it satisfies
only "!=", so "not" holds it. The child sizes of each candidate come from the same buckets,
so a chosen split sizes its children without a job of its own.

The candidates themselves (categories, quantiles) of every split feature of the level's
nodes are found in one aggregation too (`nodes_candidates`, grouped by node), with the very
expressions the Spark datasets use one feature at a time, so both ways give the same values. A drift
tree asks them ``exact``: its quantiles are then the pandas twin's of each node's rows, from the values
one more job ranks (`_values_at_ranks`), so its thresholds are those of the trees grown on the driver.

Several trees over the same rows (the trees of one scan) share both aggregations of a level
(`forest_candidates`, `count_forest`): each row joins one group per tree whose level it
reaches. Each query is written as one SQL text: a column built of columns costs a call into
Spark per operator, which a level of many nodes and thresholds pays for more than for its job.

A node few enough rows to hold is not counted here at all: `collect_rows` brings the columns
its search reads and each row's outcome code to the driver in one job (Arrow), as the pandas
twin reads them, and its subtree is grown there without a job (`collected_counting`).
"""

from __future__ import annotations

from typing import Any, Callable, Mapping, Optional, Sequence

import datetime
import math
from decimal import Decimal

import numpy as np
import pandas as pd
import pyspark.sql.functions as F
from pyspark.sql import Column, DataFrame
from pyspark import InheritableThread
from pyspark.sql.types import DateType, DecimalType, LongType, StringType

from pyspark.sql.classic.dataframe import DataFrame as SparkClassicDataFrame

from vexo_lanthor._integers import FLOAT_INTEGER_LIMIT
from vexo_lanthor._ordering import total_key
from vexo_lanthor.core.algorithms.abstract_dataset_decision_tree import (median_at_ranks, median_ranks, node_mean,
                                                                     quantile_ranks, quantiles_at_ranks)
from vexo_lanthor.core.algorithms.node_counting import (DriftCoding, NodeCounter, NodeTotals, call_quietly,
                                                        register_node_counter)
from vexo_lanthor.core.datasets.pandas.condition_language import Clause
from vexo_lanthor.kernels.counts import N_OUTCOME_CODES
from vexo_lanthor._missing import is_missing
from vexo_lanthor.core.calculation_handlers import tick_ceilings
from vexo_lanthor.spark._bucket_counts import tick_bin_sql
from vexo_lanthor.spark._columns import (NUMERIC_TYPE_NAMES, ColumnKinds, column, column_kinds, quote_identifier,
                                         tick_count)
from vexo_lanthor.spark.datasets._conditions import (compared_value, condition_column, condition_sql, span_value,
                                                     sql_literal)
from vexo_lanthor.spark.datasets.base_spark_dataset import QUANTILE_ACCURACY, _free_name, _sorted_categories

__all__ = ["SparkNodeCounter", "code_totals", "collect_both", "collect_rows", "count_forest", "count_nodes",
           "drift_coding", "forest_candidates", "node_candidates", "nodes_candidates", "outcome_code"]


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
                searches: Sequence[tuple[Any, Optional[tuple], Sequence[tuple[Any, str, Any]]]],
                sized: Optional[int] = None) -> list[NodeTotals]:
    """The `NodeTotals` of each searched (node, clauses selecting its rows among ``rows`` or None:
    all of them, candidates (feature, symbol, value)), all from one Spark job.

    The nodes' rows are disjoint (the nodes of one tree level), or there is one node.
    """
    return count_forest(rows, code, n_codes, [searches], sized)[0]


def count_forest(rows: DataFrame, code: Column, n_codes: int,
                 forest: Sequence[Sequence[tuple[Any, Optional[tuple], Sequence[tuple[Any, str, Any]]]]],
                 sized: Optional[int] = None) -> list[list[NodeTotals]]:
    """`count_nodes` of several trees' levels in one Spark job: per tree, the `NodeTotals` of its searches.

    The nodes of one tree are disjoint; those of different trees may share rows, so each row is
    counted once per tree it reaches.
    """
    kinds = column_kinds(rows)
    floats = kinds.floats
    # Per tree, per feature: its kind, and per node its thresholds ascending (continuous) or nothing (categorical).
    grown: list[dict[Any, tuple[str, dict[int, list]]]] = []
    for searches in forest:
        features: dict[Any, tuple[str, dict[int, list]]] = {}
        for number, (_, _, candidates) in enumerate(searches):
            for feature, symbol, value in candidates:
                kind, thresholds = features.setdefault(feature, (symbol, {}))
                if symbol == "<=":
                    thresholds.setdefault(number, []).append(value)
        for kind, thresholds in features.values():
            for number, values in thresholds.items():
                thresholds[number] = sorted(set(values))
        grown.append(features)
    # Trees whose levels are alike (nodes of the same rows and the same candidate bounds, as every tree of a
    # scan at its root, and trees that reached the same rows so far) count the same rows into the same buckets:
    # each such level is counted once and its rows given to each of its trees, so a row is spread over
    # the distinct levels only, not once per tree.
    classes: dict[tuple, int] = {}
    home = [classes.setdefault(_level_key([clauses for _, clauses, _ in searches], features), len(classes))
            for searches, features in zip(forest, grown)]
    distinct = list(dict.fromkeys(home))
    firsts = [home.index(place) for place in distinct]
    counted_forest, counted_grown = [forest[tree] for tree in firsts], [grown[tree] for tree in firsts]
    names = list(dict.fromkeys(name for features in counted_grown for name in features))
    categorical = list(dict.fromkeys(name for features in counted_grown for name, (kind, _) in features.items()
                                     if kind == "=="))
    found: list[list] = [[] for _ in counted_forest]
    if names:
        element_fields = ["t", "n", "f", "b", *(f"v{k}" for k in range(len(categorical)))]
        numbered = _with_node_numbers(rows, [[clauses for _, clauses, _ in searches] for searches in counted_forest],
                                      kinds)
        elements = []
        # Each distinct bucket expression is computed once a row (trees whose nodes are alike, as at
        # their roots, share them), before the row is spread over its trees and features.
        buckets: dict[str, str] = {}
        for tree, (searches, features) in enumerate(zip(counted_forest, counted_grown)):
            for name, (kind, thresholds) in features.items():
                values = quote_identifier(name)
                missing = f"({values} IS NULL OR isnan({values}))" if name in floats else f"({values} IS NULL)"
                if kind == "<=":
                    # A present value's bucket: the number of its node's bounds below it.
                    below = _bucket_sql(tree, len(searches), thresholds, values, _bound_literal(rows, name, kinds),
                                        single=name in kinds.singles)
                    bucket = f"CASE WHEN {missing} THEN -1 ELSE {below} END"
                else:
                    bucket = f"CASE WHEN {missing} THEN -1 ELSE 0 END"
                bucket = buckets.setdefault(bucket, f"__b{len(buckets)}")
                fields = [f"'t', {tree}", f"'n', __node{tree}", f"'f', {names.index(name)}", f"'b', {bucket}"]
                fields += [f"'v{k}', " + (values if other == name
                                          else f"CAST(NULL AS {rows.schema[other].dataType.simpleString()})")
                           for k, other in enumerate(categorical)]
                elements.append("named_struct(" + ", ".join(fields) + ")")
        # The node numbers end their own stage: joined to the first bucket stage, the two would pass the
        # size the JVM compiles (the scan's stage held both, 12 to 19 KB of bytecode a level).
        numbered = _with_columns_in_stages(numbered.coalesce(_ANY_PARTITIONS),
                                           [f"{text} AS {alias}" for text, alias in buckets.items()])
        # A row's elements of the trees it does not reach are dropped before they are spread into rows,
        # all of them for a row in no searched node. No filter on the node numbers precedes this: the
        # optimizer would move it to the scan with every tree's node CASE copied in, each computed twice
        # a row and the scan's row loop past what the JVM compiles.
        counted = (numbered
                   .select(code.alias("__code"), F.expr("explode(filter(array(" + ", ".join(elements)
                                                        + "), element -> element.n IS NOT NULL))").alias("__e"))
                   # Grouped by the element's fields, not the element: each counted cell then reaches the
                   # driver as one flat row, which decodes some times faster than a row holding a struct (a
                   # level of a many-binned score, as a drift tree's, counts some 1e5 cells).
                   .select("__code", "__e.*")
                   .groupBy("__code", *element_fields)
                   .count())
        if all(isinstance(rows.schema[name].dataType, StringType) for name in categorical):
            # Numbers and texts only: the cells come as Arrow columns, some ten times faster than as rows,
            # each value as the rows would give it (a Python int or text, a missing text as None).
            frame = counted.toPandas()
            cells = zip(frame["__code"].fillna(-1).astype(np.int64).tolist(),
                        *(frame[name].tolist() for name in element_fields), frame["count"].tolist())
            for code_value, *element, rows_counted in cells:
                element = dict(zip(element_fields, element))
                found[element["t"]].append((element["n"], code_value, element, rows_counted))
        else:
            for counted_row in counted.collect():
                found[counted_row["t"]].append((counted_row["n"], counted_row["__code"], counted_row,
                                                counted_row[-1]))
    return [_node_totals(searches, features, names, categorical, found[home[tree]], n_codes, sized)
            for tree, (searches, features) in enumerate(zip(forest, grown))]


# The SQL text of the columns one generated stage computes: Spark compiles a stage's row loop into one
# Java method, which the JVM leaves to its interpreter past 8,000 bytes of bytecode (some 5,000 characters
# of these CASE texts), several times slower than the compiled method.
STAGE_TEXT = 6_000

# Stage boundaries that neither move rows nor change the partitioning: a coalesce to at least as many
# partitions as the rows have keeps each partition as it is.
_ANY_PARTITIONS = 2**31 - 1


def _with_columns_in_stages(rows: DataFrame, columns: Sequence[str], text_size: Optional[int] = None) -> DataFrame:
    """``rows`` with the SQL ``columns`` ("text AS name") added, computed in stages of at most about
    ``text_size`` (by default `STAGE_TEXT`) characters each, so that every stage's generated loop stays small enough to be compiled
    (one projection of many long CASE expressions would not be). A coalesce parts the stages: the
    optimizer merges adjacent projections, not projections across it."""
    staged, held = rows, []
    size, most = 0, STAGE_TEXT if text_size is None else text_size
    for text in columns:
        if held and size + len(text) > most:
            staged = staged.selectExpr("*", *held).coalesce(_ANY_PARTITIONS)
            held, size = [], 0
        held.append(text)
        size += len(text)
    return staged.selectExpr("*", *held) if held else staged


def _clauses_key(clauses: Optional[tuple]) -> Optional[tuple]:
    # Values equal in Python may read apart in Spark (1 and True, 1 and 1.0, two NaN objects): each clause's
    # value is keyed by `total_key` (its type, then its text), never by equality.
    if clauses is None:
        return None
    return tuple((clause.column, clause.operator, clause.negated, total_key(clause.value)) for clause in clauses)


def _rows_key(clauses: Optional[tuple]) -> Optional[tuple]:
    """What decides the rows a node's clauses select, alike for two clause sets that select the same rows
    whatever the values: the clauses as a set, and of the bounds one column is held to by "<=" (or ">")
    only the tightest. Trees that cut a feature twice on their way to the same rows (``x <= 1.4`` then
    ``x <= 0.9``, where another tree cut ``x <= 1.7`` then ``x <= 0.9``) then share the node's counting.

    Every clause holds or fails, never unknown, so a conjunction's order does not matter, and
    ``x <= a and x <= b`` selects what ``x <= min(a, b)`` does. Only bounds of one type are folded
    (floats with floats, integers with integers: a long column compares an integer exactly and a double
    as a double); NaN, which orders nothing, and every other value stay clauses of the set."""
    if clauses is None:
        return None
    bounds: dict[tuple, Any] = {}
    others = set()
    for clause in clauses:
        value = clause.value
        foldable = type(value) is int or (type(value) is float and not math.isnan(value))
        if foldable and not clause.negated and clause.operator in ("<=", ">"):
            place = (clause.column, clause.operator, type(value).__name__)
            held = bounds.get(place)
            if held is None:
                bounds[place] = value
            else:
                bounds[place] = min(held, value) if clause.operator == "<=" else max(held, value)
        else:
            others.add((clause.column, clause.operator, clause.negated, total_key(value)))
    return frozenset(others), frozenset((place, total_key(value)) for place, value in bounds.items())


def _level_key(clause_sets: Sequence[Optional[tuple]], features: Mapping[Any, tuple[str, Mapping[int, list]]]
               ) -> tuple:
    """What a tree level's counted rows depend on: the rows of its nodes (`_rows_key`), and per feature
    its kind and each node's bounds."""
    return (tuple(map(_rows_key, clause_sets)),
            tuple((total_key(name), kind, tuple((number, tuple(map(total_key, bounds)))
                                                 for number, bounds in sorted(thresholds.items())))
                  for name, (kind, thresholds) in features.items()))


def _bound_literal(rows: DataFrame, name: str, kinds: ColumnKinds) -> Optional[Callable[[Any], str]]:
    """How a threshold of column ``name`` is written to compare with it as its clause compares it: an
    instant as the text the clause holds, read as the column's type; a duration as the span it names;
    None for a number (a double)."""
    if name in kinds.spans:
        return lambda bound: sql_literal(span_value(name, bound))
    if name not in kinds.instants:
        return None
    kind = rows.schema[name].dataType.simpleString()
    return lambda bound: f"CAST({sql_literal(str(bound))} AS {kind})"


def _bucket_sql(tree: int, nodes: int, thresholds: Mapping[int, Sequence[Any]], values: str,
                literal: Optional[Callable[[Any], str]] = None, single: bool = False) -> str:
    """The number of the row's node's bounds below the row's value ``values``, as Spark SQL text.

    Per node a binary search over its ascending bounds (a few comparisons a row, compiled with
    the rest of the query); bounds holding NaN, which orders no search, are counted one by one.
    Numbers are compared as doubles (with a ``single`` float column, each bound as the float32 it
    reads as there); ``literal`` writes any other bound.
    """
    if literal is None:
        floats = {number: [compared_value(float(bound), single) for bound in bounds]
                  for number, bounds in thresholds.items()}
        if any(math.isnan(bound) for bounds in floats.values() for bound in bounds):
            bounds = "array(" + ", ".join(_sql_doubles(floats.get(number, [])) for number in range(nodes)) + ")"
            return f"size(filter(element_at({bounds}, __node{tree} + 1), bound -> bound < {values}))"
        # An integer bound no double holds (a long id beyond 2**53) is written as the integer: a long column
        # compares with it exactly, as the rule naming it does.
        written = {number: [_sql_long(bound) if _wide_integer(bound) else _sql_double(written_float)
                            for bound, written_float in zip(thresholds[number], bounds)]
                   for number, bounds in floats.items()}
    else:
        written = {number: [literal(bound) for bound in bounds] for number, bounds in thresholds.items()}

    def search(bounds: list, low: int, high: int) -> str:
        # The count lies in [low, high]; the bound at the middle tells which half.
        if low == high:
            return str(low)
        middle = (low + high) // 2
        return (f"CASE WHEN {bounds[middle]} < {values} THEN {search(bounds, middle + 1, high)} "
                f"ELSE {search(bounds, low, middle)} END")

    branches = [f"WHEN {number} THEN {search(bounds, 0, len(bounds))}" for number, bounds in written.items() if bounds]
    return f"CASE __node{tree} " + " ".join(branches) + " ELSE 0 END" if branches else "0"


def _wide_integer(value: Any) -> bool:
    """Whether ``value`` is an integer within the long range that float64 cannot hold."""
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)) \
        and FLOAT_INTEGER_LIMIT < abs(int(value)) < 2**63


def _sql_long(value: Any) -> str:
    return f"{int(value)}L"


def _sql_doubles(values: Sequence[Any]) -> str:
    """An array<double> literal of ``values`` in Spark SQL, each value exactly as ``float`` reads it."""
    if not len(values):
        return "CAST(array() AS ARRAY<DOUBLE>)"
    return "array(" + ", ".join(_sql_double(float(value)) for value in values) + ")"


def _sql_double(value: float) -> str:
    # A finite double's shortest text reads back as that double; the others have no literal.
    if math.isfinite(value):
        return f"{value!r}D"
    return "CAST('NaN' AS DOUBLE)" if math.isnan(value) else f"CAST('{'-' if value < 0 else ''}Infinity' AS DOUBLE)"


def _with_node_numbers(rows: DataFrame, forest: Sequence[Sequence[Optional[tuple]]], kinds: ColumnKinds) -> DataFrame:
    """``rows`` with a column ``__node<t>`` per tree ``t`` of ``forest`` (its nodes' clause sets): the
    position of the one clause set that selects the row, null for none (the nodes of a tree are
    disjoint); 0 on every row for the one clause set None."""
    texts = [_node_numbers_sql(clause_sets, kinds) for clause_sets in forest]
    if all(text is not None for text in texts):
        # Each tree's nested CASE grows with its level: several trees' in one row loop pass what the JVM
        # compiles. Its text compiles to some three times the bytecode a character of the bucket CASEs
        # does (every clause nests a level and tests for NaN), so its stages hold a third of their text.
        return _with_columns_in_stages(rows, [f"{text} AS __node{tree}" for tree, text in enumerate(texts)],
                                       STAGE_TEXT // 3)
    return rows.select("*", *((F.expr(text) if text is not None else _node_numbers(rows, clause_sets, kinds))
                              .alias(f"__node{tree}") for tree, (text, clause_sets) in enumerate(zip(texts, forest))))


def _node_trie(clause_sets: Sequence[tuple]) -> Optional[dict]:
    """The nodes' clauses as a trie, when their paths part only by a clause and its complement; else None."""
    trie: dict = {}
    for number, clauses in enumerate(clause_sets):
        place = trie
        for clause in clauses:
            place = place.setdefault(clause, {})
        if "" in place or place.keys() - {""}:
            return None
        place[""] = number
    return _pruned(trie) if _parts_by_complements(trie) else None


def _implies(held: Clause, other: Clause) -> bool:
    """Whether every row that ``held`` selects ``other`` selects too, read off the two clauses alone: they
    are alike, or they bound one column in one direction, ``held`` as tightly or more (a missing value meets
    neither bound, or both negated ones). Only bounds of one plain type (int or float, not NaN) are
    compared: Spark reads both as the column compares them, which keeps their order."""
    if held == other and total_key(held.value) == total_key(other.value):
        return True
    if held.column != other.column or held.operator != other.operator or held.negated != other.negated \
            or held.operator not in ("<=", ">"):
        return False
    tight, loose = held.value, other.value
    if type(tight) is not type(loose) or type(tight) not in (int, float) \
            or (type(tight) is float and (math.isnan(tight) or math.isnan(loose))):
        return False
    # "<=" and "not >" hold below a bound, ">" and "not <=" above it.
    return tight <= loose if (held.operator == "<=") != held.negated else tight >= loose


def _implied_below(place: dict, clause: Clause) -> bool:
    """Whether every path from ``place`` to a node holds a clause implying ``clause``."""
    if "" in place:
        return False
    return all(_implies(held, clause) or _implied_below(below, clause) for held, below in place.items())


def _pruned(place: dict, above: tuple = ()) -> dict:
    """The trie without each clause that is the only way on from its place and that a clause kept above it,
    or one on every path below it, implies: each node selects the same rows, through fewer clauses. A chain
    of nodes cut off one by one (a drift tree's long branch) bounds a few columns again and again; each row
    would otherwise meet one clause per level on its way to the deepest node."""
    if "" in place:
        return place
    if len(place) == 1:
        ((clause, below),) = place.items()
        if any(_implies(held, clause) for held in above):
            return _pruned(below, above)
        below = _pruned(below, (*above, clause))
        return below if _implied_below(below, clause) else {clause: below}
    return {clause: _pruned(below, (*above, clause)) for clause, below in place.items()}


def _needed(clauses: tuple) -> tuple:
    """A node's clauses without those another of them implies (of alike ones, the first kept): the same rows."""
    kept = []
    for place, clause in enumerate(clauses):
        if not any(other_place != place and _implies(other, clause)
                   and not (other_place > place and _implies(clause, other))
                   for other_place, other in enumerate(clauses)):
            kept.append(clause)
    return tuple(kept)


def _node_numbers_sql(clause_sets: Sequence[Optional[tuple]], kinds: ColumnKinds) -> Optional[str]:
    """`_node_numbers` as one Spark SQL text (the same expression), or None when a clause has no text."""
    if len(clause_sets) == 1 and clause_sets[0] is None:
        return "0"
    trie = _node_trie(clause_sets)
    if trie is None:
        texts = [condition_sql(_needed(clauses), kinds) for clauses in clause_sets]
        if any(text is None for text in texts):
            return None
        return "CASE " + " ".join(f"WHEN {text} THEN {number}" for number, text in enumerate(texts)) + " END"

    def follow(place: dict) -> Optional[str]:
        if "" in place:
            return str(place[""])
        branches = []
        for clause, below in place.items():
            selected, then = condition_sql((clause,), kinds), follow(below)
            if selected is None or then is None:
                return None
            branches.append(f"WHEN {selected} THEN {then}")
        return "CASE " + " ".join(branches) + " END"

    return follow(trie)


def _node_numbers(rows: DataFrame, clause_sets: Sequence[Optional[tuple]], kinds: ColumnKinds) -> Column:
    """Each row's node: the position of the one clause set that selects it, null for none (nodes are disjoint).

    The nodes of a tree level share their clauses up to where their paths part, each parting a
    clause and its complement ("==" and "!=", "<=" and ">"): the row follows its path clause by
    clause, so it meets about one clause per level instead of every node's whole condition.
    """
    if len(clause_sets) == 1 and clause_sets[0] is None:
        return F.lit(0)
    trie = _node_trie(clause_sets)
    if trie is None:
        return _flat_node_numbers(rows, clause_sets, kinds)

    def follow(place: dict) -> Column:
        if "" in place:
            return F.lit(place[""])
        chosen = None
        for clause, below in place.items():
            selected = condition_column(rows, (clause,), kinds)
            chosen = F.when(selected, follow(below)) if chosen is None else chosen.when(selected, follow(below))
        return chosen

    return follow(trie)


_COMPLEMENTS = {"==": "!=", "!=": "==", "<=": ">", ">": "<="}


def _parts_by_complements(place: dict) -> bool:
    """Whether every parting of paths is one clause and its complement (so at most one of them holds)."""
    if "" in place:
        return True
    clauses = list(place)
    if len(clauses) == 2:
        first, second = clauses
        if not (first.column == second.column and repr(first.value) == repr(second.value)
                and type(first.value) is type(second.value) and not first.negated and not second.negated
                and _COMPLEMENTS.get(first.operator) == second.operator):
            return False
    elif len(clauses) != 1:
        return False
    return all(_parts_by_complements(below) for below in place.values())


def _flat_node_numbers(rows: DataFrame, clause_sets: Sequence[Optional[tuple]], kinds: ColumnKinds) -> Column:
    numbers = None
    for number, clauses in enumerate(clause_sets):
        selected = condition_column(rows, _needed(clauses), kinds)
        numbers = F.when(selected, number) if numbers is None else numbers.when(selected, number)
    return numbers


def _node_totals(searches: Sequence[tuple[Any, Optional[tuple], Sequence[tuple[Any, str, Any]]]],
                 features: dict, names: Sequence[Any], categorical: Sequence[Any], found: Sequence[Any], n_codes: int,
                 sized: Optional[int] = None) -> list[NodeTotals]:
    """The counted buckets of one tree (node, code, element, rows) summed into each node's three rows per
    candidate (clause, "not", other child); an element names its feature by position in ``names``."""
    # (node, feature position) -> {bucket or category key: totals per code}
    buckets: dict[tuple[int, int], dict[Any, np.ndarray]] = {}
    for row in found:
        number, code, element, rows = row[0], row[1], row[2], row[3]
        if code is None or not 0 <= code < n_codes:
            continue
        position, bucket = element["f"], element["b"]
        name = names[position]
        if bucket >= 0 and features[name][0] == "==":
            value = element[f"v{categorical.index(name)}"]
            bucket = ("value", total_key(value))
        held = buckets.setdefault((number, position), {})
        totals = held.get(bucket)
        if totals is None:
            totals = held[bucket] = np.zeros(n_codes, dtype=np.int64)
        totals[code] += rows
    answers = []
    for number, (node, _, candidates) in enumerate(searches):
        table = np.zeros((3 * len(candidates), n_codes), dtype=np.int64)
        node_total = None
        prefix: dict[int, np.ndarray] = {}
        for place, (feature, symbol, value) in enumerate(candidates):
            position = names.index(feature)
            held = buckets.get((number, position), {})
            if node_total is None:
                node_total = sum(held.values(), np.zeros(n_codes, dtype=np.int64))
            missing = held.get(-1, np.zeros(n_codes, dtype=np.int64))
            if symbol == "<=":
                if position not in prefix:
                    bounds = features[feature][1].get(number, [])
                    counts = np.zeros((len(bounds) + 1, n_codes), dtype=np.int64)
                    for bucket, totals in held.items():
                        if isinstance(bucket, int) and bucket >= 0:
                            counts[bucket] = totals
                    prefix[position] = np.cumsum(counts, axis=0)
                left = prefix[position][features[feature][1][number].index(value)]
            else:
                left = held.get(("value", total_key(value)), np.zeros(n_codes, dtype=np.int64))
            rest = node_total - left
            table[3 * place] = left
            # "not" the clause holds a missing value, whatever the column's type (it compares as NaN does);
            # so does "!=", while ">" never holds one.
            table[3 * place + 1] = rest
            table[3 * place + 2] = rest - missing if symbol == "<=" else rest
        answers.append(NodeTotals(node, table, candidates, sized))
    return answers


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
    aggregate (the approximate quantiles) sees what it sees over the node's rows alone. Several
    nodes are disjoint (one tree level): each row's node is found once.
    """
    return forest_candidates(rows, [searches])[0]


# The values the quantile digests of one level's search may hold together in a task (some 100 MB of the heap).
DIGEST_VALUES = 2_000_000

# The values a level fetches at most to take the means its candidates read as the nodes' collected twins
# take them (`_twin_means`; some 8 MB of doubles). Read at each call, so that a test may lower it.
MEAN_VALUES = 1_000_000


def forest_candidates(rows: DataFrame, forest: Sequence[Sequence[tuple[Optional[tuple[Clause, ...]], Sequence[str],
                                                                         Mapping[str, Sequence[float]]]]],
                      exact: bool = False) -> list[list[dict[str, dict[str, Any]]]]:
    """`nodes_candidates` of several trees' levels (per tree, its searches) in one aggregation.

    The rows are grouped by (tree, node), each row joining one group per tree it reaches: the
    aggregates of a group see its rows in the order they come, whatever else is counted beside.
    Quantiles are asked at the fractions of every node, each node reading its own: a fraction's
    quantile does not depend on the other fractions asked with it.

    Each (node, continuous feature) whose quantiles (or median) the node reads holds a quantile digest
    in every task, one value kept per row up to the digest's accuracy (a few times that over many more
    rows): a level of many nodes and features would hold every row once per feature. A node that
    reads none of a feature's quantiles feeds no digest of them. The accuracy is what `DIGEST_VALUES` allows the level's digests together, at most the
    datasets' own (exact on the rows of a small node), at least 1e4: a node of ``n`` rows then has
    its quantiles within ``n / accuracy`` rows of their ranks (some ten rows at the root of a table
    of 1e7 rows and six continuous features), and a deep level's small nodes theirs exactly.

    With ``exact`` the quantiles are those the collected twin of each node's rows gives (`node_quantiles`,
    linear between two of its values): no digest is fed, and one more job ranks the present values of
    each (node, feature) read and brings back only those at the ranks its fractions read
    (`_values_at_ranks`), from which the twin's quantiles follow exactly (`quantiles_at_ranks`). A node
    whose median is its largest value reads its mean instead: that too as its twin takes it, its rows
    fetched in one more job (`_twin_means`), and its values (a date's as the instant it names) as the
    twin holds them.
    """
    kinds = column_kinds(rows)
    floats = kinds.floats
    longs = {field.name for field in rows.schema.fields if isinstance(field.dataType, LongType)}
    # Nodes of several trees whose clauses select the same rows (`_rows_key`) hold them in the same order:
    # one group aggregates them for all those trees (every tree of a scan at its root, and trees that
    # reached the same rows), so a row joins each distinct node it reaches once, not once per tree.
    lists = [[clauses for clauses, _, _ in searches] for searches in forest]
    homes: dict[tuple, int] = {}
    list_home = [homes.setdefault(tuple(map(_clauses_key, clause_sets)), len(homes)) for clause_sets in lists]
    groups: dict[Optional[tuple], int] = {}
    group_of = [[groups.setdefault(_rows_key(clauses), len(groups)) for clauses in clause_sets]
                for clause_sets in lists]
    distinct_lists = [lists[list_home.index(place)] for place in range(len(homes))]
    rows = _with_node_numbers(rows, distinct_lists, kinds)
    categorical = list(dict.fromkeys(name for searches in forest for _, names, _ in searches for name in names))
    fractions: dict[str, dict[float, int]] = {}
    median = set()
    # Per continuous feature, the groups that read its quantiles, and those that read its median.
    reading: dict[str, set[int]] = {}
    reading_median: dict[str, set[int]] = {}
    # Per (group, continuous feature), the fractions its nodes read (the exact quantiles).
    asked_of: dict[tuple[int, str], set[float]] = {}
    # And those whose nodes read the median (too few rows for fractions).
    medians_of: set[tuple[int, str]] = set()
    for tree, searches in enumerate(forest):
        for number, (_, _, continuous) in enumerate(searches):
            for name, asked in continuous.items():
                held = fractions.setdefault(name, {})
                for fraction in asked:
                    held.setdefault(float(fraction), 0)
                if not len(asked):
                    median.add(name)
                (reading if len(asked) else reading_median).setdefault(name, set()).add(group_of[tree][number])
                if len(asked):
                    asked_of.setdefault((group_of[tree][number], name), set()).update(map(float, asked))
                else:
                    medians_of.add((group_of[tree][number], name))
    for name, held in fractions.items():
        for position, fraction in enumerate(sorted(held)):
            held[fraction] = position

    def present(name: str) -> str:
        # As `present_values` reads them: NaN is missing.
        values = quote_identifier(name)
        return f"CASE WHEN (NOT isnan({values})) THEN {values} END" if name in floats else values

    def read_by(values: str, held: set[int]) -> str:
        # A digest is fed only the rows of the groups that read it: every group holds one of each feature
        # asked of any node, and one grown over a large node that reads none (a node asking the median,
        # beside one asking quantiles) held as many values as the reader's, all in the heap at once. A
        # reading group's digest sees its rows as before, so its quantiles are the same.
        if set(range(len(groups))) <= held:
            return values
        return f"CASE WHEN __g IN ({', '.join(map(str, sorted(held)))}) THEN {values} END"

    digests = sum(1 for searches in forest for _, _, continuous in searches for asked in continuous.values()
                  if len(asked))
    accuracy = int(min(QUANTILE_ACCURACY, max(10_000, DIGEST_VALUES // max(digests, 1))))
    expressions = ["count(1)"]
    for name in categorical:
        expressions += [f"collect_set({present(name)})", f"count({present(name)})"]
    for name, held in fractions.items():
        values = present(name)
        expressions += [f"count({values})", f"min({values})", f"max({values})"]
        expressions.append(f"percentile_approx({read_by(values, reading.get(name, set()))}, "
                           f"{_sql_doubles(sorted(held))}, {accuracy})" if held and not exact else "NULL")
        expressions += ([f"percentile_approx({read_by(values, reading_median[name])}, array(0.5D), 10000)",
                         _mean_sql(rows, name, read_by(values, reading_median[name]), kinds)]
                        if name in median else ["NULL", "NULL"])
    # Per distinct node list, each row's group: the group of its node there.
    reached = []
    for place in range(len(homes)):
        numbers = group_of[list_home.index(place)]
        if numbers == list(range(len(numbers))):
            reached.append(f"__node{place}" if numbers else "CAST(NULL AS INT)")
        else:
            # A CASE, not element_at over an array: Spark's optimizer folds element_at of a literal array at
            # a nested CASE's null into a number.
            reached.append(f"CASE __node{place} " + " ".join(f"WHEN {number} THEN {group}"
                                                             for number, group in enumerate(numbers)) + " END")
    spread = f"array_distinct(array({', '.join(reached)}))" if len(reached) > 1 else f"array({reached[0]})"
    spread_rows = rows.selectExpr("*", f"explode({spread}) AS __g").where("__g IS NOT NULL")
    grouped = spread_rows.groupBy("__g").agg(*(F.expr(text) for text in expressions))
    by_group = {row[0]: list(row)[1:] for row in grouped.collect()}
    if exact and (asked_of or medians_of):
        _exact_quantiles(spread_rows, by_group, asked_of, medians_of, fractions, categorical, floats)
    # The exact search reads a node's mean as its collected twin takes it; the digests' search as the dataset does.
    means = _twin_means(spread_rows, by_group, medians_of, fractions, categorical) if exact else {}
    by_node = {(tree, number): by_group[group] for tree, numbers in enumerate(group_of)
               for number, group in enumerate(numbers) if group in by_group}
    # A node no row reaches: no rows, nothing collected, no statistic.
    empty = [0] + [[], 0] * len(categorical) + [0, None, None, None, None, None] * len(fractions)
    place_of = _feature_places(categorical, fractions)
    answers = []
    for tree, searches in enumerate(forest):
        answers.append([])
        for number, (_, names, continuous) in enumerate(searches):
            values = by_node.get((tree, number), empty)
            found = [values[0]]
            for name in names:
                place = 1 + 2 * categorical.index(name)
                found += values[place:place + 2]
            for name, asked in continuous.items():
                place = place_of[name]
                count, low, high, quantiles, middle, mean = values[place:place + 6]
                if (group_of[tree][number], name) in means:
                    mean = means[(group_of[tree][number], name)]
                elif name in longs:
                    mean = _long_mean(mean, count, low, high)
                found += [count, low, high]
                if len(asked):
                    found.append(None if quantiles is None
                                 else [quantiles[fractions[name][float(fraction)]] for fraction in asked])
                else:
                    found += [middle, mean]
            answers[-1].append(_looks(found, names, continuous, floats, exact))
    return answers


def _exact_quantiles(spread_rows: DataFrame, by_group: dict, asked_of: Mapping[tuple[int, str], set[float]],
                     medians_of: set[tuple[int, str]], fractions: Mapping[str, Mapping[float, int]],
                     categorical: Sequence[str], floats: frozenset[str]) -> None:
    """Puts in ``by_group`` (per group, the aggregation's values) each (group, feature)'s quantiles at the
    fractions its nodes read, and its median where they read that, as the collected twin of its rows gives
    them, from the present values at the ranks those read (one job for all of them)."""
    place_of = _feature_places(categorical, fractions)
    wanted, sizes = {}, {}
    for key in [*asked_of, *medians_of]:
        group, name = key
        values = by_group.get(group)
        if values is None:
            continue
        count = int(values[place_of[name]])
        sizes[key] = (count, int(values[0]))
        asked = sorted(asked_of.get(key, ()))
        # The median reads the middle one or two ranks (`median_ranks`).
        ranks = [quantile_ranks(count, asked)] + ([median_ranks(count)] if key in medians_of else [])
        wanted[key] = np.unique(np.concatenate(ranks))
    found = _values_at_ranks(spread_rows, {key: ranks for key, ranks in wanted.items() if len(ranks)}, floats)
    for key, ranks in wanted.items():
        (group, name), (count, size) = key, sizes[key]
        values = found.get(key)
        if key in asked_of:
            asked = sorted(asked_of[key])
            quantiles = quantiles_at_ranks(values, ranks, count, size, asked) if values is not None \
                else [math.nan] * len(asked)
            held = [None] * len(fractions[name])
            for fraction, value in zip(asked, quantiles):
                held[fractions[name][fraction]] = value
            by_group[group][place_of[name] + 3] = held
        if key in medians_of:
            by_group[group][place_of[name] + 4] = None if values is None else [
                median_at_ranks(values, ranks, count, size)]


def _feature_places(categorical: Sequence[str], fractions: Mapping[str, Any]) -> dict[str, int]:
    """Where each continuous feature's six values (count, least, most, quantiles, median, mean) start in a
    group's aggregation values: after the row count and two values per categorical feature."""
    return {name: 1 + 2 * len(categorical) + 6 * position for position, name in enumerate(fractions)}


def _twin_means(spread_rows: DataFrame, by_group: dict, medians_of: set[tuple[int, str]],
                fractions: Mapping[str, Mapping[float, int]], categorical: Sequence[str]) -> dict[tuple[int, str], Any]:
    """Per (group, feature) of ``medians_of`` whose median is its largest value, so that its candidate is its
    mean: that mean as the group's collected twin takes it (`node_mean`), of its rows fetched in one job.

    Spark's ``avg`` sums a float column in another order than pandas' pairwise sum of the twin's values
    (a float32 even in another width), and rounds apart in the last digits: the candidate, a threshold of
    the tree, would then differ from the one the driver finds of the same rows. The groups are fetched
    smallest first while their values together stay within `MEAN_VALUES`; a group beyond keeps Spark's
    mean (`_mean_sql`)."""
    place_of = _feature_places(categorical, fractions)
    reading = []
    for group, name in medians_of:
        values = by_group.get(group)
        if values is None:
            continue
        count, high, middle = (values[place_of[name] + offset] for offset in (0, 2, 4))
        # The very test the search makes of the node's look (`_looks`) before it reads the mean.
        if count and middle is not None and _twin_value(middle[0]) == _twin_value(high):
            reading.append((int(values[0]), group, name))
    # The fetched frame holds every chosen group's rows, each with every chosen feature.
    chosen, sizes, names, fetched = [], {}, {}, 0
    for size, group, name in sorted(reading):
        rows = fetched + (0 if group in sizes else size)
        if rows * len(names | {name: None}) > MEAN_VALUES:
            break
        chosen.append((group, name))
        sizes[group], names[name], fetched = size, None, rows
    if not chosen:
        return {}
    selected = spread_rows.where(F.col("__g").isin(sorted(sizes)))
    # The rows of a group in the order its twin holds them (the order of the rows collected).
    frame, (found_groups,) = collect_rows(selected, [F.col("__g")], [None], list(names))
    # Each group's rows, in the frame's order.
    rows_of = pd.Series(found_groups).groupby(found_groups, sort=False).indices
    none = np.zeros(0, dtype=np.intp)
    return {(group, name): node_mean(frame[name].iloc[rows_of.get(group, none)].reset_index(drop=True))
            for group, name in chosen}


def _values_at_ranks(spread_rows: DataFrame, wanted: Mapping[tuple[int, str], np.ndarray], floats: frozenset[str]
                     ) -> dict[tuple[int, str], pd.Series]:
    """Per (group, feature) of ``wanted``, the present values (NaN is missing) of its rows (``spread_rows``,
    each row with its group ``__g``) at the ``wanted`` ranks (from 0, ascending), as the collected twin
    holds them (`collect_rows`): one job, the values of each (group, feature) ranked apart."""
    if not wanted:
        return {}
    names = list(dict.fromkeys(name for _, name in wanted))
    taken = list(spread_rows.columns)
    feature, rank, group = (_free_name(base, taken) for base in ("__f", "__r", "__group"))
    elements = []
    for position, name in enumerate(names):
        values = quote_identifier(name)
        # Spark's isnan of a null is false: a float's null is left out as its NaN is.
        present = f"({values} IS NOT NULL" + (f" AND NOT isnan({values}))" if name in floats else ")")
        groups = sorted({number for number, other in wanted if other == name})
        fields = [f"'f', {position}", f"'p', ({present} AND __g IN ({', '.join(map(str, groups))}))"]
        fields += [f"'v{k}', " + (values if other == name
                                  else f"CAST(NULL AS {spread_rows.schema[other].dataType.simpleString()})")
                   for k, other in enumerate(names)]
        elements.append("named_struct(" + ", ".join(fields) + ")")
    exploded = (spread_rows
                .select(F.col("__g").alias(group), F.expr("explode(filter(array(" + ", ".join(elements)
                                                          + "), element -> coalesce(element.p, false)))").alias("__e"))
                .select(group, F.col("__e.f").alias(feature),
                        *(F.col(f"__e.v{k}").alias(name) for k, name in enumerate(names))))
    from pyspark.sql import Window

    ordered = Window.partitionBy(group, feature).orderBy(*(column(name).asc_nulls_first() for name in names))
    ranked = exploded.select("*", (F.row_number().over(ordered) - 1).alias(rank))
    keys = [(number, names.index(name), int(place)) for (number, name), ranks in wanted.items() for place in ranks]
    chosen = spread_rows.sparkSession.createDataFrame(keys, f"{group} int, {feature} int, {rank} int")
    selected = ranked.join(F.broadcast(chosen), [group, feature, rank])
    frame, (groups_found, features_found, ranks_found) = collect_rows(
        selected, [F.col(group), F.col(feature), F.col(rank)], [None], names)
    found = {}
    for (number, name), ranks in wanted.items():
        selected_rows = np.flatnonzero((groups_found == number) & (features_found == names.index(name)))
        order = selected_rows[np.argsort(ranks_found[selected_rows], kind="stable")]
        if not np.array_equal(ranks_found[order], ranks):
            raise RuntimeError(f"The ranks of column {name!r} read back other ranks than asked")
        found[(number, name)] = frame[name].iloc[order].reset_index(drop=True)
    return found


def _mean_sql(rows: DataFrame, name: str, values: str, kinds: ColumnKinds) -> str:
    """The mean of a column as Spark SQL: of instants, the instant at the mean of their microseconds
    (days, for dates), as pandas takes the mean of its instants; of longs, their mean as a double beside
    their exact sum (`_long_mean` keeps one of them)."""
    if isinstance(rows.schema[name].dataType, LongType):
        # A sum of longs as DECIMAL(38, 0) holds any 10**19 of them exactly.
        return f"named_struct('mean', avg({values}), 'sum', sum(CAST({values} AS DECIMAL(38, 0))))"
    if name not in kinds.instants:
        return f"avg({values})"
    if rows.schema[name].dataType.typeName() == "date":
        return f"date_from_unix_date(CAST(floor(avg(unix_date({values}))) AS INT))"
    kind = rows.schema[name].dataType.simpleString()
    return f"CAST(timestamp_micros(CAST(floor(avg(unix_micros({values}))) AS BIGINT)) AS {kind})"


def _long_mean(found: Any, count: int, low: Any, high: Any) -> Any:
    """The mean of a node's longs as its candidate (``found``: their mean as a double and their exact sum;
    ``count`` present values from ``low`` to ``high``): the double, unless they hold an integer float64
    cannot; then, as the node's twin takes it, their exact mean rounded down (`integer_candidates`)."""
    if found is None:
        return None
    mean, total = found
    if total is None or not count or -FLOAT_INTEGER_LIMIT <= low and high <= FLOAT_INTEGER_LIMIT:
        return mean
    return int(total) // int(count)


def _number(value: Any) -> Any:
    # A decimal's threshold is the double the conditions compare the column as (and its collected twin holds);
    # a duration's the span its collected twin holds, written in a rule as that twin writes it.
    if isinstance(value, Decimal):
        return float(value)
    return pd.Timedelta(value) if isinstance(value, datetime.timedelta) else value


def _twin_value(value: Any) -> Any:
    # A date as the instant it names, as its collected twin holds it (and gives its quantiles and median).
    if isinstance(value, datetime.date) and not isinstance(value, datetime.datetime):
        return pd.Timestamp(value)
    return _number(value)


def _looks(found: list, categorical: Sequence[str], continuous: Mapping[str, Sequence[float]],
           floats: frozenset[str], twin: bool = False) -> dict[str, dict[str, Any]]:
    """One node's candidates' sources, taken off the front of the aggregation's ``found`` values; with ``twin``
    each value as the node's collected twin holds it (`_twin_value`)."""
    number = _twin_value if twin else _number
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
        look = {"identical": total > 0 and (present == 0 or (present == total and low == high)),
                "max": number(high)}
        if len(fractions):
            quantiles = found.pop(0)
            look["quantiles"] = [math.nan] * len(fractions) if quantiles is None else list(map(number, quantiles))
        else:
            median, mean = found.pop(0), found.pop(0)
            look["median"] = math.nan if median is None else number(median[0])
            look["mean"] = math.nan if mean is None else number(mean)
        looks[name] = look
    return looks


def collect_rows(rows: DataFrame, codes: Sequence[Column], clause_sets: Sequence[Optional[tuple]],
                 columns: Sequence[str]) -> tuple[pd.DataFrame, list[np.ndarray]]:
    """The rows of ``rows`` that any of ``clause_sets`` selects (None: every row), in one job: their
    ``columns`` as the pandas twin holds them (the frame ``toPandas`` gives, an integer column as
    ``Int64``, whose missing value the condition reader reads as the Spark conditions read a null (as NaN),
    a decimal as a double),
    and each of ``codes`` of those rows as int64, in the frame's row order."""
    kinds = column_kinds(rows)
    nullable = kinds.nullable
    names, taken = [], set(columns)
    for _ in codes:
        name = "__code"
        while name in taken:
            name = "_" + name
        taken.add(name)
        names.append(name)
    if any(clauses is None for clauses in clause_sets):
        selected = rows
    else:
        selected = _with_node_numbers(rows, [list(clause_sets)], kinds).where("__node0 IS NOT NULL")
    # A decimal is compared and ordered as a double by the Spark conditions and quantiles; its twin's
    # Decimal objects take no pandas quantile. An integer column holding nulls would reach pandas as
    # float64, which rounds values beyond 2**53: it comes as its values with nulls read as 0, beside
    # where the nulls are.
    flags = {}
    for name in columns:
        if name in nullable:
            flag = "__null"
            while flag in taken:
                flag = "_" + flag
            taken.add(flag)
            flags[name] = flag
    read = []
    for name in columns:
        if isinstance(rows.schema[name].dataType, DecimalType):
            read.append(column(name).cast("double").alias(name))
        elif isinstance(rows.schema[name].dataType, DateType):
            # A date as the instant it names: its twin's date objects take no pandas quantile.
            read.append(column(name).cast("timestamp").alias(name))
        elif name in flags:
            read += [F.coalesce(column(name), F.lit(0)).cast("long").alias(name),
                     column(name).isNull().alias(flags[name])]
        else:
            read.append(column(name))
    frame = selected.select(*read, *(code.alias(name) for code, name in zip(codes, names))).toPandas()
    found = [frame.pop(name).to_numpy(dtype=np.int64) for name in names]
    for name, flag in flags.items():
        missing = frame.pop(flag).to_numpy(dtype=bool)
        frame[name] = pd.arrays.IntegerArray(frame[name].to_numpy(dtype=np.int64), missing)
    return frame, found


def collect_both(first: DataFrame, second: DataFrame, clause_sets: Sequence[Optional[tuple]],
                 columns: Sequence[str]) -> list[pd.DataFrame]:
    """`collect_rows` of two frames, in one job when both hold the columns in the same types (else one each):
    each frame's selected rows, in its own row order, as that call gives them."""
    if [first.schema[name] for name in columns] != [second.schema[name] for name in columns]:
        return [collect_rows(rows, [], clause_sets, columns)[0] for rows in (first, second)]
    side = _free_name("__side", list(columns))
    both = first.select(*(column(name) for name in columns), F.lit(0).alias(side)).union(
        second.select(*(column(name) for name in columns), F.lit(1).alias(side)))
    frame, (sides,) = collect_rows(both, [F.col(side)], clause_sets, columns)
    return [frame[sides == place].reset_index(drop=True) for place in (0, 1)]


# A drift tree's score feature is coded by category up to this many categories; beyond, its trees are
# not counted (each side is measured on its own rows).
MAX_CODED_CATEGORIES = 256


def drift_coding(base: Any, comparison: Any, segment: Any, columns: Sequence[str], score_feature: str,
                 edges: Optional[Sequence[float]], categories: Optional[Sequence[Any]]) -> Optional[DriftCoding]:
    """The rows of two Spark datasets' ``segment``: the ``columns`` they hold and the score feature, coded
    by the score feature's bin (over ``edges``, as `bin_codes` bins: a bin holds its lower edge, the last
    also its upper one) or category (the position in ``categories``; a missing value, null or NaN, at the
    position of a missing one); uncoded without either, or for a column not so coded (a text or an
    instant over edges, too many categories). None when a dataset lacks the score feature."""
    frames = [dataset._segment_frame(segment) for dataset in (base, comparison)]
    if any(score_feature not in frame.columns for frame in frames):
        return None
    names = list(dict.fromkeys([*(name for name in columns if all(name in frame.columns for frame in frames)),
                                score_feature]))
    base_rows, comparison_rows = (frame.select(*(column(name) for name in names)) for frame in frames)
    uncoded = DriftCoding(base_rows, comparison_rows)
    kind = base_rows.schema[score_feature].dataType.typeName()
    values = column(score_feature)
    missing = values.isNull()
    if kind in ("float", "double"):
        missing = missing | F.isnan(values)
    ticks = tick_count(base_rows.schema[score_feature].dataType, quote_identifier(score_feature))
    if edges is not None and ticks is not None and len(edges) >= 2:
        # Instants and spans by their whole ticks over the edges of their nanoseconds, as the histograms bin them.
        bins = len(edges) - 1
        ceilings, last_tick = tick_ceilings(edges, ticks[1])
        code = F.expr(tick_bin_sql(ticks[0], ceilings, last_tick, none=str(bins)))
    elif edges is not None:
        if kind not in NUMERIC_TYPE_NAMES and kind != "boolean" or len(edges) < 2:
            return uncoded
        bins = len(edges) - 1
        numbers = quote_identifier(score_feature) if kind != "boolean" else f"CAST({quote_identifier(score_feature)} "\
                                                                             "AS INT)"
        code = F.when(missing, F.lit(bins)).otherwise(F.expr(_bin_code_sql(numbers, [float(e) for e in edges])))
    else:
        if categories is None or len(categories) > MAX_CODED_CATEGORIES:
            return uncoded
        bins = len(categories)
        code = None
        for place, value in enumerate(categories):
            if is_missing(value):
                selected = missing
            else:
                selected = (values == F.lit(value)) & ~missing
            code = F.when(selected, F.lit(place)) if code is None else code.when(selected, F.lit(place))
        code = F.lit(bins) if code is None else code.otherwise(F.lit(bins))
    name = _free_name("__drift_code", names)
    rows = base_rows.select("*", code.alias(name)).unionByName(
        comparison_rows.select("*", (code + F.lit(bins + 1)).alias(name)))
    return DriftCoding(base_rows, comparison_rows, rows, column(name), bins)


def _bin_code_sql(values: str, edges: Sequence[float]) -> str:
    """A present value's bin over ``edges`` as Spark SQL, the number of bins for one in none."""
    bins = len(edges) - 1

    def below(low: int, high: int) -> str:
        # The number of edges at or below the value lies in [low, high].
        if low == high:
            return str(low - 1)
        middle = (low + high) // 2
        return (f"CASE WHEN {_sql_double(edges[middle])} <= {values} THEN {below(middle + 1, high)} "
                f"ELSE {below(low, middle)} END")

    return (f"CASE WHEN {values} = {_sql_double(edges[-1])} THEN {bins - 1} "
            f"WHEN {values} < {_sql_double(edges[0])} OR {values} > {_sql_double(edges[-1])} THEN {bins} "
            f"ELSE {below(1, bins)} END")


def code_totals(rows: DataFrame, code: Column, n_codes: int) -> np.ndarray:
    """The rows per code, in one job."""
    totals = np.zeros(n_codes, dtype=np.int64)
    for value, counted in rows.groupBy(code.alias("__code")).count().collect():
        if value is not None and 0 <= value < n_codes:
            totals[value] += counted
    return totals


class SparkNodeCounter(NodeCounter):
    """The metric trees' node counting over Spark rows: one job per call, for one tree's level or several;
    the rows of nodes small enough to finish on the driver collected in one job."""

    collects = True

    def collect_rows(self, rows, codes, clause_sets, columns):
        return collect_rows(rows, codes, clause_sets, columns)

    def outcome_code(self, pred, label, positive, negative, protected=None, privileged=None, unprivileged=None):
        return outcome_code(pred, label, positive, negative, protected, privileged, unprivileged)

    def forest_candidates(self, rows, forest, exact=False):
        return forest_candidates(rows, forest, exact)

    def count_forest(self, rows, code, n_codes, forest, sized=None):
        return count_forest(rows, code, n_codes, forest, sized)

    def collect_both(self, first, second, clause_sets, columns, alongside=None):
        if alongside is None:
            return collect_both(first, second, clause_sets, columns)
        # Each job pays a fixed cost mostly spent waiting: the other work's jobs run meanwhile, in the
        # caller's job group (an inheriting thread), and its error is left to the next call for its value.
        worker = InheritableThread(target=call_quietly, args=(alongside,), daemon=True)
        worker.start()
        try:
            return collect_both(first, second, clause_sets, columns)
        finally:
            worker.join()

    def side_by_side(self, first, second):
        # A level's jobs read its nodes' rows, often held by one partition of the cached rows, so one task
        # works while the other core waits: the other work (the rows of the small nodes collected and their
        # subtrees grown on the driver) runs meanwhile, its jobs in the caller's job group (an inheriting thread).
        failed: list = []

        def run() -> None:
            try:
                second()
            except BaseException as error:  # raised in the caller, once its own work is done
                failed.append(error)

        worker = InheritableThread(target=run, daemon=True)
        worker.start()
        try:
            value = first()
        finally:
            worker.join()
        if failed:
            raise failed[0]
        return value

    def drift_coding(self, base, comparison, segment, columns, score_feature, edges, categories):
        return drift_coding(base, comparison, segment, columns, score_feature, edges, categories)

    def code_totals(self, rows, code, n_codes):
        return code_totals(rows, code, n_codes)


register_node_counter(DataFrame, SparkNodeCounter())
register_node_counter(SparkClassicDataFrame, SparkNodeCounter())
