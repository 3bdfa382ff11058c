"""Summary histograms of wide tables: a snapshot's creation, and every charted column's histogram alone.

Run from the repository root: ``.venv/bin/python benchmarks/bench_histograms.py [columns ...]``
(default 10000 30000 100000 columns x 20 rows; a quarter of the columns small whole numbers, a quarter
text, the rest fractions).  For each width it prints

- "snapshot s": the creation of a snapshot of the dataset on a fresh SQLite store (its record, the
  histogram summary counted and stored); target: 100,000 columns under 30 s;
- "histograms s": all charted columns' histograms alone, and the time per column (flat when the cost is
  linear in the column count);
- "pandas s": the same histograms counted by pandas on each converted column (the reference counting,
  as the histograms were counted before), timed on a sample of columns and scaled to all of them
  (marked "est."), with the ratio to "histograms s".

Times are wall-clock; "cpu s" is the process time of the snapshot (a loaded machine stretches the wall
time, not this).  Never fails on a time.
"""

import argparse
import os
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
from harness import checkout_when_built  # noqa: E402

checkout_when_built(ROOT)

_TMP = Path(tempfile.mkdtemp(prefix="vexo-bench-histograms-"))
os.environ["XDG_DATA_HOME"] = str(_TMP / "data")
os.environ["XDG_CONFIG_HOME"] = str(_TMP / "config")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from vexo_lanthor.core.datasets.pandas.histogram_counts import column_histogram_reference  # noqa: E402
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset  # noqa: E402
from vexo_lanthor.core.db.models import session as store  # noqa: E402
from vexo_lanthor.core.projects import Project  # noqa: E402

ROWS = 20
SAMPLE = 400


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


def fresh_store(name: str) -> None:
    if store._Session is not None:
        store._Session.remove()
    if store._engine is not None:
        store._engine.dispose()
    os.environ["VEXO_LANTHOR_DSN"] = f"sqlite:///{_TMP / name}.db"
    store._dsn = store._engine = store._Session = None
    setattr(store, "__migrated", False)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("columns", nargs="*", type=int, default=[10_000, 30_000, 100_000])
    args = parser.parse_args()
    print(f"Summary histograms, {ROWS} rows")
    print(f"{'columns':>10} {'snapshot s':>11} {'cpu s':>7} {'histograms s':>13} {'us/column':>10} "
          f"{'pandas s':>13} {'ratio':>7}")
    for n_columns in args.columns:
        ds = wide_dataset(n_columns)
        fresh_store(f"wide{n_columns}")
        project = Project(f"wide{n_columns}")
        wall, cpu = time.perf_counter(), time.process_time()
        project.snapshots.create(name="wide", dataset=ds, model=None)
        snapshot, snapshot_cpu = time.perf_counter() - wall, time.process_time() - cpu

        charted = [*ds.all_feature_names, ds.target_name]
        start = time.perf_counter()
        for name in charted:
            ds.histogram(name)
        seconds = time.perf_counter() - start

        # pandas' counting of each converted column, on a sample scaled to every column.
        frame = ds.to_dataframe()
        sample = charted[:: max(1, len(charted) // SAMPLE)]
        start = time.perf_counter()
        for name in sample:
            column_histogram_reference(frame[name].convert_dtypes(), 15)
        reference = (time.perf_counter() - start) * len(charted) / len(sample)
        print(f"{n_columns:>10,} {snapshot:>11.2f} {snapshot_cpu:>7.2f} {seconds:>13.2f} "
              f"{seconds / len(charted) * 1e6:>10.0f} {reference:>8.2f} est. {reference / seconds:>6.1f}x", flush=True)


if __name__ == "__main__":
    main()
