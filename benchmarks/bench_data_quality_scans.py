"""Time the five data-quality scans on a 1e6-row, 20-feature snapshot (target: under 1 s each).

Run from the repository root: ``.venv/bin/python benchmarks/bench_data_quality_scans.py``.
Prints times only; never fails on one.
"""

import time
from pathlib import Path
from types import SimpleNamespace

from harness import checkout_when_built  # noqa: E402

checkout_when_built(Path(__file__).resolve().parent.parent)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset  # noqa: E402
from vexo_lanthor.core.snapshots.snapshot_scans.duplicate_row_scans import DatasetDuplicateRowScan  # noqa: E402
from vexo_lanthor.core.snapshots.snapshot_scans.missing_data_scans import MissingDataScan  # noqa: E402
from vexo_lanthor.core.snapshots.snapshot_scans.missing_unknown_feature_scan import (  # noqa: E402
    MissingUnknownFeatureCategoryScan,
)
from vexo_lanthor.core.snapshots.snapshot_scans.outlier_scans import OutlierScan  # noqa: E402
from vexo_lanthor.core.snapshots.snapshot_scans.sparsity_scans import SparsityScan  # noqa: E402


def dataset(n: int, seed: int) -> SimplePandasDataset:
    rng = np.random.default_rng(seed)
    columns = {f"f{i}": rng.normal(size=n) for i in range(14)}
    columns.update({f"z{i}": np.where(rng.random(n) < 0.3, 0.0, rng.random(n)) for i in range(2)})
    columns.update({f"i{i}": rng.integers(0, 1000, n) for i in range(2)})
    columns.update({f"c{i}": rng.choice(np.array(list("abcdefgh"), dtype=object), n) for i in range(2)})
    columns["f0"][rng.random(n) < 0.1] = np.nan
    x = pd.DataFrame(columns)
    y = pd.Series(rng.integers(0, 2, n), name="t")
    names = list(x.columns)
    return SimplePandasDataset(x_train=x, y_train=y, feature_names=names, categorical_features=["c0", "c1"],
                               continuous_features=[c for c in names if c not in ("c0", "c1")], target_name="t")


if __name__ == "__main__":
    n = 10**6
    snapshot = SimpleNamespace(name="bench", dataset=dataset(n, 0), comparison_dataset=dataset(n // 10, 1))
    print(f"Data-quality scans, {n:,} rows x 20 features and a target")
    for scan in (MissingDataScan, MissingUnknownFeatureCategoryScan, OutlierScan, SparsityScan,
                 DatasetDuplicateRowScan):
        start = time.perf_counter()
        result = scan.execute(snapshot=snapshot)
        elapsed = time.perf_counter() - start
        print(f"  {scan.get_scan_name():<38} {elapsed:7.3f} s, {len(result.issues)} issues")
