"""Per-(bin, code) row counts, the counted group comparison, and the diversity metrics' identity.

Run from the repository root: ``.venv/bin/python benchmarks/bench_counts.py``
(the working tree's package is used when its native core is built in place, else the installed one).
"""

import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
from harness import checkout_when_built  # noqa: E402

checkout_when_built(ROOT)
sys.path.insert(0, str(ROOT / "tests"))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from harness import best_time, compare  # noqa: E402
from support.diversity_reference import intra_list_similarity_pairwise, personalisation_pairwise  # noqa: E402
from vexo_lanthor.core.metrics import metrics as comparison  # noqa: E402
from vexo_lanthor.core.metrics.bias import demographic_parity, equal_opportunity  # noqa: E402
from vexo_lanthor.core.metrics.recommender import intra_list_similarity, personalisation  # noqa: E402
from vexo_lanthor.kernels import counts  # noqa: E402


def code_args(n: int):
    rng = np.random.default_rng(n)
    return rng.integers(0, 100, n, dtype=np.int32), rng.integers(0, 32, n, dtype=np.int32), 100, 32


def below_args(n: int):
    """Rows of ten shares of a few levels, as the concept-drift tree's target distributions mostly are."""
    rng = np.random.default_rng(n)
    p, q = (rng.integers(0, 3, (n, 10)).astype(float) for _ in range(2))
    return p / np.maximum(p.sum(axis=1, keepdims=True), 1.0), q / np.maximum(q.sum(axis=1, keepdims=True), 1.0)


def row_args(n: int):
    """Rows of twenty shares of a few levels (pairs of target distributions), most of them repeated."""
    rng = np.random.default_rng(n)
    levels = rng.integers(0, 3, (max(n // 20, 1), 20)).astype(float) / 4
    return (levels[rng.integers(0, len(levels), n)],)


def entry_args(n: int):
    """Entries of ten target classes of a node's category sides, a few rows each, as a name's categories hold them."""
    rng = np.random.default_rng(n)
    base, comparison = (rng.choice([0, 0, 0, 1, 2], (n, 10)) for _ in range(2))
    side = np.sort(rng.integers(0, max(n // 2, 1), n))
    rows = [np.bincount(side, weights=counts.sum(axis=1), minlength=max(n // 2, 1)).astype(np.int64) + 3000
            for counts in (base, comparison)]
    return base, comparison, side, *rows


def largest_args(n: int):
    """Sides of 57 feature classes, two of them their own, over 8 rows of default distances."""
    rng = np.random.default_rng(n)
    n_classes = 57
    entry_side = np.repeat(np.arange(n), 2)
    first = rng.integers(0, n_classes - 1, n)
    second = first + 1 + rng.integers(0, n_classes - 1 - first)
    entry_class = np.stack([first, second], axis=1).reshape(-1)
    values, positions = rng.random((8, n_classes)), np.arange(n_classes)
    return (values, positions, rng.integers(0, 8, n), entry_side, entry_class, rng.random(2 * n),
            rng.random(2 * n) < 0.8)


def _largest_native(values, positions, *rest):
    return counts.sparse_largest(values, positions, counts.top_positions(values, positions, 8), *rest)


def category_args(n: int):
    """A node's rows in both tables, half of them on one of n category sides, over 10 target and 57 feature
    classes."""
    rng = np.random.default_rng(n)
    rows = 2 * n
    tables = [(np.where(rng.random(rows) < 0.5, rng.integers(0, n, rows), -1), rng.integers(0, 570, rows))
              for _ in range(2)]
    nodes = [np.bincount(codes, minlength=570).reshape(10, 57) for _, codes in tables]
    return (*tables[0], *tables[1], n, *nodes)


def diff_args(n: int):
    rng = np.random.default_rng(n)
    label = rng.integers(0, 2, n)
    pred = np.where(rng.random(n) < 0.8, label, 1 - label)
    protected = rng.choice(np.array(["f", "m", "x"], dtype=object), n)
    return (pred, label, protected, None, ["m"], ["f", "x"], 1, 0)


def by_calls(metric):
    return lambda *args: comparison._group_values_by_calls(metric, *args)


def by_counts(metric):
    return lambda *args: comparison._group_values_by_counts(metric, *args)


def recommendations(n_users: int, per_user: int = 5, n_items: int = 200, n_features: int = 8):
    """``per_user`` scored items for each user (rows shuffled), item features uniform in [0, 1)."""
    rng = np.random.default_rng(n_users)
    rows = n_users * per_user
    pred = pd.DataFrame({"user_id": np.repeat(np.arange(n_users), per_user), "item_id": rng.integers(0, n_items, rows),
                         "score": rng.random(rows)}).sample(frac=1.0, random_state=0)
    meta = pd.DataFrame(rng.random((n_items, n_features)), columns=[f"f{i}" for i in range(n_features)])
    meta.insert(0, "item_id", np.arange(n_items))
    return pred, meta


if __name__ == "__main__":
    print(f"cores: {os.cpu_count()}, native kernel built: {counts.NATIVE_AVAILABLE}")
    args = code_args(10**6)
    assert np.array_equal(counts.count_codes(*args), counts.count_codes_reference(*args))
    compare("count_codes: rows x 100 bins x 32 codes", [10**5, 10**6, 10**7], code_args,
            counts.count_codes_reference, counts.count_codes)

    args = below_args(10**4)
    assert all(np.array_equal(a, b) for a, b in zip(counts.sorted_below(*args), counts.sorted_below_reference(*args)))
    compare("sorted_below: pairs of rows of 10 merged and counted", [10**3, 10**4, 10**5], below_args,
            counts.sorted_below_reference, counts.sorted_below)

    compare("earth_mover_terms: pairs of rows of 10, their weights and gaps", [10**3, 10**4, 10**5], below_args,
            counts.earth_mover_terms_reference, counts.earth_mover_terms)

    args = row_args(10**4)
    assert all(np.array_equal(a, b) for a, b in zip(counts.distinct_rows(*args), counts.distinct_rows_reference(*args)))
    compare("distinct_rows: rows of 20 grouped by their bits", [10**3, 10**4, 10**5], row_args,
            counts.distinct_rows_reference, counts.distinct_rows)

    compare("entry_columns: entries of 10 target classes sorted by kind and laid out", [10**3, 10**4, 10**5],
            entry_args, counts.entry_columns_reference, counts.entry_columns)
    compare("sparse_largest: sides of 57 classes, two their own, each one's largest distance", [10**3, 10**4, 10**5],
            largest_args, counts.sparse_largest_reference, _largest_native)
    compare("category_entries: a node's rows grouped by category side and class", [10**3, 10**4, 10**5],
            category_args, counts.category_entries_reference, counts.category_entries)

    for metric in (demographic_parity, equal_opportunity):
        compare(f"metric_diff groups of {metric.__name__}: two calls vs one count", [10**5, 10**6], diff_args,
                by_calls(metric), by_counts(metric))

    print("\ndiversity metrics: pairwise (users x users, one matrix per user) vs sums of normalised rows")
    print(f"{'metric':>24} {'users':>6} {'rows':>7} {'pairwise s':>11} {'identity s':>11} {'ratio':>8} {'|diff|':>8}")
    for name, fast, pairwise in (("personalisation", personalisation, personalisation_pairwise),
                                 ("intra_list_similarity", intra_list_similarity, intra_list_similarity_pairwise)):
        for per_user in (3, 5, 10):
            pred, meta = recommendations(5000, per_user)
            got = fast(pred=pred, item_metadata=meta).value
            expected = pairwise(pred, meta)
            t_fast = best_time(lambda: fast(pred=pred, item_metadata=meta), 3)
            t_pair = best_time(lambda: pairwise(pred, meta), 1)
            print(f"{name:>24} {5000:>6} {len(pred):>7} {t_pair:>11.4f} {t_fast:>11.4f} {t_pair / t_fast:>7.1f}x "
                  f"{abs(got - expected):>8.1e}")
