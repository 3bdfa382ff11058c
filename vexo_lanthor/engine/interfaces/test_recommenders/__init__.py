"""The interface of the test recommenders."""

from vexo_lanthor.engine.interfaces.test_recommenders.base_test_recommender import BaseTestRecommender

__all__ = ["BaseTestRecommender"]
