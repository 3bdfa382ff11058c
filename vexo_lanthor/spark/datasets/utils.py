"""Functions over Spark DataFrames that the Spark datasets and their builder share.

`hash_df` is the row-order-independent content hash of a frame, the two
``computeNumericHistogram`` functions count equal-width histograms in Spark, and
`guess_cont_cat_col` sorts a frame's columns into categorical and continuous ones.
Only counts, bounds and sums come back to the driver; no row is collected.
"""

from __future__ import annotations

from decimal import Context, Decimal, localcontext
from typing import Any

from pyspark.sql import DataFrame as SparkDataFrame
from pyspark.sql.functions import approx_count_distinct, count, count_distinct, lit, shiftright, when, xxhash64
from pyspark.sql.functions import max as spark_max
from pyspark.sql.functions import min as spark_min
from pyspark.sql.functions import sum as spark_sum

from vexo_lanthor._kinds import counted_as_categories
from vexo_lanthor.spark._bucket_counts import bucket_counts, check_bins, check_bounds, plain_number
from vexo_lanthor.spark._columns import (
    FLOAT_TYPE_NAMES,
    INSTANT_TYPE_NAMES,
    NUMERIC_TYPE_NAMES,
    SPAN_TYPE_NAMES,
    present_values,
)

# Instants, dates and spans are ordered as numbers are, and guessed by their distinct values as integers are.
_ORDERED_TYPE_NAMES = INSTANT_TYPE_NAMES | SPAN_TYPE_NAMES

# The row hash is summed in three slices: bits 0-21 and 22-43 unsigned, 44-63 signed.
_SLICE_BITS = 22
_SLICE_MASK = (1 << _SLICE_BITS) - 1


def hash_df(df: SparkDataFrame) -> int:
    """Signed 64-bit sum of the rows' ``xxhash64`` values; 0 for a frame without rows.

    The row hash takes the columns in frame order (not their names), so the sum depends
    neither on the order nor on the partitioning of the rows, and a repeated row counts
    each time. The sum is the one Spark computes without ANSI arithmetic (modulo 2**64,
    read as signed), but it never overflows under ANSI: Spark adds up three slices of
    each row hash, each small enough for a long sum below 2**41 rows, and the driver
    puts them together. One Spark job: the row count rides along with the sums.
    """
    if not df.columns:
        if df.count() == 0:
            return 0
        # Spark refuses a hash over no columns; its error reaches the caller.
        return _signed(df.select(xxhash64()).first()[0])
    # Positional names: a column name that repeats or holds a dot still hashes by position.
    positional = df.toDF(*(f"c{i}" for i in range(len(df.columns))))
    # Hashed in a projection of its own, so that the three slices read one hash per row.
    hashed = positional.select(xxhash64(*(positional[name] for name in positional.columns)).alias("hash"))
    row_hash = hashed["hash"]
    low = row_hash.bitwiseAND(lit(_SLICE_MASK))
    middle = shiftright(row_hash, _SLICE_BITS).bitwiseAND(lit(_SLICE_MASK))
    top = shiftright(row_hash, 2 * _SLICE_BITS)  # arithmetic shift: the signed top 20 bits
    n_rows, low_sum, middle_sum, top_sum = hashed.select(
        count(lit(1)), spark_sum(low), spark_sum(middle), spark_sum(top)
    ).first()
    if not n_rows:
        return 0
    return _signed(low_sum + (middle_sum << _SLICE_BITS) + (top_sum << (2 * _SLICE_BITS)))



def _signed(total: int) -> int:
    """``total`` modulo 2**64, read as a signed 64-bit integer."""
    total &= (1 << 64) - 1
    return total - (1 << 64) if total >= 1 << 63 else total


def computeNumericHistogram(df: SparkDataFrame, value_col: str, bins: int) -> tuple[list[float], list[int]]:
    """Equal-width histogram of ``value_col`` between its smallest and largest value.

    Returns (edges, counts): ``bins + 1`` edges ``minimum + i * step`` and ``bins`` counts,
    the maximum counted in the last bucket. Nulls and NaN are not counted; a column
    without such values gives two empty lists. When every value is the same they all
    count in bucket ``(bins - 1) // 2``, the middle one, and every edge is that value.
    ValueError: ``bins`` below 1, or an infinite minimum or maximum.
    """
    bins = check_bins(bins)
    values = present_values(df, value_col)
    minimum, maximum, n_values = df.select(spark_min(values), spark_max(values), count(values)).first()
    if not n_values:
        return [], []
    check_bounds(value_col, minimum, maximum)
    if minimum == maximum:
        # width_bucket gives equal bounds no bucket at all.
        counts = [0] * bins
        counts[(bins - 1) // 2] = int(n_values)
    else:
        counts = bucket_counts(df, value_col, minimum, maximum, bins, include_upper=True)
    return _edges(minimum, maximum, bins), counts


def computeNumericHistogram2(
    df: SparkDataFrame, value_col: str, max_val: float, min_val: float, bins: int
) -> tuple[list[float], list[int]]:
    """Equal-width histogram of ``value_col`` between given bounds, the upper one excluded.

    Returns (edges, counts) as `computeNumericHistogram` does; values below ``min_val``,
    at or above ``max_val``, nulls and NaN are not counted.
    """
    bins = check_bins(bins)
    counts = bucket_counts(df, value_col, min_val, max_val, bins, include_upper=False)
    return _edges(min_val, max_val, bins), counts


def guess_cont_cat_col(data: SparkDataFrame) -> tuple[list[str], list[str]]:
    """(categorical names, continuous names), each sorted and without repeats.

    The pandas guess's rule (`vexo_lanthor.core.datasets.utils.guess_cont_cat_col`) over Spark's types:
    an ordered column (a byte, short, integer, long or decimal, an instant, a date or a span) is
    categorical when its distinct values (null counting as one) number less than 0.001 of the rows and no
    more than a category search takes, or when its present values take exactly two distinct values, one of
    them repeated (`vexo_lanthor._kinds.counted_as_categories`), else continuous; a float or double column
    is categorical when two-valued so (null and NaN left out, as its pandas twin reads them), else continuous;
    every other column (booleans, texts, anything else) is categorical. A frame without rows leaves the
    ordered columns continuous. One Spark job, whatever the columns, and a second one only for the float
    columns that may be two-valued.
    """
    fields = data.schema.fields
    positional = data.toDF(*(f"c{i}" for i in range(len(fields))))
    categorical: list[str] = []
    counted: list[int] = []
    floats: list[int] = []
    for position, field in enumerate(fields):
        kind = field.dataType.typeName()
        if kind not in NUMERIC_TYPE_NAMES and kind not in _ORDERED_TYPE_NAMES:
            categorical.append(field.name)
        elif kind not in FLOAT_TYPE_NAMES:
            counted.append(position)
        else:
            floats.append(position)
    aggregates = [count(lit(1))]
    for position in counted:
        value = positional[f"c{position}"]
        # count(DISTINCT) skips null: the present values' count, and one more where a null is held.
        aggregates += [count_distinct(value), spark_max(when(value.isNull(), 1).otherwise(0))]
    for position in floats:
        value = present_values(positional, f"c{position}")
        # The estimate only picks the columns worth an exact look: it is exact to a few values.
        aggregates += [spark_min(value), spark_max(value), approx_count_distinct(value), count(value)]
    result = positional.select(*aggregates).first()
    n_rows = result[0]
    counts = result[1:1 + 2 * len(counted)]
    for index, position in enumerate(counted):
        # A frame without rows holds no null: the largest of no flags is null.
        present, held_null = counts[2 * index], counts[2 * index + 1] or 0
        if counted_as_categories(present + held_null, n_rows, present == 2):
            categorical.append(fields[position].name)
    bounds = [result[start:start + 4] for start in range(1 + 2 * len(counted), len(result), 4)]
    candidates = [(position, low, high, 2 + (present < n_rows))
                  for position, (low, high, estimate, present) in zip(floats, bounds)
                  if estimate <= _TWO_VALUED_ESTIMATE and low is not None and low < high]
    if candidates:
        between = positional.select(*(
            spark_sum(when((positional[f"c{position}"] > low) & (positional[f"c{position}"] < high), 1)
                      .otherwise(0))
            for position, low, high, _ in candidates)).first()
        # Null and NaN count as one value more, as pandas counts a float column's NaN.
        categorical.extend(fields[position].name for (position, _, _, distinct), inside in zip(candidates, between)
                           if not inside and counted_as_categories(distinct, n_rows, two_valued=True))
    categorical_names = sorted(set(categorical))
    return categorical_names, sorted(set(data.columns) - set(categorical_names))


# Float columns whose estimated distinct count is at most this get the exact two-valued check.
_TWO_VALUED_ESTIMATE = 8


def _edges(minimum: Any, maximum: Any, bins: int) -> list[Any]:
    """``minimum + i * step`` for i = 0 .. bins: floats, or decimals (28 digits) for decimal bounds."""
    minimum, maximum = plain_number(minimum), plain_number(maximum)
    if isinstance(minimum, Decimal) or isinstance(maximum, Decimal):
        with localcontext(Context(prec=28)):
            low, high = Decimal(minimum), Decimal(maximum)
            step = (high - low) / bins
            return [low + i * step for i in range(bins + 1)]
    step = (maximum - minimum) / bins
    return [minimum + i * step for i in range(bins + 1)]


def histogram_labels(edges: list, bins: int, encoded: bool) -> list[str]:
    """The labels of a numeric histogram's ``bins`` buckets over ``edges``: one bucket per whole value
    (``encoded``) is labelled by its rounded midpoint, the first by its lower edge; any other by its
    edges rounded to two places, in Python's text of the number (16.0, 33.33, 1e-05; a decimal with the
    places it holds, 2.50)."""
    if encoded:
        return [str(round(edges[0]))] + [str(round(edges[i] + (edges[i + 1] - edges[i]) / 2))
                                         for i in range(1, bins)]
    return [_number_label(round(edge, 2)) for edge in edges]


def _number_label(value: Any) -> str:
    return repr(value) if isinstance(value, float) else str(value)
