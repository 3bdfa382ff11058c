"""Interpreters that turn the anomaly-detection component's raw output into tests.

The rule engines (``core.wrapper_classes``) hand their final association rules
to ``RuleInterpreter``, which builds one data-pattern ``EntityTest`` per rule.
"""

from __future__ import annotations

from abc import ABC
from typing import TYPE_CHECKING, Any, Optional

import pandas as pd

from vexo_lanthor.engine.anomaly_detection.core.rule_utils import rule_to_logical_expression
from vexo_lanthor.engine.entities.test_config.entity_test import Category, EntityTest

if TYPE_CHECKING:  # importing niaarm takes seconds; its types only annotate here
    from niaarm import Feature, Rule

# The interpreter hands at most this many tests back per call.
MAX_RULE_TESTS = 9
_NUMERIC_DTYPES = ("float", "int")


class BaseDataInterpreter(ABC):
    """Base Interpreter class that other interpreters inherit from.

    Holds the test results an interpreter reads (``results``) and an optional
    reference table (``data``).
    """

    def __init__(self, data: Optional[pd.DataFrame] = None) -> None:
        self.results: dict[str, Any] = {}
        self.data = data


def _category_text(value: Any) -> str:
    # Text categories in double quotes, everything else in its plain text form.
    return f'"{value}"' if isinstance(value, str) else str(value)


def _list_text(values: list) -> str:
    # A list as Python prints one, with each non-text item in its plain text form.
    return "[" + ", ".join(repr(v) if isinstance(v, str) else str(v) for v in values) + "]"


def _unsupported(feature: Feature) -> ValueError:
    return ValueError(f"Unsupported feature type: {feature.dtype}")


class RuleInterpreter(BaseDataInterpreter):
    """Rule Interpreter class that converts a list of rules into configurations.

    Each rule becomes a data-pattern test ("pandas_logic_test") whose
    "rule_logic" is the rule's logical expression; a second form turns a rule
    into one conditional expectation per consequent feature.
    """

    def __init__(self, data: Optional[pd.DataFrame] = None, version: str = "2.0.0") -> None:
        super().__init__(data)
        self.version = version

    def interpret(self, rules: list[Rule], min_support: float = 0.1, min_fitness: float = 0.1) -> list[EntityTest]:
        """The data-pattern tests of the rules whose support and fitness reach the floors, at most nine.

        Rules are taken in the given order; a NaN support or fitness never passes.
        """
        tests = [
            self.generate_test_logic_from_rule(rule)
            for rule in rules
            if rule.support >= min_support and rule.fitness >= min_fitness
        ]
        return tests[:MAX_RULE_TESTS]

    def generate_test_logic_from_rule(self, rule: Rule) -> EntityTest:
        """The data-pattern test of ``rule``: it reports the rows that meet the antecedent and miss the consequent."""
        antecedent = self._parse_antecedent_to_pandas_condition(rule.antecedent)
        consequent = self._parse_antecedent_to_pandas_condition(rule.consequent)
        description = (f"When {antecedent}, expect {consequent}. "
                       f"Confidence: {rule.confidence}, Support: {rule.support}.")
        config = {
            "name": "pandas_logic_test",
            "type": "data_pattern",
            "parameters": {"rule_logic": rule_to_logical_expression(rule)},
            "description": description,
            "number_of_datasets_required": 1,
            "number_of_models_required": 0,
            "feature_type": ["categorical", "numerical"],
            "category": Category.DATA_PATTERNS,
            "version": self.version,
            "active": True,
        }
        return EntityTest.model_validate(config)

    def _generate_expectations_from_rule(self, rule: Rule) -> list[EntityTest]:
        """One conditional expectation per consequent feature, under the antecedent as row condition."""
        row_condition = self._parse_antecedent_to_pandas_condition(rule.antecedent)
        return [self._create_conditional_expectation(feature, row_condition, rule) for feature in rule.consequent]

    def _parse_antecedent_to_pandas_condition(self, antecedent: list[Feature]) -> str:
        """The features' conditions joined by " & ": (name in [...]) or (name >= lo & name <= hi)."""
        conditions = []
        for feature in antecedent:
            if feature.dtype == "cat":
                items = ", ".join(_category_text(value) for value in feature.categories or [])
                conditions.append(f"({feature.name} in [{items}])".replace("'", '"'))
            elif feature.dtype in _NUMERIC_DTYPES:
                conditions.append(f"({feature.name} >= {feature.min_val} & {feature.name} <= {feature.max_val})")
            else:
                raise _unsupported(feature)
        return " & ".join(conditions)

    def _create_conditional_expectation(self, consequent_feature: Feature, row_condition: str,
                                        rule: Rule) -> EntityTest:
        """The conditional expectation that ``consequent_feature`` holds wherever ``row_condition`` does."""
        name = consequent_feature.name
        if consequent_feature.dtype == "cat":
            expectation = "expect_column_values_to_be_in_set"
            parameters = {"column": name, "value_set": consequent_feature.categories,
                          "row_condition": row_condition, "condition_parser": "pandas"}
            feature_type = ["categorical"]
            values = _list_text(consequent_feature.categories) + "\n"
        elif consequent_feature.dtype in _NUMERIC_DTYPES:
            expectation = "expect_column_values_to_be_between"
            parameters = {"column": name, "min_value": consequent_feature.min_val,
                          "max_value": consequent_feature.max_val, "strict_min": False, "strict_max": False,
                          "row_condition": row_condition, "condition_parser": "pandas"}
            feature_type = ["numerical"]
            values = f"min-> {consequent_feature.min_val}, max-> {consequent_feature.max_val} \n"
        else:
            raise _unsupported(consequent_feature)
        description = (f"When {row_condition}, expect {name} to satisfy the condition. "
                       f"Condition -> value_set: {values}Confidence: {rule.confidence}, Support: {rule.support}.")
        config = {
            "name": expectation,
            "type": "vexo_v1",
            "parameters": parameters,
            "description": description,
            "number_of_datasets_required": 1,
            "number_of_models_required": 0,
            "feature_type": feature_type,
            "category": Category.GREAT_EXPECTATIONS,
            "version": self.version,
            "active": True,
        }
        return EntityTest.model_validate(config)
