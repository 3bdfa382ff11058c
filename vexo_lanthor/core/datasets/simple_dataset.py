"""`SimpleDataset`: the base of every plain tabular dataset (pandas and Spark) and of `BiasDataset`."""

from typing import TypeVar

from vexo_lanthor.core.datasets.abstract_dataset import AbstractDataset

T = TypeVar("T")
S = TypeVar("S")


class SimpleDataset(AbstractDataset[T, S]):
    """Abstract simple dataset class
    """
