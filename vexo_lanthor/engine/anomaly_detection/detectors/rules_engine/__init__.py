"""Rule-list coverage helpers and the rule-mining parameter optimizer."""

from vexo_lanthor.engine.anomaly_detection.detectors.rules_engine.rules_helpers import (
    consolidate_broader_rules,
    is_antecedent_broader,
    is_consequent_broader,
    is_rule_broader,
)

__all__ = [
    "consolidate_broader_rules",
    "is_antecedent_broader",
    "is_consequent_broader",
    "is_rule_broader",
]
