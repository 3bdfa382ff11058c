"""The segment trees' root split search, candidate by candidate against the native sweep, in one run.

Run from the repository root: ``.venv/bin/python benchmarks/bench_segment_trees.py [rows ...]``
(default 100000 and 1000000).  The skew tree and the metric tree (accuracy, and accuracy by
``metric_diff``) opt into the sweep; the drift and concept-drift trees search candidate by
candidate.  Prints times and ratios; never fails on one.
"""

import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from vexo_lanthor.core.algorithms.abstract_decision_tree import TreeNode  # noqa: E402
from vexo_lanthor.core.algorithms.bias_decision_trees import VexoSkewDecisionTree  # noqa: E402
from vexo_lanthor.core.algorithms.metric_decision_tree import VexoMetricDecisionTreePandas  # noqa: E402
from vexo_lanthor.core.biasparams import BiasParams  # noqa: E402


def table(rows: int, seed: int = 0) -> tuple[pd.DataFrame, pd.DataFrame]:
    """10 continuous columns and 10 categorical ones of 8 values, a protected column and a 0/1 outcome."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"gender": rng.choice(["male", "female"], rows)})
    for i in range(10):
        x[f"c{i}"] = rng.normal(size=rows)
    for i in range(10):
        x[f"k{i}"] = rng.integers(0, 8, rows).astype(float)
    return x, pd.DataFrame({"approved": rng.integers(0, 2, rows)})


def root_search(tree) -> tuple[float, tuple]:
    node = TreeNode(x_mask=np.ones(tree.number_of_samples, dtype=bool))
    node.score = tree.calculate_score(node)
    start = time.perf_counter()
    found = tree.find_best_split(node)
    return time.perf_counter() - start, found


def both_paths(make_tree) -> tuple[list[float], bool]:
    """Root search times without and with the sweep, and whether both found the same split and score."""
    times, results = [], []
    for use_sweep in (False, True):
        tree = make_tree()
        if not use_sweep:
            tree.sweep_payload = lambda: None
        elapsed, found = root_search(tree)
        times.append(elapsed)
        results.append(found)
    # A split on the protected column leaves a side without one group: its metric_diff score is NaN.
    same = results[0][:2] == results[1][:2] and np.array_equal([float(results[0][2])], [float(results[1][2])],
                                                               equal_nan=True)
    return times, same


def bench_metric(rows: int, use_metric_diff: bool) -> None:
    x, y = table(rows)
    rng = np.random.default_rng(1)
    predictions = np.where(rng.random(rows) < 0.8, y["approved"].to_numpy(), 1 - y["approved"].to_numpy())
    categorical = ["gender"] + [f"k{i}" for i in range(10)]

    def make_tree():
        return VexoMetricDecisionTreePandas(x, y, predictions=predictions, protected=x["gender"].to_numpy(),
                                            categorical=categorical, min_samples=100, maximize=False,
                                            use_metric_diff=use_metric_diff, privileged="male",
                                            unprivileged="female", positive_outcome_label=1, negative_outcome_label=0)

    times, same = both_paths(make_tree)
    label = "metric_diff" if use_metric_diff else "accuracy"
    print(f"{label:<11} rows={rows:>9,}  per-candidate {times[0]:8.3f}s  sweep {times[1]:8.3f}s  "
          f"ratio {times[0] / times[1]:6.1f}x  same split: {same}")


def bench_skew(rows: int) -> None:
    x, y = table(rows)
    params = BiasParams(protected="gender", privileged="male", unprivileged="female", positive_outcome_label=1,
                        negative_outcome_label=0)
    times = []
    results = []
    for use_sweep in (False, True):
        tree = VexoSkewDecisionTree(x, y, "approved", params, categorical=["gender"] + [f"k{i}" for i in range(10)],
                                    min_samples=100)
        if not use_sweep:
            tree.sweep_payload = lambda: None
        elapsed, found = root_search(tree)
        times.append(elapsed)
        results.append(found)
    same = results[0][:2] == results[1][:2] and float(results[0][2]) == float(results[1][2])
    print(f"{"skew":<11} rows={rows:>9,}  per-candidate {times[0]:8.3f}s  sweep {times[1]:8.3f}s  "
          f"ratio {times[0] / times[1]:6.1f}x  same split: {same}")


def main() -> None:
    sizes = [int(a) for a in sys.argv[1:]] or [100_000, 1_000_000]
    for rows in sizes:
        bench_skew(rows)
        bench_metric(rows, use_metric_diff=False)
        bench_metric(rows, use_metric_diff=True)


if __name__ == "__main__":
    main()
