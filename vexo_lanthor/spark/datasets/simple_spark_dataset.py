"""`SimpleSparkDataset`, the plain tabular dataset over Spark splits, and its prediction cache.

The Spark simple builder makes these datasets; segment searches on dataset objects cache
a model's predictions in them through `cache_predictions`. The checksums, the filtered
splits, the column comparison and the cached-frame bookkeeping here serve the Spark bias
dataset too.
"""

from __future__ import annotations

from typing import Dict, Iterable, List, Optional, Sequence, Tuple

from pyspark.sql.dataframe import DataFrame
from pyspark.sql.types import StringType

from vexo_lanthor.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment, PredictionCache
from vexo_lanthor.core.datasets.simple_dataset import SimpleDataset
from vexo_lanthor.spark._columns import column, present_values
from vexo_lanthor.spark.datasets._conditions import apply_condition
from vexo_lanthor.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin, release_frames
from vexo_lanthor.spark.datasets.utils import hash_df

MASK_64 = (1 << 64) - 1
SPLIT_KEYS = ("training_data", "validation_data", "testing_data")


def content_checksums(splits: Iterable[DataFrame], is_algorithmic: bool) -> Tuple[Dict[str, str], str]:
    """Per-split checksums under `SPLIT_KEYS` and the overall one, each 16 lower-case hex digits.

    A split's checksum is its `hash_df` modulo 2**64 (a negative hash as its two's
    complement); the overall one is the sum of the signed hashes, modulo 2**64. With
    ``is_algorithmic`` nothing is hashed and every checksum is sixteen zeros.
    """
    checksums: Dict[str, str] = {}
    overall = 0
    for key, split in zip(SPLIT_KEYS, splits):
        value = hash_df(split) if split is not None and not is_algorithmic else 0
        overall += value
        checksums[key] = format(value & MASK_64, "016x")
    return checksums, format(overall & MASK_64, "016x")


def filtered_splits(dataset: BaseSparkDatasetMixin, condition: str,
                    dataset_segment: DatasetSegment) -> List[Optional[DataFrame]]:
    """The splits of a filtered copy: the asked splits' rows that meet ``condition``, None for the others.

    A filtered dataset has no prediction column name, so its splits leave the prediction
    column out (after filtering, so that a condition may still read it); the dataset
    constructor fills a None split with an empty frame of a kept split's columns. A
    segment that is no `DatasetSegment` member keeps no split at all.
    """
    kept_columns: Optional[List[str]] = None
    if dataset.has_predictions:
        kept_columns = [name for name in dataset._training_data.columns if name != dataset.prediction_name]
    parts: List[Optional[DataFrame]] = []
    for segment, split in (
        (DatasetSegment.TRAINING, dataset._training_data),
        (DatasetSegment.VALIDATION, dataset._validation_data),
        (DatasetSegment.TESTING, dataset._testing_data),
    ):
        if dataset_segment == DatasetSegment.ALL or dataset_segment == segment:
            rows = apply_condition(split, condition)
            if kept_columns is not None:
                rows = rows.select(*(column(name) for name in kept_columns))
            parts.append(rows)
        else:
            parts.append(None)
    return parts


def same_values(mine: DataFrame, theirs: DataFrame) -> bool:
    """Whether two one-column frames of equally many rows hold the same values, each as often, in any order;
    never when either holds a missing value (the pandas twin's comparison finds a missing value equal to nothing).

    Equal multisets have equal row-hash sums, so when both columns have one type, a
    differing `hash_df` answers false in one aggregation without a shuffle (xxhash64
    reads -0.0 as 0.0 and every NaN alike, as the set difference does). Equal sums, or
    columns of two types, are settled by the set difference counting duplicates, asked
    only whether any row is left: no row is collected.
    """
    mine_type, theirs_type = mine.schema.fields[0].dataType, theirs.schema.fields[0].dataType
    if mine_type == theirs_type and hash_df(mine) != hash_df(theirs):
        return False
    if isinstance(mine_type, StringType) != isinstance(theirs_type, StringType):
        # Text against another type (a column typed apart in two files): as in the pandas twin, 3 is not "3", and
        # the set difference would cast the text to the other type, failing on a word such as "rotary".
        return False
    # A missing value (null, or NaN in a float column) equals nothing, as in the pandas twin's comparison:
    # a column holding one is never the same as another.
    if _holds_missing(mine) or _holds_missing(theirs):
        return False
    return mine.exceptAll(theirs).isEmpty()


def _holds_missing(frame: DataFrame) -> bool:
    """Whether the one column of ``frame`` holds a null, or NaN in a float column; no row is collected."""
    name = frame.columns[0]
    return not frame.where(present_values(frame, name).isNull()).isEmpty()


def _is_cached(frame: DataFrame) -> bool:
    """Whether Spark's cache holds (or will hold) ``frame``'s rows; a metadata look-up, no job."""
    level = frame.storageLevel
    return level.useMemory or level.useDisk or level.useOffHeap


def cache_rows(previous: Optional[DataFrame], previous_owned: bool, rows: DataFrame) -> Tuple[DataFrame, bool]:
    """Mark ``rows`` for Spark's cache in place of ``previous``: (the marked frame, whether this call marked it).

    A refill unpersists the frame it replaces when the cache marked that frame itself and
    it is not the new one, so that refills do not pin one frame more each; a frame the
    caller had cached stays cached. The old frame goes first: were both the same rows,
    dropping it afterwards would drop the new one's entry too.
    """
    if previous is rows:
        return rows.cache(), previous_owned
    if previous is not None and previous_owned:
        release_frames(previous)
    owned = not _is_cached(rows)
    return rows.cache(), owned


class SimpleSparkPredictionCache(PredictionCache[DataFrame, DataFrame]):
    """A model's predictions beside the target, marked for Spark's cache, read per condition."""

    def __init__(self, df: DataFrame, target_label: str, predicted_label: str):
        self._cache: Optional[DataFrame] = None
        self._owns_cache = False
        self.set_cache(df, target_label, predicted_label)

    def get_data(self, condition: str = "") -> DataFrame:
        if condition == "":
            return self._cache
        return apply_condition(self._cache, condition)

    def get_target(self, condition: str = "") -> str:
        return self._target_label

    def get_protected(self, condition: str = "") -> None:
        return None

    def get_predicted(self, condition: str = "") -> str:
        return self._predicted_label

    def set_cache(self, df: DataFrame, target_label: str, predicted_label: str) -> None:
        self._cache, self._owns_cache = cache_rows(self._cache, self._owns_cache, df)
        self._target_label = target_label
        self._predicted_label = predicted_label


class SimpleSparkDataset(BaseSparkDatasetMixin, SimpleDataset[DataFrame, DataFrame]):
    """Implementation of the SimpleDataset class using spark dataframes"""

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
        prediction_name: Optional[str] = None,
        name: Optional[str] = None,
        target_categorical: bool = True,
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
        self._checksum, self._overall_checksum = content_checksums(
            (self._training_data, self._validation_data, self._testing_data), is_algorithmic
        )
        self._prediction_cache: Optional[SimpleSparkPredictionCache] = None

    def compare_feature(self, other_dataset: AbstractDataset[DataFrame, DataFrame], afeature: str) -> bool:
        if self.number_of_samples != other_dataset.number_of_samples:
            return False
        if afeature != self.target_name:
            return same_values(self.feature(afeature), other_dataset.feature(afeature))
        return same_values(self.target, other_dataset.target)

    def filter(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> "SimpleSparkDataset":
        training, validation, testing = filtered_splits(self, condition, dataset_segment)
        return SimpleSparkDataset(
            training_data=training,
            validation_data=validation,
            testing_data=testing,
            feature_names=self.all_feature_names,
            categorical_features=self.categorical_features,
            continuous_features=self.continuous_features,
            date_features=self.date_feature_names,
            id_features=self.id_feature_names,
            history=self.history,
            target_name=self.target_name,
            name=f"{self.name}|{condition}",
            target_categorical=self.target_categorical,
            is_algorithmic=True,
        )

    def cache_predictions(self, predictions: DataFrame, prediction_name: str, condition: str) -> None:
        rows = apply_condition(predictions, condition) if condition != "" else predictions
        if self._prediction_cache is None:
            self._prediction_cache = SimpleSparkPredictionCache(rows, self.target_name, prediction_name)
        else:
            self._prediction_cache.set_cache(rows, self.target_name, prediction_name)

    def get_predictions_cache(self) -> Optional[SimpleSparkPredictionCache]:
        return self._prediction_cache
