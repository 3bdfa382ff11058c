"""Per-segment association values of the protected-statistics and leakage steps: the measures
called per (segment, group, feature) against the kernel grid.

Run from the repository root: ``.venv/bin/python benchmarks/bench_segment_stats.py [--large]``.
12 features (8 continuous, 4 categorical), 4 protected values, 30 overlapping
segments; the correlation pass of the protected statistics (privileged and
unprivileged rows of every segment, feature against target) and the proxy pass
(every segment, feature against the protected attribute).  ``--large`` adds 1e7 rows.  The target
leakage step is timed last, pinned to one core, best of five rounds.
"""

import sys

import numpy as np

# The installed package is timed: the source tree has no compiled core, so it stays off the path.
from harness import compare
from vexo_lanthor.core.measures import measures
from vexo_lanthor.core.measures._builtin import builtin_measure_name
from vexo_lanthor.kernels.segment_stats import segment_measure_grid, segment_measure_grid_reference


def table(n: int):
    rng = np.random.default_rng(n)
    protected = rng.integers(0, 4, n)
    target = (rng.random(n) < 0.3 + 0.1 * (protected == 0)).astype(np.int64)
    continuous = [np.round(rng.normal(size=n) + 0.2 * target, 3) for _ in range(8)]
    categorical = [rng.integers(0, 5 + 3 * i, n) for i in range(4)]
    centres = rng.random(30)
    score = rng.random(n)
    segments = [np.abs(score - c) < 0.15 for c in centres]
    return protected, target, continuous + categorical, segments


def correlation_args(n: int):
    protected, target, columns, segments = table(n)
    masks = [s & (protected == 0) for s in segments] + [s & (protected == 1) for s in segments]
    chosen = [measures.pointbiserial] * 8 + [measures.cramersv] * 4
    return columns, target, masks, chosen, [False] * 8 + [True] * 4


def proxy_args(n: int):
    protected, _, columns, segments = table(n)
    chosen = [measures.rankbiserial] * 8 + [measures.cramersv] * 4
    return columns, protected, segments, chosen, [False] * 8 + [True] * 4


def native_grid(columns, paired, masks, chosen, first):
    """The kernel grid of the same measures, which it takes by name."""
    return segment_measure_grid(columns, paired, masks, [builtin_measure_name(m) for m in chosen], first)


def leakage_step_args(n: int):
    """A pipeline whose store holds a 12-feature dataset (continuous target) and the 30 segments."""
    import pandas as pd

    from vexo_lanthor.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
    from vexo_lanthor.core.pipelines import steps  # noqa: F401  (imported before any timing)
    from vexo_lanthor.core.pipelines.pipeline import Pipeline

    protected, target, columns, segments = table(n)
    names = [f"f{i}" for i in range(len(columns))]
    frame = pd.DataFrame(dict(zip(names, columns)))
    dataset = BiasPandasDataset(x_train=frame, y_train=pd.Series(target + columns[0]),
                                protected_train=pd.Series(protected), target_name="y", protected_name="p",
                                target_categorical=False,
                                col={"features_col": names, "cat_col": names[8:], "cont_col": names[:8]})
    pipeline = Pipeline(name="bench")
    pipeline.store.dataset = dataset
    pipeline.store.segment_masks = dict(enumerate(segments))
    return (pipeline,)


def leakage_step_reference(pipeline):
    from vexo_lanthor.core.pipelines.pipeline_steps import leakage_steps

    kernel = leakage_steps.native_measure_grid
    leakage_steps.native_measure_grid = lambda *args: None  # every pair measured on its own
    try:
        leakage_steps.TargetCustomMetricLeakageStep().execute(None, pipeline)
    finally:
        leakage_steps.native_measure_grid = kernel


def leakage_step_native(pipeline):
    from vexo_lanthor.core.pipelines.pipeline_steps.leakage_steps import TargetCustomMetricLeakageStep

    TargetCustomMetricLeakageStep().execute(None, pipeline)


def target_leakage_reference(pipeline):
    from vexo_lanthor.core.pipelines import _leakage
    from vexo_lanthor.core.pipelines.steps import TargetLeakageStep

    kernel = _leakage.native_measure_grid
    _leakage.native_measure_grid = lambda *args: None  # every pair measured on its own
    try:
        TargetLeakageStep().execute(None, pipeline)
    finally:
        _leakage.native_measure_grid = kernel


def target_leakage_native(pipeline):
    from vexo_lanthor.core.pipelines.steps import TargetLeakageStep

    TargetLeakageStep().execute(None, pipeline)


def pinned_to_one_core():
    """Pin the process to one core (the kernels' threads then share it): the step's ratio is its work, not
    how many cores are free on a loaded machine."""
    import os

    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


if __name__ == "__main__":
    sizes = [100_000, 1_000_000] + ([10_000_000] if "--large" in sys.argv else [])
    compare("correlation pass (privileged / unprivileged x 30 segments x 12 features)", sizes, correlation_args,
            segment_measure_grid_reference, native_grid, reference_limit=1_000_000, repeat=1)
    compare("proxy pass (30 segments x 12 features against 4 protected values)", sizes, proxy_args,
            segment_measure_grid_reference, native_grid, reference_limit=1_000_000, repeat=1)
    compare("TargetCustomMetricLeakageStep (30 segments x 12 features against a continuous target)", sizes,
            leakage_step_args, leakage_step_reference, leakage_step_native, reference_limit=100_000, repeat=1)
    pinned_to_one_core()
    compare("TargetLeakageStep (np.corrcoef, 30 segments x 12 features), one core, best of 5", [200_000, 1_000_000],
            leakage_step_args, target_leakage_reference, target_leakage_native, reference_limit=1_000_000, repeat=5)
