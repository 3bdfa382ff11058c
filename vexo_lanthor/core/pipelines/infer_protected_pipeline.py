"""Protected-attribute inference: `ProtectedInferenceStep` decides a two-valued protected class per subject from a
linked feature's likelihoods by naive Bayes, and `InferProtectedDataPipeline` runs it ahead of a data pipeline.
"""

from __future__ import annotations

from typing import Any, Callable, Hashable, List, Mapping, Optional, Sequence, Union

import numpy as np
import pandas as pd

from vexo_lanthor._missing import is_missing
from vexo_lanthor._ordering import total_key
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets.bias_dataset import BiasDataset
from vexo_lanthor.core.models import Model
from vexo_lanthor.core.pipelines.data_pipeline import DataPipeline
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.pipelines.step import Step
from vexo_lanthor.core.pipelines.steps import CalculateMetricsStep
from vexo_lanthor.core.store import Store

__all__ = [
    "ProtectedInferenceStep",
    "InferProtectedDataPipeline",
    "infer_row_classes",
    "infer_row_classes_reference",
]

# Vectorised sums that come this close to a tie (relative to the size of their terms), or are not finite, are
# summed again term by term in the order of the per-subject rule, so the decision is the rule's own.
_NEAR_TIE = 1e-9

Decoder = Optional[Callable[[Any], Hashable]]


def _log(value: Any) -> float:
    # A zero likelihood gives -inf, a negative or undefined one NaN: both are compared as they are.
    with np.errstate(divide="ignore", invalid="ignore"):
        return float(np.log(value))


def _decide_subject(values: Sequence[Any], decode: Decoder, log_likelihoods: Callable[[Any], tuple],
                    log_prior0: float, log_prior1: float) -> int:
    """The class of one subject from its rows' linked values, by the rule itself.

    Values are counted in the order they first appear; each distinct (decoded) value adds its count times its
    log likelihoods.  Class 0 wins ties, an undefined posterior on either side gives class 1.
    """
    counter: dict = {}
    for value in values:
        counter[value] = counter.get(value, 0) + 1
    if decode is not None:
        decoded: dict = {}
        for value, count in counter.items():
            key = decode(value)
            decoded[key] = decoded.get(key, 0) + count
        counter = decoded
    post0, post1 = log_prior0, log_prior1
    with np.errstate(invalid="ignore"):
        for value, count in counter.items():
            log0, log1 = log_likelihoods(value)
            post0 += count * log0
            post1 += count * log1
    return 0 if post0 >= post1 else 1


def _lookup_logs(lookup: Mapping) -> Callable[[Any], tuple]:
    def log_likelihoods(key):
        if key not in lookup and is_missing(key):
            # A missing linked value is no evidence either way (a NaN key never equals the lookup's own).
            return 0.0, 0.0
        likelihoods = lookup[key]
        return _log(likelihoods[0]), _log(likelihoods[1])

    return log_likelihoods


def _sorted_keys(keys: np.ndarray) -> list:
    distinct = list(pd.unique(pd.Series(keys, dtype=object)))
    try:
        return sorted(distinct)
    except TypeError:
        # Mixed key types have no ascending order; any fixed order decides the same classes.
        return sorted(distinct, key=total_key)


def infer_row_classes_reference(key_records: Sequence[Any], linked_records: Sequence[Any], lookup: Mapping,
                                decode: Decoder, class0_prior: float, class1_prior: float) -> np.ndarray:
    """The per-subject loop: each distinct key in ascending order, its rows found by comparing every key.

    Returns the class of every row, -1 for a row whose key is missing (it belongs to no subject).  Every subject
    is decided before the result is returned, so a missing likelihood fails before anything is written.
    """
    keys = np.asarray(pd.Series(list(key_records), dtype=object).to_numpy())
    linked = pd.Series(list(linked_records), dtype=object).to_numpy()
    log_prior0, log_prior1 = _log(class0_prior), _log(class1_prior)
    classes = np.full(len(keys), -1, dtype=np.int64)
    for aid in _sorted_keys(keys):
        if pd.isna(aid):
            # A key that is not equal to itself matches no row.
            continue
        rows = np.flatnonzero(keys == aid)
        classes[rows] = _decide_subject(linked[rows], decode, _lookup_logs(lookup), log_prior0, log_prior1)
    return classes


def _factorized_keys(key_records: Union[pd.Series, np.ndarray]) -> np.ndarray:
    codes, _ = pd.factorize(key_records, use_na_sentinel=True)
    return codes


def infer_row_classes(key_records: Union[pd.Series, np.ndarray], linked_records: Union[pd.Series, np.ndarray],
                      lookup: Mapping, decode: Decoder, class0_prior: float, class1_prior: float) -> np.ndarray:
    """`infer_row_classes_reference` without the per-subject scan.

    Keys and linked values are factorized, each distinct value is decoded and looked up once, the log
    likelihoods are summed per subject with ``np.bincount`` and the classes scattered back to the rows.
    """
    key_codes = _factorized_keys(key_records)
    n_rows = len(key_codes)
    classes = np.full(n_rows, -1, dtype=np.int64)
    in_subject = np.flatnonzero(key_codes >= 0)
    if len(in_subject) == 0:
        return classes
    subject_codes = key_codes[in_subject]
    n_subjects = int(subject_codes.max()) + 1
    value_codes, value_uniques = pd.factorize(linked_records, use_na_sentinel=False)
    value_codes = value_codes[in_subject]

    # Each distinct value met on a subject's rows, looked up once, in the order of first appearance.
    needed, first_rows = np.unique(value_codes, return_index=True)
    needed = needed[np.argsort(first_rows, kind="stable")]
    log0 = np.zeros(len(value_uniques), dtype=np.float64)
    log1 = np.zeros(len(value_uniques), dtype=np.float64)
    # Kept for the subjects decided again below, so no value is decoded or looked up twice.
    decoded: dict = {}
    logs: dict = {}
    lookup_logs = _lookup_logs(lookup)
    for code in needed:
        raw = value_uniques[code]
        key = decode(raw) if decode is not None else raw
        decoded[raw] = key
        if key not in logs:
            logs[key] = lookup_logs(key)
        log0[code], log1[code] = logs[key]

    log_prior0, log_prior1 = _log(class0_prior), _log(class1_prior)
    terms0, terms1 = log0[value_codes], log1[value_codes]
    with np.errstate(invalid="ignore"):
        post0 = log_prior0 + np.bincount(subject_codes, weights=terms0, minlength=n_subjects)
        post1 = log_prior1 + np.bincount(subject_codes, weights=terms1, minlength=n_subjects)
        scale = np.maximum(np.bincount(subject_codes, weights=np.abs(terms0), minlength=n_subjects)
                           + abs(log_prior0),
                           np.bincount(subject_codes, weights=np.abs(terms1), minlength=n_subjects)
                           + abs(log_prior1))
        decided = np.where(post0 >= post1, 0, 1)
        unsure = (~np.isfinite(post0) | ~np.isfinite(post1)
                  | (np.abs(post0 - post1) <= _NEAR_TIE * np.maximum(scale, 1.0)))
    unsure_subjects = np.flatnonzero(unsure)
    if len(unsure_subjects):
        # Each subject's rows in row order: the rule counts values in the order they first appear.
        order = np.argsort(subject_codes, kind="stable")
        counts = np.bincount(subject_codes, minlength=n_subjects)
        ends = np.cumsum(counts)
        starts = ends - counts
        linked = np.asarray(linked_records, dtype=object)[in_subject]
        for subject in unsure_subjects:
            rows = order[starts[subject]:ends[subject]]
            decided[subject] = _decide_subject(
                linked[rows], None if decode is None else decoded.__getitem__,
                # A missing value may be held as another missing object than the one looked up (None, NaN).
                lambda key: logs[key] if key in logs else lookup_logs(key), log_prior0,
                log_prior1)
    classes[in_subject] = decided[subject_codes]
    return classes


def _encoder_decoder(encoder: Any, linked_feature: str) -> Decoder:
    if not encoder or linked_feature not in encoder:
        return None
    aencoder = encoder[linked_feature]
    return lambda value: aencoder.inverse_transform([int(value)])[0]


class _CurrentBiasParams:
    """The store's bias parameters as they are when read, for a step that keeps the object it was given."""

    def __init__(self, store: Store):
        self._store = store

    def __getattr__(self, name: str) -> Any:
        return getattr(self._store.bias_params, name)


class ProtectedInferenceStep(Step):
    def __init__(self, inferred_feature: Optional[str] = None, linked_feature: Optional[str] = None,
                 feature_prob_lookup: Optional[Mapping] = None, feature_key: Optional[str] = None,
                 class0_prior: float = 0.5, class1_prior: float = 0.5, privileged_class: int = 0):
        self.inferred_feature = inferred_feature
        self.linked_feature = linked_feature
        self.feature_prob_lookup = feature_prob_lookup
        self.key_feature = feature_key
        self.class0_prior = class0_prior
        self.class1_prior = class1_prior
        self.privileged_class = privileged_class
        self.unprivileged_class = 0 if privileged_class != 0 else 1

    def execute(self, log, pipeline, **kwargs) -> None:
        store = pipeline.store
        dataset = store.dataset
        lookup = self.feature_prob_lookup
        log.info(f'Infering protected feature "{self.inferred_feature}" using feature "{self.linked_feature}"')
        n_train, n_valid, n_test = (dataset.number_of_training_samples, dataset.number_of_validation_samples,
                                    dataset.number_of_testing_samples)
        if self.key_feature:
            split_keys = [dataset.feature_training(self.key_feature), dataset.feature_validation(self.key_feature),
                          dataset.feature_testing(self.key_feature)]
            key_records = pd.concat([pd.Series(keys).reset_index(drop=True) for keys in split_keys],
                                    ignore_index=True)
        else:
            # Row numbers over the three splits: every row is a subject of its own.
            split_keys = [np.arange(0, n_train), np.arange(n_train, n_train + n_valid),
                          np.arange(n_train + n_valid, n_train + n_valid + n_test)]
            key_records = np.arange(n_train + n_valid + n_test)
        log.info(split_keys[2])
        linked_records = dataset.feature(self.linked_feature)
        columns = (dataset._protected_train, dataset._protected_valid, dataset._protected_test)
        for split, column, n_rows in zip(("training", "validation", "testing"), columns, (n_train, n_valid, n_test)):
            if len(column) != n_rows:
                raise ValueError(f"The protected values of the {split} split have {len(column)} entries, "
                                 f"but the split has {n_rows} rows")
        decode = _encoder_decoder(store.encoder, self.linked_feature)
        old_params = store.bias_params
        # Every subject is decided before the first write: a value missing from the lookup changes nothing.
        classes = infer_row_classes(key_records, linked_records, lookup, decode, self.class0_prior,
                                    self.class1_prior)
        starts = np.cumsum([0, n_train, n_valid])
        try:
            for column in columns:
                column.writeable = True
            for column, start, n_rows in zip(columns, starts, (n_train, n_valid, n_test)):
                split_classes = classes[start:start + n_rows]
                rows = np.flatnonzero(split_classes >= 0)
                if len(rows):
                    # In place: the metric step built before this one holds these very columns.  A text,
                    # categorical or boolean column cannot take the classes: it becomes an object column first.
                    if not (isinstance(column.dtype, np.dtype) and column.dtype.kind in "iufO"):
                        column._update_inplace(column.astype(object))
                    column.iloc[rows] = split_classes[rows]
        finally:
            for column in columns:
                column.writeable = False
        dataset.recompute_protected_state()
        store.bias_params = BiasParams(protected=self.inferred_feature, privileged=self.privileged_class,
                                       unprivileged=self.unprivileged_class,
                                       positive_outcome_label=old_params.positive_outcome_label,
                                       negative_outcome_label=old_params.negative_outcome_label)


class InferProtectedDataPipeline(DataPipeline):
    """The Data Pipeline"""

    TYPE = "infer-protected"

    def __init__(self, dataset: Optional[BiasDataset] = None, encoder: Any = None,
                 bias_params: Optional[BiasParams] = None, model: Optional[Model] = None,
                 metrics: Optional[list] = None, store: Optional[Store] = None,
                 steps: Optional[List[Union[Pipeline, Step]]] = None, infer_feature: Optional[str] = None,
                 linked_feature: Optional[str] = None, data_key_column: Optional[str] = None,
                 feature_prob_lookup: Optional[Mapping] = None, privileged_class: int = 0, **kwargs: Any):
        if not infer_feature:
            raise ValueError("infer_feature must be specified.")
        if not linked_feature:
            raise ValueError("linked_feature must be specified.")
        if not feature_prob_lookup:
            raise ValueError("feature_prob_lookup (linked likelihoods) must be specified.")
        super().__init__(dataset, encoder, bias_params, model, metrics, store, steps, **kwargs)
        self.store.infer_feature = infer_feature
        self.store.linked_feature = linked_feature
        self.store.feature_lookup_probs = feature_prob_lookup
        self.store.data_key_column = data_key_column
        self.privileged_class = privileged_class

    def init_steps(self) -> None:
        if self.steps:
            return
        super().init_steps()
        for step in self.steps:
            if isinstance(step, CalculateMetricsStep):
                # The inference replaces the store's bias parameters when it runs, after this step is built.
                step.bias_params = _CurrentBiasParams(self.store)
        store = self.store
        self.steps.insert(0, ProtectedInferenceStep(store.infer_feature, store.linked_feature,
                                                    store.feature_lookup_probs, store.data_key_column,
                                                    privileged_class=self.privileged_class))
