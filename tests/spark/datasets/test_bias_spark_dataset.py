"""The Spark bias dataset: its protected column, queries, filtered copies and prediction cache."""

import pandas as pd
import pytest

from support.spark_datasets import split_sizes
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin
from vexo_lanthor.spark.datasets.bias_spark_dataset import BiasSparkDataset, BiasSparkPredictionCache
from vexo_lanthor.spark.datasets.simple_spark_dataset import SimpleSparkDataset

ROWS = pd.DataFrame({
    "a": [1, 2, 3, 4, 5, 6],
    "b": ["u", "v", "u", "v", "u", "v"],
    "p": ["m", "f", "m", "f", "f", "m"],
    "t": [0, 1, 0, 1, 1, 0],
    "y": [0, 1, 1, 1, 0, 0],
})
KINDS = dict(feature_names=["a", "b", "p"], categorical_features=["b", "p"], continuous_features=["a"],
             target_name="t", protected_name="p", is_algorithmic=True)


def split_frames(spark, rows):
    """Training rows 0-2, validation 3-4, testing 5."""
    return {"training_data": spark.createDataFrame(rows.iloc[:3]),
            "validation_data": spark.createDataFrame(rows.iloc[3:5]),
            "testing_data": spark.createDataFrame(rows.iloc[5:])}


@pytest.fixture(scope="module")
def frames(spark):
    return split_frames(spark, ROWS.drop(columns="y"))


@pytest.fixture(scope="module")
def predicted_frames(spark):
    return split_frames(spark, ROWS)


@pytest.fixture(scope="module")
def ds(predicted_frames):
    return BiasSparkDataset(**predicted_frames, **KINDS, prediction_name="y", name="d1")


def made(frames, **changes):
    return BiasSparkDataset(**{**frames, **KINDS, **changes})


def values(frame):
    return [row[0] for row in frame.collect()]


# ------------------------------------------------------------------ construction

@pytest.mark.parametrize("changes, message", [
    (dict(protected_name=None), "Protected name not provided"),
    (dict(protected_name=None, feature_names=None), "No feature names specified."),
    (dict(protected_name="zz"), "Protected name not present in training data."),
    (dict(id_features=["p"]), 'Protected name "p" is not among the features that are neither id nor date features.'),
    (dict(protected_name="t"), 'Protected name "t" is not among the features that are neither id nor date features.'),
])
def test_construction_refusals(frames, changes, message):
    with pytest.raises(ValueError) as raised:
        made(frames, **changes)
    assert str(raised.value) == message


def test_an_id_protected_column_may_be_retained(frames):
    retained = made(frames, id_features=["p"], categorical_features=["b"], retain_protected_feature=True)
    assert retained.protected_name == "p" and retained.id_feature_names == ("p",)


def test_a_protected_column_that_is_not_retained_is_no_model_feature(ds):
    assert ds.get_restricted_features() == ("t", "y", "p")
    assert ds.feature_names == ds.all_feature_names == ("a", "b")
    assert ds.features.columns == ds.features_training.columns == ["a", "b"]
    for accessor in (ds.protected_training, ds.protected_validation, ds.protected_testing, ds.protected):
        assert accessor.columns == ["p"]
    assert values(ds.protected_validation) == ["f", "f"]
    assert [ds.get_protected_metric_calculation_params(*args) for args in ((), ("",), ("a > 1",))] == ["p"] * 3


def test_a_retained_protected_column_stays_a_feature(predicted_frames):
    retained = made(predicted_frames, prediction_name="y", retain_protected_feature=True)
    assert retained.get_restricted_features() == ("t", "y")
    assert retained.feature_names == ("a", "b", "p") and retained.features.columns == ["a", "b", "p"]


# ------------------------------------------------------------------ queries

@pytest.mark.parametrize("changes, columns, prediction", [
    (dict(prediction_name="y"), ["a", "b", "t", "p", "y"], "y"),
    (dict(), ["a", "b", "t", "p"], None),
    # A retained protected column is among the features and listed once.
    (dict(prediction_name="y", retain_protected_feature=True), ["a", "b", "p", "t", "y"], "y"),
])
def test_metric_calculation_params(predicted_frames, frames, changes, columns, prediction):
    dataset = made(predicted_frames if "prediction_name" in changes else frames, **changes)
    frame, prediction_name, target_name, protected = dataset.get_metric_calculation_params()
    assert (frame.columns, prediction_name, target_name, protected) == (columns, prediction, "t", ["p"])


def test_metric_calculation_params_take_the_validation_rows_of_a_condition(ds):
    assert values(ds.get_metric_calculation_params("a > 4")[0]) == [5]


@pytest.mark.parametrize("segment, mask, expected", [
    (DatasetSegment.VALIDATION, "", ["f", "f"]),
    (DatasetSegment.TRAINING, "a > 1", ["f", "m"]),
    (DatasetSegment.TESTING, "", ["m"]),
    (DatasetSegment.ALL, "`t` == 1", ["f", "f", "f"]),
    # Any value that is no split reads all of them.
    (None, "", ["m", "f", "m", "f", "f", "m"]),
])
def test_segment_data_of_the_protected_column(ds, segment, mask, expected):
    data = ds.get_segment_data("p", segment, mask)
    assert data.columns == ["p"] and values(data) == expected


def test_segment_data_of_other_columns_is_the_mixins(ds):
    for name in ("a", "t"):
        answer = ds.get_segment_data(name, DatasetSegment.TRAINING, "a > 1")
        assert answer is BaseSparkDatasetMixin.get_segment_data(
            ds, name=name, dataset_segment=DatasetSegment.TRAINING, mask="a > 1")


def test_compare_feature_of_the_protected_column(spark, ds, predicted_frames):
    # The same rows in another order and otherwise split; then one protected value changed.
    reordered = split_frames(spark, ROWS.iloc[::-1])
    assert ds.compare_feature(made(reordered, prediction_name="y"), "p") is True
    relabelled = split_frames(spark, ROWS.assign(p=["m", "m", "m", "f", "f", "m"]))
    assert ds.compare_feature(made(relabelled, prediction_name="y"), "p") is False
    simple = SimpleSparkDataset(**predicted_frames, feature_names=["a", "b", "p"], categorical_features=["b", "p"],
                                continuous_features=["a"], target_name="t", prediction_name="y", is_algorithmic=True)
    assert ds.compare_feature(simple, "p") is False
    assert ds.compare_feature(simple, "b") is True


# ------------------------------------------------------------------ filtered copies

@pytest.mark.parametrize("changes, feature_names", [
    # The protected column comes last among the filtered copy's features.
    (dict(feature_names=["p", "a", "b"]), ("a", "b", "p")),
    (dict(retain_protected_feature=True), ("a", "b", "p")),
    (dict(prediction_name="y"), ("a", "b", "p")),
    (dict(prediction_name="y", retain_protected_feature=True), ("a", "b", "p")),
])
def test_filtered_copies_build(spark, changes, feature_names):
    rows = ROWS if "prediction_name" in changes else ROWS.drop(columns="y")
    source = BiasSparkDataset(training_data=spark.createDataFrame(rows), **{**KINDS, **changes}, name="d1")
    cut = source.filter("a > 1", DatasetSegment.TRAINING)
    assert cut._feature_names == list(feature_names) and cut.name == "d1|a > 1"
    assert not cut.has_predictions and cut.protected_name == "p"
    assert cut._retain_protected_feature is source._retain_protected_feature
    assert cut.overall_checksum == "0" * 16 and cut.filter("a > 2").name == "d1|a > 1|a > 2"
    assert split_sizes(cut) == (5, 0, 0)


# ------------------------------------------------------------------ prediction cache

def test_prediction_cache(spark, ds):
    fresh = BiasSparkDataset(training_data=spark.createDataFrame(ROWS.drop(columns="y")), **KINDS)
    assert fresh.get_predictions_cache() is None
    predictions = spark.createDataFrame(ROWS)
    fresh.cache_predictions(predictions, "y", "")
    cache = fresh.get_predictions_cache()
    assert isinstance(cache, BiasSparkPredictionCache) and cache.get_data() is predictions
    assert [(cache.get_target(c), cache.get_protected(c), cache.get_predicted(c)) for c in ("", "a > 1")] == [
        ("t", "p", "y")] * 2
    selected = cache.get_data("a > 3")
    assert cache.get_data("a > 3") is selected and values(selected) == [4, 5, 6]
    # A refill forgets the remembered selections: the same condition reads the new rows.
    fresh.cache_predictions(predictions.withColumnRenamed("y", "score"), "score", "a < 5")
    assert fresh.get_predictions_cache() is cache and cache.get_predicted() == "score"
    assert values(cache.get_data("a > 3")) == [4]
    assert fresh.filter("a > 1").get_predictions_cache() is None
