"""Content hash, equal-width histograms and the column-kind guess over Spark frames."""

from decimal import Decimal

import pandas as pd
import pytest
from pyspark.errors import ArithmeticException
from pyspark.sql import functions as F

from vexo_lanthor.spark.datasets.utils import (
    computeNumericHistogram,
    computeNumericHistogram2,
    guess_cont_cat_col,
    hash_df,
)

INF = float("inf")


def signed_sum(hashes):
    total = sum(hashes) % 2**64
    return total - 2**64 if total >= 2**63 else total


# ------------------------------------------------------------------ hash_df


@pytest.fixture(scope="module")
def wide(spark):
    # 10,000 rows whose xxhash64 values overflow a plain long sum.
    return spark.range(10000).selectExpr("id", "id * 7 AS b", "cast(id AS string) AS s")


def test_hash_matches_the_wrapping_sum_where_a_plain_ansi_sum_overflows(wide):
    with pytest.raises(ArithmeticException):
        wide.select(F.sum(F.xxhash64("id", "b", "s"))).first()
    row_hashes = [row[0] for row in wide.select(F.xxhash64("id", "b", "s")).collect()]
    assert hash_df(wide) == signed_sum(row_hashes)


def test_hash_ignores_row_order_and_partitioning_but_not_column_order(wide):
    value = hash_df(wide)
    assert hash_df(wide.orderBy(F.rand(7))) == value
    assert hash_df(wide.repartition(3)) == value
    assert hash_df(wide.toDF("x", "y", "z")) == value
    assert hash_df(wide.select("b", "id", "s")) != value


def test_hash_of_edge_frames(spark):
    frame = spark.createDataFrame(pd.DataFrame({"a.b": [1, 2], "c`d": ["x", None], "100%": [0.5, 2.0]}))
    one_row = frame.limit(1)
    row_hash = frame.toDF("p", "q", "r").select(F.xxhash64("p", "q", "r")).first()[0]
    assert hash_df(one_row) == row_hash  # names with dots, backquotes, percent signs hash by position
    assert hash_df(one_row.union(one_row)) == signed_sum([row_hash, row_hash])
    assert hash_df(frame.limit(0)) == 0
    assert hash_df(spark.range(0).select()) == 0
    # A column name that repeats is no obstacle either.
    assert hash_df(frame.select("`a.b`", "`a.b`")) == hash_df(frame.select("`a.b`", F.col("`a.b`").alias("z")))


# ------------------------------------------------------------------ histograms


@pytest.fixture(scope="module")
def numbers(spark):
    values = [float(v) for v in range(11)] + [None]
    frame = pd.DataFrame({
        "v": values,
        "same": [3.0] * 11 + [None],
        "none": [None] * 12,
        "inf": [1.0] * 10 + [INF, None],
    })
    return spark.createDataFrame(frame).selectExpr(
        "*", "cast(v AS int) AS i", "cast(v / 4 AS decimal(10, 2)) AS dec", "v AS `a.b`")


@pytest.mark.parametrize("column, bins, edges, counts", [
    ("v", 5, [0.0, 2.0, 4.0, 6.0, 8.0, 10.0], [2, 2, 2, 2, 3]),
    ("i", 5, [0.0, 2.0, 4.0, 6.0, 8.0, 10.0], [2, 2, 2, 2, 3]),
    ("a.b", 2, [0.0, 5.0, 10.0], [5, 6]),
    ("same", 4, [3.0] * 5, [0, 11, 0, 0]),   # all values equal: the middle bucket (bins - 1) // 2
    ("same", 1, [3.0, 3.0], [11]),
    ("none", 3, [], []),
])
def test_histogram_with_bounds_from_the_data(numbers, column, bins, edges, counts):
    assert computeNumericHistogram(numbers, column, bins) == (edges, counts)


def test_histogram_of_a_decimal_column_has_decimal_edges(numbers):
    edges, counts = computeNumericHistogram(numbers, "dec", 3)
    assert edges == [Decimal("0.00"), Decimal("0.8333333333333333333333333333"),
                     Decimal("1.666666666666666666666666667"), Decimal("2.500000000000000000000000000")]
    assert counts == [4, 3, 4]


def test_histogram_skips_nan(spark):
    frame = spark.sql("SELECT * FROM VALUES (1.0D), (double('NaN')), (3.0D), (CAST(NULL AS DOUBLE)) AS t(v)")
    assert computeNumericHistogram(frame, "v", 2) == ([1.0, 2.0, 3.0], [1, 1])
    assert computeNumericHistogram2(frame, "v", 4.0, 0.0, 2) == ([0.0, 2.0, 4.0], [1, 1])


@pytest.mark.parametrize("max_val, min_val, bins, edges, counts", [
    (10, 0, 5, [0.0, 2.0, 4.0, 6.0, 8.0, 10.0], [2, 2, 2, 2, 2]),   # 10 is not counted
    (8, 2, 3, [2.0, 4.0, 6.0, 8.0], [2, 2, 2]),                     # 0, 1, 8, 9, 10 are not
    (3.0, 3.0, 2, [3.0, 3.0, 3.0], [0, 0]),                         # equal bounds count nothing
])
def test_histogram_between_given_bounds(numbers, max_val, min_val, bins, edges, counts):
    assert computeNumericHistogram2(df=numbers, value_col="v", max_val=max_val, min_val=min_val, bins=bins) == (
        edges, counts)


@pytest.mark.parametrize("call, message", [
    (lambda f: computeNumericHistogram(f, "v", 0), "bins must be at least 1, got 0"),
    (lambda f: computeNumericHistogram2(f, "v", 10, 0, -2), "bins must be at least 1, got -2"),
    (lambda f: computeNumericHistogram(f, "inf", 3), 'Cannot bin column "inf": it holds infinite values.'),
    (lambda f: computeNumericHistogram2(f, "v", INF, 0, 3), 'Cannot bin column "v": it holds infinite values.'),
])
def test_histogram_refusals(numbers, call, message):
    with pytest.raises(ValueError) as raised:
        call(numbers)
    assert str(raised.value) == message


# ------------------------------------------------------------------ column kinds


def test_guess_sorts_columns_by_kind_and_share_of_distinct_values(spark):
    frame = spark.range(1001).selectExpr(
        "id AS b",                                   # 1,001 distinct longs: continuous
        "1 AS a",                                    # one value in 1,001 rows: categorical
        "cast(null AS int) AS C",                    # only nulls: one value, categorical
        "cast(id % 2 AS decimal(5, 1)) AS `d.e`",    # two decimals in 1,001 rows: a class whatever the share
        "cast(1 AS decimal(5, 1)) AS dec",           # one decimal: categorical
        "0.5 * 2 AS f",                              # a constant decimal literal times a number
        "cast(1 AS double) AS g",                    # float types are continuous, even constant
        "cast(id AS string) AS s",                   # text is categorical, even all distinct
        "current_date() AS t",
    )
    categorical, continuous = guess_cont_cat_col(frame)
    assert categorical == ["C", "a", "d.e", "dec", "f", "s", "t"]
    assert continuous == ["b", "g"]


@pytest.mark.parametrize("rows, expected", [
    (1000, ([], ["one"])),     # 1 in 1,000 is exactly 0.001: not below it
    (2000, (["one"], [])),
    (0, ([], ["one"])),        # no rows: nothing to count, continuous
])
def test_guess_threshold(spark, rows, expected):
    assert guess_cont_cat_col(spark.range(rows).selectExpr("1 AS one")) == expected


def test_guess_lists_a_repeated_name_once(spark):
    frame = spark.range(3).selectExpr("id AS x", "cast(id AS string) AS x", "id AS y")
    assert guess_cont_cat_col(frame) == (["x"], ["y"])


@pytest.mark.slow
@pytest.mark.parametrize("rows", [1_000, 10_000_000])
def test_guess_keeps_a_column_of_many_days_continuous_as_rows_repeat_them(spark, rows):
    # Every day of four years and every second of 1,461, repeated to the rows; beside them 300 codes, which
    # are 0.3 of a thousand rows (continuous) and 0.00003 of ten million (categorical).
    frame = spark.range(rows).selectExpr("date_add(DATE'2020-01-01', cast(id % 1461 AS int)) AS day",
                                         "id % 1461 AS code", "id % 300 AS few")
    expected = ["few"] if rows > 300_000 else []
    assert guess_cont_cat_col(frame) == (expected, sorted({"day", "code", "few"} - set(expected)))


@pytest.mark.slow
def test_the_builder_reads_many_repeated_days_as_pandas_does(spark):
    from vexo_lanthor.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
    from vexo_lanthor.spark.datasets.builders.simple_dataset_builder import SimpleSparkDatasetBuilder

    # Long enough for the share rule alone to turn the days categorical, no kinds declared.
    rows = 2_000_000
    frame = spark.range(rows).selectExpr("date_add(DATE'2020-01-01', cast(id % 1461 AS int)) AS day",
                                         "id % 40 AS store", "id % 2 AS y")
    built = SimpleSparkDatasetBuilder.from_spark_dataframe(frame, target_feature="y").build()
    codes = pd.RangeIndex(rows).to_numpy() % 1461
    twin = SimpleDatasetBuilder.from_dataframe(pd.DataFrame({
        "day": pd.Timestamp("2020-01-01") + pd.to_timedelta(codes, unit="D"), "store": codes % 40,
        "y": codes % 2}), target_feature="y").build()
    assert sorted(built.categorical_features) == sorted(twin.categorical_features) == ["store"]
    assert sorted(built.continuous_features) == sorted(twin.continuous_features) == ["day"]


# Spark columns holding two values (the rarer on about every 23rd row), each as SQL over ``spark.range``.
TWO_VALUED = {
    "long 0/1": "CAST(IF(id % 23 = 0, 1, 0) AS BIGINT)",
    "int 0/1 with null": "IF(id % 31 = 5, NULL, IF(id % 23 = 0, 1, 0))",
    "double 0/1 with NaN and null": "IF(id % 31 = 5, CAST('NaN' AS DOUBLE), IF(id % 37 = 6, NULL, "
                                    "IF(id % 23 = 0, 1.0D, 0.0D)))",
    "float 0/1": "CAST(IF(id % 23 = 0, 1, 0) AS FLOAT)",
    "decimal 0/1": "CAST(IF(id % 23 = 0, 1, 0) AS DECIMAL(5, 1))",
    "5 and 7": "IF(id % 23 = 0, 7L, 5L)",
    "two dates": "IF(id % 23 = 0, DATE'2020-01-01', DATE'2021-06-30')",
    "boolean": "id % 23 = 0",
    "two texts": "IF(id % 23 = 0, 'yes', 'no')",
}


@pytest.mark.parametrize("rows", [100, 2304])
def test_a_two_valued_column_is_a_class_at_every_length_as_on_pandas(spark, rows):
    from vexo_lanthor.core.utils import guess_cont_cat_col as pandas_guess

    frame = spark.range(rows).selectExpr(*(f"{sql} AS `{name}`" for name, sql in TWO_VALUED.items()),
                                         "id * 0.5 AS spread", "CAST(id % 3 AS DOUBLE) AS three",
                                         "IF(id = 7, 1.0D, IF(id = 8, 2.0D, 0.0D)) AS `three rare`")
    categorical, continuous = guess_cont_cat_col(frame)
    assert categorical == sorted(TWO_VALUED)
    # Floats of more values stay continuous, as before; one of them has two values among its first rows only.
    assert continuous == ["spread", "three", "three rare"]
    # The pandas guess of the same rows agrees on every two-valued column.
    twin = frame.select(*(F.col(f"`{name}`") for name in TWO_VALUED)).toPandas()
    assert pandas_guess(twin, list(twin.columns))[0].tolist() == sorted(TWO_VALUED)
    # The builder a user calls, no kinds declared: a 0/1 target and flag are classes.
    from vexo_lanthor.spark.datasets.builders.simple_dataset_builder import SimpleSparkDatasetBuilder

    made = SimpleSparkDatasetBuilder.dataset(frame.select("spread", "`int 0/1 with null`", "`long 0/1`"),
                                             label="long 0/1", register_creation=False)
    assert made.target_categorical and list(made.categorical_features) == ["int 0/1 with null"]
    assert list(made.continuous_features) == ["spread"]
