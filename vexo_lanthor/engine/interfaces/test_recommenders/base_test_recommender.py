"""`BaseTestRecommender`: what every test recommender offers the recommender repository.

A recommender names the kind of state it serves (`input_state_type`) and turns one scanned state into
the catalogue tests that fit it, bound to the scanned objects.
"""

from __future__ import annotations

import logging
from abc import ABC, abstractmethod
from typing import TYPE_CHECKING, ClassVar, Optional, Union

if TYPE_CHECKING:
    from vexo_lanthor.engine.entities.scanner.base_state_objects import State
    from vexo_lanthor.engine.entities.test_config import EntityTest
    from vexo_lanthor.engine.test_pool import ConfigTestPool


class BaseTestRecommender(ABC):
    # Declared only: every concrete recommender assigns the state kind it serves.
    input_state_type: ClassVar[type[State]]

    def __init__(self, test_pool_config: ConfigTestPool, logger: Optional[logging.Logger] = None) -> None:
        if logger:
            self.logger = logger
        else:
            self.logger = logging.getLogger(__name__)
            self.logger.setLevel(logging.INFO)
        # Shared with the other recommenders of a repository, never copied.
        self.test_pool_config = test_pool_config

    @abstractmethod
    def recommend(
        self, state: State, target_state: Union[State, list[State], None] = None
    ) -> list[EntityTest]:
        """The tests recommended for `state`, a new list (possibly empty).

        `target_state` is a related state, or a list of them, that comparison tests may use.
        """
