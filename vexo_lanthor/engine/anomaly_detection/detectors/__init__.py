"""Detectors of the anomaly-detection component; the rule-list operations are offered here."""

from vexo_lanthor.engine.anomaly_detection.detectors.rules_engine.rules_helpers import (
    clean_rules,
    consolidate_broader_rules,
    is_antecedent_broader,
    is_consequent_broader,
    is_rule_broader,
    prune_redundant_rules,
)

__all__ = [
    "consolidate_broader_rules",
    "is_rule_broader",
    "is_antecedent_broader",
    "is_consequent_broader",
    "clean_rules",
    "prune_redundant_rules",
]
