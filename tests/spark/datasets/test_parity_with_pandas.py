"""The Spark simple dataset answers as the pandas one on the same rows, except where the two back ends differ by design.

One table of 240 rows with missing values in a float and a nullable text column, whole-number
codes, a text holding quotes, dates, ids with gaps and a column name with a blank, split
by position; the pandas dataset and the Spark one (an Arrow copy) are built once.
"""

import math
from collections import Counter

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.datasets.pandas.condition_language import quote_column as qc
from vexo_lanthor.core.datasets.pandas.condition_language import quote_text as qt
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vexo_lanthor.spark.datasets.simple_spark_dataset import SimpleSparkDataset

N_ROWS = 240
BOUNDS = (0, 160, 200, N_ROWS)  # training, validation, testing by position
LOAN = "loan amount"
KINDS = dict(
    feature_names=["score", "city", "code", "quote", "day", "uid", LOAN],
    categorical_features=["city", "code", "quote"],
    continuous_features=["score", LOAN],
    date_features=["day"],
    id_features=["uid"],
    target_name="target",
)
ALL, TRAINING, VALIDATION, TESTING = (DatasetSegment.ALL, DatasetSegment.TRAINING, DatasetSegment.VALIDATION,
                                      DatasetSegment.TESTING)


def table() -> pd.DataFrame:
    rng = np.random.default_rng(7)
    rows = np.arange(N_ROWS)
    # Whole numbers plus .3 or .7, between the extremes 0 and 15: with 15 bins no value
    # lies on an inner edge of the equal-width histogram.
    score = rng.integers(0, 15, N_ROWS) + rng.choice([0.3, 0.7], N_ROWS)
    score[0], score[1] = 0.0, 15.0
    score[rows % 17 == 5] = np.nan
    city = rng.choice(["north", "south", "east", "west"], N_ROWS).astype(object)
    city[rows % 13 == 3] = np.nan
    uid = np.array([f"u{i:03d}" for i in rows], dtype=object)
    uid[rows % 29 == 11] = None
    return pd.DataFrame({
        "score": score,
        # A nullable text column; its Spark twin reads a missing text as an object column does (`object_twin`).
        "city": pd.array(city, dtype="string"),
        "code": rng.integers(0, 4, N_ROWS),
        "quote": rng.choice(["plain", "O'Brien", 'say "hi"'], N_ROWS).astype(object),
        "day": pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 365, N_ROWS), "D"),
        "uid": uid,
        LOAN: rng.integers(0, 20, N_ROWS).astype(float),
        "target": rng.integers(0, 2, N_ROWS),
    })


def pandas_dataset(rows: pd.DataFrame, **kinds) -> SimplePandasDataset:
    parts = {}
    for suffix, start, stop in zip(("train", "valid", "test"), BOUNDS, BOUNDS[1:]):
        split = rows.iloc[start:stop]
        parts[f"x_{suffix}"] = split.drop(columns="target")
        parts[f"y_{suffix}"] = split["target"]
    return SimplePandasDataset(**parts, **{**KINDS, **kinds})


def spark_dataset(spark, rows: pd.DataFrame, **kinds) -> SimpleSparkDataset:
    splits = [spark.createDataFrame(rows.iloc[start:stop]) for start, stop in zip(BOUNDS, BOUNDS[1:])]
    return SimpleSparkDataset(*splits, **{**KINDS, **kinds})


@pytest.fixture(scope="module")
def rows():
    return table()


@pytest.fixture(scope="module")
def both(spark, rows):
    return pandas_dataset(rows), spark_dataset(spark, rows)


def plain(value):
    """One comparable form of a value of either back end: missing values alike, numbers as floats."""
    if value is None or value is pd.NaT or value is pd.NA or (isinstance(value, float) and math.isnan(value)):
        return "<missing>"
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (int, float, np.number)):
        return float(value)
    if isinstance(value, (pd.Timestamp, np.datetime64)) or hasattr(value, "isoformat"):
        return pd.Timestamp(value)
    return value


def reported_rows(iterator, columns):
    return Counter(tuple(plain(row[name]) for name in columns) for _, row in iterator)


# ------------------------------------------------------------------ equal answers

CONDITIONS = [
    f"{qc('score')} <= 5.3",
    f"{qc(LOAN)} > 9",
    f"{qc('city')} == {qt('north')}",
    f"{qc('quote')} != {qt('plain')}",
    f"not {qc('score')} > 7.7",
    f"{qc('code')} == 2 and {qc('score')} <= 7.3",
    f"{qc('quote')} == {qt(chr(79) + chr(39) + 'Brien')}",
    f"not {qc('quote')} == {qt('say ' + chr(34) + 'hi' + chr(34))}",
]


@pytest.mark.parametrize("segment", [ALL, TRAINING])
@pytest.mark.parametrize("condition", CONDITIONS)
def test_filter_counts(both, condition, segment):
    pandas_ds, spark_ds = both
    assert spark_ds.filter_count(condition, segment) == pandas_ds.filter_count(condition, segment) > 0


@pytest.mark.parametrize("condition, segment", [(CONDITIONS[3], VALIDATION), (CONDITIONS[4], TESTING)])
def test_filter_counts_of_the_other_splits(both, condition, segment):
    pandas_ds, spark_ds = both
    assert spark_ds.filter_count(condition, segment) == pandas_ds.filter_count(condition, segment)


def test_categories_identity_extremes_and_sizes(both):
    pandas_ds, spark_ds = both
    code_two = f"{qc('code')} == 2"
    for arguments in (("city",), ("quote",), ("code", TRAINING, CONDITIONS[1])):
        assert [plain(v) for v in spark_ds.get_feature_categories(*arguments)] == \
            [plain(v) for v in pandas_ds.get_feature_categories(*arguments)]
    for arguments in (("code",), ("code", ALL, code_two), ("city", TESTING, code_two)):
        assert spark_ds.all_identical(*arguments) is bool(pandas_ds.all_identical(*arguments))
    for arguments in (("score",), (LOAN,), ("code", VALIDATION), ("score", TRAINING, CONDITIONS[2])):
        assert plain(spark_ds.feature_min(*arguments)) == plain(pandas_ds.feature_min(*arguments))
        assert plain(spark_ds.feature_max(*arguments)) == plain(pandas_ds.feature_max(*arguments))
    for size in ("number_of_samples", "number_of_training_samples", "number_of_validation_samples",
                 "number_of_testing_samples"):
        assert getattr(spark_ds, size) == getattr(pandas_ds, size)


def test_histograms(both):
    pandas_ds, spark_ds = both
    spark_labels, spark_counts = spark_ds.histogram("city")
    pandas_labels, pandas_counts = pandas_ds.histogram("city")
    assert dict(zip(spark_labels, spark_counts)) == dict(zip(pandas_labels, pandas_counts))
    assert spark_ds.histogram("code") == pandas_ds.histogram("code")
    spark_labels, spark_counts = spark_ds.histogram("score")
    pandas_labels, pandas_counts = pandas_ds.histogram("score")
    assert spark_counts == pandas_counts and len(spark_counts) == 15
    # pandas widens its first bin below the minimum; the inner edges agree.
    assert spark_labels[1:15] == pandas_labels[1:15]


def test_profiles(both):
    pandas_ds, spark_ds = both
    pandas_profiles = {p.feature: p for p in pandas_ds.generate_data_profile().feature_profiles}
    spark_profiles = {p.feature: p for p in spark_ds.generate_data_profile().feature_profiles}
    assert sorted(spark_profiles) == sorted(pandas_profiles) == sorted(KINDS["feature_names"] + ["target"])
    for feature, expected in pandas_profiles.items():
        found = spark_profiles[feature]
        assert (found.type, found.distinct_values, found.missing_values) == \
            (expected.type, expected.distinct_values, expected.missing_values), feature
        assert found.missing_values_percentage == expected.missing_values_percentage
        for found_value, expected_value in ((found.minimum, expected.minimum), (found.maximum, expected.maximum)):
            assert plain(found_value) == plain(expected_value), feature
            assert type(found_value) is type(expected_value) or feature != "day", feature


@pytest.mark.parametrize("check, columns", [
    (lambda ds: ds.check_column_ordering_violations(LOAN, "score"), ["score", LOAN]),
    (lambda ds: ds.check_duplicate_row_violations(("city", "code")), KINDS["feature_names"]),
    (lambda ds: ds.check_missing_ids("uid"), KINDS["feature_names"]),
])
def test_violation_checks_report_the_same_rows(both, check, columns):
    pandas_ds, spark_ds = both
    reported = reported_rows(check(pandas_ds), columns)
    assert reported_rows(check(spark_ds), columns) == reported and sum(reported.values()) > 0


@pytest.fixture(scope="module")
def object_twin(rows):
    """The pandas twin as ``toPandas`` gives it: the text column an object one, its missing cells None."""
    objects = rows.astype({"city": object})
    objects["city"] = objects["city"].where(objects["city"].notna(), None)
    return objects, pandas_dataset(objects)


@pytest.mark.parametrize("segment", [ALL, TRAINING, VALIDATION])
@pytest.mark.parametrize("condition", [f"{qc('city')} != {qt('north')}", f"not {qc('city')} == {qt('north')}"])
def test_a_missing_text_reads_as_the_object_twins_missing_cell_on_both_back_ends(both, object_twin, condition,
                                                                                 segment):
    # A missing text of the object twin satisfies "!=" and "not ==", as NumPy compares None; the
    # Spark text column reads its null the same way.
    _, spark_ds = both
    objects, pandas_ds = object_twin
    split = objects if segment is ALL else objects.iloc[slice(*{TRAINING: BOUNDS[:2], VALIDATION: BOUNDS[1:3]}[segment])]
    assert int(split["city"].isna().sum()) > 0
    expected = int((split["city"] != "north").sum())
    assert spark_ds.filter_count(condition, segment) == pandas_ds.filter_count(condition, segment) == expected


# ------------------------------------------------------------------ differences by design

def test_checksums_differ_in_kind_but_both_ignore_row_order(spark, rows, both):
    pandas_ds, spark_ds = both
    # The rows of every split in another order; then one cell changed.
    shuffled = pd.concat([rows.iloc[start:stop].iloc[::-1] for start, stop in zip(BOUNDS, BOUNDS[1:])])
    changed = rows.copy()
    changed.loc[7, LOAN] += 1
    assert len(spark_ds.overall_checksum) == 16 and len(pandas_ds.overall_checksum) > 16
    assert spark_dataset(spark, shuffled).checksum == spark_ds.checksum
    assert pandas_dataset(shuffled).checksum == pandas_ds.checksum
    assert spark_dataset(spark, changed).overall_checksum != spark_ds.overall_checksum
    assert pandas_dataset(changed).overall_checksum != pandas_ds.overall_checksum


@pytest.fixture(scope="module")
def small(spark):
    """Four rows: whole numbers 1 to 4, and fractions with one value on the inner edge of two bins."""
    rows = pd.DataFrame({"m": [1, 2, 3, 4], "f": [0.5, 1.0, 1.5, 2.5], "target": [0, 1, 0, 1]})
    kinds = dict(feature_names=["m", "f"], continuous_features=["m", "f"], target_name="target")
    spark_ds = SimpleSparkDataset(training_data=spark.createDataFrame(rows), **kinds, is_algorithmic=True)
    return SimplePandasDataset(x_train=rows[["m", "f"]], y_train=rows["target"], **kinds), spark_ds


def test_median_is_approximate_in_spark(small):
    pandas_ds, spark_ds = small
    assert (pandas_ds.median("m"), spark_ds.median("m")) == (2.5, 2)


def test_combined_deviation_is_the_population_one_on_both_back_ends(both):
    # Bins are sized with one estimator, so a drift measure does not change with the back end.
    pandas_ds, spark_ds = both
    values = pandas_ds.feature("score").dropna()
    doubled = pd.concat([values, values])
    assert math.isclose(pandas_ds.feature_combined_std(pandas_ds, "score"), doubled.std(ddof=0))
    assert math.isclose(spark_ds.feature_combined_std(spark_ds, "score"), doubled.std(ddof=0))


def test_histogram_container_order_and_inner_edges(both, small):
    pandas_ds, spark_ds = both
    spark_histogram, pandas_histogram = spark_ds.histogram("city"), pandas_ds.histogram("city")
    assert type(spark_histogram) is tuple and type(pandas_histogram) is list
    assert list(spark_histogram[1]) == sorted(spark_histogram[1], reverse=True)
    # 1.5 is the inner edge of the bins [0.5, 1.5] and [1.5, 2.5]: pandas closes bins on
    # the right, Spark's width_bucket on the left.
    pandas_small, spark_small = small
    assert pandas_small.histogram("f", bins=2)[1] == [3, 1]
    assert spark_small.histogram("f", bins=2)[1] == [2, 2]


def test_record_ids_without_id_columns(both):
    pandas_ds, spark_ds = both
    pandas_ids = [row["order_violation_id"] for _, row in pandas_ds.check_column_ordering_violations(
        LOAN, "score", ids=())]
    spark_ids = [row["order_violation_id"] for _, row in spark_ds.check_column_ordering_violations(
        LOAN, "score", ids=())]
    assert len(pandas_ids) == len(spark_ids) > 0
    assert all(isinstance(record, int) for record in pandas_ids)
    assert all(record.startswith("city=") for record in spark_ids)
