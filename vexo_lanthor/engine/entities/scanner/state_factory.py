"""`StateFactory`: decides which kind of `State` records a traced value and builds it.

Each code scanner builds one factory from the registered data and agent types;
the capture engine calls `create_state` for every value that returns into user
code.
"""

from typing import Any, Optional

from astroid.nodes import NodeNG

from vexo_lanthor.engine.entities.scanner.agentstate_factory import AgentStateFactory
from vexo_lanthor.engine.entities.scanner.base_state_objects import (
    ClassifierProtocol,
    ModelState,
    State,
    UnstructuredState,
)
from vexo_lanthor.engine.entities.scanner.datastate_factory import DataStateFactory


class StateFactory:
    """Builds the state record of a traced value: data, agent, model, else unstructured."""

    def __init__(self, data_types: tuple[type, ...], agent_types: tuple[type, ...]) -> None:
        self.data_types = data_types
        self.agent_types = agent_types

    def create_state(
        self, value: Any, lineno: int, func_stack: tuple[str, ...], node: Optional[NodeNG] = None
    ) -> Optional[State]:
        """The new record of `value`, or None when the data or agent registry has no class for it.

        The tests run in a fixed order and the first that holds decides: a value of a data type is a
        data state even when it also has `fit` and `predict`, and a None from a registry is final.
        """
        if isinstance(value, self.data_types):
            return DataStateFactory.create_datastate(line_no=lineno, value=value, func_stack=func_stack, node=node)
        if isinstance(value, self.agent_types):
            return AgentStateFactory.create_agentstate(line_no=lineno, value=value, func_stack=func_stack, node=node)
        if isinstance(value, ClassifierProtocol):
            return ModelState(
                value=value,
                line_no=lineno,
                training_dataset=None,
                training_labels=None,
                func_stack=func_stack,
                node=node,
            )
        return UnstructuredState(line_no=lineno, value=value, func_stack=func_stack, node=node)
