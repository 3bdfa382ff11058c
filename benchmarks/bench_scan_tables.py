"""Time the scan result tables: the shared row builder against ``pd.DataFrame`` of the records (``asdict`` copies).

Run from the repository root: ``.venv/bin/python benchmarks/bench_scan_tables.py [segments] [rows]``.
The default case is 2,000 segments whose masks cover 1e6 rows each (2 GB of
masks, and as much again copied by the ``asdict`` path); pass smaller sizes on
a small machine.  One run of each path; prints times and their ratio, never
fails on one.
"""

from __future__ import annotations

import gc
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

from harness import checkout_when_built  # noqa: E402

checkout_when_built(Path(__file__).resolve().parent.parent)

from vexo_lanthor.core.issues import Segment  # noqa: E402
from vexo_lanthor.core.snapshots.snapshot_scans.scan_results import records_frame  # noqa: E402


def segments(count: int, rows: int) -> list[Segment]:
    mask = np.zeros(rows, dtype=bool)
    return [
        Segment(name=f"s{i}", business_rule=f"`a` > {i}", mask=mask.copy(), tags={"bias"},
                number_of_samples=0, total_number_of_samples=rows)
        for i in range(count)
    ]


def once(build, records) -> float:
    gc.collect()
    start = time.perf_counter()
    table = build(records)
    elapsed = time.perf_counter() - start
    del table
    return elapsed


def main() -> None:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    records = segments(count, rows)
    shared = once(records_frame, records)
    copied = once(pd.DataFrame, records)
    print(f"{count:,} segments x {rows:,} rows: asdict path {copied:.3f} s, "
          f"row builder {shared:.4f} s, ratio {copied / shared:.0f}x")


if __name__ == "__main__":
    main()
