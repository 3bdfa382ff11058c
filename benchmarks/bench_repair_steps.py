"""Binning, unbiased-segment resampling and KPI counting at 1e5 and 1e6 rows x 20 mixed features.

Run from the repository root, pinned to two cores as the targets assume:
``taskset -c 0,1 .venv/bin/python benchmarks/bench_repair_steps.py``.
The reference columns run the same steps with the whole-table ``to_numpy``
conversion, which goes through an object array when the column types differ.
"""

import logging
from contextlib import contextmanager
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
from harness import checkout_when_built  # noqa: E402

checkout_when_built(ROOT)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from harness import best_time  # noqa: E402
from vexo_lanthor.core.biasparams import BiasParams  # noqa: E402
from vexo_lanthor.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset  # noqa: E402
from vexo_lanthor.core.pipelines import _model_step_helpers as helpers  # noqa: E402
from vexo_lanthor.core.pipelines.pipeline import Pipeline  # noqa: E402
from vexo_lanthor.core.pipelines.steps import (  # noqa: E402
    BinningStep,
    ResampleUnbiasedSegmentsStep,
    make_binned_dataset,
)
from vexo_lanthor.core.store import Store  # noqa: E402

N_SEGMENTS = 30
LOG = logging.getLogger("bench")
PARAMS = BiasParams(protected="gender", privileged=["m"], unprivileged=["f"], positive_outcome_label=1,
                    negative_outcome_label=0)


def features(n: int, rng: np.random.Generator) -> pd.DataFrame:
    """Ten float, six integer and four boolean columns."""
    columns = {f"f{i}": rng.normal(size=n) for i in range(10)}
    columns.update({f"i{i}": rng.integers(0, 50, n) for i in range(6)})
    columns.update({f"b{i}": rng.random(n) < 0.3 for i in range(4)})
    return pd.DataFrame(columns)


def dataset(n: int) -> BiasPandasDataset:
    rng = np.random.default_rng(n)
    n_valid = n // 4
    x_train, x_valid = features(n, rng), features(n_valid, rng)
    names = list(x_train.columns)
    continuous = [c for c in names if not c.startswith("b")]
    col = {"features_col": names, "cat_col": [c for c in names if c.startswith("b")], "cont_col": continuous}
    protected = np.array(["m", "f"], dtype=object)
    return BiasPandasDataset(
        x_train=x_train, y_train=pd.Series(rng.integers(0, 2, n)), protected_train=pd.Series(rng.choice(protected, n)),
        x_valid=x_valid, y_valid=pd.Series(rng.integers(0, 2, n_valid)),
        protected_valid=pd.Series(rng.choice(protected, n_valid)), col=col, target_name="approved",
        protected_name="gender")


def pipeline_over(data: BiasPandasDataset) -> Pipeline:
    store = Store()
    store.dataset, store.bias_params = data, PARAMS
    segment = np.random.default_rng(1).integers(0, N_SEGMENTS, data.number_of_training_samples)
    store.segment_masks = {label: segment == label for label in range(N_SEGMENTS)}
    store.all_segment_labels, store.biased_segment_labels = list(range(N_SEGMENTS)), []
    pipeline = Pipeline(steps=[BinningStep()], store=store, record_to_db=False)
    pipeline.random_seed = 4
    return pipeline


@contextmanager
def whole_table_conversion():
    """The steps as they would run with one ``to_numpy`` of each whole feature table."""
    saved = helpers.float_column, helpers.feature_array
    converted = {}

    def column_of_whole_table(frame, position, purpose):
        if id(frame) not in converted:
            converted[id(frame)] = (frame, frame.to_numpy())
        return converted[id(frame)][1][:, position].astype(np.float64)

    helpers.float_column = column_of_whole_table
    helpers.feature_array = lambda frame: frame.to_numpy()
    try:
        yield converted.clear
    finally:
        helpers.float_column, helpers.feature_array = saved


def kpi_reference(predictions, target, protected):
    """The counts with pandas Series (aligned by row label) instead of plain arrays."""
    index = target.index
    pred = pd.Series(predictions, index=index)
    group = pd.Series(np.asarray(protected), index=index)
    missed = (pred == 0) & (target == 1)
    return [int((missed & group.isin(["m"])).sum()), int(((target == 1) & group.isin(["m"])).sum()),
            int((missed & group.isin(["f"])).sum()), int(((target == 1) & group.isin(["f"])).sum())]


def main() -> None:
    print(f"{'rows':>9} {'case':<34} {'whole-table s':>14} {'this s':>9} {'ratio':>7}")
    for n in (100_000, 1_000_000):
        data = dataset(n)
        pipeline = pipeline_over(data)

        def binning():
            BinningStep().execute(LOG, pipeline)

        def resampling():
            ResampleUnbiasedSegmentsStep(1).execute(LOG, pipeline)
            pipeline.store.repaired_datasets.clear()

        for case, run in (("BinningStep", binning),
                          (f"ResampleUnbiasedSegmentsStep x{N_SEGMENTS}", resampling)):
            with whole_table_conversion() as forget:
                reference = best_time(lambda: (forget(), run()), repeat=1)
            own = best_time(run, repeat=2)
            print(f"{n:>9} {case:<34} {reference:>14.3f} {own:>9.3f} {reference / own:>7.1f}")

        # Both steps end by building a dataset of the same size; that part is the dataset's own.
        col = {"features_col": list(data.feature_names), "cat_col": list(data.categorical_features),
               "cont_col": list(data.continuous_features)}
        build = best_time(lambda: make_binned_dataset(
            data, data.features_training, data.target_training, data.protected_training, data.features_validation,
            data.target_validation, data.protected_validation, None, None, None, col, None), repeat=2)
        print(f"{n:>9} {'  of which the dataset constructor':<34} {'':>14} {build:>9.3f}")

        rng = np.random.default_rng(2)
        predictions = rng.integers(0, 2, n)
        target, protected = data.target_training, data.protected_training
        own = best_time(lambda: helpers.mislabelling_kpis(predictions, target, protected, PARAMS, LOG))
        reference = best_time(lambda: kpi_reference(predictions, target, protected))
        print(f"{n:>9} {'KPI counting (pandas reference)':<34} {reference:>14.3f} {own:>9.3f} "
              f"{reference / own:>7.1f}")


if __name__ == "__main__":
    main()
