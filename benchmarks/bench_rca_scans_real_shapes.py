"""Two root-cause snapshot scans on tables shaped like public ones, against the exploratory (EDA) tree on the same
table: ``scan_drift_metrics_rca(drift_measures=["psi"])`` on an airports table (3,376 rows; text columns of 3,376,
3,237 and 2,674 distinct values beside a 5-value one) and ``scan_accuracy_metrics_rca(minimum_segment_size=40)``
on 1e5 rows with a text id per row (2 % of the ids missing, as read from a file; the builder's default split).

Run from the repository root, on one core: ``taskset -c 3 .venv/bin/python benchmarks/bench_rca_scans_real_shapes.py
[--only drift accuracy] [--per-feature]``.  Each scan runs on a snapshot of a fresh SQLite store (temporary
folders).  Printed: the scan's seconds (wall and process time), the EDA tree's seconds on the same table (its
``ks_2samp`` on the dataset's target, segments of the scan's minimum size), their ratio, the segment and issue
counts and the ratio to the 10 s target; ``--per-feature`` also times the drift scan per score feature.
Never fails on a time.
"""

import argparse
import os
import sys
import tempfile
import time
import warnings
from pathlib import Path

_SCRATCH = Path(tempfile.mkdtemp(prefix="vexo-bench-rca-scans-"))
os.environ["XDG_DATA_HOME"] = str(_SCRATCH / "data")
os.environ["XDG_CONFIG_HOME"] = str(_SCRATCH / "config")
os.environ["XDG_CACHE_HOME"] = str(_SCRATCH / "cache")
os.environ["VEXO_LANTHOR_DSN"] = f"sqlite:///{_SCRATCH / 'core.db'}"
os.environ["VEXO_DSN"] = f"sqlite:///{_SCRATCH / 'engine.db'}"

# Appended: PYTHONPATH (another checkout to compare with) comes first.
HERE = Path(__file__).resolve().parent
sys.path.append(str(HERE.parent))
sys.path.append(str(HERE))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import _real_shapes as shapes  # noqa: E402
from vexo_lanthor.core.algorithms.eda_decisiontree import VexoEDADecisionTree  # noqa: E402
from vexo_lanthor.core.datasets import SimpleDatasetBuilder  # noqa: E402
from vexo_lanthor.core.projects import Project  # noqa: E402

TARGET_SECONDS = 10.0
ACCURACY_ROWS = 100_000
ACCURACY_SEGMENT = 40
MISSING_ID_SHARE = 0.02


def eda_tree_seconds(dataset, min_samples: int) -> float:
    """The EDA tree (default ``ks_2samp``) over the dataset's features and target, all rows."""
    table = pd.concat([dataset.features_training, dataset.features_validation, dataset.features_testing])
    target = pd.concat([dataset.target_training, dataset.target_validation, dataset.target_testing])
    start = time.perf_counter()
    VexoEDADecisionTree(x=table.reset_index(drop=True), y=target.reset_index(drop=True).to_numpy(dtype=float),
                        categorical=list(dataset.categorical_features), continuous=list(dataset.continuous_features),
                        min_samples=min_samples)
    return time.perf_counter() - start


def timed(label: str, scan, tree_seconds) -> None:
    """Time the scan, then (``tree_seconds`` called once and kept) the EDA tree it is compared with."""
    wall, cpu = time.perf_counter(), time.process_time()
    segments, issues, _ = scan()
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    print(f"{label:<34} {wall:>8.2f} {cpu:>8.2f}", end=" ", flush=True)
    tree_seconds = tree_seconds()
    print(f"{tree_seconds:>11.2f} {wall / tree_seconds:>7.1f}x {len(segments):>9} {len(issues):>7} "
          f"{wall / TARGET_SECONDS:>7.2f}", flush=True)


def _once(compute):
    held = []

    def value():
        if not held:
            held.append(compute())
        return held[0]

    return value


def drift(per_feature: bool) -> None:
    def dataset(frame, name):
        return SimpleDatasetBuilder.dataset(frame, label="longitude", name=name)

    base, comparison = dataset(shapes.airports(), "airports"), dataset(shapes.airports(seed=9, shift=3.0), "later")
    snapshot = Project("airports").snapshots.create(name="airports", dataset=base, comparison_dataset=comparison,
                                                    model=None)
    tree = _once(lambda: eda_tree_seconds(base, int(np.ceil(0.02 * base.number_of_samples))))
    timed(f"drift psi, {base.number_of_samples:,} rows", lambda: snapshot.scan_drift_metrics_rca(
        drift_measures=["psi"]), tree)
    if per_feature:
        for feature in base.feature_names:
            timed(f"  score feature {feature}", lambda: snapshot.scan_drift_metrics_rca(
                drift_measures=["psi"], features=[feature]), tree)


def accuracy() -> None:
    frame = shapes.id_rows(ACCURACY_ROWS)
    frame.loc[np.random.default_rng(6).random(ACCURACY_ROWS) < MISSING_ID_SHARE, "id"] = None
    # The builder's default split: the scan searches the validation fifth.
    dataset = SimpleDatasetBuilder.dataset(frame, label="target", prediction="prediction", name="ids")
    snapshot = Project("ids").snapshots.create(name="ids", dataset=dataset, model=None)
    tree = _once(lambda: eda_tree_seconds(dataset, ACCURACY_SEGMENT))
    timed(f"accuracy, {ACCURACY_ROWS:,} rows, id", lambda: snapshot.scan_accuracy_metrics_rca(
        minimum_segment_size=ACCURACY_SEGMENT), tree)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", nargs="*", default=["drift", "accuracy"], choices=["drift", "accuracy"])
    parser.add_argument("--per-feature", action="store_true")
    options = parser.parse_args()
    warnings.simplefilter("ignore")
    print(f"{'scan':<34} {'scan s':>8} {'cpu s':>8} {'EDA tree s':>11} {'ratio':>8} {'segments':>9} {'issues':>7} "
          f"{'/ 10 s':>7}")
    if "drift" in options.only:
        drift(options.per_feature)
    if "accuracy" in options.only:
        accuracy()


if __name__ == "__main__":
    main()
