"""`ModelTestRecommender`: the catalogue's model tests for a scanned classifier.

Each model template is bound to the model state and to the data it was trained and evaluated on:
a single-dataset template runs on each validation pair, a comparison template compares the
training data with each validation pair. A model of a continuous target gets no classification test:
exact-match accuracy of real-valued predictions is about 0 whatever their quality.
"""

from __future__ import annotations

import copy
from typing import TYPE_CHECKING, Any, Union

from sklearn.base import is_classifier, is_regressor
from sklearn.utils.multiclass import type_of_target

from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState, ModelState
from vexo_lanthor.engine.entities.test_config import Category
from vexo_lanthor.engine.interfaces.test_recommenders import BaseTestRecommender

if TYPE_CHECKING:
    from vexo_lanthor.engine.entities.scanner.base_state_objects import State
    from vexo_lanthor.engine.entities.test_config import EntityTest


# The catalogue's model scans that compare predicted class labels with the true ones.
CLASSIFICATION_SCANS = frozenset({
    "scan_accuracy_metrics", "scan_accuracy_metrics_rca", "scan_bias_metrics", "scan_bias_metrics_rca",
})


def _target_kind(values: Any) -> str | None:
    try:
        return type_of_target(values)
    except (TypeError, ValueError):
        return None


def predicts_continuous_values(state: ModelState) -> bool:
    """Whether the model is a regressor: scikit-learn says so, or (for a model it cannot place) its labels,
    else the predictions recorded from it, are real values rather than class labels."""
    model = state.value
    try:
        if is_regressor(model):
            return True
        if is_classifier(model):
            return False
    except Exception:  # noqa: BLE001 - a model without scikit-learn's tags is judged by its values
        pass
    labels = [state.training_labels, *state.validation_labels]
    predictions = [child for child in state.children if isinstance(child, AbstractDataState) and child not in labels]
    for recorded in (*labels, *predictions):
        if recorded is None:
            continue
        kind = _target_kind(recorded.value)
        if kind is not None and kind != "unknown":
            return kind.startswith("continuous")
    return False


class ModelTestRecommender(BaseTestRecommender):
    input_state_type = ModelState

    def recommend(self, state: State, target_state: Union[State, list[State], None] = None) -> list[EntityTest]:
        if not isinstance(state, ModelState):
            return []
        continuous = predicts_continuous_values(state)
        working = [
            copy.deepcopy(template)
            for template in self.test_pool_config.lookup_dict[Category.MODEL]
            if template.number_of_models_required > 0
            and not (continuous and template.name in CLASSIFICATION_SCANS)
        ]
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
