"""The single-region fix agent: its texts, its output check and its query."""

from types import SimpleNamespace

import pytest
from pydantic_ai import UnexpectedModelBehavior
from pydantic_ai.messages import SystemPromptPart
from pydantic_ai.models.test import TestModel
from support.agents import offline_agent, part_contents, scripted

from vexo_lanthor.agent import base_agent, code_fix_base_agent
from vexo_lanthor.agent.base_agent import AbstractSingleRegionFixAgent, SingleRegionCodeContext, SingleRegionFixOutput
from vexo_lanthor.agent.prompts import get_prompt

TRY_AGAIN = "Please fix the Python syntax and try again."


def context(test_metadata=None, dataset_metadata=None):
    # The region is "f(1)" in "y = f(1) + 2".
    return SingleRegionCodeContext("y = f(1) + 2\n", 1, 4, 1, 8, test_metadata or {}, dataset_metadata or {})


def answer(code):
    return {"fixed_code": code, "fix_description": "d"}


def agent_for(*answers, **options):
    model, script = scripted(*answers)
    return offline_agent(AbstractSingleRegionFixAgent, model)(api_key="k", **options), script


def test_output_record_and_error_are_its_own():
    assert SingleRegionFixOutput.model_json_schema()["description"].endswith(
        "Attributes:\n    fixed_code: The corrected version of the code after applying fixes\n"
        "    fix_description: A description explaining what fixes were applied to the code")
    assert base_agent.InvalidPythonCodeError is not code_fix_base_agent.InvalidPythonCodeError
    assert issubclass(base_agent.InvalidPythonCodeError, ValueError)
    with pytest.raises(TypeError):
        AbstractSingleRegionFixAgent(api_key="k")


@pytest.mark.parametrize("first, retry_text", [
    ("  g(1)", "Syntax error on line 1: unexpected indent. " + TRY_AGAIN),
    ("pass", "The code fix led to errors in the code: <code string>:1:5: invalid syntax\ny = pass + 2\n    ^\n."
             + TRY_AGAIN),
])
def test_rejected_answer_is_retried(first, retry_text):
    agent, script = agent_for(answer(first), answer("g(undefined)"))
    assert agent.query("fix it", context()).output.fixed_code == "g(undefined)"
    assert script.retry_texts == [retry_text]


def test_exhausted_retries_and_empty_fix():
    agent, script = agent_for(*[answer("def (")] * 3)
    with pytest.raises(base_agent.InvalidPythonCodeError) as caught:
        agent.query("fix it", context())
    assert isinstance(caught.value.__cause__, UnexpectedModelBehavior) and len(script.requests) == 3
    agent, script = agent_for(answer(""), answer("g(1)"))
    with pytest.raises(ValueError, match="^The code fix is empty\\.$"):
        agent.query("fix it", context())
    assert len(script.requests) == 1


@pytest.mark.parametrize("system_prompt, model_name", [("", ""), ("Be brief.", "m-2")])
def test_defaults_for_empty_texts(system_prompt, model_name):
    calls = []
    model, script = scripted(answer("g(1)"))
    agent = offline_agent(AbstractSingleRegionFixAgent, model, calls)(
        api_key="k", model_name=model_name, system_prompt=system_prompt)
    agent.query("fix it", context())
    assert calls[0]["model_name"] == (model_name or "offline-default")
    assert part_contents(script.requests[0][0], SystemPromptPart) == [system_prompt or get_prompt("system_prompt")]


@pytest.fixture(scope="module")
def renderer():
    return offline_agent(AbstractSingleRegionFixAgent, TestModel())(api_key="k")


@pytest.mark.parametrize("metadata, lines", [
    ({}, ["The test **Unknown test** was executed.", "It is designed to: ",
          "The test was run on the dataset with ID **None**.", "", "### What the test discovered",
          "No specific features were flagged by the test.", "The test did not report any associated measures."]),
    # Terminal features belong to the multi-region agent; this one reports the issue's own features.
    ({"test_name": "t", "description": "d", "dataset_object_id": "5", "comparison_dataset_object_id": 0,
      "results_summary": {"features": ["a"], "measure": ["m"]}, "terminal_features_set": {"b"}},
     ["The test **t** was executed.", "It is designed to: d", "The test was run on the dataset with ID **5**.",
      "", "### What the test discovered", "The issue is associated with the following features: a.",
      "The test reported these measure values: m."]),
    # The test result's own text when it has no issue summary reads as no findings.
    ({"test_name": "t", "description": "d", "results_summary": "No compatible results found"},
     ["The test **t** was executed.", "It is designed to: d", "The test was run on the dataset with ID **None**.",
      "", "### What the test discovered", "No specific features were flagged by the test.",
      "The test did not report any associated measures."]),
])
def test_test_description(renderer, metadata, lines):
    assert renderer.summarize_test_metadata(SimpleNamespace(deps=context(test_metadata=metadata))) == "\n".join(lines)


@pytest.mark.parametrize("metadata, lines", [
    ({}, ["The dataset with ID **None** (object ID None) was used in this analysis.",
          "It contains **None rows** and **None columns**.", "", "### Column-by-column summary",
          "This summary provides an overview of the dataset's structure and value distributions."]),
    # Columns under "table" are not the dataset's columns.
    ({"table": {"number_of_rows": 2, "number_of_columns": 1, "columns": {"a": {}}},
      "columns": {"b": {"number_of_nulls": None, "min": 1, "max": 3, "mean": 1.23456, "std": 0.5}}},
     ["The dataset with ID **None** (object ID None) was used in this analysis.",
      "It contains **2 rows** and **1 columns**.", "", "### Column-by-column summary",
      "- **b** (dtype: `unknown`):", "  - Contains None missing values.", "  - Has None unique values.",
      "  - Numeric values range from 1 to 3.", "  - Mean: 1.235, Standard deviation: 0.500.", "",
      "This summary provides an overview of the dataset's structure and value distributions."]),
])
def test_dataset_description(renderer, metadata, lines):
    text = renderer.summarize_dataset_metadata(SimpleNamespace(deps=context(dataset_metadata=metadata)))
    assert text == "\n".join(lines)
