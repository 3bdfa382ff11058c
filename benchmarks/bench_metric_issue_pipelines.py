"""The accuracy and bias metric scan pipelines against the same metric calls made directly.

Run from the repository root: ``.venv/bin/python benchmarks/bench_metric_issue_pipelines.py [--rows N]``.
A bias dataset of N validation rows (default 1e6) with its own predictions; the
reference reads the validation split with ``get_metric_calculation_params`` and
calls every accuracy metric, or ``metric_diff`` for the four group bias metrics
(the neighbour-based individual fairness metrics are left out by the pipeline's
filter: their cost is the metric's alone).  The pipeline's own work on top is
the step building, the threshold test and the summary table; the printed ratio
is pipeline time / reference time.
"""

import argparse
import logging
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
from harness import checkout_when_built  # noqa: E402

checkout_when_built(ROOT)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from harness import best_time  # noqa: E402
from vexo_lanthor.core.biasparams import BiasParams  # noqa: E402
from vexo_lanthor.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset  # noqa: E402
from vexo_lanthor.core.metrics.accuracy import ACCURACY_METRICS_REGISTRY  # noqa: E402
from vexo_lanthor.core.metrics.bias import BIAS_METRICS_REGISTRY  # noqa: E402
from vexo_lanthor.core.metrics.metrics import metric_diff  # noqa: E402
from vexo_lanthor.core.pipelines.identify_metric_issues_pipeline import (  # noqa: E402
    AccuracyMetricsScanPipeline,
    BiasMetricsScanPipeline,
)

PARAMS = BiasParams("gender", ["m"], ["f"], 1, 0)
GROUP_METRICS = ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity"]


def make_dataset(n: int) -> BiasPandasDataset:
    rng = np.random.default_rng(n)

    def split(rows):
        x = pd.DataFrame({"income": rng.normal(size=rows), "age": rng.integers(18, 80, rows).astype(float),
                          "score": rng.random(rows)})
        target = pd.Series((x["income"] + rng.normal(size=rows) > 0).astype(np.int64), name="approved")
        gender = pd.Series(rng.choice(np.array(["m", "f"], dtype=object), rows), name="gender")
        predictions = pd.Series(np.where(rng.random(rows) < 0.8, target, 1 - target), name="predicted")
        return x, target, gender, predictions

    x_train, y_train, g_train, p_train = split(1000)
    x_valid, y_valid, g_valid, p_valid = split(n)
    return BiasPandasDataset(col={"features_col": ["income", "age", "score"], "cat_col": [],
                                  "cont_col": ["income", "age", "score"]},
                             target_name="approved", protected_name="gender", prediction_name="predicted",
                             x_train=x_train, y_train=y_train, protected_train=g_train, prediction_train=p_train,
                             x_valid=x_valid, y_valid=y_valid, protected_valid=g_valid, prediction_valid=p_valid)


def accuracy_reference(dataset):
    x, pred, label, _ = dataset.get_metric_calculation_params()
    return {metric.__name__: metric(data=x, pred=pred, label=label, positive_outcome_label=1,
                                    negative_outcome_label=0, protected=None, privileged=None,
                                    unprivileged=None).value for metric in ACCURACY_METRICS_REGISTRY}


def bias_reference(dataset):
    x, pred, label, _ = dataset.get_metric_calculation_params()
    protected = dataset.get_protected_metric_calculation_params()
    values = {}
    for metric in BIAS_METRICS_REGISTRY:
        name = metric.__name__
        if name not in GROUP_METRICS:
            continue
        values[name] = abs(metric_diff(metric=metric, data=x, pred=pred, label=label, positive_outcome_label=1,
                                       negative_outcome_label=0, privileged=["m"], unprivileged=["f"],
                                       protected=protected)[name])
    return values


def run_pipeline(cls, dataset):
    metric_filter = GROUP_METRICS if cls is BiasMetricsScanPipeline else None
    pipeline = cls(dataset=dataset, bias_params=PARAMS, ignore_lower_threshold=False, metric_filter=metric_filter)
    pipeline.run()
    return pipeline.store.metrics


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    rows = parser.parse_args().rows
    # The pipelines warn that the protected column is not a feature; that is this dataset's design.
    logging.getLogger("vexo_lanthor").setLevel(logging.ERROR)
    dataset = make_dataset(rows)
    print(f"{rows:,} validation rows with dataset predictions; best of five runs each")
    print(f"{'pipeline':<30} {'reference s':>12} {'pipeline s':>12} {'pipeline/ref':>13}")
    for cls, reference in ((AccuracyMetricsScanPipeline, accuracy_reference),
                           (BiasMetricsScanPipeline, bias_reference)):
        expected, got = reference(dataset), run_pipeline(cls, dataset)
        assert list(expected) == list(got)
        assert all(np.isnan(a) and np.isnan(b) or a == b for a, b in zip(expected.values(), got.values()))
        t_reference = best_time(lambda: reference(dataset), repeat=5, min_time=0.0)
        t_pipeline = best_time(lambda: run_pipeline(cls, dataset), repeat=5, min_time=0.0)
        print(f"{cls.__name__:<30} {t_reference:>12.3f} {t_pipeline:>12.3f} {t_pipeline / t_reference:>12.2f}x")


if __name__ == "__main__":
    main()
