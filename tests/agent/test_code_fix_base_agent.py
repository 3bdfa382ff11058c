"""The code-fix agent: its records, construction, output check, queries and the texts it gives the model."""

import asyncio
from types import SimpleNamespace

import numpy as np
import pytest
from pydantic import ValidationError
from pydantic_ai import UnexpectedModelBehavior, format_as_xml
from pydantic_ai.messages import SystemPromptPart, UserPromptPart
from pydantic_ai.models.test import TestModel
from support.agents import fix, fixes, offline_agent, part_contents, scripted

from vexo_lanthor.agent.code_fix_base_agent import (
    MAX_AGENT_RETRIES,
    AbstractCodeFixAgent,
    CodeFixOutput,
    FullCodeContext,
    InvalidPythonCodeError,
    SingleCodeFix,
)
from vexo_lanthor.agent.implementations._vendors import VendorAnswerError
from vexo_lanthor.agent.prompts import PydanticPrompt, get_prompt
from vexo_lanthor.engine.utils.code_utils import CodeFixRegion

# "f(1)" on line 1 is the region of dataset 5; "z = 0" on line 2 that of dataset 6.
SOURCE = "y = f(1) + 2\nz = 0\n"
REGION_5 = CodeFixRegion(code="f(1)", start_line=1, start_column=4, end_line=1, end_column=8)
REGION_6 = CodeFixRegion(code="z = 0", start_line=2, start_column=0, end_line=2, end_column=5)
TRY_AGAIN = "Please fix the Python syntax and try again."


def context(regions=None, source=SOURCE, tests=None, datasets=None):
    regions = {5: REGION_5} if regions is None else regions
    return FullCodeContext(original_code=source, code_fix_regions=regions,
                           test_result_metadata=tests if tests is not None else {key: {} for key in regions},
                           dataset_metadata=datasets if datasets is not None else {key: {} for key in regions},
                           code_scan_results=None)


def agent_for(*answers, **options):
    model, script = scripted(*answers)
    return offline_agent(AbstractCodeFixAgent, model)(api_key="k", **options), script


def test_records():
    assert list(SingleCodeFix(**fix(5, "x = 1")).model_dump()) == ["object_id", "code_fix", "code_fix_description"]
    assert CodeFixOutput(code_fixes=[]).code_fixes == []
    twice = CodeFixOutput(code_fixes=[fix(5, "a = 1"), fix(5, "a = 2")])
    assert [f.code_fix for f in twice.code_fixes] == ["a = 1", "a = 2"]
    with pytest.raises(ValidationError):
        SingleCodeFix(object_id="five", code_fix="x", code_fix_description="d")
    assert issubclass(InvalidPythonCodeError, ValueError) and MAX_AGENT_RETRIES == 2
    assert CodeFixOutput.model_json_schema()["description"] == (
        "A data class representing the output of a code fix operation.\n\nThis class inherits from Pydantic's "
        "BaseModel to provide data validation and\nserialization.")
    assert "description" not in SingleCodeFix.model_json_schema()
    assert FullCodeContext("s", {}, {}, {}, None).original_code == "s"


@pytest.mark.parametrize("options, model_name, temperature", [
    ({}, "offline-default", 0.0),
    ({"model_name": "", "temperature": -0.5}, "offline-default", -0.5),
    ({"model_name": "custom-1"}, "custom-1", 0.0),
])
def test_model_is_built_from_the_key_name_and_temperature(options, model_name, temperature):
    calls = []
    offline_agent(AbstractCodeFixAgent, TestModel(), calls)(api_key="k", **options)
    assert calls == [{"api_key": "k", "model_name": model_name, "settings": {"temperature": temperature}}]


@pytest.mark.parametrize("system_prompt, sent", [(None, "stored"), ("", "stored"), ("Be brief.", "Be brief.")])
def test_system_prompt_and_user_prompt(system_prompt, sent):
    agent, script = agent_for(fixes(fix(5, "g(1)")), system_prompt=system_prompt)
    prompt = PydanticPrompt(imports="import pandas as pd")
    agent.query(prompt, context())
    request = script.requests[0][0]
    assert part_contents(request, SystemPromptPart) == [get_prompt("system_prompt") if sent == "stored" else sent]
    assert part_contents(request, UserPromptPart) == [prompt]


def test_answers_that_never_parse_end_in_invalid_python_code_error():
    agent, script = agent_for(*[fixes(fix(5, "def ("))] * 3)
    with pytest.raises(InvalidPythonCodeError, match="^Agent failed to produce valid Python code after multiple "
                                                      "attempts\\.$") as caught:
        agent.query(PydanticPrompt(), context())
    assert isinstance(caught.value.__cause__, UnexpectedModelBehavior)
    assert len(script.requests) == 3
    assert script.retry_texts[0].startswith("Syntax error on line 1: ") and script.retry_texts[0].endswith(TRY_AGAIN)


def test_no_retry_budget_ends_at_the_first_failing_answer():
    agent, script = agent_for(fixes(fix(5, "def (")), fixes(fix(5, "g(1)")), max_query_retries=0)
    with pytest.raises(InvalidPythonCodeError):
        agent.query(PydanticPrompt(), context())
    assert len(script.requests) == 1


@pytest.mark.parametrize("first, retry_text", [
    (fix(5, "def ("), "Syntax error on line 1: invalid syntax. " + TRY_AGAIN),
    (fix(5, "  indented = 1"), "Syntax error on line 1: unexpected indent. " + TRY_AGAIN),
    (fix(5, "g(1)\0"), "Syntax error on line unknown: source code string cannot contain null bytes. " + TRY_AGAIN),
    # Valid alone, but "y = pass + 2" is not.
    (fix(5, "pass"), "The code fix(es) led to errors in the code: <code string>:1:5: invalid syntax\n"
                     "y = pass + 2\n    ^\n." + TRY_AGAIN),
])
def test_a_rejected_answer_is_retried_with_the_reason(first, retry_text):
    agent, script = agent_for(fixes(first), fixes(fix(5, "g(1)")))
    result = agent.query(PydanticPrompt(), context())
    assert [f.code_fix for f in result.output.code_fixes] == ["g(1)"]
    assert script.retry_texts == [retry_text]


LOOP_SOURCE = "for i, row in enumerate(rows):\n    print(i, row)\n"
LOOP_HEADER = CodeFixRegion(code="for i, row in enumerate(rows):", start_line=1, start_column=0, end_line=1,
                            end_column=30)


@pytest.mark.parametrize("first, retry_start", [
    # A header region takes a header: it parses with the body it keeps, and keeps the loop's names.
    (fix(5, "for i, row in enumerate(rows:"), "Syntax error on line 1: "),
    (fix(5, "for row in rows:"), "The code fix replaces the whole statement `for i, row in enumerate(rows):` but "
                                  "no longer assigns 'i'"),
])
def test_a_loop_header_region_takes_a_header(first, retry_start):
    agent, script = agent_for(fixes(first), fixes(fix(5, "for i, row in enumerate(rows[:10]):")))
    result = agent.query(PydanticPrompt(), context({5: LOOP_HEADER}, source=LOOP_SOURCE))
    assert [f.code_fix for f in result.output.code_fixes] == ["for i, row in enumerate(rows[:10]):"]
    assert len(script.retry_texts) == 1 and script.retry_texts[0].startswith(retry_start)


@pytest.mark.parametrize("answer", [
    fixes(fix(5, "f(undefined_name)")),  # only a checker warning
])
def test_answers_with_warnings_pass_unchanged(answer):
    agent, script = agent_for(answer)
    result = agent.query(PydanticPrompt(), context())
    assert result.output.model_dump() == answer and script.retry_texts == []


# Vendors mistype long ids: a fix naming a dataset the request did not hold has no statement to replace.
STRAY = 987654321
STRAY_ANSWERS = [
    ("only a stray id", {140536502738784: REGION_5}, fixes(fix(STRAY, "g(1)")), "140536502738784"),
    ("a stray id beside a held one", {5: REGION_5, 6: REGION_6}, fixes(fix(5, "g(1)"), fix(STRAY, "z = 1")), "5, 6"),
    ("as many fixes as regions", {5: REGION_5}, fixes(fix(STRAY, "g(1)")), "5"),
]


@pytest.mark.parametrize("entry", ["query", "query_async"])
@pytest.mark.parametrize("shape, regions, stray, held", STRAY_ANSWERS, ids=[case[0] for case in STRAY_ANSWERS])
def test_a_fix_for_a_dataset_the_request_did_not_hold_is_retried_then_the_vendors_error(entry, shape, regions,
                                                                                       stray, held):
    right = fixes(*(fix(key, "g(1)" if region is REGION_5 else "z = 1") for key, region in regions.items()))
    # Retried with the reason, as other malformed answers are; a right answer then passes.
    agent, script = agent_for(stray, right)
    query = agent.query if entry == "query" else (lambda *a: asyncio.run(agent.query_async(*a)))
    assert query(PydanticPrompt(), context(regions)).output.model_dump() == right
    reason = f"a code fix names dataset {STRAY}, which the request did not hold (it held {held})"
    assert script.retry_texts == [f"Wrong dataset id: {reason}. Give each code fix the dataset_id of the code "
                                  "snippet it replaces, exactly as written there, and try again."]
    # Never right: once the retries are spent, the vendor's error, naming it.
    agent, script = agent_for(*[stray] * (MAX_AGENT_RETRIES + 2))
    query = agent.query if entry == "query" else (lambda *a: asyncio.run(agent.query_async(*a)))
    with pytest.raises(VendorAnswerError) as caught:
        query(PydanticPrompt(), context(regions))
    assert caught.value.message == f"The offline service's answer was not understood ({reason})"
    assert len(script.requests) == MAX_AGENT_RETRIES + 1


@pytest.mark.parametrize("regions, answer, message", [
    ({5: REGION_5, 6: REGION_6}, fixes(fix(5, "g(1)"), fix(5, "h(1)")),
     "code_fix_list and code_fix_regions must have same length"),
    ({5: CodeFixRegion(code="", start_line=9, start_column=0, end_line=9, end_column=1)}, fixes(fix(5, "x")),
     "Line numbers out of bounds: 9-9"),
    ({5: REGION_5}, fixes(fix(5, "")), "The code fix is empty."),
])
def test_splice_failures_end_the_query_without_a_retry(regions, answer, message):
    agent, script = agent_for(answer, fixes(fix(5, "g(1)")))
    with pytest.raises(ValueError) as caught:
        agent.query(PydanticPrompt(), context(regions))
    assert str(caught.value) == message and not isinstance(caught.value, InvalidPythonCodeError)
    assert len(script.requests) == 1


def test_an_answer_without_fixes_names_the_vendor():
    agent, script = agent_for(fixes(), fixes(fix(5, "g(1)")))
    with pytest.raises(VendorAnswerError) as caught:
        asyncio.run(agent.query_async(PydanticPrompt(), code_context=context({5: REGION_5})))
    assert caught.value.message == "The offline service's answer was not understood (it holds no code fix)"
    assert len(script.requests) == 1


def test_vendor_errors_pass_unchanged():
    failure = ConnectionError("vendor down")
    agent, _ = agent_for(failure)
    with pytest.raises(ConnectionError) as caught:
        asyncio.run(agent.query_async(PydanticPrompt(), code_context=context()))
    assert caught.value is failure


def test_async_query_reports_output_and_token_usage():
    agent, _ = agent_for(fixes(fix(5, "g(1)"), fix(5, "g(2)")))
    result = asyncio.run(agent.query_async(PydanticPrompt(), code_context=context()))
    assert [f.code_fix for f in result.output.code_fixes] == ["g(1)", "g(2)"]
    assert result.usage.input_tokens > 0 and result.usage.output_tokens > 0


# ---------------------------------------------------------------- the texts given to the model


@pytest.fixture(scope="module")
def renderer():
    return offline_agent(AbstractCodeFixAgent, TestModel())(api_key="k")


def texts(renderer, **fields):
    ctx = SimpleNamespace(deps=context(**fields))
    return (renderer.summarize_test_metadata(ctx), renderer.summarize_dataset_metadata(ctx),
            renderer.dataset_code_snippets(ctx))


def test_empty_maps(renderer):
    assert texts(renderer, regions={}) == (
        "The following is the test metadata <dataset_test_metadata></dataset_test_metadata>",
        "The following is the test metadata <dataset_metadata></dataset_metadata>",
        "The following are the code snippets identified as being the root cause of issues:\n"
        "<code_snippets></code_snippets>",
    )


def test_code_snippets_in_map_order(renderer):
    _, _, snippets = texts(renderer, regions={6: REGION_6, 5: REGION_5})
    blocks = [format_as_xml({"dataset_id": key, "code": region.code}, root_tag="code_snippet")
              for key, region in ((6, REGION_6), (5, REGION_5))]
    assert snippets.endswith("\n<code_snippets>" + "".join(blocks) + "</code_snippets>")


def tagged_test_metadata(renderer, summary):
    text, _, _ = texts(renderer, tests={5: summary})
    prefix = "The following is the test metadata <dataset_test_metadata>"
    assert text.startswith(prefix) and text.endswith("</dataset_test_metadata>")
    return text[len(prefix):-len("</dataset_test_metadata>")]


HEAD = ["The test **z_score** was executed.", "It is designed to: Outliers",
        "The test was run on the dataset with ID **5**."]
FOUND = ["", "### What the test discovered"]
NO_FEATURES = "No specific features were flagged by the test."
NO_MEASURES = "The test did not report any associated measures."
BASE = {"test_name": "z_score", "description": "Outliers"}


@pytest.mark.parametrize("summary, lines", [
    ({}, ["The test **Unknown test** was executed.", "It is designed to: ",
          "The test was run on the dataset with ID **5**.", *FOUND, NO_FEATURES, NO_MEASURES]),
    ({"test_name": None, "description": None},
     ["The test **None** was executed.", "It is designed to: None", HEAD[2], *FOUND, NO_FEATURES, NO_MEASURES]),
    ({**BASE, "comparison_dataset_object_id": "7", "model_object_id": "9",
      "results_summary": {"features": [["age"]], "measure": [np.str_("z")], "value": np.float64(3.5),
                          "thresholds": (np.float64(-3.0), 3)}},
     [*HEAD, "It also compared this dataset to another dataset with ID **7**.",
      "The test involved a model identified as **9**.", *FOUND,
      "- The expected acceptable range for this test is (-3.0, 3) (interpreted according to test type).",
      "- The measured value is 3.5 and is outside the range of the thresholds.",
      "The issue is associated with the following features: ['age'].",
      "The test reported these measure values: z."]),
    ({**BASE, "comparison_dataset_object_id": "", "results_summary": {"value": 0, "thresholds": (),
                                                                       "features": [None, "a", 3],
                                                                       "measure": [None]}},
     [*HEAD, *FOUND, "The issue is associated with the following features: a, 3.", NO_MEASURES]),
    ({**BASE, "results_summary": {"thresholds": (0.0, 0.0), "features": "age"}},
     [*HEAD, *FOUND, "- The expected acceptable range for this test is (0.0, 0.0) (interpreted according to test "
                     "type).", NO_FEATURES, NO_MEASURES]),
    ({**BASE, "results_summary": {"features": ["a"]}, "terminal_features_set": {"b", "a"}, "features_grouped": True},
     [*HEAD, *FOUND, "The issues that have their root cause in the datasets for this test are associated with the "
                     "following features: a, b.",
      " These features are grouped together and any fix should address them as a whole not individually",
      NO_MEASURES]),
    ({**BASE, "results_summary": {"features": ["a"]}, "terminal_features_set": set(), "features_grouped": True},
     [*HEAD, *FOUND, "The issue is associated with the following features: a.", NO_MEASURES]),
    # The test result's own text when it has no issue summary reads as no findings.
    ({**BASE, "results_summary": "No compatible results found", "terminal_features_set": None},
     [*HEAD, *FOUND, NO_FEATURES, NO_MEASURES]),
])
def test_test_metadata_lines(renderer, summary, lines):
    expected = format_as_xml({"dataset_id": 5, "metadata": "\n".join(lines)}, root_tag="test_metadata")
    assert tagged_test_metadata(renderer, summary) == expected


@pytest.mark.parametrize("summary", ["not a map", {"terminal_features_set": 5}])
def test_test_metadata_that_cannot_be_read_fails_the_instruction(renderer, summary):
    with pytest.raises((AttributeError, TypeError)):
        texts(renderer, tests={5: summary})


FULL_META = {
    "id": "u-1", "object_id": "5", "variable_names": ["clean", "df"],
    "table": {"number_of_rows": np.int64(4), "number_of_columns": 3},
    "parent_function": {"function_name": "prepare", "function_id": "f-1"},
    "columns": {
        "row_id": {"dtype": "int64", "number_of_nulls": 0, "number_of_unique": 4, "is_id_feature": True},
        "income": {"dtype": "float64", "number_of_nulls": 1, "number_of_unique": 3, "is_id_feature": False,
                   "min": 1.0, "max": np.float64(9.5), "mean": 0.5, "std": 2},
        "city": {"dtype": "object", "number_of_unique": 7,
                 "category_counts": {f"c{i}": 7 - i for i in range(7)}},
        "partial": {"min": 1.0, "mean": 1.0, "std": None},
        "blank": {},
    },
}
FULL_LINES = [
    "The dataset with ID **u-1** (object ID 5) was used in this analysis.",
    "It contains **4 rows** and **3 columns**.",
    "It is associated with the following variable names: clean, df.",
    "The dataset originates from the function **prepare** (function ID f-1).",
    "", "### Column-by-column summary",
    "- **row_id** (dtype: `int64`):",
    "  - This column is marked as an identifier feature, meaning values uniquely identify rows.",
    "  - Contains no missing values.", "  - Has 4 unique values.", "",
    "- **income** (dtype: `float64`):", "  - Contains 1 missing values.", "  - Has 3 unique values.",
    "  - Numeric values range from 1.0 to 9.5.", "  - Mean: 0.500, Standard deviation: 2.000.", "",
    "- **city** (dtype: `object`):", "  - Contains no missing values.", "  - Has 7 unique values.",
    "  - Categorical column with 7 categories.", "  - Sample categories: c0: 7, c1: 6, c2: 5, c3: 4, c4: 3", "",
    "- **partial** (dtype: `unknown`):", "  - Contains no missing values.", "  - Has None unique values.",
    "  - Numeric values range from 1.0 to None.", "",
    "- **blank** (dtype: `unknown`):", "  - Contains no missing values.", "  - Has None unique values.", "",
    "This summary provides an overview of the dataset's structure and value distributions.",
]


@pytest.mark.parametrize("meta, dataset_id, lines", [
    (FULL_META, "5", FULL_LINES),
    ({}, None, ["The dataset with ID **None** (object ID None) was used in this analysis.",
                "It contains **None rows** and **None columns**.", "", "### Column-by-column summary",
                "This summary provides an overview of the dataset's structure and value distributions."]),
])
def test_dataset_metadata_lines(renderer, meta, dataset_id, lines):
    _, text, _ = texts(renderer, datasets={5: meta})
    expected = format_as_xml({"dataset_id": dataset_id, "metadata": "\n".join(lines)}, root_tag="metadata")
    assert text == f"The following is the test metadata <dataset_metadata>{expected}</dataset_metadata>"


@pytest.mark.parametrize("meta", [
    {"variable_names": ["a", 1]},
    {"table": "4 rows"},
    {"columns": {"a": {"min": 1, "mean": "high", "std": 1}}},
    {"columns": {"a": {"category_counts": ["x"]}}},
])
def test_dataset_metadata_that_cannot_be_read_fails_the_instruction(renderer, meta):
    with pytest.raises((AttributeError, TypeError, ValueError)):
        texts(renderer, datasets={5: meta})
