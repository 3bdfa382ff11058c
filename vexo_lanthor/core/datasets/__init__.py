# Public names of the tabular dataset layer.  Keep this file to imports and
# __all__: vexo_lanthor.core.utils re-exports helpers of .utils, so nothing
# imported here may import vexo_lanthor.core.utils at module level.
from vexo_lanthor.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment, PredictionCache
from vexo_lanthor.core.datasets.abstract_embeddings_dataset import AbstractEmbeddingsDataset
from vexo_lanthor.core.datasets.abstract_recommender_dataset import AbstractRecommenderDataset
from vexo_lanthor.core.datasets.backend import DataBackend
from vexo_lanthor.core.datasets.bias_dataset import BiasDataset
from vexo_lanthor.core.datasets.simple_dataset import SimpleDataset
from vexo_lanthor.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from vexo_lanthor.core.datasets.utils import calculate_conditional_probs
from vexo_lanthor.core.datasets.abstract_timeseries_dataset import AbstractTimeseriesDataset

__all__ = [
    "AbstractDataset",
    "AbstractEmbeddingsDataset",
    "AbstractRecommenderDataset",
    "SimpleDataset",
    "BiasDataset",
    "SimpleDatasetBuilder",
    "BiasDatasetBuilder",
    "calculate_conditional_probs",
    "DataBackend",
    "PredictionCache",
    "DatasetSegment",
    "AbstractTimeseriesDataset",
]
