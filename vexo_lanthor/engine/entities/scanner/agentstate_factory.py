"""Registry of agent-state kinds: which `AbstractAgentState` class records an LLM agent value.

Kinds register themselves with `AgentStateFactory.register` when their module loads; the state factory, the
scanners and the scan result store read the registry.
"""

import logging
from typing import ClassVar, Optional, Unpack

from vexo_lanthor.engine.entities.scanner._type_registry import StateParams, StateTypeRegistry
from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractAgentState


class AgentStateFactory(StateTypeRegistry):
    """The factory class for creating agent states."""

    registry: ClassVar[dict[type, type[AbstractAgentState]]] = {}
    logger: ClassVar[logging.Logger] = logging.getLogger(__name__)
    missing_message: ClassVar[str] = "Agent state for %s does not exist in the registry"

    @classmethod
    def create_agentstate(cls, **kwargs: Unpack[StateParams]) -> Optional[AbstractAgentState]:
        return cls._create_state(kwargs)
