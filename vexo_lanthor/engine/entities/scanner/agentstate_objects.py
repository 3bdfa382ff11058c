"""Agent state kinds for the LLM agent libraries that can be imported: pydantic-ai agents, LangGraph graphs.

Importing this module registers each available kind with `AgentStateFactory`; the scanner entities package
imports it so the registry is filled before any scan.
"""

try:
    from langgraph.graph.state import CompiledStateGraph as LangchainAgent
except ImportError:
    LangchainAgent = None

try:
    from pydantic_ai.agent import AbstractAgent as PydanticAgent
except ImportError:
    PydanticAgent = None

from typing import Any

from vexo_lanthor.engine.entities.scanner.agentstate_factory import AgentStateFactory
from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractAgentState

if PydanticAgent is not None:

    @AgentStateFactory.register(PydanticAgent)
    class PydanticAgentState(AbstractAgentState[PydanticAgent]):
        # Each property reads the agent afresh: the user may change the agent after it is recorded.

        @property
        def system_prompt(self) -> Any:
            return self.value._system_prompts

        @property
        def tools(self) -> Any:
            return self.value.toolsets

        @property
        def model(self) -> Any:
            return self.value.model


if LangchainAgent is not None:

    @AgentStateFactory.register(LangchainAgent)
    class LangchainAgentState(AbstractAgentState[LangchainAgent]):
        # A compiled graph has no single prompt or model of its own: those live inside its nodes, which
        # are what the graph offers as its steps.

        @property
        def system_prompt(self) -> Any:
            return None

        @property
        def tools(self) -> Any:
            return self.value.nodes

        @property
        def model(self) -> Any:
            return None
