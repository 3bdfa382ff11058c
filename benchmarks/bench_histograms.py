"""Summary histograms of wide tables: every charted column's histogram, as the snapshot summary takes them.

Run from the repository root: ``.venv/bin/python benchmarks/bench_histograms.py [columns ...]``
(default 10000 30000 100000 columns x 20 rows; a quarter of the columns small whole numbers, a quarter
text, the rest fractions).  Prints the time of all histograms and the time per column (flat when the
cost is linear in the column count; target: 100,000 columns under 30 s), and the earlier column access
(``to_dataframe(columns=[name])``, which walks every label) timed on a sample of columns and scaled to
all of them (marked "est."), with the ratio.  "access s" is the share of the column reads (the rest
is the counting and binning).  Never fails on a time.
"""

import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset  # noqa: E402

ROWS = 20
SAMPLE = 200


def wide_dataset(n_columns: int) -> SimplePandasDataset:
    rng = np.random.default_rng(0)
    names = [f"f{i}" for i in range(n_columns)]
    columns = {}
    for i, name in enumerate(names):
        if i % 4 == 0:
            columns[name] = rng.integers(0, 5, ROWS)
        elif i % 4 == 1:
            columns[name] = rng.choice(np.array(["a", "b", "c"], dtype=object), ROWS)
        else:
            columns[name] = rng.normal(size=ROWS)
    x = pd.DataFrame(columns)
    text = [name for i, name in enumerate(names) if i % 4 == 1]
    return SimplePandasDataset(x_train=x, y_train=pd.Series(rng.integers(0, 2, ROWS), name="t"), feature_names=names,
                               categorical_features=text, continuous_features=[n for n in names if n not in text],
                               target_name="t", is_algorithmic=True)


def earlier_column_access(ds: SimplePandasDataset, name: str) -> pd.Series:
    """The column as ``histogram`` read it before: through ``to_dataframe`` and a walk over its labels."""
    frame = ds.to_dataframe(columns=[name])
    positions = [i for i, label in enumerate(frame.columns) if label == name]
    return frame.iloc[:, positions[0]]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("columns", nargs="*", type=int, default=[10_000, 30_000, 100_000])
    args = parser.parse_args()
    print(f"Summary histograms, {ROWS} rows")
    print(f"{'columns':>10} {'histograms s':>13} {'us/column':>10} {'access s':>9} {'with earlier access s':>22} "
          f"{'ratio':>8}")
    for n_columns in args.columns:
        ds = wide_dataset(n_columns)
        charted = [*ds.all_feature_names, ds.target_name]
        start = time.perf_counter()
        for name in charted:
            ds.histogram(name)
        seconds = time.perf_counter() - start
        # The earlier access alone, on a sample, scaled to every column; the counting is the same in both.
        sample = charted[:: max(1, len(charted) // SAMPLE)]
        start = time.perf_counter()
        for name in sample:
            earlier_column_access(ds, name)
        access = (time.perf_counter() - start) * len(charted) / len(sample)
        start = time.perf_counter()
        for name in sample:
            ds._converted_column(name)
        now_access = (time.perf_counter() - start) * len(charted) / len(sample)
        earlier = seconds - now_access + access
        print(f"{n_columns:>10,} {seconds:>13.2f} {seconds / len(charted) * 1e6:>10.0f} {now_access:>9.2f} "
              f"{earlier:>17.2f} est. {earlier / seconds:>7.1f}x")


if __name__ == "__main__":
    main()
