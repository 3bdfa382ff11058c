"""The drift root-cause scan a user runs with no kinds declared, over a table whose event time is an instant
column, against the same table with the instants' float twin (days as float64) in its place: the time of each
and the ratio, at 2,000 and 8,000 rows by default. With the guess reading instants as ordered (continuous) the
ratio stays near 1; read as categories (one level per row) the instant's scan grows with the square of the rows.

Run: ``.venv/bin/python benchmarks/bench_guessed_instants.py [rows ...]`` (with the package to measure on the path).
"""

import os
import sys
import tempfile
import time
import warnings

os.environ.setdefault("VEXO_LANTHOR_DSN", f"sqlite:///{tempfile.mkdtemp()}/bench.db")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from vexo_lanthor.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder  # noqa: E402
from vexo_lanthor.core.projects import Project  # noqa: E402


def table(rows: int, seed: int, shift: float, instants: bool) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    minutes = np.sort(rng.integers(0, 365 * 24 * 60, rows))
    when = (pd.Timestamp("2020-01-01") + pd.to_timedelta(minutes, "min")) if instants else minutes / (24 * 60.0)
    income = rng.normal(50 + shift * (minutes > minutes[rows // 2]), 10, rows).round(2)
    frame = pd.DataFrame({"event_time": when, "income": income, "age": rng.integers(18, 80, rows),
                          "region": rng.choice(["n", "s", "e", "w"], rows)})
    frame["approved"] = (income + rng.normal(0, 5, rows) > 50).astype(int)
    return frame


def scan_seconds(rows: int, instants: bool) -> tuple[float, int]:
    base = SimpleDatasetBuilder.from_dataframe(table(rows, 1, 0.0, instants), target_feature="approved").build()
    comparison = SimpleDatasetBuilder.from_dataframe(table(rows, 2, 8.0, instants),
                                                     target_feature="approved").build()
    snapshot = Project("bench").snapshots.create(name=f"s{rows}", dataset=base, comparison_dataset=comparison,
                                                 model=None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        start = time.perf_counter()
        segments, issues, _ = snapshot.scan_drift_metrics_rca()
        seconds = time.perf_counter() - start
    return seconds, len(issues)


def main(sizes: list[int]) -> None:
    print(f"{'rows':>7} {'instant s':>10} {'twin s':>8} {'ratio':>6} {'issues':>13}")
    for rows in sizes:
        instant, found = scan_seconds(rows, True)
        twin, expected = scan_seconds(rows, False)
        print(f"{rows:>7} {instant:>10.2f} {twin:>8.2f} {instant / twin:>6.2f} {found:>6}/{expected:<6}")


if __name__ == "__main__":
    main([int(arg) for arg in sys.argv[1:]] or [2000, 8000])
