"""`SimpleDatasetBuilder`, the fluent builder and factories that make a `SimplePandasDataset`, and `DatasetError`.

Analysts, the bias dataset builder (a subclass) and the daemon's test runner make their
tabular datasets here; `dataset` and `datasets` take missing arguments from the "dataset"
section of the analysis configuration.
"""

from __future__ import annotations

import logging
import math
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
from pandas.api.types import is_bool_dtype, is_numeric_dtype
from pandas.api.types import is_datetime64_any_dtype as is_datetime

from vexo_lanthor._integers import as_exact_decimals, past_sixty_four_bits
from vexo_lanthor._kinds import holds_object_booleans
from vexo_lanthor._ordering import plain, total_key
from vexo_lanthor.core.config import use_config_for_missing_args, use_config_section_for_missing_args
from vexo_lanthor.core.datasets.pandas.base_pandas_dataset import braced_set_text, own_copy, relabelled
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vexo_lanthor.core.datasets.simple_dataset import SimpleDataset
from vexo_lanthor.core.datasets.utils import (
    detect_mixed_types,
    ensure_mutual_exclusion,
    guess_categorical_labels,
    split_dataset,
)

__all__ = ["DatasetError", "SimpleDatasetBuilder"]

logger = logging.getLogger(__name__)

_MIXED_TYPES_TAIL = " contain mixed types.Please fix this before creating a pandas dataset."

SPLITS = ("training", "validation", "testing")
# Keyword suffixes of the dataset constructor, one per split in the order of SPLITS.
_SUFFIXES = ("train", "valid", "test")


def _table_text(name: Optional[str]) -> str:
    return f"The table '{name}'" if name else "The table"


def _empty_split(n: int, splits: Sequence[float]) -> str:
    """The split a random split of ``n`` rows by the shares ``splits`` leaves without rows (held-out parts
    take the rounded-up share, as the drawing does)."""
    validation, testing = splits[1], splits[2]
    remaining = n - 1 if validation == 0 else n
    tested = math.ceil(testing * remaining) if testing else 0
    if validation not in (0, 1) and remaining - tested > 0:
        validated = math.ceil(validation / (1 - testing) * (remaining - tested))
        if remaining - tested - validated <= 0:
            return "training"
    return "training" if remaining - tested <= 0 else "validation"



def _holds_decimals(column: pd.Series) -> bool:
    if isinstance(column.dtype, pd.ArrowDtype):
        import pyarrow as pa

        return pa.types.is_decimal(column.dtype.pyarrow_dtype)
    return column.dtype == object and len(column) > 0 and pd.api.types.infer_dtype(column, skipna=True) == "decimal"


def _one_kind_per_column(converted: Dict[str, pd.DataFrame], given: Dict[str, pd.DataFrame]) -> None:
    """Undo, in place, a split's reading of a column's text as numbers where another split's values of that
    column stay text ("3".."8" in training, "rotary" among them in validation): the column is one kind in every
    split, the kind the scans read it as, so that a rule naming "4" selects the rows of every split."""
    if len(converted) < 2:
        return
    for position, label in enumerate(next(iter(converted.values())).columns):
        numbers = {split: is_numeric_dtype(frame.iloc[:, position].dtype) or is_bool_dtype(
            frame.iloc[:, position].dtype) for split, frame in converted.items()}
        turned = [split for split in converted if numbers[split] and not is_numeric_dtype(
            given[split].iloc[:, position].dtype) and not is_bool_dtype(given[split].iloc[:, position].dtype)]
        stayed = [split for split in converted if not numbers[split]
                  and given[split].iloc[:, position].notna().any()]
        if turned and stayed:
            for split in turned:
                converted[split].isetitem(position, given[split].iloc[:, position])


class DatasetError(Exception):
    """Base class for dataset errors"""


def _plain_names(names: Iterable[Any]) -> List[Any]:
    # Guessed kinds come back as numpy text arrays; lists and messages hold plain str.
    return [plain(name) for name in names]


def _sorted_names(names: Iterable[Any]) -> List[Any]:
    try:
        return sorted(names)
    except TypeError:
        # Labels of different types (1 and "a") have no common order.
        return sorted(names, key=total_key)


def _positions(sequence: Sequence[int]) -> np.ndarray:
    # An empty tuple would become a float array, which pandas refuses as positions.
    return np.asarray(sequence, dtype=np.intp)


def refuse_mixed_types(frame: Any, what: str) -> None:
    mixed = detect_mixed_types(frame)
    if mixed:
        raise ValueError(f"Columns {_plain_names(mixed)}{what}{_MIXED_TYPES_TAIL}")


def join_by_position(features: pd.DataFrame, target: Any, split: Optional[str] = None) -> pd.DataFrame:
    """Features and target side by side, row i beside row i; both must have the same row count.

    ``split`` names the split in the refusal; without it the pair is the whole data.
    """
    if len(features) != len(target):
        where = "" if split is None else f" of the {split} split"
        raise ValueError(f"Features and target{where} have {len(features)} and {len(target)} rows.")
    # ``concat`` copies both sides, so the features are relabelled without a copy of their own.
    return pd.concat([relabelled(features), target.reset_index(drop=True)], axis=1)


def _join_by_label(features: pd.DataFrame, target: Any) -> pd.DataFrame:
    """Features and target side by side, rows paired by label; both must label the same rows."""
    if not features.index.equals(target.index):
        same_rows = (
            len(features) == len(target)
            and features.index.is_unique
            and target.index.is_unique
            and bool(features.index.isin(target.index).all())
        )
        if not same_rows:
            raise ValueError("Features and target have different row labels.")
        target = target.reindex(features.index)
    return pd.concat([features, target], axis=1)


def working_frame(x: pd.DataFrame, positions: Sequence[int]) -> pd.DataFrame:
    """A new frame of the columns of ``x`` at ``positions``, over ``x``'s own column buffers, read-only.

    The features are the bulk of the data and the builder keeps them until it builds,
    so numpy-backed columns are not copied. They are handed out read-only: conversion
    replaces whole columns of this frame (pandas never writes a column assignment into
    the old buffer) and `build` copies the rows it selects, while a write into the
    frame in place fails instead of changing the caller's table. Other columns
    (categoricals, nullable types) are copied.
    """
    if len(positions) == 0:
        return x.iloc[:, []].copy()
    columns = []
    for position in positions:
        column = x.iloc[:, position]
        values = column.to_numpy()
        if isinstance(column.dtype, np.dtype) and np.shares_memory(values, x.iloc[:, position].to_numpy()):
            values = values.view()
            values.flags.writeable = False
            columns.append(pd.Series(values, index=x.index, name=column.name, copy=False))
        else:
            columns.append(column.copy())
    return pd.concat(columns, axis=1, copy=False)


class SimpleDatasetBuilder:
    """A builder for the SimpleDataset class"""

    feature_data: pd.DataFrame
    target_data: pd.Series
    prediction_data: Optional[pd.Series]
    name: str
    training_data: pd.DataFrame
    validation_data: pd.DataFrame
    test_data: pd.DataFrame
    training_target: pd.Series
    validation_target: pd.Series
    test_target: pd.Series
    training_prediction: Optional[pd.Series]
    validation_prediction: Optional[pd.Series]
    test_prediction: Optional[pd.Series]
    feature_names: List[str]
    categorical_features: List[str]
    continuous_features: List[str]
    date_features: List[str]
    id_features: List[str]
    target_name: str
    prediction_name: Optional[str]
    target_categorical: bool
    prediction_categorical: bool
    splits: Tuple[float, ...]
    random_seed: Optional[int]

    def __init__(self):
        # Unset until add_train_test_valid_splits: `reset` leaves the seed alone.
        self.random_seed = None
        self.reset()

    def reset(self) -> "SimpleDatasetBuilder":
        """Reset the builder."""
        self.feature_data = pd.DataFrame()
        self.target_data = pd.Series(dtype="int64")
        self.prediction_data = None
        self.name = ""
        self.training_data = pd.DataFrame()
        self.validation_data = pd.DataFrame()
        self.test_data = pd.DataFrame()
        self.training_target = pd.Series(dtype="int64")
        self.validation_target = pd.Series(dtype="int64")
        self.test_target = pd.Series(dtype="int64")
        self.training_prediction = None
        self.validation_prediction = None
        self.test_prediction = None
        self.feature_names = []
        self.categorical_features = []
        self.continuous_features = []
        self.date_features = []
        self.id_features = []
        self.target_name = ""
        self.prediction_name = None
        self.target_categorical = True
        self.prediction_categorical = True
        self.splits = ()
        return self

    # ------------------------------------------------------------------ plain setters

    def add_name(self, dataset_name: str) -> "SimpleDatasetBuilder":
        """Adds the specified name to the data set"""
        self.name = dataset_name
        return self

    def add_target_name(self, target_name: str) -> "SimpleDatasetBuilder":
        """Adds the name of the target column."""
        self.target_name = target_name
        return self

    def add_prediction_name(self, prediction_name: str) -> "SimpleDatasetBuilder":
        """Adds the name of the prediction column; its kind stays as set."""
        self.prediction_name = prediction_name
        return self

    def add_feature_names(self, feature_names: List[str]) -> "SimpleDatasetBuilder":
        """Adds the feature names; they should be in column order."""
        self.feature_names = feature_names
        return self

    def add_feature_training_data(self, training_data: pd.DataFrame) -> "SimpleDatasetBuilder":
        """Adds the features of the training split."""
        self.training_data = training_data
        return self

    def add_target_training_data(self, target_training_data: pd.Series) -> "SimpleDatasetBuilder":
        """Adds the target of the training split."""
        self.training_target = target_training_data
        return self

    def add_prediction_training_data(self, training_data: pd.Series) -> "SimpleDatasetBuilder":
        """Adds the predictions of the training split."""
        self.training_prediction = training_data
        return self

    def add_feature_validation_data(self, validation_data: pd.DataFrame) -> "SimpleDatasetBuilder":
        """Adds the features of the validation split."""
        self.validation_data = validation_data
        return self

    def add_target_validation_data(self, target_validation_data: pd.Series) -> "SimpleDatasetBuilder":
        self.validation_target = target_validation_data
        return self

    def add_prediction_validation_data(self, validation_data: pd.Series) -> "SimpleDatasetBuilder":
        self.validation_prediction = validation_data
        return self

    def add_feature_test_data(self, test_data: pd.DataFrame) -> None:
        """Adds the features of the testing split."""
        self.test_data = test_data
        return self

    def add_target_test_data(self, target_test_data: pd.Series) -> "SimpleDatasetBuilder":
        self.test_target = target_test_data
        return self

    def add_prediction_test_data(self, test_data: pd.Series) -> "SimpleDatasetBuilder":
        self.test_prediction = test_data
        return self

    def add_feature_data(self, feature_data: pd.DataFrame) -> "SimpleDatasetBuilder":
        """Adds the features of all rows, to be split by `build`."""
        self.feature_data = feature_data
        return self

    def add_target_data(self, target_data: pd.Series) -> "SimpleDatasetBuilder":
        """Adds the target of all rows, paired with the feature rows by position."""
        self.target_data = target_data
        return self

    def add_prediction_data(self, prediction_data: pd.Series) -> "SimpleDatasetBuilder":
        """Adds the predictions of all rows, paired with the feature rows by position."""
        self.prediction_data = prediction_data
        return self

    def add_train_test_valid_splits(
        self, train_valid_test_splits: Tuple[float, float, float] = (0.6, 0.2, 0.2), random_seed=2
    ) -> "SimpleDatasetBuilder":
        """Adds the training, validation and testing proportions and the seed used in the split generation.

        Proportions that do not add up to 1 are rescaled so that they do.
        """
        # Python's float sum is compensated: (0.7, 0.2, 0.1) adds up to exactly 1.0.
        split_sum = sum(train_valid_test_splits)
        if split_sum != 1.0:
            norm_splits = [value / split_sum for value in train_valid_test_splits]
            splits = (norm_splits[0], norm_splits[1], norm_splits[2])
        else:
            splits = train_valid_test_splits
        self.splits = splits
        self.random_seed = random_seed
        return self

    # ------------------------------------------------------------------ feature kinds

    def _checked_names(self, names: Iterable[Any]) -> List[Any]:
        names = _plain_names(names)
        missing = set(names) - set(self.feature_names)
        if missing:
            raise DatasetError(f"The features {braced_set_text(missing)} are not in the set")
        return names

    def _features_of_no_kind(self, *kinds: List[Any]) -> List[Any]:
        taken = set().union(*kinds)
        return list(dict.fromkeys(name for name in self.feature_names if name not in taken))

    def add_continuous_features(self, continuous_features: List[str]) -> "SimpleDatasetBuilder":
        names = self._checked_names(continuous_features)
        self.continuous_features[:] = dict.fromkeys(names)
        ensure_mutual_exclusion(
            self.continuous_features, [self.categorical_features, self.id_features, self.date_features]
        )
        self.categorical_features[:] = self._features_of_no_kind(
            self.continuous_features, self.id_features, self.date_features
        )
        return self

    def add_categorical_features(self, categorical_features: List[str]) -> "SimpleDatasetBuilder":
        names = self._checked_names(categorical_features)
        self.categorical_features[:] = names
        ensure_mutual_exclusion(
            self.categorical_features, [self.continuous_features, self.id_features, self.date_features]
        )
        self.continuous_features[:] = self._features_of_no_kind(
            self.categorical_features, self.id_features, self.date_features
        )
        return self

    def add_id_features(self, id_features: List[str]) -> "SimpleDatasetBuilder":
        names = self._checked_names(id_features)
        self.id_features[:] = names
        ensure_mutual_exclusion(self.id_features, [self.continuous_features, self.categorical_features, self.date_features])
        return self

    def add_date_features(self, date_features: List[str]) -> "SimpleDatasetBuilder":
        names = self._checked_names(date_features)
        self.date_features[:] = names
        ensure_mutual_exclusion(self.date_features, [self.continuous_features, self.categorical_features, self.id_features])
        return self

    def set_categorical_target(self) -> "SimpleDatasetBuilder":
        self.target_categorical = True
        return self

    def set_continuous_target(self) -> "SimpleDatasetBuilder":
        self.target_categorical = False
        return self

    def set_categorical_prediction(self) -> "SimpleDatasetBuilder":
        self.prediction_categorical = True
        return self

    def set_continuous_prediction(self) -> "SimpleDatasetBuilder":
        self.prediction_categorical = False
        return self

    # ------------------------------------------------------------------ assembly

    def _drawn_positions(self) -> Tuple[Sequence[int], Sequence[int], Sequence[int]]:
        """Training, validation and testing row positions of `feature_data`; all empty when nothing is split."""
        if len(self.splits) > 0 and len(self.feature_data) > 0:
            try:
                return split_dataset(self.feature_data, self.splits, self.random_seed)
            except ValueError as error:
                n = len(self.feature_data)
                raise DatasetError(
                    f"{_table_text(self.name)} has {n} {'row' if n == 1 else 'rows'}: too few to split by the shares "
                    f"{tuple(self.splits)}, its {_empty_split(n, self.splits)} split would have no rows.") from error
        return (), (), ()

    @staticmethod
    def _refuse_misaligned(what: str, values: Any, n_rows: int, split: Optional[str] = None) -> None:
        """Refuse a non-empty series whose row count differs from its feature rows' count.

        Rows are paired by position, so a longer series would lose its extra values
        and a shorter one would fail deep inside the row selection.
        """
        if values is None or not len(values) or len(values) == n_rows:
            return
        if split is None:
            raise DatasetError(f"{what} data has {len(values)} rows, but the feature data has {n_rows} rows.")
        raise DatasetError(
            f"{what} data of the {split} split has {len(values)} rows, "
            f"but the {split} feature data has {n_rows} rows."
        )

    def _row_fields(self) -> Dict[str, Tuple[str, Any, Tuple[Any, Any, Any]]]:
        """Per dataset keyword stem: its word in messages, its whole-data values and its three per-split values."""
        return {
            "y": ("Target", self.target_data, (self.training_target, self.validation_target, self.test_target)),
            "prediction": (
                "Prediction",
                self.prediction_data,
                (self.training_prediction, self.validation_prediction, self.test_prediction),
            ),
        }

    def _split_features(self) -> Tuple[pd.DataFrame, pd.DataFrame, pd.DataFrame]:
        """The three per-split feature tables; a split left at its blank default takes a given split's columns.

        The blank default has no columns, which the dataset would refuse as a column
        count that differs from the training split's.
        """
        tables = (self.training_data, self.validation_data, self.test_data)
        shaped = next((table for table in tables if table.shape[1] > 0), None)
        if shaped is None:
            return tables
        return tuple(shaped.iloc[:0] if table.shape == (0, 0) else table for table in tables)

    def _split_arguments(self) -> Dict[str, Any]:
        """The features and row-aligned values of each split, as dataset keywords (``x_train``, ``y_valid``, ...).

        The whole-data road is taken when the split drew any position; otherwise the
        per-split data go on as given. On either road a non-empty series whose length
        differs from its features is refused: rows pair by position, so it would lose
        values or fail deep inside the row selection.
        """
        # A million positions as Python ints weigh more than the column they select.
        drawn = tuple(_positions(positions) for positions in self._drawn_positions())
        if (
            not any(len(positions) for positions in drawn)
            and len(self.training_data) == 0
            and len(self.validation_data) == 0
            and len(self.test_data) == 0
        ):
            raise DatasetError("No training, test or validation data provided.")
        fields = self._row_fields()
        arguments: Dict[str, Any] = {}
        if any(len(positions) for positions in drawn):
            n_rows = len(self.feature_data)
            for word, whole, _ in fields.values():
                self._refuse_misaligned(word, whole, n_rows)
            for suffix, rows in zip(_SUFFIXES, drawn):
                arguments[f"x_{suffix}"] = self.feature_data.iloc[rows]
                for stem, (_, whole, _) in fields.items():
                    arguments[f"{stem}_{suffix}"] = None if whole is None else whole.iloc[rows]
            return arguments
        for index, (split, suffix, features) in enumerate(zip(SPLITS, _SUFFIXES, self._split_features())):
            arguments[f"x_{suffix}"] = features
            for stem, (word, _, given) in fields.items():
                self._refuse_misaligned(word, given[index], len(features), split)
                arguments[f"{stem}_{suffix}"] = given[index]
        return arguments

    def build(self) -> SimpleDataset:
        """Builds and returns a SimpleDataset object

        Returns:
            SimpleDataset: A dataset built using data and parameters
            passed to the builder.
        """
        return SimplePandasDataset(
            **self._split_arguments(),
            feature_names=self.feature_names,
            categorical_features=self.categorical_features,
            continuous_features=self.continuous_features,
            id_features=self.id_features,
            date_features=self.date_features,
            target_name=self.target_name,
            prediction_name=self.prediction_name,
            name=self.name,
            target_categorical=self.target_categorical,
            prediction_categorical=self.prediction_categorical,
        )

    # ------------------------------------------------------------------ factories

    @staticmethod
    def smart_convert_dataframe(
        df: pd.DataFrame,
        date_features: Optional[List[str]],
        convert_date_cols: bool = False,
        datetime_format: str = "",
        id_features: Optional[List[str]] = None,
    ) -> None:
        """Convert, in place, text columns that spell numbers to numbers and, when asked, date columns to datetimes.

        Id columns keep their values as given: "007" is an identifier, not the number 7.
        """
        date_names = set(date_features) if date_features is not None else set()
        id_names = set(id_features) if id_features is not None else set()
        for acol in df.columns:
            column = df[acol]
            # Numbers and booleans are what to_numeric would give back unchanged; time spans are values of their
            # own (to_numeric would make them nanosecond counts, and a zero span the number 0); a category is
            # the caller's own word that the column is labels, whatever its categories spell.
            # Decimals are numbers already: the dataset reads them (their floats, and beside them the decimals
            # float64 cannot hold, which to_numeric would round away). Booleans held as objects are the nullable
            # booleans they stand for, as a reader of nullable kinds gives the same column.
            if acol not in id_names and holds_object_booleans(column):
                df[acol] = column.astype("boolean")
            elif acol not in id_names and past_sixty_four_bits(column):
                # Integers no 64-bit type holds: to_numeric would make them float64, 20-digit account numbers
                # one value. Kept as the exact decimals they are, which the dataset holds beside their floats.
                df[acol] = as_exact_decimals(column)
            elif acol not in id_names and column.dtype.kind not in "biufcm" and not is_datetime(column.dtype) \
                    and not isinstance(column.dtype, pd.CategoricalDtype) and not _holds_decimals(column):
                try:
                    df[acol] = pd.to_numeric(column)
                except (ValueError, TypeError):
                    pass
            if acol in date_names and convert_date_cols:
                column = df[acol]
                if datetime_format != "":
                    converted = pd.to_datetime(column, errors="coerce", exact=True, format=datetime_format)
                else:
                    # Each value is read on its own, not by the layout of the first one.
                    converted = pd.to_datetime(column, errors="coerce", format="mixed")
                lost = int((converted.isna() & column.notna()).sum())
                if lost:
                    logger.warning(
                        "%d values of the date column %r could not be read as dates and are missing.", lost, acol
                    )
                df[acol] = converted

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
        convert_date_cols=False,
        datetime_format: str = "",
        random_seed: int = 2,
    ):
        """Uses information from a pandas dataframe to build and return a builder.

        The rows are split at random, by ``train_valid_test_splits`` and ``random_seed``,
        when the builder is built. Raises `DatasetError` for input it cannot use.
        """
        if len(x.columns.unique()) != len(x.columns):
            raise DatasetError("Duplicate columns in dataframe.")
        if len(x) == 0:
            # The guessing of kinds below divides by the row count.
            raise DatasetError(f"{_table_text(dataset_name)} has 0 rows: a dataset needs at least one row.")
        columns = x.columns
        if target_feature:
            if target_feature not in columns:
                raise DatasetError(f"Target feature {target_feature} not present in dataframe.")
            target_col_idx = columns.get_loc(target_feature)
        else:
            target_col_idx = x.shape[1] - 1
            target_feature = columns[target_col_idx]
        prediction_col_idx = None
        if prediction_feature is not None:
            if prediction_feature not in columns:
                raise DatasetError(f"Prediction feature {prediction_feature} not present in dataframe.")
            prediction_col_idx = columns.get_loc(prediction_feature)
        exclude_cols = [columns[target_col_idx]]
        if prediction_col_idx is not None:
            exclude_cols.append(columns[prediction_col_idx])

        feature_positions = np.flatnonzero(~columns.isin(exclude_cols))
        outcome_positions = [target_col_idx] if prediction_col_idx is None else [target_col_idx, prediction_col_idx]
        feature_data, outcomes = working_frame(x, feature_positions), working_frame(x, outcome_positions)
        convert = dict(date_features=date_features, convert_date_cols=convert_date_cols,
                       datetime_format=datetime_format, id_features=id_features)
        cls.smart_convert_dataframe(feature_data, **convert)
        cls.smart_convert_dataframe(outcomes, **convert)
        target_data = outcomes.iloc[:, 0]

        cat_features_auto = list(cat_features) if cat_features is not None else []
        if target_feature in cat_features_auto:
            cat_features_auto.remove(target_feature)
            cat_features_target = [target_feature]
        else:
            cat_features_target = guess_categorical_labels(target_data.to_frame(), [target_data.name])[0]

        if cat_features is None and cont_features is None:
            cat_features_auto = guess_categorical_labels(feature_data, feature_data.columns)[0]
        elif cat_features is None:
            continuous = set(cont_features)
            cat_features_auto = [name for name in dict.fromkeys(feature_data.columns) if name not in continuous]
        if id_features is not None:
            cat_features_auto = _sorted_names(set(cat_features_auto) - set(id_features))
        if date_features is not None:
            cat_features_auto = _sorted_names(set(cat_features_auto) - set(date_features))
        known = set(feature_data.columns)
        if not all(name in known for name in cat_features_auto):
            raise DatasetError("Categorical features specified that are not present in dataframe.")

        abuilder = (
            cls()
            .add_feature_names(list(feature_data.columns))
            .add_target_name(columns[target_col_idx])
            .add_feature_data(feature_data)
            .add_target_data(target_data)
            .add_train_test_valid_splits(train_valid_test_splits, random_seed=random_seed)
            .add_id_features(id_features if id_features is not None else [])
            .add_date_features(date_features if date_features is not None else [])
            .add_categorical_features(list(cat_features_auto))
        )
        if prediction_feature is not None:
            abuilder.add_prediction_name(prediction_feature)
            abuilder.add_prediction_data(outcomes.iloc[:, 1])
        if len(cat_features_target) == 0:
            abuilder.set_continuous_target()
        if dataset_name is not None:
            abuilder.add_name(dataset_name)
        return abuilder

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
        convert_date_cols=False,
        datetime_format: str = "",
        dataset_name: Optional[str] = None,
    ):
        """Creates a SimpleDatasetBuilder with the specified settings

        Each given frame holds the rows of one split. Raises:
            DatasetError: when the frames or the names cannot make a dataset.
        """
        given = [(split, frame) for split, frame in
                 (("training", training), ("validation", validation), ("testing", testing)) if frame is not None]
        if not given:
            raise DatasetError("No feature data provided.")
        reference: Optional[pd.DataFrame] = None
        for split, frame in given:
            if len(frame.columns.unique()) != len(frame.columns):
                raise DatasetError(f"Duplicate columns in {split} dataframe.")
            # Frames are compared with the training frame, or with the validation
            # frame when there is no training frame; column order may differ.
            if reference is not None and set(frame.columns) != set(reference.columns):
                raise DatasetError(f"{split.capitalize()} dataframe contains columns not in training dataframe")
            if reference is None:
                reference = frame
        feature_columns = list(reference.columns)

        convert = dict(date_features=date_features, convert_date_cols=convert_date_cols,
                       datetime_format=datetime_format, id_features=id_features)
        working, before = {}, {}
        for split, frame in given:
            # One copy of the caller's table, relabelled 0..n-1, that the conversion may change.
            frame = own_copy(frame, frame.columns.get_indexer(feature_columns))
            # The conversion replaces columns, never writes into them: a shallow copy keeps them as given.
            before[split] = frame.copy(deep=False)
            cls.smart_convert_dataframe(frame, **convert)
            working[split] = frame
        _one_kind_per_column(working, before)
        # An absent split takes the types of a given one: an empty object-typed part
        # would turn integer columns into text, or floats, when the parts are stacked.
        empty = next(iter(working.values())).iloc[:0]
        train_df, valid_df, test_df = (working.get(split, empty) for split in ("training", "validation", "testing"))
        parts = [part for part in (train_df, valid_df, test_df) if len(part)]
        if not parts:
            splits = " and ".join(split for split, _ in given)
            raise DatasetError(f"The {splits} {'table has' if len(given) == 1 else 'tables have'} 0 rows: a dataset "
                               f"needs at least one row.")
        df = pd.concat(parts, axis=0) if len(parts) > 1 else parts[0]

        num_training_samples, num_validation_samples, num_testing_samples = len(train_df), len(valid_df), len(test_df)
        valid_offset = num_training_samples
        test_offset = num_training_samples + num_validation_samples

        if target_feature is None:
            target_col_idx = df.shape[1] - 1
            target_feature_ver = df.columns[target_col_idx]
        else:
            if target_feature not in df.columns:
                raise DatasetError(f"Target feature {target_feature} not present in dataframes.")
            target_feature_ver = target_feature
            target_col_idx = df.columns.get_loc(target_feature)
        prediction_col_idx = None
        if prediction_feature is not None:
            if prediction_feature not in df.columns:
                raise DatasetError(f"Prediction feature {prediction_feature} not present in dataframe.")
            prediction_col_idx = df.columns.get_loc(prediction_feature)
        exclude_cols = [df.columns[target_col_idx]]
        if prediction_col_idx is not None:
            exclude_cols.append(df.columns[prediction_col_idx])
        # The other columns over the stacked table's own buffers (selecting them would copy them).
        feature_data = df.copy(deep=False)
        for label in dict.fromkeys(exclude_cols):
            del feature_data[label]
        target_column = df.iloc[:, target_col_idx]

        cat_features_auto = list(cat_features) if cat_features is not None else []
        if target_feature_ver in cat_features_auto:
            cat_features_auto.remove(target_feature_ver)
            cat_features_target = [target_feature_ver]
        else:
            cat_features_target = guess_categorical_labels(target_column.to_frame(), [target_column.name])[0]
        if cat_features is None:
            if cont_features is None:
                cat_features_auto = guess_categorical_labels(feature_data, feature_data.columns)[0]
            else:
                continuous = set(cont_features)
                cat_features_auto = [name for name in dict.fromkeys(feature_data.columns) if name not in continuous]
        if id_features is not None:
            cat_features_auto = _sorted_names(set(cat_features_auto) - set(id_features))
        if date_features is not None:
            cat_features_auto = _sorted_names(set(cat_features_auto) - set(date_features))
        known = set(feature_columns)
        if not all(name in known for name in cat_features_auto):
            raise DatasetError("Categorical features specified that are not present in dataframe.")

        def rows(table, start, count):
            return table.iloc[start:start + count]

        abuilder = (
            cls()
            .add_feature_names(list(feature_data.columns))
            .add_target_name(target_feature_ver)
            .add_feature_training_data(rows(feature_data, 0, num_training_samples))
            .add_target_training_data(rows(target_column, 0, num_training_samples))
            .add_feature_validation_data(rows(feature_data, valid_offset, num_validation_samples))
            .add_target_validation_data(rows(target_column, valid_offset, num_validation_samples))
        )
        abuilder.add_feature_test_data(rows(feature_data, test_offset, num_testing_samples))
        (
            abuilder.add_target_test_data(rows(target_column, test_offset, num_testing_samples))
            .add_id_features(id_features if id_features is not None else [])
            .add_date_features(date_features if date_features is not None else [])
            .add_categorical_features(list(cat_features_auto))
        )
        if prediction_col_idx is not None:
            prediction_column = df.iloc[:, prediction_col_idx]
            (
                abuilder.add_prediction_name(prediction_feature)
                .add_prediction_training_data(rows(prediction_column, 0, num_training_samples))
                .add_prediction_validation_data(rows(prediction_column, valid_offset, num_validation_samples))
                .add_prediction_test_data(rows(prediction_column, test_offset, num_testing_samples))
            )
        if len(cat_features_target) == 0:
            abuilder.set_continuous_target()
        if dataset_name is not None:
            abuilder.add_name(dataset_name)
        return abuilder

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
    ):
        if len(feature_names) != x.shape[1]:
            raise DatasetError(
                "The number of feature names does not match the number of columns in the provided array."
            )
        return cls.from_dataframe(
            x=pd.DataFrame(x, columns=feature_names),
            target_feature=target_feature,
            prediction_feature=prediction_feature,
            cat_features=cat_features,
            cont_features=cont_features,
            id_features=id_features,
            date_features=date_features,
            convert_date_cols=convert_date_cols,
            datetime_format=datetime_format,
            dataset_name=dataset_name,
            train_valid_test_splits=train_valid_test_splits,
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
    ):
        for split, array in (("training", training), ("validation", validation), ("testing", testing)):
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
        id_col: Optional[List[str]] = None,
        date_col: Optional[List[str]] = None,
        train_valid_test_splits: Tuple[float, float, float] = (0.8, 0.2, 0.0),
        random_seed: int = 2,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        name: Optional[str] = None,
        register_creation: bool = True,
    ) -> SimpleDataset:
        refuse_mixed_types(features, " of your dataframe")
        if target is None:
            x = features
        else:
            refuse_mixed_types(target, "")
            x = _join_by_label(features, target)
        abuilder = SimpleDatasetBuilder.from_dataframe(
            x=x,
            train_valid_test_splits=train_valid_test_splits,
            target_feature=label,
            prediction_feature=prediction,
            cat_features=cat_col,
            cont_features=cont_col,
            id_features=id_col,
            date_features=date_col,
            dataset_name=name,
            convert_date_cols=convert_date_cols,
            datetime_format=datetime_format,
            random_seed=random_seed,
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
        id_col: Optional[List[str]] = None,
        date_col: Optional[List[str]] = None,
        convert_date_cols=False,
        datetime_format="",
        name: Optional[str] = None,
        register_creation: bool = True,
    ) -> SimpleDataset:
        splits = (
            ("training", training_features, training_target),
            ("validation", validation_features, validation_target),
            ("testing", testing_features, testing_target),
        )
        for split, features, _ in splits:
            if features is not None:
                refuse_mixed_types(features, f" of your {split} dataframe")
        frames = {}
        for split, features, target in splits:
            if target is None:
                frames[split] = features
                continue
            if features is None:
                raise ValueError(f"No {split} features provided for {split} target.")
            refuse_mixed_types(target, f" of your {split} target dataframe")
            frames[split] = join_by_position(features, target, split)
        abuilder = SimpleDatasetBuilder.from_split_dataframes(
            training=frames["training"],
            validation=frames["validation"],
            testing=frames["testing"],
            target_feature=label,
            prediction_feature=prediction,
            cat_features=cat_col,
            cont_features=cont_col,
            id_features=id_col,
            date_features=date_col,
            convert_date_cols=convert_date_cols,
            datetime_format=datetime_format,
            dataset_name=name,
        )
        return abuilder.build()
