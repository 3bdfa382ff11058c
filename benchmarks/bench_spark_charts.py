"""Charted histograms of a Spark table whose whole-number columns hold many distinct values (an id, a count).

Run from the repository root: ``.venv/bin/python benchmarks/bench_spark_charts.py [rows]`` (default 1e6
rows: an id, a count of about rows / 2 values, a count of 50 values, a double and a text of 300 values, cached).
Prints the best of three seconds of `charted_histograms` over every column, of its pass that counts the
values (`_ranked_values`) with and without the two wide whole-number columns, and the ratio of the two passes:
the wide columns only need their number of values (whether one bucket each fits), so they should cost about
what their grouping costs, not a sort of all their values. A digest of the charts tells two runs' answers
apart (the same code before and after a change gives the same digest). Run it with the old code's interpreter
for the baseline. Never fails on a time.
"""

from __future__ import annotations

import hashlib
import sys
import time

import numpy as np
import pandas as pd

from vexo_lanthor.spark._session import get_session
from vexo_lanthor.spark.datasets import _charts


def best_of_three(call) -> tuple[float, object]:
    best, found = float("inf"), None
    for _ in range(3):
        start = time.perf_counter()
        found = call()
        best = min(best, time.perf_counter() - start)
    return best, found


def main(rows: int) -> None:
    spark = get_session()
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"id": np.arange(rows, dtype=np.int64), "amount": rng.integers(0, max(rows // 2, 1), rows),
                          "small": rng.integers(0, 50, rows), "x": rng.normal(size=rows),
                          "city": rng.choice([f"c{i}" for i in range(300)], rows)})
    data = spark.createDataFrame(frame).repartition(4).persist()
    data.count()
    kinds = {field.name: field.dataType for field in data.schema.fields}
    charted, found = best_of_three(lambda: _charts.charted_histograms(data, list(frame.columns), 15, 10, 100))
    wide, _ = best_of_three(lambda: _charts._ranked_values(data, ["id", "amount", "small"], ["city"], kinds, 10))
    narrow, _ = best_of_three(lambda: _charts._ranked_values(data, ["small"], ["city"], kinds, 10))
    digest = hashlib.sha256(repr(sorted(found.items())).encode()).hexdigest()[:12]
    print(f"{rows:,} rows; seconds (best of three)")
    print(f"{'charted_histograms, 5 columns':<44} {charted:8.2f}")
    print(f"{'values counted, with id and amount':<44} {wide:8.2f}")
    print(f"{'values counted, without them':<44} {narrow:8.2f}")
    print(f"{'ratio (with / without)':<44} {wide / narrow:8.2f}x   digest {digest}")


if __name__ == "__main__":
    main(int(float(sys.argv[1])) if len(sys.argv) > 1 else 1_000_000)
