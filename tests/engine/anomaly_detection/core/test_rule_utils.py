"""Rule text: NiaARM features and rules written as pandas query expressions."""

import numpy as np
import pandas as pd
import pytest
from niaarm import Feature, Rule

from vexo_lanthor.engine.anomaly_detection.core.rule_utils import feature_to_logical_str, rule_to_logical_expression


def cat(name, *categories):
    return Feature(name, "cat", categories=list(categories))


def num(name, low, high, dtype="float"):
    return Feature(name, dtype, low, high)


@pytest.mark.parametrize("feature, text", [
    (cat("A", "x"), '`A` == "x"'),
    (cat("rooms", 3), "`rooms` == 3"),
    (cat("flag", True), "`flag` == True"),
    (cat("C", "p", "q"), '`C` in ["p", "q"]'),
    (cat("grade", 1, 2), "`grade` in [1, 2]"),
    # A single text is copied unescaped; inside a list the JSON encoder escapes.
    (cat("q", 'say "hi"'), '`q` == "say "hi""'),
    (cat("q", 'say "hi"', "b"), '`q` in ["say \\"hi\\"", "b"]'),
    (cat("city", "Orléans"), '`city` == "Orléans"'),
    (cat("city", "Orléans", "Metz"), '`city` in ["Orl\\u00e9ans", "Metz"]'),
    (num("x", 1, 7, "int"), "1 <= `x` <= 7"),
    (num("x", 0.1, 1e-05), "0.1 <= `x` <= 1e-05"),
    (num("x", float("nan"), float("inf")), "nan <= `x` <= inf"),
    (num("x", None, np.float64(2.5)), "None <= `x` <= 2.5"),
    (Feature("odd name`s", "weird", 1, 2), "1 <= `odd name`s` <= 2"),
])
def test_feature_texts(feature, text):
    assert feature_to_logical_str(feature) == text


def test_the_rule_of_two_antecedent_features_and_one_consequent():
    rule = Rule([cat("A", "x"), num("B", 1.0, 5.0)], [cat("C", "p", "q")])
    assert rule_to_logical_expression(rule) == 'not ((`A` == "x") and (1.0 <= `B` <= 5.0)) or ((`C` in ["p", "q"]))'


def test_empty_sides_give_empty_parentheses_and_the_text_selects_the_violations():
    assert rule_to_logical_expression(Rule([], [cat("C", "p")])) == 'not () or ((`C` == "p"))'
    assert rule_to_logical_expression(Rule([cat("C", "p")], [])) == 'not ((`C` == "p")) or ()'
    frame = pd.DataFrame({"A": ["x", "x", "y"], "B": [2.0, 9.0, 2.0], "C": ["p", "z", "z"]})
    text = rule_to_logical_expression(Rule([cat("A", "x")], [cat("C", "p", "q")]))
    # Only the row that meets the antecedent and misses the consequent is false.
    assert frame.eval(text).tolist() == [True, False, True]


@pytest.mark.parametrize("feature, error", [
    (Feature("A", "cat", categories=None), TypeError),
    (Feature("A", "cat", categories=[]), IndexError),
    (cat("A", np.int64(1), np.int64(2)), TypeError),
])
def test_features_that_cannot_be_written(feature, error):
    with pytest.raises(error):
        rule_to_logical_expression(Rule([feature], [cat("C", "p")]))
