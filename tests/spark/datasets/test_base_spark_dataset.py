"""The Spark dataset mixin: construction, accessors, feature kinds, statistics, profiles, histograms, row checks."""

import gc
import math
import socket
import threading
import time
import uuid
from datetime import date
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from pyspark.errors import AnalysisException, ParseException
from pyspark.sql import SparkSession

from support.spark_datasets import MinimalSparkDataset
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.datasets.backend import DataBackend
from vexo_lanthor.core.datasets.dataprofile import DatasetType, FeatureType
from vexo_lanthor.core.datasets.pandas.instance_memo import memo_size
from vexo_lanthor.spark.datasets import base_spark_dataset
from vexo_lanthor.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin

TRAIN = pd.DataFrame({
    "x": [1.0, 2.0, 3.0, 4.0, 5.0, None],
    "y": [1, 2, 3, 4, 5, 6],
    "cat": ["b", "a", "b", "c", None, "a"],
    "uid": ["u1", "u2", "u3", "u4", "u5", "u6"],
    "day": [date(2020, 1, d) for d in range(1, 7)],
    "a.b": [0, 1, 0, 1, 0, 1],
    "target": [0, 1, 0, 1, 1, 0],
})
VALID = pd.DataFrame({
    "x": [2.0, 8.0, None], "y": [7, 8, 9], "cat": ["a", "a", "b"], "uid": ["v1", "v2", "v3"],
    "day": [date(2021, 1, d) for d in range(1, 4)], "a.b": [1, 1, 0], "target": [1, 1, 0],
})
TEST = pd.DataFrame({
    "x": [0.5, 1.5, 2.5], "y": [10, 11, 12], "cat": ["c", "c", "a"], "uid": ["t1", "t2", "t3"],
    "day": [date(2022, 1, d) for d in range(1, 4)], "a.b": [0, 0, 0], "target": [0, 0, 1],
})
ALL_ROWS = pd.concat([TRAIN, VALID, TEST], ignore_index=True)
KINDS = dict(
    feature_names=["x", "y", "cat", "uid", "day", "a.b"],
    categorical_features=["cat", "a.b"],
    continuous_features=["x", "y"],
    id_features=["uid"],
    date_features=["day"],
    target_name="target",
)


@pytest.fixture(scope="module")
def frames(spark):
    return {name: spark.createDataFrame(rows) for name, rows in
            (("training_data", TRAIN), ("validation_data", VALID), ("testing_data", TEST))}


@pytest.fixture(scope="module")
def ds(frames):
    return MinimalSparkDataset(**frames, **KINDS, name="main")


@pytest.fixture
def fresh(frames):
    """A dataset of its own, for tests that reassign kinds or watch the caches."""
    return MinimalSparkDataset(**frames, **KINDS)


def values(frame):
    return [row[0] for row in frame.collect()]


# ------------------------------------------------------------------ construction


def with_args(frames, **changes):
    args = {**frames, **KINDS}
    args.update(changes)
    return {k: v for k, v in args.items() if v is not ...}


@pytest.mark.parametrize("changes, message", [
    (dict(feature_names=..., training_data=..., validation_data=..., testing_data=...),
     "No feature names specified."),
    (dict(training_data=..., validation_data=..., testing_data=...), "Expected training, validation or test data."),
    (dict(target_name="zz"), "zz not in training data"),
    # A prediction column named as a feature too leaves one feature name too many.
    (dict(prediction_name="x"), "Expecting 5 feature names but you provided 6."),
    (dict(categorical_features=["cat", "zz"]), 'Categorical feature "zz" not present in features.'),
    (dict(continuous_features=["zz"]), 'Continuous feature" zz" not present in features.'),
    (dict(date_features=["zz"]), 'Date feature" zz" not present in features.'),
    (dict(id_features=["zz"]), 'ID feature" zz" not present in features.'),
    (dict(categorical_features=["cat", "a.b", "y", "x"]), "Features ['y', 'x'] are bothcategorical and continuous."),
    (dict(categorical_features=["cat"]), "Category of features {'a.b'} not specified."),
    (dict(feature_names=["x", "y", "cat", "uid", "day"], categorical_features=["cat"]),
     "Expecting 6 feature names but you provided 5."),
])
def test_construction_refusals(frames, changes, message):
    with pytest.raises(ValueError) as raised:
        MinimalSparkDataset(**with_args(frames, **changes))
    assert str(raised.value) == message


def test_split_refusals_compare_names_and_order(frames, spark):
    reordered = frames["validation_data"].select("y", "x", "cat", "uid", "day", "`a.b`", "target")
    with pytest.raises(ValueError, match="^Expecting 7 features in validationdata but you provided 7.$"):
        MinimalSparkDataset(**with_args(frames, validation_data=reordered))
    with pytest.raises(ValueError, match="^target not in test data$"):
        MinimalSparkDataset(**with_args(frames, testing_data=frames["testing_data"].drop("target")))
    wider = frames["testing_data"].withColumn("extra", frames["testing_data"]["y"])
    with pytest.raises(ValueError, match="^Expecting 7 features in testdata but you provided 8.$"):
        MinimalSparkDataset(**with_args(frames, testing_data=wider))
    with pytest.raises(ValueError, match="^p not in validation data$"):
        MinimalSparkDataset(**with_args(frames, prediction_name="p",
                                        training_data=frames["training_data"].withColumn("p", frames["training_data"]["y"])))


def test_without_an_active_session_nothing_is_built(frames, monkeypatch):
    monkeypatch.setattr(SparkSession, "getActiveSession", classmethod(lambda cls: None))
    with pytest.raises(ValueError, match="^Unable to create spark session.$"):
        MinimalSparkDataset(**frames, **KINDS)


def test_stored_state(frames, ds):
    assert ds.name == "main" and uuid.UUID(ds.id).version == 4
    unnamed = MinimalSparkDataset(**frames, **KINDS)
    assert unnamed.name == unnamed.id != ds.id
    history = [("made", "by test", {})]
    assert MinimalSparkDataset(**frames, **KINDS, history=history).history is history
    assert ds.checksum == {} and ds.overall_checksum == ""
    assert ds.empty_pred.columns == [] and ds.data_backend is DataBackend.SPARK
    assert ds._non_id_date_features == ["x", "y", "cat", "a.b"]
    assert BaseSparkDatasetMixin.spark_numeric_types is ds.spark_numeric_types
    assert ds.spark_numeric_types == ["byte", "short", "integer", "long", "float", "double", "decimal"]


def test_id_and_date_kinds_take_precedence(frames):
    made = MinimalSparkDataset(**with_args(frames, categorical_features=["cat", "a.b", "uid"],
                                           date_features=["day", "uid"]))
    assert made.categorical_features == ("cat", "a.b")
    assert made.id_feature_names == ("uid",) and made.date_feature_names == ("day", "uid")
    assert made._non_id_date_features == ["x", "y", "cat", "a.b"]


def test_missing_splits_are_empty_frames_of_the_given_schema(frames, spark):
    only_validation = MinimalSparkDataset(validation_data=frames["validation_data"],
                                          **{**KINDS, "target_name": None})
    assert only_validation.target_name == "target"  # the last column
    assert only_validation._training_data.columns == frames["validation_data"].columns
    assert only_validation.number_of_samples == 3 and only_validation.number_of_training_samples == 0


def test_an_empty_or_single_partition_validation_split(frames):
    training = frames["training_data"].repartition(3)
    for validation, rows in ((frames["validation_data"].limit(0), 8), (frames["validation_data"].coalesce(1), 11)):
        made = MinimalSparkDataset(**with_args(frames, training_data=training, validation_data=validation))
        # As many partitions as the largest split, never none.
        assert made._all_data.rdd.getNumPartitions() == 3
        assert made.filter_count("`y` > 1") == rows


def test_feature_cap(frames, monkeypatch, capsys):
    monkeypatch.setattr(base_spark_dataset, "MAX_FEATURES", 3)
    made = MinimalSparkDataset(**with_args(frames, prediction_name="a.b", categorical_features=["cat"],
                                           feature_names=["x", "y", "cat", "uid", "day"]))
    assert capsys.readouterr().out == (
        "The training dataset has 5 features\n"
        "The training dataset has more than 3 features.We included only the first 3 features in the dataset\n")
    assert made.all_feature_names == ("x", "y", "cat")
    assert made._training_data.columns == ["x", "y", "cat", "target", "a.b"]
    assert (made.categorical_features, made.continuous_features) == (("cat",), ("x", "y"))
    assert made.id_feature_names == () and made.date_feature_names == ()
    monkeypatch.setattr(base_spark_dataset, "MAX_FEATURES", 5)
    MinimalSparkDataset(**with_args(frames, prediction_name="a.b", categorical_features=["cat"],
                                    feature_names=["x", "y", "cat", "uid", "day"]))
    assert capsys.readouterr().out == ""


# ------------------------------------------------------------------ caches and lifetime


def test_sample_counts_are_remembered_per_dataset(fresh):
    assert fresh.number_of_samples == 12
    assert (fresh.number_of_training_samples, fresh.number_of_validation_samples,
            fresh.number_of_testing_samples) == (6, 3, 3)
    fresh._all_data = fresh._training_data = None  # a second count would fail
    assert fresh.number_of_samples == 12 and fresh.number_of_training_samples == 6


def test_segment_data_and_counts_are_remembered_and_failures_are_not(fresh, monkeypatch):
    first = fresh.get_segment_data(name="x", dataset_segment=DatasetSegment.TRAINING, mask="`y` > 2")
    assert fresh.get_segment_data(name="x", dataset_segment=DatasetSegment.TRAINING, mask="`y` > 2") is first
    assert fresh.get_segment_data(name="x", dataset_segment=DatasetSegment.TRAINING, mask="`y` > 3") is not first
    with pytest.raises(AnalysisException):
        fresh.filter_count("`zz` > 1")
    assert memo_size(fresh, BaseSparkDatasetMixin.filter_count) == 0
    assert fresh.filter_count("`y` > 2") == 10
    monkeypatch.setattr(base_spark_dataset, "apply_condition", None)  # a second run would fail
    assert fresh.filter_count("`y` > 2") == 10


def assert_released(frame):
    # The release is asynchronous, by a thread of ours and on the JVM side: a loaded machine may need a moment.
    for _ in range(600):
        level = frame.storageLevel
        if not level.useMemory and not level.useDisk:
            break
        time.sleep(0.1)
    assert not frame.storageLevel.useMemory and not frame.storageLevel.useDisk


def frames_of_their_own(spark, tag):
    """Splits no other dataset of the session is built from: Spark caches one entry per plan, and a frame
    is let go only when no live dataset holds one of the same plan."""
    return {name: spark.createDataFrame(rows.assign(uid=rows["uid"] + f"-{tag}")) for name, rows in
            (("training_data", TRAIN), ("validation_data", VALID), ("testing_data", TEST))}


def test_a_dropped_dataset_unpersists_its_combined_frame(spark):
    made = MinimalSparkDataset(**frames_of_their_own(spark, "dropped"), **KINDS)
    combined = made._all_data
    assert made.number_of_samples == 12 and combined.storageLevel.useMemory
    del made
    gc.collect()
    assert_released(combined)


def test_a_dropped_dataset_leaves_the_cache_a_live_one_of_the_same_splits_reads(spark):
    splits = frames_of_their_own(spark, "shared")
    kept, dropped = MinimalSparkDataset(**splits, **KINDS), MinimalSparkDataset(**splits, **KINDS)
    combined = dropped._all_data
    del dropped
    gc.collect()
    # The release thread has taken the drop once a later drop of frames of their own is done.
    later = MinimalSparkDataset(**frames_of_their_own(spark, "later"), **KINDS)
    later_combined = later._all_data
    del later
    gc.collect()
    assert_released(later_combined)
    assert combined.storageLevel.useMemory and kept._all_data.storageLevel.useMemory
    assert kept.number_of_samples == 12
    kept_combined = kept._all_data
    del kept
    gc.collect()
    assert_released(kept_combined)


def test_a_dataset_the_collector_drops_within_a_command_leaves_the_command_its_answer(spark, monkeypatch):
    # The collector runs where the interpreter lets it, which may be after a Py4J command is
    # sent and before its answer is read: a release sent then on this thread's connection
    # would take the command's answer and leave it the release's.
    dropped = MinimalSparkDataset(**frames_of_their_own(spark, "collected"), **KINDS)
    combined = dropped._all_data
    dropped.self = dropped  # only the collector frees it
    sendall = socket.socket.sendall
    armed = [True]
    this_thread = threading.get_ident()

    def collecting_once_sent(connection, data, *args):
        sent = sendall(connection, data, *args)
        # Only this thread's command: the release thread may be sending meanwhile.
        if armed and threading.get_ident() == this_thread:
            armed.clear()
            gc.collect()
        return sent

    gc.disable()
    try:
        del dropped
        monkeypatch.setattr(socket.socket, "sendall", collecting_once_sent)
        time_zone = spark.conf.get("spark.sql.session.timeZone")
        monkeypatch.undo()
    finally:
        gc.enable()
    assert not armed and time_zone == "UTC"
    assert SparkSession.getActiveSession() is not None
    assert_released(combined)


# ------------------------------------------------------------------ accessors


def test_feature_reads(ds):
    assert values(ds.feature("y")) == ALL_ROWS["y"].tolist()
    assert values(ds.feature("y", "")) == ALL_ROWS["y"].tolist()
    assert values(ds.feature_training("y")) == TRAIN["y"].tolist()
    assert values(ds.feature("x", "`y` > 3")) == [4.0, 5.0, None, 2.0, 8.0, None, 0.5, 1.5, 2.5]
    assert values(ds.feature_testing("a.b", "y >= 11")) == [0, 0]


@pytest.mark.parametrize("call, error, message", [
    (lambda d: d.feature("x", "`zz` > 3"), ValueError, 'Problem with mask "`zz` > 3" for feature "x"'),
    (lambda d: d.feature("zz", "`y` > 3"), ValueError, 'Problem with mask "`y` > 3" for feature "zz"'),
    (lambda d: d.feature("zz"), AnalysisException, None),
    (lambda d: d.feature_training("x", "y >"), ParseException, None),
])
def test_feature_read_errors(ds, call, error, message):
    with pytest.raises(error) as raised:
        call(ds)
    if message is not None:
        assert str(raised.value) == message


def test_column_selections_and_counts(ds):
    assert ds.all_features.columns == ["x", "y", "cat", "uid", "day", "a.b"]
    assert ds.features.columns == ds.features_validation.columns == ["x", "y", "cat", "a.b"]
    assert ds.id_features_testing.columns == ["uid"] and ds.date_features.columns == ["day"]
    assert ds.target.columns == ["target"] and values(ds.target_testing) == TEST["target"].tolist()
    assert (ds.number_of_features, ds.number_of_id_features, ds.number_of_date_features) == (4, 1, 1)
    assert ds.number_of_samples == 12
    assert ds.to_dataframe()["y"].tolist() == ALL_ROWS["y"].tolist()


def test_predictions(frames, ds):
    assert not ds.has_predictions and ds.prediction_name is None
    assert ds.prediction is ds.empty_pred and ds.prediction_training is ds.empty_pred
    assert ds.prediction_categorical == ds.target_categorical == ds.is_target_categorical() is True
    assert ds.is_target_continuous() is False
    predicted = MinimalSparkDataset(**with_args(frames, prediction_name="a.b", target_categorical=False,
                                                feature_names=["x", "y", "cat", "uid", "day"],
                                                categorical_features=["cat"]))
    assert predicted.get_restricted_features() == ("target", "a.b")
    assert predicted.prediction_training.columns == ["a.b"]
    assert predicted.prediction_training.count() == predicted.number_of_training_samples == 6
    assert predicted.prediction_categorical is True and predicted.target_categorical is False
    assert predicted.get_metric_calculation_params()[0].columns == ["x", "y", "cat", "target", "a.b"]


def test_kind_tests(ds, spark):
    assert [ds.is_numerical(n) for n in ("x", "y", "cat", "day", "zz")] == [True, True, False, False, None]
    decimals = spark.createDataFrame(TRAIN).selectExpr("CAST(x AS DECIMAL(5, 1)) AS x", "target")
    assert MinimalSparkDataset(training_data=decimals, feature_names=["x"], continuous_features=["x"]).is_numerical("x")
    assert ds.is_id_feature("uid") and ds.is_date_feature("day") and not ds.is_date_feature("uid")
    assert ds.is_categorical_feature("a.b") and ds.is_continuous_feature("x") and not ds.is_continuous_feature("cat")


# ------------------------------------------------------------------ feature kinds and names


def test_names_views(ds):
    assert ds.all_feature_names == ("x", "y", "cat", "uid", "day", "a.b")
    assert ds.feature_names == ("x", "y", "cat", "a.b")
    assert ds.get_restricted_features() == ("target",)
    assert ds.categorical_features == ("cat", "a.b") and ds.continuous_features == ("x", "y")


@pytest.mark.parametrize("setter, value, categorical, continuous, ids, dates", [
    ("categorical_features", ["y", "cat", "target"], ("y", "cat"), ("x", "a.b"), ("uid",), ("day",)),
    ("categorical_features", [], (), ("x", "y", "cat", "a.b"), ("uid",), ("day",)),
    ("continuous_features", ["x", "x"], ("y", "cat", "a.b"), ("x",), ("uid",), ("day",)),
    ("categorical_features", ["uid", "cat"], ("cat", "uid"), ("x", "y", "a.b"), (), ("day",)),
    ("continuous_features", ["day", "y"], ("x", "cat", "a.b"), ("y", "day"), ("uid",), ()),
])
def test_kind_setters(fresh, setter, value, categorical, continuous, ids, dates):
    setattr(fresh, setter, value)
    assert (fresh.categorical_features, fresh.continuous_features) == (categorical, continuous)
    assert (fresh.id_feature_names, fresh.date_feature_names) == (ids, dates)
    assert set(fresh.feature_names) == set(categorical) | set(continuous)


def test_kind_setter_refuses_unknown_names_and_changes_nothing(fresh):
    with pytest.raises(ValueError, match=r"^Feature\(s\) \{'zz'\} not in dataset features.$"):
        fresh.continuous_features = ["x", "zz", "cat"]
    assert fresh.categorical_features == ("cat", "a.b") and fresh.continuous_features == ("x", "y")
    with pytest.raises(AttributeError):
        fresh.number_of_samples = 3


# ------------------------------------------------------------------ segment data and statistics


def test_segment_data(ds):
    validation = ds.get_segment_data(name="x", dataset_segment=DatasetSegment.VALIDATION, mask="`y` >= 8")
    assert values(validation) == values(ds.feature_validation("x", "`y` >= 8")) == [8.0, None]
    assert values(ds.get_segment_data(name="target", dataset_segment=DatasetSegment.TESTING)) == [0, 0, 1]
    assert values(ds.get_segment_data(name="target", mask="`y` > 9")) == [0, 0, 1]
    assert values(ds.get_segment_data(name="y", dataset_segment=None)) == ALL_ROWS["y"].tolist()


@pytest.mark.parametrize("condition, segment, expected", [
    ("", DatasetSegment.TRAINING, 6),
    ("", DatasetSegment.ALL, 12),
    ("`y` > 100", DatasetSegment.VALIDATION, 0),
    ("`x` <= 2", DatasetSegment.ALL, 5),
    ("not `x` <= 2", DatasetSegment.ALL, 7),      # the missing x are selected under not
    ("`cat` == 'a' and `a.b` == 1", DatasetSegment.ALL, 4),
    ("cat = 'a' AND x > 1", DatasetSegment.TRAINING, 1),
])
def test_filter_count(ds, condition, segment, expected):
    assert ds.filter_count(condition, segment) == expected


def test_statistics(ds):
    training = DatasetSegment.TRAINING
    assert ds.median("y", training, "`y` <= 5") == 3 and ds.median("y", training, "`y` <= 4") == 2
    assert ds.mean("y", training) == 3.5
    assert ds.quantiles("y", [0.25, 0.5, 0.75]) == [3, 6, 9]
    assert (ds.feature_min("x", training), ds.feature_max("x", training)) == (1.0, 5.0)
    assert ds.feature_max("day") == date(2022, 1, 3)
    assert ds.feature_min("x", mask="`y` > 100") is None


def test_statistics_of_a_column_without_values(ds):
    assert math.isnan(ds.mean("x", mask="x IS NULL")) and math.isnan(ds.median("x", mask="x IS NULL"))
    quantiles = ds.quantiles("x", [0.1, 0.9], mask="`y` > 100")
    assert len(quantiles) == 2 and all(math.isnan(q) for q in quantiles)


def test_combined_deviation(ds):
    doubled = pd.concat([ALL_ROWS["x"], ALL_ROWS["x"]]).dropna()
    assert ds.feature_combined_std(ds, "x") == pytest.approx(np.std(doubled, ddof=0))
    with pytest.raises(ValueError, match="^Incompatible dataset backends$"):
        ds.feature_combined_std(SimpleNamespace(data_backend=DataBackend.PANDAS), "x")


def test_categories_and_single_values(ds):
    assert ds.get_feature_categories("cat", DatasetSegment.TRAINING) == ("a", "b", "c", None)
    assert ds.get_feature_categories("a.b") == (0, 1)
    assert ds.get_feature_categories("cat", mask="`y` > 100") == ()
    assert ds.all_identical("a.b", mask="`y` <= 1") is True
    assert ds.all_identical("a.b") is False and ds.all_identical("a.b", mask="`y` > 100") is False


def test_metric_calculation_params(ds):
    frame, prediction, target, excluded = ds.get_metric_calculation_params()
    assert frame.columns == ["x", "y", "cat", "a.b", "target"] and frame.count() == 3
    assert (prediction, target, excluded) == (None, "target", None)
    assert values(ds.get_metric_calculation_params("`y` >= 8")[0]) == [8.0, None]


# ------------------------------------------------------------------ data profiles

PROFILED = pd.DataFrame({
    "cont": [1.0, 1.0, 2.0, None],
    "cat": ["a", "a", "b", None],
    "nothing": pd.Series([None] * 4, dtype="float64"),
    "uid": pd.array([1, 2, 2, None], dtype="Int64"),
    "when": pd.to_datetime(["2020-01-02", "2020-01-01 12:00", None, "2020-01-03"], format="ISO8601"),
    "day": [date(2020, 1, 2), None, date(2020, 1, 1), None],
    "target": [1, 0, 1, 1],
})
PROFILE_KINDS = dict(feature_names=["cont", "cat", "nothing", "uid", "when", "day"],
                     continuous_features=["cont", "nothing"], categorical_features=["cat"], id_features=["uid"],
                     date_features=["when", "day"], name="profiled")


@pytest.fixture(scope="module")
def profiled(spark):
    return MinimalSparkDataset(training_data=spark.createDataFrame(PROFILED), **PROFILE_KINDS)


def profile_values(profile):
    return (profile.type, profile.minimum, profile.maximum, profile.distinct_values, profile.missing_values,
            profile.missing_values_percentage, profile.condition)


def test_data_profile(profiled):
    profile = profiled.generate_data_profile()
    assert (profile.name, profile.hash, profile.type) == ("profiled", "", DatasetType.Base)
    by_name = {p.feature: profile_values(p) for p in profile.feature_profiles}
    assert [p.feature for p in profile.feature_profiles] == ["cont", "cat", "nothing", "uid", "when", "day", "target"]
    nan = by_name["cat"][1]
    assert by_name["cont"] == (FeatureType.Continuous, 1.0, 2.0, 4, 1, 0.25, None)
    assert by_name["cat"][0] == FeatureType.Categorical and math.isnan(nan) and math.isnan(by_name["cat"][2])
    assert by_name["cat"][3:] == (2, 1, 0.25, None)
    # A column without a present value has NaN extremes, as the pandas profile gives them.
    assert by_name["nothing"][0] == FeatureType.Continuous and by_name["nothing"][3:] == (4, 4, 1.0, None)
    assert math.isnan(by_name["nothing"][1]) and math.isnan(by_name["nothing"][2])
    assert by_name["uid"][0] == FeatureType.ID and by_name["uid"][3:6] == (2, 1, 0.25)
    # Date extremes in whole nanoseconds since the epoch, as the pandas profile writes them.
    assert by_name["when"][:6] == (FeatureType.Date, 1577880000 * 10**9, 1578009600 * 10**9, 3, 1, 0.25)
    assert by_name["day"][:6] == (FeatureType.Date, 1577836800 * 10**9, 1577923200 * 10**9, 2, 2, 0.5)
    assert all(type(by_name[name][k]) is int for name in ("when", "day") for k in (1, 2))
    assert by_name["target"][0] == FeatureType.Categorical and by_name["target"][3:6] == (2, 0, 0.0)
    single = profiled.get_feature_profile("uid", profiled.feature("uid", "`cont` > 0"), FeatureType.ID)
    assert profile_values(single)[3:] == (2, 0, 0.0, None)  # shares are of the whole dataset's rows


def test_distinct_values_counted_by_separate_jobs_on_large_data(profiled, monkeypatch):
    together = [p.distinct_values for p in profiled.generate_data_profile().feature_profiles]
    monkeypatch.setattr(base_spark_dataset, "_DISTINCT_COPIES", 0)
    assert [p.distinct_values for p in profiled.generate_data_profile().feature_profiles] == together
    assert together == [4, 2, 4, 2, 3, 2, 2]


def test_date_extremes_need_date_or_time_values(profiled):
    with pytest.warns(UserWarning, match='date feature "cat" are not applicable to its string values'):
        found = profiled.get_feature_profile("cat", profiled.feature("cat"), FeatureType.Date)
    assert math.isnan(found.minimum) and math.isnan(found.maximum) and found.distinct_values == 2


def test_data_profile_of_a_dataset_without_rows(spark):
    empty = MinimalSparkDataset(training_data=spark.createDataFrame(PROFILED).limit(0), **PROFILE_KINDS)
    profiles = {p.feature: p for p in empty.generate_data_profile().feature_profiles}
    assert math.isnan(profiles["cont"].missing_values_percentage)
    assert math.isnan(profiles["when"].minimum) and math.isnan(profiles["day"].maximum)
    assert profiles["cat"].distinct_values == 0


@pytest.mark.parametrize("group_by", ["", "cat"])
def test_profiles_are_not_grouped(profiled, group_by):
    with pytest.raises(NotImplementedError, match="^Group By not implemented for Spark$"):
        profiled.generate_data_profile(group_by)


# ------------------------------------------------------------------ histograms


@pytest.fixture(scope="module")
def histogram_ds(spark):
    n = 201
    rows = pd.DataFrame({
        "half": np.arange(n) * 0.5,
        "s": ["a"] * 3 + ["b"] * 5 + ["c"] + [None] * (n - 9),
        "codes": [0, 5] * 100 + [5],
        "bits": [0, 1] * 100 + [1],
        "frac": [1.5, 2.0] * 100 + [2.0],
        "whole": [1.0, 2.0] * 100 + [2.0],
        "nothing": pd.Series([None] * n, dtype="float64"),
        "no_text": pd.Series([None] * n, dtype="string"),
        "inf": [1.0] * (n - 1) + [np.inf],
        "target": [0] * n,
    })
    frame = spark.createDataFrame(rows).selectExpr("*", "CAST(half / 8 AS DECIMAL(10, 2)) AS dec")
    features = [c for c in frame.columns if c != "target"]
    return MinimalSparkDataset(training_data=frame.select(*features, "target"), feature_names=features,
                               continuous_features=features)


def test_categorical_histogram(histogram_ds):
    assert histogram_ds.histogram("s") == (["b", "a", "c"], [5, 3, 1])
    assert histogram_ds.histogram("no_text") == ([], [])


@pytest.mark.parametrize("column, bins, labels, counts", [
    ("codes", 15, ["0", "4"], [100, 101]),           # the second label is the rounded midpoint 3.75
    ("bits", 15, ["0", "1"], [100, 101]),
    ("whole", 15, ["1", "2"], [100, 101]),
    ("half", 3, ["0.0", "33.33", "66.67", "100.0"], [67, 67, 67]),
    ("dec", 4, ["0.00", "3.12", "6.25", "9.38", "12.50"], [50, 50, 50, 51]),   # edges rounded half to even
    ("nothing", 15, [], []),
])
def test_numeric_histogram(histogram_ds, column, bins, labels, counts):
    assert histogram_ds.histogram(column, bins) == [labels, counts]


def test_numeric_histogram_of_fractions_uses_the_bins(histogram_ds):
    labels, counts = histogram_ds.histogram("frac")
    assert len(labels) == 16 and labels[0] == "1.5" and labels[-1] == "2.0"
    assert len(counts) == 15 and (counts[0], counts[-1], sum(counts)) == (100, 101, 201)


@pytest.mark.parametrize("column, message", [
    ("zz", "No feature, protected feature or target zz in dataset."),
])
def test_histogram_refusals(histogram_ds, column, message):
    with pytest.raises(ValueError) as raised:
        histogram_ds.histogram(column)
    assert str(raised.value) == message


@pytest.mark.parametrize("values, expected", [
    # +inf counts with the largest finite value: one whole value, one bucket.
    ([1.0] * 200 + [np.inf], [["1"], [201]]),
    # -inf in the first bucket, +inf in the last, the buckets spanning the finite values.
    ([np.inf, 0.5, -np.inf, 2.0, 1.25, np.nan, np.inf], [
        ["0.5", "0.6", "0.7", "0.8", "0.9", "1.0", "1.1", "1.2", "1.3", "1.4", "1.5", "1.6", "1.7", "1.8",
         "1.9", "2.0"], [2, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3]]),
    # Nothing finite: counted value by value.
    ([np.inf, -np.inf, np.inf, np.nan], (["inf", "-inf"], [2, 1])),
])
def test_histogram_counts_infinite_values_in_the_edge_buckets(spark, values, expected):
    frame = spark.createDataFrame(pd.DataFrame({"v": values, "target": [0] * len(values)}))
    ds = MinimalSparkDataset(training_data=frame, feature_names=["v"], continuous_features=["v"])
    assert ds.histogram("v") == expected


# ------------------------------------------------------------------ row checks


@pytest.fixture(scope="module")
def checks(spark):
    train = pd.DataFrame({
        "uid": pd.array([1, 2, None, 4], dtype="Int64"), "k%": ["k1", "k2", "k3", None],
        "a": [1, 5, 3, 2], "b": [2.0, 4.0, 3.0, None], "c.d": ["x", "y", "x", "x"], "target": [0, 1, 0, 1],
    })
    valid = pd.DataFrame({
        "uid": pd.array([5, 6, 7], dtype="Int64"), "k%": ["k5", "k6", "k7"],
        "a": [1, 1, 9], "b": [2.0, 2.0, 9.0], "c.d": ["x", "x", "z"], "target": [0, 0, 0],
    })
    return MinimalSparkDataset(training_data=spark.createDataFrame(train), validation_data=spark.createDataFrame(valid),
                               feature_names=["uid", "k%", "a", "b", "c.d"], id_features=["uid", "k%"],
                               continuous_features=["a", "b"], categorical_features=["c.d"])


def rows_of(iterator, column):
    return [row[column] for _, row in iterator]


@pytest.mark.parametrize("id_feature, primary_ids, record_ids", [
    ("uid", None, ["k%=k3"]),
    ("k%", None, ["uid=4"]),
    ("k%", [], ["a=2|b=null|c.d=x|uid=4"]),          # all other features, sorted; a null reads "null"
    ("k%", ["c.d", "uid"], ["c.d=x|uid=4"]),
])
def test_missing_ids(checks, id_feature, primary_ids, record_ids):
    found = checks.check_missing_ids(id_feature, primary_ids)
    assert rows_of(found, "missing_record_id") == record_ids


def test_column_ordering_violations(checks):
    found = list(checks.check_column_ordering_violations("b", "a"))
    assert [list(row.index) for _, row in found] == [["order_violation_id", "a", "b", "uid", "k%"]]
    assert found[0][1]["order_violation_id"] == "uid=2|k%=k2" and (found[0][1]["a"], found[0][1]["b"]) == (5, 4.0)
    # Equal values, nulls and a feature against itself are no violations; the target may take part.
    assert rows_of(checks.check_column_ordering_violations("a", "a", ids=()), "order_violation_id") == []
    assert rows_of(checks.check_column_ordering_violations("a", "target", ids=("k%",)), "order_violation_id") == []
    assert sorted(rows_of(checks.check_column_ordering_violations("target", "a", ids=()), "order_violation_id")) == [
        "b=2.0|c.d=x|k%=k1|uid=1", "b=2.0|c.d=x|k%=k5|uid=5",
        "b=2.0|c.d=x|k%=k6|uid=6", "b=3.0|c.d=x|k%=k3|uid=null", "b=4.0|c.d=y|k%=k2|uid=2",
        "b=9.0|c.d=z|k%=k7|uid=7", "b=null|c.d=x|k%=null|uid=4"]


def test_duplicate_rows(checks):
    found = list(checks.check_duplicate_row_violations())
    assert sorted(row["duplicate_record_id"] for _, row in found) == ["uid=1|k%=k1", "uid=5|k%=k5", "uid=6|k%=k6"]
    assert [list(row.index) for _, row in found][0] == ["uid", "k%", "a", "b", "c.d", "duplicate_record_id"]
    by_a = rows_of(checks.check_duplicate_row_violations(("a",), ids=()), "duplicate_record_id")
    assert sorted(by_a) == ["b=2.0|c.d=x|k%=k1|uid=1", "b=2.0|c.d=x|k%=k5|uid=5", "b=2.0|c.d=x|k%=k6|uid=6"]
    # b holds a null in one row, which is never anybody's duplicate.
    by_b = rows_of(checks.check_duplicate_row_violations(("b", "c.d"), ids=("k%",)), "duplicate_record_id")
    assert sorted(by_b) == ["k%=k1", "k%=k5", "k%=k6"]


@pytest.mark.parametrize("call, message", [
    (lambda d: d.check_duplicate_row_violations(()), "No key columns given for the duplicate-row check."),
    (lambda d: d.check_duplicate_row_violations(ids=("a",)), "a is not a valid id feature."),
    (lambda d: d.check_column_ordering_violations("zz", "a"), "Feature or target zz does not exist."),
    (lambda d: d.check_column_ordering_violations("a", "zz", ids=("a",)), "Feature or target zz does not exist."),
    (lambda d: d.check_column_ordering_violations("a", "b", ids=("uid", "b")), "b is not a valid id feature."),
])
def test_row_check_refusals(checks, call, message):
    with pytest.raises(ValueError) as raised:
        call(checks)
    assert str(raised.value) == message


def _one_column_dataset(spark, name, sql_values, kind):
    frame = spark.sql(f"SELECT CAST(v AS {kind}) AS `{name}`, 0 AS t FROM VALUES {sql_values} AS t(v)")
    return MinimalSparkDataset(training_data=frame, feature_names=[name], continuous_features=[name],
                               categorical_features=[], target_name="t", name=name)


@pytest.mark.parametrize("first, second", [
    (("(1.5), (double('NaN')), (NULL), (-2.0), (7.25)", "DOUBLE"), ("(0.5), (3.0), (NULL)", "DOUBLE")),
    (("(1), (NULL), (5), (9007199254740993)", "BIGINT"), ("(2), (3)", "BIGINT")),
    (("(1.25), (NULL), (20592.33)", "DECIMAL(12, 2)"), ("(3.50), (-7.10)", "DECIMAL(12, 2)")),
    (("(double('-Infinity')), (1.0), (4.0)", "DOUBLE"), ("(double('Infinity')), (2.0)", "DOUBLE")),
    (("(NULL), (NULL)", "DOUBLE"), ("(1.0), (2.5), (4.0)", "DOUBLE")),
    (("(1.5), (2.5)", "FLOAT"), ("(0.5), (3.25), (9.0)", "DOUBLE")),       # types apart: asked one by one
], ids=["double", "bigint", "decimal", "infinite", "no values", "float beside double"])
def test_common_bin_edges_in_one_job_are_those_of_the_separate_questions(spark, monkeypatch, first, second):
    from vexo_lanthor.core.datasets.utils import calculate_histogram_bin_breakpoints

    base, comparison = (_one_column_dataset(spark, "v w", *values) for values in (first, second))
    together = calculate_histogram_bin_breakpoints(base, comparison, "v w")
    monkeypatch.setattr(BaseSparkDatasetMixin, "_combined_extremes", lambda self, other, name: None)
    apart = calculate_histogram_bin_breakpoints(base, comparison, "v w")
    assert np.array_equal(np.asarray(together, dtype=float), np.asarray(apart, dtype=float), equal_nan=True)
    assert len(apart) >= 2


def test_extremes_of_many_columns_in_one_job_are_each_columns_own(spark):
    """The batched extremes of the drift steps equal `_combined_extremes` asked column by column, and the edges
    made of them the edges asked alone; a column of booleans or of two types is left to be asked alone (a
    boolean's `stddev` fails, and must not fail the others); instants answer over their nanoseconds."""
    from vexo_lanthor.core.datasets.utils import breakpoints_from_extremes, calculate_histogram_bin_breakpoints

    columns = "CAST(d AS DOUBLE) AS `d v`, CAST(n AS BIGINT) AS n, CAST(m AS DECIMAL(12, 2)) AS m, " \
              "CAST(i AS DOUBLE) AS i, CAST(b AS BOOLEAN) AS b, CAST(w AS TIMESTAMP) AS w, {f} AS f, 0 AS t"
    rows = ["(1.5, 1, 1.25, double('-Infinity'), true, '2024-01-01', 1.5)",
            "(double('NaN'), NULL, NULL, 1.0, NULL, NULL, 2.5)",
            "(NULL, 9007199254740993, 20592.33, 4.0, false, '2024-03-01', NULL)",
            "(-2.0, 5, -7.10, 2.0, true, '2023-12-31', 0.5)"]
    names = ["d v", "n", "m", "i", "b", "w", "f"]
    datasets = []
    for values, f in ((rows[:3], "CAST(f AS FLOAT)"), (rows[1:], "CAST(f AS DOUBLE)")):
        frame = spark.sql(f"SELECT {columns.format(f=f)} FROM VALUES {', '.join(values)} AS t(d, n, m, i, b, w, f)")
        datasets.append(MinimalSparkDataset(training_data=frame, feature_names=names, continuous_features=names,
                                            categorical_features=[], target_name="t", name="many"))
    base, comparison = datasets
    together = base.combined_extremes_of(comparison, names)
    assert together["b"] is None and together["f"] is None
    # The maxima and minima of each dataset's instants, as the nanoseconds of their pandas twins.
    assert together["w"][1:] == tuple(pd.Timestamp(day).value for day in
                                      ("2024-03-01", "2024-03-01", "2024-01-01", "2023-12-31"))
    for name in ("d v", "n", "m", "i", "w"):
        np.testing.assert_equal(together[name], base._combined_extremes(comparison, name), err_msg=name)
        np.testing.assert_array_equal(breakpoints_from_extremes(base, comparison, name, together[name]),
                                      calculate_histogram_bin_breakpoints(base, comparison, name))


@pytest.mark.parametrize("given", ["training", "all three"])
@pytest.mark.parametrize("entry", ["constructor", "builder"])
@pytest.mark.parametrize("persisted", [True, False], ids=["persisted", "not cached"])
def test_a_dataset_of_persisted_frames_keeps_no_second_copy_of_their_rows(spark, persisted, entry, given):
    from vexo_lanthor.spark.datasets.builders.simple_dataset_builder import SimpleSparkDatasetBuilder

    splits = frames_of_their_own(spark, f"copy-{persisted}-{entry}-{given}")
    if given == "training":
        splits = {"training_data": splits["training_data"]}
    if persisted:
        splits = {name: frame.persist() for name, frame in splits.items()}
    if entry == "constructor":
        made = MinimalSparkDataset(**splits, **KINDS)
    else:
        names = {"training_data": "training", "validation_data": "validation", "testing_data": "testing"}
        made = SimpleSparkDatasetBuilder.from_split_spark_dataframes(
            **{names[name]: frame for name, frame in splits.items()}, target_feature="target",
            cat_features=KINDS["categorical_features"], cont_features=KINDS["continuous_features"],
            id_features=["uid"], date_features=["day"]).build()
    # The user's cached rows are read where they are; rows of no cache are cached once, by the dataset.
    assert made._all_data.is_cached is not persisted
    assert made.number_of_samples == (6 if given == "training" else 12)
    assert made.number_of_training_samples == 6
    for frame in splits.values():
        frame.unpersist()
