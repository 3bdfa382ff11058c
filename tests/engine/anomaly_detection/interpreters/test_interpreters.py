"""The rule interpreter: mined rules into data-pattern tests and conditional expectations."""

from types import SimpleNamespace

import pandas as pd
import pytest
from niaarm import Feature, Rule

from vexo_lanthor.engine.anomaly_detection.interpreters import RuleInterpreter
from vexo_lanthor.engine.anomaly_detection.interpreters.interpreters import BaseDataInterpreter
from vexo_lanthor.engine.entities.test_config.entity_test import Category, EntityTest, TestFeatureType


def rule(antecedent, consequent, confidence=0.9, support=0.2, fitness=0.5):
    """A rule with fixed measures (only the attributes the interpreter reads)."""
    return SimpleNamespace(antecedent=antecedent, consequent=consequent, confidence=confidence, support=support,
                           fitness=fitness)


AGE = Feature("age", "float", 30.0, 40.0)
ROOMS = Feature("rooms", "cat", categories=[3])


def test_construction():
    base = BaseDataInterpreter()
    assert (base.results, base.data) == ({}, None)
    frame = pd.DataFrame({"a": [1]})
    interpreter = RuleInterpreter(frame)
    assert interpreter.data is frame and interpreter.results == {} and interpreter.version == "2.0.0"


def test_the_data_pattern_test_of_a_rule():
    [test] = RuleInterpreter().interpret([rule([AGE], [ROOMS])])
    assert isinstance(test, EntityTest)
    assert test.description == "When (age >= 30.0 & age <= 40.0), expect (rooms in [3]). Confidence: 0.9, Support: 0.2."
    assert test.parameters == {"rule_logic": "not ((30.0 <= `age` <= 40.0)) or ((`rooms` == 3))"}
    assert (test.name, test.alias, test.category, str(test.version), test.active) == (
        "pandas_logic_test", "pandas_logic_test", Category.DATA_PATTERNS, "2.0.0", True)
    assert test.feature_type == [TestFeatureType.CATEGORICAL, TestFeatureType.NUMERICAL]
    assert "type" not in test.model_dump()


def test_measures_of_a_mined_rule_print_as_plain_numbers():
    frame = pd.DataFrame({"age": [31.0, 35.0, 50.0, 38.0], "rooms": ["3", "3", "2", "1"]})
    mined = Rule([AGE], [Feature("rooms", "cat", categories=["3"])], fitness=0.5, transactions=frame)
    [test] = RuleInterpreter().interpret([mined])
    assert test.description.endswith("Confidence: 0.6666666666666666, Support: 0.5.")


@pytest.mark.parametrize("features, condition", [
    ([Feature("grade", "cat", categories=[1, 2])], "(grade in [1, 2])"),
    ([Feature("name", "cat", categories=["O'Neil"])], '(name in ["O"Neil"])'),
    ([Feature("name", "cat", categories=None)], "(name in [])"),
    ([AGE, Feature("n", "int", 1, 3)], "(age >= 30.0 & age <= 40.0) & (n >= 1 & n <= 3)"),
    ([], ""),
])
def test_pandas_conditions(features, condition):
    assert RuleInterpreter()._parse_antecedent_to_pandas_condition(features) == condition


def test_floors_are_inclusive_nan_fails_and_at_most_nine_tests_come_back():
    rules = [rule([AGE], [Feature("rooms", "cat", categories=[i])], support=0.1, fitness=0.1) for i in range(12)]
    tests = RuleInterpreter().interpret(rules)
    assert [t.parameters["rule_logic"][-3:-2] for t in tests] == [str(i) for i in range(9)]
    dropped = [rule([AGE], [ROOMS], support=float("nan")), rule([AGE], [ROOMS], fitness=float("nan")),
               rule([AGE], [ROOMS], support=0.09)]
    assert RuleInterpreter().interpret(dropped) == []
    assert RuleInterpreter().interpret([]) == []


def test_an_unsupported_feature_kind_fails_only_when_its_rule_passes_the_floors():
    flag = Feature("flag", "bool", 0, 1)
    with pytest.raises(ValueError, match="^Unsupported feature type: bool$"):
        RuleInterpreter().interpret([rule([flag], [ROOMS])])
    assert RuleInterpreter().interpret([rule([flag], [ROOMS], support=0.0)]) == []
    # Every kept rule is built before the cut to nine, so a tenth one still fails the call.
    with pytest.raises(ValueError, match="bool"):
        RuleInterpreter().interpret([rule([AGE], [ROOMS])] * 9 + [rule([flag], [ROOMS])])


def test_conditional_expectations_one_per_consequent_feature():
    price = Feature("price", "float", 1.0, 5.0)
    colour = Feature("colour", "cat", categories=["a"])
    numeric, categorical = RuleInterpreter()._generate_expectations_from_rule(rule([AGE], [price, colour]))
    assert numeric.name == "expect_column_values_to_be_between"
    assert numeric.parameters == {"column": "price", "min_value": 1.0, "max_value": 5.0, "strict_min": False,
                                  "strict_max": False, "row_condition": "(age >= 30.0 & age <= 40.0)",
                                  "condition_parser": "pandas"}
    assert numeric.description == ("When (age >= 30.0 & age <= 40.0), expect price to satisfy the condition. "
                                   "Condition -> value_set: min-> 1.0, max-> 5.0 \nConfidence: 0.9, Support: 0.2.")
    assert categorical.name == "expect_column_values_to_be_in_set"
    assert categorical.parameters["value_set"] == ["a"]
    assert "Condition -> value_set: ['a']\nConfidence: 0.9" in categorical.description
    assert (categorical.category, categorical.feature_type) == (Category.GREAT_EXPECTATIONS,
                                                                [TestFeatureType.CATEGORICAL])
    with pytest.raises(ValueError, match="Unsupported feature type: date"):
        RuleInterpreter()._generate_expectations_from_rule(rule([AGE], [Feature("d", "date", 1, 2)]))
