"""Code batching, the six-section report, the looping assessment agent and its provider, offline."""

import asyncio
from types import SimpleNamespace

import pydantic
import pytest
from hypothesis import given
from hypothesis import strategies as st
from pydantic_ai.messages import SystemPromptPart, UserPromptPart
from pydantic_ai.models.anthropic import AnthropicModel
from pydantic_ai.models.function import FunctionModel
from pydantic_ai.models.google import GoogleModel
from pydantic_ai.models.openai import OpenAIChatModel
from support.agents import KEY_VARIABLES, first_request, part_contents, structured

from vexo_lanthor.agent import providers
from vexo_lanthor.agent.implementations import code_assessment_agents
from vexo_lanthor.agent.implementations.code_assessment_agents.code_looping_agents import (
    AbstractBaseCodeLoopingAgent,
    AnthropicCodeLoopingAgent,
    GoogleCodeLoopingAgent,
    OpenAICodeLoopingAgent,
)
from vexo_lanthor.agent.implementations.code_assessment_agents.code_report_output import CodeReportOutput
from vexo_lanthor.agent.implementations.code_assessment_agents.utils import batch_code
from vexo_lanthor.agent.prompts import get_prompt
from vexo_lanthor.agent.providers.providers import CodeAssessmentProvider

SECTIONS = [("summary", "Summary"), ("immediate_fixes", "Immediate Fixes"), ("lineage_review", "Analysis of Lineage"),
            ("code_quality_and_maintain", "Code Quality and Maintainability"),
            ("model_and_analysis", "Assessment of Models"),
            ("efficiency", "Analysis of Performance and Optimization Opportunities")]
INDENT = " " * 12


@pytest.mark.parametrize("code, size, batches, numbers", [
    ("a\nb\nc\nd", 2, ["a\nb", "c\nd"], [1, 3, 5]),
    ("a\nb\nc\nd\ne", 2, ["a\nb", "c\nd", "e"], [1, 3, 5]),
    ("", 1, [""], [1, 2]),
    ("", 50, [""], [1]),
    ("a\nb\n", 2, ["a\nb", ""], [1, 3]),
    ("a\nb", 0, ["a", "b"], [1, 2, 3]),
    ("a\nb", -3, ["a", "b"], [1, 2, 3]),
    ("x = f(\n    1,\n)\ny = 2", 2, ["x = f(\n    1,\n)\ny = 2"], [1, 5]),
    ("def f():\n    a\n    b\nc = 1", 2, ["def f():\n    a\n    b\nc = 1"], [1, 5]),
    ("class A:\n    def f(self):\n        pass\n    def g(self):\n        pass", 2,
     ["class A:\n    def f(self):\n        pass\n    def g(self):", "        pass"], [1, 5]),
    ("def f():\n    a\n\n    b", 2, ["def f():\n    a\n", "    b"], [1, 4]),
    # A continuation keeps the flag until a line ends with a closing bracket.
    ("x = 1 + \\\n    2\ny = 3\nz = 4", 2, ["x = 1 + \\\n    2\ny = 3\nz = 4"], [1]),
    ("def f(\n    a,\n):\n    b\ng(1)\nh = 2", 2, ["def f(\n    a,\n):\n    b\ng(1)\nh = 2"], [1, 7]),
    # Carriage returns stay at the line ends, so the bracket tests do not fire.
    ("x = f(\r\ny = 2\r\nz", 2, ["x = f(\r\ny = 2\r", "z"], [1, 3]),
    # A name starting with "for" counts as a loop header; decorators and async defs do not.
    ("    format = 1\n        a\n    b\nc", 2, ["    format = 1\n        a\n    b", "c"], [1, 4]),
])
def test_batch_code(code, size, batches, numbers):
    assert batch_code(code, size) == (batches, numbers)
    assert batch_code(code=code, batch_size=size) == (batches, numbers)


@given(st.lists(st.sampled_from(["a", "    b", "def f():", "x = (", ")", "for i in y:", "", "  ", "z \\", "}"]),
                max_size=40),
       st.integers(min_value=-1, max_value=6))
def test_batches_cover_the_code_once(lines, size):
    code = "\n".join(lines)
    batches, numbers = batch_code(code, size)
    assert "\n".join(batches) == code and numbers[0] == 1
    counts = [batch.count("\n") + 1 for batch in batches]
    assert all(count >= max(size, 1) for count in counts[:-1])
    assert numbers[:len(batches)] == [1 + sum(counts[:k]) for k in range(len(batches))]
    assert len(numbers) in (len(batches), len(batches) + 1)


def test_report_record():
    assert [(name, field.description) for name, field in CodeReportOutput.model_fields.items()] == SECTIONS
    empty = CodeReportOutput(**{name: "" for name, _ in SECTIONS})
    assert repr(empty) == "CodeReportOutput(" + ", ".join(f"{name}=''" for name, _ in SECTIONS) + ")"
    report = CodeReportOutput.model_validate({**{name: name for name, _ in SECTIONS}, "extra": "x"})
    assert list(report.model_dump()) == [name for name, _ in SECTIONS] and list(dict(report)) == list(report.model_dump())
    assert CodeReportOutput.__doc__.startswith("A Pydantic model class representing the output for code assessment")
    with pytest.raises(pydantic.ValidationError):
        CodeReportOutput.model_validate({name: "" for name, _ in SECTIONS[:-1]})
    with pytest.raises(pydantic.ValidationError):
        CodeReportOutput.model_validate({**{name: "" for name, _ in SECTIONS}, "immediate_fixes": ["a", "b"]})


def report(text):
    return {name: f"{text} {name}" for name, _ in SECTIONS}


class Reviewer:
    """Answers each batch with a report naming the batch; fails on the request numbers in `fail_on`."""

    __name__ = "reviewer"

    def __init__(self, fail_on=()):
        self.prompts, self.system_prompts, self.fail_on = [], [], fail_on

    def __call__(self, messages, info):
        request = first_request(messages)
        self.prompts.append(part_contents(request, UserPromptPart)[0])
        self.system_prompts.append(part_contents(request, SystemPromptPart))
        if len(self.prompts) in self.fail_on:
            raise ConnectionError("vendor down")
        return structured(info, report(f"batch {len(self.prompts)}"))


def state(line_no, name):
    return SimpleNamespace(line_no=line_no, metadata_json=lambda: {"name": name})


SCAN = SimpleNamespace(values=[state(200, "beyond"), state(51, "at 51"), state(1, "first"), state(120, "last")])
SCRIPT = "\n".join(f"x{k} = {k}" for k in range(1, 121))


@pytest.mark.parametrize("run", ["sync", "async"])
def test_three_batches_carry_the_report(run):
    reviewer = Reviewer()
    agent = AbstractBaseCodeLoopingAgent(FunctionModel(reviewer))
    if run == "sync":
        result = agent.query(SCRIPT, SCAN)
    else:
        result = asyncio.run(agent.query_async(SCRIPT, SCAN))
    assert result.output == CodeReportOutput(**report("batch 3"))
    first, second, third = reviewer.prompts
    assert first == (f"\n{INDENT}Current Report: None\n\n{INDENT}Batch Line Numbers: 1 to 50\n\n{INDENT}Code Snippet:\n"
                     f"{INDENT}" + "\n".join(SCRIPT.splitlines()[:50]) + f"\n\n{INDENT}Scan Results Metadata:\n"
                     f"{INDENT}[{{'name': 'first'}}]\n{INDENT}")
    assert "Batch Line Numbers: 51 to 100" in second and "Batch Line Numbers: 101 to 120" in third
    assert "[{'name': 'at 51'}]" in second and "at 51" not in first + third and "beyond" not in first + second + third
    assert "Current Report: AgentRunResult(" in second and "batch 1 summary" in second and "batch 2" in third
    assert reviewer.system_prompts[0] == [get_prompt("assessment_system_prompt")]


def test_empty_code_and_a_batch_boundary_at_the_end():
    reviewer = Reviewer()
    agent = AbstractBaseCodeLoopingAgent(FunctionModel(reviewer), custom_system_prompt="")
    agent.query("", SCAN, batch_size=5)
    assert "Batch Line Numbers: 1 to 1" in reviewer.prompts[0] and "[{'name': 'first'}]" in reviewer.prompts[0]
    assert reviewer.system_prompts[0] in ([], [""])
    agent.query("a\nb\nc\nd", SimpleNamespace(values=[]), batch_size=2)
    assert len(reviewer.prompts) == 3


def test_a_failing_batch_ends_the_query():
    reviewer = Reviewer(fail_on=(2,))
    with pytest.raises(ConnectionError, match="vendor down"):
        AbstractBaseCodeLoopingAgent(FunctionModel(reviewer)).query(SCRIPT, SCAN)
    assert len(reviewer.prompts) == 2


def test_vendor_constructors_take_the_key_alone():
    for cls, model_type, name in [(GoogleCodeLoopingAgent, GoogleModel, "gemini-2.5-pro"),
                                  (OpenAICodeLoopingAgent, OpenAIChatModel, "gpt-4o"),
                                  (AnthropicCodeLoopingAgent, AnthropicModel, "claude-sonnet-4-5")]:
        agent = cls(api_key="offline-key")
        assert isinstance(agent.agent.model, model_type) and agent.agent.model.model_name == name
        assert agent.max_query_retries == 1 and isinstance(agent, AbstractBaseCodeLoopingAgent)
    assert OpenAICodeLoopingAgent(api_key="k", model_name="gpt-4.1").agent.model.model_name == "gpt-4.1"


def test_package_exports():
    assert code_assessment_agents.__all__ == ["AbstractBaseCodeLoopingAgent", "GoogleCodeLoopingAgent",
                                              "OpenAICodeLoopingAgent"]
    assert providers.__all__ == ["CodeAssessmentProvider"] and providers.CodeAssessmentProvider is CodeAssessmentProvider


@pytest.mark.parametrize("switch, keys, expected", [
    (None, {name: "k" for name in KEY_VARIABLES}, None),
    ("0", {"OPENAI_API_KEY": "k"}, None),
    ("false", {"OPENAI_API_KEY": "k"}, None),
    ("1", {}, None),
    ("1", {"GOOGLE_API_KEY": "g", "OPENAI_API_KEY": "o"}, (GoogleCodeLoopingAgent, "gemini-2.5-pro")),
    ("yes", {"AGENT_API_KEY": "a"}, (GoogleCodeLoopingAgent, "gemini-2.5-pro")),
    ("1", {"AGENT_API_KEY": "", "OPENAI_API_KEY": "o"}, (OpenAICodeLoopingAgent, "gpt-4o")),
    ("1", {"AGENT_API_KEY": "   ", "OPENAI_API_KEY": "o"}, (OpenAICodeLoopingAgent, "gpt-4o")),
    ("1", {"ANTHROPIC_API_KEY": "n"}, (AnthropicCodeLoopingAgent, "claude-sonnet-4-5")),
])
def test_provider_choice(monkeypatch, switch, keys, expected):
    if switch is not None:
        monkeypatch.setenv("VEXO_LLM_ENABLED", switch)
    for name, value in keys.items():
        monkeypatch.setenv(name, value)
    agent = CodeAssessmentProvider.get_instance()
    if expected is None:
        assert agent is None and CodeAssessmentProvider._instance is None
    else:
        assert type(agent) is expected[0] and agent.agent.model.model_name == expected[1]


def test_provider_keeps_its_agent(monkeypatch):
    monkeypatch.setenv("VEXO_LLM_ENABLED", "1")
    assert CodeAssessmentProvider.get_instance() is None
    monkeypatch.setenv("OPENAI_API_KEY", "o")
    agent = CodeAssessmentProvider.get_instance()
    assert agent is CodeAssessmentProvider.get_instance()
    monkeypatch.setenv("VEXO_LLM_ENABLED", "0")
    assert CodeAssessmentProvider.get_instance() is None
    monkeypatch.setenv("VEXO_LLM_ENABLED", "1")
    monkeypatch.setenv("ANTHROPIC_API_KEY", "n")
    assert CodeAssessmentProvider.get_instance() is agent
    CodeAssessmentProvider.reset()
    monkeypatch.delenv("OPENAI_API_KEY")
    assert type(CodeAssessmentProvider.get_instance()) is AnthropicCodeLoopingAgent
