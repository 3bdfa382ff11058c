"""`SimpleSparkDatasetBuilder`, the fluent builder and factories of a `SimpleSparkDataset`, and `SparkDatasetError`.

Analysts build their Spark datasets here, fluently or in one call from one frame (split at
random) or three split frames; `dataset` and `datasets` take missing arguments from the
"dataset" section of the analysis configuration and publish the new dataset's creation.
The bias builder derives from this one.
"""

from __future__ import annotations

import logging
from typing import Any, Callable, List, Optional, Sequence, Tuple

import pyspark.sql.functions as F
from pyspark.sql.dataframe import DataFrame
from pyspark.sql.types import StringType

from vexo_lanthor.core.config import use_config_for_missing_args, use_config_section_for_missing_args
from vexo_lanthor.core.datasets.simple_dataset import SimpleDataset
from vexo_lanthor.core.datasets.utils import ensure_mutual_exclusion
from vexo_lanthor.core.db.events import Events, handle_event
from vexo_lanthor.spark._columns import column, quote_identifier
from vexo_lanthor.spark.datasets.simple_spark_dataset import SimpleSparkDataset
from vexo_lanthor.spark.datasets.base_spark_dataset import (
    braced_set_text,
    holding_frames,
    release_frames,
    release_when_dropped,
)
from vexo_lanthor.spark.datasets.utils import guess_cont_cat_col as spark_guess_cont_cat_col

__all__ = ["SimpleSparkDatasetBuilder", "SparkDatasetError"]

logger = logging.getLogger(__name__)

SPLITS = ("training", "validation", "testing")
SAME_AS_LABEL = "The prediction column cannot be the same as the target/label column"


class SparkDatasetError(Exception):
    """Base class for dataset errors"""


def built_and_published(abuilder: "SimpleSparkDatasetBuilder", register_creation: bool) -> Any:
    """The builder's dataset, its creation published (synchronously, so the store sees this call's arguments)."""
    adataset = abuilder.build()
    if register_creation:
        handle_event(Events.DATASET_CREATED, adataset)
    return adataset


def built_on_drawn_splits(abuilder: "SimpleSparkDatasetBuilder", make: Callable[[], Any]) -> Any:
    """The dataset ``make`` builds once the builder has split its data; it frees the splits the builder
    drew (and cached) for it when it is dropped, and a failed build frees them at once.
    """
    # The splits are drawn and cached, and registered, before a dropped dataset's release can look.
    with holding_frames():
        try:
            abuilder._split_and_check()
            adataset = make()
        except BaseException:
            release_frames(*abuilder.__dict__.pop("_drawn_splits", ()))
            raise
        drawn = abuilder.__dict__.pop("_drawn_splits", None)
        if drawn:
            release_when_dropped(adataset, *drawn)
    return adataset


def _features_of_no_kind(feature_names: Sequence[str], *kinds: Sequence[str]) -> List[str]:
    """The feature names, once each and in their order, that are in none of ``kinds``."""
    taken = set().union(*kinds)
    return [name for name in dict.fromkeys(feature_names) if name not in taken]


def target_of(columns: Sequence[str], target_feature: Optional[str], empty_is_a_name: bool) -> str:
    """The target column: ``target_feature`` when named (it must be a column), else the last column.

    ``empty_is_a_name``: whether the empty text names a column (and so fails the test)
    or, like no value, asks for the last column.
    """
    named = target_feature is not None and (empty_is_a_name or target_feature != "")
    if named:
        if target_feature not in columns:
            raise SparkDatasetError(f"Target feature {target_feature} not present in dataframe.")
        return target_feature
    if not len(columns):
        raise SparkDatasetError("The dataframe has no columns.")
    return columns[-1]


def _check_prediction(columns: Sequence[str], target: str, prediction_feature: Optional[str]) -> None:
    if prediction_feature is None:
        return
    if prediction_feature not in columns:
        raise ValueError(f"Prediction feature {prediction_feature} not present in dataframe.")
    if prediction_feature == target:
        raise SparkDatasetError(SAME_AS_LABEL)


# Text that spells a number as the pandas builder's reading (`pandas.to_numeric`) takes it: digits with a sign, a
# point and an exponent, padded by blanks, or an infinity or NaN; whole numbers become integers.
_NUMBER_TEXT = r"^\s*[+-]?((\d+\.?\d*|\.\d+)([eE][+-]?\d+)?|[iI][nN][fF]([iI][nN][iI][tT][yY])?|[nN][aA][nN])\s*$"
_WHOLE_NUMBER_TEXT = r"^\s*[+-]?\d+\s*$"


def numbers_from_text(frames: Sequence[DataFrame], kept: Sequence[str] = ()) -> list[DataFrame]:
    """``frames`` (the splits of one dataset, of one schema) with each text column whose present values all spell
    numbers read as those numbers, as the pandas builder reads the same text: a ``LongType`` where every value is
    a whole number a long holds, else a ``DoubleType``.  ``kept``: columns left as given (identifiers: "007" is
    no number).  A column without a present value stays text.  One job over the frames together."""
    texts = [field.name for field in frames[0].schema.fields
             if isinstance(field.dataType, StringType) and field.name not in set(kept)]
    if not texts:
        return list(frames)
    data = frames[0]
    for frame in frames[1:]:
        data = data.union(frame)
    aggregates = []
    for name in texts:
        value = column(name)
        aggregates += [F.count(value), F.count(F.when(value.rlike(_NUMBER_TEXT), 1)),
                       F.count(F.when(value.rlike(_WHOLE_NUMBER_TEXT) & F.expr(f"try_cast({quote_identifier(name)} AS BIGINT)")
                                      .isNotNull(), 1))]
    counted = data.select(*aggregates).first()
    kinds = {}
    for position, name in enumerate(texts):
        present, numbers, whole = counted[3 * position: 3 * position + 3]
        if present and numbers == present:
            kinds[name] = "bigint" if whole == present else "double"
    if not kinds:
        return list(frames)
    return [frame.select(*(F.trim(column(name)).cast(kinds[name]).alias(name) if name in kinds else column(name)
                           for name in frame.columns)) for frame in frames]


def _feature_kinds(
    frame: DataFrame,
    target: str,
    prediction: Optional[str],
    cat_features: Optional[List[str]],
    cont_features: Optional[List[str]],
    id_features: Optional[List[str]],
    date_features: Optional[List[str]],
) -> Tuple[List[str], bool]:
    """(the categorical features for the builder, whether the target is categorical).

    A given ``cat_features`` loses only the target (a prediction it names stays, and the
    builder refuses it as no feature). Otherwise the list is guessed from the whole
    frame, or is every column not in ``cont_features`` (frame order), less the target and
    the prediction. Id and date features leave it, which sorts it. The target's kind
    comes from the caller's list when it names the target, else from a guess on the
    target column, taken from the whole-frame guess when that one runs anyway.
    """
    guessed: Optional[List[str]] = None
    if cat_features is None and cont_features is None:
        guessed = spark_guess_cont_cat_col(frame)[0]
    categorical = list(cat_features) if cat_features is not None else []
    if target in categorical:
        categorical.remove(target)
        target_categorical = True
    elif guessed is not None:
        target_categorical = target in guessed
    else:
        target_categorical = len(spark_guess_cont_cat_col(frame.select(column(target)))[0]) > 0
    outcomes = {target, prediction}
    if guessed is not None:
        categorical = [name for name in guessed if name not in outcomes]
    elif cat_features is None:
        continuous = set(cont_features)
        categorical = [name for name in dict.fromkeys(frame.columns) if name not in continuous | outcomes]
    if id_features is not None:
        categorical = sorted(set(categorical) - set(id_features))
    if date_features is not None:
        categorical = sorted(set(categorical) - set(date_features))
    return categorical, target_categorical


class SimpleSparkDatasetBuilder:
    """A builder for the SimpleSparkDataset class"""

    feature_data: Optional[DataFrame]
    name: str
    training_data: Optional[DataFrame]
    validation_data: Optional[DataFrame]
    test_data: Optional[DataFrame]
    feature_names: List[str]
    categorical_features: List[str]
    continuous_features: List[str]
    date_features: List[str]
    id_features: List[str]
    target_name: str
    prediction_name: Optional[str]
    target_categorical: bool
    splits: Sequence[float]
    random_seed: Optional[int]

    def __init__(self):
        # Unset until add_train_test_valid_splits: `reset` leaves the seed alone.
        self.random_seed = None
        self.reset()

    def reset(self) -> "SimpleSparkDatasetBuilder":
        """Reset the builder; the seed of the random split stays."""
        self.feature_data = None
        self.name = ""
        self.training_data = None
        self.validation_data = None
        self.test_data = None
        self.feature_names = []
        self.categorical_features = []
        self.continuous_features = []
        self.date_features = []
        self.id_features = []
        self.target_name = ""
        self.prediction_name = None
        self.target_categorical = True
        self.splits = ()
        return self

    # ------------------------------------------------------------------ plain setters

    def add_name(self, dataset_name: str) -> "SimpleSparkDatasetBuilder":
        self.name = dataset_name
        return self

    def add_target_name(self, target_name: str) -> "SimpleSparkDatasetBuilder":
        self.target_name = target_name
        return self

    def add_prediction_name(self, prediction_name: str) -> "SimpleSparkDatasetBuilder":
        self.prediction_name = prediction_name
        return self

    def add_feature_names(self, feature_names: List[str]) -> "SimpleSparkDatasetBuilder":
        """Adds the names of the predictor columns, in column order; the kind lists stay as they are."""
        self.feature_names = feature_names
        return self

    def add_feature_training_data(self, training_data: DataFrame) -> "SimpleSparkDatasetBuilder":
        self.training_data = training_data
        return self

    def add_feature_validation_data(self, validation_data: DataFrame) -> "SimpleSparkDatasetBuilder":
        self.validation_data = validation_data
        return self

    def add_feature_test_data(self, test_data: DataFrame) -> "SimpleSparkDatasetBuilder":
        self.test_data = test_data
        return self

    def add_feature_data(self, feature_data: DataFrame) -> "SimpleSparkDatasetBuilder":
        """Adds all rows (features, target and prediction columns), to be split at random by `build`."""
        self.feature_data = feature_data
        return self

    def add_train_test_valid_splits(
        self, train_valid_test_splits: Sequence[float] = (0.6, 0.2, 0.2), random_seed: int = 2
    ) -> "SimpleSparkDatasetBuilder":
        """Adds the training, validation and testing weights and the seed of the random split.

        Weights that do not add up to exactly 1 are divided by their sum.
        """
        split_sum = 0
        for weight in train_valid_test_splits:
            split_sum += weight
        if split_sum != 1.0:
            splits = tuple(weight / split_sum for weight in train_valid_test_splits)
        else:
            splits = train_valid_test_splits
        self.splits = splits
        self.random_seed = random_seed
        return self

    # ------------------------------------------------------------------ feature kinds

    def _checked_names(self, names: Sequence[str]) -> Sequence[str]:
        known = set(self.feature_names)
        missing = [name for name in names if name not in known]
        if missing:
            raise SparkDatasetError(f"The features {braced_set_text(missing)} are not in the set")
        return names

    def add_continuous_features(self, continuous_features: List[str]) -> "SimpleSparkDatasetBuilder":
        """Makes these features continuous and every other one that is not an id or date feature categorical."""
        names = self._checked_names(continuous_features)
        self.continuous_features[:] = dict.fromkeys(names)
        ensure_mutual_exclusion(
            self.continuous_features, [self.categorical_features, self.id_features, self.date_features]
        )
        self.categorical_features[:] = _features_of_no_kind(
            self.feature_names, self.continuous_features, self.id_features, self.date_features
        )
        return self

    def add_categorical_features(self, categorical_features: List[str]) -> "SimpleSparkDatasetBuilder":
        """Makes these features categorical and every other one that is not an id or date feature continuous."""
        names = self._checked_names(categorical_features)
        self.categorical_features[:] = names
        ensure_mutual_exclusion(
            self.categorical_features, [self.continuous_features, self.id_features, self.date_features]
        )
        self.continuous_features[:] = _features_of_no_kind(
            self.feature_names, self.categorical_features, self.id_features, self.date_features
        )
        return self

    def add_id_features(self, id_features: List[str]) -> "SimpleSparkDatasetBuilder":
        names = self._checked_names(id_features)
        self.id_features[:] = names
        ensure_mutual_exclusion(self.id_features, [self.continuous_features, self.categorical_features,
                                                   self.date_features])
        return self

    def add_date_features(self, date_features: List[str]) -> "SimpleSparkDatasetBuilder":
        names = self._checked_names(date_features)
        self.date_features[:] = names
        ensure_mutual_exclusion(self.date_features, [self.continuous_features, self.categorical_features,
                                                     self.id_features])
        return self

    def set_categorical_target(self) -> "SimpleSparkDatasetBuilder":
        self.target_categorical = True
        return self

    def set_continuous_target(self) -> "SimpleSparkDatasetBuilder":
        self.target_categorical = False
        return self

    # ------------------------------------------------------------------ assembly

    def _split_and_check(self) -> None:
        """Split the feature data at random when weights are set, then require a split with rows.

        The three drawn frames replace the split fields only once there are exactly three.
        The presence test asks each split in turn whether it is empty (no row is
        collected) and stops at the first that is not.
        """
        if len(self.splits) > 0 and self.feature_data is not None:
            # Each drawn split is planned as a read and a sort of the whole source, which every
            # job on it (a count, a checksum, the validation rows of a metric) would repeat:
            # kept in Spark's cache, a job on one split costs what a job on all rows does.
            drawn = self.feature_data.randomSplit(self.splits, self.random_seed)
            self._drawn_splits = [split.persist() for split in drawn]
            self.training_data, self.validation_data, self.test_data = drawn
        for frame in (self.training_data, self.validation_data, self.test_data):
            if frame is not None and not frame.isEmpty():
                return
        raise SparkDatasetError("No training, test or validation data provided.")

    def build(self) -> SimpleDataset:
        """Builds and returns a new SimpleSparkDataset from the data and names passed to the builder."""
        return built_on_drawn_splits(self, lambda: SimpleSparkDataset(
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
            name=self.name,
        ))

    # ------------------------------------------------------------------ factories

    @classmethod
    def from_spark_dataframe(
        cls,
        spark_df: DataFrame,
        splits: Sequence[float] = (0.6, 0.2, 0.2),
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
    ) -> "SimpleSparkDatasetBuilder":
        """A configured, unbuilt builder of one frame that `build` splits at random.

        The target is ``target_feature`` or, when that is empty, the last column. Neither
        the target nor the prediction column is a feature; the kinds a caller leaves open
        are guessed from the data (Spark jobs) or derived from ``cont_features``.
        """
        columns = spark_df.columns
        target = target_of(columns, target_feature, empty_is_a_name=False)
        _check_prediction(columns, target, prediction_feature)
        spark_df = numbers_from_text([spark_df], id_features or ())[0]
        categorical, target_categorical = _feature_kinds(
            spark_df, target, prediction_feature, cat_features, cont_features, id_features, date_features
        )
        feature_names = [name for name in columns if name != target and name != prediction_feature]
        if date_features is not None and convert_date_cols:
            spark_df = cls.convert_date_columns(
                spark_df, date_features=date_features, convert_date_cols=convert_date_cols,
                datetime_format=datetime_format,
            )
        abuilder = (
            cls()
            .add_feature_names(feature_names)
            .add_target_name(target)
            .add_feature_data(spark_df)
            .add_train_test_valid_splits(splits, random_seed)
            .add_id_features(id_features if id_features is not None else [])
            .add_date_features(date_features if date_features is not None else [])
            .add_categorical_features(categorical)
        )
        if prediction_feature is not None:
            abuilder = abuilder.add_prediction_name(prediction_feature)
        if not target_categorical:
            abuilder = abuilder.set_continuous_target()
        if dataset_name is not None:
            abuilder = abuilder.add_name(dataset_name)
        return abuilder

    @classmethod
    def from_split_spark_dataframes(
        cls,
        training: Optional[DataFrame] = None,
        validation: Optional[DataFrame] = None,
        testing: Optional[DataFrame] = None,
        target_feature: Optional[str] = None,
        prediction_feature: Optional[str] = None,
        cat_features: Optional[List[str]] = None,
        cont_features: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        dataset_name: Optional[str] = None,
    ) -> "SimpleSparkDatasetBuilder":
        """A configured, unbuilt builder of three frames that are the splits already.

        Every given frame has the first given frame's column names (validation and
        testing are put into its column order); a split not given becomes an empty frame
        with its columns, made by its session. The target defaults to the training
        frame's last column; kinds are guessed over the three frames together.
        """
        frames = {split: frame for split, frame in zip(SPLITS, (training, validation, testing)) if frame is not None}
        reference: Optional[DataFrame] = None
        for split, frame in frames.items():
            if len(set(frame.columns)) != len(frame.columns):
                raise SparkDatasetError(f"Duplicate columns in {split} dataframe.")
            if reference is not None and set(frame.columns) != set(reference.columns):
                raise SparkDatasetError(f"{split.capitalize()} dataframe contains columns not in training dataframe")
            if reference is None:
                reference = frame
        if reference is None:
            raise SparkDatasetError("No training, test or validation data provided.")
        # Spark's union pairs columns by position.
        frames = {
            split: frame if frame.columns == reference.columns
            else frame.select(*(column(name) for name in reference.columns))
            for split, frame in frames.items()
        }
        for split in SPLITS:
            if split not in frames:
                # No rows of the reference frame: a split that reads nothing beyond what the reference reads,
                # so a dataset of the user's persisted frame keeps no second copy of its rows.
                frames[split] = reference.limit(0)
        training, validation, testing = numbers_from_text([frames[split] for split in SPLITS], id_features or ())
        data = training.union(validation).union(testing)

        columns = data.columns
        target = target_of(columns, target_feature, empty_is_a_name=True)
        _check_prediction(columns, target, prediction_feature)
        categorical, target_categorical = _feature_kinds(
            data, target, prediction_feature, cat_features, cont_features, id_features, date_features
        )
        feature_names = [name for name in columns if name != target and name != prediction_feature]
        if date_features is not None and convert_date_cols:
            convert = dict(date_features=date_features, convert_date_cols=convert_date_cols,
                           datetime_format=datetime_format)
            training = cls.convert_date_columns(training, **convert)
            testing = cls.convert_date_columns(testing, **convert)
            validation = cls.convert_date_columns(validation, **convert)
        abuilder = (
            cls()
            .add_feature_names(feature_names)
            .add_target_name(target)
            .add_prediction_name(prediction_feature)
            .add_feature_training_data(training)
            .add_feature_validation_data(validation)
            .add_feature_test_data(testing)
            .add_id_features(id_features if id_features is not None else [])
            .add_date_features(date_features if date_features is not None else [])
            .add_categorical_features(categorical)
        )
        if not target_categorical:
            abuilder = abuilder.set_continuous_target()
        if dataset_name is not None:
            abuilder = abuilder.add_name(dataset_name)
        return abuilder

    @staticmethod
    def convert_date_columns(
        df: DataFrame,
        date_features: Optional[List[str]],
        convert_date_cols: bool = False,
        datetime_format: str = "",
    ) -> DataFrame:
        """``df`` with its columns named in ``date_features`` turned into timestamps, when ``convert_date_cols``.

        ``datetime_format`` is a Spark datetime pattern; the empty text means Spark's own
        parsing. Under ANSI arithmetic an unreadable text would fail the first job that
        reads the column, so text is read leniently: a value that cannot be read becomes
        missing, and one job counts them, one warning per column that lost any. Names
        that are not columns of ``df`` are ignored.
        """
        if not convert_date_cols or not date_features:
            return df
        wanted = set(date_features)
        converted = df
        lost_counts: List[Tuple[str, Any]] = []
        for field in df.schema.fields:
            if field.name not in wanted:
                continue
            source = column(field.name)
            if isinstance(field.dataType, StringType):
                value = (F.try_to_timestamp(source, F.lit(datetime_format)) if datetime_format
                         else F.try_to_timestamp(source))
                lost_counts.append((field.name, F.count(F.when(source.isNotNull() & value.isNull(), 1))))
            else:
                value = F.to_timestamp(source, datetime_format) if datetime_format else F.to_timestamp(source)
            converted = converted.withColumn(field.name, value)
        if lost_counts:
            counts = df.select(*(count for _, count in lost_counts)).first()
            for (name, _), lost in zip(lost_counts, counts):
                if lost:
                    logger.warning("%d values of the date column %r could not be read as dates and are missing.",
                                   lost, name)
        return converted

    @classmethod
    @use_config_for_missing_args
    def dataset(
        cls,
        features: DataFrame,
        target: Optional[Any] = None,
        label: Optional[str] = None,
        prediction: Optional[str] = None,
        cat_col: Optional[List[str]] = None,
        cont_col: Optional[List[str]] = None,
        id_col: Optional[List[str]] = None,
        date_col: Optional[List[str]] = None,
        train_valid_test_splits: Sequence[float] = (0.8, 0.2, 0.0),
        random_seed: int = 2,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        name: Optional[str] = None,
        register_creation: bool = True,
    ) -> SimpleDataset:
        """A dataset of one frame (features, target, any prediction) split at random; its creation is published."""
        if prediction is not None and prediction == label:
            raise SparkDatasetError(SAME_AS_LABEL)
        if target is not None:
            raise ValueError("For a spark dataset the target should be in the same dataframe as the features")
        abuilder = SimpleSparkDatasetBuilder.from_spark_dataframe(
            spark_df=features,
            splits=train_valid_test_splits,
            target_feature=label,
            prediction_feature=prediction,
            cat_features=cat_col,
            cont_features=cont_col,
            id_features=id_col,
            date_features=date_col,
            random_seed=random_seed,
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
        training_target: Optional[Any] = None,
        validation_features: Optional[DataFrame] = None,
        validation_target: Optional[Any] = None,
        testing_features: Optional[DataFrame] = None,
        testing_target: Optional[Any] = None,
        label: Optional[str] = None,
        prediction: Optional[str] = None,
        cat_col: Optional[List[str]] = None,
        cont_col: Optional[List[str]] = None,
        id_col: Optional[List[str]] = None,
        date_col: Optional[List[str]] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        name: Optional[str] = None,
        register_creation: bool = True,
    ) -> SimpleDataset:
        """A dataset of three split frames (each holding its target column); its creation is published."""
        for split, target in zip(SPLITS, (training_target, validation_target, testing_target)):
            if target is not None:
                raise ValueError(
                    f"For a spark dataset the {split} target should be in the same dataframe as the features")
        if prediction is not None and prediction == label:
            raise SparkDatasetError(SAME_AS_LABEL)
        abuilder = SimpleSparkDatasetBuilder.from_split_spark_dataframes(
            training=training_features,
            validation=validation_features,
            testing=testing_features,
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
        return built_and_published(abuilder, register_creation)
