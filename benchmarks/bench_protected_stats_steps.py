"""Whole protected-statistics and leakage steps with and without the native per-segment statistics.

Run from the repository root: ``.venv/bin/python benchmarks/bench_protected_stats_steps.py [--large]``.
12 features (8 continuous, 4 categorical codes), 4 protected values, 30
overlapping segments; the reference run calls every measure per pair.
``--large`` adds 1e7 rows.
"""

import sys
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
from harness import checkout_when_built  # noqa: E402

checkout_when_built(ROOT)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from harness import compare  # noqa: E402
from vexo_lanthor.core.biasparams import BiasParams  # noqa: E402
from vexo_lanthor.core.pipelines import _protected_stats, _segment_measures  # noqa: E402
from vexo_lanthor.core.pipelines.pipeline import Pipeline  # noqa: E402
from vexo_lanthor.core.pipelines.steps import DemographicLeakageStep, ProtectedStatsStep, TargetLeakageStep  # noqa: E402


class Dataset:
    """The split members the steps read, training split only."""

    def __init__(self, features, target, protected, categorical, continuous):
        self._features, self._target, self._protected = features, target, protected
        self.feature_names = list(features.columns)
        self.categorical_features, self.continuous_features = categorical, continuous
        self.target_categorical = True
        self.number_of_training_samples = len(features)
        self.target = target
        self.target_training = target
        self.protected_training = protected

    @property
    def features_training(self):
        return self._features


def pipeline_for(n: int) -> Pipeline:
    rng = np.random.default_rng(n)
    protected = rng.integers(0, 4, n)
    target = (rng.random(n) < 0.3 + 0.1 * (protected == 0)).astype(np.int64)
    columns = {f"c{i}": np.round(rng.normal(size=n) + 0.2 * target, 3) for i in range(8)}
    columns.update({f"k{i}": rng.integers(0, 5 + 3 * i, n) for i in range(4)})
    score = rng.random(n)
    masks = {label: np.abs(score - centre) < 0.15 for label, centre in enumerate(rng.random(30))}
    pipeline = Pipeline(name="Bench")
    store = pipeline.store
    store.dataset = Dataset(pd.DataFrame(columns), target, protected, [f"k{i}" for i in range(4)],
                            [f"c{i}" for i in range(8)])
    store.bias_params = BiasParams("p", [0], [1, 2, 3], 1, 0)
    store.segment_masks = masks
    store.segment_business_rules = {label: f"segment {label}" for label in masks}
    store.segment_bias_metrics = {label: 0.0 for label in masks}
    return pipeline


def run_steps(pipeline: Pipeline) -> None:
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        for step in (ProtectedStatsStep(), TargetLeakageStep(), DemographicLeakageStep()):
            step.execute(pipeline.log, pipeline)


def run_reference(pipeline: Pipeline) -> None:
    # The leakage steps reach the kernel through the segment-measures module, the protected statistics
    # through their own binding of it: both are cut, so each takes its plain path.
    saved = _protected_stats.native_measure_grid, _segment_measures.native_measure_grid
    _protected_stats.native_measure_grid = _segment_measures.native_measure_grid = lambda *args: None
    try:
        run_steps(pipeline)
    finally:
        _protected_stats.native_measure_grid, _segment_measures.native_measure_grid = saved


if __name__ == "__main__":
    sizes = [100_000, 1_000_000] + ([10_000_000] if "--large" in sys.argv else [])
    compare("ProtectedStatsStep + TargetLeakageStep + DemographicLeakageStep (30 segments x 12 features)", sizes,
            lambda n: (pipeline_for(n),), run_reference, run_steps, reference_limit=1_000_000, repeat=1)
