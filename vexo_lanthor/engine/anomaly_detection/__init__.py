"""Anomaly detection: mined data-pattern rules, their clean-up and validation, and the result interpreters."""

from vexo_lanthor.engine.anomaly_detection.core.base_interpreter import BaseInterpreter
from vexo_lanthor.engine.anomaly_detection.interpreters.interpreters import (
    CorrelationInterpreter,
    DateRangeInterpreter,
    NumericRangeInterpreter,
    UnivariateThresholdInterpreter,
)

__all__ = [
    "BaseInterpreter",
    "CorrelationInterpreter",
    "DateRangeInterpreter",
    "NumericRangeInterpreter",
    "UnivariateThresholdInterpreter",
]
