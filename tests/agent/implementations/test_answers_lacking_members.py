"""A vendor whose answers never take the shape asked for (a text, a call of the answer's tool without its
members or with a member of the wrong kind) ends the run with one line naming the vendor and what the answer
lacked, not the framework's "Exceeded maximum output retries"."""

import asyncio

import pytest
from pydantic_ai.messages import ModelResponse, TextPart, ToolCallPart
from pydantic_ai.models.function import AgentInfo, FunctionModel

from vexo_lanthor.agent.implementations import _vendors
from vexo_lanthor.agent.implementations.code_assessment_agents.code_looping_agents import AbstractBaseCodeLoopingAgent
from vexo_lanthor.engine.implementations.scanner.scan_results import CodeScannerResult

MEMBERS = "summary, immediate_fixes, lineage_review, code_quality_and_maintain, model_and_analysis, efficiency"
SHAPES = {
    "text": (lambda info: TextPart("just words"), "it is no JSON object of the members asked for"),
    "no members": (lambda info: ToolCallPart(info.output_tools[0].name, {}), f"it lacks {MEMBERS}"),
    "one member missing": (lambda info: ToolCallPart(info.output_tools[0].name, {
        name: "x" for name in MEMBERS.split(", ")[1:]}), "it lacks summary"),
    "a member of the wrong kind": (lambda info: ToolCallPart(info.output_tools[0].name, {
        **{name: "x" for name in MEMBERS.split(", ")}, "summary": {"not": "text"}}),
        "summary: Input should be a valid string"),
}
ENTRIES = {
    "query": lambda agent, code, scan: agent.query(code, scan),
    "query_async": lambda agent, code, scan: asyncio.run(agent.query_async(code, scan)),
}


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("shape", SHAPES)
def test_an_assessment_whose_answers_lack_what_was_asked_for_names_the_vendor(shape, entry):
    answer, lacked = SHAPES[shape]
    calls = []

    def vendor(messages, info: AgentInfo):
        calls.append(messages)
        return ModelResponse(parts=[answer(info)])

    model = FunctionModel(vendor)
    # The model stands for the named vendor's, as the vendor's own model is made.
    _vendors._name_vendor_in_answers(model, "anthropic")
    agent = AbstractBaseCodeLoopingAgent(model)
    with pytest.raises(_vendors.VendorAnswerError) as raised:
        ENTRIES[entry](agent, "x = 1\n", CodeScannerResult())
    assert str(raised.value) == f"The anthropic service's answer was not understood ({lacked})"
    # Asked again once with the reason, as the framework does, then given up.
    assert len(calls) == 2


def test_a_right_answer_passes_unchanged():
    def vendor(messages, info: AgentInfo):
        return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, {
            name: f"about {name}" for name in MEMBERS.split(", ")})])

    model = FunctionModel(vendor)
    _vendors._name_vendor_in_answers(model, "anthropic")
    report = AbstractBaseCodeLoopingAgent(model).query("x = 1\n", CodeScannerResult())
    assert report.output.summary == "about summary"
