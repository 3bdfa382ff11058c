"""The bias scan, the group-metric path of the pipelines and the psi + Jensen-Shannon drift scan,
each beside the work its peer library does for the same result.

Run from the repository root: ``.venv/bin/python benchmarks/bench_scan_peers.py [--bias] [--drift] [rows ...]``
(default: both, 1e5 and 1e6 rows).

- Bias: a validation split of ``rows`` rows with a text protected attribute of three values (one
  privileged, two unprivileged); the four group-fairness metrics.  Timed: ``BiasMetricScan``, the
  pipelines' ``measure_metrics`` (``metric_protected`` and ``metric_diff`` of each metric, with the
  features as ``data``), and plain ``metric_protected`` calls without ``data``; beside them the
  per-group calls of every metric (each group cut out of pred, label and data, as the scan did when a
  table was passed), and Fairlearn's ``MetricFrame`` of the same four rates and their differences
  when Fairlearn is importable in this environment.
- Drift: two datasets of ``rows`` rows x 10 features (5 numbers, 5 texts of 4 to 8 values);
  ``DriftMetricScan`` with psi and Jensen-Shannon, beside each measure run on its own (every
  column coded or binned once per measure), and Evidently's data drift report with psi and
  Jensen-Shannon when Evidently is importable in this environment.

The peers are not dependencies of this project: where one is not installed, the output says so and
only our own times are printed.  Prints sizes, times and ratios; never fails on a time.
"""

from __future__ import annotations

import importlib.util
import os
import sys
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pandas as pd

from harness import checkout_when_built  # noqa: E402

checkout_when_built(Path(__file__).resolve().parent.parent)
sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import best_time  # noqa: E402

from vexo_lanthor.core.biasparams import BiasParams  # noqa: E402
from vexo_lanthor.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset  # noqa: E402
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset  # noqa: E402
from vexo_lanthor.core.measures import jensen_shannon, psi  # noqa: E402
from vexo_lanthor.core.measures.drift_measures import measure_drift  # noqa: E402
from vexo_lanthor.core.metrics import metrics as comparison  # noqa: E402
from vexo_lanthor.core.metrics.bias import (  # noqa: E402
    demographic_parity,
    equal_odds_tnr,
    equal_odds_tpr,
    equal_opportunity,
)
from vexo_lanthor.core.pipelines._model_step_helpers import measure_metrics  # noqa: E402
from vexo_lanthor.core.snapshots.snapshot_scans import BiasMetricScan  # noqa: E402
from vexo_lanthor.core.snapshots.snapshot_scans.drift_metrics_scan import DriftMetricScan  # noqa: E402

GROUP_METRICS = [demographic_parity, equal_odds_tpr, equal_odds_tnr, equal_opportunity]
PRIVILEGED, UNPRIVILEGED = ["m"], ["f", "x"]


def _installed(name: str) -> bool:
    return importlib.util.find_spec(name) is not None


def _peer(timing, package: str, *args) -> float | None:
    """The peer's time, or None (said why) where it is not installed or its interface differs."""
    if not _installed(package):
        return None
    try:
        return timing(*args)
    except Exception as error:  # noqa: BLE001 - another version of the peer: say so and go on
        print(f"  {package} could not be timed here ({type(error).__name__}: {error})")
        return None


def _line(what: str, seconds: float, against: float | None = None, against_name: str = "") -> None:
    ratio = f"   {against / seconds:8.1f}x faster than {against_name}" if against else ""
    print(f"  {what:<58} {seconds:9.4f} s{ratio}")


# ---------------------------------------------------------------------------------------------- bias


def bias_case(n: int):
    rng = np.random.default_rng(n)
    frame = pd.DataFrame({"x": rng.normal(size=n), "t": rng.integers(0, 2, n),
                          "g": rng.choice(np.array(["m", "f", "x"], dtype=object), n)})
    pred = pd.Series(np.where(rng.random(n) < 0.8, frame["t"], 1 - frame["t"]), name="p")
    dataset = BiasPandasDataset(
        x_train=frame[["x"]], y_train=frame["t"], protected_train=frame["g"], x_valid=frame[["x"]],
        y_valid=frame["t"], protected_valid=frame["g"], prediction_valid=pred, prediction_name="p",
        col={"features_col": ["x"], "cat_col": [], "cont_col": ["x"]}, target_name="t", protected_name="g")
    params = BiasParams(protected="g", privileged=PRIVILEGED, unprivileged=UNPRIVILEGED, positive_outcome_label=1,
                        negative_outcome_label=0)
    snapshot = SimpleNamespace(id="s", name="s", dataset=dataset, model=None, bias_params=params,
                               comparison_dataset=None)
    return snapshot, frame[["x"]], pred, frame["t"], frame["g"]


def bias(n: int) -> None:
    snapshot, data, pred, label, protected = bias_case(n)
    names = [m.__name__ for m in GROUP_METRICS]
    arguments = dict(pred=pred, label=label, protected=protected, data=data, privileged=PRIVILEGED,
                     unprivileged=UNPRIVILEGED, positive_outcome_label=1, negative_outcome_label=0)
    plain = {k: v for k, v in arguments.items() if k != "data"}

    def per_group_calls():
        return [comparison._group_values_by_calls(m, pred, label, protected, data, PRIVILEGED, UNPRIVILEGED, 1, 0)
                for m in GROUP_METRICS]

    print(f"\nbias: {n:,} validation rows, protected attribute of 3 texts, {len(GROUP_METRICS)} group metrics")
    t_calls = best_time(per_group_calls, 3)
    t_scan = best_time(lambda: BiasMetricScan.execute(snapshot=snapshot, metric_filter=names), 3)
    t_path = best_time(lambda: measure_metrics(GROUP_METRICS, lambda: dict(arguments),
                                               difference_before_groups=False), 3)
    t_plain = best_time(lambda: [comparison.metric_protected(m, **plain) for m in GROUP_METRICS], 3)
    peer = _peer(fairlearn_time, "fairlearn", pred, label, protected)
    _line("per-group calls of every metric, with data (reference)", t_calls)
    for what, seconds in (("BiasMetricScan", t_scan), ("metric_protected path (measure_metrics, with data)", t_path),
                          ("plain metric_protected calls", t_plain)):
        _line(what, seconds, t_calls, "the per-group calls")
        if peer is not None:
            print(f"  {'':<58} {'':>11}   {peer / seconds:8.1f}x faster than Fairlearn's MetricFrame")
    if peer is None:
        print("  Fairlearn is not installed in this environment: its MetricFrame is not timed")
    else:
        _line("Fairlearn MetricFrame (the same rates, by group, and differences)", peer)


def fairlearn_time(pred, label, protected) -> float:
    from fairlearn.metrics import MetricFrame, selection_rate, true_negative_rate, true_positive_rate

    metrics = {"demographic_parity": selection_rate, "equal_odds_tpr": true_positive_rate,
               "equal_odds_tnr": true_negative_rate, "equal_opportunity": true_positive_rate}
    y_true, y_pred, groups = label.to_numpy(), pred.to_numpy(), protected.to_numpy()

    def frame():
        result = MetricFrame(metrics=metrics, y_true=y_true, y_pred=y_pred, sensitive_features=groups)
        return result.by_group, result.difference()

    return best_time(frame, 3)


# ---------------------------------------------------------------------------------------------- drift


def drift_datasets(n: int):
    def frame(seed, shift):
        rng = np.random.default_rng(seed)
        data = {f"c{i}": rng.normal(shift, 1, n) for i in range(5)}
        for i in range(5):
            data[f"k{i}"] = rng.choice(np.array([f"v{j}" for j in range(4 + i)], dtype=object), n)
        data["t"] = rng.integers(0, 2, n)
        return pd.DataFrame(data)

    def dataset(table):
        names = [c for c in table.columns if c != "t"]
        return SimplePandasDataset(x_valid=table[names], y_valid=table["t"], feature_names=names,
                                   categorical_features=[c for c in names if c.startswith("k")],
                                   continuous_features=[c for c in names if c.startswith("c")], target_name="t")

    base, comparison_table = frame(0, 0.0), frame(1, 0.1)
    snapshot = SimpleNamespace(id="s", name="s", dataset=dataset(base), comparison_dataset=dataset(comparison_table),
                               significant_features=None)
    return snapshot, base, comparison_table


def drift(n: int) -> None:
    snapshot, base, comparison_table = drift_datasets(n)
    print(f"\ndrift: {n:,} rows on each side x 10 features (5 numbers, 5 texts), psi and Jensen-Shannon")

    def scan():
        return DriftMetricScan.execute(snapshot=snapshot, drift_measures=["psi", "jensen_shannon"])

    def each_measure_alone():
        # What the scan did before: every measure codes or bins each column on its own.
        from vexo_lanthor.core.snapshots.snapshot_scans.drift_metrics_scan import _breakpoints

        for feature in snapshot.dataset.feature_names:
            categorical = feature in snapshot.dataset.categorical_features
            edges = _breakpoints(snapshot.dataset, snapshot.comparison_dataset, feature, categorical,
                                 DriftMetricScan.log)
            for measure in (psi, jensen_shannon):
                measure_drift([measure], feature, snapshot.dataset.feature(feature),
                              snapshot.comparison_dataset.feature(feature), is_categorical=categorical,
                              breakpoints=edges)

    t_alone = best_time(each_measure_alone, 3)
    t_scan = best_time(scan, 3)
    peer = _peer(evidently_time, "evidently", base, comparison_table)
    _line("each measure on its own (reference)", t_alone)
    _line("DriftMetricScan (psi + Jensen-Shannon)", t_scan, t_alone, "each measure alone")
    if peer is None:
        print("  Evidently is not installed in this environment: its drift report is not timed")
    else:
        _line("Evidently data drift (psi and Jensen-Shannon)", peer)
        print(f"  {'':<58} {'':>11}   {peer / t_scan:8.1f}x faster than Evidently")


def evidently_time(base, comparison_table) -> float:
    from evidently import Report
    from evidently.metrics import ValueDrift

    columns = [c for c in base.columns if c != "t"]
    report = Report([ValueDrift(column=c, method=m) for c in columns for m in ("psi", "jensenshannon")])
    return best_time(lambda: report.run(reference_data=base[columns], current_data=comparison_table[columns]), 3)


if __name__ == "__main__":
    arguments = [a for a in sys.argv[1:] if not a.startswith("--")]
    sizes = [int(float(a)) for a in arguments] or [100_000, 1_000_000]
    cases = [c for c in ("bias", "drift") if f"--{c}" in sys.argv] or ["bias", "drift"]
    print(f"cores available: {len(os.sched_getaffinity(0))}")
    for size in sizes:
        for case in cases:
            globals()[case](size)
