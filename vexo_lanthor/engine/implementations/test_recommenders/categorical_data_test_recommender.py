"""`CategoricalDataTestRecommender`: the catalogue's categorical-data tests, a data state against each direct
parent with which it shares a categorical column.

Every template is paired with every such parent, template by template; a bound copy compares the state
("dataset") with the parent ("comparison_dataset"). The shared columns decide only whether a pair is
recommended; they are not handed to the test.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Union

from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState
from vexo_lanthor.engine.entities.test_config import Category
from vexo_lanthor.engine.implementations.test_recommenders._lineage import bound_to_pair, data_parents
from vexo_lanthor.engine.interfaces.test_recommenders import BaseTestRecommender

if TYPE_CHECKING:
    from vexo_lanthor.engine.entities.scanner.base_state_objects import State
    from vexo_lanthor.engine.entities.test_config import EntityTest


class CategoricalDataTestRecommender(BaseTestRecommender):
    input_state_type = AbstractDataState

    def recommend(
        self, state: AbstractDataState, target_state: Union[State, list[State], None] = None
    ) -> list[EntityTest]:
        templates = self.test_pool_config.lookup_dict[Category.CATEGORICAL_DATA]
        if not templates:
            return []
        parents = data_parents(state)
        if not parents:
            return []
        # Judged once per call: each judgement samples the columns afresh.
        own = set(state.categorical_features)
        if not own:
            return []
        sharing = [parent for parent in parents if own & set(parent.categorical_features)]
        return [bound_to_pair(template, state, parent) for template in templates for parent in sharing]
