# The two Spark dataset builders.  Imports and __all__ only (the package keeps no
# docstring); `SparkDatasetError` is imported from `simple_dataset_builder` itself.
from vexo_lanthor.spark.datasets.builders.simple_dataset_builder import SimpleSparkDatasetBuilder
from vexo_lanthor.spark.datasets.builders.bias_dataset_builder import BiasSparkDatasetBuilder

__all__ = ["SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"]
