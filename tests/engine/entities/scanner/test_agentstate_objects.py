import asyncio
import importlib
import sys

import pytest
from pydantic import ValidationError
from pydantic_ai import Agent
from pydantic_ai.agent import AbstractAgent
from pydantic_ai.models.test import TestModel

from vexo_lanthor.engine.entities.scanner import agentstate_objects
from vexo_lanthor.engine.entities.scanner.agentstate_factory import AgentStateFactory


def make_agent():
    agent = Agent(TestModel(), system_prompt="You check data.")

    @agent.tool_plain
    def row_count(table: str) -> int:
        return 3

    return agent


def test_pydantic_agent_is_registered_first():
    types = AgentStateFactory.registered_types()
    assert AbstractAgent in types
    if agentstate_objects.LangchainAgent is not None:
        assert types.index(AbstractAgent) < types.index(agentstate_objects.LangchainAgent)


def test_pydantic_agent_state_reads_the_agent():
    agent = make_agent()
    state = AgentStateFactory.create_agentstate(line_no=2, value=agent, func_stack=("main",))
    assert type(state) is agentstate_objects.PydanticAgentState
    assert state.system_prompt is agent._system_prompts and state.system_prompt == ("You check data.",)
    assert state.tools == agent.toolsets and state.model is agent.model
    agent._system_prompts = ("Changed.",)
    assert state.system_prompt == ("Changed.",)
    assert asyncio.run(agent.run("How many rows?")).output


def test_pydantic_agent_state_summary_leaves_the_agent_out():
    state = agentstate_objects.PydanticAgentState(line_no=1, value=make_agent())
    summary = state.metadata_json()
    assert summary["value"] == {"type": "pydantic_ai.agent.Agent", "length": None}
    assert list(summary) == ["state_id", "names", "state_name", "line_no", "value", "parent_func_mapping",
                             "func_stack"]


def test_agent_without_prompts_fails_only_that_property():
    agent = make_agent()
    state = agentstate_objects.PydanticAgentState(line_no=1, value=agent)
    del agent._system_prompts
    with pytest.raises(AttributeError):
        state.system_prompt
    assert state.model is agent.model


def test_agent_kind_needs_an_agent():
    with pytest.raises(ValidationError):
        agentstate_objects.PydanticAgentState(line_no=1, value="not an agent")


def test_missing_libraries_define_no_kind(monkeypatch):
    registry = {}
    monkeypatch.setattr(AgentStateFactory, "registry", registry)
    for name in ("pydantic_ai.agent", "langgraph.graph.state"):
        monkeypatch.setitem(sys.modules, name, None)  # makes the import raise ImportError
    monkeypatch.delitem(sys.modules, agentstate_objects.__name__)
    module = importlib.import_module(agentstate_objects.__name__)
    try:
        assert module.PydanticAgent is None and module.LangchainAgent is None
        assert not hasattr(module, "PydanticAgentState") and not hasattr(module, "LangchainAgentState")
        assert registry == {}
    finally:
        sys.modules[agentstate_objects.__name__] = agentstate_objects


def test_langgraph_graphs_are_agent_states():
    graph_module = pytest.importorskip("langgraph.graph")
    from typing import TypedDict

    class Flow(TypedDict):
        text: str

    builder = graph_module.StateGraph(Flow)
    builder.add_node("echo", lambda flow: flow)
    builder.add_edge(graph_module.START, "echo")
    graph = builder.compile()
    state = AgentStateFactory.create_agentstate(line_no=1, value=graph)
    assert type(state).__name__ == "LangchainAgentState"
    assert "echo" in state.tools and state.system_prompt is None and state.model is None
