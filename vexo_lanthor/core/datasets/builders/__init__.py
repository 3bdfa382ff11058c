# The two dataset builders.  Imports and __all__ only (the package keeps no
# docstring); `DatasetError` is imported from `simple_dataset_builder` itself.
from vexo_lanthor.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from vexo_lanthor.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder

__all__ = ["SimpleDatasetBuilder", "BiasDatasetBuilder"]
