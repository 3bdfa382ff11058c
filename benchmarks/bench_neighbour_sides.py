"""Every candidate's two side values of a group from its neighbour lists (``side_scores``): the numpy form against
the native pass, over one group of a node's rows, thresholds and categories.

Run from the repository root: ``.venv/bin/python -P benchmarks/bench_neighbour_sides.py``.  Prints the rows, the
list width, the candidates, the seconds of both forms and their ratio (reference / native).  Never fails on a time.
"""

import time

import numpy as np

from vexo_lanthor.kernels.neighbours import nearest_rows, side_scores, side_scores_reference

K = 10


def case(rows: int, count: int, categorical: bool, seed: int = 0) -> tuple:
    rng = np.random.default_rng(seed)
    points = rng.normal(size=(rows, 6))
    pred = rng.integers(0, 2, rows).astype(np.float64)
    member = rng.random(rows) < 0.5
    members = np.flatnonzero(member)
    lists = np.zeros((rows, min(8 * K, len(members))), dtype=np.int64)
    lists[members] = members[nearest_rows(points[members], lists.shape[1])[0]]
    if categorical:
        times = rng.integers(0, count + 1, rows)
    else:
        thresholds = np.quantile(points[:, 0], np.arange(1, count + 1) / (count + 1))
        times = np.searchsorted(thresholds, points[:, 0])
    return (points, pred, np.rint(pred * K).astype(np.int64), lists, np.rint(pred[lists]).astype(np.int64), member,
            times.astype(np.int32), count, K, categorical, 50_000_000, np.ones((2, count), dtype=np.uint8))


def best(work, repeats: int) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    print(f"{'kind':<11} {'rows':>6} {'width':>6} {'candidates':>10} {'reference s':>12} {'native s':>10} {'ratio':>8}")
    for categorical in (False, True):
        for rows, count in ((300, 24), (1200, 49), (5000, 99)):
            arguments = case(rows, 4 if categorical else count, categorical)
            native = best(lambda: side_scores(*arguments), 5)
            reference = best(lambda: side_scores_reference(*arguments), 1)
            assert np.array_equal(side_scores(*arguments)[0], side_scores_reference(*arguments)[0], equal_nan=True)
            kind = "categories" if categorical else "thresholds"
            print(f"{kind:<11} {rows:>6,} {arguments[3].shape[1]:>6} {arguments[7]:>10} {reference:>12.4f} "
                  f"{native:>10.5f} {reference / native:>8.1f}", flush=True)


if __name__ == "__main__":
    main()
