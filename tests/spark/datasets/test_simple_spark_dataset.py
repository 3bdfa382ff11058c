"""The Spark simple dataset: checksums, filtered copies, column comparison and the prediction cache."""

import pandas as pd
import pytest
import pyspark.sql.functions as F
from pyspark.sql.types import FloatType

from support.spark_datasets import split_sizes
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.spark.datasets import simple_spark_dataset
from vexo_lanthor.spark.datasets.bias_spark_dataset import BiasSparkDataset
from vexo_lanthor.spark.datasets.simple_spark_dataset import SimpleSparkDataset, SimpleSparkPredictionCache

ROWS = pd.DataFrame({
    "age": [25, 35, 45, 55, 31, 29, 62, 38],
    "x": [1.0, 3.0, 0.5, 2.5, 1.5, None, 4.0, 0.0],
    "s": ["a", "b", "a", "c", "b", "a", "c", "b"],
    "y": [0, 1, 0, 1, 1, 0, 1, 0],
})
KINDS = dict(feature_names=["age", "x", "s"], categorical_features=["s"], continuous_features=["age", "x"],
             target_name="y")
ZEROS = "0" * 16


@pytest.fixture(scope="module")
def frames(spark):
    """Training rows 0-3, validation 4-5, testing 6-7."""
    return {"training_data": spark.createDataFrame(ROWS.iloc[:4]),
            "validation_data": spark.createDataFrame(ROWS.iloc[4:6]),
            "testing_data": spark.createDataFrame(ROWS.iloc[6:])}


@pytest.fixture(scope="module")
def predicted_frames(spark):
    with_p = ROWS.assign(p=[0, 1, 1, 1, 0, 0, 1, 1])
    return {"training_data": spark.createDataFrame(with_p.iloc[:4]),
            "validation_data": spark.createDataFrame(with_p.iloc[4:6]),
            "testing_data": spark.createDataFrame(with_p.iloc[6:])}


@pytest.fixture
def no_hashing(monkeypatch):
    def refuse(frame):
        raise AssertionError("hashed")

    monkeypatch.setattr(simple_spark_dataset, "hash_df", refuse)


def made(frames, **changes):
    """A simple dataset of the module's rows; no hashing unless asked."""
    return SimpleSparkDataset(**{**frames, **KINDS, "is_algorithmic": True, **changes})


# ------------------------------------------------------------------ checksums

def both_kinds(frames, **changes):
    yield made(frames, **changes)
    # "s" is the protected column, so the bias dataset has the same columns.
    yield BiasSparkDataset(**{**frames, **KINDS, "protected_name": "s", "is_algorithmic": True, **changes})


@pytest.mark.parametrize("hashes, splits, overall", [
    ((-1, 1, 0), ("f" * 16, "0" * 15 + "1", ZEROS), ZEROS),
    ((-2**63, -2**63, 0), ("8" + "0" * 15, "8" + "0" * 15, ZEROS), ZEROS),
    ((5, 7, 2**40), ("0" * 15 + "5", "0" * 15 + "7", "0000010000000000"), "000001000000000c"),
])
def test_checksums_are_split_hashes_modulo_two_to_the_64(frames, monkeypatch, hashes, splits, overall):
    by_frame = dict(zip((id(frames[key]) for key in simple_spark_dataset.SPLIT_KEYS), hashes))
    monkeypatch.setattr(simple_spark_dataset, "hash_df", lambda frame: by_frame[id(frame)])
    for dataset in both_kinds(frames, is_algorithmic=False):
        assert dataset.checksum == dict(zip(("training_data", "validation_data", "testing_data"), splits))
        assert dataset.overall_checksum == overall


def test_algorithmic_datasets_hash_nothing(frames, no_hashing):
    for dataset in both_kinds(frames, is_algorithmic=True):
        assert list(dataset.checksum.values()) == [ZEROS] * 3 and dataset.overall_checksum == ZEROS


def test_checksums_follow_the_rows_not_their_order_or_split(spark, frames):
    split_a = made(frames, is_algorithmic=False)
    reversed_rows = ROWS.iloc[::-1]
    # The same rows, in another order and divided otherwise; the testing split left empty.
    split_b = made({"training_data": spark.createDataFrame(reversed_rows.iloc[:5]),
                    "validation_data": spark.createDataFrame(reversed_rows.iloc[5:]), "testing_data": None},
                   is_algorithmic=False)
    assert split_a.overall_checksum == split_b.overall_checksum != ZEROS
    assert split_a.checksum["training_data"] != split_b.checksum["training_data"]
    assert split_b.checksum["testing_data"] == ZEROS
    assert all(len(text) == 16 and int(text, 16) >= 0 for text in split_a.checksum.values())


# ------------------------------------------------------------------ filtered copies

def test_filter_names_and_zero_checksums(frames, no_hashing):
    source = made(frames, name="d1")
    first = source.filter("age > 30")
    assert first.name == "d1|age > 30" and first.filter("x < 2").name == "d1|age > 30|x < 2"
    assert first.overall_checksum == ZEROS and first.id != source.id
    assert first.history is source.history and first.all_feature_names == ("age", "x", "s")


@pytest.mark.parametrize("segment, sizes", [
    (DatasetSegment.ALL, (2, 1, 1)),
    (DatasetSegment.TRAINING, (2, 0, 0)),
    (DatasetSegment.VALIDATION, (0, 1, 0)),
    (DatasetSegment.TESTING, (0, 0, 1)),
])
def test_filter_cuts_the_asked_splits_only(frames, segment, sizes):
    cut = made(frames).filter("x < 2", segment)
    assert split_sizes(cut) == sizes
    assert cut._validation_data.columns == cut._training_data.columns == frames["training_data"].columns


def test_filter_refuses_a_segment_that_is_no_member(frames):
    with pytest.raises(ValueError, match="^Expected training, validation or test data.$"):
        made(frames).filter("x < 2", 1)


def test_filtering_a_predicted_dataset_leaves_the_prediction_out(predicted_frames):
    source = made(predicted_frames, prediction_name="p")
    source.cache_predictions(predicted_frames["validation_data"], "p", "")
    # The condition may still read the prediction column.
    cut = source.filter("p == 1 and age > 30")
    assert not cut.has_predictions and cut.get_predictions_cache() is None
    assert cut._training_data.columns == ["age", "x", "s", "y"]
    assert cut.all_feature_names == ("age", "x", "s") and split_sizes(cut) == (3, 0, 2)


# ------------------------------------------------------------------ column comparison

@pytest.fixture(scope="module")
def columns(spark):
    """Datasets of one double column ``v`` and a target, by name; "other" calls its target "t"."""
    nan = float("nan")
    shapes = {
        "base": ({"v": [1.0, 1.0, 2.0, -0.0, 3.5], "y": [0, 1, 0, 1, 0]}, "y"),
        # The same values in another order (0.0 for -0.0), and the same targets under another name.
        "other": ({"v": [2.0, 1.0, 0.0, 3.5, 1.0], "t": [1, 0, 0, 1, 0]}, "t"),
        "one_two_two": ({"v": [1.0, 2.0, 2.0, 0.0, 3.5], "y": [0, 1, 0, 1, 0]}, "y"),
        "float": ({"v": [2.0, 1.0, 0.0, 3.5, 1.0], "y": [0, 1, 0, 1, 0]}, "y"),
        # A missing value equals nothing (as in the pandas twin's comparison), not even itself.
        "gapped": ({"v": [1.0, 1.0, 2.0, -0.0, nan], "y": [0, 1, 0, 1, 0]}, "y"),
        "gapped_other": ({"v": [2.0, 1.0, 0.0, nan, 1.0], "y": [0, 1, 0, 1, 0]}, "y"),
        "shorter": ({"v": [1.0, 2.0, 3.0], "y": [0, 1, 0]}, "y"),
    }
    made_columns = {}
    for name, (values, target) in shapes.items():
        data = spark.createDataFrame(pd.DataFrame(values))
        if name == "float":
            data = data.withColumn("v", data["v"].cast(FloatType()))
        made_columns[name] = SimpleSparkDataset(training_data=data, feature_names=["v"], continuous_features=["v"],
                                                target_name=target, is_algorithmic=True)
    return made_columns


@pytest.mark.parametrize("other, feature, same", [
    ("other", "v", True),
    ("one_two_two", "v", False),
    # The target is compared with the other dataset's target, whatever its name.
    ("other", "y", True),
    # Another column type: settled by the set difference, which compares values.
    ("float", "v", True),
])
def test_compare_feature(columns, other, feature, same):
    assert columns["base"].compare_feature(columns[other], feature) is same


@pytest.mark.parametrize("other", ["gapped", "gapped_other"])
def test_a_column_holding_a_missing_value_is_the_same_as_no_other(columns, other):
    assert columns["gapped"].compare_feature(columns[other], "v") is False
    # The target, which has no gap, still is.
    assert columns["gapped"].compare_feature(columns[other], "y") is True


def test_compare_feature_of_unequal_sizes_reads_no_column(columns, monkeypatch):
    monkeypatch.setattr(simple_spark_dataset, "same_values", None)
    assert columns["base"].compare_feature(columns["shorter"], "v") is False


# ------------------------------------------------------------------ prediction cache

def test_prediction_cache(frames, spark):
    dataset = made(frames)
    assert dataset.get_predictions_cache() is None
    predictions = spark.createDataFrame(ROWS.assign(score=ROWS["y"]))
    dataset.cache_predictions(predictions, "score", "")
    cache = dataset.get_predictions_cache()
    assert isinstance(cache, SimpleSparkPredictionCache) and cache.get_data() is predictions
    assert [cache.get_target(c) for c in ("", "age > 30")] == ["y", "y"]
    assert [cache.get_predicted(c) for c in ("", "age > 30")] == ["score", "score"]
    assert cache.get_protected() is None and cache.get_protected("age > 30") is None
    assert cache.get_data("`age` > 40").count() == 3
    dataset.cache_predictions(predictions.withColumnRenamed("score", "p2"), "p2", "age > 30")
    assert dataset.get_predictions_cache() is cache and cache.get_predicted() == "p2"
    assert cache.get_data().count() == 6 and cache.get_data().columns[-1] == "p2"


def cached(frame):
    level = frame.storageLevel
    return level.useMemory or level.useDisk


def test_a_refill_releases_only_frames_the_cache_marked(spark):
    first, second, own = (spark.range(n).withColumn("y", F.lit(0)) for n in (3, 4, 5))
    cache = SimpleSparkPredictionCache(first, "y", "id")
    assert cached(first)
    cache.set_cache(second, "y", "id")
    assert not cached(first) and cached(second)
    cache.set_cache(second, "y", "id")  # the same frame again stays cached
    assert cached(second)
    own.cache()  # the caller's own cached frame is not the cache's to release
    cache.set_cache(own, "y", "id")
    assert not cached(second)
    cache.set_cache(first, "y", "id")
    assert cached(own) and cached(first)
    own.unpersist()
    first.unpersist()
