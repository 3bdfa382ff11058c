"""`BiasSparkDataset`, the tabular dataset over Spark splits with one protected column, and its prediction cache.

The Spark bias builder makes these datasets; bias scans and segment searches read the
protected column through the `BiasDataset` interface and cache a model's predictions
beside the target and protected columns through `cache_predictions`.
"""

from __future__ import annotations

from typing import List, Optional, Sequence, Tuple

from pyspark.sql.dataframe import DataFrame

from vexo_lanthor.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment, PredictionCache
from vexo_lanthor.core.datasets.bias_dataset import BiasDataset
from vexo_lanthor.core.datasets.pandas.instance_memo import forget_memo, memoised_per_instance
from vexo_lanthor.spark._columns import column, grouping_column
from vexo_lanthor.spark.datasets._conditions import apply_condition
from vexo_lanthor.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin
from vexo_lanthor.spark.datasets.simple_spark_dataset import (
    cache_rows,
    content_checksums,
    filtered_splits,
    same_values,
)

CACHE_MEMO_SIZE = 128


# A model's predictions beside the target and protected columns, marked for Spark's cache.
# The rows of each condition are remembered per cache (the last 128 conditions); a refill
# forgets them, so a condition asked again reads the new rows.
class BiasSparkPredictionCache(PredictionCache[DataFrame, DataFrame]):

    def __init__(self, df: DataFrame, target_label: str, protected_label: str, predicted_label: str):
        self._cache: Optional[DataFrame] = None
        self._owns_cache = False
        self.set_cache(df, target_label, protected_label, predicted_label)

    @memoised_per_instance(CACHE_MEMO_SIZE)
    def get_data(self, condition: str = "") -> DataFrame:
        if condition == "":
            return self._cache
        return apply_condition(self._cache, condition)

    def get_target(self, condition: str = "") -> str:
        return self._target_label

    def get_protected(self, condition: str = "") -> str:
        return self._protected_label

    def get_predicted(self, condition: str = "") -> str:
        return self._predicted_label

    def set_cache(self, df: DataFrame, target_label: str, protected_label: str, predicted_label: str) -> None:
        self._cache, self._owns_cache = cache_rows(self._cache, self._owns_cache, df)
        self._target_label = target_label
        self._protected_label = protected_label
        self._predicted_label = predicted_label
        forget_memo(self, BiasSparkPredictionCache.get_data)


class BiasSparkDataset(BaseSparkDatasetMixin, BiasDataset[DataFrame, DataFrame]):
    """Implementation of the BiasDataset class using spark dataframes"""

    def __init__(
        self,
        training_data: Optional[DataFrame] = None,
        validation_data: Optional[DataFrame] = None,
        testing_data: Optional[DataFrame] = None,
        feature_names: Optional[Sequence[str]] = None,
        categorical_features: Optional[Sequence[str]] = None,
        continuous_features: Optional[Sequence[str]] = None,
        date_features: Optional[Sequence[str]] = None,
        id_features: Optional[Sequence[str]] = None,
        history: Optional[List[Tuple[str, str, dict]]] = None,
        target_name: Optional[str] = None,
        protected_name: Optional[str] = None,
        prediction_name: Optional[str] = None,
        name: Optional[str] = None,
        target_categorical: bool = True,
        retain_protected_feature: bool = False,
        is_algorithmic: bool = False,
    ):
        super().__init__(
            training_data=training_data,
            validation_data=validation_data,
            testing_data=testing_data,
            feature_names=feature_names,
            categorical_features=categorical_features,
            continuous_features=continuous_features,
            id_features=id_features,
            date_features=date_features,
            history=history,
            target_name=target_name,
            prediction_name=prediction_name,
            target_categorical=target_categorical,
            name=name,
        )
        if protected_name is None:
            raise ValueError("Protected name not provided")
        if protected_name in self._left_out_features:
            raise ValueError(f"The protected column {protected_name!r} holds values that are not single comparable "
                             "values; no group can be read from it.")
        for split, where in ((self._training_data, "training"), (self._validation_data, "validation"),
                             (self._testing_data, "testing")):
            if protected_name not in split.columns:
                raise ValueError(f"Protected name not present in {where} data.")
        self._protected_name = protected_name
        if not retain_protected_feature:
            if protected_name not in self._non_id_date_features:
                raise ValueError(
                    f'Protected name "{protected_name}" is not among the features that are neither id nor date '
                    "features."
                )
            self._non_id_date_features.remove(protected_name)
        self._checksum, self._overall_checksum = content_checksums(
            (self._training_data, self._validation_data, self._testing_data), is_algorithmic
        )
        self._retain_protected_feature = retain_protected_feature
        self._prediction_cache: Optional[BiasSparkPredictionCache] = None

    # ------------------------------------------------------------------ the protected column

    @property
    def protected_name(self) -> str:
        return self._protected_name

    @property
    def protected_training(self) -> DataFrame:
        return self._training_data.select(column(self._protected_name))

    @property
    def protected_validation(self) -> DataFrame:
        return self._validation_data.select(column(self._protected_name))

    @property
    def protected_testing(self) -> DataFrame:
        return self._testing_data.select(column(self._protected_name))

    @property
    def protected(self) -> DataFrame:
        return self._all_data.select(column(self._protected_name))

    def get_restricted_features(self) -> Tuple[str, ...]:
        restricted = super().get_restricted_features()
        if self._retain_protected_feature:
            return restricted
        return restricted + (self._protected_name,)

    # ------------------------------------------------------------------ queries

    def compare_feature(self, other_dataset: AbstractDataset[DataFrame, DataFrame], afeature: str) -> bool:
        if self.number_of_samples != other_dataset.number_of_samples:
            return False
        if afeature == self.protected_name:
            if not isinstance(other_dataset, BiasDataset):
                return False
            return same_values(self.protected, other_dataset.protected)
        if afeature != self.target_name:
            return same_values(self.feature(afeature), other_dataset.feature(afeature))
        return same_values(self.target, other_dataset.target)

    def get_metric_calculation_params(self, condition: str = "") -> Tuple:
        # (validation rows of the features, target, protected and prediction columns;
        # prediction; target; [protected]). A retained protected column is a feature already; one that is
        # not rides along marked as there only to cut the groups, so that no measure over the features (the
        # neighbours of individual fairness) reads it, as none reads it in the pandas dataset's features.
        names = list(self._non_id_date_features) + [self.target_name]
        selected = [column(name) for name in names]
        if self._protected_name not in names:
            selected.append(grouping_column(self._protected_name))
        if self.has_predictions:
            selected.append(column(self.prediction_name))
        frame = self._validation_data if condition == "" else apply_condition(self._validation_data, condition)
        return frame.select(*selected), self.prediction_name, self.target_name, [self.protected_name]

    def get_protected_metric_calculation_params(self, condition: str = "") -> str:
        return self.protected_name

    def filter(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> "BiasSparkDataset":
        training, validation, testing = filtered_splits(self, condition, dataset_segment)
        feature_names = list(self.all_feature_names)
        # A retained protected column is among them already.
        if self.protected_name not in feature_names:
            feature_names.append(self.protected_name)
        return BiasSparkDataset(
            training_data=training,
            validation_data=validation,
            testing_data=testing,
            feature_names=feature_names,
            categorical_features=self.categorical_features,
            continuous_features=self.continuous_features,
            date_features=self.date_feature_names,
            id_features=self.id_feature_names,
            history=self.history,
            protected_name=self.protected_name,
            target_name=self.target_name,
            name=f"{self.name}|{condition}",
            target_categorical=self.target_categorical,
            retain_protected_feature=self._retain_protected_feature,
            is_algorithmic=True,
        )

    def get_segment_data(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL,
                         mask: str = "") -> DataFrame:
        if name != self.protected_name:
            return super().get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask)
        if dataset_segment == DatasetSegment.TRAINING:
            split, whole = self._training_data, self.protected_training
        elif dataset_segment == DatasetSegment.VALIDATION:
            split, whole = self._validation_data, self.protected_validation
        elif dataset_segment == DatasetSegment.TESTING:
            split, whole = self._testing_data, self.protected_testing
        else:
            split, whole = self._all_data, self.protected
        if mask == "":
            return whole
        return apply_condition(split, mask).select(column(self.protected_name))

    # ------------------------------------------------------------------ prediction cache

    def cache_predictions(self, predictions: DataFrame, prediction_name: str, condition: str) -> None:
        rows = apply_condition(predictions, condition) if condition != "" else predictions
        if self._prediction_cache is None:
            self._prediction_cache = BiasSparkPredictionCache(
                rows, self.target_name, self.protected_name, prediction_name
            )
        else:
            self._prediction_cache.set_cache(rows, self.target_name, self.protected_name, prediction_name)

    def get_predictions_cache(self) -> Optional[BiasSparkPredictionCache]:
        return self._prediction_cache
