# The two dataset builders.  Imports and __all__ only (the package keeps no
# docstring); `DatasetError` is imported from `simple_dataset_builder` itself.
from vexo_lanthor.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder

__all__ = ["SimpleDatasetBuilder"]
