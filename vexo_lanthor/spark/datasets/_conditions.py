"""Row conditions of the Spark datasets: every mask and condition text goes through `apply_condition`.

A text in the clause form that the segment trees write (`` `x` <= 3 and not `s` == 'a' ``)
is read with the condition language's reader and applied as a Spark column that selects
what `query_eval` selects on the pandas twin of the rows (the frame ``toPandas`` gives): an
integer column is an ``Int64`` column there, whose missing value satisfies no comparison and
stays unselected under ``not``; every other column is a float64 column (its null and NaN
both NaN) or an object one (text, booleans: a null is None), whose missing value NumPy finds
false under every operator but ``!=``, so ``not`` selects it (Spark itself ranks NaN above
every number). So a tree sizes its nodes alike on both back ends. Any other text is Spark
SQL, passed to ``filter`` unchanged; the empty text never reaches this module.

Spark's own errors reach the caller: a name the frame lacks, a text that is neither form,
and, when the rows are read, a comparison that ANSI arithmetic refuses (a text column
against a number) or a SQL mask that divides by zero.
"""

from __future__ import annotations

import math
from typing import Optional

from pyspark.sql import Column, DataFrame
from pyspark.sql.functions import coalesce, isnan, lit, when

from vexo_lanthor.core.datasets.pandas.condition_language import OPERATORS, Clause, parse_condition
from vexo_lanthor.spark._columns import column, float_columns, nullable_columns, quote_identifier

_SQL_OPERATORS = {"==": "=", "!=": "!=", "<": "<", "<=": "<=", ">": ">", ">=": ">="}


def apply_condition(frame: DataFrame, condition: str) -> DataFrame:
    """The rows of ``frame`` that ``condition`` (clause form or Spark SQL) selects; lazy."""
    clauses = _clauses(condition)
    if clauses is None:
        return frame.filter(condition)
    return frame.filter(condition_column(frame, clauses))


def condition_column(frame: DataFrame, clauses: tuple[Clause, ...], floats: Optional[frozenset[str]] = None,
                     nullable: Optional[frozenset[str]] = None) -> Column:
    """A boolean column, never null, true on the rows that every clause selects.

    ``floats``, ``nullable``: the float and the integer columns of ``frame`` when the caller
    holds them already (reading a frame's schema is a round trip to Spark).
    """
    if floats is None:
        floats = float_columns(frame)
    if nullable is None:
        nullable = nullable_columns(frame)
    selected: Optional[Column] = None
    for clause in clauses:
        part = _clause_column(clause, clause.column in floats, clause.column in nullable)
        selected = part if selected is None else selected & part
    return selected


def _clauses(condition: str) -> Optional[tuple[Clause, ...]]:
    """The clauses of a clause-form text, None for any other text (which is Spark SQL)."""
    if not isinstance(condition, str):
        return None
    try:
        return parse_condition(condition)
    except ValueError:  # also the reader's syntax errors
        return None


def _clause_column(clause: Clause, float_column: bool, nullable_column: bool) -> Column:
    values = column(clause.column)
    value = clause.value
    not_equal = clause.operator == "!="
    if not nullable_column:
        # A float column reaches pandas as float64, its nulls as NaN; a text or boolean one
        # as an object column, its nulls as None: a missing value compares as NumPy compares
        # NaN or None, true only under "!=", so a negated clause of any other operator selects it.
        if isinstance(value, float) and math.isnan(value):
            # Nothing compares with NaN but "!="; the column is still named, so a missing one is an error.
            selected = values.isNull() | lit(True) if not_equal else values.isNull() & lit(False)
        else:
            selected = coalesce(OPERATORS[clause.operator](values, lit(value)), lit(not_equal))
            if float_column:
                selected = selected | isnan(values) if not_equal else selected & ~isnan(values)
        return ~selected if clause.negated else selected
    # An integer column is nullable (pandas' NA in Int64): a null satisfies no comparison,
    # negated or not.
    if isinstance(value, float) and math.isnan(value):
        compared = when(values.isNotNull(), lit(not_equal))
    else:
        compared = OPERATORS[clause.operator](values, lit(value))
    selected = ~compared if clause.negated else compared
    return coalesce(selected, lit(False))


def condition_sql(clauses: tuple[Clause, ...], floats: frozenset[str], nullable: frozenset[str]) -> Optional[str]:
    """`condition_column` of ``clauses`` written as Spark SQL text (the same expression tree), or None
    when a value has no literal here (only booleans, whole numbers, floats and texts have).

    One text is one call into Spark, where building the column takes one per operator: a node
    search that counts hundreds of sides pays for those calls more than for its job.
    """
    parts = []
    for clause in clauses:
        value = _sql_literal(clause.value)
        if value is None:
            return None
        values = quote_identifier(clause.column)
        not_equal = clause.operator == "!="
        nan = isinstance(clause.value, float) and math.isnan(clause.value)
        if clause.column not in nullable:
            if nan:
                selected = f"({values} IS NULL OR true)" if not_equal else f"({values} IS NULL AND false)"
            else:
                selected = f"coalesce({values} {_SQL_OPERATORS[clause.operator]} {value}, {str(not_equal).lower()})"
                if clause.column in floats:
                    selected = (f"({selected} OR isnan({values}))" if not_equal
                                else f"({selected} AND (NOT isnan({values})))")
            parts.append(f"(NOT {selected})" if clause.negated else selected)
            continue
        if nan:
            compared = f"CASE WHEN ({values} IS NOT NULL) THEN {str(not_equal).lower()} END"
        else:
            compared = f"({values} {_SQL_OPERATORS[clause.operator]} {value})"
        selected = f"(NOT {compared})" if clause.negated else compared
        parts.append(f"coalesce({selected}, false)")
    return " AND ".join(f"({part})" for part in parts)


def _sql_literal(value: object) -> Optional[str]:
    """The Spark SQL literal of the type ``lit(value)`` makes, or None."""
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
