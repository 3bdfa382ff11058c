"""Hellinger distance with its permutation p-value: the counted test (two members: the exact tail probability and
one binomial count; more: the count-vector draws) against the shuffle loop, the two-member test kernel against its
Python reference, and the bias EDA pipeline that calls it for every node and split.

Run from the repository root: ``.venv/bin/python benchmarks/bench_hellinger.py``.  The reference of the first table
is the shuffle loop timed over 20 permutations and scaled to the 1000 of one call; that of the second the Python
reference timed over its first 2,000 tests and scaled to all of them.
"""

import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
from harness import checkout_when_built  # noqa: E402

checkout_when_built(ROOT)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from harness import best_time  # noqa: E402
from vexo_lanthor.kernels import hellinger as hellinger_kernel  # noqa: E402
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset  # noqa: E402
from vexo_lanthor.core.pipelines.eda_pipeline import (  # noqa: E402
    BiasEDAPipeline,
    _subset_distance_dist_reference,
    calculate_hellinger_distance,
    hellinger_distance,
)

REFERENCE_PERMUTATIONS = 20


def samples(n: int, k: int):
    rng = np.random.default_rng(n + k)
    parent = pd.Series(rng.integers(0, k, n))
    return parent, parent[rng.random(n) < 0.1]


def reference_call(parent, child):
    calculate_hellinger_distance(parent, child)
    _subset_distance_dist_reference(parent, child, calculate_hellinger_distance, REFERENCE_PERMUTATIONS)


def hellinger_rows():
    print("hellinger_distance (1000 permutations; child = 10% of the rows)")
    print(f"{'rows':>12} {'K':>3} {'reference s':>14} {'counted s':>14} {'ratio':>10}")
    for n in (10_000, 100_000, 1_000_000):
        for k in (2, 5):
            parent, child = samples(n, k)
            t_fast = best_time(lambda: hellinger_distance(parent, child))
            t_ref = best_time(lambda: reference_call(parent, child), repeat=1) * 1000 / REFERENCE_PERMUTATIONS
            print(f"{n:>12,} {k:>3} {t_ref:>14.4f} {t_fast:>14.6f} {t_ref / t_fast:>9.0f}x est.")


def two_member_tests(count: int, seed: int = 0):
    """Tests shaped like an EDA tree's: most subsets of a few rows, some of thousands, of a 20,000-row parent."""
    rng = np.random.default_rng(seed)
    n0 = np.full(count, 6000, dtype=np.int64)
    n1 = np.full(count, 14190, dtype=np.int64)
    lc = np.where(rng.random(count) < 0.9, rng.integers(1, 20, count), rng.integers(20, 20190, count))
    first = rng.binomial(lc, 0.3)
    # An observed count's distance (the array formula; ties with the subsets' own distances do not matter here).
    distance = np.sqrt((np.sqrt(6000 / 20190) - np.sqrt(first / lc)) ** 2 +
                       (np.sqrt(14190 / 20190) - np.sqrt((lc - first) / lc)) ** 2) / np.sqrt(2)
    return n0, n1, n0 + n1, lc, distance, rng.integers(0, 2**63 - 1, count, dtype=np.int64)


def two_member_kernel():
    print("\ntwo-member test (exact tail probability, 1000 Bernoulli trials): native batch against the Python "
          "reference")
    print(f"{'tests':>12} {'reference s':>14} {'native s':>12} {'ratio':>10}")
    for count in (10_000, 100_000, 1_000_000):
        arrays = two_member_tests(count)
        sample = min(count, 2000)
        start = time.perf_counter()
        for i in range(sample):
            hellinger_kernel.two_member_test_reference(*(int(a[i]) for a in arrays[:4]), float(arrays[4][i]),
                                                       int(arrays[5][i]), 1000)
        t_ref = (time.perf_counter() - start) * count / sample
        t_native = best_time(lambda: hellinger_kernel.two_member_tests(*arrays, 1000), repeat=2)
        print(f"{count:>12,} {t_ref:>14.2f} {t_native:>12.4f} {t_ref / t_native:>9.0f}x est.")


def eda_pipeline_time(n: int = 100_000, min_samples: int = 1000):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({
        "gender": rng.integers(0, 2, n), "age_group": rng.integers(0, 4, n), "employment": rng.integers(0, 3, n),
        "housing": rng.integers(0, 3, n), "region": rng.integers(0, 6, n)})
    target = pd.Series((rng.random(n) < 0.3 + 0.2 * (frame["gender"] == 1) * (frame["housing"] == 2)).astype(int))
    dataset = SimplePandasDataset(x_train=frame, y_train=target, target_name="approved",
                                  feature_names=list(frame.columns), categorical_features=list(frame.columns),
                                  continuous_features=[])
    start = time.perf_counter()
    pipeline = BiasEDAPipeline(dataset=dataset, min_samples=min_samples)
    pipeline.run()
    elapsed = time.perf_counter() - start
    print(f"\nBiasEDAPipeline, {n:,} rows x {frame.shape[1]} categorical features, min_samples {min_samples}: "
          f"{elapsed:.2f} s, {len(pipeline.get_EDA_summary())} segments")


if __name__ == "__main__":
    hellinger_rows()
    two_member_kernel()
    eda_pipeline_time()
