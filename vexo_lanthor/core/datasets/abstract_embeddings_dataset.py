"""The engine-neutral interface of embeddings datasets (one vector per row, keyed by an item column).

Embeddings snapshots, the embeddings drift pipeline and the embedding metrics read it;
the pandas and Spark datasets implement it.
"""

from __future__ import annotations

from abc import ABCMeta, abstractmethod
from enum import Enum
from typing import Generic, TypeVar

T = TypeVar("T")
V = TypeVar("V")


class EmbeddingsDatasetBackend(Enum):
    """The engine that holds an embeddings dataset's data."""

    PANDAS = 0
    SPARK = 1
    POLARS = 2


class AbstractEmbeddingsDataset(Generic[T, V], metaclass=ABCMeta):
    """Items with one embedding vector each.

    ``T`` is the table type of `items` and `embedding_values`, ``V`` the vector type of
    `embedding_values_for`.
    """

    @property
    @abstractmethod
    def backend(self) -> EmbeddingsDatasetBackend:
        """The engine that holds the data."""

    @property
    @abstractmethod
    def checksum(self) -> str:
        """Checksum of the content."""

    @property
    @abstractmethod
    def id(self) -> str:
        """The dataset's identifier."""

    @property
    @abstractmethod
    def name(self) -> str:
        """The dataset's name."""

    @property
    @abstractmethod
    def item_identifier(self) -> str:
        """Name of the column that identifies the items."""

    @property
    @abstractmethod
    def items(self) -> T:
        """The items that have embeddings."""

    @property
    @abstractmethod
    def number_of_items(self) -> int:
        """Number of items (rows)."""

    @property
    @abstractmethod
    def embedding_values(self) -> T:
        """All embeddings: the item column and the vector column."""

    @abstractmethod
    def embedding_values_for(self, item_id: int) -> V:
        """The embedding of one item."""
