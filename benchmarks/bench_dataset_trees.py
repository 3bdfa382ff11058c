"""The drift and metric trees over pandas datasets against the in-memory trees on the same rows.

Run from the repository root: ``.venv/bin/python benchmarks/bench_dataset_trees.py [rows ...]``
(default 100000; add 1000000 for the large run).  Each dataset holds the rows as its validation
split, 10 features (7 continuous, 3 categorical of 6 values), ``min_samples`` 1000, trees grown
to ``--depth`` levels (default 2).  Prints build times, dataset queries per scored candidate,
the mask caches' sizes after the build, the peak of traced memory, and the in-memory trees' build
times with their ratio (target: the metric tree within 10x).  On pandas datasets a candidate's
clause is evaluated once on its node's rows; ``--by-conditions`` also grows each tree the other
way, every side a condition text evaluated by pandas (as on other backends), prints that time and
whether both trees are the same.  ``--driver`` instead times the trees a Spark drift root-cause
scan grows on its driver for a small table: the pandas twins of ``bench_spark_drift_rca.py``'s rows
(doubles x and z, an integer n collected as ``Int64``, a text c of 3 values, a 0/1 target y; the
comparison rows drift where c is "u"), psi over the scan's breakpoints, ``min_samples`` 2% of the
rows as the scans' default gives; each tree built ``--repeats`` times on fresh datasets, the best
CPU time printed (with ``--by-conditions`` beside the time every side a condition text takes).
Never fails on a time.
"""

import argparse
import resource
import time
import tracemalloc
from collections import Counter
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
from harness import checkout_when_built  # noqa: E402

# This checkout when its native core is built in place; else the installed package.
checkout_when_built(ROOT)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from vexo_lanthor.core.algorithms import (  # noqa: E402
    VexoDriftDecisionTreeDataset,
    VexoDriftDecisionTreePandas,
    VexoMetricDecisionTreeDataset,
    VexoMetricDecisionTreePandas,
)
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment  # noqa: E402
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset  # noqa: E402

CONTINUOUS = [f"c{i}" for i in range(7)]
CATEGORICAL = [f"k{i}" for i in range(3)]
MIN_SAMPLES = 1000
# Dataset operations that select rows by a condition, and the cache's selections.
QUERIES = ("filter_count", "get_segment_data", "get_metric_calculation_params")
CACHE_QUERIES = ("get_data", "get_predicted", "get_target", "get_protected")


def features(rows: int, seed: int, shift: float = 0.0) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({name: rng.normal(size=rows) for name in CONTINUOUS})
    for name in CATEGORICAL:
        x[name] = rng.integers(0, 6, rows).astype(float)
    # The score column drifts in one segment of the comparison rows.
    x["c0"] += shift * ((x["k0"] == 2) & (x["c1"] > 0))
    return x


def dataset(x: pd.DataFrame, target: np.ndarray) -> SimplePandasDataset:
    return SimplePandasDataset(x_valid=x, y_valid=pd.Series(target, name="t"), feature_names=list(x.columns),
                               categorical_features=CATEGORICAL, continuous_features=CONTINUOUS, target_name="t",
                               is_algorithmic=True)


class Threshold:
    """A fitted-model stand-in: approves when c2 + c3 > 0."""

    def predict(self, data: pd.DataFrame) -> np.ndarray:
        return (data["c2"].to_numpy() + data["c3"].to_numpy() > 0).astype(int)


class Calls:
    """Counts the calls a tree makes, not the calls the dataset makes of itself while answering one."""

    def __init__(self):
        self.counter = Counter()
        self.depth = 0

    def wrap(self, obj, names) -> None:
        for name in names:
            real = getattr(obj, name)

            def counted(*args, _real=real, _name=name, **kwargs):
                if self.depth == 0:
                    self.counter[_name] += 1
                self.depth += 1
                try:
                    return _real(*args, **kwargs)
                finally:
                    self.depth -= 1

            setattr(obj, name, counted)


def counting_evaluations(counter: Counter):
    """Patch pandas' ``eval`` (which ``query`` uses) to count the conditions actually evaluated."""
    real = pd.DataFrame.eval

    def counted(self, *args, **kwargs):
        counter["evaluations"] += 1
        return real(self, *args, **kwargs)

    pd.DataFrame.eval = counted
    return lambda: setattr(pd.DataFrame, "eval", real)


def count_candidates(tree, counter: Counter) -> None:
    real = tree.score_split

    def counted(*args, **kwargs):
        counter["candidates"] += 1
        return real(*args, **kwargs)

    tree.score_split = counted


def counted_build(tree, counter: Counter) -> None:
    count_candidates(tree, counter)
    restore = counting_evaluations(counter)
    try:
        tree.build_decision_tree()
    finally:
        restore()


def timed(build, trace: bool) -> tuple[float, int]:
    """Seconds of a build and the peak of traced memory in MB (traced in a second, identical build; -1 untraced)."""
    start = time.perf_counter()
    build()
    elapsed = time.perf_counter() - start
    if not trace:
        return elapsed, -1
    tracemalloc.start()
    build()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return elapsed, peak // 2**20


def shape(tree) -> list:
    return [(node.x_mask, node.y_mask, node.number_of_samples, node.parent_index, node.segment_name, repr(node.score))
            for node in tree.nodes]


def by_conditions(label: str, make_tree, rows_tree, rows_seconds: float) -> None:
    tree = make_tree()
    tree._score_by_rows = False
    start = time.perf_counter()
    tree.build_decision_tree()
    seconds = time.perf_counter() - start
    print(f"  {label:<7} every side a condition text: {seconds:8.2f} s   ratio to node rows "
          f"{seconds / rows_seconds:6.1f}   same trees: {shape(tree) == shape(rows_tree)}")


def report(label: str, tree, datasets, counter: Counter, seconds: float, peak: int, memory_seconds: float) -> None:
    queries = sum(counter[name] for name in QUERIES + CACHE_QUERIES)
    candidates = max(counter["candidates"], 1)
    masks = [len(ds._eval_cache[segment]) for ds in datasets for segment in DatasetSegment]
    calls = ", ".join(f"{name} {counter[name]}" for name in QUERIES + CACHE_QUERIES if counter[name])
    print(f"  {label:<7} dataset tree: {len(tree.nodes):3d} nodes in {seconds:8.2f} s, {counter['candidates']} "
          f"candidates, {queries / candidates:.2f} queries and {counter['evaluations'] / candidates:.2f} pandas "
          f"evaluations per candidate ({calls})")
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
    traced = f"peak traced memory {peak} MB, " if peak >= 0 else ""
    print(f"  {label:<7} {traced}process peak RSS so far {rss} MB, cached masks at most {max(masks)} per split")
    print(f"  {label:<7} in-memory tree: {memory_seconds:8.2f} s   "
          f"ratio dataset/in-memory {seconds / memory_seconds:7.1f}")


def bench(rows: int, depth: int, trees: list[str], trace: bool, conditions: bool) -> None:
    print(f"{rows:,} validation rows x {len(CONTINUOUS) + len(CATEGORICAL)} features, min_samples {MIN_SAMPLES}, "
          f"depth {depth}")
    base_x, comparison_x = features(rows, 0), features(rows, 1, shift=1.5)
    target = (base_x["c2"].to_numpy() + 0.5 * base_x["c4"].to_numpy() > 0).astype(int)
    if "drift" in trees:
        bench_drift(base_x, comparison_x, target, depth, trace, conditions)
    if "metric" in trees:
        bench_metric(base_x, target, depth, trace, conditions)


def bench_drift(base_x: pd.DataFrame, comparison_x: pd.DataFrame, target: np.ndarray, depth: int,
                trace: bool, conditions: bool) -> None:
    holder = {}

    def make_tree():
        base, comparison = dataset(base_x, target), dataset(comparison_x, target)
        return VexoDriftDecisionTreeDataset(base, comparison, "c0", threshold=0.2, min_samples=MIN_SAMPLES,
                                            max_depth=depth, find_most_granular=True)

    def build() -> None:
        tree = make_tree()
        base, comparison = tree.base_dataset, tree.comparison_dataset
        calls = Calls()
        for ds in (base, comparison):
            calls.wrap(ds, QUERIES)
        counted_build(tree, calls.counter)
        holder.update(tree=tree, datasets=(base, comparison), counts=calls.counter)

    seconds, peak = timed(build, trace)
    start = time.perf_counter()
    memory_tree = VexoDriftDecisionTreePandas(base_x, comparison_x, "c0", continuous=CONTINUOUS,
                                              categorical=CATEGORICAL, threshold=0.2, min_samples=MIN_SAMPLES,
                                              max_depth=depth, find_most_granular=True)
    memory_tree.build_decision_tree()
    report("drift", holder["tree"], holder["datasets"], holder["counts"], seconds, peak,
           time.perf_counter() - start)
    if conditions:
        by_conditions("drift", make_tree, holder["tree"], seconds)


def bench_metric(base_x: pd.DataFrame, target: np.ndarray, depth: int, trace: bool, conditions: bool) -> None:
    holder = {}

    def make_tree():
        return VexoMetricDecisionTreeDataset(dataset(base_x, target), Threshold(), maximize=False, threshold=0.9,
                                             min_samples=MIN_SAMPLES, max_depth=depth, find_most_granular=True)

    def build() -> None:
        tree = make_tree()
        ds = tree.x
        calls = Calls()
        calls.wrap(ds, QUERIES)
        calls.wrap(ds.get_predictions_cache(), CACHE_QUERIES)
        counted_build(tree, calls.counter)
        holder.update(tree=tree, datasets=(ds,), counts=calls.counter)

    seconds, peak = timed(build, trace)
    start = time.perf_counter()
    memory_tree = VexoMetricDecisionTreePandas(base_x, pd.DataFrame({"t": target}),
                                               predictions=Threshold().predict(base_x), continuous=CONTINUOUS,
                                               categorical=CATEGORICAL, maximize=False, threshold=0.9,
                                               min_samples=MIN_SAMPLES, max_depth=depth, find_most_granular=True)
    memory_tree.build_decision_tree()
    report("metric", holder["tree"], holder["datasets"], holder["counts"], seconds, peak,
           time.perf_counter() - start)
    if conditions:
        by_conditions("metric", make_tree, holder["tree"], seconds)


def driver_table(rows: int, seed: int, drifted: bool) -> pd.DataFrame:
    """The rows of ``bench_spark_drift_rca.py`` as its Spark datasets collect them (n as ``Int64``)."""
    rng = np.random.default_rng(seed)
    c = rng.choice(["u", "v", "w"], rows)
    x = rng.normal(size=rows) + np.where(drifted & (c == "u"), 1.0, 0.0)
    y = (rng.random(rows) < np.where(drifted & (c == "u"), 0.7, 0.4)).astype("int64")
    return pd.DataFrame({"x": x, "z": rng.normal(size=rows), "n": pd.array(rng.integers(0, 20, rows), dtype="Int64"),
                         "c": np.asarray(c, dtype=object), "y": y})


def driver_twin(frame: pd.DataFrame) -> SimplePandasDataset:
    return SimplePandasDataset(x_train=frame[["x", "z", "n", "c"]], y_train=frame["y"], feature_names=["x", "z", "n", "c"],
                               categorical_features=["c"], continuous_features=["x", "z", "n"], target_name="y",
                               is_algorithmic=True)


def bench_driver(rows: int, repeats: int, conditions: bool) -> None:
    from vexo_lanthor.core.measures.drift_measures import psi
    from vexo_lanthor.core.pipelines.identify_rca_drift_pipeline import calculate_breakpoints

    frames = driver_table(rows, 0, False), driver_table(rows, 1, True)
    min_samples = max(2, rows // 50)
    print(f"{rows:,} rows a dataset, psi, min_samples {min_samples}: best CPU seconds of {repeats} builds")
    totals = Counter()
    for label, score, categorical in (("feature drift", "x", False), ("feature drift", "z", False),
                                      ("target drift", "y", True)):
        edges = None if categorical else calculate_breakpoints(*(driver_twin(frame) for frame in frames), score)

        def build(by_rows: bool):
            tree = VexoDriftDecisionTreeDataset(*(driver_twin(frame) for frame in frames), score, measure=psi,
                                                threshold=0.2, min_samples=min_samples, breakpoints=edges,
                                                is_categorical=categorical)
            tree._score_by_rows = by_rows
            start = time.process_time()
            tree.build_decision_tree()
            return time.process_time() - start, tree

        runs = [build(True) for _ in range(repeats)]
        seconds, tree = min(runs, key=lambda run: run[0])[0], runs[0][1]
        totals[label] += seconds
        line = f"  {label:<13} of {score}: {len(tree.nodes):3d} nodes in {seconds:6.3f} s"
        if conditions:
            plain_seconds, plain = min((build(False) for _ in range(repeats)), key=lambda run: run[0])
            line += (f"   every side a condition text: {plain_seconds:6.3f} s, ratio {plain_seconds / seconds:5.1f}"
                     f"   same trees: {shape(plain) == shape(tree)}")
        print(line, flush=True)
    print("  " + ", ".join(f"{label} {seconds:.3f} s" for label, seconds in totals.items()))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("rows", nargs="*", type=int)
    parser.add_argument("--depth", type=int, default=2)
    parser.add_argument("--trees", nargs="+", choices=["drift", "metric"], default=["drift", "metric"])
    parser.add_argument("--no-trace", dest="trace", action="store_false",
                        help="skip the second, memory-traced build of each tree")
    parser.add_argument("--by-conditions", dest="conditions", action="store_true",
                        help="also grow each tree with every side a condition text, and compare")
    parser.add_argument("--driver", action="store_true",
                        help="time the drift trees a Spark scan grows on its driver (default rows 3000)")
    parser.add_argument("--repeats", type=int, default=5, help="builds of each tree with --driver")
    args = parser.parse_args()
    for rows in args.rows or [3000 if args.driver else 100_000]:
        if args.driver:
            bench_driver(rows, args.repeats, args.conditions)
        else:
            bench(rows, args.depth, args.trees, args.trace, args.conditions)


if __name__ == "__main__":
    main()
