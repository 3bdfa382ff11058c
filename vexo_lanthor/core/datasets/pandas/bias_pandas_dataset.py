"""`BiasPandasDataset`, the pandas dataset with a protected attribute beside each split, and its prediction cache.

The bias dataset builder, `filter` and the repair and binning pipeline steps make these
datasets; bias scans, metric trees and leakage checks read the protected values.
"""

from __future__ import annotations

from typing import Any, Dict, Iterator, List, Optional, Tuple, Union

import numpy as np
import pandas as pd

from vexo_lanthor.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment, PredictionCache
from vexo_lanthor.core.datasets.bias_dataset import BiasDataset
from vexo_lanthor.core.datasets.dataprofile import DataProfile, FeatureType
from vexo_lanthor.core.datasets.pandas.base_pandas_dataset import (
    BasePandasDatasetMixin,
    condition_mask,
    relabelled,
    stack_beside_splits,
)
from vexo_lanthor.core.datasets.pandas.condition_language import query_eval
from vexo_lanthor.core.datasets.pandas.instance_memo import forget_memo, memoised_per_instance
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import (
    CACHE_MEMO_SIZE,
    checksum_parts,
    same_values,
    validation_masks_for,
)
from vexo_lanthor.core.datasets.utils import Cache

__all__ = ["BiasPandasDataset", "BiasPandasPredictionCache"]

_SPLITS = ("training", "validation", "testing")


class BiasPandasPredictionCache(PredictionCache[pd.DataFrame, pd.Series]):
    """A model's validation predictions beside the validation rows and their protected values.

    Conditions are clause-form texts read by `query_eval`; a condition whose row mask
    the dataset already holds for its validation split is answered from that mask. Only
    the row masks of recent conditions are kept, never the selections.
    """

    def __init__(self, df: pd.DataFrame, target_label: str, protected_label: str, predicted_label: str):
        self._eval_cache: Optional[Cache] = None
        self.set_cache(df, target_label, protected_label, predicted_label)

    @memoised_per_instance(CACHE_MEMO_SIZE)
    def condition_mask(self, condition: str) -> Any:
        """The row mask of ``condition`` over the stored rows."""
        if self._eval_cache is not None and condition in self._eval_cache:
            return self._eval_cache[condition]
        return query_eval(self._cache, condition)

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
        return self._column(self._protected_label, condition)

    def get_predicted(self, condition: str = "") -> Union[pd.Series, str]:
        return self._column(self._predicted_label, condition)

    def set_eval_cache(self, eval_cache: Optional[Dict[str, Any]]) -> None:
        self._eval_cache = eval_cache
        forget_memo(self, BiasPandasPredictionCache.condition_mask)

    def set_cache(self, df: pd.DataFrame, target_label: str, protected_label: str, predicted_label: str) -> None:
        self._cache = relabelled(df)
        self._target_label = target_label
        self._protected_label = protected_label
        self._predicted_label = predicted_label
        # Masks taken over the replaced frame may not fit the new one's rows.
        forget_memo(self, BiasPandasPredictionCache.condition_mask)


class BiasPandasDataset(BasePandasDatasetMixin, BiasDataset[pd.DataFrame, pd.Series]):
    """Implementation of the Bias dataset class using pandas and numpy"""

    _protected_name: str
    _protected_train: pd.Series
    _protected_valid: pd.Series
    _protected_test: pd.Series
    col: Dict[str, List[str]]
    distances_train: Optional[np.ndarray]
    indices_train: Optional[np.ndarray]
    distances_valid: Optional[np.ndarray]
    indices_valid: Optional[np.ndarray]
    _checksum: Dict[str, str]
    _overall_checksum: str
    _history: List[Tuple[str, str, dict]]
    _prediction_cache: Optional[BiasPandasPredictionCache]

    def __init__(
        self,
        x_train: Optional[pd.DataFrame] = None,
        y_train: Optional[pd.Series] = None,
        protected_train: Optional[pd.Series] = None,
        prediction_train: Optional[pd.Series] = None,
        x_valid: Optional[pd.DataFrame] = None,
        y_valid: Optional[pd.Series] = None,
        protected_valid: Optional[pd.Series] = None,
        prediction_valid: Optional[pd.Series] = None,
        x_test: Optional[pd.DataFrame] = None,
        y_test: Optional[pd.Series] = None,
        protected_test: Optional[pd.Series] = None,
        prediction_test: Optional[pd.Series] = None,
        col: Optional[Dict[str, List[str]]] = None,
        distances_train: Optional[np.ndarray] = None,
        indices_train: Optional[np.ndarray] = None,
        distances_valid: Optional[np.ndarray] = None,
        indices_valid: Optional[np.ndarray] = None,
        history: Optional[List[Tuple[str, str, dict]]] = None,
        target_name: Optional[str] = None,
        target_categorical: bool = True,
        protected_name: Optional[str] = None,
        prediction_name: Optional[str] = None,
        prediction_categorical: bool = True,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        name: Optional[str] = None,
        is_algorithmic: bool = False,
    ):
        if col is None:
            raise ValueError("col must not be None")
        if history is None:
            history = []
        feature_names, categorical, continuous = col["features_col"], col["cat_col"], col["cont_col"]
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
            categorical_features=categorical,
            continuous_features=continuous,
            id_features=id_features,
            date_features=date_features,
            target_name=target_name,
            prediction_name=prediction_name,
            target_categorical=target_categorical,
            prediction_categorical=prediction_categorical,
            name=name,
        )
        self._protected_name = protected_name if protected_name is not None else "protected"
        stored = []
        for split, given, features in zip(
            _SPLITS, (protected_train, protected_valid, protected_test), (self._x_train, self._x_valid, self._x_test)
        ):
            if given is None:
                stored.append(pd.Series(name=self._protected_name, dtype="int64"))
                continue
            # Placed beside the split's rows by row label, a series of another length
            # would pad the split with missing values or lose values without a word.
            if len(given) and len(given) != len(features):
                raise ValueError(
                    f"Protected values of the {split} split have {len(given)} rows, "
                    f"but the {split} features have {len(features)} rows."
                )
            stored.append(given.reset_index(drop=True))
        self._protected_train, self._protected_valid, self._protected_test = stored
        self.col = col
        for table, protected in zip((self._all_training, self._all_validation, self._all_testing), stored):
            table[self._protected_name] = protected
        self._all_protected = stack_beside_splits(
            stored, [len(self._x_train), len(self._x_valid), len(self._x_test)]
        )
        self.distances_train = distances_train
        self.indices_train = indices_train
        self.distances_valid = distances_valid
        self.indices_valid = indices_valid

        parts: List[Tuple[str, Any]] = [
            ("x_train", self._x_train),
            ("x_valid", self._x_valid),
            ("x_test", self._x_test),
        ]
        if not is_algorithmic:
            parts += [
                ("y_train", self._y_train),
                ("protected_train", self._protected_train),
                ("y_valid", self._y_valid),
                ("protected_valid", self._protected_valid),
                ("y_test", self._y_test),
                ("protected_test", self._protected_test),
            ]
            if self.has_predictions:
                parts += [
                    ("prediction_train", self._prediction_train),
                    ("prediction_valid", self._prediction_valid),
                    ("prediction_test", self._prediction_test),
                ]
        self._checksum, self._overall_checksum = checksum_parts(parts, is_algorithmic)
        self._history = list(history)
        self._history.append((self.id, self.name if self.name is not None else "", self._checksum))
        self._prediction_cache = None

    # ------------------------------------------------------------------ protected attribute

    @property
    def protected_name(self) -> str:
        return self._protected_name

    @property
    def protected_training(self) -> pd.Series:
        return self._protected_train

    @property
    def protected_validation(self) -> pd.Series:
        return self._protected_valid

    @property
    def protected_testing(self) -> pd.Series:
        return self._protected_test

    @property
    def protected(self) -> pd.Series:
        """The protected values of all rows (training, validation, testing), labelled by row number 0..N-1."""
        return self._all_protected

    def recompute_protected_state(self) -> None:
        """Bring what construction derived from the protected columns up to date after they were written in place.

        The whole-dataset protected values, each split's combined table, the protected part checksums and the
        overall checksum are computed again; the history keeps the entry made at construction.  A dataset built
        with ``is_algorithmic`` has no protected checksums, so only the tables change.
        """
        stored = [self._protected_train, self._protected_valid, self._protected_test]
        for table, protected in zip((self._all_training, self._all_validation, self._all_testing), stored):
            table[self._protected_name] = protected
        self._all_protected = stack_beside_splits(
            stored, [len(self._x_train), len(self._x_valid), len(self._x_test)]
        )
        names = ("protected_train", "protected_valid", "protected_test")
        if not all(name in self._checksum for name in names):
            return
        # The overall checksum is a sum of the part checksums: swap the protected parts' terms only, so the
        # (large) feature tables are not hashed again.
        new_parts, _ = checksum_parts(list(zip(names, stored)), is_algorithmic=False)
        overall = int(self._overall_checksum, 16)
        checksum = dict(self._checksum)
        for name in names:
            overall += int(new_parts[name], 16) - int(checksum[name], 16)
            checksum[name] = new_parts[name]
        self._checksum = checksum
        self._overall_checksum = format(overall % (1 << 128), "x")

    def get_dataset_history(self):
        return self.history

    def get_dataset_checksum(self):
        return self._checksum

    def to_dataframe(self, columns: Optional[List[Any]] = None) -> pd.DataFrame:
        """Return this dataset as a Pandas Dataframe instance, the protected column included

        ``columns`` keeps only the columns of those names; the protected column is among
        them when its name is.
        """
        frame = super().to_dataframe(columns=columns)
        if columns is not None and self._protected_name not in list(columns):
            return frame
        # convert_dtypes works column by column, so converting the new column alone
        # equals converting the whole frame again.
        protected = self._all_protected.reindex(frame.index).convert_dtypes()
        frame[self._protected_name] = protected
        return frame

    def _stored_column(self, name: Any) -> Optional[pd.Series]:
        # The protected column shadows a feature of its name, as in to_dataframe.
        if name == self._protected_name:
            return self._all_protected.reindex(self._all_data.index).rename(self._protected_name)
        return super()._stored_column(name)

    def _stored_values(self, name: Any) -> Any:
        if name == self._protected_name:
            return self._stored_column(name)._values
        return super()._stored_values(name)

    # ------------------------------------------------------------------ operations

    def generate_data_profile(self, group_by: Optional[str] = None) -> DataProfile:
        profile = super().generate_data_profile(group_by=group_by)
        protected_profile = self.get_feature_profile(self._protected_name, self._all_protected, FeatureType.Categorical)
        profile.add_feature_profile(protected_profile)
        return profile

    def get_segment_data(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""):
        if name != self._protected_name:
            return super().get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask)
        rows = self.get_eval(dataset_segment, mask) if mask != "" else None
        if dataset_segment is DatasetSegment.TRAINING:
            values = self._protected_train
        elif dataset_segment is DatasetSegment.VALIDATION:
            values = self._protected_valid
        elif dataset_segment is DatasetSegment.TESTING:
            values = self._protected_test
        else:
            values = self._all_protected
        return values if rows is None else values[rows]

    def compare_feature(self, other_dataset: "AbstractDataset[pd.DataFrame, pd.Series]", afeature: str):
        if self.number_of_samples != other_dataset.number_of_samples:
            return False
        if afeature == self._protected_name:
            if not isinstance(other_dataset, BiasDataset):
                return False
            return same_values(self.protected, other_dataset.protected)
        if afeature != self.target_name:
            return same_values(self.feature(afeature), other_dataset.feature(afeature))
        return same_values(self.target, other_dataset.target)

    def _column_of_all_rows(self, name: str) -> pd.Series:
        # The protected column shadows a feature of its name, as in the split tables.
        if name == self._protected_name:
            return self._all_protected
        if name == self.target_name:
            return self.target
        return self._all_features[name]

    def check_column_ordering_violations(
        self, gt_feature: str, lt_feature: str, ids: Optional[Tuple[str, ...]] = None
    ) -> Iterator:
        known = set(self.all_feature_names) | {self._protected_name, self.target_name}
        for column in (gt_feature, lt_feature):
            if column not in known:
                raise ValueError(f"Feature or target {column} does not exist.")
        if ids is None:
            ids = self.id_feature_names
        valid_ids = self.id_feature_names
        for id_name in ids:
            if id_name not in valid_ids:
                raise ValueError(f"{id_name} is not a valid id feature.")

        rows = pd.RangeIndex(self.number_of_samples)
        lower, greater = (self._column_of_all_rows(name) for name in (lt_feature, gt_feature))
        # A split without protected values leaves a gap in the row numbers of `protected`.
        lower = lower if lower.index.equals(rows) else lower.reindex(rows)
        greater = greater if greater.index.equals(rows) else greater.reindex(rows)
        # A missing value on either side compares as not greater, so it is never a violation.
        broken = np.flatnonzero((lower > greater).fillna(False).to_numpy(dtype=bool))
        # Ordering ids are made for the violating rows only: they are few, the rows many.
        if len(ids):
            id_values = [self._all_features[id_name].iloc[broken].tolist() for id_name in ids]
            record_ids = ["-".join(str(value) for value in row) for row in zip(*id_values)]
        else:
            record_ids = broken.tolist()
        handed_out = pd.DataFrame(index=pd.Index(broken))
        handed_out[lt_feature] = lower.iloc[broken].array
        handed_out[gt_feature] = greater.iloc[broken].array
        handed_out["order_violation_id"] = pd.Series(record_ids, index=handed_out.index, dtype=object)
        return handed_out.iterrows()

    def get_protected_metric_calculation_params(self, mask: str = "") -> pd.Series:
        if mask == "":
            return self._protected_valid.reset_index(drop=True)
        rows = self.get_eval(DatasetSegment.VALIDATION, mask)
        return self._protected_valid[rows].reset_index(drop=True)

    def filter(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> "BiasPandasDataset":
        cut: List[Tuple[Optional[pd.DataFrame], Optional[pd.Series], Optional[pd.Series]]] = []
        for segment, table, features, target, protected in (
            (DatasetSegment.TRAINING, self._all_training, self._x_train, self._y_train, self._protected_train),
            (DatasetSegment.VALIDATION, self._all_validation, self._x_valid, self._y_valid, self._protected_valid),
            (DatasetSegment.TESTING, self._all_testing, self._x_test, self._y_test, self._protected_test),
        ):
            if dataset_segment == DatasetSegment.ALL or dataset_segment == segment:
                # Decimals float64 cannot hold are selected and kept as the exact numbers they are.
                rows = self.exact_condition_mask(table, segment, condition)
                cut.append((self.exact_decimals(features, segment)[rows], target[rows], protected[rows]))
            else:
                # Splits that were not asked for are left out of the new dataset.
                cut.append((None, None, None))
        (x_train, y_train, p_train), (x_valid, y_valid, p_valid), (x_test, y_test, p_test) = cut
        col = {
            "features_col": list(self.all_feature_names),
            "cat_col": list(self.categorical_features),
            "cont_col": list(self.continuous_features),
        }
        return BiasPandasDataset(
            x_train=x_train,
            y_train=y_train,
            protected_train=p_train,
            x_valid=x_valid,
            y_valid=y_valid,
            protected_valid=p_valid,
            x_test=x_test,
            y_test=y_test,
            protected_test=p_test,
            col=col,
            date_features=list(self.date_feature_names),
            id_features=list(self.id_feature_names),
            history=self.history,
            name=f"{self.name}|{condition}",
            protected_name=self._protected_name,
            target_name=self.target_name,
            target_categorical=self.target_categorical,
            is_algorithmic=True,
        )

    def cache_predictions(self, predictions: pd.DataFrame, prediction_name: str, condition: str = "") -> None:
        frame = predictions[query_eval(predictions, condition)] if condition != "" else predictions
        if self._prediction_cache is None:
            self._prediction_cache = BiasPandasPredictionCache(
                frame, self.target_name, self._protected_name, prediction_name
            )
        else:
            self._prediction_cache.set_cache(frame, self.target_name, self._protected_name, prediction_name)
        self._prediction_cache.set_eval_cache(validation_masks_for(self, frame, condition))

    def get_predictions_cache(self) -> Optional[BiasPandasPredictionCache]:
        return self._prediction_cache
