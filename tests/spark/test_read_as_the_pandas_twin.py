"""Spark datasets of tables as users read them answer as their pandas twins: a column typed apart in two monthly
files (an integer column in one, text in the other) is read as text in both, text that spells numbers (Spark's
CSV reader without a schema) is read as those numbers, and a feature the dataset does not hold is refused by
name before any job."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest

import vexo_lanthor.spark  # noqa: F401  (the Spark handlers and readers)
from support.analysis_store import sqlite_store
from vexo_lanthor.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from vexo_lanthor.core.datasets.utils import UnsharedKindWarning
from vexo_lanthor.core.projects import Project
from vexo_lanthor.spark.datasets.builders.simple_dataset_builder import SimpleSparkDatasetBuilder

pytestmark = pytest.mark.slow

ROWS = 400


def _month(seed: int, rotary: bool) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    # A code column; the second month's codes moved up, and one of its cells is a word.
    kind = [str(value) for value in rng.integers(3 + 3 * (seed - 1), 9 + 3 * (seed - 1), ROWS)]
    if rotary:
        kind[7] = "rotary"
    return pd.DataFrame({"temp": np.round(rng.normal(15 + seed, 4, ROWS), 1), "kind": kind,
                         "colour": rng.choice(["red", "blue"], ROWS), "y": rng.integers(0, 2, ROWS)})


@pytest.fixture
def months(tmp_path):
    paths = []
    for seed, rotary in ((1, False), (2, True)):
        path = tmp_path / f"month-{seed}.csv"
        _month(seed, rotary).to_csv(path, index=False)
        paths.append(str(path))
    return paths


def _issues(result) -> list:
    issues = result[1]
    return sorted((str(name), str(feature), getattr(measure, "__name__", str(measure)), f"{float(value):.9g}")
                  for name, feature, measure, value in zip(issues["name"], issues["feature"], issues["measure"],
                                                            issues["measure_value"].fillna(issues["value"])))


def _scanned(snapshot, scan: str):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = getattr(snapshot, scan)()
    return _issues(result), caught


@pytest.mark.parametrize("scan", ["scan_drift_metrics", "scan_data_issues"])
def test_a_column_typed_apart_in_two_files_is_read_as_text_in_both_as_on_pandas(spark, months, scan, tmp_path):
    with sqlite_store(tmp_path):
        project = Project("typed apart")
        frames = [spark.read.csv(path, header=True, inferSchema=True) for path in months]
        assert [dict(frame.dtypes)["kind"] for frame in frames] == ["int", "string"]
        spark_snapshot = project.snapshots.create(
            name="spark", model=None,
            **dict(zip(("dataset", "comparison_dataset"),
                       (SimpleSparkDatasetBuilder.from_spark_dataframe(frame, target_feature="y").build()
                        for frame in frames))))
        pandas_snapshot = project.snapshots.create(
            name="pandas", model=None,
            **dict(zip(("dataset", "comparison_dataset"),
                       (SimpleDatasetBuilder.from_dataframe(pd.read_csv(path), target_feature="y").build()
                        for path in months))))
        found, caught = _scanned(spark_snapshot, scan)
        expected, pandas_caught = _scanned(pandas_snapshot, scan)
    assert found == expected
    unshared = sorted(str(warning.message) for warning in caught if warning.category is UnsharedKindWarning)
    assert unshared == sorted(str(warning.message) for warning in pandas_caught
                              if warning.category is UnsharedKindWarning)
    if scan == "scan_drift_metrics":
        assert any(feature == "kind" for _, feature, _, _ in found)
        assert len(unshared) == 1 and "'kind'" in unshared[0]


def test_text_that_spells_numbers_is_read_as_the_pandas_builder_reads_it(spark, tmp_path):
    rng = np.random.default_rng(3)
    rows = 3000
    table = pd.DataFrame({
        "temp": np.round(rng.normal(15, 5, rows), 1), "count": rng.integers(0, 9, rows),
        "wide": rng.integers(0, 10**12, rows), "colour": rng.choice(["red", "blue"], rows),
        "code": rng.choice(["1", "x"], rows), "gaps": rng.choice(["1.5", "inf", "-inf", ""], rows),
        "y": rng.integers(0, 2, rows)})
    path = tmp_path / "table.csv"
    table.to_csv(path, index=False)
    # Spark's reader without a schema gives every column as text; pandas' reader of text gives the same.
    frame = spark.read.csv(str(path), header=True)
    assert set(dict(frame.dtypes).values()) == {"string"}
    built = SimpleSparkDatasetBuilder.from_spark_dataframe(frame, target_feature="y").build()
    twin = SimpleDatasetBuilder.from_dataframe(pd.read_csv(path, dtype=str), target_feature="y").build()
    assert sorted(built.categorical_features) == sorted(twin.categorical_features) == ["code", "colour"]
    assert sorted(built.continuous_features) == sorted(twin.continuous_features) == ["count", "gaps", "temp", "wide"]
    read = dict(built.feature("temp").dtypes) | dict(built.feature("wide").dtypes) | dict(built.feature("gaps").dtypes)
    assert read == {"temp": "double", "wide": "bigint", "gaps": "double"}
    # The values themselves: the Spark column read back is the pandas builder's column.
    spark_values = np.sort(built.feature("gaps").toPandas()["gaps"].to_numpy(dtype=float))
    pandas_values = np.sort(twin.feature("gaps").to_numpy(dtype=float))
    np.testing.assert_array_equal(spark_values, pandas_values)


@pytest.mark.parametrize("features", [["nosuch"], ["tags"], ["temp", "nosuch"]],
                         ids=["unknown", "left out by the builder", "one of two unknown"])
def test_a_feature_the_dataset_does_not_hold_is_refused_by_name_before_any_job(spark, tmp_path, features):
    from pyspark.sql import functions as F

    rng = np.random.default_rng(5)
    rows = pd.DataFrame({"temp": rng.normal(size=200), "colour": rng.choice(["red", "blue"], 200),
                         "y": rng.integers(0, 2, 200)})
    frame = spark.createDataFrame(rows).withColumn("tags", F.array(F.col("colour")))
    with sqlite_store(tmp_path), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dataset = SimpleSparkDatasetBuilder.from_spark_dataframe(frame, target_feature="y").build()
        assert "tags" not in dataset.feature_names
        snapshot = Project("refusals").snapshots.create(name="s", dataset=dataset, comparison_dataset=dataset,
                                                        model=None)
        group = f"refusal-{features[-1]}-{len(features)}"
        spark.sparkContext.setJobGroup(group, "the refused scan")
        try:
            with pytest.raises(ValueError, match=f"^Unknown feature {features[-1]}$"):
                snapshot.scan_drift_metrics_rca(features=features)
        finally:
            spark.sparkContext.setLocalProperty("spark.jobGroup.id", None)
    assert list(spark.sparkContext.statusTracker().getJobIdsForGroup(group)) == []
