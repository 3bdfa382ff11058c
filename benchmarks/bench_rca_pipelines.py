"""Root-cause pipelines end to end: where a run's time goes (trees or orchestration), against the per-search
rebuild of tables and breakpoints.

Run from the repository root: ``.venv/bin/python benchmarks/bench_rca_pipelines.py [rows ...]`` (default 100000
and 1000000).  Two pipelines per size: feature-drift RCA (psi, 10 continuous and 5 categorical features,
interval (0.0, 0.2), upper side) and accuracy RCA (the three accuracy metrics, lower side, validation rows with
predictions).  Prints each run's total, the time inside the trees (construction, growth and segment lists), the
rest, the share of the rest, and `Pipeline.add_segment`'s share; then the same with the tables and breakpoints
rebuilt for every search (the reference) and the ratio of the two rests.  Never fails on a time.
"""

import argparse
import time
from contextlib import contextmanager
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
from harness import checkout_when_built  # noqa: E402

checkout_when_built(ROOT)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset  # noqa: E402
from vexo_lanthor.core.measures import psi  # noqa: E402
from vexo_lanthor.core.pipelines import _rca_support as rca_support  # noqa: E402
from vexo_lanthor.core.pipelines import identify_metric_issues_rca_pipeline as metric_module  # noqa: E402
from vexo_lanthor.core.pipelines import identify_rca_drift_pipeline as drift_module  # noqa: E402
from vexo_lanthor.core.pipelines.identify_metric_issues_rca_pipeline import (  # noqa: E402
    IdentifyAccuracyMetricIssuesRCA,
)
from vexo_lanthor.core.pipelines.identify_rca_drift_pipeline import IdentifyFeatureDriftIssuesRCA  # noqa: E402
from vexo_lanthor.core.pipelines.pipeline import Pipeline  # noqa: E402

CONTINUOUS = [f"c{i}" for i in range(10)]
CATEGORICAL = [f"k{i}" for i in range(5)]


def table(rows: int, seed: int, shift: float = 0.0) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({name: rng.normal(size=rows) for name in CONTINUOUS})
    for i, name in enumerate(CATEGORICAL):
        x[name] = rng.choice(np.array([f"v{j}" for j in range(3 + i)], dtype=object), rows)
    # c0 and c1 drift in one segment of the comparison rows.
    segment = (x["k0"] == "v1") & (x["c2"] > 0)
    x["c0"] += shift * segment
    x["c1"] -= shift * segment
    return x


def drift_datasets(rows: int):
    def wrap(x):
        return SimplePandasDataset(x_train=x, y_train=pd.Series(np.zeros(rows, dtype=int), name="t"),
                                   feature_names=list(x.columns), categorical_features=CATEGORICAL,
                                   continuous_features=CONTINUOUS, target_name="t", is_algorithmic=True)

    return wrap(table(rows, 1)), wrap(table(rows, 2, shift=1.5))


def metric_dataset(rows: int):
    x = table(rows, 3)
    rng = np.random.default_rng(4)
    target = (x["c2"] + x["c3"] + rng.normal(scale=0.7, size=rows) > 0).astype(int)
    predictions = (x["c2"] + x["c3"] > 0).astype(int)
    # The model errs more in one segment.
    flip = (x["k1"] == "v2") & (x["c4"] > 0.5) & (rng.random(rows) < 0.4)
    predictions = predictions.where(~flip, 1 - predictions)
    return SimplePandasDataset(x_valid=x, y_valid=pd.Series(target, name="t"),
                               prediction_valid=pd.Series(predictions, name="p"), prediction_name="p",
                               feature_names=list(x.columns), categorical_features=CATEGORICAL,
                               continuous_features=CONTINUOUS, target_name="t", is_algorithmic=True)


class Clock:
    def __init__(self):
        self.trees = 0.0
        self.add_segment = 0.0


def timed_tree(cls, clock: Clock):
    class Timed(cls):
        def __init__(self, **kwargs):
            start = time.perf_counter()
            super().__init__(**kwargs)
            clock.trees += time.perf_counter() - start

        def build_decision_tree(self):
            start = time.perf_counter()
            super().build_decision_tree()
            clock.trees += time.perf_counter() - start

        def get_segments(self, *args, **kwargs):
            start = time.perf_counter()
            found = super().get_segments(*args, **kwargs)
            clock.trees += time.perf_counter() - start
            return found

        def get_all_segments(self, *args, **kwargs):
            start = time.perf_counter()
            found = super().get_all_segments(*args, **kwargs)
            clock.trees += time.perf_counter() - start
            return found

    return Timed


class _EverySearch:
    """The reference: what the steps keep for a run is computed again at every use, as each search did."""

    def __init__(self, compute, *arguments):
        self._compute, self._arguments = compute, arguments

    def __call__(self):
        return self._compute(*self._arguments)


@contextmanager
def patched(clock: Clock, reference: bool):
    saved = {
        (drift_module, "VexoDriftDecisionTreePandas"): drift_module.VexoDriftDecisionTreePandas,
        (metric_module, "VexoMetricDecisionTreePandas"): metric_module.VexoMetricDecisionTreePandas,
        (rca_support, "Once"): rca_support.Once,
        (Pipeline, "add_segment"): Pipeline.add_segment,
    }
    real_add_segment = Pipeline.add_segment

    def add_segment(self, segment):
        start = time.perf_counter()
        try:
            return real_add_segment(self, segment)
        finally:
            clock.add_segment += time.perf_counter() - start

    drift_module.VexoDriftDecisionTreePandas = timed_tree(saved[(drift_module, "VexoDriftDecisionTreePandas")],
                                                          clock)
    metric_module.VexoMetricDecisionTreePandas = timed_tree(
        saved[(metric_module, "VexoMetricDecisionTreePandas")], clock)
    Pipeline.add_segment = add_segment
    if reference:
        rca_support.Once = _EverySearch
    try:
        yield
    finally:
        for (owner, name), value in saved.items():
            setattr(owner, name, value)


def run(make_pipeline, reference: bool) -> tuple:
    clock = Clock()
    with patched(clock, reference):
        pipeline = make_pipeline()
        start = time.perf_counter()
        pipeline.run()
        total = time.perf_counter() - start
    return total, clock, pipeline


def report(label: str, rows: int, make_pipeline) -> None:
    total, clock, pipeline = run(make_pipeline, reference=False)
    rest = total - clock.trees
    ref_total, ref_clock, _ = run(make_pipeline, reference=True)
    ref_rest = ref_total - ref_clock.trees
    print(f"{label:<14} rows={rows:>9,}  total {total:8.2f} s  trees {clock.trees:8.2f} s  rest {rest:6.3f} s "
          f"({rest / total:5.1%})  add_segment {clock.add_segment:6.4f} s ({clock.add_segment / total:5.2%})  "
          f"segments {len(pipeline.segments)}  issues {len(pipeline.issues)}")
    print(f"{'  reference':<14} rows={rows:>9,}  total {ref_total:8.2f} s  trees {ref_clock.trees:8.2f} s  "
          f"rest {ref_rest:6.3f} s ({ref_rest / ref_total:5.1%})  rest ratio reference/now {ref_rest / rest:5.1f}x")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("rows", nargs="*", type=int, default=[100_000, 1_000_000])
    for rows in parser.parse_args().rows:
        base, comparison = drift_datasets(rows)
        report("feature drift", rows, lambda: IdentifyFeatureDriftIssuesRCA(
            base_dataset=base, comparison_dataset=comparison, threshold_lower=0.0, threshold_upper=0.2,
            ignore_lower_threshold=True, ignore_upper_threshold=False, drift_measures=[psi]))
        dataset = metric_dataset(rows)
        report("accuracy", rows, lambda: IdentifyAccuracyMetricIssuesRCA(dataset=dataset))


if __name__ == "__main__":
    main()
