"""The drift root-cause scans on a Spark snapshot beside the pandas snapshot of the same rows.

Run from the repository root: ``.venv/bin/python benchmarks/bench_spark_drift_rca.py [rows ...]``
(default 3,000 rows a dataset: two doubles, an integer, a text, a 0/1 target; the comparison rows
drift where the text is "u"). Times ``scan_drift_metrics_rca(drift_measures=["psi"], features=[...])``
and ``scan_target_drift_metrics_rca(drift_measures=["psi"])`` on both back ends and prints the Spark
time as a multiple of the pandas time, best of three runs each (target: within 10x at 3,000 and 100,000
rows on local[2]), and of the first runs; the Spark jobs each Spark scan's first run started; and the segments (their sizes) and issues each back end found.
A pandas scan grows in-memory trees and the Spark one trees over datasets, so they may cut a few
nodes at another row. The store is a throw-away SQLite file. Never fails on a time.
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


if __name__ == "__main__":
    main([int(float(value)) for value in sys.argv[1:]] or [3000])
