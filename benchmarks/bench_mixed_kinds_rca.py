"""The pandas root-cause scans on a table of mixed column kinds beside its plain twin.

Run from the repository root: ``.venv/bin/python benchmarks/bench_mixed_kinds_rca.py [rows ...] [--spark]``
(default 3,000 and 100,000 rows). The table (tests/support/mixed_kinds.py) holds ten features as users hand
them: float32, a decimal (``Decimal`` objects with None), ``Int64`` with NA, 64-bit ids beyond 2**53 with nulls
(``Int64``), text with None, a boolean with None (objects), two float64, a small int64 and a plain text; a 0/1
target, a prediction and a text protected group. Its plain twin is the same rows with the ids translated near 0
and the decimals as float64. The comparison rows drift where the plain text is "u", and the predictions are
worse where x is large.

Times ``scan_drift_metrics_rca(drift_measures=["psi"])``, ``scan_accuracy_metrics_rca()`` and
``scan_bias_metrics_rca(metric_filter=["demographic_parity"])`` on snapshots of both tables (best of
``REPEATS`` runs, the tables' runs alternating) and prints the seconds and the mixed/plain ratio (target:
within 2x at 3,000 and 100,000 rows), and whether both found the same segments (sizes) and issues (names,
features, values). With ``--spark`` the same scans also run on Spark snapshots of the mixed rows, printed as
a multiple of the pandas time.
The store is a throw-away SQLite file. Never fails on a time.
"""

from __future__ import annotations

import os
import sys
import tempfile
import time
import warnings
from pathlib import Path

import pandas as pd

from harness import checkout_when_built  # noqa: E402

# This checkout, when its native core is built in place; else the installed package.
ROOT = Path(__file__).resolve().parent.parent
checkout_when_built(ROOT)

FOLDER = tempfile.mkdtemp(prefix="bench-mixed-rca-")
os.environ["VEXO_LANTHOR_DSN"] = f"sqlite:///{FOLDER}/store.db"

from vexo_lanthor.core.biasparams import BiasParams  # noqa: E402
from vexo_lanthor.core.projects import Project  # noqa: E402

sys.path.insert(0, str(ROOT / "tests"))
from support.mixed_kinds import (CATEGORICAL, CONTINUOUS, bias_dataset as dataset, mixed_table,  # noqa: E402
                                 plain_twin)

REPEATS = 2
SCANS = (("scan_drift_metrics_rca", {"drift_measures": ["psi"]}),
         ("scan_accuracy_metrics_rca", {}),
         ("scan_bias_metrics_rca", {"metric_filter": ["demographic_parity"]}))
BIAS = BiasParams(protected="g", privileged=["a"], unprivileged=["b"], positive_outcome_label=1,
                  negative_outcome_label=0)


def spark_dataset(spark, frame: pd.DataFrame, name: str):
    from vexo_lanthor.spark.datasets.builders.bias_dataset_builder import BiasSparkDatasetBuilder

    cut = len(frame) * 2 // 3
    parts = [spark.createDataFrame(part.astype(object).where(part.notna(), None))
             for part in (frame.iloc[:cut], frame.iloc[cut:])]
    return BiasSparkDatasetBuilder.from_split_spark_dataframes(
        training=parts[0], validation=parts[1], target_feature="y", predicted_feature="p",
        cat_features=CATEGORICAL, cont_features=CONTINUOUS, protected_feature="g", dataset_name=name).build()


def scanned(snapshot, scan: str, arguments: dict) -> tuple[float, tuple]:
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        segments, issues, _ = getattr(snapshot, scan)(**arguments)
    took = time.perf_counter() - start
    return took, (sorted(segments["number_of_samples"].astype(int)),
                  sorted((str(name), str(feature), f"{float(value):.12g}") for name, feature, value in
                         zip(issues.get("name", []), issues.get("feature", []), issues.get("metric_value", []))))


def main(counts: list[int], spark_too: bool) -> None:
    spark = None
    if spark_too:
        import vexo_lanthor.spark.models  # noqa: F401  (the "predictions" handler the scans use)
        from vexo_lanthor.spark._session import get_session

        spark = get_session()
    for rows in counts:
        base, comparison = mixed_table(rows, 0, False), mixed_table(rows, 1, True)
        project = Project(f"bench-mixed-{rows}")
        snapshots = {kind: project.snapshots.create(name=kind, dataset=dataset(make(base), f"{kind} base"),
                                                    comparison_dataset=dataset(make(comparison), f"{kind} comp"),
                                                    model=None, bias_params=BIAS)
                     for kind, make in (("mixed", lambda f: f), ("plain", plain_twin))}
        if spark is not None:
            snapshots["spark"] = project.snapshots.create(
                name="spark", dataset=spark_dataset(spark, base, "spark base"),
                comparison_dataset=spark_dataset(spark, comparison, "spark comp"), model=None, bias_params=BIAS)
        print(f"{rows:,} rows a dataset; seconds per scan (best of {REPEATS})")
        print(f"{'scan':<28} {'mixed':>8} {'plain':>8} {'ratio':>6}  same" + ("   spark  spark/mixed" if spark else ""))
        for scan, arguments in SCANS:
            times, found = {kind: float("inf") for kind in snapshots}, {}
            # The runs of the two tables alternate, so that a machine shared with other work slows both alike.
            for _ in range(REPEATS):
                for kind, snapshot in snapshots.items():
                    took, found[kind] = scanned(snapshot, scan, arguments)
                    times[kind] = min(times[kind], took)
            line = (f"{scan:<28} {times['mixed']:8.2f} {times['plain']:8.2f} {times['mixed'] / times['plain']:6.2f}  "
                    f"{'yes' if found['mixed'] == found['plain'] else 'no':>4}")
            if spark is not None:
                line += f"  {times['spark']:6.2f}  {times['spark'] / times['mixed']:11.2f}"
            print(line + f"   segments {len(found['mixed'][0])}, issues {len(found['mixed'][1])}", flush=True)


if __name__ == "__main__":
    arguments = [value for value in sys.argv[1:] if not value.startswith("--")]
    main([int(float(value)) for value in arguments] or [3000, 100_000], "--spark" in sys.argv[1:])
