"""`BiasSparkDatasetBuilder`: builder and factories of a `BiasSparkDataset` (a simple one plus a protected column).

Analysts call it fluently, through its two frame factories, or through `dataset`, `datasets`
and `bias_params`, which take missing arguments from the "dataset" configuration section.
"""

from __future__ import annotations

from typing import Any, List, Optional, Sequence

from pyspark.sql.dataframe import DataFrame

from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.config import use_config_for_missing_args, use_config_section_for_missing_args
from vexo_lanthor.core.datasets.bias_dataset import BiasDataset
from vexo_lanthor.spark.datasets.bias_spark_dataset import BiasSparkDataset
from vexo_lanthor.spark.datasets.builders.simple_dataset_builder import (
    SAME_AS_LABEL,
    SPLITS,
    SimpleSparkDatasetBuilder,
    SparkDatasetError,
    built_and_published,
    built_on_drawn_splits,
    target_of,
)

__all__ = ["BiasSparkDatasetBuilder"]

_NO_PROTECTED = "No protected feature specified. You might want to use a SimpleDataset."


def _categorical_without_protected(
    cat_features: Optional[List[str]], protected_feature: str, retain_protected_feature: bool
) -> Optional[List[str]]:
    """A copy of the caller's categorical list, less the protected name's first occurrence unless it is retained."""
    if cat_features is None:
        return None
    categorical = list(cat_features)
    if not retain_protected_feature and protected_feature in categorical:
        categorical.remove(protected_feature)
    return categorical


def _configured(abuilder: SimpleSparkDatasetBuilder, protected_feature: str,
                retain_protected_feature: bool) -> "BiasSparkDatasetBuilder":
    if not isinstance(abuilder, BiasSparkDatasetBuilder):
        raise Exception("Problem with the builder")
    return abuilder.add_protected_name(protected_feature).set_retain_protected_feature(retain_protected_feature)


class BiasSparkDatasetBuilder(SimpleSparkDatasetBuilder):
    protected_name: Optional[str]
    retain_protected_feature: bool

    def reset(self) -> "BiasSparkDatasetBuilder":
        """Reset the builder, the protected attribute included; returns the builder."""
        super().reset()
        self.protected_name = None
        self.retain_protected_feature = False
        return self

    def build(self) -> BiasDataset:
        """Builds and returns a new BiasSparkDataset from the data and names passed to the builder."""
        return built_on_drawn_splits(self, lambda: BiasSparkDataset(
            training_data=self.training_data,
            validation_data=self.validation_data,
            testing_data=self.test_data,
            feature_names=self.feature_names,
            categorical_features=self.categorical_features,
            continuous_features=self.continuous_features,
            id_features=self.id_features,
            date_features=self.date_features,
            target_name=self.target_name,
            prediction_name=self.prediction_name,
            target_categorical=self.target_categorical,
            protected_name=self.protected_name,
            retain_protected_feature=self.retain_protected_feature,
            name=self.name,
        ))

    def add_protected_name(self, protected_name: str) -> "BiasSparkDatasetBuilder":
        """Adds the name of the protected column; returns the builder."""
        self.protected_name = protected_name
        return self

    def set_retain_protected_feature(self, retain_protected_feature: bool) -> "BiasSparkDatasetBuilder":
        self.retain_protected_feature = retain_protected_feature
        return self

    # ------------------------------------------------------------------ factories

    @classmethod
    def from_spark_dataframe(
        cls,
        spark_df: DataFrame,
        splits: Sequence[float] = (0.6, 0.2, 0.2),
        target_feature: Optional[str] = None,
        predicted_feature: Optional[str] = None,
        cat_features: Optional[List[str]] = None,
        cont_features: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        dataset_name: Optional[str] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        random_seed: int = 2,
        protected_feature: Optional[str] = None,
        retain_protected_feature: bool = False,
    ) -> "BiasSparkDatasetBuilder":
        """A configured, unbuilt bias builder of one frame that `build` splits at random.

        The protected column must be a column of the frame; unless it is retained it
        leaves the caller's categorical list (and stays out of the model features).
        """
        columns = spark_df.columns
        target = target_of(columns, target_feature, empty_is_a_name=False)
        if protected_feature is None:
            raise SparkDatasetError(_NO_PROTECTED)
        if protected_feature not in columns:
            raise SparkDatasetError(f"Protected feature {protected_feature} not present in dataframe.")
        abuilder = super().from_spark_dataframe(
            spark_df=spark_df,
            splits=splits,
            target_feature=target,
            prediction_feature=predicted_feature,
            cat_features=_categorical_without_protected(cat_features, protected_feature, retain_protected_feature),
            cont_features=cont_features,
            id_features=id_features,
            date_features=date_features,
            dataset_name=dataset_name,
            convert_date_cols=convert_date_cols,
            datetime_format=datetime_format,
            random_seed=random_seed,
        )
        return _configured(abuilder, protected_feature, retain_protected_feature)

    @classmethod
    def from_split_spark_dataframes(
        cls,
        training: Optional[DataFrame] = None,
        validation: Optional[DataFrame] = None,
        testing: Optional[DataFrame] = None,
        target_feature: Optional[str] = None,
        predicted_feature: Optional[str] = None,
        cat_features: Optional[List[str]] = None,
        cont_features: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        dataset_name: Optional[str] = None,
        protected_feature: Optional[str] = None,
        retain_protected_feature: bool = False,
    ) -> "BiasSparkDatasetBuilder":
        """A configured, unbuilt bias builder of three frames that are the splits already."""
        if protected_feature is None:
            raise SparkDatasetError(_NO_PROTECTED)
        for split, frame in zip(SPLITS, (training, validation, testing)):
            if frame is not None and protected_feature not in frame.columns:
                raise SparkDatasetError(f"Protected feature {protected_feature} not present in {split} dataframe.")
        abuilder = super().from_split_spark_dataframes(
            training=training,
            validation=validation,
            testing=testing,
            target_feature=target_feature,
            prediction_feature=predicted_feature,
            cat_features=_categorical_without_protected(cat_features, protected_feature, retain_protected_feature),
            cont_features=cont_features,
            id_features=id_features,
            date_features=date_features,
            dataset_name=dataset_name,
            convert_date_cols=convert_date_cols,
            datetime_format=datetime_format,
        )
        return _configured(abuilder, protected_feature, retain_protected_feature)

    @classmethod
    @use_config_for_missing_args
    def dataset(
        cls,
        features: DataFrame,
        label: Optional[str] = None,
        prediction: Optional[str] = None,
        cat_col: Optional[List[str]] = None,
        cont_col: Optional[List[str]] = None,
        train_valid_test_splits: Sequence[float] = (0.8, 0.2, 0.0),
        id_col: Optional[List[str]] = None,
        date_col: Optional[List[str]] = None,
        bias_params: Optional[BiasParams] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        remove_protected_from_features: bool = True,
        random_seed: int = 2,
        name: Optional[str] = None,
        register_creation: bool = True,
    ) -> BiasDataset:
        """A bias dataset of one frame split at random; ``bias_params.protected`` names the protected column."""
        if prediction is not None and prediction == label:
            raise SparkDatasetError(SAME_AS_LABEL)
        abuilder = BiasSparkDatasetBuilder.from_spark_dataframe(
            spark_df=features,
            splits=train_valid_test_splits,
            target_feature=label,
            predicted_feature=prediction,
            cat_features=cat_col,
            cont_features=cont_col,
            id_features=id_col,
            date_features=date_col,
            random_seed=random_seed,
            protected_feature=bias_params.protected if bias_params is not None else None,
            retain_protected_feature=not remove_protected_from_features,
            convert_date_cols=convert_date_cols,
            datetime_format=datetime_format,
            dataset_name=name,
        )
        return built_and_published(abuilder, register_creation)

    @classmethod
    @use_config_section_for_missing_args(section_name="dataset")
    def datasets(
        cls,
        training_features: Optional[DataFrame] = None,
        validation_features: Optional[DataFrame] = None,
        testing_features: Optional[DataFrame] = None,
        label: Optional[str] = None,
        prediction: Optional[str] = None,
        cat_col: Optional[List[str]] = None,
        cont_col: Optional[List[str]] = None,
        bias_params: Optional[BiasParams] = None,
        remove_protected_from_features: bool = True,
        id_col: Optional[List[str]] = None,
        date_col: Optional[List[str]] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        name: Optional[str] = None,
        register_creation: bool = True,
    ) -> BiasDataset:
        """A bias dataset of three split frames; ``bias_params.protected`` names the protected column."""
        if prediction is not None and prediction == label:
            raise SparkDatasetError(SAME_AS_LABEL)
        abuilder = BiasSparkDatasetBuilder.from_split_spark_dataframes(
            training=training_features,
            validation=validation_features,
            testing=testing_features,
            target_feature=label,
            predicted_feature=prediction,
            cat_features=cat_col,
            cont_features=cont_col,
            id_features=id_col,
            date_features=date_col,
            protected_feature=bias_params.protected if bias_params is not None else None,
            retain_protected_feature=not remove_protected_from_features,
            convert_date_cols=convert_date_cols,
            datetime_format=datetime_format,
            dataset_name=name,
        )
        return built_and_published(abuilder, register_creation)

    @classmethod
    @use_config_section_for_missing_args(section_name="dataset")
    def bias_params(
        cls,
        bias_params: Optional[BiasParams] = None,
        protected: Any = None,
        privileged: Any = None,
        unprivileged: Any = None,
        positive_outcome_label: Any = None,
        negative_outcome_label: Any = None,
    ) -> BiasParams:
        """The given `BiasParams` itself, else one made of the five separate values."""
        if bias_params is not None:
            return bias_params
        return BiasParams(
            protected=protected,
            privileged=privileged,
            unprivileged=unprivileged,
            positive_outcome_label=positive_outcome_label,
            negative_outcome_label=negative_outcome_label,
        )
