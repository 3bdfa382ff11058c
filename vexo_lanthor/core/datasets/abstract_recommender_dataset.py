"""The engine-neutral interface of recommender datasets and its two enumerations.

Recommender snapshots, pipelines and metrics read user-item scores and item metadata
through `AbstractRecommenderDataset`; the pandas and Spark datasets implement it.
"""

from __future__ import annotations

from abc import ABCMeta, abstractmethod
from enum import Enum
from typing import Dict, Generic, TypeVar

T = TypeVar("T")
S = TypeVar("S")


def require_score_column(columns, score_col, role: str, user_col, item_col) -> None:
    """Refuse a read of the user-item table's ``role`` scores ("recommendation score", "engagement score")
    when the table has no column ``score_col`` (or no user or item column), naming the column and what was
    read: a misspelt name would otherwise fail as a bare lookup error deep in a scan."""
    present = list(columns)
    for name, what in ((user_col, "user"), (item_col, "item"), (score_col, role)):
        if name not in present:
            listed = ", ".join(repr(column) for column in present)
            raise ValueError(f"Reading the {role}s of a recommender dataset: its user-item table has no {what} "
                             f"column {name!r} (its columns: {listed})")


class RecommenderDataSegment(Enum):
    """The parts of a recommender dataset; keys of its `checksum` map."""

    RECOMMENDATIONS = 0
    ENGAGEMENT = 1
    METADATA = 2


class RecommenderDatasetBackend(Enum):
    """The engine that holds a recommender dataset's data."""

    PANDAS = 0
    SPARK = 1
    POLARS = 2


class AbstractRecommenderDataset(Generic[T, S], metaclass=ABCMeta):
    """Recommendation scores and observed engagement of users with items, with item metadata.

    ``T`` is the table type, ``S`` the series (one-dimensional) type of an implementation.
    """

    @property
    @abstractmethod
    def backend(self) -> RecommenderDatasetBackend:
        """The engine that holds the data."""

    @property
    @abstractmethod
    def overall_checksum(self) -> str:
        """Checksum of the entire dataset, for integrity checks."""

    @property
    @abstractmethod
    def checksum(self) -> Dict[RecommenderDataSegment, str]:
        """Checksums of the individual parts of the dataset."""

    @property
    @abstractmethod
    def id(self) -> str:
        """The dataset's unique identifier."""

    @property
    @abstractmethod
    def name(self) -> str:
        """The dataset's name."""

    @property
    @abstractmethod
    def user_identifier(self) -> str:
        """Identifier of the user entities (the user column)."""

    @property
    @abstractmethod
    def item_identifier(self) -> str:
        """Identifier of the item entities (the item column)."""

    @property
    @abstractmethod
    def users(self) -> S:
        """The users that can be recommended to."""

    @property
    @abstractmethod
    def items(self) -> S:
        """The items that can be recommended."""

    @property
    @abstractmethod
    def number_of_users(self) -> int:
        """Total number of users."""

    @property
    @abstractmethod
    def item_metadata_dimensions(self) -> S:
        """The dimensions of the item metadata."""

    @property
    @abstractmethod
    def number_of_items(self) -> int:
        """Total number of items."""

    @property
    @abstractmethod
    def recommendation_scores(self) -> T:
        """Recommendation scores of all users and items."""

    @abstractmethod
    def recommendation_scores_for(self, user: str) -> T:
        """Recommendation scores of all items for one user."""

    @property
    @abstractmethod
    def engagement_scores(self) -> T:
        """Observed engagement of users with items (the ground truth)."""

    @abstractmethod
    def engagement_scores_for(self, user: str) -> T:
        """Engagement scores of all items for one user."""

    @property
    @abstractmethod
    def item_metadata(self) -> T:
        """Metadata of each item."""

    @abstractmethod
    def item_metadata_for(self, item: str) -> S:
        """Metadata of one item."""
