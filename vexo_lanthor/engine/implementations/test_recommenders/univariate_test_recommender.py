"""`UnivariateTestRecommender`: the catalogue's one-dataset univariate tests for a table with a number.

A data state with at least one numeric column (booleans included) gets every univariate template
that runs on exactly one dataset, bound to the state; a state without one gets none.
"""

from __future__ import annotations

import copy
from typing import TYPE_CHECKING, Optional, Union

from pandas.api.types import is_numeric_dtype

from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState
from vexo_lanthor.engine.entities.test_config import Category
from vexo_lanthor.engine.interfaces.test_recommenders import BaseTestRecommender

if TYPE_CHECKING:
    from vexo_lanthor.engine.entities.scanner.base_state_objects import State
    from vexo_lanthor.engine.entities.test_config import EntityTest


def has_numeric_column(state: AbstractDataState) -> bool:
    """Whether a column of the state's table is numeric, judged from its dtype.

    The table is built once (every read of `dataframe` converts or copies the whole value).
    """
    dtypes = state.dataframe.dtypes
    answers = [is_numeric_dtype(dtypes[name]) for name in state.features]
    return any(answers)


class UnivariateTestRecommender(BaseTestRecommender):
    input_state_type = AbstractDataState

    def recommend(
        self, state: Optional[AbstractDataState], target_state: Union[State, list[State], None] = None
    ) -> list[EntityTest]:
        if state is None:
            return []
        templates = [
            template
            for template in self.test_pool_config.lookup_dict[Category.UNIVARIATE]
            if template.number_of_datasets_required == 1
        ]
        # Decided once per call, and only when some template could use the state.
        if not templates or not has_numeric_column(state):
            return []
        tests = []
        for template in templates:
            test = copy.deepcopy(template)
            test.update_parameters(state=state, parameter_name="dataset")
            tests.append(test)
        # Identical templates give identical tests: the first of each stays.
        return list(dict.fromkeys(tests))
