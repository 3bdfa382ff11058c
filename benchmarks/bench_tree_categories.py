"""High-cardinality categories in the issue trees and the EDA tree: the per-category path (every
category of a column compared with the whole node, every child cut by a table-long mask) against
one factorise per node with the category sides scored from one pass.

Run from the repository root: ``.venv/bin/python benchmarks/bench_tree_categories.py [--quick]``.
1e5 rows; an id-like text column of K categories beside two numeric and two low-cardinality
columns; ``min_samples`` 100.  "unique" gives every row its own category (K = rows); "drawn"
draws each row's category from K labels (about 63 % of them occur).  The per-category path is
quadratic in K (the EDA tree's measures every category against all rows), so it is compared at
K = 500 and 2,000 (the EDA tree at 500 only) on trees grown to depth 1 (the root's search and
its children); the 1e5 categories are timed on the one-pass path at depth 3.  CPU seconds of
the process (all threads) are printed beside the wall times: on a shared machine they are the
closer guide to an idle run.

With ``--scan`` (or alone with ``--scan-only``) the bias root-cause scan a user calls first,
``scan_bias_metrics_rca()`` with its defaults, on 1e6 rows: a column of 2,000 levels declared
categorical (text codes, and days held as instants) against the same levels declared continuous
(target: within 5x).  The store is a throw-away SQLite file.
"""

import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
from harness import checkout_when_built  # noqa: E402

checkout_when_built(ROOT)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from vexo_lanthor.core.algorithms import _issue_screen, _recursive_tree  # noqa: E402
from vexo_lanthor.core.algorithms.decisiontree import (  # noqa: E402
    CorrelationIssueDecisionTree,
    ProxyIssueDecisionTree,
    SkewIssueDecisionTree,
)
from vexo_lanthor.core.algorithms.eda_decisiontree import VexoEDADecisionTree  # noqa: E402

ROWS = 100_000
KINDS = dict(categorical=["account", "colour", "gender"], continuous=["age", "income"])
GROUPS = dict(protected="gender", privileged="M", unprivileged="F")


def table(k: int, drawn: bool):
    rng = np.random.default_rng(k)
    labels = np.array([f"acct-{i:06d}" for i in range(k)], dtype=object)
    account = labels[rng.integers(0, k, ROWS)] if drawn else labels[rng.permutation(ROWS) % k]
    gender = rng.choice(["M", "F"], ROWS)
    frame = pd.DataFrame({"age": rng.integers(18, 90, ROWS), "income": np.round(rng.lognormal(10, 1, ROWS), 2),
                          "account": account, "colour": rng.choice(["red", "green", "blue"], ROWS),
                          "gender": gender})
    target = (rng.random(ROWS) < 0.3 + 0.2 * (gender == "M")).astype(np.int64)
    return frame, target


def grow(family: str, frame: pd.DataFrame, target: np.ndarray, depth: int = 3):
    common = dict(min_samples=100, max_depth=depth, **KINDS)
    if family == "skew":
        return SkewIssueDecisionTree(frame, target, threshold=0.9, positive_class=[1], negative_class=0, **GROUPS,
                                     **common)
    if family == "proxy":
        return ProxyIssueDecisionTree(frame, target, score_feature="income", threshold=0.9, positive_class=1,
                                      negative_class=0, **GROUPS, **common)
    if family == "correlation":
        return CorrelationIssueDecisionTree(frame, target, score_feature="colour", threshold=0.9,
                                            positive_class=[1], negative_class=0, **GROUPS, **common)
    scores = frame["age"].to_numpy() // 10 + 3 * target
    return VexoEDADecisionTree(frame, scores, **common)


def nodes(tree) -> int:
    count, stack = 0, [tree]
    while stack:
        node = stack.pop()
        count += 1
        stack.extend(node.children)
    return count


def timed(family: str, frame, target, per_category: bool, depth: int = 3) -> tuple[float, int, float]:
    saved = _issue_screen.issue_column_scores, _recursive_tree.category_split
    if per_category:
        _issue_screen.issue_column_scores = lambda *args: None
        _recursive_tree.category_split = lambda *args: None
    try:
        start, cpu = time.perf_counter(), time.process_time()
        tree = grow(family, frame, target, depth)
        return time.perf_counter() - start, nodes(tree), time.process_time() - cpu
    finally:
        _issue_screen.issue_column_scores, _recursive_tree.category_split = saved


SCAN_ROWS = 1_000_000
SCAN_LEVELS = 2_000


def scan_seconds(levels_as: str) -> tuple[float, int]:
    """Seconds of ``scan_bias_metrics_rca()`` on SCAN_ROWS rows whose column "c" holds SCAN_LEVELS levels: as
    text or instants declared categorical ("text", "instant"), or as numbers declared continuous ("continuous")."""
    import os
    import tempfile
    import warnings

    folder = tempfile.mkdtemp(prefix="bench-tree-categories-")
    os.environ["VEXO_LANTHOR_DSN"] = f"sqlite:///{folder}/store.db"
    from vexo_lanthor.core.biasparams import BiasParams
    from vexo_lanthor.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
    from vexo_lanthor.core.projects import Project

    rng = np.random.default_rng(0)
    code = rng.integers(0, SCAN_LEVELS, SCAN_ROWS)
    frame = pd.DataFrame({"x": rng.integers(0, 10_000, SCAN_ROWS) / 8, "g": rng.choice(["a", "b"], SCAN_ROWS)})
    if levels_as == "text":
        frame["c"] = np.array([f"L{i:05d}" for i in range(SCAN_LEVELS)], dtype=object)[code]
    elif levels_as == "instant":
        frame["c"] = pd.Timestamp("2020-01-01") + pd.to_timedelta(code, unit="D")
    else:
        frame["c"] = code.astype(float) + 0.5
    frame["y"] = (rng.random(SCAN_ROWS) < 0.3 + 0.3 * (code % 7 == 0)).astype(int)
    frame["p"] = (rng.random(SCAN_ROWS) < 0.4 + 0.3 * (code % 5 == 0) * (frame["g"] == "a")).astype(int)
    kinds = dict(cat_features=["c"], cont_features=["x"]) if levels_as != "continuous" else \
        dict(cat_features=[], cont_features=["x", "c"])
    cut = SCAN_ROWS * 2 // 3

    def dataset(name: str):
        return BiasDatasetBuilder.from_split_dataframes(
            training=frame.iloc[:cut].reset_index(drop=True), validation=frame.iloc[cut:].reset_index(drop=True),
            target_feature="y", prediction_feature="p", protected_feature="g", dataset_name=name, **kinds).build()

    bias = BiasParams(protected="g", privileged=["a"], unprivileged=["b"], positive_outcome_label=1,
                      negative_outcome_label=0)
    snapshot = Project(f"bench-categories-{levels_as}").snapshots.create(
        name=levels_as, dataset=dataset("base"), comparison_dataset=dataset("comparison"), model=None,
        bias_params=bias)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        start = time.perf_counter()
        segments, _, _ = snapshot.scan_bias_metrics_rca()
        return time.perf_counter() - start, len(segments)


def main_scan() -> None:
    print(f"\nscan_bias_metrics_rca() on {SCAN_ROWS:,} rows, a column of {SCAN_LEVELS:,} levels (target: a "
          f"category within 5x the continuous column)")
    print(f"{'column':>24} {'s':>8} {'ratio':>7} {'segments':>9}")
    baseline, count = scan_seconds("continuous")
    print(f"{'continuous':>24} {baseline:8.2f} {1:7.2f} {count:>9,}", flush=True)
    for levels_as in ("text", "instant"):
        took, count = scan_seconds(levels_as)
        print(f"{levels_as + ' categorical':>24} {took:8.2f} {took / baseline:7.2f} {count:>9,}", flush=True)


if __name__ == "__main__":
    if "--scan-only" in sys.argv:
        main_scan()
        sys.exit(0)
    quick = "--quick" in sys.argv
    families = ["skew", "proxy", "correlation", "eda"]
    compared = [500] if quick else [500, 2_000]
    print(f"\n{ROWS:,} rows, depth 1, min_samples 100: per-category path against one pass per node")
    print(f"{'tree':>12} {'K':>8} {'layout':>7} {'per-category s':>15} {'one pass s':>11} {'ratio':>8} "
          f"{'one pass CPU s':>15} {'nodes':>7}")
    for k in compared:
        frame, target = table(k, drawn=True)
        for family in families:
            native, count, cpu = timed(family, frame, target, False, depth=1)
            if family == "eda" and k > 500:
                # The per-category EDA search took over 8 minutes at K = 500 on a loaded machine.
                print(f"{family:>12} {k:>8,} {'drawn':>7} {'not run':>15} {native:>11.2f} {'':>8} {cpu:>15.2f} "
                      f"{count:>7,}", flush=True)
                continue
            reference, _, _ = timed(family, frame, target, True, depth=1)
            print(f"{family:>12} {k:>8,} {'drawn':>7} {reference:>15.2f} {native:>11.2f} {reference / native:>7.1f}x "
                  f"{cpu:>15.2f} {count:>7,}", flush=True)
    print(f"\n{ROWS:,} rows and {ROWS:,} categories, depth 3 (target: each tree under 10 s)")
    print(f"{'tree':>12} {'layout':>7} {'categories':>11} {'one pass s':>11} {'CPU s':>7} {'nodes':>7}")
    for drawn in (False, True):
        frame, target = table(ROWS, drawn)
        present = frame["account"].nunique()
        for family in families:
            native, count, cpu = timed(family, frame, target, False)
            print(f"{family:>12} {'drawn' if drawn else 'unique':>7} {present:>11,} {native:>11.2f} {cpu:>7.2f} "
                  f"{count:>7,}", flush=True)
    if "--scan" in sys.argv:
        main_scan()
