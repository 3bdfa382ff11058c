"""Every tree search over every kind of column against its float twin (the same order as float64 with NaN), and
the root-cause scans over a table with wide int64 columns against their plain twin.

Run from the repository root: ``.venv/bin/python benchmarks/bench_ordered_view.py [--rows 100000 1000000]
[--only trees scans bias] [--scan-rows 100000] [--bias-rows 1000 3000 10000 30000 100000]``.

``trees``: for each tree (EDA, in-memory metric, skew issue, correlation issue) and each kind (float64 with 2 % NaN,
``Int64`` with NA, int64 over the full range, int64 epoch nanoseconds over two years, ``Decimal`` with None,
``datetime64``, ``date``, ``timedelta64``, ``decimal128[pyarrow]``, ``timestamp[us][pyarrow]``): the seconds of the
kind and of its twin, their ratio (target 2), and whether the segments hold the twin's rows; at the end each
kind's slope between the two sizes against its twin's (target: at most 1.1 more).  ``scans``: the drift and
accuracy root-cause scans on a 10-feature table holding two wide int64 columns (epoch nanoseconds, 64-bit hashes)
against the twin whose columns hold small integers in the same order (target 2).  ``bias``: the default bias
root-cause scan against ``demographic_parity`` alone (target 5, from 1e3 to 1e5 rows), and the scan of every bias metric but the
neighbour metric against it (what the count metrics' trees cost alone), each the best of three after one untimed
scan of each.  Never fails on a time.
"""

import argparse
import math
import os
import sys
import tempfile
import time
import warnings
from pathlib import Path

_SCRATCH = Path(tempfile.mkdtemp(prefix="vexo-bench-ordered-view-"))
os.environ["XDG_DATA_HOME"] = str(_SCRATCH / "data")
os.environ["XDG_CONFIG_HOME"] = str(_SCRATCH / "config")
os.environ["XDG_CACHE_HOME"] = str(_SCRATCH / "cache")
os.environ["VEXO_LANTHOR_DSN"] = f"sqlite:///{_SCRATCH / 'core.db'}"
os.environ["VEXO_DSN"] = f"sqlite:///{_SCRATCH / 'engine.db'}"

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

# The installed package is timed (the source tree holds no built extension); the columns come from the tests.
sys.path.append(str(Path(__file__).resolve().parent.parent / "tests"))

from support.ordered_kinds import KINDS, kind_column  # noqa: E402
from vexo_lanthor.core.algorithms import VexoMetricDecisionTreePandas  # noqa: E402
from vexo_lanthor.core.algorithms.decisiontree import CorrelationIssueDecisionTree, SkewIssueDecisionTree  # noqa: E402
from vexo_lanthor.core.algorithms.eda_decisiontree import VexoEDADecisionTree  # noqa: E402

def _masks(segments: dict) -> list:
    return sorted(np.flatnonzero(mask).tobytes() for mask in segments.values())


def trees(n: int) -> dict:
    rng = np.random.default_rng(0)
    codes = rng.integers(0, n // 2, n)
    other = rng.normal(size=n)
    group = np.where(rng.random(n) < 0.5, "p", "u").astype(object)
    target = (codes > n // 4) * 2.0 + rng.normal(size=n)
    labels = rng.integers(0, 2, n)
    predictions = np.where(codes < n // 10, 1 - labels, labels)
    outcome = ((codes > n // 5) ^ (rng.random(n) < 0.2)).astype(int)
    segment = max(40, n // 100)

    def eda(frame):
        tree = VexoEDADecisionTree(frame[["kk", "other"]], target, continuous=["kk", "other"], categorical=[],
                                   max_depth=3, min_samples=segment)
        return {name: entry[0] for name, entry in tree.get_segments().items()}

    def metric(frame):
        tree = VexoMetricDecisionTreePandas(frame[["kk", "other"]], pd.Series(labels), predictions=predictions,
                                            maximize=False, threshold=0.9, min_samples=segment, max_depth=3,
                                            find_most_granular=True, continuous=["kk", "other"], categorical=[])
        tree.build_decision_tree()
        return {node.segment_name: node.x_mask for node in tree.nodes}

    def issue(cls, **extra):
        def build(frame):
            tree = cls(frame, outcome, min_samples=segment, protected="g", privileged="p", unprivileged="u",
                       positive_class=1, negative_class=0, categorical=["g"], continuous=["kk", "other"],
                       threshold=0.1, max_depth=4, **extra)
            return tree.get_segments()
        return build

    searches = {"EDA": eda, "metric": metric, "skew issue": issue(SkewIssueDecisionTree),
                "correlation issue": issue(CorrelationIssueDecisionTree, score_feature="other")}
    found = {}
    for kind in KINDS:
        column, twin = kind_column(kind, codes)
        frames = [pd.DataFrame({"g": group, "kk": values, "other": other}) for values in (column, twin)]
        for name, search in searches.items():
            seconds, segments = [], []
            for frame in frames:
                start = time.perf_counter()
                segments.append(search(frame))
                seconds.append(time.perf_counter() - start)
            same = _masks(segments[0]) == _masks(segments[1])
            found[(name, kind, n)] = tuple(seconds)
            print(f"{name:<18} {kind:<24} {n:>9,} {seconds[1]:>9.3f} {seconds[0]:>9.3f} "
                  f"{seconds[0] / seconds[1]:>7.2f} {'same' if same else 'DIFFERENT'} ({len(segments[0])})",
                  flush=True)
    return found


def slopes(found: dict, sizes: list) -> None:
    if len(sizes) < 2:
        return
    small, large = sizes[0], sizes[-1]
    print(f"\nslope from {small:,} to {large:,} rows (the kind's against its twin's)")
    for (name, kind, n), (seconds, twin) in found.items():
        if n != small or (name, kind, large) not in found:
            continue
        big, big_twin = found[(name, kind, large)]
        slope = math.log(big / seconds) / math.log(large / small)
        twin_slope = math.log(big_twin / twin) / math.log(large / small)
        print(f"{name:<18} {kind:<24} {slope:>6.2f} {twin_slope:>6.2f}")


# ------------------------------------------------------------------------------------------------ whole scans


def scan_table(rows: int, plain: bool, seed: int = 0) -> pd.DataFrame:
    """Ten features, two of them wide int64 columns (epoch nanoseconds over two years, 64-bit hashes of both
    signs); ``plain``: the same orders as small integers."""
    rng = np.random.default_rng(seed)
    order = rng.permutation(rows)
    hashes = rng.permutation(rows)
    if plain:
        instants, hash_values = order.astype(np.int64), hashes.astype(np.int64) - rows // 2
    else:
        instants = np.int64(1_600_000_000 * 10**9) + order.astype(np.int64) * np.int64(63_072_000 * 10**9 // rows)
        hash_values = np.int64(-2**63 + 1) + hashes.astype(np.int64) * np.int64((2**64 - 2) // rows)
    label = ((order < rows // 3) ^ (rng.random(rows) < 0.15)).astype(int)
    return pd.DataFrame({
        "seen_at": instants, "hash": hash_values, "score": rng.normal(0.0, 1.0, rows),
        "age": rng.integers(18, 90, rows), "income": rng.normal(50.0, 15.0, rows), "tenure": rng.exponential(4.0, rows),
        "visits": rng.integers(0, 40, rows), "city": rng.choice(["north", "south", "east", "west"], rows).astype(object),
        "gender": rng.choice(["f", "m"], rows).astype(object), "ratio": rng.random(rows),
        "label": label, "prediction": np.where(rng.random(rows) < 0.8, label, 1 - label)})


def scans(rows: int) -> None:
    from vexo_lanthor.core.datasets import SimpleDatasetBuilder
    from vexo_lanthor.core.projects import Project

    found = {}
    for plain in (True, False):
        name = "plain" if plain else "wide"
        table, later = scan_table(rows, plain), scan_table(rows, plain, seed=1)
        later["income"] += 10.0
        project = Project(f"ordered view {name} {rows}")
        base = SimpleDatasetBuilder.dataset(table, label="label", prediction="prediction", name=f"{name} base")
        comparison = SimpleDatasetBuilder.dataset(later, label="label", prediction="prediction", name=f"{name} later")
        snapshot = project.snapshots.create(name=f"{name} drift", dataset=base, comparison_dataset=comparison,
                                            model=None)
        for scan, work in (("drift root causes", lambda: snapshot.scan_drift_metrics_rca(drift_measures=["psi"])),
                           ("accuracy root causes", lambda: snapshot.scan_accuracy_metrics_rca())):
            start = time.perf_counter()
            work()
            found[(scan, name)] = time.perf_counter() - start
    for scan in ("drift root causes", "accuracy root causes"):
        plain_seconds, wide_seconds = found[(scan, "plain")], found[(scan, "wide")]
        print(f"{scan:<24} {'10 features':<20} {rows:>9,} {plain_seconds:>9.3f} {wide_seconds:>9.3f} "
              f"{wide_seconds / plain_seconds:>7.2f}", flush=True)


def bias(rows: int) -> None:
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from bench_wide_integers import mixed_table

    from vexo_lanthor.core.biasparams import BiasParams
    from vexo_lanthor.core.datasets import BiasDatasetBuilder
    from vexo_lanthor.core.projects import Project

    params = BiasParams("gender", ["m"], ["f"], 1, 0)
    table = mixed_table(rows, True)
    project = Project(f"ordered view bias {rows}")
    dataset = BiasDatasetBuilder.dataset(table, label="label", prediction="prediction", bias_params=params, name="b")
    snapshot = project.snapshots.create(name="bias", dataset=dataset, model=None, bias_params=params)
    from vexo_lanthor.core.metrics.bias import BIAS_METRICS_REGISTRY

    # Without the neighbour metric: the four count metrics' trees alone, the least the default scan can cost.
    counted = [metric.__name__ for metric in BIAS_METRICS_REGISTRY if metric.__name__ != "individual_fairness"]
    chosen = (("default", None), ("demographic_parity", ["demographic_parity"]),
              ("without individual_fairness", counted))
    # One untimed scan of each first: the first scan of a process reads its segments' rules for the first time
    # (and memoises them), which would be charged to whichever scan came first.  Then the best of three.
    for _, filtered in chosen:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            snapshot.scan_bias_metrics_rca(metric_filter=filtered)
    times = {}
    for name, filtered in chosen:
        for _ in range(3):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                start = time.perf_counter()
                snapshot.scan_bias_metrics_rca(metric_filter=filtered)
                found = (time.perf_counter() - start, sum("individual_fairness" in str(w.message) for w in caught))
            times[name] = min(times.get(name, found), found)
    print(f"{'bias root causes':<24} {'default / dem. parity':<20} {rows:>9,} {times['demographic_parity'][0]:>9.3f} "
          f"{times['default'][0]:>9.3f} {times['default'][0] / times['demographic_parity'][0]:>7.2f} "
          f"({times['default'][1]} warnings of individual_fairness)", flush=True)
    print(f"{'bias root causes':<24} {'no neighbour metric':<20} {rows:>9,} {times['demographic_parity'][0]:>9.3f} "
          f"{times['without individual_fairness'][0]:>9.3f} "
          f"{times['without individual_fairness'][0] / times['demographic_parity'][0]:>7.2f}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", nargs="*", type=int, default=[100_000, 1_000_000])
    parser.add_argument("--scan-rows", nargs="*", type=int, default=[100_000])
    parser.add_argument("--bias-rows", nargs="*", type=int, default=[1000, 3000, 10000, 30000, 100000])
    parser.add_argument("--only", nargs="*", default=["trees", "scans", "bias"], choices=["trees", "scans", "bias"])
    options = parser.parse_args()
    warnings.simplefilter("ignore")
    print(f"{'search':<18} {'kind':<24} {'rows':>9} {'twin s':>9} {'kind s':>9} {'ratio':>7} segments")
    if "trees" in options.only:
        found = {}
        for rows in options.rows:
            found.update(trees(rows))
        slopes(found, options.rows)
    if "scans" in options.only:
        for rows in options.scan_rows:
            scans(rows)
    if "bias" in options.only:
        for rows in options.bias_rows:
            bias(rows)


if __name__ == "__main__":
    main()
