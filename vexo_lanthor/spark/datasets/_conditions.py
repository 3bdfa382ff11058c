"""Row conditions of the Spark datasets: every mask and condition text goes through `apply_condition`.

A text in the clause form that the segment trees write (`` `x` <= 3 and not `s` == 'a' ``),
also with clauses nested by parentheses, ``or`` and ``not`` (`parse_expression`), is read
with the condition language's reader and applied as a Spark column that selects what pandas
selects on the pandas twin of the rows (the frame ``toPandas`` gives), whatever the column's type:
a missing value (a null, or NaN in a float column) reads as NumPy reads NaN, true only under ``!=``,
so every clause is true or false, never null, and ``not`` negates it at any depth (Spark itself
leaves a null unknown and ranks NaN above every number). A value is compared with a 32-bit float column
as the float32 it reads as, as NumPy compares it with the twin's float32 values; a decimal
column is compared as a double, its twin's values once collected; a duration column is compared
with the span a value names (a tree writes "0 days 22:00:00", as its ``timedelta64`` twin reads it),
to Spark's microsecond. So a tree sizes its nodes
alike on both back ends. Any other text is Spark SQL, passed to ``filter`` unchanged; the
empty text never reaches this module.

Spark's own errors reach the caller: a name the frame lacks, a text that is neither form,
and, when the rows are read, a comparison that ANSI arithmetic refuses (a text column
against a number) or a SQL mask that divides by zero.
"""

from __future__ import annotations

import datetime
import math
from functools import reduce
from typing import Any, Optional

import numpy as np
import pandas as pd
from pyspark.sql import Column, DataFrame
from pyspark.sql.functions import coalesce, isnan, lit

from vexo_lanthor.core.datasets.pandas.condition_language import (
    OPERATORS,
    Clause,
    Junction,
    Negation,
    parse_expression,
)
from vexo_lanthor.spark._columns import ColumnKinds, column, column_kinds, quote_identifier

_SQL_OPERATORS = {"==": "=", "!=": "!=", "<": "<", "<=": "<=", ">": ">", ">=": ">="}


def apply_condition(frame: DataFrame, condition: str) -> DataFrame:
    """The rows of ``frame`` that ``condition`` (clause form, nested or not, or Spark SQL) selects; lazy."""
    tree = _expression(condition)
    if tree is None:
        return frame.filter(condition)
    return frame.filter(coalesce(_tree_column(tree, column_kinds(frame)), lit(False)))


def condition_column(frame: DataFrame, clauses: tuple[Clause, ...], kinds: Optional[ColumnKinds] = None) -> Column:
    """A boolean column, never null, true on the rows that every clause selects.

    ``kinds``: `column_kinds` of ``frame`` when the caller holds them already (reading a
    frame's schema is a round trip to Spark).
    """
    if kinds is None:
        kinds = column_kinds(frame)
    return reduce(lambda selected, part: selected & part, (_clause_column(clause, kinds) for clause in clauses))


def _expression(condition: str) -> Any:
    """The tree of a condition text the reader takes, None for any other text (which is Spark SQL)."""
    if not isinstance(condition, str):
        return None
    try:
        return parse_expression(condition)
    except ValueError:  # also the reader's syntax errors
        return None


def _tree_column(tree: Any, kinds: ColumnKinds) -> Column:
    """A condition tree's column, never null: each clause is (`_clause_column`), so "not" negates plainly."""
    if isinstance(tree, Clause):
        return _clause_column(tree, kinds)
    if isinstance(tree, Negation):
        return ~_tree_column(tree.part, kinds)
    parts = [_tree_column(part, kinds) for part in tree.parts]
    if tree.operator == "or":
        return reduce(lambda selected, part: selected | part, parts)
    return reduce(lambda selected, part: selected & part, parts)


def compared_value(value: Any, single: bool) -> Any:
    """The value a clause compares a column with: against a 32-bit float column, a float as the float32
    it reads as (compared as a double, that float32 selects what NumPy's float32 comparison selects)."""
    if single and isinstance(value, float):
        with np.errstate(over="ignore"):
            return float(np.float32(value))
    return value


def span_value(name: str, value: Any) -> Any:
    """The value a clause compares the duration column ``name`` with: the span it names (a text such as
    "0 days 22:00:00", a timedelta, a number of nanoseconds as pandas reads one) as a ``timedelta`` to
    the microsecond Spark holds; a missing value stays as it is."""
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return value
    if isinstance(value, datetime.timedelta) and not isinstance(value, pd.Timedelta):
        return value
    try:
        span = value if isinstance(value, pd.Timedelta) else pd.Timedelta(value)
    except (TypeError, ValueError) as error:
        raise ValueError(f"The duration column {name!r} is compared with {value!r}, which names no time span") \
            from error
    if span is pd.NaT:
        return math.nan
    return datetime.timedelta(microseconds=span.value // 1000)


def _clause_value(clause: Clause, kinds: ColumnKinds) -> Any:
    if clause.column in kinds.spans:
        return span_value(clause.column, clause.value)
    return compared_value(clause.value, clause.column in kinds.singles)


def _clause_column(clause: Clause, kinds: ColumnKinds) -> Column:
    """One clause's column, never null: a missing value (null, or a float column's NaN) compares as NumPy
    compares NaN, true only under "!=", so a negated clause of any other operator selects it."""
    values = column(clause.column)
    value = _clause_value(clause, kinds)
    not_equal = clause.operator == "!="
    if isinstance(value, float) and math.isnan(value):
        # Nothing compares with NaN but "!="; the column is still named, so a missing one is an error.
        selected = values.isNull() | lit(True) if not_equal else values.isNull() & lit(False)
    else:
        selected = coalesce(OPERATORS[clause.operator](values, lit(value)), lit(not_equal))
        if clause.column in kinds.floats:
            selected = selected | isnan(values) if not_equal else selected & ~isnan(values)
    return ~selected if clause.negated else selected


def condition_sql(clauses: tuple[Clause, ...], kinds: ColumnKinds) -> Optional[str]:
    """`condition_column` of ``clauses`` written as Spark SQL text (the same expression tree), or None
    when a value has no literal here (only booleans, whole numbers, floats and texts have).

    One text is one call into Spark, where building the column takes one per operator: a node
    search that counts hundreds of sides pays for those calls more than for its job.
    """
    parts = []
    for clause in clauses:
        value = sql_literal(_clause_value(clause, kinds))
        if value is None:
            return None
        values = quote_identifier(clause.column)
        not_equal = clause.operator == "!="
        nan = isinstance(clause.value, float) and math.isnan(clause.value)
        if nan:
            selected = f"({values} IS NULL OR true)" if not_equal else f"({values} IS NULL AND false)"
        else:
            selected = f"coalesce({values} {_SQL_OPERATORS[clause.operator]} {value}, {str(not_equal).lower()})"
            if clause.column in kinds.floats:
                selected = (f"({selected} OR isnan({values}))" if not_equal
                            else f"({selected} AND (NOT isnan({values})))")
        parts.append(f"(NOT {selected})" if clause.negated else selected)
    return " AND ".join(f"({part})" for part in parts)


def sql_literal(value: object) -> Optional[str]:
    """The Spark SQL literal of the type ``lit(value)`` makes, or None."""
    if isinstance(value, datetime.timedelta):
        # A duration to the microsecond, as Spark holds one; comparable with any day-time interval.
        micros = value // datetime.timedelta(microseconds=1)
        sign, micros = ("-", -micros) if micros < 0 else ("", micros)
        return f"INTERVAL '{sign}{micros // 1_000_000}.{micros % 1_000_000:06d}' SECOND"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        # lit makes an int where the value fits 32 bits, else a bigint, as the SQL reader does.
        return str(value) if -(2 ** 63) <= value < 2 ** 63 else None
    if isinstance(value, float):
        return f"CAST('{value!r}' AS DOUBLE)".replace("'inf'", "'Infinity'").replace("'-inf'", "'-Infinity'") \
            .replace("'nan'", "'NaN'")
    if isinstance(value, str):
        return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"
    return None
