"""The feature drift pipeline at 1e6 rows x 50 features each side against the registered measures called directly
per feature with the same breakpoints; the test step and the concept drift pipeline timed on the same data.

Run from the repository root: ``.venv/bin/python benchmarks/bench_drift_pipelines.py [rows] [features]``.
"""

import logging
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
from harness import checkout_when_built  # noqa: E402

checkout_when_built(ROOT)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from vexo_lanthor.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset  # noqa: E402
from vexo_lanthor.core.datasets.utils import calculate_histogram_bin_breakpoints  # noqa: E402
from vexo_lanthor.core.measures.drift_measures import DRIFT_MEASURES  # noqa: E402
from vexo_lanthor.core.pipelines.identify_concept_drift_pipeline import IdentifyConceptDriftPipeline  # noqa: E402
from vexo_lanthor.core.pipelines.identify_drift_pipeline import IdentifyFeatureDriftPipeline  # noqa: E402


def dataset(n: int, n_features: int, shift: float, seed: int) -> BiasPandasDataset:
    rng = np.random.default_rng(seed)
    n_categorical = n_features // 5
    columns = {f"c{i}": rng.integers(0, 6, n) for i in range(n_categorical)}
    columns.update({f"f{i}": rng.normal(loc=shift, size=n) for i in range(n_features - n_categorical)})
    frame = pd.DataFrame(columns)
    target = pd.Series((frame.iloc[:, -1] + rng.normal(size=n) > 0).astype(int), name="approved")
    cut = int(n * 0.7)
    col = {"features_col": list(frame.columns), "cat_col": [f"c{i}" for i in range(n_categorical)],
           "cont_col": [c for c in frame.columns if c.startswith("f")]}
    # Algorithmic: the checksums of 1e6-row tables are not what is measured here.
    return BiasPandasDataset(x_train=frame.iloc[:cut], y_train=target.iloc[:cut], x_valid=frame.iloc[cut:],
                             y_valid=target.iloc[cut:], col=col, target_name="approved", is_algorithmic=True)


def reference(base, comparison) -> dict:
    """The registered measures called directly on every common feature, with the same breakpoints."""
    categorical = set(base.categorical_features)
    results = {}
    for name in base.feature_names:
        breakpoints = None
        if name not in categorical:
            breakpoints = calculate_histogram_bin_breakpoints(base_dataset=base, comparison_dataset=comparison,
                                                              feature_name=name)
        expected, new = base.feature(name), comparison.feature(name)
        results[name] = {}
        for measure in DRIFT_MEASURES:
            label, value = measure(expected, new, is_categorical=name in categorical, breakpoints=breakpoints,
                                   number_of_bins=10)
            results[name][label] = value
    return results


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main() -> None:
    logging.disable(logging.WARNING)
    rows = int(float(sys.argv[1])) if len(sys.argv) > 1 else 1_000_000
    n_features = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    print(f"Feature drift, {rows:,} rows x {n_features} features each side")

    def pair():
        # A fresh pair per measurement: the datasets memoise reads that both sides would otherwise share.
        return dataset(rows, n_features, 0.0, 1), dataset(rows, n_features, 0.05, 2)

    base, comparison = pair()
    t_reference, expected = timed(lambda: reference(base, comparison))
    base, comparison = pair()
    pipeline = IdentifyFeatureDriftPipeline(datasets=(base, comparison))
    step_times = {}
    pipeline.init_steps()
    for step in pipeline.steps:
        execute = step.execute

        def wrapped(log, owner, _execute=execute, _name=type(step).__name__):
            start = time.perf_counter()
            _execute(log, owner)
            step_times[_name] = time.perf_counter() - start

        step.execute = wrapped
    t_pipeline, _ = timed(pipeline.run)
    assert pipeline.store.drift_measures == expected
    print(f"  reference (measures per feature) {t_reference:8.3f} s")
    print(f"  IdentifyFeatureDriftPipeline.run  {t_pipeline:8.3f} s   ratio pipeline/reference "
          f"{t_pipeline / t_reference:.3f} (target at most 1.25)")
    for name, seconds in step_times.items():
        print(f"    {name:<30} {seconds:8.3f} s")
    t_concept, _ = timed(IdentifyConceptDriftPipeline(datasets=(base, comparison)).run)
    print(f"  IdentifyConceptDriftPipeline.run  {t_concept:8.3f} s")


if __name__ == "__main__":
    main()
