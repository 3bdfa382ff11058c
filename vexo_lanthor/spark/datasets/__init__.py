"""Tabular datasets whose splits are Spark DataFrames, and the helpers they share."""

from vexo_lanthor.spark.datasets.base_spark_embeddings_dataset import SparkEmbeddingsDataset
from vexo_lanthor.spark.datasets.base_spark_recommender_dataset import SparkRecommenderDataset
from vexo_lanthor.spark.datasets.base_spark_timeseries_dataset import SparkTimeSeriesDataset

__all__ = ["SparkRecommenderDataset", "SparkEmbeddingsDataset", "SparkTimeSeriesDataset"]
