"""The duplicate-row check and scan on 1e6 rows x 20 features and a target: rows hashed first, then only
colliding rows compared, against comparing every row (``duplicated(keep=False)`` on all key columns).

Run from the repository root: ``.venv/bin/python benchmarks/bench_duplicate_rows.py [rows ...]``
(default 1000000).  Two tables per size: the data-quality benchmark's random rows (no duplicates), and
the same with 1 % of the rows copied over others.  Prints the check's time both ways with the ratio,
whether both found the same rows, and the whole scan's time (target: under 1 s at 1e6 rows).
Never fails on a time.
"""

import argparse
import time
from pathlib import Path
from types import SimpleNamespace

from harness import checkout_when_built  # noqa: E402

checkout_when_built(Path(__file__).resolve().parent.parent)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from bench_data_quality_scans import dataset as quality_table  # noqa: E402
from harness import best_time  # noqa: E402

from vexo_lanthor.core.datasets.pandas import base_pandas_dataset  # noqa: E402
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset  # noqa: E402
from vexo_lanthor.core.snapshots.snapshot_scans.duplicate_row_scans import DatasetDuplicateRowScan  # noqa: E402


def table(n: int, copied: float) -> SimplePandasDataset:
    """The data-quality benchmark's table, with ``copied`` of its rows copied over others."""
    base = quality_table(n, 0)
    x, y = base.all_features.copy(), base.target.copy()
    if copied:
        rng = np.random.default_rng(1)
        sources = rng.integers(0, n, int(n * copied))
        targets = rng.integers(0, n, len(sources))
        for name in x.columns:
            x[name].to_numpy()[targets] = x[name].to_numpy()[sources]
        y.to_numpy()[targets] = y.to_numpy()[sources]
    names = list(x.columns)
    return SimplePandasDataset(x_train=x, y_train=y, feature_names=names, categorical_features=["c0", "c1"],
                               continuous_features=[c for c in names if c not in ("c0", "c1")], target_name="t",
                               is_algorithmic=True)


def every_row_compared(frame: pd.DataFrame, keys: list) -> np.ndarray:
    """The check as it was: every row compared on all key columns."""
    key_frame = frame[keys]
    return key_frame.duplicated(keep=False).to_numpy() & key_frame.notna().all(axis=1).to_numpy()


def check(ds: SimplePandasDataset) -> list:
    return [label for label, _ in ds.check_duplicate_row_violations()]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("rows", nargs="*", type=int, default=[1_000_000])
    args = parser.parse_args()
    hashed = base_pandas_dataset._duplicated_rows
    for n in args.rows:
        for copied in (0.0, 0.01):
            ds = table(n, copied)
            print(f"{n:,} rows x 20 features and a target, {copied:.0%} of the rows copied over others")
            found = check(ds)
            t_hashed = best_time(lambda: check(ds), repeat=3)
            base_pandas_dataset._duplicated_rows = every_row_compared
            try:
                same = check(ds) == found
                t_every = best_time(lambda: check(ds), repeat=3)
            finally:
                base_pandas_dataset._duplicated_rows = hashed
            snapshot = SimpleNamespace(name="bench", dataset=ds)
            start = time.perf_counter()
            result = DatasetDuplicateRowScan.execute(snapshot=snapshot)
            scan = time.perf_counter() - start
            print(f"  check: every row compared {t_every:.3f} s, hashed first {t_hashed:.3f} s, "
                  f"ratio {t_every / t_hashed:.1f}x; {len(found):,} duplicated rows, same rows: {same}")
            print(f"  scan: {scan:.3f} s, {len(result.issues):,} issues")


if __name__ == "__main__":
    main()
