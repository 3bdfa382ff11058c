"""Column references that Spark reads back as exactly one top-level column, and the numeric type names.

A bare name such as ``a.b`` is read by Spark as field ``b`` of column ``a``, and a name
holding a backquote breaks the SQL text it is written into; every column reference of
the Spark back end goes through `quote_identifier` or `column`.
"""

from __future__ import annotations

from pyspark.sql import Column, DataFrame
from pyspark.sql.functions import col, isnan, when
from pyspark.sql.types import ByteType, DecimalType, DoubleType, FloatType, IntegerType, LongType, ShortType

# Spark's typeName of its numeric types (a decimal of any precision and scale is "decimal").
NUMERIC_TYPE_NAMES = tuple(
    kind().typeName() for kind in (ByteType, ShortType, IntegerType, LongType, FloatType, DoubleType, DecimalType)
)
FLOAT_TYPE_NAMES = frozenset({FloatType().typeName(), DoubleType().typeName()})


def quote_identifier(name: str) -> str:
    """``name`` as a backquoted Spark SQL identifier (a backquote inside is doubled)."""
    return "`" + str(name).replace("`", "``") + "`"


def column(name: str) -> Column:
    """The top-level column called ``name``, whatever characters the name holds."""
    return col(quote_identifier(name))


def float_columns(frame: DataFrame) -> frozenset[str]:
    """Names of the float and double columns of ``frame``: the ones that can hold NaN."""
    return frozenset(field.name for field in frame.schema.fields if field.dataType.typeName() in FLOAT_TYPE_NAMES)


def present_values(frame: DataFrame, name: str) -> Column:
    """Column ``name`` of ``frame`` with NaN read as null, so that aggregates, orderings and
    comparisons see only real values (Spark orders NaN above every number)."""
    values = column(name)
    return when(~isnan(values), values) if name in float_columns(frame) else values
