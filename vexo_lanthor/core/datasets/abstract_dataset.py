"""Define Abstract Dataset class"""

from abc import ABCMeta, abstractmethod
from enum import Enum
from numbers import Number
from typing import Any, Dict, Generic, Iterable, List, Optional, Sequence, Tuple, TypeVar, Union

from vexo_lanthor.core.config import register_data_description
from vexo_lanthor.core.datasets.backend import DataBackend
from vexo_lanthor.core.datasets.dataprofile import DataProfile, FeatureDataProfile, FeatureType

T = TypeVar("T")
S = TypeVar("S")


class DatasetSegment(Enum):
    ALL = 0
    TRAINING = 1
    VALIDATION = 2
    TESTING = 3


class PredictionCache(Generic[T, S], metaclass=ABCMeta):
    @abstractmethod
    def get_data(self, condition: str) -> T:
        ...

    @abstractmethod
    def get_target(self, condition: str = "") -> Union[S, str]:
        ...

    @abstractmethod
    def get_protected(self, condition: str = "") -> Optional[Union[S, str]]:
        ...

    @abstractmethod
    def get_predicted(self, condition: str = "") -> Union[S, str]:
        ...


class AbstractDataset(Generic[T, S], metaclass=ABCMeta):
    """Abstract dataset class"""

    # Engine, checksums, history and identity; sizes; whole-dataset and split values.
    @property
    @abstractmethod
    def data_backend(self) -> DataBackend:
        ...

    @property
    @abstractmethod
    def overall_checksum(self) -> str:
        ...

    @property
    @abstractmethod
    def checksum(self) -> Dict[str, str]:
        ...

    @property
    @abstractmethod
    def history(self) -> List[Tuple[str, str, dict]]:
        ...

    @property
    @abstractmethod
    def id(self) -> str:
        ...

    @property
    @abstractmethod
    def name(self) -> str:
        ...

    @property
    @abstractmethod
    def number_of_features(self) -> int:
        ...

    @property
    @abstractmethod
    def number_of_id_features(self) -> int:
        ...

    @property
    @abstractmethod
    def number_of_date_features(self) -> int:
        ...

    @property
    @abstractmethod
    def number_of_samples(self) -> int:
        ...

    @property
    @abstractmethod
    def number_of_training_samples(self) -> int:
        ...

    @property
    @abstractmethod
    def number_of_validation_samples(self) -> int:
        ...

    @property
    @abstractmethod
    def number_of_testing_samples(self) -> int:
        ...

    @property
    @abstractmethod
    def all_features(self) -> T:
        ...

    @property
    @abstractmethod
    def features(self) -> T:
        ...

    @property
    @abstractmethod
    def id_features(self) -> T:
        ...

    @property
    @abstractmethod
    def date_features(self) -> T:
        ...

    @property
    @abstractmethod
    def features_training(self) -> T:
        ...

    @property
    @abstractmethod
    def id_features_training(self) -> T:
        ...

    @property
    @abstractmethod
    def date_features_training(self) -> T:
        ...

    @property
    @abstractmethod
    def target_training(self) -> S:
        ...

    @property
    @abstractmethod
    def features_validation(self) -> T:
        ...

    @property
    @abstractmethod
    def id_features_validation(self) -> T:
        ...

    @property
    @abstractmethod
    def date_features_validation(self) -> T:
        ...

    @property
    @abstractmethod
    def target_validation(self) -> S:
        ...

    @property
    @abstractmethod
    def features_testing(self) -> T:
        ...

    @property
    @abstractmethod
    def id_features_testing(self) -> T:
        ...

    @property
    @abstractmethod
    def date_features_testing(self) -> T:
        ...

    @property
    @abstractmethod
    def target_testing(self) -> S:
        ...

    @property
    @abstractmethod
    def target(self) -> S:
        ...

    @property
    @abstractmethod
    def prediction_name(self) -> Optional[str]:
        ...

    @property
    @abstractmethod
    def has_predictions(self) -> bool:
        ...

    @property
    @abstractmethod
    def prediction(self) -> S:
        ...

    @property
    @abstractmethod
    def prediction_training(self) -> S:
        ...

    @property
    @abstractmethod
    def prediction_validation(self) -> S:
        ...

    @property
    @abstractmethod
    def prediction_testing(self) -> S:
        ...

    @property
    @abstractmethod
    def target_categorical(self) -> bool:
        ...

    @property
    @abstractmethod
    def prediction_categorical(self) -> bool:
        ...

    # Feature kinds and names.

    @property
    @abstractmethod
    def categorical_features(self) -> Tuple[str, ...]:
        """The names of the categorical features.

        Returns:
            The categorical feature names.
        """

    @categorical_features.setter
    @abstractmethod
    def categorical_features(self, value: Sequence[str]):
        ...

    @property
    @abstractmethod
    def continuous_features(self) -> Tuple[str, ...]:
        """The names of the continuous features.

        Returns:
            The continuous feature names.
        """

    @continuous_features.setter
    @abstractmethod
    def continuous_features(self, value: Sequence[str]):
        ...

    @property
    @abstractmethod
    def target_name(self) -> str:
        """The name of the target column.

        Returns:
            The target column's name in every table that holds it.
        """

    @property
    @abstractmethod
    def all_feature_names(self) -> Tuple[str, ...]:
        """The names of all features, id and date features included, in feature order.

        Returns:
            Every feature name.
        """

    @property
    @abstractmethod
    def feature_names(self) -> Tuple[str, ...]:
        """The names of the features that are neither id nor date features, in feature order.

        Returns:
            The categorical and continuous feature names.
        """

    @property
    @abstractmethod
    def id_feature_names(self) -> Tuple[str, ...]:
        """The names of the features that hold record ids.

        Returns:
            The id feature names.
        """

    @property
    @abstractmethod
    def date_feature_names(self) -> Tuple[str, ...]:
        """The names of the features that hold dates.

        Returns:
            The date feature names.
        """

    # Selection by mask and condition.

    @abstractmethod
    def feature(self, name: str, mask: str = "") -> S:
        """The values of one feature over the whole dataset.

        Args:
            name: the feature's name; a name that is not a feature is a ValueError.
            mask: a row condition; the empty text selects every row.

        Returns:
            The selected values, training, validation and testing rows in that order.
        """

    @abstractmethod
    def feature_training(self, name: str, mask: str = "") -> S:
        """The values of one feature over the training split.

        Args:
            name: the feature's name; a name that is not a feature is a ValueError.
            mask: a row condition evaluated on the training rows; the empty text selects them all.

        Returns:
            The selected training values.
        """

    @abstractmethod
    def feature_validation(self, name: str, mask: str = "") -> S:
        """The values of one feature over the validation split.

        Args:
            name: the feature's name; a name that is not a feature is a ValueError.
            mask: a row condition evaluated on the validation rows; the empty text selects them all.

        Returns:
            The selected validation values.
        """

    @abstractmethod
    def feature_testing(self, name: str, mask: str = "") -> S:
        """The values of one feature over the testing split.

        Args:
            name: the feature's name; a name that is not a feature is a ValueError.
            mask: a row condition evaluated on the testing rows; the empty text selects them all.

        Returns:
            The selected testing values.
        """

    @abstractmethod
    def filter(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> "AbstractDataset[T, S]":
        ...

    @abstractmethod
    def filter_count(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> int:
        ...

    # Kind predicates.

    @abstractmethod
    def is_target_categorical(self) -> bool:
        ...

    @abstractmethod
    def is_numerical(self, afeature: str) -> bool:
        ...

    @abstractmethod
    def is_categorical_feature(self, afeature: str) -> bool:
        ...

    @abstractmethod
    def is_continuous_feature(self, afeature: str) -> bool:
        ...

    @abstractmethod
    def is_target_continuous(self) -> bool:
        ...

    @abstractmethod
    def is_id_feature(self, afeature: str) -> bool:
        ...

    @abstractmethod
    def is_date_feature(self, afeature: str) -> bool:
        ...

    @abstractmethod
    def get_restricted_features(self) -> Tuple[str, ...]:
        ...

    # Profiles and histograms.

    @abstractmethod
    def get_feature_profile(self, afeature: str, feature_vals: List[Any], atype: FeatureType) -> FeatureDataProfile:
        ...

    @abstractmethod
    def generate_data_profile(self, group_by: Optional[str] = None) -> DataProfile:
        ...

    @abstractmethod
    def histogram(self, feature_name: str, bins: int = 15):
        ...

    @abstractmethod
    def get_feature_categories(
        self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""
    ) -> Tuple[Any, ...]:
        ...

    # Statistics, each over exactly the values get_segment_data returns.

    @abstractmethod
    def get_segment_data(
        self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""
    ) -> Union[T, S]:
        ...

    @abstractmethod
    def all_identical(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> bool:
        ...

    @abstractmethod
    def median(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> Number:
        ...

    @abstractmethod
    def mean(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> Number:
        ...

    @abstractmethod
    def quantiles(
        self,
        name: str,
        quantile_vals: List[float],
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> List[Number]:
        ...

    @abstractmethod
    def feature_min(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> Any:
        ...

    @abstractmethod
    def feature_max(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> Any:
        ...

    @abstractmethod
    def feature_combined_std(
        self,
        other_dataset: "AbstractDataset[T, S]",
        name: str,
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> float:
        ...

    @property
    def decimals_past_float(self) -> Tuple[Any, ...]:
        """The features whose decimals float64 cannot hold that the dataset keeps (see `exact_decimals`)."""
        return ()

    def exact_decimals(self, values: Any, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> Any:
        """``values`` (a column or table read from this dataset's ``dataset_segment``) with each column of
        decimals its floats cannot hold as those decimals, where the dataset keeps them; ``values`` itself
        otherwise (every column here)."""
        return values

    # Comparison and violation checks.

    @abstractmethod
    def compare_feature(self, other_dataset: "AbstractDataset[T, S]", afeature: str) -> bool:
        ...

    @abstractmethod
    def check_column_ordering_violations(
        self, gt_feature: str, lt_feature: str, ids: Optional[Tuple[str, ...]] = None
    ) -> Iterable:
        ...

    @abstractmethod
    def check_duplicate_row_violations(
        self, duplicate_features_subset: Optional[Tuple[str, ...]] = None, ids: Optional[Tuple[str, ...]] = None
    ) -> Iterable:
        ...

    @abstractmethod
    def check_missing_ids(self, id_feature: str, primary_ids: Optional[List[str]] = None) -> Iterable:
        ...

    # Metric parameters and prediction caching.

    @abstractmethod
    def get_metric_calculation_params(self, mask: str = "") -> Tuple:
        ...

    @abstractmethod
    def cache_predictions(self, predictions: T, prediction_name: str, condition: str) -> None:
        ...

    def get_predictions_cache(self) -> Optional[PredictionCache[T, S]]:
        # A dataset class that keeps no prediction cache need not override this.
        pass


def _record_description(dataset: AbstractDataset) -> Dict[str, Any]:
    # A record shows a dataset by its name, kind and shape, never by its rows.
    return {"dataset": dataset.name, "type": type(dataset).__name__,
            "shape": [dataset.number_of_samples, dataset.number_of_features]}


register_data_description(AbstractDataset, _record_description)
