"""Interpreters of the anomaly-detection component: mined rules into data-pattern tests, test results into texts.

`MissingValuesInterpreter` and `BaseDataInterpreter` are reached through the module ``interpreters``.
"""

from vexo_lanthor.engine.anomaly_detection.interpreters.interpreters import (
    CorrelationInterpreter,
    DateRangeInterpreter,
    MultivariateFeatureAnomalyInterpreter,
    NumericRangeInterpreter,
    RuleInterpreter,
    TypeDominanceInterpreter,
    UnivariateThresholdInterpreter,
)

__all__ = [
    "CorrelationInterpreter",
    "DateRangeInterpreter",
    "MultivariateFeatureAnomalyInterpreter",
    "NumericRangeInterpreter",
    "RuleInterpreter",
    "TypeDominanceInterpreter",
    "UnivariateThresholdInterpreter",
]
