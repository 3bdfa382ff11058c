"""The documentation agent over offline models: its instructions, section prompts and both sections at once."""

import asyncio
import inspect
import json
from types import SimpleNamespace

import pytest
from pydantic_ai.exceptions import UnexpectedModelBehavior
from pydantic_ai.messages import UserPromptPart
from pydantic_ai.models.function import FunctionModel
from pydantic_ai.models.test import TestModel
from support.agents import first_request, offline_agent, part_contents, structured
from support.code_scanner import small_pipeline_scan

from vexo_lanthor.agent import documentation_base_agent as base
from vexo_lanthor.agent.documentation_base_agent import (
    AbstractDocumentationAgent,
    DocumentationBuilderOutput,
    DocumentationDeps,
    DocumentationOutput,
    extract_text,
)
from vexo_lanthor.agent.implementations._vendors import VendorAnswerError
from vexo_lanthor.agent.prompts import get_prompt

TECHNICAL_PROMPT = "\n".join([
    "",
    " " * 8 + "Focus on reviewing:",
    " " * 12 + "- Data transformations",
    " " * 4 + "- Job schedules",
    "",
    " " * 8 + "Generate documentation for the above focus areas.",
    "",
    " " * 8 + "Remember to keep all comments on the areas stated above.",
    " " * 8,
])


def by_section(technical=lambda: {"documentation": "tech"}, business=lambda: {"documentation": "biz"}):
    """A model answering each section from its own function (raising what the function raises)."""
    seen = []

    def respond(messages, info):
        prompt = part_contents(first_request(messages), UserPromptPart)[0]
        section = "business" if "Business logic and rules" in prompt else "technical"
        seen.append((section, prompt, info.instructions))
        return structured(info, (business if section == "business" else technical)())

    return FunctionModel(respond), seen


def agent_over(model, **kwargs):
    return offline_agent(AbstractDocumentationAgent, model)(api_key="offline", **kwargs)


@pytest.fixture(scope="module")
def deps():
    return DocumentationDeps(code="frame = load()\n", scan_results=small_pipeline_scan())


def test_constructor_defaults_and_model_choice():
    calls = []
    signature = inspect.signature(AbstractDocumentationAgent.__init__)
    assert signature.parameters["max_query_retries"].default == base.MAX_AGENT_RETRIES == 2
    assert signature.parameters["temperature"].default == 0.0
    agent = offline_agent(AbstractDocumentationAgent, TestModel(), calls)(api_key="k", model_name="", system_prompt="")
    assert calls == [{"api_key": "k", "model_name": "offline-default", "settings": {"temperature": 0.0}}]
    assert agent.technical_agent is not agent.business_agent
    assert agent.technical_agent.model is agent.business_agent.model
    offline_agent(AbstractDocumentationAgent, TestModel(), calls)(api_key="k", model_name="m", temperature=0.5)
    assert calls[-1] == {"api_key": "k", "model_name": "m", "settings": {"temperature": 0.5}}


@pytest.mark.parametrize("system_prompt, expected", [(None, None), ("", None), ("Document it.", "Document it.")])
def test_instructions_hold_the_prompt_code_and_metadata(deps, system_prompt, expected):
    model, seen = by_section()
    result = asyncio.run(agent_over(model, system_prompt=system_prompt).technical_query_tool(deps=deps))
    assert result == DocumentationBuilderOutput(documentation="tech")
    [(section, prompt, instructions)] = seen
    assert (section, prompt) == ("technical", TECHNICAL_PROMPT)
    assert instructions.startswith((expected or get_prompt("documentation_system_prompt")).strip())
    assert "The user's code is \n frame = load()\n." in instructions
    assert "Metadata from code scan:" in instructions


def test_add_code_with_empty_code():
    agent = agent_over(TestModel())
    ctx = SimpleNamespace(deps=DocumentationDeps(code="", scan_results=None))
    assert agent.add_code(ctx) == "The user's code is \n ."


def test_metadata_lists_models_and_data_at_either_end(deps):
    agent = agent_over(TestModel())
    text = agent.add_metadata(SimpleNamespace(deps=deps))
    assert text.startswith("\n            Metadata from code scan:\n            [\n  {")
    assert text.endswith("\n]\n")
    listed = json.loads(text.split("Metadata from code scan:\n", 1)[1])
    states = {state.state_name: state for state in deps.scan_results.values}
    # "frame" has no parents, "model" is a model; "features" and "labels" sit in the middle.
    assert [entry["id"] for entry in listed] == [str(states["frame"].state_id), str(states["model"].state_id)]
    empty = SimpleNamespace(deps=DocumentationDeps(code="", scan_results=SimpleNamespace(values=[])))
    assert agent.add_metadata(empty) == "\nMetadata from code scan:\n[]\n"


def test_business_prompt_lists_its_focus():
    prompt = base.section_prompt(base.BUSINESS_FOCUS)
    assert prompt.splitlines()[2] == " " * 12 + "- " + base.BUSINESS_FOCUS[0]
    assert prompt.splitlines()[3:5] == ["    - Plain-English explanations of code functionality",
                                        "    - Business logic and rules"]


def test_both_sections_run_at_the_same_time(deps):
    state = {}

    async def respond(messages, info):
        prompt = part_contents(first_request(messages), UserPromptPart)[0]
        # The second request releases the first: both are in flight at once.
        state["count"] = state.get("count", 0) + 1
        if state["count"] == 2:
            state["event"].set()
        await asyncio.wait_for(state["event"].wait(), 10)
        return structured(info, {"documentation": "biz" if "Business" in prompt else "tech"})

    async def run():
        state["event"] = asyncio.Event()
        return await agent_over(FunctionModel(respond)).generate_documentation(deps)

    assert asyncio.run(run()) == DocumentationOutput(technical="tech", business="biz")


def test_a_failed_section_reads_as_its_error(deps):
    def boom():
        raise ValueError("boom")

    model, _seen = by_section(business=boom)
    output = agent_over(model).generate_documentation_sync(deps)
    assert output == DocumentationOutput(technical="tech", business="Error generating section: ValueError: boom")
    assert extract_text(KeyError()) == "Error generating section: KeyError: "


def test_sync_entry_refuses_a_running_loop(deps):
    model, seen = by_section()
    agent = agent_over(model)

    async def inside():
        agent.generate_documentation_sync(deps)

    with pytest.raises(RuntimeError) as raised:
        asyncio.run(inside())
    assert str(raised.value) == ("generate_documentation_sync cannot be called from an async context. "
                                 "Use 'await generate_documentation()' instead.")
    assert seen == []


def test_output_retries(deps):
    answers = [{"wrong": 1}, {"wrong": 2}, {"documentation": "third time"}]

    def respond(messages, info):
        return structured(info, answers.pop(0))

    result = asyncio.run(agent_over(FunctionModel(respond)).technical_query_tool(deps=deps))
    assert result.documentation == "third time"
    answers[:] = [{"wrong": 1}, {"wrong": 2}]
    # Once the retries are spent, one line naming the vendor and what its answers lacked.
    with pytest.raises(VendorAnswerError) as raised:
        asyncio.run(agent_over(FunctionModel(respond), max_query_retries=1).technical_query_tool(deps=deps))
    assert str(raised.value) == "The function service's answer was not understood (it lacks documentation)"
    assert isinstance(raised.value.__cause__, UnexpectedModelBehavior)
