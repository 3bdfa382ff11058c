"""The interfaces of the RCA recommender and the RCA runner."""

from vexo_lanthor.engine.interfaces.rca.abstract_rca_recommender import AbstractRCARecommender
from vexo_lanthor.engine.interfaces.rca.abstract_rca_runner import AbstractRCARunner

__all__ = ["AbstractRCARecommender", "AbstractRCARunner"]
