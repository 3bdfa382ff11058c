"""The datasets over pandas data; `BasePandasDatasetMixin` and `query_eval` stay in `base_pandas_dataset`."""

from vexo_lanthor.core.datasets.pandas.base_pandas_recommender_dataset import PandasRecommenderDataset
from vexo_lanthor.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vexo_lanthor.core.datasets.pandas.pandas_embeddings_dataset import PandasEmbeddingsDataset
from vexo_lanthor.core.datasets.pandas.timeseries_dataset import PandasTimeSeriesDataset

__all__ = [
    "SimplePandasDataset",
    "BiasPandasDataset",
    "PandasRecommenderDataset",
    "PandasEmbeddingsDataset",
    "PandasTimeSeriesDataset",
]
