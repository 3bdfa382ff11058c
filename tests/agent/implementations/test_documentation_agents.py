"""The documentation agents of the three vendors with their provider, and the looping documentation agent."""

from types import SimpleNamespace

import pytest
from pydantic_ai import ModelSettings
from pydantic_ai.messages import SystemPromptPart, UserPromptPart
from pydantic_ai.models.anthropic import AnthropicModel
from pydantic_ai.models.function import FunctionModel
from pydantic_ai.models.google import GoogleModel
from pydantic_ai.models.openai import OpenAIChatModel
from support.agents import KEY_VARIABLES, first_request, part_contents, structured
from support.code_scanner import small_pipeline_scan

from vexo_lanthor.agent.base_agent_h import BaseAgent
from vexo_lanthor.agent.implementations import documentation_looping_agent as looping
from vexo_lanthor.agent.implementations.pydantic_documentation_agents import (
    PydanticAnthropicDocumentationAgent,
    PydanticDocumentationAgentProvider,
    PydanticGoogleDocumentationAgent,
    PydanticOpenAIDocumentationAgent,
)

Provider = PydanticDocumentationAgentProvider


def model_of(agent):
    return agent.technical_agent.model


@pytest.mark.parametrize("switch, keys, expected", [
    (None, {name: "k" for name in KEY_VARIABLES}, None),
    ("false", {"OPENAI_API_KEY": "k"}, None),
    ("1", {}, None),
    ("1", {"OPENAI_API_KEY": "k"}, (PydanticOpenAIDocumentationAgent, OpenAIChatModel, "gpt-4o")),
    ("on", {"GOOGLE_API_KEY": "g", "OPENAI_API_KEY": "o"}, (PydanticGoogleDocumentationAgent, GoogleModel,
                                                             "gemini-2.5-pro")),
    ("1", {"AGENT_API_KEY": "a"}, (PydanticGoogleDocumentationAgent, GoogleModel, "gemini-2.5-pro")),
    ("1", {"AGENT_API_KEY": "  ", "OPENAI_API_KEY": "o"}, (PydanticOpenAIDocumentationAgent, OpenAIChatModel,
                                                           "gpt-4o")),
    ("1", {"ANTHROPIC_API_KEY": "n"}, (PydanticAnthropicDocumentationAgent, AnthropicModel, "claude-sonnet-4-5")),
])
def test_provider_choice(monkeypatch, switch, keys, expected):
    if switch is not None:
        monkeypatch.setenv("VEXO_LLM_ENABLED", switch)
    for name, value in keys.items():
        monkeypatch.setenv(name, value)
    agent = Provider.get_instance()
    if expected is None:
        assert agent is None and Provider._instance is None
        return
    agent_type, model_type, name = expected
    assert type(agent) is agent_type and isinstance(model_of(agent), model_type)
    assert model_of(agent).model_name == name and model_of(agent).settings == {"temperature": 0.0}


def test_provider_keeps_one_agent_until_reset(monkeypatch):
    monkeypatch.setenv("VEXO_LLM_ENABLED", "1")
    monkeypatch.setenv("OPENAI_API_KEY", "o")
    agent = Provider.get_instance()
    assert agent is Provider.get_instance()
    monkeypatch.setenv("VEXO_LLM_ENABLED", "0")
    assert Provider.get_instance() is None
    monkeypatch.setenv("VEXO_LLM_ENABLED", "1")
    assert Provider.get_instance() is agent
    Provider.reset()
    rebuilt = Provider.get_instance()
    assert rebuilt is not agent and type(rebuilt) is PydanticOpenAIDocumentationAgent


def test_get_model_makes_new_objects():
    agent = PydanticGoogleDocumentationAgent(api_key="k")
    settings = ModelSettings(temperature=0.3)
    first = agent.get_model(api_key="k", model_name="gemini-x", settings=settings)
    second = agent.get_model(api_key="k", model_name="gemini-x", settings=settings)
    assert first is not second and first.model_name == "gemini-x" and first.settings is settings
    assert agent.get_default_model_name() == "gemini-2.5-pro"


# ----------------------------------------------------------------------------- the looping documentation agent


class Writer:
    """Answers notes and the final documentation; keeps (system prompts, user prompt, model name) per request."""

    __name__ = "writer"

    def __init__(self):
        self.requests = []

    def __call__(self, messages, info):
        request = first_request(messages)
        prompt = part_contents(request, UserPromptPart)[0]
        self.requests.append((part_contents(request, SystemPromptPart), prompt, info.model_settings))
        if "documentation" in info.output_tools[0].parameters_json_schema["properties"]:
            return structured(info, {"documentation": f"notes {len(self.requests)}\nline two"})
        return structured(info, {"technical": "T", "business": "B"})


@pytest.fixture
def writer(monkeypatch):
    """Every Gemini model of the module is a scripted offline model; the names asked for are kept."""
    script, names = Writer(), []

    def fake_model(vendor, *, api_key, model_name, settings=None):
        names.append((vendor, api_key, model_name, settings))
        return FunctionModel(script)

    monkeypatch.setattr(looping, "vendor_model", fake_model)
    script.names = names
    return script


def test_query_writes_notes_then_the_documentation(writer, capsys):
    scan = small_pipeline_scan()
    agent = looping.DocumentationLoopingAgent(api_key="g", agent="gemini-x", system_prompt="Final prompt.")
    result, notes = agent.query("frame = load()", scan)
    assert isinstance(agent, BaseAgent) and result.output == looping.LoopingDocumentationOutput(technical="T",
                                                                                              business="B")
    assert notes == {"Technical": "notes 1\nline two", "Businesss": "notes 2\nline two"}
    assert list(notes) == ["Technical", "Businesss"]
    assert capsys.readouterr().out == "Running Technical Query\nRunning Business Query\n"
    # The final writer uses this agent's model and prompt, the note-taker its own.
    assert [name for _v, _k, name, _s in writer.names] == ["gemini-x", "gemini-2.5-pro"]
    assert {settings["temperature"] for *_rest, settings in writer.names} == {0.0}
    (note_system, technical, _), (_, business, _), (final_system, final, _) = writer.requests
    assert final_system == ["Final prompt."]
    assert note_system[0].startswith("\nYou are a meticulous data science assistant. Your task is to provide "
                                     "detailed documentaion notes")
    assert technical.startswith("\n        Documentation Section: Technical Layer\n\n        Focus on reviewing:\n"
                                "            - Data transformations\n")
    assert "\n        Code:\n        frame = load()\n\n        Metadata from key nodes in code scan:\n        [{" in technical
    assert "Documentation Section: Business Layer" in business
    assert final == ("\n        The full code for context:\n        frame = load()\n\n        All of the restuts for "
                     "each heading in dictionary format:\n        {'Technical': 'notes 1\\nline two', "
                     "'Businesss': 'notes 2\\nline two'}\n        ")


def test_feedback_query_writes_new_notes(writer):
    agent = looping.DocumentationLoopingAgent(api_key="g")
    _result, notes = agent.feedback_query("x = 1", SimpleNamespace(values=[]), "Shorter, please.")
    assert len(writer.requests) == 3 and notes["Technical"] == "notes 1\nline two"
    final = writer.requests[-1][1]
    assert "\n\n\n        The user has previosuly run this workflow" in final
    assert final.endswith("generated last time:\n        Shorter, please.\n\n        Please update the documentation "
                          "based on this feedback.\n        ")
    assert "Metadata from key nodes in code scan:\n        []" in writer.requests[0][1]


def test_terminal_nodes_and_unknown_sections(writer, capsys):
    scan = small_pipeline_scan()
    taker = looping._DocumentaionBuilderGoogleAgent(api_key="g")
    odd = SimpleNamespace(values=[*scan.values, "not a state"])
    nodes = taker._get_terminal_nodes(odd)
    states = {state.state_name: state for state in scan.values}
    assert [node["id"] for node in nodes] == [str(states["frame"].state_id), str(states["model"].state_id)]
    assert capsys.readouterr().out == "Error: Unknown Type - <class 'str'>\n"
    for name in ("technical", "Business", "Governanc"):
        assert taker._choose_query("x", [], name) is None
    assert capsys.readouterr().out == "".join(f"Error: Section - {name} Not Found\n"
                                              for name in ("technical", "Business", "Governanc"))
    assert writer.requests == []
    assert taker._choose_query("x", [], "Governance").output.documentation.startswith("notes 1")
    assert "Documentation Section: Governance Layer" in writer.requests[0][1]


def test_looping_provider(monkeypatch, writer):
    get = looping.PydanticAIAgentProvider.get_instance
    monkeypatch.setenv("GOOGLE_API_KEY", "g")
    assert get() is None
    monkeypatch.setenv("VEXO_LLM_ENABLED", "1")
    monkeypatch.setenv("GOOGLE_API_KEY", " ")
    monkeypatch.setenv("OPENAI_API_KEY", "o")
    assert get() is None and looping.PydanticAIAgentProvider._instance is None
    monkeypatch.setenv("GOOGLE_API_KEY", "g")
    agent = get()
    assert isinstance(agent, looping.DocumentationLoopingAgent) and get() is agent
    assert writer.names == [("google", "g", "gemini-2.5-pro", {"temperature": 0.0})]
    monkeypatch.setenv("VEXO_LLM_ENABLED", "0")
    assert get() is None
    monkeypatch.setenv("VEXO_LLM_ENABLED", "")  # empty: unset, so off
    assert get() is None
    monkeypatch.setenv("VEXO_LLM_ENABLED", "1")
    assert get() is agent
