"""Spark dataset core: content hash, combined-frame partitions, histograms, profiles, quantiles, duplicates.

Run from the repository root: ``.venv/bin/python benchmarks/bench_spark_core.py [rows]``
(default 1e6 rows of 20 columns, the frames of ``bench_pandas_dataset``, converted to Spark
once and cached). The session is the main job's (``VEXO_SPARK_MASTER``, default local[2]).
Prints sizes, times and ratios; never fails on a time. Spark does the row work, so the
pandas dataset is the baseline where both answer the same question.
"""

from __future__ import annotations

import shutil
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable

import pandas as pd
from pyspark.sql import functions as F

from bench_pandas_dataset import BenchDataset, distinct_conditions, make_frames
from harness import best_time
from vexo_lanthor.spark._session import get_session
from vexo_lanthor.spark.datasets._conditions import apply_condition
from vexo_lanthor.spark.datasets.utils import hash_df

# The tests' minimal concrete Spark dataset: the mixin and the dataset interface.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from support.spark_datasets import MinimalSparkDataset  # noqa: E402


def timed(fn: Callable[[], Any]) -> tuple[float, Any]:
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def spark_splits(spark, splits: dict, folder: str) -> dict:
    """Each split as one cached Spark frame (features then target), materialised once.

    The splits go through Parquet files: a frame made from a large pandas table keeps
    its rows in the query plan, which every task would carry.
    """
    frames = {}
    for name, features, target in (("training_data", "x_train", "y_train"), ("validation_data", "x_valid", "y_valid"),
                                   ("testing_data", "x_test", "y_test")):
        path = f"{folder}/{name}.parquet"
        rows = pd.concat([splits[features], splits[target]], axis=1).reset_index(drop=True)
        rows.to_parquet(path, coerce_timestamps="us", allow_truncated_timestamps=True)
        # As many partitions as a frame made from pandas gets.
        frame = spark.read.parquet(path).repartition(spark.sparkContext.defaultParallelism).cache()
        frame.count()
        frames[name] = frame
    return frames


def bench_hash(spark, frame) -> None:
    columns = [F.col(c) for c in frame.columns]
    spark.conf.set("spark.sql.ansi.enabled", "false")
    try:
        t_plain = best_time(lambda: frame.select(F.sum(F.xxhash64(*columns))).first(), repeat=3)
        plain = frame.select(F.sum(F.xxhash64(*columns))).first()[0]
    finally:
        spark.conf.set("spark.sql.ansi.enabled", "true")
    t_hash = best_time(lambda: hash_df(frame), repeat=3)
    assert hash_df(frame) == plain, "hash_df differs from the non-ANSI sum"
    print(f"\nhash_df on {frame.count():,} rows x {len(frame.columns)} columns (ANSI on)")
    print(f"  plain sum of xxhash64 with ANSI off {t_plain:.3f} s, hash_df {t_hash:.3f} s, "
          f"ratio {t_hash / t_plain:.2f}x (target at most 1.2x)")


def bench_partitions(frames: dict, kinds: dict) -> None:
    """50 filter_counts over ALL, the validation split in one partition: largest split's count vs that one."""
    one_part = dict(frames, validation_data=frames["validation_data"].coalesce(1))
    ours = MinimalSparkDataset(**one_part, **kinds)
    narrowed = MinimalSparkDataset(**one_part, **kinds)
    parts = [f.rdd.getNumPartitions() for f in one_part.values()]
    narrowed._all_data = (one_part["training_data"].union(one_part["validation_data"])
                          .union(one_part["testing_data"]).coalesce(1).persist())
    conditions = distinct_conditions(50)
    for dataset in (ours, narrowed):
        dataset._all_data.count()  # fill the cache before timing
    # Spark compiles each new condition once per process: pay that before either timing.
    for condition in conditions:
        apply_condition(ours._all_data, condition).count()
    t_ours, _ = timed(lambda: [ours.filter_count(c) for c in conditions])
    t_narrow, _ = timed(lambda: [narrowed.filter_count(c) for c in conditions])
    print(f"\n50 filter_counts over ALL; split partitions {parts}")
    print(f"  combined frame in {ours._all_data.rdd.getNumPartitions()} partitions {t_ours:.2f} s, "
          f"in 1 partition {t_narrow:.2f} s: {t_narrow / t_ours:.2f}x faster (target at least 1.5x)")
    for dataset in (ours, narrowed):
        dataset._all_data.unpersist()


def bench_against_pandas(spark_ds: MinimalSparkDataset, pandas_ds: BenchDataset) -> None:
    print(f"\nagainst the pandas dataset, {spark_ds.number_of_samples:,} rows")
    print(f"{'operation':<44} {'pandas s':>10} {'spark s':>10} {'pandas/spark':>13}")
    cases = [
        ("histogram of c0 (15 bins)", lambda d: d.histogram("c0")),
        ("histogram of k0 (categories)", lambda d: d.histogram("k0")),
        ("generate_data_profile", lambda d: d.generate_data_profile()),
        ("quantiles of c0 at 0.25, 0.5, 0.75", lambda d: d.quantiles("c0", [0.25, 0.5, 0.75])),
        ("median of c1", lambda d: d.median("c1")),
        ("check_duplicate_row_violations (19 columns)", lambda d: list(d.check_duplicate_row_violations())),
    ]
    for label, call in cases:
        t_pandas, _ = timed(lambda: call(pandas_ds))
        t_spark, _ = timed(lambda: call(spark_ds))
        print(f"{label:<44} {t_pandas:>10.3f} {t_spark:>10.3f} {t_pandas / t_spark:>12.2f}x")


if __name__ == "__main__":
    n_rows = int(float(sys.argv[1])) if len(sys.argv) > 1 else 10**6
    spark = get_session("vexo_lanthor benchmark", driver_memory="4g")
    splits, kinds = make_frames(n_rows)
    folder = tempfile.mkdtemp(prefix="bench-spark-")
    t_convert, frames = timed(lambda: spark_splits(spark, splits, folder))
    print(f"{n_rows:,} rows x {len(kinds['feature_names'])} features converted to cached Spark frames "
          f"in {t_convert:.1f} s")
    bench_hash(spark, frames["training_data"].union(frames["validation_data"]).union(frames["testing_data"]))
    bench_partitions(frames, kinds)
    spark_ds = MinimalSparkDataset(**frames, **kinds)
    spark_ds.number_of_samples  # fills the cache of the combined frame
    bench_against_pandas(spark_ds, BenchDataset(**splits, **kinds))
    spark.stop()
    shutil.rmtree(folder, ignore_errors=True)
