"""``scan_drift_metrics_rca()`` with its default measures (psi, Jensen-Shannon, Kolmogorov-Smirnov) against the same
scan with psi alone, on pandas snapshots: a 3-feature table at 1e3, 1e4 and 1e5 rows a dataset (a normal feature
drifting where a text feature is "u"), a customers table of 4,000 rows by 13 columns of mixed kinds and the airports
table (3,376 rows, text columns of thousands of values) of ``_real_shapes``.

Run from the repository root: ``.venv/bin/python benchmarks/bench_drift_rca_measures.py [rows ...] [--exact]``.
Printed per table: the seconds of both scans (best of ``REPEATS``), their ratio (target: within 5x), the segments
and issues each found; with ``--exact`` (tables up to 1e4 rows) also the default scan with every candidate's exact
Kolmogorov-Smirnov p-value asked of scipy, as a multiple of the default scan, and whether both found the same
segments and issues. The store is a throw-away SQLite file. Never fails on a time.
"""

from __future__ import annotations

import os
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np
import pandas as pd

from harness import checkout_when_built  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
checkout_when_built(ROOT)
sys.path.insert(0, str(Path(__file__).resolve().parent))

FOLDER = tempfile.mkdtemp(prefix="bench-drift-rca-measures-")
os.environ["VEXO_LANTHOR_DSN"] = f"sqlite:///{FOLDER}/store.db"

import _real_shapes as shapes  # noqa: E402
from vexo_lanthor.core.algorithms.drift_decision_tree import VexoDriftDecisionTree  # noqa: E402
from vexo_lanthor.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder  # noqa: E402
from vexo_lanthor.core.projects import Project  # noqa: E402

REPEATS = 2
EXACT_UP_TO = 10_000


def three_features(rows: int, seed: int, drifted: bool) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    c = rng.choice(["u", "v", "w"], rows)
    x = rng.normal(size=rows) + np.where(drifted & (c == "u"), 1.0, 0.0)
    y = (rng.random(rows) < np.where(drifted & (c == "u"), 0.7, 0.4)).astype("int64")
    return pd.DataFrame({"x": x, "z": rng.normal(size=rows), "c": c, "y": y})


def tables(counts: list[int]):
    for rows in counts:
        yield f"3 features, {rows:,} rows", three_features(rows, 0, False), three_features(rows, 1, True), "y"
    yield "customers, 4,000 x 13", shapes.customers(), shapes.customers(seed=7, shift=1.0), "churned"
    yield "airports, 3,376 rows", shapes.airports(), shapes.airports(seed=9, shift=3.0), "longitude"


def scan(snapshot, **arguments):
    best, found = float("inf"), None
    for _ in range(REPEATS):
        start = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            segments, issues, _ = snapshot.scan_drift_metrics_rca(**arguments)
        best = min(best, time.perf_counter() - start)
        found = (len(segments), len(issues), segments.to_csv(), issues.to_csv())
    return best, found


def main(counts: list[int], with_exact: bool) -> None:
    print(f"{'table':<28} {'default s':>10} {'psi s':>8} {'ratio':>6} {'segments, issues':>22}"
          + (f" {'exact s':>9} {'x default':>9} same" if with_exact else ""))
    for number, (title, base, comparison, label) in enumerate(tables(counts)):
        datasets = [SimpleDatasetBuilder.dataset(frame, label=label, name=f"{name}-{number}")
                    for frame, name in ((base, "base"), (comparison, "comparison"))]
        snapshot = Project(f"bench-{number}").snapshots.create(name="s", dataset=datasets[0],
                                                               comparison_dataset=datasets[1], model=None)
        default, found = scan(snapshot)
        psi_only, psi_found = scan(snapshot, drift_measures=["psi"])
        line = (f"{title:<28} {default:10.2f} {psi_only:8.2f} {default / psi_only:6.1f} "
                f"{f'{found[:2]} / {psi_found[:2]}':>22}")
        if with_exact and len(base) <= EXACT_UP_TO:
            fast = VexoDriftDecisionTree.rival_scores
            VexoDriftDecisionTree.rival_scores = lambda tree, node, feature, function, symbol, candidates, best: \
                tree.score_candidates(node, feature, function, symbol, candidates)
            try:
                exact, exact_found = scan(snapshot)
            finally:
                VexoDriftDecisionTree.rival_scores = fast
            line += f" {exact:9.2f} {exact / default:9.1f} {exact_found == found}"
        print(line, flush=True)


if __name__ == "__main__":
    arguments = sys.argv[1:]
    main([int(a) for a in arguments if a.isdigit()] or [1_000, 10_000, 100_000], "--exact" in arguments)
