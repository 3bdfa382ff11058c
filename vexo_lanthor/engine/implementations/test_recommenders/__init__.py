"""The test recommenders; the daemon builds its repository from this package's export list."""

from vexo_lanthor.engine.implementations.test_recommenders.model_test_recomender import ModelTestRecommender
from vexo_lanthor.engine.implementations.test_recommenders.recommender_repository import RecommenderRepository
from vexo_lanthor.engine.implementations.test_recommenders.univariate_test_recommender import (
    UnivariateTestRecommender,
)

__all__ = ["ModelTestRecommender", "RecommenderRepository", "UnivariateTestRecommender"]
