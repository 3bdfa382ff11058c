"""Validation of rule-derived expectations by a language model.

The anomaly-detection test recommender hands its mined expectations (as plain
mappings) to ``DataProfiler.filter_expectations``, which removes repeated
descriptions, asks the model three rules at a time and flags every
expectation with "LLM Validated".
"""

from __future__ import annotations

import json
import logging
import textwrap
import uuid
from typing import Any

import pandas as pd

from vexo_lanthor.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm import LLM, LLMProvider

logger = logging.getLogger(__name__)

# The instruction block of every evaluation prompt.  Its indentation is part of
# the text the model sees; see generate_rule_evaluation_prompt for the rest.
RULE_EVALUATION_INSTRUCTIONS = """Use common sense to evaluate each rule. Extract 'Confidence:', 'Support:' and 'rule id:' values from the text.

                    Ensure that the output is in the following format:
                    ```json
                    {
                    "rule_evaluations": [
                        {
                        "rule id": <str>,
                        "evaluation": "valid" or "not valid",
                        "explanation": "Common-sense reasoning.",
                        "confidence": <float>,
                        "support": <float>
                        }
                    ]
                    }
                    ```"""

_BETWEEN = "expect_column_values_to_be_between"


def _check_verdicts(evaluations: Any) -> None:
    """Refuse a model's verdict list that the join could not read: it costs its batch, not the whole run."""
    if not isinstance(evaluations, list):
        raise ValueError(f"'rule_evaluations' is {type(evaluations).__name__}, not a list")
    for verdict in evaluations:
        if not isinstance(verdict, dict):
            raise ValueError(f"a rule evaluation is {type(verdict).__name__}, not an object")
        # The id becomes a key of the verdict map.
        hash(verdict.get("rule id"))


class DataProfiler:
    def __init__(self, df: pd.DataFrame, llm: LLM | None = None) -> None:
        self.df = df
        self.llm = llm if llm is not None else LLMProvider.get_instance()

    def generate_dataset_summary(self) -> str:
        """A Markdown table of the frame's columns: name, data type and mean (numeric columns only)."""
        logger.debug("[DataProfiler] Generating dataset summary...")
        rows = []
        for column in self.df.columns:
            dtype = self.df[column].dtype
            mean = f"{self.df[column].mean():.2f}" if pd.api.types.is_numeric_dtype(dtype) else "N/A"
            rows.append({"Column Name": column, "Data Type": str(dtype), "Mean": mean})
        return pd.DataFrame(rows, columns=["Column Name", "Data Type", "Mean"]).to_markdown(index=False)

    @staticmethod
    def _rewrite_rule_description(rule: dict[str, Any]) -> str:
        """The rule's description, with a between-expectation's bounds written in."""
        description = rule.get("description", "")
        name = rule.get("name", "")
        parameters = rule.get("parameters", {})
        if name == _BETWEEN:
            low, high = parameters.get("min_value"), parameters.get("max_value")
            if low is not None and high is not None:
                description = description.replace("to satisfy the condition", f"to be between {low} and {high}")
        return description

    def generate_rule_evaluation_prompt(self, rules: list[dict[str, Any]]) -> str:
        """The instruction block followed by one "Rule {id}: {description}" line per rule."""
        logger.debug("[DataProfiler] Generating rule evaluation prompt...")
        lines = []
        for i, rule in enumerate(rules):
            rule_id = rule["rule_id"] if "rule_id" in rule else str(i)
            description = self._rewrite_rule_description(rule) or "No description"
            lines.append(f"Rule {rule_id}: {description}")
        raw = "\n" + " " * 20 + RULE_EVALUATION_INSTRUCTIONS + "\n\n" + " " * 20 + "\n".join(lines) + "\n" + " " * 16
        # The first line starts at the margin after the strip, so the dedent
        # only empties blank lines; the first rule line keeps its indentation.
        return textwrap.dedent(raw.strip())

    def evaluate_rule_validity(self, rules: list[dict[str, Any]]) -> list[dict[str, Any]]:
        """One request for ``rules``: the model's verdicts, or an empty list on any failure."""
        logger.info("[DataProfiler] Evaluating rule validity via LLM...")
        if not self.llm:
            logger.info("No LLM backend.")
            return []
        prompt = self.generate_rule_evaluation_prompt(rules)
        try:
            reply = self.llm.send_prompt(prompt)
            logger.debug("Obtained response \n " + reply)
            start, end = reply.find("{"), reply.rfind("}")
            if start == -1 or end == -1:
                logger.info("[DataProfiler] No valid JSON from LLM response.")
                return []
            evaluations = json.loads(reply[start:end + 1]).get("rule_evaluations", [])
            _check_verdicts(evaluations)
            logger.info("[DataProfiler] Received rule evaluations from LLM")
            return evaluations
        except Exception as e:
            logger.info(f"[DataProfiler] Error with LLM: {e}")
            return []

    def rules_cleaner_enhanced(self, expectations: list[dict[str, Any]]) -> list[dict[str, Any]]:
        """One expectation per description (its first occurrence), each given a fresh "rule_id"."""
        logger.info(f"[DataProfiler] Enhanced rule cleaning on {len(expectations)} rules.")
        # Filed from the end: a description keeps the place of its last
        # occurrence while the mapping filed under it becomes its first.
        filed: dict[Any, dict[str, Any]] = {}
        for expectation in reversed(expectations):
            filed[expectation.get("description", "")] = expectation
        cleaned = list(filed.values())
        for expectation in cleaned:
            expectation["rule_id"] = str(uuid.uuid4())
        logger.info(f"[DataProfiler] Cleaned {len(cleaned)} rules.")
        return cleaned

    def batch_rules(self, rules: list[Any], batch_size: int = 1) -> list[list[Any]]:
        """Consecutive chunks of ``batch_size`` rules, the last one possibly shorter."""
        logger.info(f"[DataProfiler] Batching rules into {batch_size}-sized chunks.")
        return [rules[i:i + batch_size] for i in range(0, len(rules), batch_size)]

    def evaluate_rules_validity_batch(self, rules: list[dict[str, Any]], batch_size: int = 3) -> list[dict[str, Any]]:
        """The verdicts of every batch, in batch order; a failed batch adds none."""
        logger.info("[DataProfiler] Evaluating rules in batches.")
        verdicts: list[dict[str, Any]] = []
        for batch in self.batch_rules(rules, batch_size=batch_size):
            verdicts.extend(self.evaluate_rule_validity(batch))
        return verdicts

    @staticmethod
    def filter_expectations(expectations: list[dict[str, Any]], profiler: DataProfiler) -> list[dict[str, Any]]:
        """Copies of the de-duplicated expectations, each flagged "LLM Validated" in its metadata."""
        cleaned = profiler.rules_cleaner_enhanced(expectations)
        if profiler.llm is None:
            # Without a model the cleaned mappings stand in for verdicts; they
            # carry no "rule id", so every flag comes out false.
            verdicts = cleaned
        else:
            verdicts = profiler.evaluate_rules_validity_batch(cleaned)
        logger.info(f"Evaluation Rules = {verdicts}")
        return DataProfiler.join_rules_with_expectations(verdicts, cleaned)

    @staticmethod
    def second_order_verifier(rule_evaluations: list[dict[str, Any]]) -> list[dict[str, Any]]:
        """Turn "not valid" verdicts with confidence or support above 0.2 into "valid", in place."""
        for verdict in rule_evaluations:
            evaluation = verdict.get("evaluation", "not valid")
            confidence = verdict.get("confidence", 0.0)
            support = verdict.get("support", 0.0)
            if evaluation == "not valid" and (confidence > 0.2 or support > 0.2):
                verdict["evaluation"] = "valid"
        return rule_evaluations

    @staticmethod
    def join_rules_with_expectations(rule_evaluations: list[dict[str, Any]],
                                     expectations: list[dict[str, Any]]) -> list[dict[str, Any]]:
        """Shallow copies of ``expectations`` with "LLM Validated" set from the verdicts and "rule_id" removed."""
        validated = {}
        for verdict in rule_evaluations:
            validated[verdict.get("rule id", "None")] = verdict.get("evaluation", "not valid") == "valid"
        joined = [dict(expectation) for expectation in expectations]
        for expectation in joined:
            if "metadata" in expectation:
                # A missing id is looked up as "none", which no verdict carries.
                expectation["metadata"]["LLM Validated"] = validated.get(expectation.get("rule_id", "none"), False)
            expectation.pop("rule_id", None)
        return joined
