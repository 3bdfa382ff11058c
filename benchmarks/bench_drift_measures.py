"""Time the share binning of the drift measures and the rank-biserial measure against their references.

Run from the repository root: ``.venv/bin/python benchmarks/bench_drift_measures.py``.
Items: numeric shares (bin codes plus a count, against numpy's sorting
``histogram``), categorical shares (one factorisation, against ``Counter``),
and ``rankbiserial`` (one sort of y, against a Mann-Whitney U per pair).
Prints sizes, times and ratios; never fails on a time.
"""

from __future__ import annotations

import sys
from collections import Counter
from itertools import chain
from pathlib import Path

import numpy as np
from scipy.stats import mannwhitneyu

from harness import checkout_when_built  # noqa: E402

checkout_when_built(Path(__file__).resolve().parent.parent)
sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import best_time  # noqa: E402

from vexo_lanthor.core.calculation_handlers import bin_codes, default_histogram_handler  # noqa: E402
from vexo_lanthor.core.measures.measures import rankbiserial  # noqa: E402

rng = np.random.default_rng(7)


def report(title: str, size: str, reference: float, ours: float) -> None:
    print(f"{title:<28} {size:>22}  reference {reference:8.4f}s  ours {ours:8.4f}s  ratio {reference / ours:6.1f}x")


def numeric_shares(n: int = 10_000_000) -> None:
    values = rng.normal(size=n)
    values[rng.integers(0, n, n // 100)] = np.nan
    edges = np.linspace(-3.0, 3.0, 15)

    def reference():
        return np.histogram(values, edges)[0] / len(values)

    def ours():
        return default_histogram_handler(values, [], breakpoints=edges)[0]

    assert reference().tolist() == ours().tolist()
    report("numeric shares", f"{n:.0e} values, 14 bins", best_time(reference, 2), best_time(ours, 2))
    report("  codes alone vs digitize", f"{n:.0e} values, 14 bins",
           best_time(lambda: np.digitize(values, edges), 2), best_time(lambda: bin_codes(values, edges), 2))


def categorical_shares(n: int = 10_000_000, categories: int = 1_000) -> None:
    expected = rng.integers(0, categories, n // 2)
    new = rng.integers(0, categories, n // 2)

    def reference():
        # The plain counting of both samples over the categories in first-occurrence order.
        expected_counter, new_counter = Counter(expected.tolist()), Counter(new.tolist())
        order = list(Counter(chain(expected.tolist(), new.tolist())))
        return ([expected_counter.get(c, 0) / len(expected) for c in order],
                [new_counter.get(c, 0) / len(new) for c in order])

    def ours():
        return default_histogram_handler(expected, new, is_categorical=True)

    assert reference() == ours()
    report("categorical shares", f"{n:.0e} values, {categories} cats", best_time(reference, 1), best_time(ours, 2))


def rank_biserial(n: int = 1_000_000, categories: int = 20) -> None:
    x = rng.integers(0, categories, n)
    y = rng.integers(0, 1000, n).astype(float)

    def reference():
        groups = [y[x == c] for c in dict.fromkeys(x.tolist())]
        values = []
        for i, a in enumerate(groups):
            for b in groups[i + 1:]:
                values.append(2 * mannwhitneyu(a, b).statistic / (len(a) * len(b)) - 1)
        pick = values[0]
        for value in values[1:]:
            if abs(value) > abs(pick):
                pick = value
        return pick

    def ours():
        return rankbiserial(x, y).value

    assert abs(reference() - ours()) < 1e-12
    report("rankbiserial", f"{n:.0e} rows, {categories} cats", best_time(reference, 1), best_time(ours, 2))


if __name__ == "__main__":
    numeric_shares()
    categorical_shares()
    rank_biserial()
