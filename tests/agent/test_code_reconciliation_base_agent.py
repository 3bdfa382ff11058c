"""The reconciliation agent: construction, the texts it gives the model, its output check and its runs."""

import asyncio
import logging
from types import SimpleNamespace

import numpy as np
import pytest
from pydantic_ai import UnexpectedModelBehavior, format_as_xml
from pydantic_ai.messages import SystemPromptPart, UserPromptPart
from pydantic_ai.models.test import TestModel
from support.agents import offline_agent, part_contents, scripted

from vexo_lanthor.agent import _checks
from vexo_lanthor.agent.code_fix_base_agent import InvalidPythonCodeError, SingleCodeFix
from vexo_lanthor.agent.code_reconciliation_base_agent import (
    MAX_CATEGORIES_IN_PREVIEW,
    AbstractCodeFixReconciliationAgent,
    CodeReconciliationContext,
    ReconciledSingleCodeFix,
)
from vexo_lanthor.agent.prompts.utils import PromptLoader
from vexo_lanthor.engine.utils.code_utils import CodeFixRegion

LOGGER = "Code Reconciliation Agent"
TRY_AGAIN = "Please fix the Python syntax and try again."
REGION = CodeFixRegion(code="f(1)", start_line=1, start_column=4, end_line=1, end_column=8)


def context(imports="", fixes=(), metadata=None):
    return CodeReconciliationContext(
        original_code="y = f(1) + 2\n", code_fix_region=REGION,
        single_code_fixes=[SingleCodeFix(object_id=5, code_fix=code, code_fix_description=f"does {code}")
                           for code in fixes],
        dataset_metadata=metadata or {}, code_scan_results=SimpleNamespace(imports=imports))


def merged(code, object_id=5):
    return {"object_id": object_id, "code_fix": code, "code_fix_description": "both",
            "reconciliation_description": "merged"}


def agent_for(*answers, **options):
    model, script = scripted(*answers)
    return offline_agent(AbstractCodeFixReconciliationAgent, model)(api_key="k", **options), script


def test_output_record_describes_its_fields():
    properties = ReconciledSingleCodeFix.model_json_schema()["properties"]
    assert {name: field["description"] for name, field in properties.items()} == {
        "object_id": "Dataset's object id", "code_fix": "Code fix",
        "code_fix_description": "Description of what the code fix does.",
        "reconciliation_description": "Description of how the different fixes were reconciled."}
    assert MAX_CATEGORIES_IN_PREVIEW == 5


@pytest.mark.parametrize("options, settings, retries, messages", [
    ({"temperature": -0.5}, {"temperature": 0.0}, 2,
     ["Cannot have negative model `temperature` values. Setting to 0.0."]),
    ({"temperature": 0.0, "max_query_retries": 1}, {"temperature": 0.0}, 1, []),
    ({"temperature": 0.7, "max_query_retries": 0}, {"temperature": 0.7}, 1,
     ["Cannot have less than 1 query retries. Setting to 1."]),
    ({"max_query_retries": -3, "model_name": ""}, {"temperature": 0.0}, 1,
     ["Cannot have less than 1 query retries. Setting to 1."]),
])
def test_construction_corrects_temperature_and_retries(caplog, options, settings, retries, messages):
    caplog.set_level(logging.DEBUG, LOGGER)
    calls = []
    model, script = scripted(*[merged("def (")] * 4)
    agent = offline_agent(AbstractCodeFixReconciliationAgent, model, calls)(api_key="k", **options)
    assert calls == [{"api_key": "k", "model_name": "offline-default", "settings": settings}]
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == messages
    with pytest.raises(InvalidPythonCodeError):
        asyncio.run(agent.run(code_context=context()))
    assert len(script.requests) == retries + 1


@pytest.mark.parametrize("system_prompt", [None, "", "Merge."])
def test_system_prompt(system_prompt):
    agent, script = agent_for(merged("g(1)"), system_prompt=system_prompt)
    assert isinstance(agent.prompt_loader, PromptLoader)
    agent.run_sync(context())
    expected = (PromptLoader("reconciliation_prompts.yml").render(agent_key="reconciliation_agent",
                                                                  template_type="system")
                if system_prompt is None else system_prompt)
    assert part_contents(script.requests[0][0], SystemPromptPart) == [expected]


@pytest.mark.parametrize("imports, description", [
    ("", "This script imports no packages."),
    ("import pandas as pd\nfrom a import b<c", "These are the packages imported in my script: import pandas as "
                                               "pd\nfrom a import b<c"),
])
def test_user_prompt_names_the_imports(imports, description):
    agent, script = agent_for(merged("g(1)"))
    result = asyncio.run(agent.run(code_context=context(imports)))
    assert result.output == ReconciledSingleCodeFix(**merged("g(1)"))
    (user_prompt,) = part_contents(script.requests[0][0], UserPromptPart)
    assert description in user_prompt


@pytest.mark.parametrize("first, retry_text", [
    (merged("  g(1)"), "Syntax error on line 1: unexpected indent."),
    (merged("def ("), "Syntax error on line 1: invalid syntax."),
    (merged("pass"), "The code fix(es) led to errors in the code: <code string>:1:5: invalid syntax\n"
                     "y = pass + 2\n    ^\n. " + TRY_AGAIN),
])
def test_rejected_answer_is_retried(first, retry_text):
    agent, script = agent_for(first, merged("g(undefined)", object_id=99))
    result = agent.run_sync(context())
    # Warnings alone pass, and the object id is not checked.
    assert result.output.code_fix == "g(undefined)" and result.output.object_id == 99
    assert script.retry_texts == [retry_text]


def test_empty_fix_and_exhausted_retries():
    agent, script = agent_for(merged(""), merged("g(1)"))
    with pytest.raises(ValueError, match="^The code fix is empty\\.$") as caught:
        agent.run_sync(context())
    assert not isinstance(caught.value, InvalidPythonCodeError) and len(script.requests) == 1
    agent, script = agent_for(*[merged("def (")] * 3)
    with pytest.raises(InvalidPythonCodeError, match="^Agent failed to produce valid Python code after multiple "
                                                      "attempts\\.$") as caught:
        agent.run_sync(context())
    assert isinstance(caught.value.__cause__, UnexpectedModelBehavior) and len(script.requests) == 3


def test_run_sync_refuses_a_running_loop():
    agent, script = agent_for(merged("g(1)"))

    async def inside():
        agent.run_sync(context())

    with pytest.raises(RuntimeError, match="^Cannot use run_sync from within an async context$") as caught:
        asyncio.run(inside())
    assert caught.value.__cause__ is None and script.requests == []


@pytest.mark.parametrize("raised, retry_text", [
    (ValueError("bad node"), "Invalid code structure: bad node. Please provide valid Python code."),
    (RecursionError("too deep"), "Code is too complex to parse: too deep. Please simplify the code."),
])
def test_structural_parser_errors_become_retries(monkeypatch, raised, retry_text):
    def parse(code):
        raise raised

    monkeypatch.setattr(_checks.ast, "parse", parse)
    with pytest.raises(_checks.ModelRetry, match=f"^{retry_text}$") as caught:
        _checks.require_parsable("x", syntax_tail=".", explain_other_errors=True)
    assert caught.value.__cause__ is raised
    with pytest.raises(type(raised)):
        _checks.require_parsable("x", syntax_tail=".")


# ---------------------------------------------------------------- the texts given to the model


@pytest.fixture(scope="module")
def renderer():
    return offline_agent(AbstractCodeFixReconciliationAgent, TestModel())(api_key="k")


@pytest.mark.parametrize("codes", [[], ["a = 1", "a = 2", "a = 2"]])
def test_code_fixes_instructions(renderer, codes):
    text = renderer.code_fixes_instructions(SimpleNamespace(deps=context(fixes=codes)))
    listed = format_as_xml([{"code": code, "description": f"does {code}"} for code in codes],
                           item_tag="Code Fix", root_tag="Code Fixes")
    assert text == "The following are the proposed individual code fixes: \n" + listed


@pytest.mark.parametrize("metadata, obj_id, lines", [
    ({}, "Unknown", ["The dataset with ID **Unknown** (object ID Unknown) was used."]),
    ({"id": "u", "object_id": "5", "table": {"number_of_rows": 0, "number_of_columns": np.int64(0)},
      "variable_names": ["df", "x"], "parent_function": {"function_name": "prep"},
      "columns": {
          "id": {"dtype": "int64", "is_id_feature": True, "number_of_nulls": 0, "number_of_unique": 4},
          "n": {"min": 0, "max": np.float64(9.0), "mean": 0.5, "std": 2},
          "m": {"min": 0, "max": 9, "mean": 1.0},
          "only_max": {"max": 9, "is_id_feature": False},
          "c": {"category_counts": {f"c{i}": 7 - i for i in range(7)}},
          "d": {"category_counts": {"a": 2, "b": 1, "c": 1}},
      }},
     "5",
     ["The dataset with ID **u** (object ID 5) was used.", "It contains **0 rows** and **0 columns**.",
      "Associated variable names: df, x.", "Originates from function **prep** (ID: N/A).",
      "\n### Column-by-column summary",
      "- **id** (dtype: `int64`):", "  - Identifier feature (unique per row).", "  - Missing values: 0",
      "  - Unique values: 4",
      "- **n** (dtype: `unknown`):", "  - Range: [0 to 9.0] | Mean: 0.500 | Std: 2.000",
      "- **m** (dtype: `unknown`):", "  - Range: [0 to 9]",
      "- **only_max** (dtype: `unknown`):",
      "- **c** (dtype: `unknown`):", "  - Categories (7 total). Samples: c0: 7, c1: 6, c2: 5, c3: 4, c4: 3",
      "- **d** (dtype: `unknown`):", "  - Categories (3 total). Samples: a: 2, b: 1, c: 1"]),
    ({"table": {"number_of_rows": 3}, "variable_names": [], "parent_function": {"function_name": ""},
      "columns": {}},
     "Unknown", ["The dataset with ID **Unknown** (object ID Unknown) was used."]),
    ({"parent_function": None, "object_id": "7"}, "7",
     ["The dataset with ID **Unknown** (object ID 7) was used."]),
])
def test_dataset_summary(renderer, metadata, obj_id, lines):
    text = renderer.summarize_dataset_metadata(SimpleNamespace(deps=context(metadata=metadata)))
    tagged = format_as_xml({"dataset_id": obj_id, "metadata": "\n".join(lines)}, root_tag="metadata")
    assert text == f"The following is the test metadata: \n<dataset_metadata>{tagged}</dataset_metadata>"


@pytest.mark.parametrize("metadata", [
    {"table": [1]}, {"variable_names": [1]}, {"parent_function": "f"}, {"columns": {"a": {"min": 0, "max": 1,
                                                                                          "mean": "x", "std": 1}}},
])
def test_unreadable_metadata_fails_the_instruction(renderer, metadata):
    with pytest.raises((AttributeError, TypeError, ValueError)):
        renderer.summarize_dataset_metadata(SimpleNamespace(deps=context(metadata=metadata)))
