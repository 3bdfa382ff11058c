"""`PandasRecommenderDataset`: user-item recommendation and engagement scores with item metadata, over pandas.

Users make it directly or with `create_from_denormalized`; recommender snapshots and
pipelines read it through `AbstractRecommenderDataset`.
"""

from __future__ import annotations

from typing import Dict, Optional

import pandas as pd

from vexo_lanthor.core.datasets.abstract_recommender_dataset import (
    AbstractRecommenderDataset,
    RecommenderDatasetBackend,
    RecommenderDataSegment,
    require_score_column,
)
from vexo_lanthor.core.datasets.utils import hash_pandas_df


class PandasRecommenderDataset(AbstractRecommenderDataset[pd.DataFrame, pd.Series]):
    """Recommender dataset over one user-item frame (both scores) and an item metadata frame.

    The frames are stored as given, not copied, and nothing is cached: checksums and the
    identifier follow later changes to the frames.
    """

    def __init__(
        self,
        user_item_engagement_scores: pd.DataFrame,
        item_metadata: Optional[pd.DataFrame],
        user_col: str = "user_id",
        item_col: str = "item_id",
        recommendation_score_col: str = "recommendation_score",
        engagement_score_col: str = "engagement_score",
    ):
        self._user_item_engagement_scores = user_item_engagement_scores
        self._item_metadata = item_metadata
        self._user_col = user_col
        self._item_col = item_col
        self._recommendation_score_col = recommendation_score_col
        self._engagement_score_col = engagement_score_col

    @classmethod
    def create_from_denormalized(
        cls,
        denormalized_data: pd.DataFrame,
        item_metadata: Optional[pd.DataFrame],
        user_col: str = "user_id",
        item_col: str = "item_id",
        recommendation_score_col: str = "recommendation_score",
        engagement_score_col: str = "engagement_score",
    ) -> "PandasRecommenderDataset":
        """A dataset whose user-item frame is ``denormalized_data`` itself, after checking its columns."""
        required = {user_col, item_col, recommendation_score_col, engagement_score_col}
        missing = required - set(denormalized_data.columns)
        if missing:
            names = ", ".join(repr(name) for name in sorted(missing, key=str))
            raise ValueError(f"Missing required columns in denormalized data: {{{names}}}")
        if item_metadata is not None and item_col not in item_metadata.columns:
            raise ValueError(f"Item metadata does not contain column '{item_col}'")
        return cls(
            user_item_engagement_scores=denormalized_data,
            item_metadata=item_metadata,
            user_col=user_col,
            item_col=item_col,
            recommendation_score_col=recommendation_score_col,
            engagement_score_col=engagement_score_col,
        )

    @property
    def backend(self) -> RecommenderDatasetBackend:
        return RecommenderDatasetBackend.PANDAS

    def _part_checksums(self) -> tuple[int, int]:
        scores = hash_pandas_df(self._user_item_engagement_scores)
        # A dataset made without item metadata has no metadata rows to add.
        metadata = 0 if self._item_metadata is None else hash_pandas_df(self._item_metadata)
        return scores, metadata

    @property
    def overall_checksum(self) -> str:
        scores, metadata = self._part_checksums()
        # The plain sum, not reduced to 128 bits.
        return format(scores + metadata, "x")

    @property
    def checksum(self) -> Dict[RecommenderDataSegment, str]:
        scores, metadata = self._part_checksums()
        # The scores are written in hexadecimal and the metadata in decimal: both forms
        # are stored by existing callers, so they stay as they are.
        return {
            RecommenderDataSegment.RECOMMENDATIONS: format(scores, "x"),
            RecommenderDataSegment.METADATA: str(metadata),
        }

    @property
    def id(self) -> str:
        return "dataset_" + self.overall_checksum[:8]

    @property
    def name(self) -> str:
        return "PandasRecommenderDataset"

    @property
    def user_identifier(self) -> str:
        return self._user_col

    @property
    def item_identifier(self) -> str:
        return self._item_col

    @property
    def users(self) -> pd.Series:
        return pd.Series(self._user_item_engagement_scores[self._user_col].unique())

    @property
    def items(self) -> pd.Series:
        return pd.Series(self._user_item_engagement_scores[self._item_col].unique())

    @property
    def number_of_users(self) -> int:
        return len(self.users)

    @property
    def item_metadata_dimensions(self) -> pd.Series:
        if self._item_metadata is None:
            return pd.Series([], dtype=object)
        names = list(self._item_metadata.columns)
        try:
            names.remove(self._item_col)
        except ValueError:
            raise ValueError(f"Item metadata does not contain column '{self._item_col}'") from None
        return pd.Series(names)

    @property
    def number_of_items(self) -> int:
        return len(self.items)

    def _score_view(self, score_col: str, user=None, select_user: bool = False) -> pd.DataFrame:
        frame = self._user_item_engagement_scores
        require_score_column(frame.columns, score_col, self._score_role(score_col), self._user_col, self._item_col)
        if select_user:
            frame = frame[frame[self._user_col] == user]
        return frame[[self._user_col, self._item_col, score_col]]

    def _score_role(self, score_col: str) -> str:
        return "recommendation score" if score_col == self._recommendation_score_col else "engagement score"

    @property
    def recommendation_scores(self) -> pd.DataFrame:
        return self._score_view(self._recommendation_score_col)

    def recommendation_scores_for(self, user: str) -> pd.DataFrame:
        return self._score_view(self._recommendation_score_col, user, select_user=True)

    @property
    def engagement_scores(self) -> pd.DataFrame:
        return self._score_view(self._engagement_score_col)

    def engagement_scores_for(self, user: str) -> pd.DataFrame:
        return self._score_view(self._engagement_score_col, user, select_user=True)

    @property
    def item_metadata(self) -> pd.DataFrame:
        return self._item_metadata

    def item_metadata_for(self, item: str) -> pd.Series:
        try:
            metadata = self._item_metadata
            rows = metadata[metadata[self._item_col] == item]
            return rows.drop(columns=[self._item_col]).iloc[0]
        except Exception as error:
            raise ValueError(f"Unable to find item {item}") from error
