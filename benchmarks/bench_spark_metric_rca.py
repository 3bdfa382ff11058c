"""The metric root-cause scans on a Spark snapshot beside the pandas snapshot of the same rows.

Run from the repository root: ``.venv/bin/python benchmarks/bench_spark_metric_rca.py [rows]``
(default 3,000 rows: a number, a text, a protected group, target and prediction; two thirds
training, one third validation). Times ``scan_accuracy_metrics_rca()`` and
``scan_bias_metrics_rca(metric_filter=["demographic_parity"])`` on both back ends and prints
the Spark jobs each Spark scan started, per tree node searched, and the Spark time as a multiple
of the pandas time (target: within 10x at 100,000 rows on local[2]). The store is a throw-away
SQLite file. Never fails on a time.
"""

from __future__ import annotations

import os
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

FOLDER = tempfile.mkdtemp(prefix="bench-metric-rca-")
os.environ["VEXO_LANTHOR_DSN"] = f"sqlite:///{FOLDER}/store.db"

from vexo_lanthor.core.algorithms.metric_dataset_decision_tree import VexoMetricDecisionTree  # noqa: E402
from vexo_lanthor.core.biasparams import BiasParams  # noqa: E402
from vexo_lanthor.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder  # noqa: E402
from vexo_lanthor.core.projects import Project  # noqa: E402
import vexo_lanthor.spark.models  # noqa: E402,F401  (the "predictions" handler the scans use)
from vexo_lanthor.spark._session import get_session  # noqa: E402
from vexo_lanthor.spark.datasets.builders.bias_dataset_builder import BiasSparkDatasetBuilder  # noqa: E402

SCANS = (("scan_accuracy_metrics_rca", {}),
         ("scan_bias_metrics_rca", {"metric_filter": ["demographic_parity"]}))


def table(rows: int) -> pd.DataFrame:
    rng = np.random.default_rng(0)
    y = (rng.random(rows) < 0.5).astype("int64")
    x = rng.normal(size=rows)
    # Predictions are worse where x is large: a segment for the trees to find.
    right = rng.random(rows) < np.where(x > 1.0, 0.4, 0.9)
    return pd.DataFrame({"x": x, "c": rng.choice(["u", "v", "w"], rows), "g": rng.choice(["a", "b"], rows),
                         "y": y, "p": np.where(right, y, 1 - y).astype("int64")})


def dataset(spark, backend: str, frame: pd.DataFrame):
    cut = len(frame) * 2 // 3
    training, validation = frame.iloc[:cut].reset_index(drop=True), frame.iloc[cut:].reset_index(drop=True)
    kinds = dict(target_feature="y", cat_features=["c"], cont_features=["x"], protected_feature="g")
    if backend == "pandas":
        return BiasDatasetBuilder.from_split_dataframes(training=training, validation=validation,
                                                        prediction_feature="p", **kinds).build()
    return BiasSparkDatasetBuilder.from_split_spark_dataframes(
        training=spark.createDataFrame(training), validation=spark.createDataFrame(validation),
        predicted_feature="p", **kinds).build()


def counting_nodes():
    """Counts the nodes the metric trees search (calls of ``find_best_split``)."""
    searched = [0]
    original = VexoMetricDecisionTree.find_best_split

    def counted(self, anode):
        searched[0] += 1
        return original(self, anode)

    VexoMetricDecisionTree.find_best_split = counted
    return searched


def main(rows: int) -> None:
    spark = get_session()
    tracker = spark.sparkContext.statusTracker()
    frame = table(rows)
    bias = BiasParams(protected="g", privileged=["a"], unprivileged=["b"], positive_outcome_label=1,
                      negative_outcome_label=0)
    project = Project("bench")
    snapshots = {backend: project.snapshots.create(name=backend, dataset=dataset(spark, backend, frame),
                                                   model=None, bias_params=bias) for backend in ("pandas", "spark")}
    searched = counting_nodes()
    print(f"{rows:,} rows; seconds per scan, and Spark jobs per searched tree node")
    print(f"{'scan':<28} {'pandas':>8} {'spark':>8} {'ratio':>6} {'nodes':>6} {'jobs':>6} {'jobs/node':>10}  "
          f"segments, issues (pandas / spark)")
    for number, (scan, arguments) in enumerate(SCANS):
        times, found = {}, {}
        for backend, snapshot in snapshots.items():
            group = f"bench-{number}-{backend}"
            spark.sparkContext.setJobGroup(group, scan)
            searched[0] = 0
            start = time.perf_counter()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                segments, issues, _ = getattr(snapshot, scan)(**arguments)
            found[backend] = (len(segments), len(issues))
            times[backend] = time.perf_counter() - start
        jobs = len(tracker.getJobIdsForGroup(f"bench-{number}-spark"))
        nodes = searched[0]
        print(f"{scan:<28} {times['pandas']:8.2f} {times['spark']:8.2f} {times['spark'] / times['pandas']:6.1f} "
              f"{nodes:6d} {jobs:6d} "
              f"{jobs / max(nodes, 1):10.1f}  {found['pandas']} / {found['spark']}")


if __name__ == "__main__":
    main(int(float(sys.argv[1])) if len(sys.argv) > 1 else 3000)
