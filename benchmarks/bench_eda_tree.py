"""Root split search of the EDA segment tree (ks_2samp distance): the Python scorers against the
native screen, and one screened tree at 1e6 rows.

Run from the repository root: ``.venv/bin/python benchmarks/bench_eda_tree.py [--large]``.
10 mixed features (6 continuous, 4 categorical); the target is an integer score.
Every Python candidate sorts all target values twice, so above 1e5 rows the
Python path is timed on 1e5 rows and scaled linearly ("est.", an underestimate).
``--large`` adds 1e7 rows.
"""

import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

import numpy as np  # noqa: E402

from bench_issue_trees import CATEGORICAL, CONTINUOUS, table  # noqa: E402
from harness import compare  # noqa: E402
from vexo_lanthor.core.algorithms.eda_decisiontree import VexoEDADecisionTree  # noqa: E402
from vexo_lanthor.core.algorithms import _issue_screen  # noqa: E402

KINDS = dict(categorical=CATEGORICAL, continuous=CONTINUOUS)


def root(n: int):
    frame, target = table(n)
    rng = np.random.default_rng(n + 1)
    values = frame["score"].to_numpy() // 10 + 20 * target + rng.integers(0, 5, n)
    return (VexoEDADecisionTree(frame.drop(columns="score"), values, build=False, min_samples=1000,
                                categorical=CATEGORICAL, continuous=[c for c in CONTINUOUS if c != "score"]),)


def python_search(tree):
    screen = _issue_screen.issue_column_scores
    _issue_screen.issue_column_scores = lambda *args: None
    try:
        return tree.find_best_split()
    finally:
        _issue_screen.issue_column_scores = screen


def screened_search(tree):
    return tree.find_best_split()


if __name__ == "__main__":
    sizes = [100_000, 1_000_000] + ([10_000_000] if "--large" in sys.argv else [])
    compare("EDA root split search (9 split features, ks_2samp)", sizes, root, python_search, screened_search,
            reference_limit=100_000, repeat=1)
    (tree,) = root(1_000_000)
    start = time.perf_counter()
    grown = VexoEDADecisionTree(tree.x, tree.y, min_samples=1000, max_depth=5, categorical=tree.categorical,
                                continuous=tree.continuous)
    summary = grown.get_demographic_summary()
    print(f"\none screened EDA tree, 1e6 rows, min_samples 1000, depth 5: {time.perf_counter() - start:.2f} s, "
          f"{len(summary)} summary rows")
