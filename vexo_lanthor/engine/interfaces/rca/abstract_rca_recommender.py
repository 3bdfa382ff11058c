"""`AbstractRCARecommender`: picks the RCA configuration to run for one finished test run, or none.

The context-aware test runner asks its recommender once at the end of every run and stores the answer
as the run's `rca_config`.
"""

from abc import ABC, abstractmethod
from typing import Optional

from vexo_lanthor.engine.entities.rca_config import RCAConfig
from vexo_lanthor.engine.entities.results import EntityTestResult


class AbstractRCARecommender(ABC):
    @abstractmethod
    def recommend(self, test_config: EntityTestResult) -> Optional[RCAConfig]:
        """The RCA configuration for the run's result `test_config`, or None when no RCA applies."""
