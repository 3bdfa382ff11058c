"""The pandas implementation shared by the pandas tabular datasets, and `query_eval`.

`SimplePandasDataset` and `BiasPandasDataset` list `BasePandasDatasetMixin` first among
their bases; scans, segment trees, pipelines and charts read pandas data through it.
"""

from __future__ import annotations

import math
import uuid
import warnings
from abc import abstractmethod
from decimal import Decimal
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
from pandas.api.types import is_complex_dtype, is_numeric_dtype

from vexo_lanthor._integers import beyond_float, is_integer_kind
from vexo_lanthor._ordered_view import (exact_decimal_pair, exact_float_offsets, holds_decimals_past_float,
                                        with_columns_replaced)
from vexo_lanthor.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment
from vexo_lanthor.core.datasets.backend import DataBackend
from vexo_lanthor.core.datasets.dataprofile import DataProfile, FeatureDataProfile, FeatureType
from vexo_lanthor.core.datasets.pandas.condition_language import (CLAUSE_SEPARATOR, ConditionSyntaxError,
                                                                  expression_mask, query_eval)
from vexo_lanthor.core.datasets.pandas.histogram_counts import column_histogram
from vexo_lanthor.core.datasets.pandas.instance_memo import memoised_per_instance
from vexo_lanthor.core.datasets.utils import Cache, ensure_mutual_exclusion, exact_decimals
from vexo_lanthor._kinds import arrow_decimal_words, needs_plain_kind, plain_kind, plain_kinds
from vexo_lanthor._missing import is_missing
from vexo_lanthor._ordering import plain, total_key

__all__ = ["BasePandasDatasetMixin", "query_eval", "condition_mask", "CLAUSE_SEPARATOR", "feature_categories",
           "own_copy", "relabelled"]


def condition_mask(frame: pd.DataFrame, condition: str) -> Any:
    """The rows of ``frame`` that ``condition`` selects.

    A clause-form condition (what the segment trees, scans and pipelines write) is read by
    `query_eval`, so a rule selects the same rows here as everywhere else: a missing
    cell of any dtype compares as NaN does (only "!=" holds it), and a column labelled 0 is named `0`; clauses nested by
    parentheses, ``or`` and ``not`` are read alike (`expression_mask`), as Spark reads them.
    Any other text is a pandas expression, evaluated by pandas as before.
    """
    try:
        return query_eval(frame, condition)
    except ConditionSyntaxError:
        pass
    try:
        return expression_mask(frame, condition)
    except ConditionSyntaxError:
        return frame.eval(condition)

MAX_FEATURES = 100000
MEMO_SIZE = 128
_EPOCH = pd.Timestamp("1970-01-01 00:00:00")
_SPLITS = ("training", "validation", "testing")


def _whole(value: Any) -> bool:
    """Whether a cell of a decimal column is a whole number (a missing or NaN one passes: it compares as no
    number)."""
    if not isinstance(value, Decimal) or value.is_nan():
        return True
    return value.is_finite() and value == value.to_integral_value()


def _as_integers(decimals: np.ndarray) -> np.ndarray:
    """Whole decimals as the Python integers they are (a missing or NaN one as None), which the condition
    language compares exactly with a rule's integer or float (it reads decimals as their float64)."""
    return np.array([int(value) if isinstance(value, Decimal) and not value.is_nan() else None
                     for value in decimals], dtype=object)


def feature_categories(values: pd.Series) -> Tuple[Any, ...]:
    """The distinct ``values`` ascending, a missing value last: a node's categories of a feature.

    The values are read as the kind they stand for (`plain_kind`): an Arrow dictionary, which Arrow cannot sort,
    as the categories of its text, an Arrow number as its numpy twin.
    """
    distinct = pd.Series(values.unique())
    if needs_plain_kind(distinct.dtype):
        twin = plain_kind(distinct)
        distinct = distinct if twin is None else twin
    if isinstance(distinct.dtype, pd.CategoricalDtype):
        # A categorical column sorts by the order its categories were declared in;
        # the values' own order is the one asked for.
        distinct = distinct.astype(object)
    return tuple(distinct.sort_values(na_position="last").tolist())


def braced_set_text(names: Iterable[Any]) -> str:
    # Set notation with a fixed order, so that a message reads the same in every run.
    members = sorted({plain(n) for n in names}, key=total_key)
    return "{" + ", ".join(repr(n) for n in members) + "}"


def _stack(parts: Sequence[Any]) -> Any:
    """Rows of ``parts`` one after another, labelled 0..n-1.

    Parts without rows are left out when another part has rows: an absent split is an
    empty object-typed table, and letting it take part would turn integer columns
    into object columns.
    """
    used = [part for part in parts if len(part)] or list(parts)
    if len(used) == 1:
        # One part: its own columns, labelled anew, rather than a copy of them.
        return relabelled(used[0])
    return pd.concat(used, ignore_index=True)


def stack_beside_splits(parts: Sequence[pd.Series], split_rows: Sequence[int]) -> pd.Series:
    """Per-split series one after another, each row labelled by its row's position in the whole dataset.

    With every part as long as its split this is ``_stack`` (labels 0..N-1). A split
    whose series is empty (predictions given for the validation split only, say) takes
    no labels, but the later parts keep their own rows' labels instead of sliding onto
    the earlier split's rows, so joins with the whole-dataset features stay row for row.
    """
    stacked = _stack(parts)
    starts = np.concatenate(([0], np.cumsum(split_rows)[:-1]))
    labels = [np.arange(start, start + len(part)) for part, start in zip(parts, starts) if len(part)]
    if labels:
        labels = np.concatenate(labels)
        if labels[-1] != len(labels) - 1:
            stacked.index = pd.Index(labels)
    return stacked


def relabelled(frame: pd.DataFrame) -> pd.DataFrame:
    """``frame.reset_index(drop=True)`` that shares ``frame``'s columns instead of copying them.

    A new table object, labelled 0..n-1: columns set or added on it never reach ``frame``.
    """
    shared = frame.copy(deep=False)
    shared.index = pd.RangeIndex(len(frame))
    return shared


def own_copy(frame: pd.DataFrame, positions: Optional[Sequence[int]] = None) -> pd.DataFrame:
    """A copy of ``frame``'s values labelled 0..n-1 (``frame.reset_index(drop=True)``), holding the data once more.

    With copy-on-write off (the pinned pandas' default) a table that shares the caller's
    buffers would see the caller's later writes in place, so the values are copied; but
    pandas' deep copy then gathers the columns of one type into one block, which holds
    them twice more for a moment. Taking every column copies each block as it stands.
    With ``positions``, only the columns at those positions are copied, in that order.
    """
    taken = np.arange(frame.shape[1]) if positions is None else np.asarray(positions, dtype=np.intp)
    copied = _unfragmented(frame.take(taken, axis=1))
    copied.index = pd.RangeIndex(len(frame))
    return copied


# pandas warns of a fragmented table when a column is added to one of more than 100 blocks.
_FRAGMENTED_BLOCKS = 50


def _unfragmented(copied: pd.DataFrame) -> pd.DataFrame:
    """``copied``, a table of the dataset's own, with its blocks of one type gathered when it holds many blocks.

    A table built column by column holds a block per column. Kept so, the dataset's
    tables would bring pandas' fragmentation warning to code that adds a column to
    them later; only such a table pays for the gathering (its data once more, for a
    moment). pandas' block manager is internal but stable across 2.x.
    """
    if len(copied._mgr.blocks) > _FRAGMENTED_BLOCKS:
        copied._consolidate_inplace()
    return copied


def _decimal_cells(column: pd.Series, read: dict) -> Optional[np.ndarray]:
    """The decimals of a split's column as `plain_kind` read them (``read``), or of an Arrow decimal column
    its fast path read as floats; None for a column of any other kind."""
    if read.get("kind") == "decimal":
        return read["decimal cells"]
    if arrow_decimal_words(column) is not None:
        return column.array.__arrow_array__().to_pandas().to_numpy(dtype=object)
    if column.dtype == object and not len(column):
        return np.empty(0, dtype=object)
    return None


def exact_decimal_columns(parts: Sequence[pd.DataFrame], reads: Sequence[dict]) -> Dict[Any, np.ndarray]:
    """Per feature label, the decimals of every split stacked (a copy of the cells: a later write to the
    caller's table does not reach them), for each feature whose decimals float64 cannot hold in some split
    (as `exact_decimal_offsets` reads them; a label held by one column of each split).  ``reads``: what
    `plain_kinds` read of each split, by position."""
    kept: Dict[Any, np.ndarray] = {}
    # Only the columns some split read as decimals past float64 are looked at (a wide table costs nothing).
    labels = dict.fromkeys(part.columns[position] for part, read in zip(parts, reads)
                           for position, found in read.items()
                           if found.get("kind") == "decimal"
                           and holds_decimals_past_float(found["decimal cells"], found["decimal numbers"]))
    for label in labels:
        if not all(label in part.columns and isinstance(part[label], pd.Series) for part in parts):
            continue
        positions = [_first_position(part.columns, label) for part in parts]
        found = [reads[i].get(position, {}) for i, position in enumerate(positions)]
        cells = [_decimal_cells(part.iloc[:, position], read) for part, position, read in zip(parts, positions, found)]
        if any(each is None for each in cells):
            continue
        kept[label] = np.concatenate([np.array(each, dtype=object, copy=True) for each in cells])
    return kept


def stored_features(parts: Sequence[pd.DataFrame],
                    exact: Optional[Dict[Any, np.ndarray]] = None) -> Tuple[List[pd.DataFrame], pd.DataFrame]:
    """The dataset's own split tables and their stack (``_stack``), holding the features' values once.

    Where the stack keeps every split's columns and types, it is the one copy and each
    split is its rows (sharing the stack's columns); otherwise (the splits' types merge
    into wider ones, or their columns stand in another order) each split is also copied
    as given.  ``exact``: where given, `exact_decimal_columns` of the splits is left there.
    """
    # Decimals, dates and Arrow numbers are held as the kinds they stand for (see `plain_kinds`).
    reads: List[dict] = [{} for _ in parts]
    given = parts
    parts = [plain_kinds(part, read) for part, read in zip(parts, reads)]
    if exact is not None and len(given):
        exact.update(exact_decimal_columns(given, reads))
    used = [part for part in parts if len(part)]
    if len(used) > 1 and all(part.columns.equals(used[0].columns) for part in used):
        stacked = _unfragmented(pd.concat(used, ignore_index=True))
        if all(list(part.dtypes) == list(stacked.dtypes) for part in used):
            splits, start = [], 0
            for part in parts:
                splits.append(relabelled(stacked.iloc[start:start + len(part)]) if len(part) else own_copy(part))
                start += len(part)
            return splits, stacked
        # The stack widened some split's types: each split keeps a copy of its own beside it.
        return [own_copy(part) for part in parts], stacked
    splits = [own_copy(part) for part in parts]
    return splits, _stack(splits)


def _beside(table: pd.DataFrame, column: pd.Series) -> pd.DataFrame:
    """``pd.concat([table, column], axis=1)`` keeping ``table``'s columns rather than copying them.

    Where the column's labels are the table's own it is added to a table sharing ``table``'s
    columns (``concat`` would copy them, or gather them with the new column's type into one
    block); any other case is left to ``concat``.
    """
    if column.name is None or not column.index.equals(table.index):
        return pd.concat([table, column], axis=1)
    combined = table.copy(deep=False)
    with warnings.catch_warnings():
        # Each dataset table gets at most two columns this way: fragmentation is not at stake.
        warnings.simplefilter("ignore", pd.errors.PerformanceWarning)
        combined.insert(combined.shape[1], column.name, column, allow_duplicates=True)
    # The column labels exactly as ``concat`` makes them (of no rows, so nothing is copied).
    combined.columns = pd.concat([table.iloc[:0], column.iloc[:0]], axis=1).columns
    return combined


def _named(values: Any, name: Any) -> Any:
    if name is None or not isinstance(values, pd.Series) or values.name is not None:
        return values
    return values.rename(name)


def _empty_features(feature_names: Sequence[str]) -> pd.DataFrame:
    # One object block: building the frame column by column is slow for wide tables.
    names = list(feature_names)
    return pd.DataFrame(np.empty((0, len(names)), dtype=object), columns=names)


def _violation_ids(frame: pd.DataFrame, ids: Sequence[str]) -> pd.Series:
    """Per row, ``name=value`` for each id column joined by "|", each value in its own column's text form."""
    pairs = [[f"{name}={value}" for value in frame[name].tolist()] for name in ids]
    return pd.Series(["|".join(row) for row in zip(*pairs)], index=frame.index, dtype=object)


def _running_numbers(n_rows: int) -> pd.Series:
    # Held as Python integers in an object column: a row handed out by iterrows keeps
    # them whole instead of upcasting them to the floats of its neighbours.
    return pd.Series(list(range(n_rows)), dtype=object)


def _refuse_complex_columns(split_features: Sequence[pd.DataFrame], *series_of_splits: Sequence[pd.Series]) -> None:
    """Refuse, by name, a feature, target or prediction of complex numbers.

    Complex numbers have no order: no split, bin, quantile, rank or drift measure of a dataset can read
    them, and every scan, tree and pipeline over the dataset would fail at its own place (many with a bare
    "'<' not supported"). One refusal here, where the dataset is made, says so once for all of them.
    """
    names = [label for features in split_features for label, dtype in features.dtypes.items()
             if is_complex_dtype(dtype)]
    names += [series.name for splits in series_of_splits for series in splits
              if len(series) and is_complex_dtype(series.dtype)]
    if names:
        listed = ", ".join(f"'{plain(name)}'" for name in dict.fromkeys(names))
        raise TypeError(f"A dataset cannot take the column(s) {listed}: they hold complex numbers, which have "
                        "no order for the splits, bins and measures of its scans; give the real and imaginary "
                        "parts (or the magnitude) as columns of real numbers")


class BasePandasDatasetMixin:
    """Implementation of the Simple dataset class using pandas and numpy"""

    @abstractmethod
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
    ):
        if feature_names is None:
            raise ValueError("No feature names specified.")
        self._target_name = target_name if target_name is not None else "target"
        self._prediction_name = prediction_name
        # The kind lists are our own copies: the setters shrink them in place, which must
        # never reach the caller's lists (and must work when the caller gave tuples).
        categorical_features = list(categorical_features) if categorical_features is not None else []
        continuous_features = list(continuous_features) if continuous_features is not None else []
        date_features = list(date_features) if date_features is not None else []
        id_features = list(id_features) if id_features is not None else []
        self._history = history if history is not None else []

        if x_train is None:
            x_train = _empty_features(feature_names)
        if y_train is None:
            y_train = pd.Series(name=self._target_name, dtype="int64")
        if x_valid is None:
            x_valid = _empty_features(feature_names)
        if y_valid is None:
            y_valid = pd.Series(name=self._target_name, dtype="int64")
        if x_test is None:
            x_test = _empty_features(feature_names)
        if y_test is None:
            y_test = pd.Series(name=self._target_name, dtype="int64")
        if prediction_train is None:
            prediction_train = pd.Series(name=prediction_name, dtype=y_train.dtype)
        if prediction_valid is None:
            prediction_valid = pd.Series(name=prediction_name, dtype=y_valid.dtype)
        if prediction_test is None:
            prediction_test = pd.Series(name=prediction_name, dtype=y_test.dtype)

        known = set(feature_names)
        for kind_names, label in (
            (categorical_features, 'Categorical feature "{}" not present in features.'),
            (continuous_features, 'Continuous feature "{}" not present in features.'),
            (date_features, 'Date feature "{}" not present in features.'),
            (id_features, 'ID feature" {}" not present in features.'),
        ):
            for kind_name in dict.fromkeys(kind_names):
                if kind_name not in known:
                    raise ValueError(label.format(plain(kind_name)))

        continuous_set = set(continuous_features)
        both = [plain(n) for n in dict.fromkeys(categorical_features) if n in continuous_set]
        if both:
            raise ValueError(f"Features {both} are  both categorical and continuous.")

        id_or_date = set(id_features) | set(date_features)
        categorical_features = [n for n in dict.fromkeys(categorical_features) if n not in id_or_date]
        continuous_features = [n for n in dict.fromkeys(continuous_features) if n not in id_or_date]

        if x_train.shape[1] > MAX_FEATURES:
            print(f"The training dataset has {x_train.shape[1]} features")
            x_train = x_train.iloc[:, :MAX_FEATURES]
            x_valid = x_valid.iloc[:, :MAX_FEATURES]
            x_test = x_test.iloc[:, :MAX_FEATURES]
            feature_names = feature_names[:MAX_FEATURES]
            kept = set(feature_names)
            categorical_features = sorted(n for n in categorical_features if n in kept)
            continuous_features = sorted(n for n in continuous_features if n in kept)
            date_features = sorted(n for n in date_features if n in kept)
            id_features = sorted(n for n in id_features if n in kept)
            print(
                f"The training dataset has more than {MAX_FEATURES} features. "
                f"We included only the first {MAX_FEATURES} features in the dataset"
            )

        given = (x_train, x_valid, x_test)
        # An unnamed target (prediction) series takes the dataset's target (prediction) name: every table and
        # profile of the dataset finds the column by that name.
        self._y_train, self._y_valid, self._y_test = (
            _named(y.reset_index(drop=True), self._target_name) for y in (y_train, y_valid, y_test))
        self._prediction_train, self._prediction_valid, self._prediction_test = (
            _named(p.reset_index(drop=True), prediction_name)
            for p in (prediction_train, prediction_valid, prediction_test))

        self._feature_names = feature_names
        self._categorical_features = categorical_features
        self._continuous_features = continuous_features
        self._date_features = date_features
        self._id_features = id_features
        self._target_categorical = target_categorical
        self._prediction_categorical = prediction_categorical
        self._name = name
        self._id = str(uuid.uuid4())

        kinds = set(categorical_features) | set(continuous_features) | set(date_features) | set(id_features)
        unspecified = [n for n in feature_names if n not in kinds]
        if unspecified:
            raise ValueError(f"Category of features {braced_set_text(unspecified)}  are not specified.")

        n_names = len(feature_names)
        n_train, n_valid, n_test = (frame.shape[1] for frame in given)
        if n_names != n_train:
            raise ValueError(f"Expecting {n_train} feature names  but you provided {n_names}.")
        if n_valid != n_train:
            raise ValueError(f"Expecting {n_train} features in validation data but you provided {n_valid}.")
        if n_test != n_train:
            raise ValueError(f"Expecting {n_train} features in test data but you provided {n_test}.")
        self._check_row_counts(given)
        _refuse_complex_columns(given, (self._y_train, self._y_valid, self._y_test),
                                (self._prediction_train, self._prediction_valid, self._prediction_test))

        self._set_kind_positions()

        exact: Dict[Any, np.ndarray] = {}
        (self._x_train, self._x_valid, self._x_test), self._all_features = stored_features(given, exact)
        # Decimals float64 cannot hold (money of 10**17 with cents) are held as floats, as every scan and
        # tree reads them, and their exact cells beside, with the floats they were stored as: the measures
        # that do not change when a column is moved by a constant read them (see `exact_decimals`).
        self._exact_decimals = {label: (cells, self._all_features[label].to_numpy(dtype=np.float64, copy=True))
                                for label, cells in exact.items()}

        split_rows = [len(self._x_train), len(self._x_valid), len(self._x_test)]
        self._all_target = stack_beside_splits([self._y_train, self._y_valid, self._y_test], split_rows)
        self._all_prediction = stack_beside_splits(
            [self._prediction_train, self._prediction_valid, self._prediction_test], split_rows
        )
        # The combined tables share the splits' columns (no second copy of the data); each is a
        # table of its own, so a column set on one never reaches another.
        self._all_data = _beside(self._all_features, self._all_target)
        self._all_training = _beside(self._x_train, self._y_train)
        self._all_validation = _beside(self._x_valid, self._y_valid)
        self._all_testing = _beside(self._x_test, self._y_test)
        if self.has_predictions:
            self._all_data = _beside(self._all_data, self._all_prediction)
            self._all_training = _beside(self._all_training, self._prediction_train)
            self._all_validation = _beside(self._all_validation, self._prediction_valid)
            self._all_testing = _beside(self._all_testing, self._prediction_test)

        self._overall_checksum = ""
        self._checksum: Dict[str, str] = {}
        self._eval_cache: Dict[DatasetSegment, Cache] = {}
        for segment in DatasetSegment:
            self._eval_cache[segment] = Cache()

    def _check_row_counts(self, split_features: Sequence[pd.DataFrame]) -> None:
        """Refuse a non-empty target or prediction that does not line up with its split's features.

        Side-by-side tables are joined by row label, so a series of another length would
        silently pad one side with missing values. An empty series is allowed: it is what
        an absent target or prediction becomes.
        """
        for split, features, target, prediction in zip(
            _SPLITS,
            split_features,
            (self._y_train, self._y_valid, self._y_test),
            (self._prediction_train, self._prediction_valid, self._prediction_test),
        ):
            for what, series in (("Target", target), ("Prediction", prediction)):
                if len(series) and len(series) != len(features):
                    raise ValueError(
                        f"{what} of the {split} split has {len(series)} rows, "
                        f"but the {split} features have {len(features)} rows."
                    )

    def _set_kind_positions(self) -> None:
        """Column positions of the id, date and other features, from the current kind lists."""
        id_names = set(self._id_features)
        date_names = set(self._date_features)
        self._date_indices = [i for i, n in enumerate(self._feature_names) if n in date_names]
        self._id_indices = [i for i, n in enumerate(self._feature_names) if n in id_names]
        self._non_date_id_indices = [
            i for i, n in enumerate(self._feature_names) if n not in date_names and n not in id_names
        ]

    # ------------------------------------------------------------------ properties

    @property
    def data_backend(self) -> DataBackend:
        return DataBackend.PANDAS

    @property
    def overall_checksum(self) -> str:
        return self._overall_checksum

    @property
    def checksum(self) -> Dict[str, str]:
        return self._checksum

    @property
    def history(self) -> List[Tuple[str, str, dict]]:
        return self._history

    @property
    def id(self) -> str:
        return self._id

    @property
    def name(self) -> str:
        return self._name

    @property
    def number_of_features(self) -> int:
        return len(self._feature_names)

    @property
    def number_of_id_features(self) -> int:
        return len(self._id_features)

    @property
    def number_of_date_features(self) -> int:
        return len(self._date_features)

    @property
    def number_of_samples(self) -> int:
        return len(self._x_train) + len(self._x_valid) + len(self._x_test)

    @property
    def number_of_training_samples(self) -> int:
        return len(self._x_train)

    @property
    def number_of_validation_samples(self) -> int:
        return len(self._x_valid)

    @property
    def number_of_testing_samples(self) -> int:
        return len(self._x_test)

    @property
    def all_features(self) -> pd.DataFrame:
        return self._all_features

    @property
    def features(self) -> pd.DataFrame:
        return self._all_features.iloc[:, self._non_date_id_indices]

    @property
    def id_features(self) -> pd.DataFrame:
        return self._all_features.iloc[:, self._id_indices]

    @property
    def date_features(self) -> pd.DataFrame:
        return self._all_features.iloc[:, self._date_indices]

    @property
    def features_training(self) -> pd.DataFrame:
        return self._x_train.iloc[:, self._non_date_id_indices]

    @property
    def id_features_training(self) -> pd.DataFrame:
        return self._x_train.iloc[:, self._id_indices]

    @property
    def date_features_training(self) -> pd.DataFrame:
        return self._x_train.iloc[:, self._date_indices]

    @property
    def target_training(self) -> pd.Series:
        return self._y_train

    @property
    def features_validation(self) -> pd.DataFrame:
        return self._x_valid.iloc[:, self._non_date_id_indices]

    @property
    def id_features_validation(self) -> pd.DataFrame:
        return self._x_valid.iloc[:, self._id_indices]

    @property
    def date_features_validation(self) -> pd.DataFrame:
        return self._x_valid.iloc[:, self._date_indices]

    @property
    def target_validation(self) -> pd.Series:
        return self._y_valid

    @property
    def features_testing(self) -> pd.DataFrame:
        return self._x_test.iloc[:, self._non_date_id_indices]

    @property
    def id_features_testing(self) -> pd.DataFrame:
        return self._x_test.iloc[:, self._id_indices]

    @property
    def date_features_testing(self) -> pd.DataFrame:
        return self._x_test.iloc[:, self._date_indices]

    @property
    def target_testing(self) -> pd.Series:
        return self._y_test

    @property
    def target(self) -> pd.Series:
        return self._all_target

    @property
    def prediction(self) -> pd.Series:
        return self._all_prediction

    @property
    def prediction_training(self) -> pd.Series:
        return self._prediction_train

    @property
    def prediction_validation(self) -> pd.Series:
        return self._prediction_valid

    @property
    def prediction_testing(self) -> pd.Series:
        return self._prediction_test

    @property
    def categorical_features(self) -> Tuple[str, ...]:
        """The names of the categorical features, as a tuple."""
        return tuple(self._categorical_features)

    @categorical_features.setter
    def categorical_features(self, value: Sequence[str]) -> None:
        self._assign_kind(value, categorical=True)

    @property
    def continuous_features(self) -> Tuple[str, ...]:
        """The names of the continuous features, as a tuple."""
        return tuple(self._continuous_features)

    @continuous_features.setter
    def continuous_features(self, value: Sequence[str]) -> None:
        self._assign_kind(value, categorical=False)

    @property
    def all_feature_names(self) -> Tuple[str, ...]:
        """The names of every feature, id and date features included, in column order, as a tuple."""
        return tuple(self._feature_names)

    @property
    def feature_names(self) -> Tuple[str, ...]:
        """The names of the features that are neither id nor date features, in column order, as a tuple."""
        excluded = set(self._id_features) | set(self._date_features)
        return tuple(n for n in self._feature_names if n not in excluded)

    @property
    def id_feature_names(self) -> Tuple[str, ...]:
        """The names of the id features, in column order, as a tuple."""
        return tuple(self._feature_names[i] for i in self._id_indices)

    @property
    def date_feature_names(self) -> Tuple[str, ...]:
        """The names of the date features, in column order, as a tuple."""
        return tuple(self._feature_names[i] for i in self._date_indices)

    @property
    def target_categorical(self) -> bool:
        return self.is_target_categorical()

    @property
    def prediction_categorical(self) -> bool:
        if self.has_predictions:
            return self._prediction_categorical
        return self.target_categorical

    @property
    def target_name(self) -> str:
        return self._target_name

    @property
    def prediction_name(self) -> Optional[str]:
        return self._prediction_name

    @property
    def has_predictions(self) -> bool:
        return self._prediction_name is not None

    def _assign_kind(self, value: Sequence[str], categorical: bool) -> None:
        """Make ``value`` the categorical (or continuous) features and every other plain feature the other kind."""
        value = list(value)
        new_names = set(value)
        allowed = set(self._feature_names) | set(self.get_restricted_features())
        missing = new_names - allowed
        if missing:
            raise ValueError(f"Feature(s) {braced_set_text(missing)} not in dataset features.")
        new_names -= set(self.get_restricted_features())
        assigned = [n for n in dict.fromkeys(value) if n in new_names]
        id_or_date = set(self._id_features) | set(self._date_features)
        others = [n for n in dict.fromkeys(self._feature_names) if n not in new_names and n not in id_or_date]
        if categorical:
            self._categorical_features, self._continuous_features = assigned, others
        else:
            self._continuous_features, self._categorical_features = assigned, others
        ensure_mutual_exclusion(assigned, [self._id_features, self._date_features])
        # A name that left the id or date kind is a plain feature again: the column
        # positions behind features/id_features/date_features must follow the names.
        self._set_kind_positions()

    # ------------------------------------------------------------------ feature reads

    def _read_feature(self, frame: pd.DataFrame, segment: DatasetSegment, name: str, mask: str) -> pd.Series:
        try:
            if mask == "":
                return frame[name]
            rows = self.get_eval(segment, mask)
            return frame[name][rows]
        except KeyError:
            raise ValueError(f"Unknown feature {name}") from None

    def feature(self, name: str, mask: str = "") -> pd.Series:
        """Data of the feature ``name`` over the whole dataset (training, validation, testing rows)."""
        return self._read_feature(self._all_features, DatasetSegment.ALL, name, mask)

    def feature_training(self, name: str, mask: str = "") -> pd.Series:
        """Data of the feature ``name`` in the training split."""
        return self._read_feature(self._x_train, DatasetSegment.TRAINING, name, mask)

    def feature_validation(self, name: str, mask: str = "") -> pd.Series:
        """Data of the feature ``name`` in the validation split."""
        return self._read_feature(self._x_valid, DatasetSegment.VALIDATION, name, mask)

    def feature_testing(self, name: str, mask: str = "") -> pd.Series:
        """Data of the feature ``name`` in the testing split."""
        return self._read_feature(self._x_test, DatasetSegment.TESTING, name, mask)

    # ------------------------------------------------------------------ kinds

    def is_target_categorical(self) -> bool:
        return self._target_categorical

    def is_numerical(self, afeature: str) -> bool:
        return is_numeric_dtype(self._all_data[afeature])

    def is_categorical_feature(self, afeature: str) -> bool:
        return afeature in self._categorical_features

    def is_continuous_feature(self, afeature: str) -> bool:
        return afeature in self._continuous_features

    def is_target_continuous(self) -> bool:
        return not self._target_categorical

    def is_id_feature(self, afeature: str) -> bool:
        return afeature in self._id_features

    def is_date_feature(self, afeature: str) -> bool:
        return afeature in self._date_features

    def get_restricted_features(self) -> Tuple[str, ...]:
        return (self._target_name,)

    def get_dataset_history(self):
        return self.history

    def get_dataset_checksum(self):
        return self._checksum

    def to_dataframe(self, columns: Optional[Sequence[Any]] = None) -> pd.DataFrame:
        """Return this dataset as a Pandas Dataframe instance

        Every row (training, validation, testing, labelled 0..N-1) with the feature, target
        and, when present, prediction columns, each converted by pandas ``convert_dtypes``.
        ``columns`` keeps only the columns of those names (missing names are skipped), so
        a caller that needs one column converts only that one; subclasses that add columns
        honour it too.
        """
        frame = self._all_data
        if columns is not None:
            wanted = list(columns)
            frame = frame.iloc[:, [i for i, label in enumerate(frame.columns) if label in wanted]]
        return frame.convert_dtypes()

    def _stored_column(self, name: Any) -> Optional[pd.Series]:
        """The first column labelled ``name`` among those of ``to_dataframe()``, as stored (not converted), or None.

        The label is looked up in the columns' hash index, so one column costs the same
        however wide the dataset is.
        """
        data = self._all_data
        position = _first_position(data.columns, name)
        return None if position is None else data.iloc[:, position]

    def _stored_values(self, name: Any) -> Any:
        """The values (a numpy or extension array) of `_stored_column`, or None, without building the column.

        Building a Series costs more than counting a short column's histogram.
        """
        data = self._all_data
        position = _first_position(data.columns, name)
        return None if position is None else _column_values(data, position)

    def _converted_column(self, name: Any) -> Optional[pd.Series]:
        """The first column labelled ``name`` of ``to_dataframe()``, or None when there is none."""
        column = self._stored_column(name)
        return None if column is None else column.convert_dtypes()

    # ------------------------------------------------------------------ profiles

    def get_feature_profile(
        self,
        afeature: str,
        feature_vals: Sequence[Any],
        atype: FeatureType,
        condition: Optional[str] = None,
    ):
        """Profile of the column ``afeature`` from its entries ``feature_vals``.

        Shares and the distinct count of a continuous column are taken against the whole
        dataset's row count. Statistics that have no entries to work on (a group or a
        dataset without rows, a column with only missing entries) are NaN.
        """
        n_samples = self.number_of_samples
        values = feature_vals if isinstance(feature_vals, pd.Series) else pd.Series(list(feature_vals))
        if isinstance(values.dtype, pd.CategoricalDtype):
            # Extremes of the values themselves: an unordered categorical refuses min/max,
            # an ordered one would answer in category order.
            values = pd.Series(np.asarray(values), index=values.index)
        missing = values.isna().to_numpy()
        present = values[~missing]
        minimum = maximum = float("nan")
        if atype == FeatureType.Continuous:
            distinct = n_samples
            if len(present):
                minimum, maximum = (_stored_extreme(value) for value in (present.min(), present.max()))
        else:
            distinct = int(present.nunique())
            if atype == FeatureType.Date and len(present):
                minimum = _nanoseconds_since_epoch(present.min())
                maximum = _nanoseconds_since_epoch(present.max())
        missing_values = int(np.count_nonzero(missing))
        share = missing_values / n_samples if n_samples else float("nan")
        return FeatureDataProfile(
            feature=afeature,
            type=atype,
            distinct_values=distinct,
            minimum=plain(minimum),
            maximum=plain(maximum),
            missing_values=missing_values,
            missing_values_percentage=share,
            condition=condition,
        )

    def generate_data_profile(self, group_by: Optional[str] = None) -> DataProfile:
        """Profile every column of the dataset (features, target, predictions when present).

        ``group_by``: name of a column to group the rows by. Without it there is one profile
        per column over all rows; with it, one per column and distinct value of that
        column (first appearance first, the missing entries together in one group), each
        carrying the group's condition, such as ``"sex" = "F"`` or ``"age" = 3``.
        """
        profile = DataProfile(name=self.name if self.name is not None else "", hash=self.overall_checksum)
        data = self._all_data
        kinds = [(label, self._profile_kind(label)) for label in data.columns]
        for condition, positions in self._profile_groups(data, group_by):
            for position, (label, kind) in enumerate(kinds):
                column = data.iloc[:, position]
                if positions is not None:
                    column = column.iloc[positions]
                profile.add_feature_profile(self.get_feature_profile(label, column, kind, condition=condition))
        return profile

    def _profile_kind(self, column: str) -> FeatureType:
        if column == self._target_name:
            return FeatureType.Categorical if self._target_categorical else FeatureType.Continuous
        if column == self._prediction_name:
            return FeatureType.Categorical if self._prediction_categorical else FeatureType.Continuous
        if self.is_categorical_feature(column):
            return FeatureType.Categorical
        if self.is_continuous_feature(column):
            return FeatureType.Continuous
        if self.is_id_feature(column):
            return FeatureType.ID
        return FeatureType.Date

    @staticmethod
    def _profile_groups(data: pd.DataFrame, group_by: Optional[str]):
        """(condition, row positions) per group; positions None means every row."""
        if group_by is None:
            yield None, None
            return
        # One pass over the column: codes in order of first appearance, every missing
        # entry in one group of its own, no group for a category that no row holds.
        codes, uniques = pd.factorize(data[group_by], use_na_sentinel=False)
        order = np.argsort(codes, kind="stable")
        bounds = np.cumsum(np.bincount(codes, minlength=len(uniques)))
        starts = np.concatenate(([0], bounds[:-1]))
        for value, start, stop in zip(uniques, starts, bounds):
            value = plain(value)
            text = f'"{value}"' if isinstance(value, str) else f"{value}"
            yield f'"{group_by}" = {text}', order[start:stop]

    # ------------------------------------------------------------------ histograms

    def histogram(self, feature_name: str, bins: int = 15):
        """Labels and counts of one column over all rows: ``[labels, counts]``.

        Text, categories and instants are counted value by value; numbers in ``bins``
        equal-width intervals labelled by their left edges, except a column of at most
        100 distinct whole numbers, which gets one interval per value labelled by its
        rounded midpoint. Missing entries are counted nowhere. The intervals span the
        finite values: -inf is counted in the first interval and +inf in the last; a
        column holding only infinite values is counted value by value. A range wider
        than the largest float (values near -1e308 and 1e308) gets ``bins`` equal-width
        intervals between its extremes. A column that cannot be counted is a
        ValueError naming it.
        """
        values = self._stored_values(feature_name)
        if values is None:
            raise ValueError(f"No feature, protected feature, prediction or target {feature_name} in dataset.")
        try:
            return column_histogram(values, bins)
        except (ValueError, TypeError, OverflowError) as error:
            raise ValueError(f"Cannot count the histogram of column {plain(feature_name)!r}: {error}") from error

    # ------------------------------------------------------------------ condition masks

    def get_eval(self, segment: DatasetSegment, condition: str):
        """Row mask of ``condition`` (see `condition_mask`) on one split, kept per split and condition."""
        cache = self._eval_cache[segment]
        if condition in cache:
            return cache[condition]
        if segment is DatasetSegment.ALL:
            frame = self._all_data
        elif segment is DatasetSegment.TRAINING:
            frame = self._x_train
        elif segment is DatasetSegment.VALIDATION:
            frame = self._x_valid
        else:
            frame = self._x_test
        mask = self.exact_condition_mask(frame, segment, condition)
        cache[condition] = mask
        return mask

    def exact_condition_mask(self, frame: pd.DataFrame, segment: DatasetSegment, condition: str) -> Any:
        """`condition_mask` of ``condition`` over ``frame`` (the rows of ``segment``), each column of integers
        float64 cannot hold (`integers_past_float`: 20-digit account numbers) compared as the integers it
        holds: its floats make a run of distinct numbers one, so a rule would select rows its bound does not
        describe."""
        if self._exact_decimals:
            named = [label for label in self.integers_past_float if label in frame.columns and str(label) in condition]
            if named:
                frame = frame.copy(deep=False)
                for label in named:
                    exact = self._exact_column(frame[label], segment, self._whole_cells(label))
                    if exact is not None:
                        frame[label] = exact
        return condition_mask(frame, condition)

    def _whole_cells(self, label: Any) -> np.ndarray:
        """The cells of a column of `integers_past_float` as Python integers (None where missing), made once."""
        made = self.__dict__.setdefault("_whole_cells_by_label", {})
        if label not in made:
            made[label] = _as_integers(self._exact_decimals[label][0])
        return made[label]

    @property
    def integers_past_float(self) -> Tuple[Any, ...]:
        """The features of `decimals_past_float` whose every present value is a whole number (integers past
        64 bits, as ``json.loads`` reads account numbers): the conditions compare them exactly, and the trees
        write their bounds as integers (`integer_at_most_float`), which select the same rows either way.
        Decimals with fractions are read as their float64, conditions too (their scans say so)."""
        known = self.__dict__.get("_integers_past_float")
        if known is None:
            known = tuple(label for label, (cells, _) in self._exact_decimals.items()
                          if all(_whole(value) for value in cells))
            self.__dict__["_integers_past_float"] = known
        return known

    def condition_rows(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> np.ndarray:
        """Positions, ascending, of the split's rows that meet ``condition`` (every row for the empty text).

        A row where the condition's mask is missing (a pandas expression over a nullable column) is not
        selected, as boolean indexing with the mask leaves it out.
        """
        if condition == "":
            return np.arange(self.filter_count("", dataset_segment))
        mask = self.get_eval(dataset_segment, condition)
        if isinstance(mask, pd.Series) and mask.dtype != bool:
            mask = mask.fillna(False)
        return np.flatnonzero(np.asarray(mask, dtype=bool))

    # The column selections are not memoised, only the row masks behind them
    # (``get_eval``): a memo of selections held a copy of the column per condition.
    def get_segment_data(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""):
        rows = self.get_eval(dataset_segment, mask) if mask != "" else None
        if dataset_segment is DatasetSegment.TRAINING:
            feature_read, target = self.feature_training, self.target_training
        elif dataset_segment is DatasetSegment.VALIDATION:
            feature_read, target = self.feature_validation, self.target_validation
        elif dataset_segment is DatasetSegment.TESTING:
            feature_read, target = self.feature_testing, self.target_testing
        else:
            feature_read, target = self.feature, self.target
        if name != self.target_name:
            return feature_read(name, mask)
        return target if rows is None else target[rows]

    @memoised_per_instance(MEMO_SIZE)
    def filter_count(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> int:
        if condition == "":
            if dataset_segment is DatasetSegment.ALL:
                return self.number_of_samples
            if dataset_segment is DatasetSegment.TRAINING:
                return self.number_of_training_samples
            if dataset_segment is DatasetSegment.VALIDATION:
                return self.number_of_validation_samples
            return self.number_of_testing_samples
        return int(np.sum(self.get_eval(dataset_segment, condition)))

    # ------------------------------------------------------------------ statistics

    def _is_known_column(self, name: str) -> bool:
        return name in self.all_feature_names or name == self.target_name

    def get_feature_categories(
        self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""
    ) -> Tuple[Any, ...]:
        if not self._is_known_column(name):
            return ()
        return feature_categories(self.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask))

    def all_identical(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> bool:
        if not self._is_known_column(name):
            raise ValueError(f"Unknown feature {name}")
        data = self.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask)
        return len(data.unique()) == 1

    def median(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""):
        return self.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask).median()

    def mean(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""):
        return self.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask).mean()

    def quantiles(
        self,
        name: str,
        quantile_vals: List[float],
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> List[Any]:
        data = self.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask)
        return data.quantile(quantile_vals).tolist()

    def feature_min(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""):
        return np.min(self.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask))

    def feature_max(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""):
        return np.max(self.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask))

    def feature_combined_std(
        self,
        other_dataset: "AbstractDataset[pd.DataFrame, pd.Series]",
        name: str,
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> float:
        if other_dataset.data_backend != self.data_backend:
            raise ValueError("Incompatible dataset backends")
        mine = self.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask)
        theirs = other_dataset.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask)
        combined = pd.concat([mine, theirs])
        # Decimals float64 cannot hold spread as their exact offsets from the smallest of both do.
        pair = exact_decimal_pair(self.exact_decimals(mine, dataset_segment),
                                  exact_decimals(other_dataset, theirs, dataset_segment))
        if pair is not None:
            combined = pd.Series(np.concatenate(pair))
        elif is_integer_kind(combined) and beyond_float(combined):
            # Integers float64 cannot hold spread as their exact offsets from the smallest do (each offset
            # rounded once; never wrapping, also for a spread past 2**63).
            combined = pd.Series(exact_float_offsets(combined.reset_index(drop=True)))
        elif needs_plain_kind(combined.dtype):
            # The target is held as given: decimals with gaps (None beside Decimal objects) spread as the
            # floats they stand for, as a feature of them does.
            twin = plain_kind(combined)
            combined = combined if twin is None else twin
        spread = combined.std(ddof=0)
        # A column without a value has no spread: NaN, also where a nullable column reports pandas' NA.
        return math.nan if is_missing(spread) else float(spread)

    @property
    def decimals_past_float(self) -> Tuple[Any, ...]:
        return tuple(self._exact_decimals)

    def exact_decimals(self, values: Any, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> Any:
        """``values``, a column or a table of feature columns read from this dataset's ``dataset_segment`` (its
        rows as the split labels them), with each column of decimals float64 cannot hold as those decimals
        (``Decimal`` objects of the same rows); ``values`` itself where it holds none.  A column written since
        the dataset was made (its floats no longer those it was stored as) is left as it is."""
        if not self._exact_decimals:
            return values
        if isinstance(values, pd.Series):
            exact = self._exact_column(values, dataset_segment)
            return values if exact is None else exact
        if not isinstance(values, pd.DataFrame):
            return values
        return with_columns_replaced(values, lambda column: self._exact_column(column, dataset_segment))

    def _exact_column(self, column: pd.Series, segment: DatasetSegment,
                      cells: Optional[np.ndarray] = None) -> Optional[pd.Series]:
        """The exact cells of ``column`` (the stack's ``cells`` where given, else its decimals) on the rows of
        ``segment`` it holds, or None where the column is not the one the dataset stored."""
        kept = self._exact_decimals.get(column.name)
        if kept is None or not isinstance(column.dtype, np.dtype) or column.dtype != np.float64:
            return None
        cells, floats = (kept[0] if cells is None else cells), kept[1]
        start, stop = self._segment_span(segment)
        labels = column.index
        if labels.dtype.kind not in "iu":
            return None
        rows = labels.to_numpy()
        if len(rows) and (rows.min() < 0 or rows.max() >= stop - start):
            return None
        rows = rows + start
        if not np.array_equal(column.to_numpy(), floats[rows], equal_nan=True):
            return None
        return pd.Series(cells[rows], index=labels, name=column.name, dtype=object)

    def _segment_span(self, segment: DatasetSegment) -> Tuple[int, int]:
        """The stack's rows of ``segment``, as (first, past the last)."""
        n_train, n_valid = len(self._x_train), len(self._x_valid)
        if segment is DatasetSegment.TRAINING:
            return 0, n_train
        if segment is DatasetSegment.VALIDATION:
            return n_train, n_train + n_valid
        if segment is DatasetSegment.TESTING:
            return n_train + n_valid, n_train + n_valid + len(self._x_test)
        return 0, len(self._all_features)

    # ------------------------------------------------------------------ violation checks

    def _frame_with_target(self) -> pd.DataFrame:
        return pd.concat([self.all_features, self.target], axis=1)

    def _check_ids(self, ids: Optional[Sequence[str]]) -> Sequence[str]:
        if ids is None:
            ids = self.id_feature_names
        valid = self.id_feature_names
        for id_name in ids:
            if id_name not in valid:
                raise ValueError(f"{id_name} is not a valid id feature.")
        return ids

    def check_column_ordering_violations(
        self, gt_feature: str, lt_feature: str, ids: Optional[Tuple[str, ...]] = None
    ) -> Iterable:
        for column in (gt_feature, lt_feature):
            if column not in self.all_feature_names and column != self.target_name:
                raise ValueError(f"Feature or target {column} does not exist.")
        frame = self._frame_with_target()
        ids = self._check_ids(ids)
        record_ids = _violation_ids(frame, ids) if len(ids) else _running_numbers(len(frame))
        # A missing value on either side compares as not greater, so it is never kept.
        broken = (frame[lt_feature] > frame[gt_feature]).fillna(False).to_numpy(dtype=bool)
        handed_out = pd.DataFrame(
            {"order_violation_id": record_ids[broken]}, index=frame.index[broken]
        )
        handed_out[lt_feature] = frame[lt_feature][broken]
        handed_out[gt_feature] = frame[gt_feature][broken]
        return handed_out.iterrows()

    def check_duplicate_row_violations(
        self,
        duplicate_features_subset: Optional[Tuple[str, ...]] = None,
        ids: Optional[Tuple[str, ...]] = None,
    ) -> Iterable:
        ids = self._check_ids(ids)
        source = duplicate_features_subset if duplicate_features_subset is not None else self.all_feature_names
        keys = sorted(dict.fromkeys(source))
        if not keys:
            raise ValueError("No key columns given for the duplicate-row check.")
        frame = _unhashable_cells_as_text(self._frame_with_target(), keys)
        duplicated = _duplicated_rows(frame, keys)
        kept = frame[duplicated].reset_index(drop=True)
        kept["duplicate_record_id"] = _violation_ids(kept, ids) if len(ids) else _running_numbers(len(kept))
        return kept.iterrows()

    def check_missing_ids(self, id_feature: str, primary_ids: Optional[List[str]] = None) -> Iterable:
        if primary_ids is None:
            primary_ids = [n for n in dict.fromkeys(self.id_feature_names) if n != id_feature]
        frame = self.all_features
        missing = frame[id_feature].isna().to_numpy()
        kept = frame[missing].copy()
        if len(primary_ids):
            kept["missing_record_id"] = _violation_ids(kept, primary_ids)
        else:
            kept["missing_record_id"] = _running_numbers(len(frame))[missing].to_numpy()
        return kept.iterrows()

    # ------------------------------------------------------------------ metric parameters

    def features_validation_at(self, rows: np.ndarray) -> pd.DataFrame:
        """``features_validation`` of the rows at the positions ``rows`` only, labelled 0..k-1.

        Rows are taken before columns, so no copy of the whole split is made on the way.
        """
        return self._x_valid.iloc[rows, self._non_date_id_indices].reset_index(drop=True)

    def get_metric_calculation_params(self, mask: str = "") -> Tuple:
        has_predictions = self.has_predictions
        prediction = self.prediction_validation if has_predictions else None
        target = self.target_validation
        if mask != "":
            rows = self.get_eval(DatasetSegment.VALIDATION, mask)
            features = self.features_validation[rows].reset_index(drop=True)
            target = target[rows]
            if prediction is not None:
                prediction = prediction[rows]
        else:
            # Every validation row: the split's own columns, no copy of the table.
            features = relabelled(self._x_valid.iloc[:, self._non_date_id_indices]
                                  if len(self._non_date_id_indices) != self._x_valid.shape[1] else self._x_valid)
        target = target.reset_index(drop=True)
        if prediction is not None:
            prediction = prediction.reset_index(drop=True)
        return features, prediction, target, None


def _is_hashable(value: Any) -> bool:
    try:
        hash(value)
    except TypeError:
        return False
    return True


def _unhashable_cells_as_text(frame: pd.DataFrame, keys: Sequence[Any]) -> pd.DataFrame:
    """``frame`` with the cells of key columns that cannot be hashed (dicts, lists: a search's ``params``)
    replaced by their text, so that rows compare by what they show; other cells are kept as they are."""
    replaced = None
    for position in frame.columns.get_indexer_for(keys):
        if position < 0 or frame.dtypes.iloc[position] != object:
            continue
        column = frame.iloc[:, position]
        unhashable = ~column.map(_is_hashable).to_numpy(dtype=bool)
        if not unhashable.any():
            continue
        if replaced is None:
            replaced = frame.copy()
        texts = column.to_numpy(dtype=object).copy()
        texts[unhashable] = [str(value) for value in texts[unhashable]]
        replaced.isetitem(position, pd.Series(texts, index=frame.index, dtype=object))
    return frame if replaced is None else replaced


def _duplicated_rows(frame: pd.DataFrame, keys: Sequence[Any]) -> np.ndarray:
    """Which rows of ``frame`` hold the same values as another row in every column ``keys`` names, none missing.

    ``frame[keys].duplicated(keep=False)`` without the rows that miss a value: a row
    with a missing key value belongs to no group, so it is nobody's duplicate. The rows
    are hashed column by column first; only rows whose hash another row shares are
    compared value by value.
    """
    positions = frame.columns.get_indexer_for(keys)
    if (positions < 0).any():
        frame[keys]  # raises pandas' own KeyError naming the missing labels
    columns = [frame.iloc[:, position] for position in positions]
    complete = np.ones(len(frame), dtype=bool)
    for column in columns:
        complete &= column.notna().to_numpy()
    hashes = _row_hashes(columns)
    if hashes is None:
        return frame.iloc[:, positions].duplicated(keep=False).to_numpy() & complete
    duplicated = np.zeros(len(frame), dtype=bool)
    rows = np.flatnonzero(complete)
    rows = rows[pd.Series(hashes[rows]).duplicated(keep=False).to_numpy()]
    if len(rows):
        duplicated[rows[frame.iloc[rows, positions].duplicated(keep=False).to_numpy()]] = True
    return duplicated


# A 64-bit odd multiplier mixing one column's hash into the row's.
_HASH_MIX = np.uint64(0x100000001B3)


def _row_hashes(columns: Sequence[pd.Series]) -> Optional[np.ndarray]:
    """One 64-bit hash per row that rows equal as ``duplicated`` compares them share, or None.

    Numbers hash by their bits, so -0.0 becomes 0.0 first; values in object columns
    hash by their factorised class, which is the exact comparison's own. None for a
    column kind whose hash might part values the comparison holds equal.
    """
    combined = None
    for column in columns:
        dtype = column.dtype
        if isinstance(dtype, np.dtype):
            if dtype.kind == "f":
                column = column + 0.0
            elif dtype.kind not in "biuOMm":
                return None
        elif pd.api.types.is_float_dtype(dtype):
            column = column + 0.0
        elif not isinstance(dtype, (pd.CategoricalDtype, pd.StringDtype, pd.BooleanDtype)) and \
                not pd.api.types.is_integer_dtype(dtype):
            return None
        try:
            hashed = pd.util.hash_pandas_object(column, index=False).to_numpy()
        except TypeError as error:
            raise TypeError(f"Column '{column.name}' cannot be compared: {error}") from error
        combined = hashed if combined is None else (combined * _HASH_MIX) ^ hashed
    return combined


def _first_position(columns: pd.Index, name: Any) -> Optional[int]:
    """Position of the first column labelled ``name``, or None."""
    try:
        found = columns.get_loc(name)
    except (KeyError, TypeError, pd.errors.InvalidIndexError):
        return None
    if isinstance(found, slice):
        return found.start
    if isinstance(found, np.ndarray):
        return int(np.flatnonzero(found)[0])
    return int(found)


def _column_values(frame: pd.DataFrame, position: int) -> Any:
    """The stored array of the column at ``position``: the block manager's own, else that of ``iloc``."""
    read = getattr(getattr(frame, "_mgr", None), "iget_values", None)
    return read(position) if read is not None else frame.iloc[:, position]._values


def _stored_extreme(value: Any) -> Any:
    """A continuous column's extreme as a number the profile store holds: an instant as nanoseconds since
    the epoch (as a date feature's), a time span as its seconds, any other value as it is."""
    if isinstance(value, (pd.Timestamp, np.datetime64)):
        return _nanoseconds_since_epoch(pd.Timestamp(value))
    if isinstance(value, (pd.Timedelta, np.timedelta64)):
        return pd.Timedelta(value).total_seconds()
    return value


def _nanoseconds_since_epoch(instant: Any) -> int:
    """Nanoseconds from 1970-01-01 00:00:00 to ``instant`` (UTC for an instant with a time zone)."""
    if isinstance(instant, pd.Timestamp) and instant.tz is not None:
        return instant.value
    return (instant - _EPOCH).value
