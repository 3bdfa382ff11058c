"""`SimplePandasDataset`, the plain tabular dataset over pandas splits, and its prediction cache.

The simple dataset builder makes these datasets; segment searches cache a model's
validation predictions in them through `cache_predictions`.
"""

from __future__ import annotations

from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple, Union

import numpy as np
import pandas as pd

from vexo_lanthor.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment, PredictionCache
from vexo_lanthor.core.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin, condition_mask, relabelled
from vexo_lanthor.core.datasets.pandas.instance_memo import forget_memo, memoised_per_instance
from vexo_lanthor.core.datasets.simple_dataset import SimpleDataset
from vexo_lanthor.core.datasets.utils import Cache, hash_pandas_df

__all__ = ["SimplePandasDataset", "SimplePandasPredictionCache", "checksum_parts", "same_values"]

MASK_128 = (1 << 128) - 1
CACHE_MEMO_SIZE = 128


def checksum_parts(parts: Iterable[Tuple[str, Union[pd.DataFrame, pd.Series]]], is_algorithmic: bool) -> Tuple[Dict[str, str], str]:
    """Per-part checksums (lower-case hex, no leading zeros) and their sum modulo 2**128.

    A Series is hashed as a one-column table: only its values enter. With
    ``is_algorithmic`` nothing is hashed and every part is "0".
    """
    checksums: Dict[str, str] = {}
    overall = 0
    for name, table in parts:
        value = 0
        if not is_algorithmic:
            value = hash_pandas_df(table.to_frame() if isinstance(table, pd.Series) else table)
        overall += value
        checksums[name] = format(value, "x")
    return checksums, format(overall & MASK_128, "x")


def same_values(left: Any, right: Any) -> bool:
    """Whether two columns hold equal values position by position (NaN and missing equal nothing)."""
    left, right = (_positional(values) for values in (left, right))
    if len(left) != len(right):
        return False
    # pandas' element-wise equality, unlike numpy's on object arrays, reads a missing
    # entry (None, NaN, pd.NA) as unequal instead of failing on pd.NA's truth value.
    equal = left == right
    return bool(equal.fillna(False).to_numpy(dtype=bool).all())


def _positional(values: Any) -> pd.Series:
    series = values if isinstance(values, pd.Series) else pd.Series(np.asarray(values))
    if isinstance(series.dtype, pd.CategoricalDtype):
        # Categoricals refuse comparison unless both declare the same categories.
        series = series.astype(object)
    return series.reset_index(drop=True)


class SimplePandasPredictionCache(PredictionCache[pd.DataFrame, pd.Series]):
    """A model's validation predictions beside the validation rows, answered per condition.

    Conditions are pandas query expressions; a condition whose row mask the dataset
    already holds for its validation split is answered from that mask. Only the row
    masks of recent conditions are kept: a selection is taken anew at every call, and
    a column is selected before its rows, so nothing of the size of the table is held.
    """

    def __init__(self, df: pd.DataFrame, target_label: str, predicted_label: str):
        self._eval_cache: Optional[Cache] = None
        self.set_cache(df, target_label, predicted_label)

    @memoised_per_instance(CACHE_MEMO_SIZE)
    def condition_mask(self, condition: str) -> Any:
        """The row mask of ``condition`` over the stored rows."""
        if self._eval_cache is not None and condition in self._eval_cache:
            return self._eval_cache[condition]
        return condition_mask(self._cache, condition)

    def get_cache_query(self, condition: str) -> pd.DataFrame:
        return self._cache[self.condition_mask(condition)]

    def get_data(self, condition: str = "") -> pd.DataFrame:
        if condition == "":
            return self._cache
        return self.get_cache_query(condition)

    def _column(self, label: str, condition: str) -> pd.Series:
        column = self._cache[label]
        return column if condition == "" else column[self.condition_mask(condition)]

    def get_target(self, condition: str = "") -> Union[pd.Series, str]:
        return self._column(self._target_label, condition)

    def get_protected(self, condition: str = "") -> Optional[Union[pd.Series, str]]:
        return None

    def get_predicted(self, condition: str = "") -> Union[pd.Series, str]:
        return self._column(self._predicted_label, condition)

    def set_eval_cache(self, eval_cache: Optional[Dict[str, Any]]) -> None:
        self._eval_cache = eval_cache
        forget_memo(self, SimplePandasPredictionCache.condition_mask)

    def set_cache(self, df: pd.DataFrame, target_label: str, predicted_label: str) -> None:
        self._cache = relabelled(df)
        self._target_label = target_label
        self._predicted_label = predicted_label
        # Masks taken over the replaced frame may not fit the new one's rows.
        forget_memo(self, SimplePandasPredictionCache.condition_mask)


def validation_masks_for(dataset: BasePandasDatasetMixin, frame: pd.DataFrame, condition: str) -> Optional[Cache]:
    """The dataset's validation-split masks when they line up with ``frame``'s rows, else None.

    They do only when the frame is the whole validation split: no condition cut it and
    it has the split's row count.
    """
    if condition == "" and len(frame) == dataset.number_of_validation_samples:
        return dataset._eval_cache[DatasetSegment.VALIDATION]
    return None


class SimplePandasDataset(BasePandasDatasetMixin, SimpleDataset[pd.DataFrame, pd.Series]):
    """Implementation of the Simple dataset class using pandas and numpy"""

    _overall_checksum: str
    _prediction_cache: Optional[SimplePandasPredictionCache]

    def __init__(
        self,
        x_train: Optional[pd.DataFrame] = None,
        y_train: Optional[pd.Series] = None,
        prediction_train: Optional[pd.Series] = None,
        x_valid: Optional[pd.DataFrame] = None,
        y_valid: Optional[pd.Series] = None,
        prediction_valid: Optional[pd.Series] = None,
        x_test: Optional[pd.DataFrame] = None,
        y_test: Optional[pd.Series] = None,
        prediction_test: Optional[pd.Series] = None,
        feature_names: Optional[Sequence[str]] = None,
        categorical_features: Optional[Sequence[str]] = None,
        continuous_features: Optional[Sequence[str]] = None,
        date_features: Optional[Sequence[str]] = None,
        id_features: Optional[Sequence[str]] = None,
        history: Optional[List[Tuple[str, str, dict]]] = None,
        target_name: Optional[str] = None,
        prediction_name: Optional[str] = None,
        name: Optional[str] = None,
        target_categorical: bool = True,
        prediction_categorical: bool = True,
        is_algorithmic: bool = False,
    ):
        super().__init__(
            x_train=x_train,
            y_train=y_train,
            prediction_train=prediction_train,
            x_valid=x_valid,
            y_valid=y_valid,
            prediction_valid=prediction_valid,
            x_test=x_test,
            y_test=y_test,
            prediction_test=prediction_test,
            feature_names=feature_names,
            categorical_features=categorical_features,
            continuous_features=continuous_features,
            date_features=date_features,
            id_features=id_features,
            history=history,
            target_name=target_name,
            prediction_name=prediction_name,
            name=name,
            target_categorical=target_categorical,
            prediction_categorical=prediction_categorical,
        )
        parts: List[Tuple[str, Any]] = [
            ("x_train", self._x_train),
            ("x_valid", self._x_valid),
            ("x_test", self._x_test),
            ("y_train", self._y_train),
            ("y_valid", self._y_valid),
            ("y_test", self._y_test),
        ]
        if self.has_predictions:
            parts += [
                ("prediction_train", self._prediction_train),
                ("prediction_valid", self._prediction_valid),
                ("prediction_test", self._prediction_test),
            ]
        self._checksum, self._overall_checksum = checksum_parts(parts, is_algorithmic)
        self._prediction_cache = None

    def compare_feature(self, other_dataset: "AbstractDataset[pd.DataFrame, pd.Series]", afeature: str) -> bool:
        if self.number_of_samples != other_dataset.number_of_samples:
            return False
        if afeature != self.target_name:
            return same_values(self.feature(afeature), other_dataset.feature(afeature))
        return same_values(self.target, other_dataset.target)

    def filter(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> "SimplePandasDataset":
        cut = []
        for segment, table, features, target in (
            (DatasetSegment.TRAINING, self._all_training, self._x_train, self._y_train),
            (DatasetSegment.VALIDATION, self._all_validation, self._x_valid, self._y_valid),
            (DatasetSegment.TESTING, self._all_testing, self._x_test, self._y_test),
        ):
            if dataset_segment == DatasetSegment.ALL or dataset_segment == segment:
                # Decimals float64 cannot hold are selected and kept as the exact numbers they are.
                rows = self.exact_condition_mask(table, segment, condition)
                features, target = self.exact_decimals(features, segment)[rows], target[rows]
            cut.append((features, target))
        (x_train, y_train), (x_valid, y_valid), (x_test, y_test) = cut
        return SimplePandasDataset(
            x_train=x_train,
            y_train=y_train,
            x_valid=x_valid,
            y_valid=y_valid,
            x_test=x_test,
            y_test=y_test,
            feature_names=self.all_feature_names,
            categorical_features=self.categorical_features,
            continuous_features=self.continuous_features,
            date_features=self.date_feature_names,
            id_features=self.id_feature_names,
            history=self.history,
            name=f"{self.name}|{condition}",
            target_name=self.target_name,
            target_categorical=self.target_categorical,
            is_algorithmic=True,
        )

    def cache_predictions(self, predictions: pd.DataFrame, prediction_name: str, condition: str) -> None:
        frame = predictions.query(condition) if condition != "" else predictions
        if self._prediction_cache is None:
            self._prediction_cache = SimplePandasPredictionCache(frame, self.target_name, prediction_name)
        else:
            self._prediction_cache.set_cache(frame, self.target_name, prediction_name)
        self._prediction_cache.set_eval_cache(validation_masks_for(self, frame, condition))

    def get_predictions_cache(self) -> Optional[SimplePandasPredictionCache]:
        return self._prediction_cache
