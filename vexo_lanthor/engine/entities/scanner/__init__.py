"""The scanner state model: states of traced values, their kinds and type registries.

Importing the package (or any module in it) loads the data-state and agent-state
kinds, whose class decorators fill both registries before any scanner exists.
"""

import importlib

from .agentstate_factory import AgentStateFactory
from .base_state_objects import (
    AbstractAgentState,
    AbstractDataState,
    ClassifierProtocol,
    DataStateType,
    FunctionMapping,
    ModelDataset,
    ModelState,
    State,
    UnstructuredState,
)
from .datastate_factory import DataStateFactory
from .datastate_objects import DataframeState
from .state_factory import StateFactory

importlib.import_module("vexo_lanthor.engine.entities.scanner.datastate_objects")
importlib.import_module("vexo_lanthor.engine.entities.scanner.agentstate_objects")

__all__ = [
    "AbstractDataState",
    "AbstractAgentState",
    "ClassifierProtocol",
    "DataStateFactory",
    "DataStateType",
    "DataframeState",
    "FunctionMapping",
    "ModelDataset",
    "ModelState",
    "State",
    "AgentStateFactory",
    "UnstructuredState",
    "StateFactory",
]
