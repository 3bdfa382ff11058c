"""Duplicate removal, consolidation by coverage and pruning of mined rule lists."""

import math

import pytest

import vexo_lanthor.engine.anomaly_detection.detectors as detectors
import vexo_lanthor.engine.anomaly_detection.detectors.rules_engine as rules_engine
from support.rules import Bare, Rule, cat, num
from vexo_lanthor.engine.anomaly_detection.detectors import (
    clean_rules,
    consolidate_broader_rules,
    is_antecedent_broader,
    is_rule_broader,
    prune_redundant_rules,
)
from vexo_lanthor.engine.anomaly_detection.detectors.rules_engine.rules_helpers import is_consequent_broader
from vexo_lanthor.kernels import rule_cover


@pytest.fixture(params=["python", "tables"])
def path(request, monkeypatch):
    """Run consolidation both ways: the Python form and the bound tables (native when built)."""
    if request.param == "tables":
        monkeypatch.setattr(rule_cover, "NATIVE_MIN_RULES", 0)
    return request.param


def test_public_names():
    assert rules_engine.__all__ == ["consolidate_broader_rules", "is_antecedent_broader",
                                    "is_consequent_broader", "is_rule_broader"]
    assert set(detectors.__all__) >= {"clean_rules", "consolidate_broader_rules", "prune_redundant_rules",
                                      "is_rule_broader", "is_antecedent_broader", "is_consequent_broader"}


A15 = num("A", 1, 5)


@pytest.mark.parametrize("first, second, expected", [
    ([A15], [num("A", 2, 3)], True),
    ([A15], [num("A", 1, 5)], True),                      # equal bounds cover
    ([A15], [num("A", 0, 3)], False),                     # lower bound
    ([A15], [num("A", 2, 6)], False),                     # upper bound
    ([num("A", 0, 10)], [num("B", 2, 3)], False),         # paired by feature: another feature is not covered
    ([num("B", 2, 3)], [num("A", 0, 10)], False),
    ([num("A", 0, 10)], [num("A", 2, 3), num("C", 5, 6)], True),   # a further condition only narrows
    ([num("A", 0, 10), num("C", 5, 6)], [num("A", 2, 3)], False),  # C has no partner
    ([num("C", 0, 9), num("A", 0, 10)], [num("A", 2, 3), num("C", 5, 6)], True),  # order does not matter
    ([num("A", 0, 10), num("C", 5, 6)], [num("C", 5, 6), num("A", 20, 30)], False),
    ([cat("colour", "red")], [cat("colour", "blue")], False),
    ([cat("colour", "red")], [cat("colour", "red")], True),
    ([Bare("x")], [num("A", 0, 1)], False),
    ([Bare("x")], [Bare("x"), num("A", 0, 1)], True),
    ([num("A", 1, None)], [num("A", 0, 9)], True),
    ([num("A", math.nan, 5)], [num("A", 0, 3)], True),    # NaN never fails
    ([num("A", 2, 3)], [num("A", math.nan, math.nan)], True),
    ([], [], True),
    ([num("A", 5, 6), num("B", 0, 1)], [num("A", 5, 6), num("B", 0, 2)], False),
])
def test_item_list_coverage(first, second, expected):
    assert is_antecedent_broader(first, second) is expected
    assert is_consequent_broader(first, second) is expected


R1 = Rule([num("A", 1, 5)], [num("B", 0, 10)])
R2 = Rule([num("A", 2, 3)], [num("B", 2, 8)])
R3 = Rule([num("A", 1, 5)], [num("B", 2, 8)])
R4 = Rule([num("A", 2, 3)], [num("B", 0, 10)])


def test_rule_coverage_needs_both_sides():
    assert is_rule_broader(R1, R2) and not is_rule_broader(R2, R1)
    assert not is_rule_broader(R3, R4) and not is_rule_broader(R4, R3)
    empty = Rule([], [])
    assert is_rule_broader(empty, R1) and not is_rule_broader(R1, empty)


def test_rules_linked_through_a_flag_are_not_taken_for_each_other(path):
    # "grp=yes => flag=1 & x in [-0.41, 12.9]" and "flag=1 => grp=yes & x in [7.4, 12.9]" hold in opposite
    # directions: a position-by-position pairing would let the first swallow the second.
    forward = Rule([cat("grp", "yes")], [cat("flag", "1"), num("x", -0.41, 12.9)])
    backward = Rule([cat("flag", "1")], [cat("grp", "yes"), num("x", 7.4, 12.9)])
    assert not is_rule_broader(forward, backward) and not is_rule_broader(backward, forward)
    assert consolidate_broader_rules([forward, backward]) == [forward, backward]
    # The same rule with a narrower interval is still covered.
    narrower = Rule([cat("grp", "yes")], [num("x", 0.0, 12.0), cat("flag", "1")])
    assert consolidate_broader_rules([narrower, backward, forward]) == [backward, forward]


@pytest.mark.parametrize("rules, expected", [
    ([], []),
    ([R2, R1], [R1]),
    ([R3, R4], [R3, R4]),
    ([R1, R1], [R1, R1]),                        # one object twice: two rules covering each other
    ([Rule([cat("c", "red")], []), Rule([cat("c", "blue")], [])], "all"),
    ([R2, R2, R1], [R1]),
])
def test_consolidation(path, rules, expected):
    result = consolidate_broader_rules(rules)
    assert result == (rules if expected == "all" else expected)
    assert result is not rules


def test_rule_dominated_only_by_a_dropped_rule_is_dropped_too(path):
    wide = Rule([num("A", 0, 10)], [num("B", 0, 10)])
    middle = Rule([num("A", 1, 9)], [num("B", 1, 9)])
    narrow = Rule([num("A", 2, 3)], [num("B", 2, 3)])
    assert consolidate_broader_rules([narrow, middle, wide]) == [wide]


def test_input_is_left_unchanged(path):
    rules = [R2, R1]
    consolidate_broader_rules(rules)
    clean_rules(rules)
    prune_redundant_rules(rules)
    assert rules == [R2, R1]
    assert R2.antecedent == [num("A", 2, 3)]


def test_clean_rules_keeps_first_of_equal_item_lists():
    twin = Rule([num("A", 1, 5)], [num("B", 0, 10)])
    swapped1 = Rule([num("A", 1, 5), num("C", 0, 1)], [num("B", 0, 1)])
    swapped2 = Rule([num("C", 0, 1), num("A", 1, 5)], [num("B", 0, 1)])
    assert clean_rules([R1, R2, twin, swapped1, swapped2]) == [R1, R2, swapped1, swapped2]
    assert clean_rules([]) == []


C = [cat("c", "yes")]


@pytest.mark.parametrize("confidence, expected", [(0.9, ["P1"]), (0.85, ["P1"]), (0.95, ["P1", "P2"])])
def test_prune_drops_longer_rule_without_higher_confidence(confidence, expected):
    p1 = Rule([num("A", 1, 5)], C, 0.9)
    p2 = Rule([num("A", 1, 5), num("D", 0, 1)], C, confidence)
    named = {id(p1): "P1", id(p2): "P2"}
    assert [named[id(r)] for r in prune_redundant_rules([p2, p1])] == expected


def test_prune_keeps_rule_with_another_consequent_and_orders_by_length():
    p1 = Rule([num("A", 1, 5)], C, 0.9)
    p2 = Rule([num("A", 1, 5), num("D", 0, 1)], [cat("c", "no")], 0.5)
    assert prune_redundant_rules([p2, p1]) == [p1, p2]


def test_prune_compares_antecedents_as_sets_and_empty_antecedent_comes_first():
    first = Rule([num("A", 1, 5), num("D", 0, 1)], C, 0.8)
    reordered = Rule([num("D", 0, 1), num("A", 1, 5)], C, 0.8)
    higher = Rule([num("D", 0, 1), num("A", 1, 5)], C, 0.85)
    assert prune_redundant_rules([first, reordered, higher]) == [first, higher]
    anything = Rule([], C, 0.9)
    assert prune_redundant_rules([first, anything]) == [anything]


def test_equal_rules_across_the_three_operations(path):
    twin1, twin2 = Rule([num("A", 1, 5)], C, 0.9), Rule([num("A", 1, 5)], C, 0.9)
    assert clean_rules([twin1, twin2]) == [twin1]
    assert consolidate_broader_rules([twin1, twin2]) == [twin1, twin2]
    assert prune_redundant_rules([twin1, twin2]) == [twin1]


GOOD = Rule([num("A", 0, 1)], [cat("y", "1")], 0.9)


@pytest.mark.parametrize("rules, helpers, message", [
    ("rules", "ccp", "The rule list is a str: expected a list of rules."),
    ({"r": GOOD}, "ccp", "The rule list is a dict: expected a list of rules."),
    (5, "ccp", "The rule list is a int: expected a list of rules."),
    ([GOOD, None], "ccp", "Rule 1 of the list (NoneType) has no antecedent: expected a rule with a list of items "
                          "as its antecedent."),
    ([GOOD, Bare("x")], "ccp", "Rule 1 of the list (Bare) has no antecedent: expected a rule with a list of items "
                               "as its antecedent."),
    ([Rule(None, [cat("y", "1")])], "ccp", "Rule 0 of the list has the antecedent None: expected a list of items."),
    ([GOOD, Rule([num("A", 0, 1)], "y=1")], "ccp",
     "Rule 1 of the list has the consequent 'y=1': expected a list of items."),
    ([GOOD, Rule([num("A", "0", 1)], [cat("y", "1")])], "c",
     "Rule 1 of the list has antecedent[0].min_val = '0': expected a number or None."),
    ([Rule([num("A", 0, 1)], [num("B", 1, [2])]), Rule([num("A", 0, 2)], [num("B", 0, 3)])], "c",
     "Rule 0 of the list has consequent[0].max_val = [2]: expected a number or None."),
    ([Rule([], C, 0.9), Rule([num("A", 0, 1)], C, "high")], "p",
     "Rule 1 of the list has the confidence 'high': expected a number."),
    ([Rule([], C, None)], "p", "Rule 0 of the list has the confidence None: expected a number."),
    ([type("NoConfidence", (), {"antecedent": [], "consequent": C})()], "p",
     "Rule 0 of the list has no confidence: expected a number."),
], ids=["text", "mapping", "number", "null rule", "no fields", "null antecedent", "text consequent",
        "text bound", "list bound", "text confidence", "null confidence", "no confidence"])
def test_a_malformed_rule_list_is_one_value_error_naming_the_rule_and_the_field(rules, helpers, message):
    chosen = {"c": consolidate_broader_rules, "p": prune_redundant_rules}
    for helper in [consolidate_broader_rules, clean_rules, prune_redundant_rules] if helpers == "ccp" else [
            chosen[helpers]]:
        with pytest.raises(ValueError) as raised:
            helper(rules)
        assert str(raised.value) == message, helper.__name__
