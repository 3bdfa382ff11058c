"""`GenericDatasetTestRecommender`: the catalogue's one-dataset general tests for a data state.

A template is recommended when the state has at least the columns its condition asks for and, when the
condition asks for identifier columns, at least one of them (the minimum works as a switch). Each is a
deep copy bound to the state: "dataset" holds its object id, "features" its identifier columns when the
condition asks for them, and the metadata's "parameters" the state's reference.
"""

from __future__ import annotations

import copy
from typing import TYPE_CHECKING, Optional, Union

from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState
from vexo_lanthor.engine.entities.test_config import Category
from vexo_lanthor.engine.interfaces.test_recommenders import BaseTestRecommender

if TYPE_CHECKING:
    from vexo_lanthor.engine.entities.scanner.base_state_objects import State
    from vexo_lanthor.engine.entities.test_config import EntityTest


class GenericDatasetTestRecommender(BaseTestRecommender):
    input_state_type = AbstractDataState

    def recommend(
        self, state: Optional[State], target_state: Union[State, list[State], None] = None
    ) -> list[EntityTest]:
        if state is None:
            return []
        candidates = [
            template
            for template in self.test_pool_config.lookup_dict[Category.GENERAL]
            if template.number_of_datasets_required > 0 and template.number_of_models_required == 0
        ]
        tests: list[EntityTest] = []
        feature_count: Optional[int] = None
        for template in candidates:
            if template.number_of_datasets_required != 1 or not isinstance(state, AbstractDataState):
                continue
            condition = template.condition
            if condition is not None:
                if feature_count is None:  # the state's columns are read once per call
                    feature_count = len(state.features)
                if feature_count < condition.minimum_number_of_dataset_features:
                    continue
                if condition.minimum_number_of_dataset_id_features != 0 and not len(state.id_features) > 0:
                    continue
            test = copy.deepcopy(template)
            if "dataset" in test.parameters:
                test.update_parameters(state=state, parameter_name="dataset")
                if condition is not None and condition.minimum_number_of_dataset_id_features > 0:
                    test.parameters["features"] = state.id_features
            tests.append(test)
        # Copies equal in every field are one test: the first of each stays, in catalogue order.
        return list(dict.fromkeys(tests))
