"""`ModelTestRecommender`: the catalogue's model tests for a scanned classifier.

Each model template is bound to the model state and to the data it was trained and evaluated on:
a single-dataset template runs on each validation pair, a comparison template compares the
training data with each validation pair.
"""

from __future__ import annotations

import copy
from typing import TYPE_CHECKING, Union

from vexo_lanthor.engine.entities.scanner.base_state_objects import ModelState
from vexo_lanthor.engine.entities.test_config import Category
from vexo_lanthor.engine.interfaces.test_recommenders import BaseTestRecommender

if TYPE_CHECKING:
    from vexo_lanthor.engine.entities.scanner.base_state_objects import State
    from vexo_lanthor.engine.entities.test_config import EntityTest


class ModelTestRecommender(BaseTestRecommender):
    input_state_type = ModelState

    def recommend(self, state: State, target_state: Union[State, list[State], None] = None) -> list[EntityTest]:
        working = [
            copy.deepcopy(template)
            for template in self.test_pool_config.lookup_dict[Category.MODEL]
            if template.number_of_models_required > 0
        ]
        if not isinstance(state, ModelState):
            return []
        # Data the model only predicted on has no labels: no test here can read it.
        pairs = state.labelled_validation_pairs()
        tests: list[EntityTest] = []
        for test in working:
            test.update_parameters(state=state, parameter_name="model")
            if test.number_of_datasets_required == 1:
                tests.extend(_bound_to_pairs(test, pairs, "dataset", "dataset_label"))
            elif test.number_of_datasets_required > 1:
                if state.training_dataset is None or state.training_labels is None:
                    continue
                test.update_parameters(state=state.training_dataset, parameter_name="dataset")
                test.update_parameters(state=state.training_labels, parameter_name="dataset_label")
                tests.extend(_bound_to_pairs(test, pairs, "comparison_dataset", "comparison_dataset_label"))
        return tests


def _bound_to_pairs(test: EntityTest, pairs: list[tuple[State, State]], data_slot: str,
                    labels_slot: str) -> list[EntityTest]:
    """One copy of `test` per (data, labels) pair, the pair bound to the two slots."""
    bound = []
    for data, labels in pairs:
        pair_test = copy.deepcopy(test)
        pair_test.update_parameters(state=data, parameter_name=data_slot)
        pair_test.update_parameters(state=labels, parameter_name=labels_slot)
        bound.append(pair_test)
    return bound
