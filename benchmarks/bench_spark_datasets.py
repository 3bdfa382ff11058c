"""Spark simple dataset against the pandas one: builder, filter counts, profile, histograms, duplicates, comparison.

Run from the repository root: ``.venv/bin/python benchmarks/bench_spark_datasets.py [rows]``
(default 1e6 rows of 20 columns, the frames of ``bench_pandas_dataset``; their conversion to
cached Spark frames is timed apart). The session is the main job's (``VEXO_SPARK_MASTER``,
default local[2]). Prints seconds of both back ends and the Spark/pandas ratio, with no
target; then `compare_feature` on columns that differ in 10 % of the rows against
collecting the set difference (target: at least 5x faster). Never fails on a time.
"""

from __future__ import annotations

import shutil
import sys
import tempfile
from typing import Any, Callable

import pandas as pd
from pyspark.sql import functions as F

from bench_pandas_dataset import distinct_conditions, make_frames
from bench_spark_core import spark_splits, timed
from vexo_lanthor.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vexo_lanthor.spark._session import get_session
from vexo_lanthor.spark.datasets import SimpleSparkDatasetBuilder
from vexo_lanthor.spark.datasets.simple_spark_dataset import SimpleSparkDataset

N_CONDITIONS = 200


def builder_arguments(kinds: dict) -> dict:
    return dict(label=kinds["target_name"], cat_col=kinds["categorical_features"], id_col=kinds["id_features"],
                date_col=kinds["date_features"], register_creation=False)


def row(label: str, t_pandas: float, t_spark: float) -> None:
    print(f"{label:<44} {t_pandas:>10.3f} {t_spark:>10.3f} {t_spark / t_pandas:>12.2f}x")


def against_pandas(pandas_ds, spark_ds) -> None:
    conditions = distinct_conditions(N_CONDITIONS)
    cases: list[tuple[str, Callable[[Any], Any]]] = [
        (f"{N_CONDITIONS} filter_counts over all rows", lambda d: [d.filter_count(c) for c in conditions]),
        ("generate_data_profile", lambda d: d.generate_data_profile()),
        ("histograms of c0 (15 bins), k0, target", lambda d: [d.histogram(n) for n in ("c0", "k0", "target")]),
        ("check_duplicate_row_violations (19 columns)", lambda d: list(d.check_duplicate_row_violations())),
    ]
    for label, call in cases:
        t_pandas, _ = timed(lambda: call(pandas_ds))
        t_spark, _ = timed(lambda: call(spark_ds))
        row(label, t_pandas, t_spark)


def bench_comparison(frames: dict, splits: dict, kinds: dict) -> None:
    """c0 against a copy whose c0 differs in every tenth row, and against itself."""
    def shifted_frame(frame):
        return frame.withColumn("c0", F.when(F.col("row_id") % 10 == 0, F.col("c0") + 1).otherwise(F.col("c0")))

    def shifted_split(features):
        changed = features.copy()
        changed.loc[changed["row_id"] % 10 == 0, "c0"] += 1
        return changed

    spark_kinds = dict(kinds, is_algorithmic=True)
    mine = SimpleSparkDataset(**frames, **spark_kinds)
    same = SimpleSparkDataset(**frames, **spark_kinds)
    other = SimpleSparkDataset(**{name: shifted_frame(frame) for name, frame in frames.items()}, **spark_kinds)
    pandas_mine = SimplePandasDataset(**splits, **kinds, is_algorithmic=True)
    pandas_other = SimplePandasDataset(**{name: shifted_split(part) if name.startswith("x_") else part
                                          for name, part in splits.items()}, **kinds, is_algorithmic=True)
    for dataset in (mine, same, other):
        dataset.number_of_samples  # fill the combined frames' cache before timing

    def collecting():
        return len(mine.feature("c0").exceptAll(other.feature("c0")).collect()) == 0

    t_ours, found = timed(lambda: mine.compare_feature(other, "c0"))
    t_collect, collected = timed(collecting)
    assert found is collected is False
    t_same, equal = timed(lambda: mine.compare_feature(same, "c0"))
    t_pandas, pandas_found = timed(lambda: pandas_mine.compare_feature(pandas_other, "c0"))
    assert equal is True and pandas_found is False
    print(f"\ncompare_feature of c0, {mine.number_of_samples:,} rows")
    row("10 % of the rows differ", t_pandas, t_ours)
    print(f"  collecting the {mine.number_of_samples // 10:,} differing rows {t_collect:.3f} s: "
          f"compare_feature {t_collect / t_ours:.1f}x faster (target at least 5x)")
    print(f"  equal columns (hash sums, then the set difference) {t_same:.3f} s")


if __name__ == "__main__":
    n_rows = int(float(sys.argv[1])) if len(sys.argv) > 1 else 10**6
    spark = get_session("vexo_lanthor benchmark", driver_memory="4g")
    splits, kinds = make_frames(n_rows)
    folder = tempfile.mkdtemp(prefix="bench-spark-datasets-")
    t_convert, frames = timed(lambda: spark_splits(spark, splits, folder))
    print(f"{n_rows:,} rows x {len(kinds['feature_names'])} features converted to cached Spark frames "
          f"in {t_convert:.1f} s (not counted below)")
    whole_pandas = pd.concat([pd.concat([splits[f"x_{s}"], splits[f"y_{s}"]], axis=1)
                              for s in ("train", "valid", "test")], ignore_index=True)
    whole_spark = frames["training_data"].union(frames["validation_data"]).union(frames["testing_data"])

    print(f"\n{'operation':<44} {'pandas s':>10} {'spark s':>10} {'spark/pandas':>13}")
    t_pandas, pandas_ds = timed(lambda: SimpleDatasetBuilder.dataset(whole_pandas, **builder_arguments(kinds)))
    t_spark, spark_ds = timed(lambda: SimpleSparkDatasetBuilder.dataset(whole_spark, **builder_arguments(kinds)))
    row("builder dataset (split, checksums)", t_pandas, t_spark)
    spark_ds.number_of_samples  # fill the cache of the combined frame
    against_pandas(pandas_ds, spark_ds)
    bench_comparison(frames, splits, kinds)
    spark.stop()
    shutil.rmtree(folder, ignore_errors=True)
