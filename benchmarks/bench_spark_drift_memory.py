"""The drift root-cause scans' memory on a Spark snapshot of many rows under a 2g driver.

Run from the repository root: ``.venv/bin/python benchmarks/bench_spark_drift_memory.py [rows] [--persisted]
[--feature]`` (default 1e7 rows a dataset: the drift benchmark's Spark-drawn base and comparison rows, six
continuous and three categorical features and a 0/1 target). With ``--persisted`` the user's frames are
``persist()``ed before the datasets are built (as after reading Parquet), else the datasets cache their own
rows. Creates the snapshot, then runs ``scan_target_drift_metrics_rca(drift_measures=["psi"])`` (and with
``--feature`` ``scan_drift_metrics_rca`` over ``x``), each with a minimum segment size of a tenth of the rows
(few levels: the point is the memory, not the tree), printing its seconds, Spark jobs, the JVM's heap (the
most it held while the step ran, sampled every half second through the JVM's memory beans, and the most it
still held after a garbage collection), and the frames Spark keeps cached and their bytes in memory before
and after the step: a step that caches frames of its own must have released them when it ends. With
``--live`` the heap's reachable data is also measured every 15 s by a full collection, the most of it
printed as "heap needs" (the peak also counts garbage not yet reclaimed; nan: the step ended within 15 s).
Never fails on a size or a time; an ``OutOfMemoryError`` ends the run with the JVM's message.
"""

from __future__ import annotations

import os
import sys
import tempfile
import time
import warnings
from pathlib import Path

from harness import checkout_when_built  # noqa: E402

checkout_when_built(Path(__file__).resolve().parent.parent)

FOLDER = tempfile.mkdtemp(prefix="bench-drift-memory-")
os.environ["VEXO_LANTHOR_DSN"] = f"sqlite:///{FOLDER}/store.db"

from bench_spark_drift_rca import spark_tables  # noqa: E402
from bench_spark_metric_rca import WIDE_CATEGORICAL, WIDE_CONTINUOUS, _JvmHeap, _Peak  # noqa: E402
from vexo_lanthor.core.projects import Project  # noqa: E402
from vexo_lanthor.spark._session import get_session  # noqa: E402
from vexo_lanthor.spark.datasets.builders.simple_dataset_builder import SimpleSparkDatasetBuilder  # noqa: E402


def cached(spark) -> tuple[int, float]:
    """The frames Spark keeps cached, and the MB they hold in memory."""
    infos = spark.sparkContext._jsc.sc().getRDDStorageInfo()
    return len(infos), sum(info.memSize() for info in infos) / 2**20


def main(rows: int, persisted: bool, feature: bool, live: bool = False) -> None:
    spark = get_session(driver_memory="2g")
    tracker = spark.sparkContext.statusTracker()
    heap = _JvmHeap(spark)
    base, comparison = spark_tables(spark, rows, cached=persisted)
    kinds = dict(target_feature="y", cat_features=WIDE_CATEGORICAL, cont_features=WIDE_CONTINUOUS)
    built = [SimpleSparkDatasetBuilder.from_split_spark_dataframes(training=frame, **kinds).build()
             for frame in (base, comparison)]
    print(f"{rows:,} rows a dataset, the user's frames {'persisted' if persisted else 'not cached'}; "
          f"the JVM's heap of {heap.most_allowed:.0f} MB")
    print(f"{'step':<30} {'seconds':>8} {'jobs':>5} {'heap peak':>10} {'heap live':>10} {'heap needs':>10} "
          f"{'cached before':>14} {'MB':>7} {'cached after':>13} {'MB':>7}", flush=True)
    holder = {}
    project = Project("bench")
    steps = [("snapshot creation", lambda: holder.setdefault("snapshot", project.snapshots.create(
        name="spark", dataset=built[0], comparison_dataset=built[1], model=None)))]
    minimum = max(rows // 10, 30)
    steps.append(("scan_target_drift_metrics_rca", lambda: holder["snapshot"].scan_target_drift_metrics_rca(
        drift_measures=["psi"], minimum_segment_size=minimum)))
    if feature:
        steps.append(("scan_drift_metrics_rca", lambda: holder["snapshot"].scan_drift_metrics_rca(
            drift_measures=["psi"], features=["x"], minimum_segment_size=minimum)))
    for number, (name, step) in enumerate(steps):
        group = f"bench-memory-{number}"
        spark.sparkContext.setJobGroup(group, name)
        before = cached(spark)
        peak = _Peak(heap, live_every=15.0 if live else None)
        start = time.perf_counter()
        with peak, warnings.catch_warnings():
            warnings.simplefilter("ignore")
            step()
        took = time.perf_counter() - start
        after = cached(spark)
        print(f"{name:<30} {took:8.1f} {len(tracker.getJobIdsForGroup(group)):5d} {peak.heap_most:10.0f} "
              f"{peak.heap_live:10.0f} {peak.heap_needed:10.0f} {before[0]:14d} {before[1]:7.0f} {after[0]:13d} {after[1]:7.0f}", flush=True)


if __name__ == "__main__":
    arguments = [value for value in sys.argv[1:] if not value.startswith("--")]
    main(int(float(arguments[0])) if arguments else 10_000_000, "--persisted" in sys.argv, "--feature" in sys.argv,
         "--live" in sys.argv)
