"""A column typed apart in the two Spark datasets a scan compares (an integer column in one month's file, text in
the other's) read as its pandas twin is read: as text in both, with the one warning that names it."""

from __future__ import annotations

from typing import Any, Optional

from pyspark.sql import functions as F
from pyspark.sql.dataframe import DataFrame

from vexo_lanthor.spark._columns import (FLOAT_TYPE_NAMES, INSTANT_TYPE_NAMES, NUMERIC_TYPE_NAMES, SPAN_TYPE_NAMES,
                                         column)


def _family(frame: DataFrame) -> Optional[str]:
    """Which ordered kind the one column of ``frame`` holds ("numbers", "instants", "spans"), None for another."""
    kind = frame.schema.fields[0].dataType.typeName()
    if kind in NUMERIC_TYPE_NAMES:
        return "numbers"
    if kind in INSTANT_TYPE_NAMES:
        return "instants"
    if kind in SPAN_TYPE_NAMES:
        return "spans"
    return None


def _as_text(frame: DataFrame) -> DataFrame:
    """The column's values as text, null where missing: a whole float written as the integer it is (as the pandas
    reading writes it), so that 3, 3.0 and "3" are one label."""
    field = frame.schema.fields[0]
    value = column(field.name)
    if field.dataType.typeName() in FLOAT_TYPE_NAMES:
        whole = ~F.isnan(value) & (F.abs(value) < 2.0**63) & (value == F.floor(value))
        text = F.when(F.isnan(value), F.lit(None)).when(whole, value.cast("bigint").cast("string")) \
            .otherwise(value.cast("string"))
    else:
        text = value.cast("string")
    return frame.select(text.alias(field.name))


def _holds_a_value(frame: DataFrame) -> bool:
    value = column(frame.columns[0])
    present = value.isNotNull()
    if frame.schema.fields[0].dataType.typeName() in FLOAT_TYPE_NAMES:
        present = present & ~F.isnan(value)
    return bool(frame.filter(present).limit(1).count())


def spark_shared_halves(name: Any, base_values: Any, comparison_values: Any,
                        is_categorical: bool) -> Optional[tuple[Any, Any, bool]]:
    """`vexo_lanthor.core.datasets.utils.shared_halves` of two Spark frames of one column each (None for other
    halves): as they are where both hold one kind (or one half no value at all); else both as text and
    categorical, with one `UnsharedKindWarning` naming the column.  No job unless the two types differ."""
    from vexo_lanthor.core.datasets.utils import warn_unshared_kind

    if not (isinstance(base_values, DataFrame) and isinstance(comparison_values, DataFrame)) \
            or len(base_values.columns) != 1 or len(comparison_values.columns) != 1:
        return None
    families = _family(base_values), _family(comparison_values)
    if families[0] == families[1]:
        return base_values, comparison_values, is_categorical
    if not (_holds_a_value(base_values) and _holds_a_value(comparison_values)):
        # A half without a value holds no kind: it is read as the other half's.
        return base_values, comparison_values, is_categorical
    warn_unshared_kind(name, None if None in families else families)
    return _as_text(base_values), _as_text(comparison_values), True
