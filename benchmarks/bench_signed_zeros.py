"""Root-cause scans and the in-memory metric tree on a table whose float columns hold -0.0 beside 0.0 (rounded
returns and temperatures, as ``np.round`` of values near zero gives them), against its twin holding 0.0 alone.

Run from the repository root: ``.venv/bin/python benchmarks/bench_signed_zeros.py [rows ...]`` (default 30,000,
100,000 and 300,000). Printed per entry point and size: the seconds with both zeros and with the twin (best of
``REPEATS``, the two alternating), their ratio (target: about 1), and whether both found the same segments; at
the end each entry point's slope between the smallest and the largest size, with both zeros and for the twin.
The store is a throw-away SQLite file. Never fails on a time.
"""

from __future__ import annotations

import math
import os
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np
import pandas as pd

from harness import checkout_when_built  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
checkout_when_built(ROOT)

FOLDER = tempfile.mkdtemp(prefix="bench-signed-zeros-")
os.environ["VEXO_LANTHOR_DSN"] = f"sqlite:///{FOLDER}/store.db"

from vexo_lanthor.core.algorithms import VexoMetricDecisionTreePandas  # noqa: E402
from vexo_lanthor.core.biasparams import BiasParams  # noqa: E402
from vexo_lanthor.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder  # noqa: E402
from vexo_lanthor.core.projects import Project  # noqa: E402

REPEATS = 2
PARAMS = BiasParams(protected="g", privileged=["a"], unprivileged=["b"], positive_outcome_label=1,
                    negative_outcome_label=0)


def table(rows: int, seed: int, drifted: bool, twin: bool) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    returns = np.round(rng.normal(0.0, 0.7, rows), 0)
    temperature = np.round(rng.normal(0.0, 0.4, rows) + 0.8 * (drifted & (returns > 0)), 1)
    if twin:
        returns, temperature = returns + 0.0, temperature + 0.0
    target = (rng.random(rows) < 0.5).astype(int)
    prediction = np.where((returns > 0) & (rng.random(rows) < 0.6), 1 - target, target)
    return pd.DataFrame({"returns": returns, "temperature": temperature, "x": rng.normal(size=rows),
                         "c": rng.choice(["u", "v", "w"], rows).astype(object),
                         "g": rng.choice(["a", "b"], rows).astype(object), "y": target, "p": prediction})


def snapshot(rows: int, twin: bool):
    def dataset(seed, drifted, name):
        return BiasDatasetBuilder.dataset(table(rows, seed, drifted, twin), label="y", prediction="p",
                                          bias_params=PARAMS, name=name)

    kind = "twin" if twin else "zeros"
    return Project(f"zeros-{kind}-{rows}").snapshots.create(
        name=kind, dataset=dataset(0, False, "base"), comparison_dataset=dataset(1, True, "later"), model=None,
        bias_params=PARAMS, generate_data_profiles=False)


def metric_tree(frame: pd.DataFrame):
    tree = VexoMetricDecisionTreePandas(frame[["returns", "temperature", "x", "c"]], frame["y"],
                                        predictions=frame["p"].to_numpy(), maximize=False, threshold=0.9,
                                        min_samples=max(40, len(frame) // 50), max_depth=5)
    tree.build_decision_tree()
    return sorted((rule, summary.number_of_samples) for rule, summary in tree.get_segments().items())


def scan_of(name: str):
    def run(made):
        segments, _, _ = {"accuracy": lambda: made.scan_accuracy_metrics_rca(),
                          "bias": lambda: made.scan_bias_metrics_rca(metric_filter=["demographic_parity"]),
                          "drift": lambda: made.scan_drift_metrics_rca(drift_measures=["psi"])}[name]()
        return sorted(zip(segments["business_rule"].astype(str), segments["number_of_samples"].astype(int)))
    return run


def timed(call, argument):
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        found = call(argument)
    return time.perf_counter() - start, found


def main(counts: list[int]) -> None:
    entries = ["metric tree", "accuracy scan", "bias scan", "drift scan (psi)"]
    seconds: dict = {}
    print(f"{'entry point':<20} {'rows':>9} {'zeros s':>9} {'twin s':>9} {'ratio':>6} same")
    for rows in counts:
        inputs = {twin: (table(rows, 0, False, twin), snapshot(rows, twin)) for twin in (False, True)}
        for entry in entries:
            call = metric_tree if entry == "metric tree" else scan_of(entry.split()[0])
            best, found = {False: math.inf, True: math.inf}, {}
            for _ in range(REPEATS):
                for twin in (True, False):
                    argument = inputs[twin][0] if entry == "metric tree" else inputs[twin][1]
                    elapsed, found[twin] = timed(call, argument)
                    best[twin] = min(best[twin], elapsed)
            seconds[entry, rows] = best
            print(f"{entry:<20} {rows:>9,} {best[False]:9.2f} {best[True]:9.2f} {best[False] / best[True]:6.2f} "
                  f"{found[False] == found[True]}", flush=True)
    if len(counts) > 1:
        low, high = min(counts), max(counts)
        for entry in entries:
            slopes = [math.log(seconds[entry, high][twin] / seconds[entry, low][twin]) / math.log(high / low)
                      for twin in (False, True)]
            print(f"{entry:<20} slope with both zeros {slopes[0]:.2f}, twin {slopes[1]:.2f}")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [30_000, 100_000, 300_000])
