"""`BiasDatasetBuilder`: builder and factories of a `BiasPandasDataset`, a simple dataset plus a protected attribute.

Analysts call it fluently, through its DataFrame and array factories, or through `dataset`,
`datasets` and `bias_params`, which take missing arguments from the "dataset" configuration section.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from vexo_lanthor.core.applicability import warn_missing_protected
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.config import use_config_for_missing_args, use_config_section_for_missing_args
from vexo_lanthor.core.datasets.bias_dataset import BiasDataset
from vexo_lanthor.core.datasets.builders.simple_dataset_builder import (
    SPLITS,
    DatasetError,
    SimpleDatasetBuilder,
    join_by_position,
    refuse_mixed_types,
    working_frame,
)
from vexo_lanthor.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset

__all__ = ["BiasDatasetBuilder"]

def _made_up_protected_name(generator: np.random.RandomState) -> str:
    # The name is drawn before any values: one seed gives one name and one column.
    return f"protected_feature{generator.randint(1, 1000):04}"


def _without_column(frame: pd.DataFrame, name: Any) -> pd.DataFrame:
    """``frame`` without the column ``name``, on the other columns' own buffers; the factories copy later."""
    keep = np.flatnonzero(~frame.columns.isin([name]))
    if len(keep) == frame.shape[1]:
        return frame
    return working_frame(frame, keep)


def _refuse_duplicate_columns(frame: pd.DataFrame, where: str) -> None:
    # A repeated protected label would select a table, not one column of values.
    if len(frame.columns.unique()) != len(frame.columns):
        raise DatasetError(f"Duplicate columns in {where}dataframe.")


def _numeric_if_possible(values: pd.Series) -> pd.Series:
    try:
        return pd.to_numeric(values)
    except ValueError:
        return values


class BiasDatasetBuilder(SimpleDatasetBuilder):
    protected_data: pd.Series
    protected_training_data: pd.Series
    protected_validation_data: pd.Series
    protected_testing_data: pd.Series
    protected_name: Optional[str]
    retain_protected_feature: bool

    def reset(self) -> "BiasDatasetBuilder":
        """Reset the builder, the protected attribute included."""
        super().reset()
        self.protected_data = pd.Series(dtype="int64")
        self.protected_name = None
        self.retain_protected_feature = False
        self.protected_training_data = pd.Series(dtype="int64")
        self.protected_validation_data = pd.Series(dtype="int64")
        self.protected_testing_data = pd.Series(dtype="int64")
        return self

    # ------------------------------------------------------------------ assembly

    def _row_fields(self) -> Dict[str, Tuple[str, Any, Tuple[Any, Any, Any]]]:
        """The simple builder's row-aligned values plus the protected ones, checked after the target."""
        fields = super()._row_fields()
        prediction = fields.pop("prediction")
        fields["protected"] = (
            "Protected",
            self.protected_data,
            (self.protected_training_data, self.protected_validation_data, self.protected_testing_data),
        )
        fields["prediction"] = prediction
        return fields

    def build(self) -> BiasDataset:
        """Builds and returns a new BiasPandasDataset from the data and parameters passed to the builder.

        Rows without a protected value are kept, in neither group, with one warning that counts them.
        """
        dataset = BiasPandasDataset(
            **self._split_arguments(),
            col={
                "features_col": self.feature_names,
                "cat_col": self.categorical_features,
                "cont_col": self.continuous_features,
            },
            id_features=self.id_features,
            date_features=self.date_features,
            target_name=self.target_name,
            protected_name=self.protected_name,
            prediction_name=self.prediction_name,
            name=self.name,
            target_categorical=self.target_categorical,
            prediction_categorical=self.prediction_categorical,
        )
        missing = sum(int(values.isna().sum()) for values in (dataset.protected_training, dataset.protected_validation,
                                                              dataset.protected_testing) if values is not None)
        if missing:
            warn_missing_protected(dataset.protected_name, missing)
        return dataset

    # ------------------------------------------------------------------ protected attribute

    def add_protected_data(self, protected_data: pd.Series) -> "BiasDatasetBuilder":
        """Adds the protected values of all rows, paired with the feature rows by position."""
        self.protected_data = protected_data
        return self

    def add_protected_training_data(self, protected_training_data: pd.Series) -> "BiasDatasetBuilder":
        self.protected_training_data = protected_training_data
        return self

    def add_protected_validation_data(self, protected_validation_data: pd.Series) -> "BiasDatasetBuilder":
        # Kept as a copy: later changes to the caller's series do not reach the builder.
        self.protected_validation_data = (
            protected_validation_data.copy() if protected_validation_data is not None else None
        )
        return self

    def add_protected_testing_data(self, protected_testing_data: pd.Series) -> "BiasDatasetBuilder":
        self.protected_testing_data = protected_testing_data.copy() if protected_testing_data is not None else None
        return self

    def add_protected_name(self, protected_name: str) -> "BiasDatasetBuilder":
        self.protected_name = protected_name
        return self

    def set_retain_protected_feature(self, retain_protected_feature: bool) -> "BiasDatasetBuilder":
        """Records whether the protected column stays a feature; the factories decide it from their own argument."""
        self.retain_protected_feature = retain_protected_feature
        return self

    # ------------------------------------------------------------------ factories

    @classmethod
    def from_dataframe(
        cls,
        x: pd.DataFrame,
        train_valid_test_splits: Tuple[float, float, float] = (0.6, 0.2, 0.2),
        target_feature: Optional[str] = None,
        prediction_feature: Optional[str] = None,
        cat_features: Optional[List[str]] = None,
        cont_features: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        dataset_name: Optional[str] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        random_seed: int = 2,
        retain_protected_feature: bool = False,
        protected_feature: Optional[str] = None,
    ):
        """A filled, unbuilt builder of one table whose rows `build` splits at random.

        Without ``protected_feature`` a random 0/1 protected column is made up from
        ``random_seed``, which also seeds the row split. ``x`` is never changed.
        """
        generator = np.random.RandomState(random_seed)
        _refuse_duplicate_columns(x, "")
        cat_features_copy = list(cat_features) if cat_features is not None else None
        if protected_feature is None:
            protected_feature = _made_up_protected_name(generator)
            draws = generator.choice([0, 1], x.shape[0])
            protected = pd.Series(draws, index=x.index, name=protected_feature)
            if retain_protected_feature:
                # The made-up column comes last; the caller's last column stays the target.
                if not target_feature and x.shape[1] > 0:
                    target_feature = x.columns[-1]
                table = x.copy(deep=False)
                table[protected_feature] = draws
            else:
                table = _without_column(x, protected_feature)
        else:
            if protected_feature not in x.columns:
                raise DatasetError(f"Protected feature {protected_feature} not present in dataframe.")
            # One column's copy: later changes to the caller's table do not reach the builder.
            protected = x[protected_feature].copy()
            table = x if retain_protected_feature else _without_column(x, protected_feature)
        if not retain_protected_feature and cat_features_copy is not None and protected_feature in cat_features_copy:
            cat_features_copy.remove(protected_feature)
        abuilder = super().from_dataframe(
            x=table,
            train_valid_test_splits=train_valid_test_splits,
            target_feature=target_feature,
            prediction_feature=prediction_feature,
            cat_features=cat_features_copy,
            cont_features=cont_features,
            id_features=id_features,
            date_features=date_features,
            dataset_name=dataset_name,
            convert_date_cols=convert_date_cols,
            datetime_format=datetime_format,
            random_seed=random_seed,
        )
        return abuilder.add_protected_data(protected).add_protected_name(protected_feature)

    @classmethod
    def from_split_dataframes(
        cls,
        training: Optional[pd.DataFrame] = None,
        validation: Optional[pd.DataFrame] = None,
        testing: Optional[pd.DataFrame] = None,
        target_feature: Optional[str] = None,
        prediction_feature: Optional[str] = None,
        cat_features: Optional[List[str]] = None,
        cont_features: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        dataset_name: Optional[str] = None,
        random_seed: int = 2,
        protected_feature: Optional[str] = None,
        retain_protected_feature: bool = False,
    ):
        """A filled, unbuilt builder of three ready-split tables, each holding its protected column.

        Without ``protected_feature`` a random 0/1 protected column is made up from
        ``random_seed`` for each given table. The caller's tables are never changed.
        """
        frames: Sequence[Optional[pd.DataFrame]] = (training, validation, testing)
        for split, frame in zip(SPLITS, frames):
            if frame is not None:
                _refuse_duplicate_columns(frame, f"{split} ")
        cat_features_copy = list(cat_features) if cat_features is not None else None
        generator = np.random.RandomState(random_seed)
        if protected_feature is None:
            protected_feature = _made_up_protected_name(generator)
            if retain_protected_feature and target_feature is None:
                # The made-up column comes last; the caller's last column stays the target.
                first = next((frame for frame in frames if frame is not None), None)
                if first is not None and first.shape[1] > 0:
                    target_feature = first.columns[-1]
            marked = []
            for frame in frames:
                if frame is not None:
                    # A shallow copy takes the new column; the caller's frame never sees it.
                    frame = frame.copy(deep=False)
                    frame[protected_feature] = generator.choice([0, 1], frame.shape[0])
                marked.append(frame)
            frames = marked
        else:
            for split, frame in zip(SPLITS, frames):
                if frame is not None and protected_feature not in frame.columns:
                    raise DatasetError(f"Protected feature {protected_feature} not present in {split} dataframe.")
        if retain_protected_feature:
            tables = frames
        else:
            tables = [None if frame is None else _without_column(frame, protected_feature) for frame in frames]
            if cat_features_copy is not None and protected_feature in cat_features_copy:
                cat_features_copy.remove(protected_feature)
        abuilder = super().from_split_dataframes(
            training=tables[0],
            validation=tables[1],
            testing=tables[2],
            target_feature=target_feature,
            prediction_feature=prediction_feature,
            cat_features=cat_features_copy,
            cont_features=cont_features,
            id_features=id_features,
            date_features=date_features,
            convert_date_cols=convert_date_cols,
            datetime_format=datetime_format,
            dataset_name=dataset_name,
        )
        protected = [
            _numeric_if_possible(frame[protected_feature] if frame is not None else pd.Series(dtype="int64"))
            for frame in frames
        ]
        return (
            abuilder.add_protected_training_data(protected[0])
            .add_protected_validation_data(protected[1])
            .add_protected_testing_data(protected[2])
            .add_protected_name(protected_name=protected_feature)
        )

    @classmethod
    def from_nparray(
        cls,
        x: np.ndarray,
        feature_names: List[str],
        target_feature: Optional[str] = None,
        prediction_feature: Optional[str] = None,
        cat_features: Optional[List[str]] = None,
        cont_features: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        dataset_name: Optional[str] = None,
        train_valid_test_splits: Tuple[float, float, float] = (0.6, 0.2, 0.2),
        random_seed: int = 2,
        protected_feature: Optional[str] = None,
        retain_protected_feature: bool = False,
    ):
        if len(feature_names) != x.shape[1]:
            raise DatasetError(
                "The number of feature names does not match the number of columns in the provided array."
            )
        return cls.from_dataframe(
            x=pd.DataFrame(x, columns=feature_names),
            train_valid_test_splits=train_valid_test_splits,
            target_feature=target_feature,
            prediction_feature=prediction_feature,
            cat_features=cat_features,
            cont_features=cont_features,
            id_features=id_features,
            date_features=date_features,
            dataset_name=dataset_name,
            protected_feature=protected_feature,
            retain_protected_feature=retain_protected_feature,
            convert_date_cols=convert_date_cols,
            datetime_format=datetime_format,
            random_seed=random_seed,
        )

    @classmethod
    def from_split_nparrays(
        cls,
        training: np.ndarray,
        validation: np.ndarray,
        testing: np.ndarray,
        feature_names: List[str],
        target_feature: Optional[str] = None,
        prediction_feature: Optional[str] = None,
        cat_features: Optional[List[str]] = None,
        cont_features: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        dataset_name: Optional[str] = None,
        protected_feature: Optional[str] = None,
    ):
        for split, array in zip(SPLITS, (training, validation, testing)):
            if len(feature_names) != array.shape[1]:
                raise DatasetError(
                    f"The number of feature names does not match the number of columns in the {split} array."
                )
        return cls.from_split_dataframes(
            training=pd.DataFrame(training, columns=feature_names),
            validation=pd.DataFrame(validation, columns=feature_names),
            testing=pd.DataFrame(testing, columns=feature_names),
            target_feature=target_feature,
            prediction_feature=prediction_feature,
            protected_feature=protected_feature,
            cat_features=cat_features,
            cont_features=cont_features,
            id_features=id_features,
            date_features=date_features,
            convert_date_cols=convert_date_cols,
            datetime_format=datetime_format,
            dataset_name=dataset_name,
        )

    @classmethod
    @use_config_for_missing_args
    def dataset(
        cls,
        features: pd.DataFrame,
        target: Optional[pd.DataFrame] = None,
        label: Optional[str] = None,
        prediction: Optional[str] = None,
        cat_col: Optional[List[str]] = None,
        cont_col: Optional[List[str]] = None,
        train_valid_test_splits: Tuple[float, float, float] = (0.8, 0.2, 0.0),
        id_col: Optional[List[str]] = None,
        date_col: Optional[List[str]] = None,
        bias_params: Optional[BiasParams] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        remove_protected_from_features: bool = True,
        random_seed=2,
        name=None,
        register_creation: bool = True,
    ) -> BiasDataset:
        """A bias dataset of one table split at random; ``bias_params.protected`` names the protected column."""
        refuse_mixed_types(features, " of your dataframe")
        if target is not None:
            refuse_mixed_types(target, "")
        protected_feature = bias_params.protected if bias_params is not None else None
        x = features if target is None else join_by_position(features, target)
        abuilder = BiasDatasetBuilder.from_dataframe(
            x=x,
            target_feature=label,
            prediction_feature=prediction,
            cat_features=cat_col,
            cont_features=cont_col,
            id_features=id_col,
            date_features=date_col,
            train_valid_test_splits=train_valid_test_splits,
            random_seed=random_seed,
            protected_feature=protected_feature,
            retain_protected_feature=not remove_protected_from_features,
            convert_date_cols=convert_date_cols,
            datetime_format=datetime_format,
            dataset_name=name,
        )
        return abuilder.build()

    @classmethod
    @use_config_section_for_missing_args(section_name="dataset")
    def datasets(
        cls,
        training_features: Optional[pd.DataFrame] = None,
        training_target: Optional[pd.DataFrame] = None,
        validation_features: Optional[pd.DataFrame] = None,
        validation_target: Optional[pd.DataFrame] = None,
        testing_features: Optional[pd.DataFrame] = None,
        testing_target: Optional[pd.DataFrame] = None,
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
        """A bias dataset of three ready-split tables; ``bias_params.protected`` names the protected column."""
        protected_feature = bias_params.protected if bias_params is not None else None
        splits = (
            ("training", training_features, training_target),
            ("validation", validation_features, validation_target),
            ("testing", testing_features, testing_target),
        )
        # Every feature table is checked before any target is looked at.
        for split, features, _ in splits:
            if features is not None:
                refuse_mixed_types(features, f" of your {split} dataframe")
        tables = {}
        for split, features, target in splits:
            if target is None:
                tables[split] = features
                continue
            if features is None:
                raise ValueError(f"No {split} features provided for {split} target.")
            refuse_mixed_types(target, f" of your {split} target dataframe")
            tables[split] = join_by_position(features, target, split)
        abuilder = BiasDatasetBuilder.from_split_dataframes(
            training=tables["training"],
            validation=tables["validation"],
            testing=tables["testing"],
            target_feature=label,
            prediction_feature=prediction,
            cat_features=cat_col,
            cont_features=cont_col,
            id_features=id_col,
            date_features=date_col,
            protected_feature=protected_feature,
            retain_protected_feature=not remove_protected_from_features,
            convert_date_cols=convert_date_cols,
            datetime_format=datetime_format,
            dataset_name=name,
        )
        return abuilder.build()

    @classmethod
    @use_config_section_for_missing_args(section_name="dataset")
    def bias_params(
        cls,
        bias_params: Optional[BiasParams] = None,
        protected=None,
        privileged=None,
        unprivileged=None,
        positive_outcome_label=None,
        negative_outcome_label=None,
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
