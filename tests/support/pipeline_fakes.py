"""Small stand-ins for the pipeline steps' tests: a bias dataset with the split members, and a ready pipeline."""

from __future__ import annotations

from typing import Optional, Sequence

import numpy as np
import pandas as pd

from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.pipelines.pipeline import Pipeline


class FakeBiasDataset:
    """The dataset members the steps read, over a training and a validation table."""

    def __init__(self, train: pd.DataFrame, target_train: Sequence, protected_train: Sequence,
                 valid: Optional[pd.DataFrame] = None, target_valid: Sequence = (), protected_valid: Sequence = (),
                 categorical: Sequence[str] = (), continuous: Optional[Sequence[str]] = None,
                 target_categorical: bool = True):
        self._train = train.reset_index(drop=True)
        self._valid = (valid if valid is not None else train.iloc[:0]).reset_index(drop=True)
        self._target_train = pd.Series(list(target_train))
        self._target_valid = pd.Series(list(target_valid))
        self._protected_train = pd.Series(list(protected_train))
        self._protected_valid = pd.Series(list(protected_valid))
        self.categorical_features = list(categorical)
        self.continuous_features = (list(continuous) if continuous is not None
                                    else [c for c in train.columns if c not in categorical])
        self.target_categorical = target_categorical

    @property
    def number_of_training_samples(self) -> int:
        return len(self._train)

    @property
    def feature_names(self) -> list[str]:
        return list(self._train.columns)

    @property
    def features_training(self) -> pd.DataFrame:
        return self._train.copy()

    @property
    def features_validation(self) -> pd.DataFrame:
        return self._valid.copy()

    @property
    def target_training(self) -> pd.Series:
        return self._target_train

    @property
    def target_validation(self) -> pd.Series:
        return self._target_valid

    @property
    def protected_training(self) -> pd.Series:
        return self._protected_train

    @property
    def protected_validation(self) -> pd.Series:
        return self._protected_valid

    @property
    def target(self) -> pd.Series:
        parts = [part for part in (self._target_train, self._target_valid) if len(part)]
        return pd.concat(parts, ignore_index=True) if parts else self._target_train


def binary_params(privileged="m", unprivileged="f") -> BiasParams:
    return BiasParams(protected="sex", privileged=[privileged], unprivileged=[unprivileged],
                      positive_outcome_label=1, negative_outcome_label=0)


def pipeline_over(dataset=None, bias_params=None, **entries) -> Pipeline:
    """A plain pipeline whose store holds the given dataset, bias parameters and entries."""
    pipeline = Pipeline(name="Test")
    if dataset is not None:
        pipeline.store.dataset = dataset
    if bias_params is not None:
        pipeline.store.bias_params = bias_params
    for key, value in entries.items():
        setattr(pipeline.store, key, value)
    return pipeline


def masks_of(*flags: Sequence[bool]) -> dict[int, np.ndarray]:
    return {label: np.asarray(mask, dtype=bool) for label, mask in enumerate(flags)}
