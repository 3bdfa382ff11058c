"""Time the fingerprint statistics: native kernel against the pandas calls, at 1e6 rows x 50 columns.

Run from the repository root: ``.venv/bin/python benchmarks/bench_fingerprint.py``.
One run per case (the reference takes seconds); prints cores, times and ratios,
also with the process pinned to one core.  Never fails on a time.
"""

from __future__ import annotations

import os
import time
import tracemalloc
from contextlib import contextmanager
from pathlib import Path

import numpy as np
import pandas as pd

from harness import checkout_when_built  # noqa: E402

checkout_when_built(Path(__file__).resolve().parent.parent)

from vexo_lanthor.core.pipelines.fingerprint import fingerprint as fp  # noqa: E402
from vexo_lanthor.kernels import fingerprint as kernel  # noqa: E402

ROWS = 1_000_000
KIND = fp.FingerprintFeatureType.CONTINUOUS


def make_table(rows: int, seed: int = 0) -> pd.DataFrame:
    """40 int64/float64 columns (half with 5 % NaN, half high-cardinality) and 10 text columns of 20 values."""
    rng = np.random.default_rng(seed)
    data = {}
    for i in range(40):
        high = i % 2 == 0
        if i % 4 < 2:
            values = rng.normal(100.0, 15.0, rows) if high else rng.integers(0, 50, rows).astype(np.float64)
            if i % 8 < 4:
                values[rng.random(rows) < 0.05] = np.nan
        else:
            values = rng.integers(-10**9, 10**9, rows) if high else rng.integers(0, 50, rows)
        data[f"n{i}"] = values
    words = np.array([f"value_{k}" for k in range(20)], dtype=object)
    for i in range(10):
        data[f"t{i}"] = words[rng.integers(0, 20, rows)]
    return pd.DataFrame(data)


@contextmanager
def pandas_only():
    """Every column through the pandas calls, as the comparison is defined."""
    saved = fp._native_eligible
    fp._native_eligible = lambda values: False
    try:
        yield
    finally:
        fp._native_eligible = saved


@contextmanager
def one_core():
    """Pin the process to one core: the kernel's threads then share it."""
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(saved)})
    try:
        yield
    finally:
        os.sched_setaffinity(0, saved)


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def numeric_fingerprints(table: pd.DataFrame, names: list[str]) -> None:
    stats = fp._TableStats(table, names, None, True, True)
    for name in names:
        fp._fingerprint(table[name], name, KIND, None, stats)


def numeric_fingerprints_reference(table: pd.DataFrame, names: list[str]) -> None:
    for name in names:
        fp._pandas_metrics(KIND, table[name], None)


def grouped_fingerprints(table: pd.DataFrame, names: list[str]) -> None:
    grouped = table.groupby("t0", observed=False)
    stats = fp._TableStats(table, names, fp._Groups.of(grouped), True, True)
    for name in names:
        fp.create_fingerprints_per_group(name, KIND, fp._grouped_metrics(table, grouped, name, KIND, None, stats))


def grouped_fingerprints_reference(table: pd.DataFrame, names: list[str]) -> None:
    grouped = table.groupby("t0", observed=False)
    for name in names:
        fp.create_fingerprints_per_group(name, KIND, fp._pandas_metrics(KIND, grouped[name], None))


def report(title: str, reference: float, native: float, native_one_core: float) -> None:
    print(f"  {title:<48} reference {reference:8.2f} s   native {native:7.3f} s ({reference / native:5.1f}x)"
          f"   one core {native_one_core:7.3f} s ({reference / native_one_core:5.1f}x)")


def main() -> None:
    cores = len(os.sched_getaffinity(0))
    print(f"\nFingerprint statistics at {ROWS:,} rows x 50 columns (40 numeric, 10 text); "
          f"{cores} cores available, {os.cpu_count()} in the machine; native area: {kernel.NATIVE_AVAILABLE}")
    table = make_table(ROWS)
    shuffled = table.sample(frac=1.0, random_state=1).reset_index(drop=True)
    numeric = [name for name in table.columns if name.startswith("n")]

    reference = timed(lambda: numeric_fingerprints_reference(table, numeric))
    native = timed(lambda: numeric_fingerprints(table, numeric))
    with one_core():
        single = timed(lambda: numeric_fingerprints(table, numeric))
    report("numeric fingerprints of one table", reference, native, single)

    reference = timed(lambda: grouped_fingerprints_reference(table, numeric))
    native = timed(lambda: grouped_fingerprints(table, numeric))
    with one_core():
        single = timed(lambda: grouped_fingerprints(table, numeric))
    report("numeric fingerprints grouped by one text column", reference, native, single)

    with pandas_only():
        reference = timed(lambda: fp.compare_datasets(table, shuffled))
    native = timed(lambda: fp.compare_datasets(table, shuffled))
    with one_core():
        single = timed(lambda: fp.compare_datasets(table, shuffled))
    report("compare_datasets against a shuffled copy", reference, native, single)

    rng = np.random.default_rng(3)
    wide = pd.DataFrame({f"c{i:03d}": rng.integers(0, rng.integers(2, 1000), 1_000) for i in range(200)})
    other = pd.DataFrame({"x": range(int(wide["c000"].nunique() * wide["c001"].nunique()))})
    start = time.perf_counter()
    matches = fp.guess_table_relations(wide, other)
    elapsed = time.perf_counter() - start
    # A second run for the peak: tracing slows the walk several times over.
    tracemalloc.start()
    fp.guess_table_relations(wide, other)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    print(f"  guess_table_relations, 1,000 rows x 200 columns: {elapsed:.2f} s, peak {peak / 2**20:.1f} MB "
          f"(Python allocations), {len(matches)} matches")


if __name__ == "__main__":
    main()
