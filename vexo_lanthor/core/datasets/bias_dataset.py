"""`BiasDataset`: a tabular dataset with one protected attribute held beside each split's features.

A type test against it is how bias and leakage operations tell whether a dataset has a protected attribute.
"""

from abc import abstractmethod
from typing import Any, TypeVar

from vexo_lanthor.core.datasets.simple_dataset import SimpleDataset

T = TypeVar("T")
S = TypeVar("S")


class BiasDataset(SimpleDataset[T, S]):
    """Abstract bias dataset class
    """

    @property
    @abstractmethod
    def protected_name(self) -> str:
        ...

    @property
    @abstractmethod
    def protected_training(self) -> S:
        ...

    @property
    @abstractmethod
    def protected_validation(self) -> S:
        ...

    @property
    @abstractmethod
    def protected_testing(self) -> S:
        ...

    @property
    @abstractmethod
    def protected(self) -> S:
        ...

    @abstractmethod
    def get_protected_metric_calculation_params(self, mask: str = "") -> Any:
        ...
