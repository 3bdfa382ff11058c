"""Stand-ins for the data, debias and repair pipelines, small bias datasets and fixed-answer models.

The model, metric, repair and KPI steps need pipelines that hold a model, a
seed, metrics and the parent-store chain of a debias run; these in-memory
stand-ins give exactly that.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from vexo_lanthor.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from vexo_lanthor.core.metrics.accuracy import true_pos_rate
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.store import Store


class StandInDataPipeline(Pipeline):
    """The data pipeline's store and model, with whatever steps a test gives."""

    TYPE = "data"

    def __init__(self, dataset=None, model=None, bias_params=None, metrics=None, steps=None, **kwargs):
        store = Store()
        store.bias_params = bias_params
        store.dataset = dataset
        store.model = model
        store.set_default("repaired_datasets", [])
        for key in ("computed_metrics", "protected_metrics", "diff_metrics", "kpis"):
            store.set_default(key, {})
        self.model = model
        self.metrics = metrics or [true_pos_rate]
        super().__init__(steps=steps, store=store, **kwargs)
        self.add_tag("data pipeline")

    def get_model(self):
        return self.model


class StandInDebiasPipeline(Pipeline):
    """A debias pipeline over a data pipeline: child store, the very same model, seed 4."""

    TYPE = "debias"

    def __init__(self, data_pipeline, steps=None, metrics=None, random_seed=4, **kwargs):
        store = Store(parent_store=data_pipeline.store)
        self.model = data_pipeline.get_model()
        self.data_pipeline = data_pipeline
        self.metrics = metrics or [true_pos_rate]
        self.random_seed = random_seed
        super().__init__(steps=steps, store=store, **kwargs)
        for key, default in (("repaired_datasets", []), ("thresholds", []), ("computed_metrics", {}),
                             ("protected_metrics", {}), ("diff_metrics", {}), ("compared_pred_metrics", {})):
            store.set_default(key, default)
        self.add_tag("debias pipeline")

    def get_model(self):
        return self.model

    def get_identify_segment_all_labels(self):
        try:
            return self.store.all_segment_labels
        except AttributeError:
            raise AttributeError("there is no mask available for the segment") from None


class StandInRepairPipeline(Pipeline):
    """A repair pipeline: its own seed, run as a phase over the debias pipeline's store."""

    TYPE = "repair"

    def __init__(self, steps, random_seed=4, **kwargs):
        self.random_seed = random_seed
        super().__init__(steps=steps, **kwargs)


class FixedPredictions:
    """A fitted estimator that answers every ``predict`` with the same labels."""

    def __init__(self, predictions):
        self.predictions = np.asarray(predictions)

    def predict(self, x):
        return self.predictions


class CountingArchitecture:
    """An estimator architecture that records its fits and predicts a fixed label."""

    def __init__(self, label=1):
        self.label = label
        self.fits = []

    def fit(self, x, y):
        self.fits.append((x, y))
        return FixedPredictions(np.full(len(x), self.label))


def bias_dataset(train: pd.DataFrame, valid: pd.DataFrame | None = None, *, target="approved",
                 protected="gender", continuous=None, test: pd.DataFrame | None = None, **kwargs):
    """A `BiasPandasDataset` from frames holding features, the target and the protected column."""
    frames = [train, valid, test]
    features = [c for c in train.columns if c not in (target, protected)]
    continuous = features if continuous is None else continuous
    col = {"features_col": features, "cat_col": [c for c in features if c not in continuous],
           "cont_col": list(continuous)}
    arguments = {}
    for split, frame in zip(("train", "valid", "test"), frames):
        if frame is not None:
            arguments[f"x_{split}"] = frame[features]
            arguments[f"y_{split}"] = frame[target]
            arguments[f"protected_{split}"] = frame[protected]
    return BiasPandasDataset(col=col, target_name=target, protected_name=protected, **arguments, **kwargs)


def kpi_rows(privileged_fn, privileged_positives, unprivileged_fn, unprivileged_positives, extra_negatives=3):
    """Validation rows with the given false negatives and actual positives per group, plus some negatives.

    Returns (predictions, target, protected) with positive label 1 and negative label 0.
    """
    predictions, target, protected = [], [], []
    for group, missed, positives in (("m", privileged_fn, privileged_positives),
                                     ("f", unprivileged_fn, unprivileged_positives)):
        predictions += [0] * missed + [1] * (positives - missed) + [1, 0] * extra_negatives
        target += [1] * positives + [0, 0] * extra_negatives
        protected += [group] * (positives + 2 * extra_negatives)
    return np.array(predictions), np.array(target), np.array(protected, dtype=object)
