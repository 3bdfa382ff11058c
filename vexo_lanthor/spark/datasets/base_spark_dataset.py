"""`BaseSparkDatasetMixin`: the tabular dataset operations over Spark DataFrames.

The Spark simple and bias datasets list it first among their bases; scans, segment trees,
measures and pipelines read Spark data through it without collecting the rows. Each split
is one frame holding the feature columns, the target and, when there is one, the
prediction column side by side; ``_all_data`` is the three splits together, persisted unless the
splits are (one copy of the rows either way).
"""

from __future__ import annotations

import itertools
import math
import queue
import threading
from decimal import Decimal
import uuid
import warnings
import weakref
from datetime import date, datetime, timedelta, timezone
from numbers import Number
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

import pandas as pd
import pyspark.sql.functions as F
from pyspark.sql import Column, SparkSession
from pyspark.sql.dataframe import DataFrame
from pyspark.sql.functions import col, format_string, lit
from pyspark.sql.functions import count as spark_count
from pyspark.sql.functions import max as spark_max
from pyspark.sql.functions import mean as spark_mean
from pyspark.sql.functions import min as spark_min
# Bins are sized with the population deviation on both back ends (the pandas datasets' estimator), so a drift
# measure over the same rows is the same whichever back end holds them.
from pyspark.sql.functions import stddev_pop as spark_std
from pyspark.sql.types import BooleanType, StringType, StructType
from pyspark.sql.window import Window

from vexo_lanthor._integers import FLOAT_INTEGER_LIMIT
from vexo_lanthor._missing import is_missing
from vexo_lanthor._ordering import total_key
from vexo_lanthor.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment
from vexo_lanthor.core.datasets.backend import DataBackend
from vexo_lanthor.core.datasets.dataprofile import DataProfile, FeatureDataProfile, FeatureType
from vexo_lanthor.core.datasets.pandas.instance_memo import memoised_per_instance
from vexo_lanthor.core.datasets.utils import ensure_mutual_exclusion
from vexo_lanthor.core.applicability import NotApplicableWarning
from vexo_lanthor.spark._columns import (FLOAT_TYPE_NAMES, INTEGRAL_TYPE_NAMES, NUMERIC_TYPE_NAMES, column,
                                         float_columns, present_values, quote_identifier, tick_count,
                                         uncollected_columns, unordered_columns)
from vexo_lanthor.spark.datasets._conditions import apply_condition
from vexo_lanthor.spark.datasets.utils import computeNumericHistogram, histogram_labels

MAX_FEATURES = 1000000
# The accuracy of the quantiles the datasets compute (a relative rank error of 1e-6).
QUANTILE_ACCURACY = 1_000_000
MEMO_SIZE = 128
# The most distinct whole values a numeric column may hold to get one bucket per value.
_MAX_ENCODED_VALUES = 100
# Row copies a data profile lets one aggregation make for its distinct counts.
_DISTINCT_COPIES = 1_000_000


def _type_text(frame: DataFrame, name: str) -> str:
    return frame.schema[name].dataType.simpleString()


def _names_text(names: Iterable[Any], opening: str, closing: str) -> str:
    """Names as quoted texts between brackets: ['a', 'b'] or {'a', 'b'}."""
    return opening + ", ".join(repr(name) for name in names) + closing


def braced_set_text(names: Iterable[Any]) -> str:
    # A set's order is open: sorted, so that a message reads the same in every run.
    return _names_text(sorted(set(names), key=total_key), "{", "}")


# The frames live owners hold, by registration. Spark keeps one cache entry per plan: two datasets of
# the same splits share it, and unpersisting one's frame would uncache the other's. A dropped owner's
# frame is unpersisted only when no live owner holds a frame of the same plan; persisting a frame and
# registering it, and checking and unpersisting, each happen under the lock (`holding_frames`).
_held_lock = threading.RLock()
_held: Dict[int, Tuple[DataFrame, ...]] = {}
_registrations = itertools.count()


def holding_frames() -> threading.RLock:
    """The lock to persist frames under until `release_when_dropped` registers them."""
    return _held_lock


def _same_plan(frame: DataFrame, other: DataFrame) -> bool:
    try:
        return frame is other or (frame.schema == other.schema and frame.sameSemantics(other))
    except Exception:  # noqa: BLE001 - a frame of a stopped session holds nothing
        return False


def release_frames(*frames: DataFrame) -> None:
    """Unpersist cached frames, but those a live owner holds a frame of the same plan of (see `_held`); a
    stopped session has nothing left to free."""
    with _held_lock:
        live = [frame for held in _held.values() for frame in held]
        for frame in frames:
            if any(_same_plan(frame, other) for other in live):
                continue
            try:
                frame.unpersist(blocking=False)
            except Exception:  # noqa: BLE001 - a release must not raise; the cache died with its session
                pass


# Frames of dropped datasets wait here for the release thread. A finalizer runs wherever the
# collector fires, which may be in the middle of a Py4J command of the same thread: a nested
# command on that thread's connection would read the outer command's answer and break the
# connection (and with it the thread's active session). So the finalizer only queues, as
# Py4J's own finalizers do, and one thread with its own connection unpersists.
_released: "queue.SimpleQueue[Tuple[int, Tuple[DataFrame, ...]]]" = queue.SimpleQueue()
_release_thread: Optional[threading.Thread] = None
_release_thread_lock = threading.Lock()


def _release_queued() -> None:
    while True:
        registration, frames = _released.get()
        with _held_lock:
            _held.pop(registration, None)
            release_frames(*frames)


def release_when_dropped(owner: Any, *frames: DataFrame) -> None:
    """Unpersist ``frames`` once ``owner`` is dropped (not at exit, where the application ends anyway), unless
    a live owner holds a frame of the same plan then."""
    global _release_thread
    with _release_thread_lock:
        if _release_thread is None or not _release_thread.is_alive():
            _release_thread = threading.Thread(target=_release_queued, name="vexo-lanthor-spark-release",
                                               daemon=True)
            _release_thread.start()
    with _held_lock:
        registration = next(_registrations)
        _held[registration] = frames
    # SimpleQueue.put is safe from a finalizer: it takes no lock a collection could interrupt.
    weakref.finalize(owner, _released.put, (registration, frames)).atexit = False


def _record_id(frame: DataFrame, ids: Sequence[str]) -> Column:
    """Per row "a=3|b=x" over the id columns ``ids`` of ``frame`` (a null value reads "null"); a null text without ids.

    An instant reads as pandas writes a timestamp: "2021-03-04 05:06:07", with six
    fraction digits only when it has a fraction.
    """
    if not len(ids):
        return lit(None).cast(StringType())
    # The names are part of a format pattern, where "%" starts a conversion.
    pattern = "|".join(str(name).replace("%", "%%") + "=%s" for name in ids)
    kinds = {field.name: field.dataType.typeName() for field in frame.schema.fields}
    return format_string(pattern, *(_id_text(column(name), kinds.get(name)) for name in ids))


def _id_text(values: Column, type_name: Optional[str]) -> Column:
    if type_name not in ("timestamp", "timestamp_ntz"):
        return values
    whole = F.date_format(values, "yyyy-MM-dd HH:mm:ss")
    fraction = F.date_format(values, "SSSSSS")
    return F.when(fraction == "000000", whole).otherwise(F.concat(whole, lit("."), fraction))


def _pandas_rows(frame: DataFrame) -> pd.DataFrame:
    """``frame.toPandas()`` in one job, each integer column that holds a null as the pandas nullable integers of its
    width (its values read with nulls as 0, beside where the nulls are), the others as ``toPandas`` gives them."""
    integers = [field.name for field in frame.schema.fields if field.dataType.typeName() in INTEGRAL_TYPE_NAMES]
    if not integers:
        return frame.toPandas()
    flags, taken = {}, list(frame.columns)
    for name in integers:
        flags[name] = _free_name("__null", taken)
        taken.append(flags[name])
    read = []
    for field in frame.schema.fields:
        if field.name in flags:
            read.append(F.coalesce(column(field.name), lit(0)).cast(field.dataType).alias(field.name))
        else:
            read.append(column(field.name))
    rows = frame.select(*read, *(column(name).isNull().alias(flag) for name, flag in flags.items())).toPandas()
    for name, flag in flags.items():
        missing = rows.pop(flag).to_numpy(dtype=bool)
        if missing.any():
            position = rows.columns.get_loc(name)
            values = rows.iloc[:, position].to_numpy()
            rows.isetitem(position, pd.Series(pd.arrays.IntegerArray(values, missing), index=rows.index))
    return rows


def _free_name(base: str, taken: Sequence[str]) -> str:
    """``base``, with underscores in front until no column of ``taken`` has that name."""
    taken_lower = {name.lower() for name in taken}
    while base.lower() in taken_lower:
        base = "_" + base
    return base


def _sorted_categories(values: List[Any]) -> Tuple[Any, ...]:
    """Values ascending, then None, then NaN; a duration as the ``Timedelta`` its pandas twin holds (and
    a rule naming it writes)."""
    values = [pd.Timedelta(v) if isinstance(v, timedelta) else v for v in values]
    present = [v for v in values if not is_missing(v)]
    try:
        present.sort()
    except TypeError:
        present.sort(key=total_key)
    nones = [v for v in values if v is None]
    nans = [v for v in values if v is not None and is_missing(v)]
    return tuple(present + nones + nans)


def _is_whole(value: Any) -> bool:
    if isinstance(value, float):
        return math.isfinite(value) and value.is_integer()
    if isinstance(value, int):
        return True
    # Decimal: finite and without a fractional part.
    return value.is_finite() and value == value.to_integral_value()


def _epoch_nanoseconds(value: Any, type_name: str) -> int:
    """Nanoseconds since the Unix epoch, as a whole number; dates and wall-clock times (TIMESTAMP_NTZ) read as UTC."""
    if type_name == "timestamp":
        # Spark hands out an instant as the local wall-clock time, which astimezone reads back.
        value = value.astimezone(timezone.utc)
    elif isinstance(value, datetime):
        value = value.replace(tzinfo=timezone.utc)
    else:
        value = datetime(value.year, value.month, value.day, tzinfo=timezone.utc)
    return (value - _EPOCH) // timedelta(microseconds=1) * 1000


_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)


def _infinities_clipped(feature_df: DataFrame) -> Optional[DataFrame]:
    """The one float column of ``feature_df`` (nulls and NaN dropped) with -inf and +inf read as its finite extremes.

    So an infinite value lands in the first or last bucket of the finite values, as in the
    pandas histograms. The frame itself when it holds no infinite value; None when it
    holds nothing else.
    """
    name = feature_df.columns[0]
    values = column(name)
    infinite = (values == lit(math.inf)) | (values == lit(-math.inf))
    low, high, n_infinite = feature_df.select(
        spark_min(F.when(~infinite, values)), spark_max(F.when(~infinite, values)), spark_count(F.when(infinite, 1))
    ).first()
    if not n_infinite:
        return feature_df
    if low is None:
        return None
    clipped = (F.when(values == lit(math.inf), lit(high)).when(values == lit(-math.inf), lit(low)).otherwise(values))
    return feature_df.select(clipped.cast(feature_df.schema.fields[0].dataType).alias(name))


def _read_from_cache(frame: DataFrame) -> bool:
    """Whether every row of ``frame`` is read from Spark's cache: a persisted frame, or columns of one (what
    a dataset selects of the user's persisted frame)."""
    if frame.is_cached:
        return True
    try:
        leaves = frame._jdf.queryExecution().withCachedData().collectLeaves()
        return all(leaves.apply(place).getClass().getSimpleName() == "InMemoryRelation"
                   for place in range(leaves.size()))
    except Exception:
        # A session whose plans the driver cannot read (a remote one): taken as not cached.
        return False


class BaseSparkDatasetMixin:
    """Spark Dataset Mixin"""

    # byte, short, integer, long, float, double, decimal
    spark_numeric_types = list(NUMERIC_TYPE_NAMES)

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
        predictions_categorical: bool = True,
    ):
        if feature_names is None:
            raise ValueError("No feature names specified.")
        categorical_features = [] if categorical_features is None else categorical_features
        continuous_features = [] if continuous_features is None else continuous_features
        date_features = [] if date_features is None else date_features
        id_features = [] if id_features is None else id_features
        self._history = history if history is not None else []

        given = next((split for split in (training_data, validation_data, testing_data) if split is not None), None)
        if given is None:
            raise ValueError("Expected training, validation or test data.")
        data_schema = given.schema
        session = SparkSession.getActiveSession()
        if session is None:
            raise ValueError("Unable to create spark session.")
        self.empty_pred = session.createDataFrame([], StructType([]))
        # The splits given (the others stand as empty frames, which hold no rows to cache).
        given_splits = tuple(split is not None for split in (training_data, validation_data, testing_data))
        if training_data is None:
            training_data = session.createDataFrame([], schema=data_schema)
        if validation_data is None:
            validation_data = session.createDataFrame([], schema=data_schema)
        if testing_data is None:
            testing_data = session.createDataFrame([], schema=data_schema)

        if target_name is None:
            target_name = training_data.columns[-1]
        for checked in (target_name, prediction_name):
            if checked is None:
                continue
            for split, where in ((training_data, "training data"), (validation_data, "validation data"),
                                 (testing_data, "test data")):
                if checked not in split.columns:
                    raise ValueError(f"{checked} not in {where}")

        # Arrays, maps, structs and binary values are no values a clause compares, a bucket orders or a
        # measure takes (nor does a row hash take a map): such a feature is left out of the dataset, its
        # frames and kinds, with one warning naming it; as the target or the prediction it is refused.
        # Spans of months are left out alike: pyspark cannot read them back, so no node or sample could be collected.
        unordered, uncollected = unordered_columns(training_data), uncollected_columns(training_data)
        for checked, role in ((target_name, "target"), (prediction_name, "prediction")):
            if checked in unordered or checked in uncollected:
                raise ValueError(f"The {role} column {checked!r} holds {_type_text(training_data, checked)} values, "
                                 "which no metric reads.")
        self._left_out_features = [name for name in dict.fromkeys(feature_names)
                                   if name in unordered or name in uncollected]
        for held, why in ((unordered, "hold values that are not single comparable values"),
                          (uncollected, "hold spans of months, which pyspark cannot read back")):
            named = [name for name in self._left_out_features if name in held]
            if named:
                warnings.warn(
                    "Features " + ", ".join(f"{name!r} ({_type_text(training_data, name)})" for name in named)
                    + f" {why}: they are left out of the dataset (trees, measures, scans and checksum).",
                    NotApplicableWarning, stacklevel=2)
        if self._left_out_features:
            left_out = set(self._left_out_features)
            kept = [column(name) for name in training_data.columns if name not in left_out]
            training_data, validation_data, testing_data = (
                split.select(*kept) for split in (training_data, validation_data, testing_data))
            feature_names, categorical_features, continuous_features, date_features, id_features = (
                [name for name in names if name not in left_out]
                for names in (feature_names, categorical_features, continuous_features, date_features, id_features))

        known = set(feature_names)
        for kind_names, opening, closing in (
            (categorical_features, 'Categorical feature "', '" not present in features.'),
            (continuous_features, 'Continuous feature" ', '" not present in features.'),
            (date_features, 'Date feature" ', '" not present in features.'),
            (id_features, 'ID feature" ', '" not present in features.'),
        ):
            for kind_name in dict.fromkeys(kind_names):
                if kind_name not in known:
                    raise ValueError(f"{opening}{kind_name}{closing}")

        continuous_set = set(continuous_features)
        features_cat_and_cont = [n for n in dict.fromkeys(categorical_features) if n in continuous_set]
        if features_cat_and_cont:
            raise ValueError(
                f"Features {_names_text(features_cat_and_cont, '[', ']')} are bothcategorical and continuous."
            )

        # Id and date kinds take precedence; the kind lists keep the caller's order.
        id_or_date = set(id_features) | set(date_features)
        categorical_features = [n for n in dict.fromkeys(categorical_features) if n not in id_or_date]
        continuous_features = [n for n in dict.fromkeys(continuous_features) if n not in id_or_date]

        num_features = len(training_data.columns) - 1 - (prediction_name is not None)
        if num_features > MAX_FEATURES:
            print(f"The training dataset has {num_features} features")
            feature_cols = [c for c in training_data.columns if c != target_name and c != prediction_name]
            feature_names = feature_cols[:MAX_FEATURES]
            select_columns = feature_names + [target_name] + ([prediction_name] if prediction_name is not None else [])
            projection = [column(c) for c in select_columns]
            training_data = training_data.select(*projection)
            validation_data = validation_data.select(*projection)
            testing_data = testing_data.select(*projection)
            kept = set(feature_names)
            categorical_features = sorted({n for n in categorical_features if n in kept})
            continuous_features = sorted({n for n in continuous_features if n in kept})
            id_features = sorted({n for n in id_features if n in kept})
            date_features = sorted({n for n in date_features if n in kept})
            print(
                f"The training dataset has more than {MAX_FEATURES} features."
                f"We included only the first {MAX_FEATURES} features in the dataset"
            )

        self._training_data = training_data
        self._validation_data = validation_data
        self._testing_data = testing_data
        self._feature_names = list(feature_names)
        self._categorical_features = list(categorical_features)
        self._continuous_features = list(continuous_features)
        self._date_features = list(date_features)
        self._id_features = list(id_features)
        self._target_categorical = target_categorical
        self._target_name = target_name
        self._prediction_name = prediction_name
        self._prediction_categorical = predictions_categorical
        self._id = str(uuid.uuid4())
        self._name = name if name is not None else self._id
        self._overall_checksum = ""
        self._checksum: Dict[str, str] = {}

        specified_features = (
            set(self._categorical_features) | set(self._continuous_features)
            | set(self._date_features) | set(self._id_features)
        )
        unspecified_features = [n for n in self._feature_names if n not in specified_features]
        if unspecified_features:
            raise ValueError(f"Category of features {braced_set_text(unspecified_features)} not specified.")

        expected = len(training_data.columns) - 1 - (prediction_name is not None)
        if len(self._feature_names) != expected:
            raise ValueError(f"Expecting {expected} feature names but you provided {len(self._feature_names)}.")
        n_columns = len(training_data.columns)
        if validation_data.columns != training_data.columns:
            raise ValueError(
                f"Expecting {n_columns} features in validationdata but you provided {len(validation_data.columns)}."
            )
        if testing_data.columns != training_data.columns:
            raise ValueError(
                f"Expecting {n_columns} features in testdata but you provided {len(testing_data.columns)}."
            )

        # As many partitions as the largest split: an empty split may have none (which
        # coalesce refuses), and a one-partition split would put every job on one core.
        partitions = max(1, *(split.rdd.getNumPartitions() for split in (training_data, validation_data, testing_data)))
        self._all_data = training_data.union(validation_data).union(testing_data).coalesce(partitions)
        # One copy of the rows: splits kept in Spark's cache already (a builder's random draw, the user's
        # persisted frames) are read by the union, which is persisted only over given splits that are not
        # (a second copy of a cached split would double the rows held, which a large table has no room for).
        with holding_frames():
            if not all(_read_from_cache(split) or not given
                       for split, given in zip((training_data, validation_data, testing_data), given_splits)):
                self._all_data = self._all_data.persist()
            # A dropped dataset frees its cached rows.
            release_when_dropped(self, self._all_data)

        id_and_date = set(self._id_features) | set(self._date_features)
        self._non_id_date_features = [
            n for n in self._feature_names
            if n not in id_and_date and n != self._target_name and n != self._prediction_name
        ]

    # ------------------------------------------------------------------ identity and metadata

    @property
    def data_backend(self) -> DataBackend:
        return DataBackend.SPARK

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
        return len(self.feature_names)

    @property
    def number_of_id_features(self) -> int:
        return len(self._id_features)

    @property
    def number_of_date_features(self) -> int:
        return len(self._date_features)

    @property
    @memoised_per_instance(MEMO_SIZE)
    def number_of_samples(self) -> int:
        return self._all_data.count()

    @property
    @memoised_per_instance(MEMO_SIZE)
    def number_of_training_samples(self) -> int:
        return self._training_data.count()

    @property
    @memoised_per_instance(MEMO_SIZE)
    def number_of_validation_samples(self) -> int:
        return self._validation_data.count()

    @property
    @memoised_per_instance(MEMO_SIZE)
    def number_of_testing_samples(self) -> int:
        return self._testing_data.count()

    # ------------------------------------------------------------------ column selections

    @staticmethod
    def _select(frame: DataFrame, names: Sequence[str]) -> DataFrame:
        return frame.select(*(column(n) for n in names))

    @property
    def all_features(self) -> DataFrame:
        return self._select(self._all_data, self.all_feature_names)

    @property
    def features(self) -> DataFrame:
        return self._select(self._all_data, self._non_id_date_features)

    @property
    def id_features(self) -> DataFrame:
        return self._select(self._all_data, self._id_features)

    @property
    def date_features(self) -> DataFrame:
        return self._select(self._all_data, self._date_features)

    @property
    def features_training(self) -> DataFrame:
        return self._select(self._training_data, self._non_id_date_features)

    @property
    def id_features_training(self) -> DataFrame:
        return self._select(self._training_data, self._id_features)

    @property
    def date_features_training(self) -> DataFrame:
        return self._select(self._training_data, self._date_features)

    @property
    def target_training(self) -> DataFrame:
        return self._select(self._training_data, [self._target_name])

    @property
    def features_validation(self) -> DataFrame:
        return self._select(self._validation_data, self._non_id_date_features)

    @property
    def id_features_validation(self) -> DataFrame:
        return self._select(self._validation_data, self._id_features)

    @property
    def date_features_validation(self) -> DataFrame:
        return self._select(self._validation_data, self._date_features)

    @property
    def target_validation(self) -> DataFrame:
        return self._select(self._validation_data, [self._target_name])

    @property
    def features_testing(self) -> DataFrame:
        return self._select(self._testing_data, self._non_id_date_features)

    @property
    def id_features_testing(self) -> DataFrame:
        return self._select(self._testing_data, self._id_features)

    @property
    def date_features_testing(self) -> DataFrame:
        return self._select(self._testing_data, self._date_features)

    @property
    def target_testing(self) -> DataFrame:
        return self._select(self._testing_data, [self._target_name])

    @property
    def target(self) -> DataFrame:
        return self._select(self._all_data, [self._target_name])

    def _prediction_of(self, frame: DataFrame) -> DataFrame:
        return self._select(frame, [self._prediction_name]) if self.has_predictions else self.empty_pred

    @property
    def prediction(self) -> DataFrame:
        return self._prediction_of(self._all_data)

    @property
    def prediction_training(self) -> DataFrame:
        return self._prediction_of(self._training_data)

    @property
    def prediction_validation(self) -> DataFrame:
        return self._prediction_of(self._validation_data)

    @property
    def prediction_testing(self) -> DataFrame:
        return self._prediction_of(self._testing_data)

    @property
    def prediction_name(self) -> Optional[str]:
        return self._prediction_name

    @property
    def prediction_categorical(self) -> bool:
        return self._prediction_categorical if self.has_predictions else self.target_categorical

    @property
    def has_predictions(self) -> bool:
        return self._prediction_name is not None

    # ------------------------------------------------------------------ feature kinds and names

    @property
    def categorical_features(self) -> Tuple[str, ...]:
        """Return the names of the categorical features stored in the dataset"""
        return tuple(self._categorical_features)

    @categorical_features.setter
    def categorical_features(self, value: Sequence[str]) -> None:
        self._reassign_kind(value, categorical=True)

    @property
    def continuous_features(self) -> Tuple[str, ...]:
        """Returns the names of the continuous features stored in the dataset"""
        return tuple(self._continuous_features)

    @continuous_features.setter
    def continuous_features(self, value: Sequence[str]) -> None:
        self._reassign_kind(value, categorical=False)

    def _reassign_kind(self, value: Sequence[str], categorical: bool) -> None:
        """Make ``value`` the categorical (or continuous) features, and every other plain feature the other kind.

        Both lists follow the order of the stored feature names. A name taken into the
        new kind leaves the id and date kinds.
        """
        new_set = set(value)
        restricted = set(self.get_restricted_features())
        unknown = new_set - (set(self._feature_names) | restricted)
        if unknown:
            raise ValueError(f"Feature(s) {braced_set_text(unknown)} not in dataset features.")
        new_set -= restricted
        in_order = list(dict.fromkeys(self._feature_names))
        assigned = [n for n in in_order if n in new_set]
        id_or_date = set(self._id_features) | set(self._date_features)
        others = [n for n in in_order if n not in new_set and n not in id_or_date]
        if categorical:
            self._categorical_features, self._continuous_features = assigned, others
        else:
            self._continuous_features, self._categorical_features = assigned, others
        ensure_mutual_exclusion(assigned, [self._id_features, self._date_features])

    @property
    def all_feature_names(self) -> Tuple[str, ...]:
        """Return the names of the features stored in the dataset"""
        restricted = self.get_restricted_features()
        return tuple(n for n in self._feature_names if n not in restricted)

    @property
    def feature_names(self) -> Tuple[str, ...]:
        """Return the names of the features stored in the dataset excluding the
        id and date features"""
        restricted = self.get_restricted_features()
        id_or_date = set(self._id_features) | set(self._date_features)
        return tuple(n for n in self._feature_names if n not in id_or_date and n not in restricted)

    @property
    def id_feature_names(self) -> Tuple[str, ...]:
        """Return the names of the features that store ids"""
        return tuple(self._id_features)

    @property
    def date_feature_names(self) -> Tuple[str, ...]:
        """Return the names of the features that store dates"""
        return tuple(self._date_features)

    @property
    def target_categorical(self) -> bool:
        return self.is_target_categorical()

    @property
    def target_name(self) -> str:
        return self._target_name

    # ------------------------------------------------------------------ single feature columns

    def _feature_of(self, frame: DataFrame, name: str, mask: str) -> DataFrame:
        if mask == "":
            return frame.select(column(name))
        return apply_condition(frame, mask).select(column(name))

    def feature(self, name: str, mask: str = "") -> DataFrame:
        """Returns all data in the dataset for the specified feature."""
        if mask == "":
            return self._feature_of(self._all_data, name, mask)
        try:
            return self._feature_of(self._all_data, name, mask)
        except Exception as error:
            raise ValueError(f'Problem with mask "{mask}" for feature "{name}"') from error

    def feature_training(self, name: str, mask: str = "") -> DataFrame:
        """Returns training data for the specified feature."""
        return self._feature_of(self._training_data, name, mask)

    def feature_validation(self, name: str, mask: str = "") -> DataFrame:
        """Returns validation data for the specified feature."""
        return self._feature_of(self._validation_data, name, mask)

    def feature_testing(self, name: str, mask: str = "") -> DataFrame:
        """Returns testing data for the specified feature."""
        return self._feature_of(self._testing_data, name, mask)

    # ------------------------------------------------------------------ kind tests

    def is_target_categorical(self) -> bool:
        return self._target_categorical

    def is_numerical(self, afeature: str) -> bool:
        # A boolean column is numerical (0/1), as its pandas twin is.
        for field in self._all_data.schema.fields:
            if field.name == afeature:
                kind = field.dataType.typeName()
                return kind in self.spark_numeric_types or kind == BooleanType().typeName()
        return None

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
        if self._prediction_name is not None:
            return (self._target_name, self._prediction_name)
        return (self._target_name,)

    def to_dataframe(self) -> pd.DataFrame:
        """Return this dataset as a Pandas Dataframe instance: the frame ``toPandas`` gives, an integer column
        holding nulls as the nullable integers it stands for (``toPandas`` gives float64, which rounds values
        past 2**53: the fingerprints of 64-bit ids would be another column's)."""
        return _pandas_rows(self._all_data)

    # ------------------------------------------------------------------ data profiles

    def get_feature_profile(self, feature: str, feature_vals: DataFrame, atype: FeatureType) -> FeatureDataProfile:
        """Generate a feature profile for a single feature"""
        return self._profiles(feature_vals, [(feature, atype)])[0]

    def generate_data_profile(self, group_by: Optional[str] = None) -> DataProfile:
        """Create a data profile record"""
        if group_by is not None:
            raise NotImplementedError("Group By not implemented for Spark")
        profile = DataProfile(name=self.name, hash=self.overall_checksum)
        kinds = []
        for feature in self.all_feature_names:
            if self.is_categorical_feature(feature):
                kind = FeatureType.Categorical
            elif self.is_continuous_feature(feature):
                kind = FeatureType.Continuous
            elif self.is_id_feature(feature):
                kind = FeatureType.ID
            else:
                kind = FeatureType.Date
            kinds.append((feature, kind))
        kinds.append((self._target_name,
                      FeatureType.Categorical if self._target_categorical else FeatureType.Continuous))
        if self.has_predictions:
            kinds.append((self._prediction_name,
                          FeatureType.Categorical if self._prediction_categorical else FeatureType.Continuous))
        # All columns over all rows together: one job for the counts and extremes.
        for feature_profile in self._profiles(self._all_data, kinds):
            profile.add_feature_profile(feature_profile)
        return profile

    def _profiles(self, frame: DataFrame, kinds: Sequence[Tuple[str, FeatureType]]) -> List[FeatureDataProfile]:
        """Profiles of the columns of ``frame`` named in ``kinds`` (name, kind).

        One aggregation takes every count, minimum and maximum. Several distinct counts in
        one aggregation copy every row once per counted column: up to a million copies
        they ride along, beyond that each non-continuous column's distinct values are
        counted by a job of its own. Missing values are the rows Spark's ``dropna`` drops
        (null, or NaN in a float column); shares are of the dataset's number of samples
        (NaN without rows).
        """
        n_samples = self.number_of_samples
        type_names = {}
        for field in frame.schema.fields:
            type_names.setdefault(field.name, field.dataType.typeName())
        present_of = {}
        for feature, _ in kinds:
            values = column(feature)
            present = values.isNotNull()
            if type_names.get(feature) in FLOAT_TYPE_NAMES:
                present = present & ~F.isnan(values)
            present_of[feature] = (present, F.when(present, values))
        counted = [feature for feature, atype in kinds if atype != FeatureType.Continuous]
        aggregates: List[Column] = [spark_count(lit(1))]
        for feature, atype in kinds:
            present, _ = present_of[feature]
            aggregates.append(spark_count(F.when(present, lit(1))))
            if atype in (FeatureType.Continuous, FeatureType.Date):
                # NaN is missing here as in the counts: extremes of the present values only.
                _, kept = present_of[feature]
                aggregates += [spark_min(kept), spark_max(kept)]
        together = len(counted) * n_samples <= _DISTINCT_COPIES
        if together:
            aggregates += [F.count_distinct(present_of[f][1]) for f in counted]
        row = list(frame.select(*aggregates).first())
        if together:
            distinct_counts = dict(zip(counted, row[len(row) - len(counted):]))
        else:
            distinct_counts = {f: frame.select(F.count_distinct(present_of[f][1])).first()[0] for f in counted}
        n_rows, position, profiles = row[0], 1, []
        for feature, atype in kinds:
            n_present = row[position]
            position += 1
            minimum = maximum = math.nan
            if atype in (FeatureType.Continuous, FeatureType.Date):
                minimum, maximum = row[position:position + 2]
                position += 2
                if atype == FeatureType.Date:
                    minimum, maximum = self._date_extremes(feature, type_names.get(feature), minimum, maximum)
                elif minimum is None:
                    # No present value to take extremes of.
                    minimum = maximum = math.nan
                elif isinstance(minimum, (date, datetime)):
                    # A continuous instant is stored as a date feature's: nanoseconds since the epoch.
                    minimum, maximum = self._date_extremes(feature, type_names.get(feature), minimum, maximum)
                elif isinstance(minimum, Decimal):
                    minimum, maximum = float(minimum), float(maximum)
            distinct = n_samples if atype == FeatureType.Continuous else int(distinct_counts[feature])
            missing_values = int(n_rows - n_present)
            profiles.append(FeatureDataProfile(
                feature=feature,
                condition=None,
                type=atype,
                minimum=minimum,
                maximum=maximum,
                distinct_values=distinct,
                missing_values=missing_values,
                missing_values_percentage=missing_values / n_samples if n_samples else math.nan,
            ))
        return profiles

    @staticmethod
    def _date_extremes(feature: str, type_name: Optional[str], earliest: Any, latest: Any) -> Tuple[float, float]:
        if earliest is None or latest is None:
            return math.nan, math.nan
        if not isinstance(earliest, (date, datetime)):
            warnings.warn(
                f'Data profile: the minimum and maximum of date feature "{feature}" are not applicable '
                f"to its {type_name} values; both are NaN.",
                stacklevel=3,
            )
            return math.nan, math.nan
        return _epoch_nanoseconds(earliest, type_name), _epoch_nanoseconds(latest, type_name)

    # ------------------------------------------------------------------ histograms

    def histogram(self, feature_name: str, bins: int = 15):
        """(labels, counts) of a text-like column, [labels, counts] of a numeric one; nulls and NaN not counted.

        A non-numeric column counts each value, most frequent first (ties by value); a
        boolean column is numeric, its values the whole numbers 0 and 1. A
        numeric column of at most 100 distinct whole values gets one bucket per value,
        labelled by its rounded midpoint (the first by its lower edge); any other numeric
        column ``bins`` equal-width buckets labelled by their edges, rounded to two places.
        """
        names = self._all_data.columns
        if feature_name not in names:
            raise ValueError(f"No feature, protected feature or target {feature_name} in dataset.")
        datatype = self._all_data.schema.fields[names.index(feature_name)].dataType.typeName()
        values = present_values(self._all_data, feature_name)
        if datatype == "boolean":
            # Booleans are counted as the numbers 0 and 1, as pandas bins them.
            values, datatype = values.cast("int"), "integer"
        feature_df = self._all_data.select(values.alias(feature_name)).filter(column(feature_name).isNotNull())
        if datatype not in self.spark_numeric_types:
            return self._value_counts(feature_df)
        if datatype in FLOAT_TYPE_NAMES:
            clipped = _infinities_clipped(feature_df)
            if clipped is None:
                # Only infinite values: counted value by value, as the pandas datasets count them.
                return self._value_counts(feature_df)
            feature_df = clipped
        unique_values = [row[0] for row in feature_df.distinct().limit(_MAX_ENCODED_VALUES + 1).collect()]
        if not unique_values:
            return [[], []]
        is_encoded = len(unique_values) <= _MAX_ENCODED_VALUES and all(_is_whole(v) for v in unique_values)
        bin_count = len(unique_values) if is_encoded else bins
        edges, counts = computeNumericHistogram(feature_df, feature_name, bin_count)
        return [histogram_labels(edges, bin_count, is_encoded), counts]

    def charted_histograms(self, columns: Sequence[str], bins: int, limit: int) -> Dict[str, Tuple[list, list, Any]]:
        """Per column of ``columns`` that Spark charts together (numbers, text, booleans): (labels, counts,
        rest) as `most_frequent_values` gives a text or boolean column with ``limit``, (labels, counts, None)
        as `histogram` gives a numeric one with ``bins``; all from three passes over the rows, however many
        columns (see `_charts`). A column of another kind is left out, to be charted alone."""
        from vexo_lanthor.spark.datasets._charts import charted_histograms

        names = self._all_data.columns
        missing = [name for name in columns if name not in names]
        if missing:
            raise ValueError(f"No feature, protected feature or target {missing[0]} in dataset.")
        return charted_histograms(self._all_data, columns, bins, limit, _MAX_ENCODED_VALUES)

    def most_frequent_values(self, feature_name: str, limit: int) -> Optional[Tuple[List[str], List[int], int]]:
        """(labels, counts, rest) of the ``limit`` most frequent values of a non-numeric column, picked in Spark.

        ``rest`` counts the present values beyond those; None for a numeric column, which is
        binned. Charts read this instead of the whole value count of a free-text column,
        which would bring every distinct value to the driver.
        """
        names = self._all_data.columns
        if feature_name not in names:
            raise ValueError(f"No feature, protected feature or target {feature_name} in dataset.")
        datatype = self._all_data.schema.fields[names.index(feature_name)].dataType.typeName()
        if datatype in self.spark_numeric_types:
            return None
        # Renamed before the drop: `na.drop` names the frame's columns to Spark unquoted, which a name
        # holding a dot or a backquote does not survive.
        feature_df = self._all_data.select(column(feature_name).alias("value")).na.drop()
        labels, counts = self._value_counts(feature_df, limit=limit + 1)
        if len(labels) <= limit:
            return labels, counts, 0
        return labels[:limit], counts[:limit], feature_df.count() - sum(counts[:limit])

    @staticmethod
    def _value_counts(feature_df: DataFrame, limit: Optional[int] = None) -> Tuple[List[str], List[int]]:
        """(labels, counts) of each value of a one-column frame, most frequent first (ties by value).

        With ``limit`` only that many values come back, picked in Spark.
        """
        # Renamed so that a column called "count" does not meet the count column.
        ordered = feature_df.toDF("value").groupBy("value").count().orderBy(col("count").desc(), col("value").asc())
        if limit is not None:
            ordered = ordered.limit(limit)
        counted = ordered.toPandas()
        return [str(value) for value in counted["value"].tolist()], [int(n) for n in counted["count"].tolist()]

    # ------------------------------------------------------------------ segment data and statistics

    def _segment_frame(self, dataset_segment: DatasetSegment) -> DataFrame:
        if dataset_segment == DatasetSegment.TRAINING:
            return self._training_data
        if dataset_segment == DatasetSegment.VALIDATION:
            return self._validation_data
        if dataset_segment == DatasetSegment.TESTING:
            return self._testing_data
        return self._all_data

    @memoised_per_instance(MEMO_SIZE)
    def get_segment_data(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL,
                         mask: str = "") -> DataFrame:
        if dataset_segment == DatasetSegment.TRAINING:
            feature_read, target = self.feature_training, self.target_training
        elif dataset_segment == DatasetSegment.VALIDATION:
            feature_read, target = self.feature_validation, self.target_validation
        elif dataset_segment == DatasetSegment.TESTING:
            feature_read, target = self.feature_testing, self.target_testing
        else:
            feature_read, target = self.feature, self.target
        if name != self.target_name:
            return feature_read(name, mask)
        if mask == "":
            return target
        return apply_condition(self._segment_frame(dataset_segment), mask).select(column(self.target_name))

    @memoised_per_instance(MEMO_SIZE)
    def filter_count(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> int:
        if condition == "":
            # The segment's own count: the same rows, counted once for both questions.
            if dataset_segment == DatasetSegment.TRAINING:
                return self.number_of_training_samples
            if dataset_segment == DatasetSegment.VALIDATION:
                return self.number_of_validation_samples
            if dataset_segment == DatasetSegment.TESTING:
                return self.number_of_testing_samples
            return self.number_of_samples
        return apply_condition(self._segment_frame(dataset_segment), condition).count()

    def _aggregate(self, expression, name: str, dataset_segment: DatasetSegment, mask: str) -> Any:
        """``expression(values)`` over the column ``name`` of the segment's rows, NaN read as missing."""
        data = self.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask)
        return data.select(expression(present_values(data, name))).first()[0]

    def feature_min(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""):
        return self._aggregate(spark_min, name, dataset_segment, mask)

    def feature_max(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> Any:
        return self._aggregate(spark_max, name, dataset_segment, mask)

    def feature_combined_std(
        self,
        other_dataset: "AbstractDataset[DataFrame, DataFrame]",
        name: str,
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> float:
        if other_dataset.data_backend != self.data_backend:
            raise ValueError("Incompatible dataset backends")
        mine = self.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask)
        theirs = other_dataset.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask)
        both = mine.union(theirs)
        return both.select(spark_std(present_values(both, name))).first()[0]

    def _distinct_values(self, name: str, dataset_segment: DatasetSegment, mask: str) -> DataFrame:
        """The distinct values of column ``name`` in the segment's rows; null and NaN are one missing value."""
        data = self.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask)
        return data.select(present_values(data, name).alias(name)).dropDuplicates()

    def _combined_extremes(self, other_dataset: "AbstractDataset[DataFrame, DataFrame]",
                           name: str) -> Optional[Tuple[Any, Any, Any, Any, Any]]:
        """(`feature_combined_std`, this dataset's `feature_max`, the other's, this one's `feature_min`, the
        other's) of column ``name`` over all rows, in one job; None when the other dataset is not a Spark one
        or holds the column in another type (the extremes would come back in the type both widen to)."""
        if other_dataset.data_backend != self.data_backend:
            return None
        mine, theirs = self.get_segment_data(name=name), other_dataset.get_segment_data(name=name)
        return _extremes_of(mine, theirs, [name], numbers_only=False)[name]

    def combined_extremes_of(self, other_dataset: "AbstractDataset[DataFrame, DataFrame]",
                             names: Sequence[str]) -> Dict[str, Optional[Tuple[Any, Any, Any, Any, Any]]]:
        """`_combined_extremes` of those of ``names`` that both datasets' rows hold as numbers of one type, in
        one job for all of them; None for the others (asked on their own, they fail or answer as
        `_combined_extremes` does: one that fails, a boolean's `stddev`, must not fail the rest)."""
        if other_dataset.data_backend != self.data_backend or not isinstance(other_dataset, BaseSparkDatasetMixin):
            return {name: None for name in names}
        frames = [dataset._segment_frame(DatasetSegment.ALL) for dataset in (self, other_dataset)]
        held = [name for name in names if all(name in frame.columns for frame in frames)]
        return {name: None for name in names} | _extremes_of(*frames, held, numbers_only=True)

    def combined_finite_spread(self, other_dataset: "AbstractDataset[DataFrame, DataFrame]",
                               name: str) -> Optional[Tuple[float, float, float]]:
        """(population standard deviation, minimum, maximum) of the finite values of ``name`` in both datasets.

        None when neither holds a finite value. One aggregation over the two columns.
        """
        if other_dataset.data_backend != self.data_backend:
            raise ValueError("Incompatible dataset backends")
        both = self.get_segment_data(name=name).union(other_dataset.get_segment_data(name=name))
        values = column(name)
        finite = F.when(~(F.isnan(values) | (values == lit(math.inf)) | (values == lit(-math.inf))), values)
        spread, low, high = both.select(F.stddev_pop(finite), spark_min(finite), spark_max(finite)).first()
        if low is None:
            return None
        return float(spread), float(low), float(high)

    def get_feature_categories(
        self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""
    ) -> Tuple[Any, ...]:
        distinct = self._distinct_values(name, dataset_segment, mask)
        values = [row[0] for row in distinct.collect()]
        if name in float_columns(distinct):
            # A float column's missing value reads NaN, as the column's values do once collected.
            values = [math.nan if value is None else value for value in values]
        return _sorted_categories(values)

    def all_identical(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> bool:
        return len(self._distinct_values(name, dataset_segment, mask).limit(2).collect()) == 1

    def median(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> Number:
        found = self._aggregate(lambda values: F.percentile_approx(values, [0.5], 10000).alias("median"),
                                name, dataset_segment, mask)
        return math.nan if found is None else found[0]

    def mean(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> Number:
        found = self._aggregate(lambda values: spark_mean(values).alias("mean"), name, dataset_segment, mask)
        return math.nan if found is None else found

    def quantiles(
        self,
        name: str,
        quantile_vals: List[float],
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> List[Number]:
        fractions = list(quantile_vals)
        found = self._aggregate(lambda values: F.percentile_approx(values, fractions, QUANTILE_ACCURACY).alias("quantiles"),
                                name, dataset_segment, mask)
        return [math.nan] * len(quantile_vals) if found is None else list(found)

    # ------------------------------------------------------------------ row-violation checks

    def _checked_ids(self, ids: Optional[Sequence[str]]) -> Sequence[str]:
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
        for checked in (gt_feature, lt_feature):
            if checked not in self.all_feature_names and checked != self.target_name:
                raise ValueError(f"Feature or target {checked} does not exist.")
        ids = self._checked_ids(ids)
        include_columns = ["order_violation_id", lt_feature, gt_feature, *ids]
        if not len(ids):
            ids = sorted(set(self.all_feature_names) - {lt_feature, gt_feature})
        lower, greater = column(lt_feature), column(gt_feature)
        broken = lower > greater
        # A NaN is no number to order, as a null is not (Spark ranks NaN above everything).
        float_names = float_columns(self._all_data)
        for name, values in ((lt_feature, lower), (gt_feature, greater)):
            if name in float_names:
                broken = broken & ~F.isnan(values)
        violations = (
            self._all_data.withColumn("order_violation_id", _record_id(self._all_data, ids))
            .where(broken)
            .select(*(column(c) for c in include_columns))
        )
        return violations.toPandas().iterrows()

    def check_duplicate_row_violations(
        self,
        duplicate_features_subset: Optional[Tuple[str, ...]] = None,
        ids: Optional[Tuple[str, ...]] = None,
    ) -> Iterable:
        ids = self._checked_ids(ids)
        if duplicate_features_subset is not None:
            compared = sorted(set(duplicate_features_subset))
        else:
            compared = sorted(set(self.all_feature_names) - set(ids))
        if not compared:
            raise ValueError("No key columns given for the duplicate-row check.")
        if not len(ids):
            ids = sorted(set(self.all_feature_names) - set(compared))
        keys = [column(c) for c in compared]
        # Rows whose compared values occur more than once, all copies; a missing value
        # (null, or NaN in a float column) in a compared column makes a row nobody's
        # duplicate (Spark's grouping takes NaN as equal to NaN).
        copies = spark_count(lit(1)).over(Window.partitionBy(*keys))
        float_names = float_columns(self._all_data)
        complete = F.lit(True)
        for name, key in zip(compared, keys):
            complete = complete & key.isNotNull()
            if name in float_names:
                complete = complete & ~F.isnan(key)
        flag = _free_name("is_duplicate", self._all_data.columns)
        # The features, and the target where it is compared too (as the duplicate-row scan does).
        kept = list(self.all_feature_names)
        if self.target_name in compared and self.target_name not in kept:
            kept.append(self.target_name)
        duplicates = (
            self._select(self._all_data, kept).withColumn(flag, copies)
            .filter(complete & (column(flag) > 1))
            .select(*(column(c) for c in kept))
            .orderBy(*(key.asc() for key in keys))
            .withColumn("duplicate_record_id", _record_id(self._all_data, ids))
        )
        return duplicates.toPandas().iterrows()

    def check_missing_ids(self, id_feature: str, primary_ids: Optional[List[str]] = None) -> Iterable:
        if primary_ids is None:
            primary_ids = sorted(set(self.id_feature_names) - {id_feature})
        if not len(primary_ids):
            primary_ids = sorted(set(self.all_feature_names) - {id_feature})
        missing = self.all_features.filter(present_values(self._all_data, id_feature).isNull()).withColumn(
            "missing_record_id", _record_id(self._all_data, primary_ids)
        )
        return missing.toPandas().iterrows()

    # ------------------------------------------------------------------ metric calculation data

    def get_metric_calculation_params(self, mask: str = "") -> Tuple:
        names = list(self._non_id_date_features) + [self.target_name]
        if self.has_predictions:
            names.append(self.prediction_name)
        frame = self._validation_data
        if mask != "":
            frame = apply_condition(frame, mask)
        return self._select(frame, names), self.prediction_name, self.target_name, None


def _extremes_of(mine: DataFrame, theirs: DataFrame, names: Sequence[str],
                 numbers_only: bool) -> Dict[str, Optional[Tuple[Any, Any, Any, Any, Any]]]:
    """Per column of ``names``: the population standard deviation of its present values over both frames, the
    first frame's maximum, the second's, the first's minimum and the second's, in one job; None for a column
    the frames hold in different types (the extremes would come back in the type both widen to) and, with
    ``numbers_only``, for one not of a number type.  Instants and spans (`tick_count`) answer over the whole
    nanoseconds they name, as the drift measures bin them: the extremes of their pandas twins' nanoseconds."""
    names = list(dict.fromkeys(names))
    ticks = {name: tick_count(mine.schema[name].dataType, quote_identifier(name)) for name in names}
    alike = [name for name in names if mine.schema[name].dataType == theirs.schema[name].dataType and (
        not numbers_only or mine.schema[name].dataType.typeName() in NUMERIC_TYPE_NAMES
        or ticks[name] is not None)]
    found: Dict[str, Optional[Tuple[Any, Any, Any, Any, Any]]] = {name: None for name in names}
    if not alike:
        return found
    side = _free_name("__side", alike)
    both = mine.select(*(column(name) for name in alike), lit(0).alias(side)).union(
        theirs.select(*(column(name) for name in alike), lit(1).alias(side)))
    ours = col(side) == lit(0)
    aggregates = []
    for name in alike:
        values = present_values(both, name) if ticks[name] is None else F.expr(ticks[name][0])
        aggregates += [spark_std(values), spark_max(F.when(ours, values)), spark_max(F.when(~ours, values)),
                       spark_min(F.when(ours, values)), spark_min(F.when(~ours, values))]
    row = both.select(*aggregates).first()
    for place, name in enumerate(alike):
        held = tuple(row[place * 5:place * 5 + 5])
        if ticks[name] is not None:
            nanoseconds = ticks[name][1]
            held = (None if held[0] is None else held[0] * nanoseconds,
                    *(None if value is None else int(value) * nanoseconds for value in held[1:]))
        found[name] = held
    _exact_count_spreads(both, ticks, found)
    return found


def _exact_count_spreads(both: DataFrame, ticks: Dict[str, Any], found: Dict[str, Any]) -> None:
    """Replace in ``found`` the spread of each whole count (`tick_count`: an integer, an instant, a span) with
    a value past 2**53 by the spread of its exact offsets from the smallest, as the pandas datasets spread
    such integers: through a double, 2**60 + 1 and 2**60 + 3 are one number and their spread is lost.  One
    more job, for such columns alone."""
    lows = {}
    for name, held in found.items():
        if held is None or ticks.get(name) is None or held[3] is None and held[4] is None:
            continue
        nanoseconds = ticks[name][1]
        counts = [value // nanoseconds for value in held[1:] if value is not None]
        if max(abs(count) for count in counts) > FLOAT_INTEGER_LIMIT:
            lows[name] = min(value for value in held[3:] if value is not None) // nanoseconds
    if not lows:
        return
    spreads = both.select(*(
        spark_std((F.expr(ticks[name][0]).cast("decimal(20,0)") - F.lit(Decimal(low))).cast("double"))
        for name, low in lows.items())).first()
    for name, spread in zip(lows, spreads):
        found[name] = (None if spread is None else spread * ticks[name][1], *found[name][1:])
