"""The RCA recommender and the lineage RCA runner."""

from vexo_lanthor.engine.implementations.rca.vexo_rca_recommender import VexoRCARecommender
from vexo_lanthor.engine.implementations.rca.vexo_rca_runner import VexoLineageRCARunner

__all__ = ["VexoLineageRCARunner", "VexoRCARecommender"]
