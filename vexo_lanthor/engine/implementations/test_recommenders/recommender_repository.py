"""`RecommenderRepository`: one instance of each recommender class, asked in turn for a state's tests.

The daemon builds one repository from the recommender package's export list and a fresh catalogue.
"""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Optional

if TYPE_CHECKING:
    from vexo_lanthor.engine.entities.scanner.base_state_objects import State
    from vexo_lanthor.engine.entities.test_config import EntityTest
    from vexo_lanthor.engine.interfaces.test_recommenders import BaseTestRecommender
    from vexo_lanthor.engine.test_pool import ConfigTestPool


class RecommenderRepository:
    def __init__(self, recommenders: list[type[BaseTestRecommender]], test_pool_config: ConfigTestPool) -> None:
        logger = logging.getLogger(__name__)
        logger.setLevel(logging.INFO)
        self.recommender_instances: list[BaseTestRecommender] = [
            recommender(test_pool_config, logger) for recommender in recommenders
        ]

    def recommend(self, state: State, target_state: Optional[State] = None) -> list[EntityTest]:
        """The tests of every recommender that serves `state`'s kind, grouped by recommender, in order.

        Nothing is sorted, merged or de-duplicated, and nothing is caught: a recommender's error ends
        the call.
        """
        tests: list[EntityTest] = []
        for recommender in self.recommender_instances:
            if isinstance(state, recommender.input_state_type):
                tests.extend(recommender.recommend(state=state, target_state=target_state))
        return tests
