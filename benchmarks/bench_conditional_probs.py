"""Conditional target tables (concept drift) from class codes against the Counter-based counting,
and whole feature and concept drift scans at the largest size.

Run from the repository root: ``.venv/bin/python benchmarks/bench_conditional_probs.py [rows ...]``
(default 100000 1000000; the working tree's package is used when its native core is built in place, else the installed one).
"""

import sys
import time
from pathlib import Path
from types import SimpleNamespace

ROOT = Path(__file__).resolve().parent.parent
from harness import checkout_when_built  # noqa: E402

checkout_when_built(ROOT)
sys.path.insert(0, str(ROOT / "tests"))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from support.conditional_reference import reference_conditional_probs  # noqa: E402
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset  # noqa: E402
from vexo_lanthor.core.datasets.utils import calculate_conditional_probs  # noqa: E402

FEATURES = 20


def dataset(rows: int, seed: int) -> SimplePandasDataset:
    rng = np.random.default_rng(seed)
    data = {f"n{i}": rng.normal(0.0, 1.0, rows) for i in range(FEATURES - 4)}
    data.update({f"c{i}": rng.integers(0, 4, rows) for i in range(4)})
    frame = pd.DataFrame(data).assign(t=rng.integers(0, 2, rows))
    names = list(data)
    categorical = [n for n in names if n.startswith("c")]
    return SimplePandasDataset(x_train=frame[names], y_train=frame["t"], feature_names=names,
                               categorical_features=categorical,
                               continuous_features=[n for n in names if n not in categorical], target_name="t")


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main(sizes) -> None:
    from vexo_lanthor.core.snapshots.snapshot_scans.concept_drift_metrics_scan import ConceptDriftMetricScan
    from vexo_lanthor.core.snapshots.snapshot_scans.drift_metrics_scan import DriftMetricScan

    print(f"conditional tables, {FEATURES} features, base rows + comparison rows")
    for rows in sizes:
        base, comparison = dataset(rows, 1), dataset(rows, 2)
        calculate_conditional_probs(base, comparison)  # fills the datasets' column caches
        codes = min(timed(lambda: calculate_conditional_probs(base, comparison)) for _ in range(2))
        reference = timed(lambda: reference_conditional_probs(base, comparison))
        print(f"  {rows:>9,} + {rows:,}: reference {reference:8.3f} s  codes {codes:8.3f} s  "
              f"ratio {reference / codes:6.1f}x")
    rows = max(sizes)
    snapshot = SimpleNamespace(name="bench", dataset=dataset(rows, 1), comparison_dataset=dataset(rows, 2),
                               significant_features=[])
    print(f"whole scans at {rows:,} + {rows:,} rows x {FEATURES} features")
    print(f"  feature drift: {timed(lambda: DriftMetricScan.execute(snapshot=snapshot)):.2f} s")
    print(f"  concept drift: {timed(lambda: ConceptDriftMetricScan.execute(snapshot=snapshot)):.2f} s")


if __name__ == "__main__":
    main([int(arg) for arg in sys.argv[1:]] or [100_000, 1_000_000])
