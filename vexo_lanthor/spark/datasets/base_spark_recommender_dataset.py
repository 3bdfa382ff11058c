"""`SparkRecommenderDataset`: user-item recommendation and engagement scores with item metadata, over Spark.

Users make it directly or with `create_from_denormalized`; the recommender metrics
pipeline reads it through `AbstractRecommenderDataset`, and its score frames go to the
Spark recommender metrics.
"""

from __future__ import annotations

from typing import Any, Dict, Self

from pyspark.sql import DataFrame as SparkDataFrame
from pyspark.sql.types import StringType, StructField, StructType

from vexo_lanthor.core.datasets.abstract_recommender_dataset import (
    AbstractRecommenderDataset,
    RecommenderDatasetBackend,
    RecommenderDataSegment,
    require_score_column,
)
from vexo_lanthor.spark._columns import column, equals_value
from vexo_lanthor.spark.datasets.utils import hash_df


class SparkRecommenderDataset(AbstractRecommenderDataset[SparkDataFrame, SparkDataFrame]):
    """Spark implementation of the AbstractRecommenderDataset.

    One scores frame holds, per user and item, the recommendation score and the observed
    engagement; the item metadata frame has the item column first and one column per
    metadata dimension. The frames are kept as given; nothing is checked or cached, and
    counts and checksums run Spark jobs at each read.
    """

    def __init__(
        self,
        user_item_engagement_scores: SparkDataFrame,
        item_metadata: SparkDataFrame,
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
        denormalized_data: SparkDataFrame,
        item_metadata: SparkDataFrame,
        user_col: str = "user_id",
        item_col: str = "item_id",
        recommendation_score_col: str = "recommendation_score",
        engagement_score_col: str = "engagement_score",
    ) -> Self:
        """A dataset whose scores frame is ``denormalized_data`` itself, extra columns included."""
        required = {user_col, item_col, recommendation_score_col, engagement_score_col}
        missing = required - set(denormalized_data.columns)
        if missing:
            # Sorted, so that the message reads the same in every run.
            names = ", ".join(repr(name) for name in sorted(missing))
            raise ValueError(f"Missing required columns in denormalized data: {{{names}}}")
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
        return RecommenderDatasetBackend.SPARK

    @property
    def overall_checksum(self) -> str:
        # The exact sum of the two frame hashes (up to 65 bits), in hexadecimal.
        return format(hash_df(self._user_item_engagement_scores) + hash_df(self._item_metadata), "x")

    @property
    def checksum(self) -> Dict[RecommenderDataSegment, str]:
        # The scores in hexadecimal, the metadata in decimal: both forms are stored by callers.
        return {
            RecommenderDataSegment.RECOMMENDATIONS: format(hash_df(self._user_item_engagement_scores), "x"),
            RecommenderDataSegment.METADATA: str(hash_df(self._item_metadata)),
        }

    @property
    def id(self) -> str:
        return "dataset_" + self.overall_checksum[:8]

    @property
    def name(self) -> str:
        return "SparkRecommenderDataset"

    @property
    def user_identifier(self) -> str:
        return self._user_col

    @property
    def item_identifier(self) -> str:
        return self._item_col

    @property
    def users(self) -> SparkDataFrame:
        return self._user_item_engagement_scores.select(column(self._user_col)).distinct()

    @property
    def items(self) -> SparkDataFrame:
        return self._user_item_engagement_scores.select(column(self._item_col)).distinct()

    @property
    def number_of_users(self) -> int:
        return self.users.count()

    @property
    def number_of_items(self) -> int:
        return self.items.count()

    def _score_role(self, score_col: str) -> str:
        return "recommendation score" if score_col == self._recommendation_score_col else "engagement score"

    def _scores(self, score_col: str) -> SparkDataFrame:
        require_score_column(self._user_item_engagement_scores.columns, score_col, self._score_role(score_col),
                             self._user_col, self._item_col)
        return self._user_item_engagement_scores.select(
            column(self._user_col), column(self._item_col), column(score_col))

    def _scores_for(self, score_col: str, user: Any) -> SparkDataFrame:
        require_score_column(self._user_item_engagement_scores.columns, score_col, self._score_role(score_col),
                             self._user_col, self._item_col)
        try:
            scores = self._user_item_engagement_scores
            rows = scores.filter(equals_value(scores, self._user_col, user))
            return rows.select(column(self._user_col), column(self._item_col), column(score_col))
        except Exception as error:
            raise ValueError(f"Unable to find user {user}") from error

    @property
    def recommendation_scores(self) -> SparkDataFrame:
        return self._scores(self._recommendation_score_col)

    def recommendation_scores_for(self, user: str) -> SparkDataFrame:
        return self._scores_for(self._recommendation_score_col, user)

    @property
    def engagement_scores(self) -> SparkDataFrame:
        return self._scores(self._engagement_score_col)

    def engagement_scores_for(self, user: str) -> SparkDataFrame:
        return self._scores_for(self._engagement_score_col, user)

    @property
    def item_metadata(self) -> SparkDataFrame:
        return self._item_metadata

    def item_metadata_for(self, item: str) -> SparkDataFrame:
        try:
            return self._item_metadata.filter(equals_value(self._item_metadata, self._item_col, item))
        except Exception as error:
            raise ValueError(f"Unable to find item {item}") from error

    @property
    def item_metadata_dimensions(self) -> SparkDataFrame:
        """The metadata columns after the first (whatever its name), one row each, in frame order."""
        schema = StructType([StructField("item_metadata_dimensions", StringType(), False)])
        names = self._item_metadata.columns[1:]
        return self._item_metadata.sparkSession.createDataFrame([(name,) for name in names], schema)
