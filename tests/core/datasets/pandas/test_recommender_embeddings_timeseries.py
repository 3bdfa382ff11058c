"""Recommender, embeddings and time-series datasets over pandas, and the pandas datasets package."""

import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import vexo_lanthor.core.datasets.pandas as pandas_datasets
from vexo_lanthor.core.datasets.abstract_embeddings_dataset import AbstractEmbeddingsDataset, EmbeddingsDatasetBackend
from vexo_lanthor.core.datasets.abstract_recommender_dataset import (
    AbstractRecommenderDataset,
    RecommenderDatasetBackend,
    RecommenderDataSegment,
)
from vexo_lanthor.core.datasets.abstract_timeseries_dataset import AbstractTimeseriesDataset
from vexo_lanthor.core.datasets.pandas.base_pandas_recommender_dataset import PandasRecommenderDataset
from vexo_lanthor.core.datasets.pandas.pandas_embeddings_dataset import PandasEmbeddingsDataset
from vexo_lanthor.core.datasets.pandas.timeseries_dataset import PandasTimeSeriesDataset
from vexo_lanthor.core.datasets.utils import hash_pandas_df

# -- recommender -------------------------------------------------------------------------


@pytest.fixture
def scores():
    return pd.DataFrame(
        {
            "user_id": ["u2", "u1", "u2"],
            "item_id": [1, 2, 3],
            "recommendation_score": [0.9, 0.1, 0.5],
            "engagement_score": [1, 0, 0],
        }
    )


@pytest.fixture
def metadata():
    return pd.DataFrame({"item_id": [1, 2, 3, 4], "genre": ["a", "b", "a", "c"], "year": [2000, 2001, 2002, 2003]})


def test_recommender_views(scores, metadata):
    ds = PandasRecommenderDataset(scores, metadata)
    assert (ds.user_identifier, ds.item_identifier, ds.name, ds.backend) == (
        "user_id", "item_id", "PandasRecommenderDataset", RecommenderDatasetBackend.PANDAS)
    assert list(ds.recommendation_scores.columns) == ["user_id", "item_id", "recommendation_score"]
    assert list(ds.engagement_scores.columns) == ["user_id", "item_id", "engagement_score"]
    assert ds.users.tolist() == ["u2", "u1"] and ds.number_of_users == 2
    assert ds.items.tolist() == [1, 2, 3] and ds.number_of_items == 3
    assert ds.recommendation_scores_for("u2")["item_id"].tolist() == [1, 3]
    assert ds.engagement_scores_for("nobody").empty
    assert list(ds.engagement_scores_for("nobody").columns) == ["user_id", "item_id", "engagement_score"]
    assert ds.item_metadata_dimensions.tolist() == ["genre", "year"]
    assert ds.item_metadata_for(2).to_dict() == {"genre": "b", "year": 2001}
    assert ds.item_metadata is metadata


def test_recommender_checksums(scores, metadata):
    ds = PandasRecommenderDataset(scores, metadata)
    recommendations, meta = hash_pandas_df(scores), hash_pandas_df(metadata)
    assert ds.checksum == {
        RecommenderDataSegment.RECOMMENDATIONS: format(recommendations, "x"),
        RecommenderDataSegment.METADATA: str(meta),
    }
    assert ds.overall_checksum == format(recommendations + meta, "x")
    assert ds.id == "dataset_" + ds.overall_checksum[:8]
    shuffled = PandasRecommenderDataset(scores.iloc[::-1].reset_index(drop=True), metadata.iloc[::-1])
    assert shuffled.id == ds.id


def test_recommender_empty_frames():
    empty = PandasRecommenderDataset(pd.DataFrame(columns=["user_id", "item_id", "recommendation_score", "engagement_score"]),
                                     pd.DataFrame(columns=["item_id"]))
    assert empty.checksum == {RecommenderDataSegment.RECOMMENDATIONS: "0", RecommenderDataSegment.METADATA: "0"}
    assert (empty.overall_checksum, empty.id) == ("0", "dataset_0")


def test_create_from_denormalized(scores, metadata):
    ds = PandasRecommenderDataset.create_from_denormalized(scores, None)
    assert ds.item_metadata is None
    assert ds.recommendation_scores["recommendation_score"].tolist() == [0.9, 0.1, 0.5]
    with pytest.raises(ValueError) as error:
        PandasRecommenderDataset.create_from_denormalized(scores.drop(columns=["engagement_score"]), metadata)
    assert str(error.value) == "Missing required columns in denormalized data: {'engagement_score'}"
    with pytest.raises(ValueError) as error:
        PandasRecommenderDataset.create_from_denormalized(scores, metadata.drop(columns=["item_id"]))
    assert str(error.value) == "Item metadata does not contain column 'item_id'"


def test_recommender_lookup_failures(scores, metadata):
    ds = PandasRecommenderDataset(scores, metadata)
    with pytest.raises(ValueError) as error:
        ds.item_metadata_for(99)
    assert str(error.value) == "Unable to find item 99" and error.value.__cause__ is not None
    with pytest.raises(ValueError):
        PandasRecommenderDataset(scores, metadata.drop(columns=["item_id"])).item_metadata_dimensions


# -- embeddings --------------------------------------------------------------------------


def test_embeddings_layout():
    frame = pd.DataFrame({"a": [0.1, 0.2], "item_id": [7, 8], "b": [1, 2]}, index=[5, 6])
    ds = PandasEmbeddingsDataset(frame)
    assert (ds.name, ds.item_identifier, ds.backend) == ("anonymous", "item_id", EmbeddingsDatasetBackend.PANDAS)
    assert list(ds.data.columns) == ["item_id", "embedding"] and list(ds.data.index) == [5, 6]
    assert ds.embedding_values_for(8).tolist() == [0.2, 2.0]
    assert ds.embedding_values is ds.data and ds.number_of_items == 2
    assert list(ds.items.columns) == ["item_id"]
    assert PandasEmbeddingsDataset(frame, name="").name == ""


def test_embeddings_lookup_and_duplicates():
    frame = pd.DataFrame({"item_id": [7, 7, "x"], "v": [1.0, 2.0, np.nan]})
    ds = PandasEmbeddingsDataset(frame)
    assert ds.embedding_values_for(7).tolist() == [1.0]
    assert np.isnan(ds.embedding_values_for("x")[0])
    with pytest.raises(ValueError) as error:
        ds.embedding_values_for(99)
    assert str(error.value) == 'No item with id "99" in the dataset.'
    assert isinstance(error.value.__cause__, IndexError)


def test_embeddings_checksum_over_values():
    base = pd.DataFrame({"item_id": [1, 2], "v": [0.123456789012, 0.5]})
    nearly = pd.DataFrame({"item_id": [1, 2], "v": [0.123456789013, 0.5]})
    assert PandasEmbeddingsDataset(base).checksum != PandasEmbeddingsDataset(nearly).checksum
    wide = pd.DataFrame(np.zeros((1, 2000)))
    wide.insert(0, "item_id", [1])
    other = wide.copy()
    other.iloc[0, 1000] = 1.0  # hidden in the middle of NumPy's abbreviated print
    assert PandasEmbeddingsDataset(wide).checksum != PandasEmbeddingsDataset(other).checksum
    # Row order and name play no part; the text is decimal.
    reordered = PandasEmbeddingsDataset(base.iloc[::-1], name="other")
    assert reordered.checksum == PandasEmbeddingsDataset(base).checksum
    assert reordered.checksum.isdigit() and reordered.id == "dataset_" + reordered.checksum[:8]


def test_embeddings_without_rows_and_after_a_change():
    empty = PandasEmbeddingsDataset(pd.DataFrame({"item_id": [], "v": []}))
    assert (empty.checksum, empty.id, empty.number_of_items) == ("0", "dataset_0", 0)
    ds = PandasEmbeddingsDataset(pd.DataFrame({"item_id": [1], "v": [1.0]}))
    before = ds.checksum
    ds.embedding_values.loc[0, "item_id"] = 2
    assert ds.checksum != before


def test_embeddings_missing_item_column():
    with pytest.raises(KeyError):
        PandasEmbeddingsDataset(pd.DataFrame({"v": [1.0]}))


# -- time series -------------------------------------------------------------------------


def series(values, tz=None):
    return pd.Series(values, index=pd.date_range("2024-01-01", periods=len(values), freq="D", tz=tz))


def test_timeseries_accepts_datetime_index_only():
    data, predictions = series([1.0, 2.0]), pd.Series([3.0])
    ds = PandasTimeSeriesDataset(data, "s", predictions=predictions)
    assert ds.data is data and ds.predictions is predictions and ds.name == "s"
    PandasTimeSeriesDataset(series([1.0], tz="UTC"), "s")
    for index in (pd.RangeIndex(2), pd.period_range("2024-01", periods=2, freq="M"), pd.Index(["2024-01-01", "2024-01-02"])):
        with pytest.raises(ValueError) as error:
            PandasTimeSeriesDataset(pd.Series([1.0, 2.0], index=index), "s")
        assert str(error.value) == "'data' must be timeseries data with timeseries index"


def test_timeseries_checksum():
    ds = PandasTimeSeriesDataset(series([1.0, 2.0]), "s")
    assert ds.overall_checksum == hash_pandas_df(series([1.0, 2.0]).to_frame())
    shifted = pd.Series([2.0, 1.0], index=pd.date_range("2030-01-01", periods=2))
    assert PandasTimeSeriesDataset(shifted, "s").overall_checksum == ds.overall_checksum
    assert PandasTimeSeriesDataset(series([]), "s").overall_checksum == 0
    for falsy in (None, "", 0):
        assert PandasTimeSeriesDataset(series([1.0, 2.0]), "s", overall_checksum=falsy).overall_checksum == ds.overall_checksum
    assert PandasTimeSeriesDataset(series([1.0]), "s", overall_checksum="given").overall_checksum == "given"


def test_timeseries_id():
    assert PandasTimeSeriesDataset(series([1.0]), "s", dataset_id="mine").id == "mine"
    assert PandasTimeSeriesDataset(series([1.0]), "").id == "ts_0"
    generated = PandasTimeSeriesDataset(series([1.0]), "sales", dataset_id="").id
    assert generated.startswith("ts_") and generated[3:].isdigit() and len(generated) <= 22
    assert PandasTimeSeriesDataset(series([1.0]), "other").id != generated
    with pytest.raises(TypeError):
        PandasTimeSeriesDataset(series([1.0]), ["unhashable"])


def test_timeseries_id_is_the_same_in_another_process():
    code = (
        "import pandas as pd;"
        "from vexo_lanthor.core.datasets.pandas.timeseries_dataset import PandasTimeSeriesDataset as T;"
        "print(T(pd.Series([1.0], index=pd.DatetimeIndex(['2024-01-01'])), 'sales').id)"
    )
    env = {**os.environ, "PYTHONHASHSEED": "random"}
    ids = {subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env).stdout.strip()
           for _ in range(2)}
    assert ids == {PandasTimeSeriesDataset(series([1.0]), "sales").id}


# -- interfaces and package --------------------------------------------------------------


@pytest.mark.parametrize("interface", [AbstractRecommenderDataset, AbstractEmbeddingsDataset, AbstractTimeseriesDataset])
def test_interfaces_cannot_be_instantiated(interface):
    with pytest.raises(TypeError):
        interface()


def test_partial_timeseries_subclass_is_abstract():
    class Partial(AbstractTimeseriesDataset):
        @property
        def data(self):
            return None

    with pytest.raises(TypeError):
        Partial()


def test_package_names():
    for name in ("PandasRecommenderDataset", "PandasEmbeddingsDataset", "PandasTimeSeriesDataset"):
        assert name in pandas_datasets.__all__
        assert getattr(pandas_datasets, name) is globals()[name]
    assert "BasePandasDatasetMixin" not in pandas_datasets.__all__
