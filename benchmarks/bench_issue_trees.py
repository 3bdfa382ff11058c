"""Root split search of the proxy, correlation-difference and skew trees: the Python scorers against
the native screen, and one screened tree at 1e6 rows.

Run from the repository root: ``.venv/bin/python benchmarks/bench_issue_trees.py [--large]``.
10 mixed features (6 continuous, 3 categorical, the protected attribute);
``--large`` adds 1e7 rows (the Python path is then timed on 1e6 rows and scaled).
"""

import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
from harness import checkout_when_built  # noqa: E402

checkout_when_built(ROOT)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from harness import compare  # noqa: E402
from vexo_lanthor.core.algorithms.decisiontree import (  # noqa: E402
    CorrelationIssueDecisionTree,
    ProxyIssueDecisionTree,
    SkewIssueDecisionTree,
)
from vexo_lanthor.core.algorithms import _issue_screen  # noqa: E402

CONTINUOUS = ["age", "income", "balance", "tenure", "score", "debt"]
CATEGORICAL = ["colour", "region", "plan", "gender"]


def table(n: int):
    rng = np.random.default_rng(n)
    gender = rng.choice(["M", "F"], n)
    frame = pd.DataFrame({
        "age": rng.integers(18, 90, n), "income": np.round(rng.lognormal(10, 1, n), 2),
        "balance": np.round(rng.normal(0, 1000, n), 2), "tenure": rng.integers(0, 40, n),
        "score": rng.integers(300, 850, n), "debt": np.round(rng.random(n) * 5e4, 1),
        "colour": rng.choice(["red", "green", "blue"], n), "region": rng.integers(0, 12, n),
        "plan": rng.choice(["a", "b", "c", "d"], n), "gender": gender,
    })
    target = (rng.random(n) < 0.3 + 0.2 * (gender == "M") + 0.1 * (frame["age"].to_numpy() > 50)).astype(np.int64)
    return frame, target


KINDS = dict(categorical=CATEGORICAL, continuous=CONTINUOUS, protected="gender", privileged="M", unprivileged="F")


def roots(n: int):
    frame, target = table(n)
    protected = (frame["gender"] == "M").to_numpy().astype(np.int64)
    common = dict(build=False, min_samples=1000, **KINDS)
    return [
        ProxyIssueDecisionTree(frame, protected, score_feature="income", positive_class=1, negative_class=0, **common),
        CorrelationIssueDecisionTree(frame, target, score_feature="colour", positive_class=[1], negative_class=0,
                                     **common),
        SkewIssueDecisionTree(frame, target, positive_class=[1], negative_class=0, **common),
    ]


def python_search(trees):
    screen = _issue_screen.issue_column_scores
    _issue_screen.issue_column_scores = lambda *args: None
    try:
        return [tree.find_best_split() for tree in trees]
    finally:
        _issue_screen.issue_column_scores = screen


def screened_search(trees):
    return [tree.find_best_split() for tree in trees]


if __name__ == "__main__":
    sizes = [100_000, 1_000_000] + ([10_000_000] if "--large" in sys.argv else [])
    rows = compare("root split search, proxy + correlation + skew trees (10 features)", sizes,
                   lambda n: (roots(n),), python_search, screened_search, reference_limit=1_000_000, repeat=1)
    frame, target = table(1_000_000)
    start = time.perf_counter()
    tree = CorrelationIssueDecisionTree(frame, target, min_samples=1000, max_depth=5, score_feature="colour",
                                        positive_class=[1], negative_class=0, threshold=0.05, **KINDS)
    print(f"\none screened correlation tree, 1e6 rows, min_samples 1000, depth 5: "
          f"{time.perf_counter() - start:.2f} s, {len(tree.get_segments())} segments")
