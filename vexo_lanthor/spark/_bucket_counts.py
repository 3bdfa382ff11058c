"""Equal-width bucket counts of one Spark column, counted by Spark SQL's ``width_bucket``.

The histograms of the Spark datasets and the Spark drift handler both bin through
`bucket_counts`: Spark groups the rows by bucket number and only one row per bucket
reaches the driver. ``width_bucket(v, lower, upper, bins)`` gives a value below
``lower`` the bucket 0, a value at or above ``upper`` the bucket ``bins + 1``, and a
null, a NaN or any value between equal bounds no bucket at all::

    lower                                   upper
      |  1  |  2  |  3  | ... | bins |        (bins + 1 from upper on)

Buckets 1 to ``bins`` are counted; the upper bound itself is either folded into the
last bucket or left out, as the caller says.
"""

from __future__ import annotations

import math
import operator
from decimal import Decimal
from numbers import Number
from typing import Any, Optional, Sequence

from pyspark.sql import DataFrame

from vexo_lanthor.spark._columns import quote_identifier


def check_bins(bins: Any) -> int:
    """``bins`` as an integer of at least 1; ValueError("bins must be at least 1, got 0") otherwise."""
    count = operator.index(bins)
    if count < 1:
        raise ValueError(f"bins must be at least 1, got {count}")
    return count


def plain_number(value: Any) -> Any:
    """A NumPy scalar as the Python number it holds; Python numbers unchanged."""
    item = getattr(value, "item", None)
    return item() if item is not None and not isinstance(value, (int, float, Decimal)) else value


def number_text(value: Any) -> str:
    """The Python text of a finite number, as it goes into SQL: 3, 0.5, 1e-05, 16.0, 2.50."""
    value = plain_number(value)
    if isinstance(value, bool) or not isinstance(value, Number):
        raise TypeError(f"A bucket bound must be a number, not {value!r}.")
    if isinstance(value, int):
        return str(value)
    if isinstance(value, Decimal):
        return str(value)
    return repr(float(value))


def check_bounds(value_col: str, lower: Any, upper: Any) -> None:
    """Refuse bounds that have no SQL number literal: an infinite or NaN bound."""
    for bound in (lower, upper):
        bound = plain_number(bound)
        if isinstance(bound, int):
            continue
        if isinstance(bound, Decimal):
            is_nan, is_infinite = bound.is_nan(), bound.is_infinite()
        else:
            is_nan, is_infinite = math.isnan(bound), math.isinf(bound)
        if is_nan:
            raise ValueError(f'Cannot bin column "{value_col}": a bucket bound is NaN.')
        if is_infinite:
            raise ValueError(f'Cannot bin column "{value_col}": it holds infinite values.')


def bucket_sql(value_col: str, values: str, lower: Any, upper: Any, bins: int, *, include_upper: bool) -> str:
    """The Spark SQL of a value's bucket among ``bins`` equal-width ones between ``lower`` and ``upper``, as
    `bucket_counts` numbers it (1 to ``bins``; 0 below, ``bins + 1`` above, null for no value), of the values
    the SQL text ``values`` gives (column ``value_col``'s, which names a refused bound)."""
    bins = check_bins(bins)
    check_bounds(value_col, lower, upper)
    low, high = number_text(lower), number_text(upper)
    bucket = f"width_bucket({values}, {low}, {high}, {bins})"
    if include_upper and plain_number(upper) > plain_number(lower):
        bucket = f"CASE WHEN ({values}) = {high} THEN {bins} ELSE {bucket} END"
    return bucket


def bucket_counts(df: DataFrame, value_col: str, lower: Any, upper: Any, bins: int, *,
                  include_upper: bool, with_rows: bool = False) -> Any:
    """Rows of ``df`` per equal-width bucket between ``lower`` and ``upper``, lowest bucket first.

    ``bins`` counts; nulls, NaN and values outside the bounds are not counted. With
    ``include_upper`` a value equal to ``upper`` counts in the last bucket (when
    ``upper > lower``); without it the range is half-open. Equal bounds count nothing.
    With ``with_rows``, (counts, all the rows of ``df``) from the same job.
    """
    bins = check_bins(bins)
    bucket = bucket_sql(value_col, quote_identifier(value_col), lower, upper, bins, include_upper=include_upper)
    counts, rows = [0] * bins, 0
    for number, count in df.selectExpr(f"{bucket} AS bucket").groupBy("bucket").count().collect():
        rows += int(count)
        if number is not None and 1 <= number <= bins:
            counts[number - 1] = int(count)
    return (counts, rows) if with_rows else counts


def long_literal(value: int) -> str:
    """The Spark SQL of a BIGINT literal ``value`` (int64's smallest has no literal of its own)."""
    value = int(value)
    if value == -(2**63):
        return "(-9223372036854775807L - 1L)"
    return f"{value}L"


def tick_bin_sql(ticks: str, ceilings: Sequence[int], last_tick: Optional[int], none: str = "NULL") -> str:
    """The Spark SQL of the bin (0 to k-1) of the whole tick counts the SQL text ``ticks`` gives, over ``ceilings``
    and ``last_tick`` (`vexo_lanthor.core.calculation_handlers.tick_ceilings` of the k+1 edges): the bin the
    count's nanoseconds fall in by the histograms' rule (a bin holds its lower edge, the last bin also its upper
    one), ``none`` for a missing count or one in no bin; by comparisons of whole numbers, which never round."""
    k = len(ceilings) - 1
    if k < 1:
        return none

    def below(low: int, high: int) -> str:
        # The number of edges at or below the count lies in [low, high]; the bin is one less.
        if low == high:
            return str(low - 1)
        middle = (low + high) // 2
        return (f"CASE WHEN {long_literal(ceilings[middle])} <= {ticks} THEN {below(middle + 1, high)} "
                f"ELSE {below(low, middle)} END")

    equal = "" if last_tick is None else f"WHEN {ticks} = {long_literal(last_tick)} THEN {k - 1} "
    return (f"CASE WHEN {ticks} IS NULL THEN {none} {equal}"
            f"WHEN {ticks} < {long_literal(ceilings[0])} OR {ticks} >= {long_literal(ceilings[-1])} THEN {none} "
            f"ELSE {below(1, k)} END")
