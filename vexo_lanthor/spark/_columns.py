"""Column references that Spark reads back as exactly one top-level column, the numeric type names,
and column reads that hold in either SQL mode (NaN read as missing, comparisons with a value).

A bare name such as ``a.b`` is read by Spark as field ``b`` of column ``a``, and a name
holding a backquote breaks the SQL text it is written into; every column reference of
the Spark back end goes through `quote_identifier` or `column`.
"""

from __future__ import annotations

from typing import NamedTuple

from pyspark.sql import Column, DataFrame
from pyspark.sql.functions import col, isnan, lit, when
from pyspark.sql.types import (
    ArrayType,
    BinaryType,
    ByteType,
    DateType,
    DayTimeIntervalType,
    DecimalType,
    DoubleType,
    FloatType,
    IntegerType,
    LongType,
    MapType,
    ShortType,
    StringType,
    StructType,
    TimestampNTZType,
    TimestampType,
    YearMonthIntervalType,
)

# Spark's typeName of its numeric types (a decimal of any precision and scale is "decimal").
NUMERIC_TYPE_NAMES = tuple(
    kind().typeName() for kind in (ByteType, ShortType, IntegerType, LongType, FloatType, DoubleType, DecimalType)
)
FLOAT_TYPE_NAMES = frozenset({FloatType().typeName(), DoubleType().typeName()})
INTEGRAL_TYPE_NAMES = frozenset(kind().typeName() for kind in (ByteType, ShortType, IntegerType, LongType))
INSTANT_TYPE_NAMES = frozenset(kind().typeName() for kind in (DateType, TimestampType, TimestampNTZType))
# A duration (what subtracting two timestamps gives); its pandas twin is a timedelta64 column.
SPAN_TYPE_NAMES = frozenset({DayTimeIntervalType().typeName()})
# Values no clause compares, no bucket orders and no pandas twin column holds as scalars (arrays,
# maps, structs hold many values a row; binary values read back as no literal of the condition language).
UNORDERED_TYPES = (ArrayType, MapType, StructType, BinaryType)


# Values pyspark cannot read back into Python (its ``fromInternal`` of a span of months is not implemented), so no
# collected node, sample or twin holds them.
UNCOLLECTED_TYPES = (YearMonthIntervalType,)


def unordered_columns(frame: DataFrame) -> list[str]:
    """Names of the columns of ``frame`` of a type in `UNORDERED_TYPES`, in frame order."""
    return [field.name for field in frame.schema.fields if isinstance(field.dataType, UNORDERED_TYPES)]


def uncollected_columns(frame: DataFrame) -> list[str]:
    """Names of the columns of ``frame`` of a type in `UNCOLLECTED_TYPES`, in frame order."""
    return [field.name for field in frame.schema.fields if isinstance(field.dataType, UNCOLLECTED_TYPES)]


def quote_identifier(name: str) -> str:
    """``name`` as a backquoted Spark SQL identifier (a backquote inside is doubled)."""
    return "`" + str(name).replace("`", "``") + "`"


def column(name: str) -> Column:
    """The top-level column called ``name``, whatever characters the name holds."""
    return col(quote_identifier(name))


def float_columns(frame: DataFrame) -> frozenset[str]:
    """Names of the float and double columns of ``frame``: the ones that can hold NaN."""
    return frozenset(field.name for field in frame.schema.fields if field.dataType.typeName() in FLOAT_TYPE_NAMES)


def nullable_columns(frame: DataFrame) -> frozenset[str]:
    """Names of the integer columns of ``frame``: their pandas twin is ``Int64`` (exact integers beside a
    missing mask), whose missing value compares as every other column's does, as NumPy compares NaN."""
    return frozenset(field.name for field in frame.schema.fields
                     if field.dataType.typeName() in INTEGRAL_TYPE_NAMES)


class ColumnKinds(NamedTuple):
    """The kinds of a frame's columns that the condition reading tells apart (see `column_kinds`)."""

    floats: frozenset
    nullable: frozenset
    singles: frozenset = frozenset()
    instants: frozenset = frozenset()
    spans: frozenset = frozenset()


def column_kinds(frame: DataFrame) -> ColumnKinds:
    """The float and double columns (`float_columns`), the integer ones (`nullable_columns`), the
    32-bit float ones (their twin is float32: a value is compared with them as a float32), the
    date and timestamp ones and the duration ones of ``frame``, from one read of its schema."""
    fields = [(field.name, field.dataType.typeName()) for field in frame.schema.fields]
    return ColumnKinds(frozenset(name for name, kind in fields if kind in FLOAT_TYPE_NAMES),
                       frozenset(name for name, kind in fields if kind in INTEGRAL_TYPE_NAMES),
                       frozenset(name for name, kind in fields if kind == FloatType().typeName()),
                       frozenset(name for name, kind in fields if kind in INSTANT_TYPE_NAMES),
                       frozenset(name for name, kind in fields if kind in SPAN_TYPE_NAMES))


# The metadata key of a column a frame carries beside the features only to cut it into groups (a bias dataset's
# protected column that is not one of its features): a measure over "every feature" of the frame leaves it out.
GROUPING_ONLY = "vexo_lanthor.grouping_only"


def grouping_column(name: str) -> Column:
    """Column ``name``, marked as carried only to cut the rows into groups (`GROUPING_ONLY`)."""
    return column(name).alias(name, metadata={GROUPING_ONLY: True})


def is_grouping_only(field: object) -> bool:
    """Whether a schema field is a column carried only to cut the rows into groups (`grouping_column`)."""
    return bool(getattr(field, "metadata", None) and field.metadata.get(GROUPING_ONLY))


def present_values(frame: DataFrame, name: str) -> Column:
    """Column ``name`` of ``frame`` with NaN read as null, so that aggregates, orderings and
    comparisons see only real values (Spark orders NaN above every number)."""
    values = column(name)
    return when(~isnan(values), values) if name in float_columns(frame) else values


def equals_value(frame: DataFrame, name: str, value: object) -> Column:
    """Rows of ``frame`` whose column ``name`` equals ``value``, compared by value in either SQL mode.

    Under ANSI arithmetic Spark casts a text to the other side's type and fails on a text
    that is no number ("u1" against a numeric column). Here a text compared with a column
    of another type is read as that type (matching nothing when it reads as none), and a
    value compared with a text column is read as Spark's text of it.
    """
    values = column(name)
    kind = frame.schema[name].dataType
    literal = lit(value)
    if isinstance(value, str) and not isinstance(kind, StringType):
        return values == literal.try_cast(kind)
    if value is not None and not isinstance(value, str) and isinstance(kind, StringType):
        return values == literal.cast(StringType())
    return values == literal


# Nanoseconds per tick of the whole counts `tick_count` reads (microseconds; days of a date).
_MICROSECOND, _DAY = 1_000, 86_400 * 10**9


def tick_count(kind: object, values: str) -> "tuple[str, int] | None":
    """(the SQL of the whole ticks, the nanoseconds of one tick) of an integer, instant or span column, its
    values the SQL text ``values``: an integer's own value in ticks of one, an instant's microseconds since 1970
    (with a time zone, on the UTC clock; a wall-clock time as if on it), a date's days since 1970, a span's
    microseconds; whatever the session's time zone.  The nanoseconds they name are the whole nanoseconds of the
    column's pandas twin (`ordered_counts`); an integer is its int64 twin, compared as the whole number it is
    (read through a double, a long past 2**53 would merge with its neighbours).  None for any other kind (a
    span of months names no fixed count)."""
    if isinstance(kind, (ByteType, ShortType, IntegerType, LongType)):
        return f"CAST({values} AS BIGINT)", 1
    if isinstance(kind, TimestampType):
        return f"unix_micros({values})", _MICROSECOND
    if isinstance(kind, TimestampNTZType):
        return f"timestampdiff(MICROSECOND, TIMESTAMP_NTZ'1970-01-01 00:00:00', {values})", _MICROSECOND
    if isinstance(kind, DateType):
        return f"CAST(unix_date({values}) AS BIGINT)", _DAY
    if isinstance(kind, DayTimeIntervalType):
        return f"unix_micros(TIMESTAMP'1970-01-01 00:00:00 UTC' + {values})", _MICROSECOND
    return None
