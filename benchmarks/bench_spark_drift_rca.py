"""The drift root-cause scans on a Spark snapshot beside the pandas snapshot of the same rows.

Run from the repository root: ``.venv/bin/python benchmarks/bench_spark_drift_rca.py [rows ...]``
(default 3,000 rows a dataset: two doubles, an integer, a text, a 0/1 target; the comparison rows
drift where the text is "u"). Times ``scan_drift_metrics_rca(drift_measures=["psi"], features=[...])``
and ``scan_target_drift_metrics_rca(drift_measures=["psi"])`` on both back ends and prints the Spark
time as a multiple of the pandas time, best of three runs each (target: within 10x at 3,000 and 100,000
rows on local[2]), and of the first runs; the Spark jobs each Spark scan's first run started; and the segments (their sizes) and issues each back end found.
A pandas scan grows in-memory trees and the Spark one trees over datasets, so they may cut a few
nodes at another row.
With ``--plan`` (for 1e6 rows) the rows are drawn in Spark and cached (the features of the metric
benchmark's Spark table: six continuous, three categorical, a 0/1 target; the comparison rows drift where
``c`` is "u"): the snapshot's creation prints its seconds and Spark jobs, then each scan its seconds, jobs,
the tree levels Spark counted (calls of the level count) and jobs per level, beside Spark's own plan for
the same levels over the same cached rows of both datasets (the metric benchmark's `_own_plan`, each row
coded by its side and its score feature's bin or value; its seconds, jobs and the scan's time as a
multiple of it; target: within 3x).
The store is a throw-away SQLite file. Never fails on a time.
"""

from __future__ import annotations

import os
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np
import pandas as pd

from harness import checkout_when_built  # noqa: E402

# This checkout, when its native core is built in place; else the installed package.
ROOT = Path(__file__).resolve().parent.parent
checkout_when_built(ROOT)

FOLDER = tempfile.mkdtemp(prefix="bench-drift-rca-")
os.environ["VEXO_LANTHOR_DSN"] = f"sqlite:///{FOLDER}/store.db"

from vexo_lanthor.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder  # noqa: E402
from vexo_lanthor.core.projects import Project  # noqa: E402
from vexo_lanthor.spark._session import get_session  # noqa: E402
from vexo_lanthor.spark.datasets.builders.simple_dataset_builder import SimpleSparkDatasetBuilder  # noqa: E402

FEATURES = ["x", "z"]
# Each scan is timed REPEATS times on each back end: the best run is the time, the ratio of the first
# runs (which also pay each back end's one-off warm-up: imports, the JVM's first compilation) is printed beside.
REPEATS = 3
SCANS = (("scan_drift_metrics_rca", {"drift_measures": ["psi"], "features": FEATURES}),
         ("scan_target_drift_metrics_rca", {"drift_measures": ["psi"]}))


def table(rows: int, seed: int, drifted: bool) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    c = rng.choice(["u", "v", "w"], rows)
    x = rng.normal(size=rows) + np.where(drifted & (c == "u"), 1.0, 0.0)
    y = (rng.random(rows) < np.where(drifted & (c == "u"), 0.7, 0.4)).astype("int64")
    return pd.DataFrame({"x": x, "z": rng.normal(size=rows), "n": rng.integers(0, 20, rows), "c": c, "y": y})


def dataset(spark, backend: str, frame: pd.DataFrame):
    kinds = dict(target_feature="y", cat_features=["c"], cont_features=["x", "z", "n"])
    if backend == "pandas":
        return SimpleDatasetBuilder.from_split_dataframes(training=frame, **kinds).build()
    return SimpleSparkDatasetBuilder.from_split_spark_dataframes(training=spark.createDataFrame(frame),
                                                                 **kinds).build()


def main(counts: list[int]) -> None:
    spark = get_session()
    tracker = spark.sparkContext.statusTracker()
    for rows in counts:
        base, comparison = table(rows, 0, False), table(rows, 1, True)
        project = Project(f"bench-{rows}")
        snapshots = {backend: project.snapshots.create(name=backend, dataset=dataset(spark, backend, base),
                                                       comparison_dataset=dataset(spark, backend, comparison),
                                                       model=None)
                     for backend in ("pandas", "spark")}
        print(f"{rows:,} rows a dataset; seconds per scan")
        print(f"{'scan':<32} {'pandas':>8} {'spark':>8} {'ratio':>6} {'first':>6} {'jobs':>6}  "
              "segments, issues (pandas / spark)")
        for number, (scan, arguments) in enumerate(SCANS):
            times, first, found = {}, {}, {}
            for backend, snapshot in snapshots.items():
                runs = []
                for repeat in range(REPEATS):
                    group = f"bench-{rows}-{number}-{backend}-{repeat}"
                    spark.sparkContext.setJobGroup(group, scan)
                    start = time.perf_counter()
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        segments, issues, _ = getattr(snapshot, scan)(**arguments)
                    runs.append(time.perf_counter() - start)
                times[backend], first[backend] = min(runs), runs[0]
                found[backend] = (len(segments), len(issues))
            jobs = len(tracker.getJobIdsForGroup(f"bench-{rows}-{number}-spark-0"))
            print(f"{scan:<32} {times['pandas']:8.2f} {times['spark']:8.2f} "
                  f"{times['spark'] / times['pandas']:6.1f} {first['spark'] / first['pandas']:6.1f} {jobs:6d}  "
                  f"{found['pandas']} / {found['spark']}", flush=True)


def spark_tables(spark, rows: int, cached: bool = True):
    """The base and comparison rows drawn in Spark, cached (unless not ``cached``): the metric benchmark's
    features and a 0/1 target (no prediction), the comparison's ``x`` shifted and its target more often 1
    where ``c`` is "u"."""
    from pyspark.sql import functions as F

    from bench_spark_metric_rca import WIDE_CATEGORICAL, WIDE_CONTINUOUS

    def category(seed: int, names: str):
        return F.element_at(F.array(*map(F.lit, names)), (F.rand(seed) * len(names)).cast("int") + 1)

    frames = []
    for side in (0, 1):
        seed = 100 * side
        frame = spark.range(rows).select(F.randn(seed + 1).alias("x"), F.rand(seed + 3).alias("u_y"),
                                         category(seed + 2, "uvw").alias("c"), category(seed + 6, "pqrs").alias("k"),
                                         category(seed + 7, "ef").alias("m"),
                                         *(F.randn(seed + 10 + n).alias(name)
                                           for n, name in enumerate(WIDE_CONTINUOUS[1:])))
        drifted = F.lit(bool(side)) & (F.col("c") == "u")
        frame = frame.select((F.col("x") + F.when(drifted, 1.0).otherwise(0.0)).alias("x"), *WIDE_CONTINUOUS[1:],
                             *WIDE_CATEGORICAL,
                             (F.col("u_y") < F.when(drifted, 0.7).otherwise(0.4)).cast("long").alias("y"))
        frames.append(frame.persist() if cached else frame)
    for frame in frames:
        if cached:
            frame.count()
    return frames


PLAN_SCANS = (("scan_drift_metrics_rca", {"drift_measures": ["psi"], "features": ["x", "x2"]}),
              ("scan_target_drift_metrics_rca", {"drift_measures": ["psi"]}))


def plan(rows: int) -> None:
    """The drift root-cause scans at ``rows`` beside Spark's own plan for the levels they counted."""
    from pyspark.sql import functions as F

    from bench_spark_metric_rca import WIDE_CATEGORICAL, WIDE_CONTINUOUS, _own_plan, plan_table

    spark = get_session(driver_memory="2g")
    tracker = spark.sparkContext.statusTracker()
    base, comparison = spark_tables(spark, rows)
    kinds = dict(target_feature="y", cat_features=WIDE_CATEGORICAL, cont_features=WIDE_CONTINUOUS)
    built = [SimpleSparkDatasetBuilder.from_split_spark_dataframes(training=frame, **kinds).build()
             for frame in (base, comparison)]
    spark.sparkContext.setJobGroup("bench-plan-snapshot", "snapshot")
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        snapshot = Project("bench").snapshots.create(name="spark", dataset=built[0], comparison_dataset=built[1],
                                                     model=None)
    took = time.perf_counter() - start
    print(f"{rows:,} rows a dataset, {len(WIDE_CONTINUOUS)} continuous and {len(WIDE_CATEGORICAL)} categorical "
          f"features, both cached; seconds")
    print(f"snapshot creation {took:8.1f} s, {len(tracker.getJobIdsForGroup('bench-plan-snapshot'))} jobs",
          flush=True)
    both = base.select("*", F.lit(0).alias("__side")).unionByName(comparison.select("*", F.lit(1).alias("__side")))
    # Each row's code as the scans' level counts give it: its side and its score feature's bin or value.
    codes = {"scan_drift_metrics_rca": F.least(F.floor((F.col("x") + 3) * 10 / 6), F.lit(9)).cast("int")
             + F.col("__side") * 11,
             "scan_target_drift_metrics_rca": F.col("y") + F.col("__side") * 3}

    def run(scan: str, arguments: dict) -> str:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            getattr(snapshot, scan)(**arguments, minimum_segment_size=max(rows // 100, 30))
        return ""

    # No level counted (a pair that fits the driver is grown there): no plan to compare with.
    plan_table(spark, PLAN_SCANS, 30, run, lambda scan, levels: _own_plan(spark, both, levels, code=codes[scan]),
               dash_without_levels=True)


if __name__ == "__main__":
    if "--plan" in sys.argv[1:]:
        plan(int(float(sys.argv[1])))
    else:
        main([int(float(value)) for value in sys.argv[1:]] or [3000])
