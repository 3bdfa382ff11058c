"""Niaarm Rules Utility functions.

Converts the feature and rule objects of the ``niaarm`` library into logical
string expressions: pandas query text over backquoted column names, which the
rule interpreter stores as the "rule_logic" of its data-pattern tests.
"""

from __future__ import annotations

import json
from typing import TYPE_CHECKING

if TYPE_CHECKING:  # importing niaarm takes seconds; its types only annotate here
    from niaarm import Feature, Rule


def feature_to_logical_str(afeature: Feature) -> str:
    """Convert a Feature object into a string representing a logical expression.

    - a categorical feature with several categories: `name` in [JSON list of the categories];
    - a categorical feature with one category: `name` == "text" for a text category, the
      plain value otherwise (texts are copied unescaped);
    - any other feature: min_val <= `name` <= max_val, the bounds as they are stored.
    """
    if afeature.dtype == "cat":
        if len(afeature.categories) > 1:
            return f"`{afeature.name}` in {json.dumps(afeature.categories)}"
        value = afeature.categories[0]
        text = f'"{value}"' if isinstance(value, str) else str(value)
        return f"`{afeature.name}` == {text}"
    return f"{afeature.min_val} <= `{afeature.name}` <= {afeature.max_val}"


def rule_to_logical_expression(arule: Rule) -> str:
    """Convert a given association rule to its logical expression (in string form).

    The implication is written in its disjunctive form, true for a row that does
    not contradict the rule: not ((antecedent feature) and ...) or ((consequent
    feature) and ...), each feature text in its own parentheses.
    """
    antecedent = " and ".join(f"({feature_to_logical_str(feature)})" for feature in arule.antecedent)
    consequent = " and ".join(f"({feature_to_logical_str(feature)})" for feature in arule.consequent)
    return "not (" + antecedent + ") or (" + consequent + ")"
