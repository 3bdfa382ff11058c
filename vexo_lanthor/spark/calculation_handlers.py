"""The Spark calculation handlers: the histogram handler and the two-sample Kolmogorov-Smirnov test.

The core drift measures find them in the calculation registries by the exact class of
their first sample (the package root registers the histogram handler, this module the
"ks_2samp" calculation). Spark counts; only one row per category or bucket, or a few
scalars, reach the driver.
"""

import math
import warnings
from typing import List, Optional, Tuple

import numpy as np
import scipy as sp
import scipy.stats  # noqa: F401  (kstwo, looked up through ``sp`` when a p-value is computed)
from pyspark.sql import Column
from pyspark.sql import DataFrame as SparkDataFrame
from pyspark.sql.classic.dataframe import DataFrame as SparkClassicDataFrame
from pyspark.sql.dataframe import DataFrame as SparkDataframe
from pyspark.sql.functions import abs as spark_abs
from pyspark.sql.functions import col, count, lit, monotonically_increasing_id, percentile_approx, when
from pyspark.sql.functions import max as spark_max
from pyspark.sql.functions import min as spark_min
from pyspark.sql.functions import sum as spark_sum
from pyspark.sql.types import (
    BooleanType,
    DateType,
    DayTimeIntervalType,
    StringType,
    TimestampNTZType,
    TimestampType,
    YearMonthIntervalType,
)
from pyspark.sql.window import Window

from vexo_lanthor.core.applicability import ColumnKindError, register_no_value_check
from vexo_lanthor.core.calculation_handlers import (default_bin_count, integer_bins, proxy_calculation_for_type,
                                                   tick_ceilings)
from vexo_lanthor.core.calculation_handlers import scale_range as _scale_in_place
from vexo_lanthor.spark._bucket_counts import bucket_counts, number_text, plain_number, tick_bin_sql
from vexo_lanthor.spark._columns import column, present_values, quote_identifier, tick_count


def id_func(x):
    """``x`` itself."""
    return x


def scale_range(input, min, max) -> list:
    """Map the float array ``input`` linearly onto [``min``, ``max``], in place, and return it as a list.

    The largest entry becomes ``max`` exactly: the arithmetic alone can land one rounding
    step short, and a last breakpoint below the maximum would leave the maximum uncounted.
    """
    return _scale_in_place(input, min, max).tolist()


def computeNumericHistogram(
    df: SparkDataFrame, value_col: str, max_val: float, min_val: float, bins: int
) -> Tuple[List[float], List[int]]:
    """Equal-width histogram of ``value_col`` between ``min_val`` and ``max_val``, counted by Spark.

    Returns (edges, counts): ``bins + 1`` edges ``min_val + i * step`` and ``bins`` counts.
    A value equal to ``max_val`` counts in the last bucket; values outside the bounds,
    nulls and NaN are not counted, and equal bounds count nothing.
    """
    counts = bucket_counts(df, value_col, min_val, max_val, bins, include_upper=True)
    step = (max_val - min_val) / bins
    return [min_val + i * step for i in range(bins + 1)], counts


def spark_histogram_handler(
    expected_dist: SparkDataframe,
    new_dist: SparkDataframe,
    number_of_bins: Optional[int] = None,
    bucket_type: str = "bins",
    is_categorical: bool = False,
    breakpoints: Optional[List[float]] = None,
    **kwargs,
) -> Tuple[List[float], List[float]]:
    """Shares of the first column of each sample per category, or per common equal-width bucket.

    Categories are those of both samples in order of first occurrence (the expected
    sample's first), the missing values (null, NaN) of a sample one category of its own,
    as the pandas handler counts them. Numeric buckets run in equal steps from the first
    to the last breakpoint: given ones, or computed from the combined samples ("bins":
    their minimum to their maximum; "quantiles": their 0 % to 100 % percentiles; any other
    type: 0 to 100). Over computed breakpoints missing values count nowhere, not even in a
    sample's total, and each non-empty list adds up to 1; over given breakpoints or the
    0 to 100 range a missing value, or one outside the range, lies in no bucket but counts
    in its sample's total, as the pandas handler divides. A sample that counts nothing (one
    without rows, for given breakpoints) gets an empty list; so do both when there is
    nothing to bin at all. Instants, dates and day-time spans are binned by the nanoseconds
    they name, over their pandas twins' bins (`_tick_shares`).
    """
    column_name = expected_dist.schema.fields[0].name
    if is_categorical:
        return _category_shares(expected_dist, new_dist, column_name)
    ticks = tick_count(expected_dist.schema[column_name].dataType, quote_identifier(column_name))
    if ticks is not None:
        return _tick_shares(expected_dist, new_dist, ticks, number_of_bins, bucket_type, breakpoints)
    expected_dist, new_dist = _as_numbers(expected_dist, column_name), _as_numbers(new_dist, column_name)

    # Edges taken from the samples' own values hold every present value; others may not.
    edges_from_data = breakpoints is None and bucket_type in ("bins", "quantiles")
    if breakpoints is not None:
        my_breakpoints = [plain_number(value) for value in breakpoints]
        if len(my_breakpoints) < 2:
            raise ValueError(f"breakpoints must hold at least two values, got {len(my_breakpoints)}")
    else:
        combined_dist = expected_dist.union(new_dist)
        values = present_values(combined_dist, column_name)
        finite = when(spark_abs(values) != lit(math.inf), values)
        # One query for the row count (the default bin count counts missing values too)
        # and the bounds of the present and of the finite values.
        n_rows, minimum, maximum, low, high = combined_dist.select(
            count(lit(1)), spark_min(values), spark_max(values), spark_min(finite), spark_max(finite)).first()
        if number_of_bins is None:
            if n_rows == 0:
                return [], []
            number_of_bins = default_bin_count(n_rows)
        num_bins = int(number_of_bins)
        if num_bins < 1:
            raise ValueError(f"number_of_bins must be at least 1, got {num_bins}")
        levels = np.arange(0, num_bins + 1) / num_bins * 100
        if bucket_type in ("bins", "quantiles") and minimum is None:
            # No value to take bounds or percentiles of.
            return [], []
        if edges_from_data and (low != minimum or high != maximum):
            # -inf or +inf among the values: as the pandas handler bins them, the edges come from
            # the finite values and an infinite value counts in the edge bucket on its side.
            if low is None:
                # Only infinite values: no edge to take, every bucket empty (as on pandas).
                return tuple(_shares([0] * num_bins, sample.count()) for sample in (expected_dist, new_dist))
            expected_dist, new_dist = (_infinities_clipped(sample, column_name, low, high)
                                       for sample in (expected_dist, new_dist))
            combined_dist = expected_dist.union(new_dist)
            values = present_values(combined_dist, column_name)
            minimum, maximum = low, high
        if bucket_type == "bins":
            my_breakpoints = scale_range(levels, float(minimum), float(maximum))
        elif bucket_type == "quantiles":
            fractions = [float(level) / 100 for level in levels]
            my_breakpoints = combined_dist.select(percentile_approx(values, fractions)).first()[0]
        else:
            my_breakpoints = levels.tolist()

    bins = len(my_breakpoints) - 1
    if my_breakpoints[0] == my_breakpoints[-1]:
        # Equal edges: a value equal to them lies in the last bin, as the binning rule has it.
        histograms = [_equal_edge_counts(sample, column_name, my_breakpoints[-1], bins)
                      for sample in (expected_dist, new_dist)]
    elif _is_infinite(my_breakpoints[0]) or _is_infinite(my_breakpoints[-1]):
        histograms = [_open_ended_counts(sample, column_name, my_breakpoints) for sample in (expected_dist, new_dist)]
    else:
        # Each sample's size rides along with its bucket counts: one job a sample.
        counted = [bucket_counts(sample, column_name, my_breakpoints[0], my_breakpoints[-1], bins,
                                 include_upper=True, with_rows=True) for sample in (expected_dist, new_dist)]
        if edges_from_data:
            return tuple(_shares(counts) for counts, _ in counted)
        return tuple(_shares(counts, rows) for counts, rows in counted)
    if edges_from_data:
        return tuple(_shares(counts) for counts in histograms)
    return tuple(_shares(counts, sample.count()) for counts, sample in zip(histograms, (expected_dist, new_dist)))


_TICKS = "__ticks"


def _tick_shares(expected_dist: SparkDataFrame, new_dist: SparkDataFrame, ticks: Tuple[str, int],
                 number_of_bins: Optional[int], bucket_type: str,
                 breakpoints: Optional[List[float]]) -> Tuple[List[float], List[float]]:
    """The shares of two samples of instants or spans (`tick_count`: their whole microseconds or days, the
    nanoseconds of their pandas twins) over bins of nanoseconds: given edges, or computed as the pandas handler
    computes them for the twins' integers, found by whole-number comparisons of the counts (the twins' bins).
    Over computed "bins" and "quantiles" edges a sample's shares are over its present values, else over all
    its rows, as for numbers."""
    sql, nanoseconds = ticks
    samples = [sample.selectExpr(f"{sql} AS {_TICKS}") for sample in (expected_dist, new_dist)]
    edges_from_data = breakpoints is None and bucket_type in ("bins", "quantiles")
    if breakpoints is not None:
        edges = list(breakpoints)
        if len(edges) < 2:
            raise ValueError(f"breakpoints must hold at least two values, got {len(edges)}")
    else:
        combined = samples[0].union(samples[1])
        n_rows, n_present, low, high = combined.select(
            count(lit(1)), count(col(_TICKS)), spark_min(_TICKS), spark_max(_TICKS)).first()
        held = n_present if edges_from_data else n_rows
        if not held:
            return [], []
        num_bins = int(number_of_bins) if number_of_bins is not None else default_bin_count(held)
        if num_bins < 1:
            raise ValueError(f"number_of_bins must be at least 1, got {num_bins}")
        levels = np.arange(0, num_bins + 1) / num_bins * 100
        if bucket_type == "bins":
            low, high = int(low) * nanoseconds, int(high) * nanoseconds
            edges = integer_bins(low, high, num_bins, in_int64=max(abs(low), abs(high)) < 2**63)
        elif bucket_type == "quantiles":
            fractions = [float(level) / 100 for level in levels]
            edges = [int(value) * nanoseconds
                     for value in combined.select(percentile_approx(_TICKS, fractions)).first()[0]]
        else:
            edges = levels.tolist()
    ceilings, last_tick = tick_ceilings(edges, nanoseconds)
    bins = len(edges) - 1
    code = tick_bin_sql(_TICKS, ceilings, last_tick)
    shares = []
    for sample in samples:
        counts, rows, present = [0] * bins, 0, 0
        for number, held, n in (sample.selectExpr(f"{code} AS bucket", f"{_TICKS} IS NOT NULL AS held")
                                .groupBy("bucket", "held").count().collect()):
            rows += int(n)
            present += int(n) if held else 0
            if number is not None and 0 <= number < bins:
                counts[number] += int(n)
        shares.append(_shares(counts, present if edges_from_data else rows))
    return tuple(shares)


def _as_numbers(sample: SparkDataFrame, column_name: str) -> SparkDataFrame:
    """``sample``'s one column as numbers the binning takes, as the pandas handler reads its samples: a
    boolean as 0/1 (null missing), a text as the number it spells (ValueError naming the first text that
    spells none, as pandas says it); spans of months are not applicable (they name no fixed count; instants
    and other spans are binned by their counts, `_tick_shares`); numbers as they are."""
    kind = sample.schema[column_name].dataType
    values = column(column_name)
    if isinstance(kind, BooleanType):
        return sample.select(values.cast("double").alias(column_name))
    if isinstance(kind, StringType):
        numbers = values.try_cast("double")
        unread = sample.where(values.isNotNull() & numbers.isNull()).select(values).limit(1).collect()
        if unread:
            raise ValueError(f"could not convert string to float: {unread[0][0]!r}")
        return sample.select(numbers.alias(column_name))
    if isinstance(kind, (DateType, TimestampType, TimestampNTZType, DayTimeIntervalType, YearMonthIntervalType)):
        held = "time spans" if isinstance(kind, (DayTimeIntervalType, YearMonthIntervalType)) \
            else "instants (dates and times)"
        raise ColumnKindError(f"Column '{column_name}' holds {held}, which have no numeric bins.",
                              "it holds values that are not numbers")
    return sample


def _equal_edge_counts(sample: SparkDataFrame, column_name: str, edge: float, bins: int) -> List[int]:
    counts = [0] * bins
    counts[-1] = sample.where(column(column_name) == lit(edge)).count()
    return counts


def _infinities_clipped(sample: SparkDataFrame, column_name: str, low: float, high: float) -> SparkDataFrame:
    """``sample``'s one column with -inf read as ``low`` and +inf as ``high``; bounds go in as values, never as text."""
    values = column(column_name)
    clipped = when(values == lit(math.inf), lit(high)).when(values == lit(-math.inf), lit(low)).otherwise(values)
    return sample.select(clipped.alias(column_name))


def _is_infinite(value) -> bool:
    return isinstance(value, float) and math.isinf(value)


def _open_ended_counts(sample: SparkDataFrame, column_name: str, edges: List[float]) -> List[int]:
    """Counts per bin of ``edges`` whose first or last edge is infinite (a column holding -inf or +inf).

    The bins between the finite edges have equal widths and are counted by ``width_bucket``;
    the open first bin takes every value below the first finite edge, the open last bin every
    value from the last finite edge on. Missing values count nowhere.
    """
    k = len(edges) - 1
    open_low, open_high = _is_infinite(edges[0]), _is_infinite(edges[-1])
    finite = edges[int(open_low):len(edges) - int(open_high)]
    name = quote_identifier(column_name)
    cases = [f"WHEN {name} IS NULL OR isnan({name}) THEN NULL"]
    if finite:
        low, high = number_text(finite[0]), number_text(finite[-1])
        cases.append(f"WHEN {name} < {low} THEN {0 if open_low else 'NULL'}")
        cases.append(f"WHEN {name} >= {high} THEN {k - 1}" if open_high
                     else f"WHEN {name} > {high} THEN NULL WHEN {name} = {high} THEN {k - 1}")
        if len(finite) > 1:
            # width_bucket numbers the inner bins from 1.
            inner = f"width_bucket({name}, {low}, {high}, {len(finite) - 1})"
            cases.append(f"ELSE {inner} - 1 + {int(open_low)}")
    else:
        cases.append("ELSE 0")
    counts = [0] * k
    rows = sample.selectExpr(f"CASE {' '.join(cases)} END AS bucket").groupBy("bucket").count().collect()
    for number, n in rows:
        if number is not None and 0 <= number < k:
            counts[number] += int(n)
    return counts


def _shares(counts, total: Optional[int] = None) -> List[float]:
    """Each count over ``total`` (by default the counts' sum); an empty list when ``total`` is 0."""
    if total is None:
        total = sum(counts)
    return [n / total for n in counts] if total > 0 else []


def _category_shares(expected_dist, new_dist, column_name: str) -> Tuple[List[float], List[float]]:
    """Shares of each sample's rows per category of both samples.

    The missing values (null, NaN) of a sample are one category, counted in its size as
    any other. Categories come in order of first occurrence: the expected sample's, then
    those only the new sample holds, each sample read in its row order.
    """
    parts = [sample.select(present_values(sample, column_name).alias("value"), lit(number).alias("sample"))
             for number, sample in enumerate((expected_dist, new_dist))]

    def tallied(frame: SparkDataFrame) -> list:
        return (frame.select("*", monotonically_increasing_id().alias("position"))
                .groupBy("sample", "value").agg(count(lit(1)).alias("n"), spark_min("position").alias("first"))
                .collect())

    if parts[0].schema["value"].dataType == parts[1].schema["value"].dataType:
        # Both samples in one job: positions grow along each sample's rows (a union keeps its parts' order).
        rows = tallied(parts[0].union(parts[1]))
    else:
        rows = [row for part in parts for row in tallied(part)]
    tallies: list[dict] = [{}, {}]
    for row in rows:
        tallies[row["sample"]][row["value"]] = (row["first"], row["n"])
    order: dict = {}
    for tally in tallies:
        for key, _ in sorted(tally.items(), key=lambda item: item[1][0]):
            order.setdefault(key, None)
    return tuple(
        _shares([tally[key][1] if key in tally else 0 for key in order]) if tally else []
        for tally in tallies
    )


def _value_counts(samples: List[SparkDataframe], value_col: str) -> SparkDataframe:
    """One row per value present in any of the samples: "value", and per sample ("n_1", "n_2", ...)
    the number of its rows holding that value. Nulls and NaN are no values; one grouping for all samples."""
    tagged = None
    for number, sample in enumerate(samples, 1):
        part = sample.select(column(value_col).alias("value"), lit(number).alias("sample"))
        tagged = part if tagged is None else tagged.union(part)
    counts = [count(when(col("sample") == number, 1)).alias(f"n_{number}") for number in range(1, len(samples) + 1)]
    return tagged.na.drop(subset=["value"]).groupBy("value").agg(*counts)


def _running_share(count_name: str) -> Column:
    """Per value, the rows at or below it over all rows: the ECDF, over rows ordered by "value".

    The window runs over one row per distinct value, not over every row of the sample.
    """
    ordered = Window.orderBy("value")
    up_to_here = ordered.rowsBetween(Window.unboundedPreceding, Window.currentRow)
    everything = ordered.rowsBetween(Window.unboundedPreceding, Window.unboundedFollowing)
    total = spark_sum(count_name).over(everything)
    # No division by zero: a row exists only where a value was counted.
    return when(total > 0, spark_sum(count_name).over(up_to_here) / total)


def get_cdf(df: SparkDataframe, col_name: str) -> SparkDataframe:
    """The empirical distribution function of the first column of ``df``: one row per distinct value.

    Columns: the value column, under its own name, and ``col_name``, the share of the
    sample's values at or below the value. Nulls and NaN are not part of the sample.
    """
    value_col = df.schema.fields[0].name
    counts = _value_counts([df], value_col)
    return counts.select(col("value").alias(value_col), _running_share("n_1").alias(col_name))


@proxy_calculation_for_type("ks_2samp", SparkDataframe)
@proxy_calculation_for_type("ks_2samp", SparkClassicDataFrame)
def spark_ks_2samp(df1: SparkDataframe, df2: SparkDataframe) -> Tuple[float, float]:
    """Two-sample Kolmogorov-Smirnov test of the first column of ``df1`` against the same column of ``df2``.

    Returns (statistic, p-value), each what SciPy's ``ks_2samp`` gives on the present
    values of the two samples: nulls and NaN are not part of a sample, and the p-value
    is the exact one up to 10000 values a sample, the asymptotic one beyond, as SciPy
    chooses. One empty sample gives (None, 1.0); two empty samples raise ZeroDivisionError.
    """
    value_col = df1.schema.fields[0].name
    for sample in (df1, df2):
        kind = sample.schema.fields[0].dataType
        if isinstance(kind, StringType):
            # SciPy refuses text on pandas; an order of texts is no distribution function here either. A text
            # column without any value in either sample holds no text: refused as its pandas twin is.
            if all(frame.where(col(quote_identifier(value_col)).isNotNull()).isEmpty() for frame in (df1, df2)):
                raise ColumnKindError(f"The Kolmogorov-Smirnov test takes numbers; column '{value_col}' holds no "
                                      "value.", "it holds no value")
            raise ColumnKindError(f"The Kolmogorov-Smirnov test takes numbers; column '{value_col}' holds text.",
                                  "it holds text")
    # Per-value counts of both samples side by side, one row per value present in either;
    # both distribution functions are running sums over these rows.
    merged = _value_counts([df1, df2], value_col)
    filled = merged.select(_running_share("n_1").alias("filled_cdf_1"), _running_share("n_2").alias("filled_cdf_2"),
                           "n_1", "n_2")
    statistic, n1, n2 = filled.select(
        spark_max(spark_abs(col("filled_cdf_1") - col("filled_cdf_2"))),
        spark_sum("n_1"),
        spark_sum("n_2"),
    ).first()
    n1, n2 = int(n1 or 0), int(n2 or 0)
    if n1 + n2 == 0:
        raise ZeroDivisionError("Both samples of the Kolmogorov-Smirnov test are empty.")
    if not n1 or not n2:
        # An empty sample has no distribution function to compare.
        return None, 1.0
    return statistic, _ks_p_value(statistic, n1, n2)


@proxy_calculation_for_type("earth_mover_distance", SparkDataframe)
@proxy_calculation_for_type("earth_mover_distance", SparkClassicDataFrame)
def spark_earth_mover_distance(df1: SparkDataframe, df2: SparkDataframe) -> float:
    """Refused: the Earth-Mover distance takes its samples' values on the driver."""
    raise TypeError("earth_mover_distance does not take Spark DataFrames: pass each sample's values "
                    "(for instance frame.toPandas()[name]).")


# SciPy takes the exact p-value while neither sample holds more values than this.
_EXACT_UP_TO = 10000


def _ks_p_value(statistic: float, n1: int, n2: int) -> float:
    """The two-sided p-value SciPy's ``ks_2samp`` gives to ``statistic`` for samples of ``n1`` and ``n2`` values.

    Only the statistic and the two sizes reach the driver, so SciPy's own probability
    of the statistic is asked for directly; an installation of SciPy without it gets
    the asymptotic value SciPy itself falls back to.
    """
    try:
        from scipy.stats._stats_py import _ks_2samp_prob
    except ImportError:
        _ks_2samp_prob = None
    if _ks_2samp_prob is not None:
        with warnings.catch_warnings():
            # SciPy warns when the exact computation falls back to the asymptotic one.
            warnings.simplefilter("ignore", RuntimeWarning)
            return float(_ks_2samp_prob(np.float64(statistic), n1, n2, "auto", _EXACT_UP_TO, "two-sided"))
    en = n1 * n2 / (n1 + n2)
    return float(np.clip(sp.stats.kstwo.sf(statistic, np.round(en)), 0.0, 1.0))


def spark_holds_no_value(frame: SparkDataframe) -> bool:
    """Whether a one-column frame has rows and every value is missing (null, or NaN in a float column), as
    the pandas twin's `holds_no_value` answers: a job that stops at the first present value, and a second
    one only when there is none."""
    if len(frame.columns) != 1:
        return False
    name = frame.columns[0]
    if not frame.where(present_values(frame, name).isNotNull()).isEmpty():
        return False
    return not frame.isEmpty()


register_no_value_check(SparkDataframe, spark_holds_no_value)
register_no_value_check(SparkClassicDataFrame, spark_holds_no_value)
