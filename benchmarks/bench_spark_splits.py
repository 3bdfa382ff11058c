"""Jobs on one split of a Spark dataset drawn at random, against the same job on all rows.

Run from the repository root: ``.venv/bin/python benchmarks/bench_spark_splits.py [rows]``
(default 2e6 rows of 10 columns, written to Parquet first so that the source is a file read).
The builder splits the frame with ``randomSplit``; each split is then read from Spark's
cache, so a count of the training rows should cost about what a count of all rows costs.
Prints the build time, the best of three ``filter_count`` timings on ALL and on TRAINING,
and their ratio (TRAINING / ALL), then what Spark's cache holds (``getRDDStorageInfo``). The session is the main job's (``VEXO_SPARK_MASTER``,
default local[2]). Never fails on a time.
"""

from __future__ import annotations

import shutil
import sys
import tempfile
import time

from pyspark.sql import functions as F

from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.spark._session import get_session
from vexo_lanthor.spark.datasets import SimpleSparkDatasetBuilder

N_COLUMNS = 10


def best_of_three(call) -> float:
    """Best time of ``call(round)``; each round asks another condition (the dataset remembers its counts)."""
    best = float("inf")
    for attempt in range(3):
        start = time.perf_counter()
        call(attempt)
        best = min(best, time.perf_counter() - start)
    return best


def stored(spark) -> tuple[int, int, int]:
    """Bytes in memory and on disk of every cached RDD, and their number, as Spark's UI counts them."""
    infos = spark.sparkContext._jsc.sc().getRDDStorageInfo()
    return (sum(info.memSize() for info in infos), sum(info.diskSize() for info in infos), len(infos))


def main(rows: int) -> None:
    spark = get_session()
    folder = tempfile.mkdtemp(prefix="bench-splits-")
    try:
        columns = [(F.rand(seed) * 100).alias(f"c{seed}") for seed in range(N_COLUMNS - 1)]
        source = spark.range(rows).select(*columns, (F.col("id") % 2).alias("target"))
        source.write.parquet(f"{folder}/rows")
        frame = spark.read.parquet(f"{folder}/rows")
        start = time.perf_counter()
        dataset = SimpleSparkDatasetBuilder.dataset(
            frame, label="target", cont_col=[f"c{i}" for i in range(N_COLUMNS - 1)], register_creation=False)
        print(f"rows {rows:,} x {N_COLUMNS} columns; build (splits, checksums) {time.perf_counter() - start:.2f} s")
        dataset.number_of_samples  # fills the cache
        t_all = best_of_three(lambda k: dataset.filter_count(f"`c0` > {50 + k}", DatasetSegment.ALL))
        t_training = best_of_three(lambda k: dataset.filter_count(f"`c1` > {50 + k}", DatasetSegment.TRAINING))
        print(f"filter_count on ALL      {t_all:8.3f} s")
        print(f"filter_count on TRAINING {t_training:8.3f} s")
        print(f"split-job ratio (TRAINING / ALL): {t_training / t_all:.2f}")
        memory, disk, copies = stored(spark)
        print(f"stored in Spark's cache: {memory / 2**20:,.1f} MB in memory, {disk / 2**20:,.1f} MB on disk, "
              f"{copies} cached RDDs (the rows once: the splits or their union, never both)")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main(int(float(sys.argv[1])) if len(sys.argv) > 1 else 2_000_000)
