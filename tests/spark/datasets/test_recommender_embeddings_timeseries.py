"""The Spark recommender, embeddings and time-series datasets: members, lookups, checksums and ids."""

import pytest
from pyspark.ml.linalg import DenseVector

from vexo_lanthor.core.datasets.abstract_embeddings_dataset import EmbeddingsDatasetBackend
from vexo_lanthor.core.datasets.abstract_recommender_dataset import RecommenderDatasetBackend, RecommenderDataSegment
from vexo_lanthor.spark.datasets import base_spark_embeddings_dataset as embeddings_module
from vexo_lanthor.spark.datasets import base_spark_recommender_dataset as recommender_module
from vexo_lanthor.spark.datasets import base_spark_timeseries_dataset as timeseries_module
from vexo_lanthor.spark.datasets import SparkEmbeddingsDataset, SparkRecommenderDataset, SparkTimeSeriesDataset
from vexo_lanthor.spark.datasets.utils import hash_df

SCORES = "user_id string, item_id string, recommendation_score double, engagement_score double, extra int"


@pytest.fixture(scope="module")
def scores(spark):
    rows = [("u1", "a", 0.9, 1.0, 7), ("u1", "b", 0.4, None, 7), ("u2", "a", 0.2, 0.0, 7), ("u2", "a", 0.2, 0.0, 7),
            (None, "c", 0.5, 1.0, 7)]
    return spark.createDataFrame(rows, SCORES)


@pytest.fixture(scope="module")
def metadata(spark):
    # Metadata of "a" and "z" only: "b" and "c" have none, "z" is never scored.
    return spark.createDataFrame([("a", 1.0, "x"), ("z", 0.0, "y")], "item_id string, genre double, tag string")


@pytest.fixture(scope="module")
def dataset(scores, metadata):
    return SparkRecommenderDataset(scores, metadata)


def rows(frame):
    return sorted((tuple(row) for row in frame.collect()), key=repr)


def test_recommender_members(dataset, scores, metadata):
    assert dataset.backend is RecommenderDatasetBackend.SPARK
    assert (dataset.name, dataset.user_identifier, dataset.item_identifier) == (
        "SparkRecommenderDataset", "user_id", "item_id")
    assert set(rows(dataset.users)) == {(None,), ("u1",), ("u2",)}
    assert (dataset.number_of_users, dataset.number_of_items) == (3, 3)
    assert rows(dataset.items) == [("a",), ("b",), ("c",)]
    assert dataset.recommendation_scores.columns == ["user_id", "item_id", "recommendation_score"]
    assert dataset.engagement_scores.columns == ["user_id", "item_id", "engagement_score"]
    # Duplicates and null engagements stay.
    assert dataset.engagement_scores.count() == 5
    assert dataset.item_metadata is metadata


@pytest.mark.parametrize("lookup, value, expected", [
    ("recommendation_scores_for", "u2", [("u2", "a", 0.2), ("u2", "a", 0.2)]),
    ("engagement_scores_for", "u1", [("u1", "a", 1.0), ("u1", "b", None)]),
    ("engagement_scores_for", "nobody", []),
    ("engagement_scores_for", 7, []),  # a number against text ids: compared by value, no match
    ("item_metadata_for", "a", [("a", 1.0, "x")]),
    ("item_metadata_for", "b", []),
])
def test_recommender_lookups(dataset, lookup, value, expected):
    assert rows(getattr(dataset, lookup)(value)) == sorted(expected, key=repr)


@pytest.mark.parametrize("lookup, message", [
    # The user-item table's columns are named, and which the lookup misses.
    ("recommendation_scores_for", "Reading the recommendation scores of a recommender dataset: its user-item "
                                  "table has no user column 'who'"),
    ("engagement_scores_for", "Reading the engagement scores of a recommender dataset: its user-item table has no "
                              "user column 'who'"),
    ("item_metadata_for", "Unable to find item u1"),
])
def test_recommender_lookups_on_missing_columns(scores, metadata, lookup, message):
    broken = SparkRecommenderDataset(scores, metadata, user_col="who", item_col="what")
    with pytest.raises(ValueError) as raised:
        getattr(broken, lookup)("u1")
    assert str(raised.value).split(" (its columns")[0] == message
    if lookup == "item_metadata_for":
        assert raised.value.__cause__ is not None


def test_numeric_ids_compare_by_value_in_either_sql_mode(spark):
    from support.spark import ansi_mode

    numeric = SparkRecommenderDataset(spark.createDataFrame([(1, 10, 0.5, 1.0), (2, 10, 0.1, 0.0)],
                                                            "user_id long, item_id long, r double, e double"),
                                      spark.createDataFrame([(10, 1.0)], "item_id long, f double"),
                                      recommendation_score_col="r", engagement_score_col="e")
    for enabled in (True, False):
        with ansi_mode(spark, enabled):
            assert rows(numeric.recommendation_scores_for(2)) == [(2, 10, 0.1)]
            assert rows(numeric.engagement_scores_for("u1")) == []
            assert rows(numeric.item_metadata_for("10")) == [(10, 1.0)]


def test_metadata_dimensions(spark, dataset):
    dimensions = dataset.item_metadata_dimensions
    assert dimensions.schema.simpleString() == "struct<item_metadata_dimensions:string>"
    assert not dimensions.schema.fields[0].nullable
    assert [row[0] for row in dimensions.collect()] == ["genre", "tag"]
    # The first column is left out by position, whatever its name; the item column is then a dimension.
    moved = SparkRecommenderDataset(dataset.recommendation_scores,
                                    spark.createDataFrame([(1.0, "a")], "genre double, item_id string"))
    assert [row[0] for row in moved.item_metadata_dimensions.collect()] == ["item_id"]
    only_items = SparkRecommenderDataset(dataset.recommendation_scores, spark.createDataFrame([("a",)], "item_id string"))
    assert only_items.item_metadata_dimensions.count() == 0


def test_create_from_denormalized(spark, scores, metadata):
    class Mine(SparkRecommenderDataset):
        pass

    made = Mine.create_from_denormalized(scores, metadata)
    assert type(made) is Mine
    assert made._user_item_engagement_scores is scores  # whole, extra column included
    lacking = scores.drop("engagement_score")
    with pytest.raises(ValueError) as raised:
        SparkRecommenderDataset.create_from_denormalized(lacking, metadata)
    assert str(raised.value) == "Missing required columns in denormalized data: {'engagement_score'}"
    with pytest.raises(ValueError, match=r"^Missing required columns in denormalized data: \{'b', 'u'\}$"):
        SparkRecommenderDataset.create_from_denormalized(scores, metadata, user_col="u", item_col="b")


@pytest.mark.parametrize("scores_hash, metadata_hash, overall, recommendations, metadata_text, id_", [
    (-31, 0, "-1f", "-1f", "0", "dataset_-1f"),
    (0, -31, "-1f", "0", "-31", "dataset_-1f"),
    (-20, -11, "-1f", "-14", "-11", "dataset_-1f"),
    (0x1A2B3C4D5E, 0, "1a2b3c4d5e", "1a2b3c4d5e", "0", "dataset_1a2b3c4d"),
    # The exact sum of two 64-bit hashes, not wrapped around.
    (2**63 - 1, 2**63 - 1, "fffffffffffffffe", "7fffffffffffffff", str(2**63 - 1), "dataset_ffffffff"),
])
def test_recommender_checksum_formats(monkeypatch, dataset, scores, metadata, scores_hash, metadata_hash, overall,
                                      recommendations, metadata_text, id_):
    hashes = {id(scores): scores_hash, id(metadata): metadata_hash}
    monkeypatch.setattr(recommender_module, "hash_df", lambda frame: hashes[id(frame)])
    assert dataset.overall_checksum == overall
    assert dataset.checksum == {RecommenderDataSegment.RECOMMENDATIONS: recommendations,
                                RecommenderDataSegment.METADATA: metadata_text}
    assert list(dataset.checksum) == [RecommenderDataSegment.RECOMMENDATIONS, RecommenderDataSegment.METADATA]
    assert dataset.id == id_


def test_recommender_checksums_of_real_frames(spark, dataset, scores, metadata):
    assert dataset.overall_checksum == format(hash_df(scores) + hash_df(metadata), "x")
    empty = SparkRecommenderDataset(scores.limit(0), metadata.limit(0))
    assert (empty.overall_checksum, empty.id, empty.number_of_users, empty.number_of_items) == (
        "0", "dataset_0", 0, 0)
    assert set(empty.checksum.values()) == {"0"}


# ------------------------------------------------------------------ embeddings


@pytest.fixture(scope="module")
def wide(spark):
    return spark.createDataFrame([(1.0, 1, 2.0, 3.0), (4.0, 2, 5.0, 6.0), (7.0, 2, 8.0, 9.0)],
                                 "a double, item_id long, b double, movie double")


def test_embeddings_members(wide):
    dataset = SparkEmbeddingsDataset(wide)
    assert dataset.backend is EmbeddingsDatasetBackend.SPARK
    assert (dataset.name, dataset.item_identifier) == ("anonymous", "item_id")
    assert dataset.data.columns == ["item_id", "embedding"]
    assert dataset.embedding_values is dataset.data
    # Every column but the item column is a dimension, in the frame's order.
    assert dataset.embedding_values_for(1) == DenseVector([1.0, 2.0, 3.0])
    assert rows(dataset.items) == [(1,), (2,), (2,)]
    assert dataset.number_of_items == 3
    assert dataset.checksum == str(hash_df(dataset.data))
    assert dataset.id == "dataset_" + dataset.checksum[:8]
    movies = SparkEmbeddingsDataset(wide, name="", item_col="movie")
    assert (movies.name, movies.item_identifier, movies.data.columns) == ("", "movie", ["movie", "embedding"])
    assert movies.embedding_values_for(3.0) == DenseVector([1.0, 1.0, 2.0])


def test_embeddings_of_columns_that_spark_would_misread(wide):
    # A dot splits a name that Spark reads as SQL, a lone backquote breaks it.
    awkward = wide.toDF("a.b", "item.id", "c`d", "p%q")
    dataset = SparkEmbeddingsDataset(awkward, item_col="item.id")
    assert dataset.data.columns == ["item.id", "embedding"]
    assert rows(dataset.data) == rows(SparkEmbeddingsDataset(wide).data)
    assert dataset.embedding_values_for(1) == DenseVector([1.0, 2.0, 3.0])
    assert dataset.checksum == SparkEmbeddingsDataset(wide).checksum


@pytest.mark.parametrize("item_id", ["x", None, 5])
def test_embeddings_lookup_of_an_absent_item(wide, item_id):
    with pytest.raises(ValueError) as raised:
        SparkEmbeddingsDataset(wide).embedding_values_for(item_id)
    assert str(raised.value) == f'No item with id "{item_id}" in the dataset.'


def test_embeddings_checksum_formats(monkeypatch, wide):
    dataset = SparkEmbeddingsDataset(wide)
    monkeypatch.setattr(embeddings_module, "hash_df", lambda frame: -1234567890123)
    assert (dataset.checksum, dataset.id) == ("-1234567890123", "dataset_-1234567")
    monkeypatch.undo()
    empty = SparkEmbeddingsDataset(wide.limit(0))
    assert (empty.checksum, empty.id, empty.number_of_items) == ("0", "dataset_0", 0)


# ------------------------------------------------------------------ time series


def test_timeseries_defaults_and_members(spark):
    series = spark.createDataFrame([(1, 2.0)], "timestamp int, value double")
    dataset = SparkTimeSeriesDataset(series)
    assert (dataset.name, dataset.time_identifier, dataset.value_identifier, dataset.id_identifier) == (
        "SparkTimeSeriesDataset", "timestamp", "value", None)
    assert dataset.predictions is None and dataset.data is series
    assert dataset.backend == "SPARK_TIMESERIES"
    assert dataset.overall_checksum == format(hash_df(series), "x")
    other = SparkTimeSeriesDataset(series, "other", predictions=series, time_col="t", value_col="v", id_col="s")
    assert (other.predictions, other.id_identifier) == (series, "s")
    assert other.id == dataset.id and other.checksum() == dataset.checksum() == {"full_data": dataset.overall_checksum}
    empty = SparkTimeSeriesDataset(series.limit(0))
    assert (empty.overall_checksum, empty.id, empty.checksum()) == ("0", "ts_0", {"full_data": "0"})


@pytest.mark.parametrize("value, checksum, id_", [
    (-31, "-1f", "ts_-1f"),
    (0xABCDEF, "abcdef", "ts_abcdef"),
    (-0x123456789ABC, "-123456789abc", "ts_-1234567"),
])
def test_timeseries_checksum_formats(monkeypatch, spark, value, checksum, id_):
    monkeypatch.setattr(timeseries_module, "hash_df", lambda frame: value)
    dataset = SparkTimeSeriesDataset(spark.range(0))
    assert (dataset.overall_checksum, dataset.id, dataset.checksum()) == (checksum, id_, {"full_data": checksum})
    assert dataset.checksum() is not dataset.checksum()
