"""64-bit integers beyond 2**53 through every entry point that reads a continuous number column, against the same
values near 0: the ratio is the wide column's seconds over the near-0 column's (target: at most 2).

Run from the repository root: ``.venv/bin/python benchmarks/bench_wide_integers.py [--rows 100000 1000000]
[--only entry scans] [--scan-rows 3000 100000]``.

``entry``: an id column (a permutation of the rows, from 2**60 up, as int64 and as ``Int64`` with NA on every
thirteenth row) beside a float; its near-0 twin holds the same offsets.  Timed: the exploratory (EDA) tree, the
in-memory metric tree with the kinds given and with the default column guess, the drift scan's bin edges with psi
over them, the snapshot histogram and the leakage correlation of the column.

``scans``: a 10-feature table of mixed kinds (float32, a decimal, ``Int64`` with NA, ids beyond 2**53 with nulls,
text with None, a boolean with None, ...) against its plain twin (ids near 0, decimals as floats); timed: the
pandas drift, accuracy and bias root-cause scans on snapshots of a fresh SQLite store.  Never fails on a time.
"""

import argparse
import os
import sys
import tempfile
import time
import warnings
from decimal import Decimal
from pathlib import Path

_SCRATCH = Path(tempfile.mkdtemp(prefix="vexo-bench-wide-integers-"))
os.environ["XDG_DATA_HOME"] = str(_SCRATCH / "data")
os.environ["XDG_CONFIG_HOME"] = str(_SCRATCH / "config")
os.environ["XDG_CACHE_HOME"] = str(_SCRATCH / "cache")
os.environ["VEXO_LANTHOR_DSN"] = f"sqlite:///{_SCRATCH / 'core.db'}"
os.environ["VEXO_DSN"] = f"sqlite:///{_SCRATCH / 'engine.db'}"

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from vexo_lanthor.core import measures  # noqa: E402
from vexo_lanthor.core.algorithms import VexoMetricDecisionTreePandas  # noqa: E402
from vexo_lanthor.core.algorithms.eda_decisiontree import VexoEDADecisionTree  # noqa: E402
from vexo_lanthor.core.biasparams import BiasParams  # noqa: E402
from vexo_lanthor.core.datasets import BiasDatasetBuilder, SimpleDatasetBuilder  # noqa: E402
from vexo_lanthor.core.datasets.pandas.histogram_counts import column_histogram  # noqa: E402
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset  # noqa: E402
from vexo_lanthor.core.datasets.utils import calculate_histogram_bin_breakpoints  # noqa: E402
from vexo_lanthor.core.pipelines._leakage import _measured_column  # noqa: E402
from vexo_lanthor.core.projects import Project  # noqa: E402

WIDE = 2**60


def _ids(offsets: np.ndarray, base: int, nullable: bool):
    values = np.int64(base) + offsets.astype(np.int64)
    if not nullable:
        return values
    values = pd.array(values, dtype="Int64")
    values[::13] = pd.NA
    return values


def _seconds(work) -> float:
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def _one_column_dataset(values) -> SimplePandasDataset:
    frame = pd.DataFrame({"id": values, "t": np.arange(len(values)) % 2})
    return SimplePandasDataset(x_train=frame[["id"]], y_train=frame["t"], feature_names=["id"],
                               categorical_features=[], continuous_features=["id"], target_name="t")


def entry_points(rows: int) -> dict:
    order = np.random.default_rng(0).permutation(rows)
    rng = np.random.default_rng(1)
    income = rng.normal(50.0, 10.0, rows)
    target = pd.Series(rng.normal(size=rows) + 2.0 * (order < rows // 3))
    labels = pd.Series(rng.integers(0, 2, rows))
    predictions = np.where(order < rows // 4, 1 - labels, labels)
    later = np.random.default_rng(2).permutation(rows) + rows // 3
    segment = max(2, rows // 100)

    def metric_tree(frame, kinds):
        tree = VexoMetricDecisionTreePandas(frame, labels, predictions=predictions, maximize=False, threshold=0.9,
                                            min_samples=segment, max_depth=3, find_most_granular=True, **kinds)
        tree.build_decision_tree()

    def drift(first, second):
        edges = calculate_histogram_bin_breakpoints(_one_column_dataset(first), _one_column_dataset(second), "id")
        measures.psi(first, second, is_categorical=False, breakpoints=edges)

    points = {
        "EDA tree": lambda frame, ids, other: VexoEDADecisionTree(frame, target, continuous=["id", "income"],
                                                                  categorical=[], max_depth=3, min_samples=segment),
        "metric tree": lambda frame, ids, other: metric_tree(frame, dict(continuous=["id", "income"],
                                                                         categorical=[])),
        "metric tree, guessed kinds": lambda frame, ids, other: metric_tree(frame, {}),
        "drift edges + psi": lambda frame, ids, other: drift(ids, other),
        "snapshot histogram": lambda frame, ids, other: column_histogram(pd.Series(ids), 15),
        "leakage correlation": lambda frame, ids, other: np.corrcoef(_measured_column(pd.Series(ids)), income),
    }
    found = {}
    for nullable in (False, True):
        kind = "Int64 with NA" if nullable else "int64"
        columns = {}
        for base in (0, WIDE):
            ids = _ids(order, base, nullable)
            columns[base] = (pd.DataFrame({"id": ids, "income": income}), ids, _ids(later, base, nullable))
        for name, work in points.items():
            if name == "EDA tree" and nullable and rows > 200_000:
                # Near 0 too, a column with gaps lists every distinct value as a candidate: minutes at 1e6.
                continue
            near = _seconds(lambda: work(*columns[0]))
            wide = _seconds(lambda: work(*columns[WIDE]))
            found[(name, kind, rows)] = (near, wide)
            print(f"{name:<28} {kind:<14} {rows:>9,} {near:>9.3f} {wide:>9.3f} {wide / near:>7.2f}", flush=True)
    return found


# ------------------------------------------------------------------------------------------------ whole scans


def mixed_table(rows: int, plain: bool, seed: int = 0) -> pd.DataFrame:
    """Ten features of the kinds users hand us, a 0/1 target and predictions; ``plain``: the twin with the ids
    near 0 and the decimals as floats."""
    rng = np.random.default_rng(seed)
    order = rng.permutation(rows)
    ids = pd.array((0 if plain else WIDE) + order, dtype="Int64")
    ids[::17] = pd.NA
    visits = pd.array(rng.integers(0, 40, rows), dtype="Int64")
    visits[::11] = pd.NA
    amounts = np.round(rng.gamma(2.0, 30.0, rows), 2)
    amount = amounts if plain else np.array([Decimal(f"{value:.2f}") for value in amounts], dtype=object)
    city = rng.choice(["north", "south", "east", "west"], rows).astype(object)
    city[::19] = None
    member = rng.random(rows) < 0.4
    member = member.astype(object)
    member[::23] = None
    label = ((order < rows // 3) ^ (rng.random(rows) < 0.15)).astype(int)
    return pd.DataFrame({
        "id": ids, "score": rng.normal(0.0, 1.0, rows).astype(np.float32), "amount": amount, "visits": visits,
        "city": city, "member": member, "age": rng.integers(18, 90, rows), "income": rng.normal(50.0, 15.0, rows),
        "gender": rng.choice(["f", "m"], rows).astype(object), "tenure": rng.exponential(4.0, rows),
        "label": label, "prediction": np.where(rng.random(rows) < 0.8, label, 1 - label)})


def scans(rows: int) -> dict:
    found = {}
    params = BiasParams("gender", ["m"], ["f"], 1, 0)
    for plain in (True, False):
        table = mixed_table(rows, plain)
        later = mixed_table(rows, plain, seed=1)
        later["income"] += 10.0
        name = "plain" if plain else "mixed"
        project = Project(f"wide integers {name} {rows}")
        base = SimpleDatasetBuilder.dataset(table, label="label", prediction="prediction", name=f"{name} base")
        comparison = SimpleDatasetBuilder.dataset(later, label="label", prediction="prediction",
                                                  name=f"{name} later")
        drift_snapshot = project.snapshots.create(name=f"{name} drift", dataset=base, comparison_dataset=comparison,
                                                  model=None)
        biased = BiasDatasetBuilder.dataset(table, label="label", prediction="prediction", bias_params=params,
                                            name=f"{name} bias")
        bias_snapshot = project.snapshots.create(name=f"{name} bias", dataset=biased, model=None, bias_params=params)
        for scan, work in (("drift root causes", lambda: drift_snapshot.scan_drift_metrics_rca(drift_measures=["psi"])),
                           ("accuracy root causes", lambda: drift_snapshot.scan_accuracy_metrics_rca()),
                           ("bias root causes", lambda: bias_snapshot.scan_bias_metrics_rca())):
            try:
                seconds = _seconds(work)
            except Exception as error:  # an unmended kind: named, not timed
                print(f"{scan:<28} {name:<14} {rows:>9,} failed: {type(error).__name__}: {error}"[:200], flush=True)
                continue
            found[(scan, name, rows)] = seconds
    for scan in ("drift root causes", "accuracy root causes", "bias root causes"):
        plain_seconds, mixed_seconds = found.get((scan, "plain", rows)), found.get((scan, "mixed", rows))
        if plain_seconds is not None and mixed_seconds is not None:
            print(f"{scan:<28} {'10 features':<14} {rows:>9,} {plain_seconds:>9.3f} {mixed_seconds:>9.3f} "
                  f"{mixed_seconds / plain_seconds:>7.2f}", flush=True)
    return found


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", nargs="*", type=int, default=[100_000, 1_000_000])
    parser.add_argument("--scan-rows", nargs="*", type=int, default=[3000, 100_000])
    parser.add_argument("--only", nargs="*", default=["entry", "scans"], choices=["entry", "scans"])
    options = parser.parse_args()
    warnings.simplefilter("ignore")
    print(f"{'entry point':<28} {'kind':<14} {'rows':>9} {'near 0 s':>9} {'wide s':>9} {'ratio':>7}")
    if "entry" in options.only:
        for rows in options.rows:
            entry_points(rows)
    if "scans" in options.only:
        for rows in options.scan_rows:
            scans(rows)


if __name__ == "__main__":
    main()
