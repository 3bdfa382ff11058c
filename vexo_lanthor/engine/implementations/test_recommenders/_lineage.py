"""What the comparison recommenders share: a state's data parents in a fixed order, and the binding of a
template to a state and the state it is compared with."""

from __future__ import annotations

import copy
from typing import TYPE_CHECKING

from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState, visit_key

if TYPE_CHECKING:
    from vexo_lanthor.engine.entities.scanner.base_state_objects import State
    from vexo_lanthor.engine.entities.test_config import EntityTest


def data_parents(state: State) -> list[AbstractDataState]:
    """The state's direct parents that are data states with rows, by line number then state id.

    A parent of another kind (the model a statement such as ``model.predict(X)`` reads) or without rows (the
    0-d array of ``X * np.array(0.5)``) has no columns to compare: it is passed over.
    """
    return sorted((parent for parent in state.parent
                   if isinstance(parent, AbstractDataState) and parent.takes_tests), key=visit_key)


def bound_to_pair(template: EntityTest, state: State, comparison_state: State) -> EntityTest:
    """A deep copy of `template`; with a "dataset" parameter, bound to `state` and `comparison_state`.

    The bound copy's metadata holds only "parameters", with the references of the two states; a copy
    without "dataset" keeps the template's parameters and metadata.
    """
    test = copy.deepcopy(template)
    if "dataset" in test.parameters:
        test.metadata = {"parameters": {}}
        test.update_parameters(state=state, parameter_name="dataset")
        test.update_parameters(state=comparison_state, parameter_name="comparison_dataset")
    return test
