"""A depth-3 error-rate segment tree against SliceLine on the same data, with both times.

SliceLine (Sagadeeva and Boehm, SIGMOD 2021), written here from the paper:
features are cut into 10 quantile bins and one-hot encoded in a sparse
matrix; a slice is a conjunction of bins of distinct features, scored
a (e_S / e - 1) - (1 - a) (n / |S| - 1) with e_S the slice's mean error and
e the overall one; the lattice is searched level by level, candidates of
level k joining two slices of level k-1 that share k-2 predicates, pruned by
minimum size and by an upper bound of their score against the current
top-k.  Error = prediction != label; level 3, a = 0.95, top 4.

This SliceLine is the benchmark's own, not the sliceline package: the output says so, and its
ratio compares the two searches at equal rows (not the tree on ten times the package's rows).

Run from the repository root: ``.venv/bin/python benchmarks/bench_tree_vs_sliceline.py [rows]``.
Prints times only; never fails on one.
"""

import itertools
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
from harness import checkout_when_built  # noqa: E402

checkout_when_built(ROOT)
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

from bench_sweep import table  # noqa: E402
from support.trees import positive_share_tree  # noqa: E402

ALPHA = 0.95
TOP_K = 4
LEVELS = 3
BINS = 10
CHUNK = 256


def one_hot_bins(x):
    """(sparse n x (features * BINS) one-hot matrix, feature of each column)."""
    n, m = x.shape
    codes = np.empty((n, m), dtype=np.int64)
    for j in range(m):
        edges = np.quantile(x[:, j], np.linspace(0, 1, BINS + 1)[1:-1])
        codes[:, j] = np.searchsorted(edges, x[:, j], side="right") + j * BINS
    rows = np.repeat(np.arange(n), m)
    matrix = sp.csr_matrix((np.ones(n * m, dtype=np.float64), (rows, codes.ravel())), shape=(n, m * BINS))
    return matrix, np.repeat(np.arange(m), BINS)


def scores(size, errors, n, mean_error):
    with np.errstate(divide="ignore", invalid="ignore"):
        return ALPHA * ((errors / size) / mean_error - 1) - (1 - ALPHA) * (n / size - 1)


def upper_bounds(size_ub, error_ub, max_error_ub, sigma, n, mean_error):
    """The largest score a slice within these bounds can reach, tried at the sizes where the bound can peak."""
    best = np.full(len(size_ub), -np.inf)
    for size in (np.full(len(size_ub), sigma), np.maximum(error_ub / np.maximum(max_error_ub, 1e-12), sigma), size_ub):
        size = np.minimum(size, size_ub)
        reach = np.minimum(size * max_error_ub, error_ub)
        best = np.maximum(best, np.where(size >= sigma, scores(size, reach, n, mean_error), -np.inf))
    return best


def evaluate(matrix_csc, errors, slices, level):
    """Size, error sum and max error of each slice (a tuple of columns)."""
    n_cols = matrix_csc.shape[1]
    sizes, error_sums, max_errors = [], [], []
    for start in range(0, len(slices), CHUNK):
        chunk = slices[start:start + CHUNK]
        indicator = sp.csr_matrix((np.ones(len(chunk) * level), (np.repeat(np.arange(len(chunk)), level),
                                                                 np.concatenate(chunk))), shape=(len(chunk), n_cols))
        member = (matrix_csc @ indicator.T).tocsc()
        member.data = (member.data == level).astype(np.float64)
        member.eliminate_zeros()
        sizes.append(np.asarray(member.sum(axis=0)).ravel())
        error_sums.append(member.T @ errors)
        max_errors.append(np.asarray(member.multiply(errors[:, None]).max(axis=0).todense()).ravel())
    return np.concatenate(sizes), np.concatenate(error_sums), np.concatenate(max_errors)


def sliceline(x, errors):
    n = len(errors)
    mean_error = errors.mean()
    sigma = max(n / 100, 1)
    matrix, feature_of = one_hot_bins(x)
    matrix_csc = matrix.tocsc()
    top: list[tuple[float, tuple]] = []

    def offer(found_slices, size, err, max_err):
        score = scores(size, err, n, mean_error)
        for s, sl, ss in zip(score, found_slices, size):
            if ss >= sigma and s > 0:
                top.append((float(s), sl))
        top.sort(key=lambda item: -item[0])
        del top[TOP_K:]

    size = np.asarray(matrix.sum(axis=0)).ravel()
    err = matrix.T @ errors
    max_err = (err > 0).astype(np.float64)
    level_slices = [(j,) for j in range(matrix.shape[1])]
    offer(level_slices, size, err, max_err)
    keep = (size >= sigma) & (err > 0)
    current = {sl: (s, e, m) for sl, s, e, m, k in zip(level_slices, size, err, max_err, keep) if k}
    for level in range(2, LEVELS + 1):
        threshold = top[-1][0] if len(top) == TOP_K else 0.0
        candidates = {}
        items = sorted(current)
        for a, b in itertools.combinations(items, 2):
            union = tuple(sorted(set(a) | set(b)))
            if len(union) != level or len({feature_of[c] for c in union}) != level or union in candidates:
                continue
            parents = (current[a], current[b])
            candidates[union] = tuple(min(p[i] for p in parents) for i in range(3))
        if not candidates:
            break
        slices = list(candidates)
        size_ub, err_ub, max_ub = (np.array([candidates[s][i] for s in slices]) for i in range(3))
        bound = upper_bounds(size_ub, err_ub, max_ub, sigma, n, mean_error)
        slices = [s for s, b in zip(slices, bound) if b > threshold]
        if not slices:
            break
        size, err, max_err = evaluate(matrix_csc, errors, [np.array(s) for s in slices], level)
        offer(slices, size, err, max_err)
        keep = (size >= sigma) & (err > 0)
        current = {sl: (s, e, m) for sl, s, e, m, k in zip(slices, size, err, max_err, keep) if k}
        print(f"    SliceLine level {level}: {len(slices):,} candidates evaluated after pruning")
    return [(score, [f"f{feature_of[c]} bin {c % BINS}" for c in sl]) for score, sl in top]


if __name__ == "__main__":
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10**6
    frame, errors = table(n)
    errors = np.asarray(errors)
    print(f"{n:,} rows x {frame.shape[1]} features, error rate {errors.mean():.3f}")
    start = time.perf_counter()
    tree = positive_share_tree(frame, errors, continuous=list(frame.columns), categorical=[""], max_depth=3,
                               find_most_granular=True, threshold=float(errors.mean()), min_samples=n // 100)
    tree.categorical = []
    tree.build_decision_tree()
    segments = sorted(tree.get_segments().items(), key=lambda item: -item[1].score)[:TOP_K]
    t_tree = time.perf_counter() - start
    print(f"  segment tree (depth 3, segments of at least {n // 100:,} rows, as SliceLine's minimum): {t_tree:8.3f} s")
    for rule, summary in segments:
        print(f"    {summary.score:.3f} on {summary.number_of_samples:>8,} rows  {rule}")
    start = time.perf_counter()
    found = sliceline(frame.to_numpy(), errors.astype(np.float64))
    t_slice = time.perf_counter() - start
    print(f"  SliceLine (level {LEVELS}, a = {ALPHA}, top {TOP_K}): {t_slice:8.3f} s")
    for score, predicates in found:
        print(f"    score {score:.3f}  {' and '.join(predicates)}")
    print(f"  ratio SliceLine / tree at equal rows: {t_slice / t_tree:.1f}x")
    print("  (SliceLine here is this benchmark's own implementation from the paper, not the sliceline package; "
          "the package is not timed)")
