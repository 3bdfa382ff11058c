"""Interpreters of the anomaly-detection component: mined rules into data-pattern tests."""

from vexo_lanthor.engine.anomaly_detection.interpreters.interpreters import RuleInterpreter

__all__ = ["RuleInterpreter"]
