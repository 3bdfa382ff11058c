"""Rule validation by a language model: cleaning, prompts, verdict parsing and the join."""

import json
import logging
import re

import numpy as np
import pandas as pd
import pytest
from langchain_core.language_models.fake_chat_models import FakeListChatModel

from vexo_lanthor.engine.anomaly_detection.detectors.llm_data_profiler import abstract_llm
from vexo_lanthor.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm import LLM, ChatGPT4oLLM
from vexo_lanthor.engine.anomaly_detection.detectors.llm_data_profiler.llm_data_profiler import DataProfiler

MODULE = "vexo_lanthor.engine.anomaly_detection.detectors.llm_data_profiler.llm_data_profiler"

EXPECTED_PROMPT = (
    "Use common sense to evaluate each rule. Extract 'Confidence:', 'Support:' and 'rule id:' values from the text.\n"
    "\n"
    "                    Ensure that the output is in the following format:\n"
    "                    ```json\n"
    "                    {\n"
    '                    "rule_evaluations": [\n'
    "                        {\n"
    '                        "rule id": <str>,\n'
    '                        "evaluation": "valid" or "not valid",\n'
    '                        "explanation": "Common-sense reasoning.",\n'
    '                        "confidence": <float>,\n'
    '                        "support": <float>\n'
    "                        }\n"
    "                    ]\n"
    "                    }\n"
    "                    ```\n"
    "\n"
    "                    Rule r-1: age to be between 0 and 10, Confidence: 0.9, Support: 0.2\n"
    "Rule 1: No description"
)


class Backend(LLM):
    """A back end that answers with ``answer(prompt)`` and records every prompt."""

    def __init__(self, answer):
        self.answer = answer
        self.prompts = []

    def send_prompt(self, prompt):
        self.prompts.append(prompt)
        return self.answer(prompt)

    @property
    def name(self):
        return "stand-in"


def rule_ids(prompt):
    return re.findall(r"^\s*Rule (\S+):", prompt, flags=re.M)


def verdicts_for(prompt, evaluation="valid"):
    return json.dumps({"rule_evaluations": [{"rule id": i, "evaluation": evaluation, "explanation": "-",
                                             "confidence": 0.9, "support": 0.1} for i in rule_ids(prompt)]})


def expectation(description, name="expect_column_pair_values_a_to_be_greater_than_b", **parameters):
    return {"name": description and name, "description": description, "parameters": parameters, "metadata": {}}


@pytest.fixture
def no_backend(monkeypatch):
    monkeypatch.delenv("VEXO_LLM_ENABLED", raising=False)
    return DataProfiler(pd.DataFrame())


def test_prompt_text_character_for_character(no_backend):
    rules = [
        {"rule_id": "r-1", "name": "expect_column_values_to_be_between",
         "description": "age to satisfy the condition, Confidence: 0.9, Support: 0.2",
         "parameters": {"min_value": 0, "max_value": 10}},
        {"name": "other"},
    ]
    assert no_backend.generate_rule_evaluation_prompt(rules) == EXPECTED_PROMPT


@pytest.mark.parametrize("rule, expected", [
    ({"name": "expect_column_values_to_be_between", "description": "x to satisfy the condition",
      "parameters": {"min_value": 0, "max_value": 10}}, "x to be between 0 and 10"),
    ({"name": "expect_column_values_to_be_between", "description": "x to satisfy the condition",
      "parameters": {"min_value": 0, "max_value": None}}, "x to satisfy the condition"),
    ({"name": "expect_other", "description": "x to satisfy the condition",
      "parameters": {"min_value": 0, "max_value": 10}}, "x to satisfy the condition"),
    ({}, ""),
])
def test_description_rewrite(rule, expected):
    assert DataProfiler._rewrite_rule_description(rule) == expected


def test_without_a_back_end_every_flag_is_false(no_backend, caplog):
    caplog.set_level(logging.INFO, MODULE)
    a1, b1, a2, c1 = expectation("A"), expectation("B"), expectation("A"), expectation("C")
    result = DataProfiler.filter_expectations(expectations=[a1, b1, a2, c1], profiler=no_backend)
    assert [r["description"] for r in result] == ["C", "A", "B"]
    assert all(r["metadata"]["LLM Validated"] is False and "rule_id" not in r for r in result)
    assert result[1]["metadata"] is a1["metadata"] and result[1] is not a1
    assert all(len(m["rule_id"]) == 36 for m in (a1, b1, c1)) and "rule_id" not in a2
    assert no_backend.llm is None
    assert "[DataProfiler] Enhanced rule cleaning on 4 rules." in caplog.messages
    assert "[DataProfiler] Cleaned 3 rules." in caplog.messages


def test_seven_rules_go_out_in_three_requests():
    backend = Backend(verdicts_for)
    profiler = DataProfiler(pd.DataFrame(), llm=backend)
    rules = [expectation(f"rule {i}") for i in range(7)] + [expectation("rule 3")]
    result = DataProfiler.filter_expectations(expectations=rules, profiler=profiler)
    assert [len(rule_ids(p)) for p in backend.prompts] == [3, 3, 1]
    assert len(result) == 7 and all(r["metadata"]["LLM Validated"] is True for r in result)


def test_empty_list_sends_nothing(caplog):
    caplog.set_level(logging.INFO, MODULE)
    backend = Backend(verdicts_for)
    assert DataProfiler.filter_expectations(expectations=[], profiler=DataProfiler(pd.DataFrame(), backend)) == []
    assert backend.prompts == []
    assert "[DataProfiler] Enhanced rule cleaning on 0 rules." in caplog.messages
    assert "[DataProfiler] Cleaned 0 rules." in caplog.messages


def one_verdict(evaluation, rule_id=None):
    def answer(prompt):
        return "Sure! " + json.dumps({"rule_evaluations": [
            {"rule id": rule_id or rule_ids(prompt)[0], "evaluation": evaluation}]}) + " Hope this helps."
    return answer


@pytest.mark.parametrize("answer, flag", [
    (one_verdict("valid"), True),             # prose around the braces is ignored
    (one_verdict("Valid"), False),
    (one_verdict("valid "), False),
    (one_verdict("not valid"), False),
    (one_verdict("valid", rule_id="another"), False),
    (lambda prompt: "no json here", False),
    (lambda prompt: "} backwards {", False),
    (lambda prompt: "{not json}", False),
])
def test_verdict_parsing(answer, flag):
    profiler = DataProfiler(pd.DataFrame(), llm=Backend(answer))
    [result] = DataProfiler.filter_expectations(expectations=[expectation("A")], profiler=profiler)
    assert result["metadata"]["LLM Validated"] is flag


@pytest.mark.parametrize("answer, message", [
    (lambda prompt: "nothing", "[DataProfiler] No valid JSON from LLM response."),
    (lambda prompt: "{oops}", "[DataProfiler] Error with LLM: "),
])
def test_failed_batches_are_logged(caplog, answer, message):
    caplog.set_level(logging.INFO, MODULE)
    profiler = DataProfiler(pd.DataFrame(), llm=Backend(answer))
    assert profiler.evaluate_rule_validity([expectation("A")]) == []
    assert any(m.startswith(message) for m in caplog.messages)


@pytest.mark.parametrize("evaluations", [
    {"rule id": "x", "evaluation": "valid"},     # an object where a list belongs
    "valid",
    ["valid"],
    [{"rule id": ["x"], "evaluation": "valid"}],  # an id that cannot key the verdict map
])
def test_malformed_verdicts_cost_only_their_batch(caplog, evaluations):
    caplog.set_level(logging.INFO, MODULE)
    calls = []

    def answer(prompt):
        calls.append(prompt)
        return json.dumps({"rule_evaluations": evaluations}) if len(calls) == 1 else verdicts_for(prompt)

    profiler = DataProfiler(pd.DataFrame(), llm=Backend(answer))
    result = DataProfiler.filter_expectations(expectations=[expectation(str(i)) for i in range(4)], profiler=profiler)
    assert [r["metadata"]["LLM Validated"] for r in result] == [False, False, False, True]
    assert any(m.startswith("[DataProfiler] Error with LLM: ") for m in caplog.messages)


def test_back_end_error_costs_only_its_batch():
    calls = []

    def answer(prompt):
        calls.append(prompt)
        if len(calls) == 1:
            raise ValueError("Error during Ollama prompt generation.")
        return verdicts_for(prompt)

    profiler = DataProfiler(pd.DataFrame(), llm=Backend(answer))
    result = DataProfiler.filter_expectations(expectations=[expectation(str(i)) for i in range(4)], profiler=profiler)
    assert [r["metadata"]["LLM Validated"] for r in result] == [False, False, False, True]


def test_join_rules():
    a, b = {"rule_id": "1", "metadata": {}}, {"rule_id": "2"}
    verdicts = [{"rule id": "1", "evaluation": "valid"}, {"rule id": "1", "evaluation": "not valid"},
                {"evaluation": "valid"}]
    joined = DataProfiler.join_rules_with_expectations(verdicts, [a, b, {"metadata": {}}])
    assert joined[0]["metadata"] == {"LLM Validated": False}          # the later verdict decides
    assert joined[1] == {} and joined[2]["metadata"] == {"LLM Validated": False}
    assert a["rule_id"] == "1"


def test_no_llm_when_switched_off(monkeypatch):
    monkeypatch.setenv("VEXO_LLM_ENABLED", "false")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    monkeypatch.setattr(abstract_llm.LLMProvider, "_instance", None)
    assert DataProfiler(pd.DataFrame()).llm is None


def test_with_langchain_fake_chat_model(monkeypatch):
    reply = json.dumps({"rule_evaluations": [{"rule id": "fixed", "evaluation": "valid"}]})
    monkeypatch.setattr(abstract_llm, "ChatOpenAI", lambda **kwargs: FakeListChatModel(responses=[f"  {reply}\n"]))
    profiler = DataProfiler(pd.DataFrame(), llm=ChatGPT4oLLM(openai_api_key="sk"))
    assert profiler.evaluate_rule_validity([{"rule_id": "fixed", "description": "x"}]) == [
        {"rule id": "fixed", "evaluation": "valid"}]


@pytest.mark.parametrize("size, expected", [
    (1, [[1], [2], [3]]), (2, [[1, 2], [3]]), (5, [[1, 2, 3]]), (-1, []),
])
def test_batches(no_backend, size, expected):
    assert no_backend.batch_rules([1, 2, 3], batch_size=size) == expected
    assert no_backend.batch_rules([], batch_size=size) == []


def test_zero_batch_size_fails(no_backend):
    with pytest.raises(ValueError):
        no_backend.batch_rules([1], batch_size=0)


@pytest.mark.parametrize("verdict, after", [
    ({"evaluation": "not valid", "confidence": 0.25}, "valid"),
    ({"evaluation": "not valid", "confidence": 0.2, "support": 0.2}, "not valid"),
    ({"evaluation": "not valid", "support": 0.3}, "valid"),
    ({"confidence": 0.9}, "valid"),        # a missing evaluation reads as "not valid"
])
def test_second_order_verifier(verdict, after):
    verdicts = [verdict]
    assert DataProfiler.second_order_verifier(verdicts) is verdicts
    assert verdict.get("evaluation") == after


def test_dataset_summary():
    frame = pd.DataFrame({"count": [1, 2], "label": ["a", "b"], "empty": [np.nan, np.nan]})
    summary = DataProfiler(frame, llm=Backend(str)).generate_dataset_summary()
    lines = summary.splitlines()
    assert re.match(r"^\|\s*Column Name\s*\|\s*Data Type\s*\|\s*Mean\s*\|$", lines[0])
    assert re.search(r"\|\s*count\s*\|\s*int64\s*\|\s*1\.50\s*\|", summary)
    assert re.search(r"\|\s*label\s*\|\s*object\s*\|\s*N/A\s*\|", summary)
    assert re.search(r"\|\s*empty\s*\|\s*float64\s*\|\s*nan\s*\|", summary)
