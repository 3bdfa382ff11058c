"""The split sweep: node quantiles, slot counts and first rows against numpy, one node's search, a depth-3 tree;
the Kolmogorov-Smirnov band count against its numpy reference and against scipy's exact p-value of the same sides.

Run from the repository root: ``.venv/bin/python benchmarks/bench_sweep.py``
(the tree target is stated for two cores: ``taskset -c 0,1 .venv/bin/python
benchmarks/bench_sweep.py``).  The working tree's package is used when its
native core is built in place, else the installed one; without the sweep area the numpy references run.
Prints times and ratios; never fails on one.
"""

import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
from harness import checkout_when_built  # noqa: E402

checkout_when_built(ROOT)
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from harness import best_time, compare  # noqa: E402
from support.trees import positive_share_tree  # noqa: E402
from vexo_lanthor.core.algorithms.abstract_decision_tree import TreeNode  # noqa: E402
from vexo_lanthor.kernels import sweep  # noqa: E402

FEATURES = 20


def table(n: int, features: int = FEATURES, seed: int = 0):
    """Normal features; the error flag depends on two of them, so the tree has something to find."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame(rng.normal(size=(n, features)), columns=[f"f{i}" for i in range(features)])
    risk = 0.1 + 0.5 * ((x["f0"] > 1.0) & (x["f3"] < 0.0))
    errors = (rng.random(n) < risk).astype(np.int64)
    return x, errors


def quantile_args(n: int):
    rng = np.random.default_rng(n)
    columns = rng.normal(size=(FEATURES, n))
    rows = np.flatnonzero(rng.random(n) < 0.9).astype(np.int64)
    _, grid = sweep.quantile_grid(len(rows), 2)
    return columns, rows, grid


def slot_args(n: int):
    columns, rows, grid = quantile_args(n)
    candidates, _ = sweep.node_quantiles_reference(columns, rows, grid)
    counts = np.full(FEATURES, candidates.shape[1])
    payload = np.random.default_rng(1).integers(0, 2, len(rows)).astype(np.int32)
    return columns, rows, candidates, counts, payload, 2


def first_args(n: int):
    rng = np.random.default_rng(n)
    return rng.integers(0, 8, n).astype(np.int32), rng.integers(0, 2, n).astype(np.int32), 8, 2


def one_node(n: int):
    x, errors = table(n)
    swept = positive_share_tree(x, errors, continuous=list(x.columns), categorical=[""])
    swept.categorical = []
    root = TreeNode(x_mask=np.ones(n, dtype=bool))
    t_sweep = best_time(lambda: swept.find_best_split(root), repeat=3)
    # The candidate-by-candidate search on two of the twenty features, scaled.
    part = 2
    plain = positive_share_tree(x[x.columns[:part]], errors, use_sweep=False, continuous=list(x.columns[:part]),
                                categorical=[""])
    plain.categorical = []
    start = time.perf_counter()
    plain.find_best_split(root)
    t_plain = (time.perf_counter() - start) * FEATURES / part
    print(f"\nOne node, {n:,} rows x {FEATURES} continuous features, K = 2")
    print(f"  candidate by candidate: {t_plain:10.3f} s (est. from {part} features)")
    print(f"  sweep:                  {t_sweep:10.3f} s   ratio {t_plain / t_sweep:7.1f}x")


def depth_three_tree(n: int):
    x, errors = table(n)
    tree = positive_share_tree(x, errors, continuous=list(x.columns), categorical=[""], max_depth=3,
                               find_most_granular=True, threshold=0.3)
    tree.categorical = []
    start = time.perf_counter()
    tree.build_decision_tree()
    elapsed = time.perf_counter() - start
    segments = tree.get_segments()
    print(f"\nDepth-3 tree (find_most_granular), {n:,} rows x {FEATURES} features: build {elapsed:.3f} s, "
          f"{len(tree.nodes)} nodes, {len(segments)} segments above 0.3")
    for rule, summary in list(segments.items())[:3]:
        print(f"  {rule:<40} error rate {summary.score:.3f} on {summary.number_of_samples:,} rows")


def band_args(n: int):
    """Four sides of about ``n`` rows a sample, at statistics of p-values from some 0.3 to 1e-30."""
    m = np.array([n, n - 44, n + 56, n - 7], dtype=np.int64)
    sizes = np.array([n - 56, n, n - 13, n + 3], dtype=np.int64)
    d = np.array([1.0, 2.0, 4.0, 8.0]) * 0.7 / np.sqrt(n)
    lcm = m // np.gcd(m, sizes) * sizes
    return m, sizes, np.round(d * lcm).astype(np.int64)


def scipy_exact(m, n, h):
    from scipy.stats._stats_py import _ks_2samp_prob

    lcm = m // np.gcd(m, n) * n
    return [_ks_2samp_prob(v / w, a, b, "exact", 10**9, "two-sided") for a, b, v, w in zip(m, n, h, lcm)]


if __name__ == "__main__":
    print(f"cores available: {len(os.sched_getaffinity(0))}, native sweep built: {sweep.NATIVE_AVAILABLE}")
    compare(f"node_quantiles, {FEATURES} features, 90% of the rows in the node", [10**5, 10**6], quantile_args,
            sweep.node_quantiles_reference, sweep.node_quantiles)
    compare(f"slot_counts, {FEATURES} features, 99 candidates, K = 2", [10**5, 10**6], slot_args,
            sweep.slot_counts_reference, sweep.slot_counts)
    # The first-rows reference looks every (candidate, code, side) up on its own: timed on 10**4 rows, scaled.
    compare(f"slot_first_rows, {FEATURES} features, 99 candidates, K = 2", [10**5, 10**6], slot_args,
            sweep.slot_first_rows_reference, sweep.slot_first_rows, reference_limit=10**4, repeat=1)
    compare(f"slot_first_rows against slot_counts (the first rows' own cost), {FEATURES} features", [10**5, 10**6],
            slot_args, sweep.slot_counts, sweep.slot_first_rows)
    compare("first_rows, 8 slots x 2 codes (reference: a stable sort)", [10**5, 10**6], first_args,
            sweep.first_rows_reference, sweep.first_rows)
    compare("ks_band_outside, 4 sides, rows a sample (reference: numpy a diagonal)", [10**3, 10**4], band_args,
            sweep.ks_band_outside_reference, sweep.ks_band_outside, repeat=1)
    compare("ks_band_outside, 4 sides, rows a sample (reference: scipy's exact p-value)", [10**3, 10**4, 3 * 10**4],
            band_args, scipy_exact, sweep.ks_band_outside, repeat=1)
    one_node(10**6)
    depth_three_tree(10**6)
