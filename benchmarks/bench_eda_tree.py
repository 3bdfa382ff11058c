"""Root split search of the EDA segment tree (ks_2samp distance): the Python scorers against the
native screen; one screened tree at 1e6 rows; a whole tree on 1e6 rows x 20 features.

Run from the repository root: ``.venv/bin/python benchmarks/bench_eda_tree.py [--large] [--whole]``.
10 mixed features (6 continuous, 4 categorical); the target is an integer score.
Every Python candidate sorts all target values twice, so above 1e5 rows the
Python path is timed on 1e5 rows and scaled linearly ("est.", an underestimate).
``--large`` adds 1e7 rows.  The 20-feature tree (12 numeric, 8 text columns of 3 to 24
categories, depth 5, ``min_samples`` 1000) is grown with its large nodes' columns searched on
one thread and on several, and its demographic summary timed apart; ``--whole`` runs that
tree alone.  Then the same 20-feature tree on 1e4 and 1e5 rows (``--small`` runs that alone): a
small table's tree must not cost more than a larger one's (scipy's exact p-value, which
``ks_2samp`` takes for samples up to 10,000 values, is worked out only for the nodes and
comparisons whose p-value is read).
"""

import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
from harness import checkout_when_built  # noqa: E402

checkout_when_built(ROOT)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from bench_issue_trees import CATEGORICAL, CONTINUOUS, table  # noqa: E402
from harness import compare  # noqa: E402
from vexo_lanthor.core.algorithms.eda_decisiontree import VexoEDADecisionTree  # noqa: E402
from vexo_lanthor.core.algorithms import _issue_screen, _recursive_tree  # noqa: E402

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


def wide_table(n: int):
    """1e6 x 20: four kinds of numeric columns, eight text columns; the score depends on two of them."""
    rng = np.random.default_rng(7)
    columns = {}
    for i in range(12):
        kind = i % 4
        columns[f"c{i}"] = (rng.integers(0, 100, n) if kind == 0 else np.round(rng.normal(0, 1, n), 3) if kind == 1
                            else np.round(rng.lognormal(3, 1, n), 2) if kind == 2 else rng.integers(18, 90, n))
    for i in range(8):
        columns[f"k{i}"] = rng.choice([f"v{j}" for j in range(3 + 3 * i)], n)
    x = pd.DataFrame(columns)
    y = (x["c3"].to_numpy() // 10 + 5 * (x["k1"] == "v2").to_numpy() + rng.integers(0, 5, n)).astype(float)
    return x, y, [f"k{i}" for i in range(8)], [f"c{i}" for i in range(12)]


def whole_tree(n: int, threads: bool):
    x, y, categorical, continuous = wide_table(n)
    saved = _recursive_tree.PARALLEL_ROWS
    if not threads:
        _recursive_tree.PARALLEL_ROWS = n + 1
    try:
        start, cpu = time.perf_counter(), time.process_time()
        tree = VexoEDADecisionTree(x, y, min_samples=1000, max_depth=5, categorical=categorical,
                                   continuous=continuous)
        grown = time.perf_counter() - start
    finally:
        _recursive_tree.PARALLEL_ROWS = saved
    start = time.perf_counter()
    summary = tree.get_demographic_summary()
    return grown, time.perf_counter() - start, len(summary), time.process_time() - cpu


# What the whole tree at 1e6 rows x 20 features is measured against (a target, not a test).
TARGET_SECONDS = 5.0


def small_tables() -> None:
    print("\nthe 20-feature tree (depth 5, min_samples 1000) on a small table and a larger one")
    print(f"{'rows':>10} {'grow s':>9} {'summary s':>10} {'total s':>8}")
    totals = {}
    for n in (10_000, 100_000):
        grown, summary, _, _ = whole_tree(n, True)
        totals[n] = grown + summary
        print(f"{n:>10,} {grown:>9.2f} {summary:>10.2f} {totals[n]:>8.2f}")
    print(f"1e4 / 1e5 rows: {totals[10_000] / totals[100_000]:.2f} (below 1: the small table is faster)")


if __name__ == "__main__":
    if "--small" in sys.argv:
        small_tables()
        sys.exit()
    if "--whole" not in sys.argv:  # --whole: the 20-feature tree alone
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
    n = 1_000_000
    print(f"\nwhole EDA tree, {n:,} rows x 20 features, depth 5, min_samples 1000, on {len(os.sched_getaffinity(0))} "
          f"cores (target: under {TARGET_SECONDS:.0f} s)")
    # CPU seconds of the whole process (all threads) beside the wall times: on a shared machine
    # the one-thread CPU figure is the closer guide to an idle run's wall time.
    print(f"{'columns searched':>18} {'grow s':>9} {'summary s':>10} {'total s':>8} {'CPU s':>7} {'rows':>6}")
    serial = whole_tree(n, False)
    print(f"{'on one thread':>18} {serial[0]:>9.2f} {serial[1]:>10.2f} {serial[0] + serial[1]:>8.2f} "
          f"{serial[3]:>7.2f} {serial[2]:>6}")
    threaded = whole_tree(n, True)
    print(f"{'on several threads':>18} {threaded[0]:>9.2f} {threaded[1]:>10.2f} {threaded[0] + threaded[1]:>8.2f} "
          f"{threaded[3]:>7.2f} {threaded[2]:>6}")
    print(f"grow ratio one thread / several: {serial[0] / threaded[0]:.2f}x")
    best = min(serial[0] + serial[1], threaded[0] + threaded[1])
    print(f"measured {best:.2f} s against the target of {TARGET_SECONDS:.0f} s: "
          f"{best / TARGET_SECONDS:.2f}x the target ({'met' if best <= TARGET_SECONDS else 'not met'})")
    if "--whole" not in sys.argv:
        small_tables()
