"""The metric root-cause scans on a Spark snapshot beside the pandas snapshot of the same rows.

Run from the repository root: ``.venv/bin/python benchmarks/bench_spark_metric_rca.py [rows]``
(default 3,000 rows: a number, a text, a protected group, target and prediction; two thirds
training, one third validation). Times ``scan_accuracy_metrics_rca()`` and
``scan_bias_metrics_rca(metric_filter=["demographic_parity"])`` on both back ends and prints
the Spark jobs each Spark scan started, per tree node searched, the Spark time as a multiple
of the pandas time (target: within 10x at 100,000 rows on local[2]), whether both back ends
found the same segments (their sizes) and issues (name, feature, segment, value), how many
segment rules read apart (numbers to 12 digits; the Spark trees name a category left by
exclusions as the exclusions, where the pandas trees know the column's categories), and whether
the Spark scan found exactly what the pandas snapshot finds with the trees the Spark scan grows
(the trees over datasets; a pandas scan grows in-memory trees, whose quantiles may differ in the
last digits and so cut a few nodes at another row). With ``--spark-only`` (for 1e7 rows)
the rows are drawn in Spark (nine features, six of them continuous) and only Spark scans run,
one after the other in one session under a 2g driver: ``scan_accuracy_metrics()``, then
``scan_bias_metrics_rca(metric_filter=["demographic_parity"])``, each printing its seconds,
jobs, the Python driver's resident memory before and at most during the scan, and the JVM's
heap: the most it held, and the most it still held after a garbage collection (its live data).
With ``--spark-only --persisted`` the splits are ``persist()``ed first (as after reading Parquet), and
with ``--live`` the JVM's live data is also measured every 15 s by a full collection (``System.gc()``:
the heap then holds only what is reachable), the most of it printed as "JVM needs": what the scan and
the cached rows hold at once, where "JVM peak" also counts garbage the collector has not yet reclaimed (nan: the scan ended within 15 s).
With ``--plan`` (for 1e6 rows) the same Spark-drawn rows run the two metric root-cause scans, each
printing its seconds, Spark jobs, its segments and issues (how many, and a digest of their rules, sizes and
values, to tell two versions' results apart), the tree levels Spark counted (calls of the level count) and jobs per
level, beside Spark's own plan for the same levels: per level, one aggregation of the quantiles and
categories of every feature per node and one of the rows per (node, outcome code, feature, bucket),
written directly in Spark over the same cached rows (its seconds, jobs and the scan's time as a multiple
of it; target: within 3x).
The store is a throw-away SQLite file. Never fails on a time.
"""

from __future__ import annotations

import math
import os
import re
import sys
import tempfile
import time
import warnings
from pathlib import Path
from types import SimpleNamespace
from typing import Callable

import numpy as np
import pandas as pd

from harness import checkout_when_built  # noqa: E402

# This checkout, when its native core is built in place; else the installed package.
checkout_when_built(Path(__file__).resolve().parent.parent)

FOLDER = tempfile.mkdtemp(prefix="bench-metric-rca-")
os.environ["VEXO_LANTHOR_DSN"] = f"sqlite:///{FOLDER}/store.db"

from vexo_lanthor.core.algorithms.metric_dataset_decision_tree import VexoMetricDecisionTree  # noqa: E402
from vexo_lanthor.core.biasparams import BiasParams  # noqa: E402
from vexo_lanthor.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder  # noqa: E402
from vexo_lanthor.core.pipelines import identify_metric_issues_rca_pipeline as pipeline  # noqa: E402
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
          f"segments, issues (pandas / spark)  same  rules apart  same as dataset tree")
    for number, (scan, arguments) in enumerate(SCANS):
        times, found, contents, rules = {}, {}, {}, {}
        for backend, snapshot in snapshots.items():
            group = f"bench-{number}-{backend}"
            spark.sparkContext.setJobGroup(group, scan)
            searched[0] = 0
            start = time.perf_counter()
            found[backend] = _scanned(snapshot, scan, arguments)
            times[backend] = time.perf_counter() - start
            contents[backend], rules[backend] = _contents(*found[backend]), _rules(found[backend][0])
        jobs = len(tracker.getJobIdsForGroup(f"bench-{number}-spark"))
        nodes = searched[0]
        # The pandas snapshot's scan with the trees the Spark one grows (over datasets), untimed.
        in_memory, pipeline.DataBackend = pipeline.DataBackend, SimpleNamespace(PANDAS=object())
        try:
            segments, issues = _scanned(snapshots["pandas"], scan, arguments)
        finally:
            pipeline.DataBackend = in_memory
        twin = (_contents(segments, issues), sorted(segments["business_rule"].astype(str)))
        grown = (contents["spark"], sorted(found["spark"][0]["business_rule"].astype(str)))
        print(f"{scan:<28} {times['pandas']:8.2f} {times['spark']:8.2f} {times['spark'] / times['pandas']:6.1f} "
              f"{nodes:6d} {jobs:6d} {jobs / max(nodes, 1):10.1f}  "
              f"{tuple(map(len, found['pandas']))} / {tuple(map(len, found['spark']))}  "
              f"{'yes' if contents['pandas'] == contents['spark'] else 'no':>4}  "
              f"{len(rules['pandas'] - rules['spark']):11d}  "
              f"{'yes' if twin == grown else 'no':>20}")


def _scanned(snapshot, scan: str, arguments: dict) -> tuple:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        segments, issues, _ = getattr(snapshot, scan)(**arguments)
    return segments, issues


def _contents(segments: pd.DataFrame, issues: pd.DataFrame) -> tuple:
    """The segments' sizes and the issues' names, features, segments and values, in a fixed order."""
    sizes = sorted(segments["number_of_samples"].astype(int))
    if not len(issues):
        return sizes, []
    return sizes, sorted(zip(*(issues[name].astype(str) for name in ("name", "feature", "segment", "metric_value"))))


def _rules(segments: pd.DataFrame) -> set:
    """The segments' rules, each number in them to 12 significant digits (thresholds a few units in
    the last place apart, as two quantile routines give them, read alike)."""
    return {NUMBER.sub(lambda found: f"{float(found.group()):.12g}", str(rule)) for rule in segments["business_rule"]}


NUMBER = re.compile(r"-?\d+\.\d+(?:e[-+]?\d+)?")


WIDE_CONTINUOUS = ["x", "x2", "x3", "x4", "x5", "x6"]
WIDE_CATEGORICAL = ["c", "k", "m"]
LARGE_SCANS = (("scan_accuracy_metrics", {}), SCANS[1])


def spark_table(spark, rows: int):
    """The rows of `table` drawn in Spark (no pandas frame of them on the driver), split by position, with
    five more continuous features and two more categorical ones."""
    from pyspark.sql import functions as F

    def category(seed: int, names: str):
        return F.element_at(F.array(*map(F.lit, names)), (F.rand(seed) * len(names)).cast("int") + 1)

    frame = (spark.range(rows).select("id", F.randn(1).alias("x"), F.rand(3).alias("u_g"), F.rand(4).alias("u_y"),
                                      F.rand(5).alias("u_p"), category(2, "uvw").alias("c"),
                                      category(6, "pqrs").alias("k"), category(7, "ef").alias("m"),
                                      *(F.randn(10 + n).alias(name) for n, name in enumerate(WIDE_CONTINUOUS[1:])))
             .select("id", *WIDE_CONTINUOUS, *WIDE_CATEGORICAL,
                     F.when(F.col("u_g") < 0.5, "a").otherwise("b").alias("g"),
                     (F.col("u_y") < 0.5).cast("long").alias("y"),
                     (F.col("u_p") < F.when(F.col("x") > 1.0, 0.4).otherwise(0.9)).alias("right")))
    frame = frame.select("id", *WIDE_CONTINUOUS, *WIDE_CATEGORICAL, "g", "y",
                         F.when(F.col("right"), F.col("y")).otherwise(1 - F.col("y")).alias("p"))
    cut = rows * 2 // 3
    return [part.drop("id") for part in (frame.where(F.col("id") < cut), frame.where(F.col("id") >= cut))]


def spark_only(rows: int, persisted: bool = False, live: bool = False) -> None:
    """Spark scans alone, one after the other in one session, on rows drawn in Spark: seconds, jobs, and
    the Python driver's and the JVM's memory; the splits ``persisted`` first when asked."""
    spark = get_session(driver_memory="2g")
    tracker = spark.sparkContext.statusTracker()
    training, validation = spark_table(spark, rows)
    if persisted:
        training, validation = training.persist(), validation.persist()
        training.count(), validation.count()
    built = BiasSparkDatasetBuilder.from_split_spark_dataframes(
        training=training, validation=validation, predicted_feature="p", target_feature="y",
        cat_features=WIDE_CATEGORICAL, cont_features=WIDE_CONTINUOUS, protected_feature="g").build()
    bias = BiasParams(protected="g", privileged=["a"], unprivileged=["b"], positive_outcome_label=1,
                      negative_outcome_label=0)
    snapshot = Project("bench").snapshots.create(name="spark", dataset=built, model=None, bias_params=bias)
    searched = counting_nodes()
    heap = _JvmHeap(spark)
    print(f"{rows:,} rows, Spark only, {len(WIDE_CONTINUOUS)} continuous and {len(WIDE_CATEGORICAL)} categorical "
          f"features, the splits {'persisted' if persisted else 'cached by the dataset'}; memory in MB (the JVM's "
          f"heap of {heap.most_allowed:.0f})")
    print(f"{'scan':<28} {'spark':>8} {'nodes':>6} {'jobs':>6} {'segments':>9} {'issues':>7} {'py before':>10} "
          f"{'py peak':>8} {'JVM peak':>9} {'JVM live':>9} {'JVM needs':>10}")
    for number, (scan, arguments) in enumerate(LARGE_SCANS):
        group = f"bench-large-{number}"
        spark.sparkContext.setJobGroup(group, scan)
        searched[0] = 0
        before, peak = _resident(), _Peak(heap, live_every=15.0 if live else None)
        start = time.perf_counter()
        with peak:
            found = _scanned(snapshot, scan, arguments)
        took = time.perf_counter() - start
        jobs = len(tracker.getJobIdsForGroup(group))
        segments, issues = found
        print(f"{scan:<28} {took:8.1f} {searched[0]:6d} {jobs:6d} {len(segments):9d} {len(issues):7d} "
              f"{before:10.0f} {peak.most:8.0f} {peak.heap_most:9.0f} {peak.heap_live:9.0f} "
              f"{peak.heap_needed:10.0f}", flush=True)


class _JvmHeap:
    """The JVM's heap: the most it may hold, and, per sample, what it holds and held after its last collection."""

    def __init__(self, spark):
        management = spark._jvm.java.lang.management.ManagementFactory
        self._pools = [pool for pool in management.getMemoryPoolMXBeans()
                       if pool.getType().toString() == "Heap memory"]
        self._memory = management.getMemoryMXBean()
        self._system = spark._jvm.java.lang.System
        self.most_allowed = spark._jvm.java.lang.Runtime.getRuntime().maxMemory() / 2**20

    def sample(self) -> tuple[float, float]:
        used = self._memory.getHeapMemoryUsage().getUsed() / 2**20
        live = sum(pool.getCollectionUsage().getUsed() for pool in self._pools
                   if pool.getCollectionUsage() is not None) / 2**20
        return used, live

    def needed(self) -> float:
        """What the heap holds right after a full collection: its reachable data alone."""
        self._system.gc()
        return self._memory.getHeapMemoryUsage().getUsed() / 2**20


def _resident() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


class _Peak:
    """The most resident memory seen, sampled every 50 ms while the block runs, and the JVM's heap
    (``heap``), sampled every half second; with ``live_every`` its reachable data too, measured that
    often by a full collection."""

    def __init__(self, heap: "_JvmHeap" = None, live_every: float = None):
        self._heap = heap
        self._live_every = live_every
        self.heap_most = self.heap_live = self.heap_needed = float("nan")

    def __enter__(self):
        import threading

        self.most, self._done = _resident(), threading.Event()
        if self._heap is not None:
            self.heap_most, self.heap_live = self._heap.sample()

        def sample():
            ticks = 0
            while not self._done.wait(0.05):
                self.most = max(self.most, _resident())
                ticks += 1
                if self._heap is not None and ticks % 10 == 0:
                    used, live = self._heap.sample()
                    self.heap_most, self.heap_live = max(self.heap_most, used), max(self.heap_live, live)
                if self._live_every and ticks % int(self._live_every / 0.05) == 0:
                    needed = self._heap.needed()
                    self.heap_needed = needed if math.isnan(self.heap_needed) else max(self.heap_needed, needed)

        self._thread = threading.Thread(target=sample, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()
        self.most = max(self.most, _resident())


def counting_levels() -> list:
    """Notes the size (nodes searched) of every level Spark counts, in the list it returns."""
    from vexo_lanthor.spark._node_totals import SparkNodeCounter

    levels: list = []
    counted = SparkNodeCounter.count_forest

    def count_forest(self, rows_, code, n_codes, forest, sized=None):
        levels.append(sum(len(searches) for searches in forest))
        return counted(self, rows_, code, n_codes, forest, sized)

    SparkNodeCounter.count_forest = count_forest
    return levels


def _own_plan(spark, rows, levels: list, code=None, continuous=None, categorical=None) -> tuple[float, int]:
    """Spark's own plan for the counted levels (each given by its number of nodes): per level one aggregation
    of every feature's quantiles and categories per node, and one count per (node, code, feature, bucket)
    with ten buckets a continuous feature; seconds and jobs. ``code`` is each row's outcome code (by default
    the metric scans' one of ``p`` and ``y``), the features those of `spark_table` unless given."""
    from pyspark.sql import functions as F

    continuous = WIDE_CONTINUOUS if continuous is None else continuous
    categorical = WIDE_CATEGORICAL if categorical is None else categorical
    tracker = spark.sparkContext.statusTracker()
    group = "bench-own-plan"
    spark.sparkContext.setJobGroup(group, "own plan")
    if code is None:
        code = (F.col("p") == F.col("y")).cast("int") + F.col("y") * 2 + F.col("p") * 8
    code = code.alias("code")
    fractions = [i / 10 for i in range(1, 10)]
    start = time.perf_counter()
    for nodes in levels:
        node = (F.abs(F.hash(F.col(continuous[0]), F.col(categorical[0]))) % max(nodes, 1)).alias("node")
        numbered = rows.select("*", node, code)
        numbered.groupBy("node").agg(
            *(F.percentile_approx(name, fractions, 10_000) for name in continuous),
            *(F.collect_set(name) for name in categorical)).collect()
        buckets = [F.struct(F.lit(i).alias("f"), F.least(F.floor((F.col(name) + 3) * 10 / 6), F.lit(9))
                            .cast("int").alias("b"), F.lit(None).cast("string").alias("v"))
                   for i, name in enumerate(continuous)]
        buckets += [F.struct(F.lit(len(continuous) + i).alias("f"), F.lit(0).alias("b"), F.col(name).alias("v"))
                    for i, name in enumerate(categorical)]
        (numbered.select("node", "code", F.explode(F.array(*buckets)).alias("e"))
         .groupBy("node", "code", "e").count().collect())
    return time.perf_counter() - start, len(tracker.getJobIdsForGroup(group))


def plan(rows: int) -> None:
    """The metric root-cause scans at ``rows`` beside Spark's own plan for the levels they counted."""

    spark = get_session(driver_memory="2g")
    training, validation = (part.persist() for part in spark_table(spark, rows))
    built = BiasSparkDatasetBuilder.from_split_spark_dataframes(
        training=training, validation=validation, predicted_feature="p", target_feature="y",
        cat_features=WIDE_CATEGORICAL, cont_features=WIDE_CONTINUOUS, protected_feature="g").build()
    bias = BiasParams(protected="g", privileged=["a"], unprivileged=["b"], positive_outcome_label=1,
                      negative_outcome_label=0)
    snapshot = Project("bench").snapshots.create(name="spark", dataset=built, model=None, bias_params=bias)
    print(f"{rows:,} rows, {len(WIDE_CONTINUOUS)} continuous and {len(WIDE_CATEGORICAL)} categorical features, "
          "the splits cached; seconds")

    def run(scan: str, arguments: dict) -> str:
        segments, issues = _scanned(snapshot, scan, {**arguments, "minimum_segment_size": max(rows // 100, 30)})
        return f"{len(segments)}, {len(issues)}, {_digest(segments, issues)}"

    plan_table(spark, SCANS, 28, run, lambda scan, levels: _own_plan(spark, validation, levels),
               "segments, issues, digest of both")


def plan_table(spark, scans: list, width: int, run: Callable[[str, dict], str],
               own_plan: Callable[[str, list], tuple[float, int]], tail_header: str = "",
               dash_without_levels: bool = False) -> None:
    """Prints, per scan of ``scans`` (name, arguments), a row of its seconds and Spark jobs, the levels
    Spark counted for it and the seconds and jobs of Spark's own plan for those levels beside, with their
    ratio; the scan names ``width`` wide. ``run(scan, arguments)`` runs a scan and gives the text that ends
    its row (under ``tail_header``), ``own_plan(scan, levels)`` times the plan of the levels (see `_own_plan`).
    With ``dash_without_levels`` a scan that counted no level (nothing to compare) has "-" for its ratio."""
    tracker = spark.sparkContext.statusTracker()
    levels = counting_levels()
    print(f"{'scan':<{width}} {'spark':>8} {'jobs':>6} {'levels':>7} {'jobs/level':>11} {'own plan':>9} "
          f"{'plan jobs':>10} {'ratio':>6}" + (f"  {tail_header}" if tail_header else ""))
    for number, (scan, arguments) in enumerate(scans):
        group = f"bench-plan-{number}"
        spark.sparkContext.setJobGroup(group, scan)
        levels.clear()
        start = time.perf_counter()
        tail = run(scan, arguments)
        took = time.perf_counter() - start
        jobs = len(tracker.getJobIdsForGroup(group))
        own, own_jobs = own_plan(scan, list(levels))
        ratio = f"{'-':>6}" if dash_without_levels and not levels else f"{took / max(own, 1e-9):6.1f}"
        print(f"{scan:<{width}} {took:8.1f} {jobs:6d} {len(levels):7d} {jobs / max(len(levels), 1):11.1f} "
              f"{own:9.1f} {own_jobs:10d} {ratio}" + (f"  {tail}" if tail else ""), flush=True)


def _digest(segments: pd.DataFrame, issues: pd.DataFrame) -> str:
    """A short digest of the segments' rules and sizes and of the issues, to tell two runs' results apart."""
    import hashlib

    found = (sorted(zip(segments["business_rule"].astype(str), segments["number_of_samples"].astype(int))),
             _contents(segments, issues)[1])
    return hashlib.sha256(repr(found).encode()).hexdigest()[:12]


if __name__ == "__main__":
    count = int(float(sys.argv[1])) if len(sys.argv) > 1 else 3000
    if "--plan" in sys.argv[2:]:
        plan(count)
    elif "--spark-only" in sys.argv[2:]:
        spark_only(count, "--persisted" in sys.argv[2:], "--live" in sys.argv[2:])
    else:
        main(count)
