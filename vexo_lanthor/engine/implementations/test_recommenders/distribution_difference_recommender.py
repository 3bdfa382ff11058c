"""`DistributionChangesTestRecommender`: the catalogue's distribution-difference tests, a data state against
the oldest ancestors that still carry its numerical columns.

Pass by pass, the walk goes up from the state through the first parent (by line, then state id) that
shares a not-yet-covered numerical column name, as far as such a parent exists; the last state reached
is a comparison ancestor, and every numerical column it shares with the state is covered. Each template
is bound to the state ("dataset"), the ancestor ("comparison_dataset") and their shared columns
("features"), group by group in the order the ancestors were found.
"""

from __future__ import annotations

from collections.abc import Hashable
from typing import TYPE_CHECKING, Optional, Union

from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState
from vexo_lanthor.engine.entities.test_config import Category
from vexo_lanthor.engine.implementations.test_recommenders._lineage import bound_to_pair, data_parents
from vexo_lanthor.engine.interfaces.test_recommenders import BaseTestRecommender
from vexo_lanthor.engine.utils._ordering import total_key

if TYPE_CHECKING:
    from vexo_lanthor.engine.entities.scanner.base_state_objects import State
    from vexo_lanthor.engine.entities.test_config import EntityTest


class NumericalFeatures:
    """Each state's numerical column names, read once (every read builds the state's pandas view)."""

    def __init__(self) -> None:
        self._known: dict[int, tuple[AbstractDataState, frozenset[Hashable]]] = {}

    def __call__(self, state: AbstractDataState) -> frozenset[Hashable]:
        entry = self._known.get(id(state))
        if entry is None:
            # The state is kept beside its names, so its id cannot be reused during the call.
            entry = self._known[id(state)] = (state, frozenset(state.numerical_features))
        return entry[1]


class DistributionChangesTestRecommender(BaseTestRecommender):
    input_state_type = AbstractDataState

    def recommend(
        self, state: AbstractDataState, target_state: Union[State, list[State], None] = None
    ) -> list[EntityTest]:
        numerical = NumericalFeatures()
        tests: list[EntityTest] = []
        for ancestor in self._get_all_grandparents_with_shared_features(state, numerical=numerical):
            shared = numerical(state) & numerical(ancestor)
            tests.extend(self._get_test_configs(state, ancestor, shared))
        return tests

    def _get_all_grandparents_with_shared_features(
        self, state: AbstractDataState, *, numerical: Optional[NumericalFeatures] = None
    ) -> list[AbstractDataState]:
        """The comparison ancestors in the order found: together they carry every numerical column of the
        state that one of its parents carries."""
        numerical = numerical or NumericalFeatures()
        own = numerical(state)
        collected: set[Hashable] = set()
        ancestors: list[AbstractDataState] = []
        while own - collected:
            ancestor = self._get_oldest_parent_with_shared_features(state, set(own - collected), numerical=numerical)
            if ancestor is None or not ancestor:
                break
            ancestors.append(ancestor)
            collected |= own & numerical(ancestor)
        return ancestors

    def _get_oldest_parent_with_shared_features(
        self, state: AbstractDataState, features: set[Hashable], *, numerical: Optional[NumericalFeatures] = None
    ) -> Optional[AbstractDataState]:
        """The last state of the path that moves, from `state`, to the first parent sharing a name with
        `features`, as long as there is one; None when no parent of `state` shares one.

        There is no backtracking. A state already on the path is not entered again, so a lineage that
        loops back ends the path there.
        """
        numerical = numerical or NumericalFeatures()
        on_path = {id(state)}
        found: Optional[AbstractDataState] = None
        current: AbstractDataState = state
        while True:
            step = next((parent for parent in data_parents(current)
                         if id(parent) not in on_path and numerical(parent) & features), None)
            if step is None:
                return found
            found = current = step
            on_path.add(id(step))

    def _get_test_configs(
        self, state: AbstractDataState, comparison_state: AbstractDataState, features: set[Hashable]
    ) -> list[EntityTest]:
        """The distribution-difference templates bound to the two states and their shared columns."""
        tests = []
        for template in self.test_pool_config.lookup_dict[Category.DISTRIBUTION_DIFFERENCES]:
            test = bound_to_pair(template, state, comparison_state)
            if "dataset" in test.parameters:
                test.parameters["features"] = sorted(features, key=total_key)
            tests.append(test)
        return tests
