"""Thinning of mined association-rule lists: duplicates, covered rules and redundant longer rules.

Called by the association-rule expectation engine on the rules of each mining
run and on the pooled rules of several runs.
"""

from __future__ import annotations

import numbers
from collections.abc import Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any

from vexo_lanthor.kernels.rule_cover import dominated_rules

if TYPE_CHECKING:  # the rule library is only named, never needed at run time
    from niaarm import Feature, Rule


_MISSING = object()


def _checked_rules(rules: Any, confidence: bool = False) -> list:
    """``rules`` as a list, each rule checked for the fields the helper reads.

    A malformed list or rule is one ``ValueError`` naming the rule (its position) and the
    field: every rule needs an antecedent and a consequent that are lists of items; with
    ``confidence`` the rule's confidence is a number. Item bounds are read only where rules
    are compared (`_bound_error`).
    """
    if isinstance(rules, (str, bytes, Mapping)) or not isinstance(rules, Iterable):
        raise ValueError(f"The rule list is a {type(rules).__name__}: expected a list of rules.")
    rules = list(rules)
    for position, rule in enumerate(rules):
        for side in ("antecedent", "consequent"):
            items = getattr(rule, side, _MISSING)
            if items is _MISSING:
                raise ValueError(f"Rule {position} of the list ({type(rule).__name__}) has no {side}: expected a "
                                 f"rule with a list of items as its {side}.")
            if isinstance(items, (str, bytes, Mapping)) or not isinstance(items, Sequence):
                raise ValueError(f"Rule {position} of the list has the {side} {items!r}: expected a list of items.")
        if confidence:
            value = getattr(rule, "confidence", _MISSING)
            if value is _MISSING or isinstance(value, bool) or not isinstance(value, numbers.Real):
                shown = "no confidence" if value is _MISSING else f"the confidence {value!r}"
                raise ValueError(f"Rule {position} of the list has {shown}: expected a number.")
    return rules


def consolidate_broader_rules(rules: list[Rule]) -> list[Rule]:
    """Consolidate rules.

    When two rules overlap in antecedent and consequent, only the broader rule is kept.

    Args:
    - rules: List of Rule objects.

    Returns:
    - List of consolidated Rule objects, keeping only the broader rules.
    """
    rules = _checked_rules(rules)
    dominated = dominated_rules(rules)
    if dominated is None:
        dominated = []
        for i in range(len(rules)):
            try:
                dominated.append(_is_dominated(rules, i))
            except TypeError as error:
                # Bounds that do not compare (text against a number): the first such paired bound is named.
                raise _bound_error(rules, error) from error
    return [rule for rule, drop in zip(rules, dominated) if not drop]


def _bound_error(rules: Sequence[Rule], error: TypeError) -> Exception:
    """The ``ValueError`` naming the first item bound, among the items rules are compared by, that is no number."""
    for position, rule in enumerate(rules):
        for side in ("antecedent", "consequent"):
            # Only an item that another rule has on the same feature is ever compared.
            others = {_item_name(item) for j, other in enumerate(rules) if j != position
                      for item in getattr(other, side)}
            for place, item in enumerate(getattr(rule, side)):
                if not (hasattr(item, "min_val") and hasattr(item, "max_val")) or _item_name(item) not in others:
                    continue
                for bound in ("min_val", "max_val"):
                    value = getattr(item, bound)
                    if value is not None and not _is_number(value):
                        return ValueError(f"Rule {position} of the list has {side}[{place}].{bound} = {value!r}: "
                                          f"expected a number or None.")
    return error


def _is_number(value: Any) -> bool:
    # Real numbers, and numbers that are not complex ones (Decimal).
    return isinstance(value, numbers.Real) or (isinstance(value, numbers.Number)
                                               and not isinstance(value, numbers.Complex))


def _is_dominated(rules: Sequence[Rule], i: int) -> bool:
    """Whether some other position of ``rules`` covers rule ``i`` without being covered back."""
    rule = rules[i]
    for j, other in enumerate(rules):
        if j == i:
            continue
        if is_rule_broader(rule, other):
            continue
        if is_rule_broader(other, rule):
            return True
    return False


def is_rule_broader(rule1: Rule, rule2: Rule) -> bool:
    """Check if rule1 fully covers rule2 in both the antecedent and the consequent."""
    if not is_antecedent_broader(rule1.antecedent, rule2.antecedent):
        return False
    return is_consequent_broader(rule1.consequent, rule2.consequent)


def is_antecedent_broader(antecedent1: list[Feature], antecedent2: list[Feature]) -> bool:
    """Check if the antecedent of rule1 fully covers the antecedent of rule2."""
    return _items_cover(antecedent1, antecedent2)


def is_consequent_broader(consequent1: list[Feature], consequent2: list[Feature]) -> bool:
    """Check if the consequent of rule1 fully covers the consequent of rule2."""
    return _items_cover(consequent1, consequent2)


def _item_name(item: Any) -> Any:
    """The feature an item is about: its name (an item without one stands for itself)."""
    return getattr(item, "name", item)


def _items_cover(first: Sequence[Feature], second: Sequence[Feature]) -> bool:
    """Whether every item of ``first`` has an item on the same feature in ``second`` that it covers.

    Items are paired by feature name, never by position: an item on a feature the other list does not
    name is covered by nothing. The native kernel (native/rules) gets tables laid out by feature name
    and so answers the same.
    """
    by_name: dict[Any, list[Any]] = {}
    for item in second:
        by_name.setdefault(_item_name(item), []).append(item)
    for feature1 in first:
        partners = by_name.get(_item_name(feature1))
        if not partners:
            return False
        if not all(_item_covers(feature1, feature2) for feature2 in partners):
            return False
    return True


def _item_covers(feature1: Any, feature2: Any) -> bool:
    """Whether one item's interval (or category set) holds another's, both on the same feature.

    Items without both bounds on both sides compare by their categories when both have some, and
    otherwise pass.
    """
    bounds = ("min_val", "max_val")
    if all(hasattr(feature, bound) for feature in (feature1, feature2) for bound in bounds):
        min1, min2 = feature1.min_val, feature2.min_val
        max1, max2 = feature1.max_val, feature2.max_val
        if not (min1 is None or min2 is None or max1 is None or max2 is None):
            # Only these comparisons fail a pair, so a NaN bound never does.
            return not (min1 > min2 or max1 < max2)
    categories1 = getattr(feature1, "categories", None)
    categories2 = getattr(feature2, "categories", None)
    if categories1 is not None and categories2 is not None:
        return all(category in list(categories1) for category in categories2)
    return True


def _same_items(items1: Sequence[Any], items2: Sequence[Any]) -> bool:
    """Equal length and equal items position by position (the items' own equality)."""
    return list(items1) == list(items2)


def clean_rules(rules: list[Rule]) -> list[Rule]:
    """The rules without repeats: a rule whose antecedent and consequent equal a kept rule's is dropped."""
    rules = _checked_rules(rules)
    kept: list[Rule] = []
    for rule in rules:
        if not any(_same_items(k.antecedent, rule.antecedent) and _same_items(k.consequent, rule.consequent)
                   for k in kept):
            kept.append(rule)
    return kept


def prune_redundant_rules(rules: list[Rule]) -> list[Rule]:
    """Drop rules whose antecedent is a superset of a shorter rule's antecedent
    with the same consequent, unless they are more confident than that rule."""
    rules = _checked_rules(rules, confidence=True)
    ordered = sorted(rules, key=lambda rule: len(rule.antecedent))  # stable
    kept: list[Rule] = []
    for rule in ordered:
        conditions = {str(item) for item in rule.antecedent}
        redundant = False
        for shorter in kept:
            if not _same_items(shorter.consequent, rule.consequent):
                continue
            if conditions >= {str(item) for item in shorter.antecedent} and rule.confidence <= shorter.confidence:
                redundant = True
                break
        if not redundant:
            kept.append(rule)
    return kept
