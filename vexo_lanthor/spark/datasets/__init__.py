# Tabular datasets whose splits are Spark DataFrames, and their builders.  Imports and
# __all__ only (the builder modules take the two dataset classes from their own modules).
from vexo_lanthor.spark.datasets.simple_spark_dataset import SimpleSparkDataset
from vexo_lanthor.spark.datasets.base_spark_embeddings_dataset import SparkEmbeddingsDataset
from vexo_lanthor.spark.datasets.base_spark_recommender_dataset import SparkRecommenderDataset
from vexo_lanthor.spark.datasets.bias_spark_dataset import BiasSparkDataset
from vexo_lanthor.spark.datasets.builders import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder
from vexo_lanthor.spark.datasets.base_spark_timeseries_dataset import SparkTimeSeriesDataset
import vexo_lanthor.spark._node_totals  # noqa: E402,F401  (registers the metric trees' node counter)

__all__ = [
    "SimpleSparkDataset",
    "BiasSparkDataset",
    "SimpleSparkDatasetBuilder",
    "BiasSparkDatasetBuilder",
    "SparkRecommenderDataset",
    "SparkEmbeddingsDataset",
    "SparkTimeSeriesDataset",
]
