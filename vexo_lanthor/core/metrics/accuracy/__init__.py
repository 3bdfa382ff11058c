"""The accuracy metric family: ``accuracy``, ``true_pos_rate``, ``true_neg_rate`` and their registry."""

from vexo_lanthor.core.metrics.accuracy.metrics import (
    ACCURACY_METRICS_REGISTRY,
    AccuracyMetric,
    accuracy,
    accuracy_metric,
    proxy_accuracy_metric,
    reset_accuracy_metric_registry,
    true_neg_rate,
    true_pos_rate,
)

__all__ = [
    "ACCURACY_METRICS_REGISTRY",
    "AccuracyMetric",
    "accuracy",
    "accuracy_metric",
    "proxy_accuracy_metric",
    "true_neg_rate",
    "true_pos_rate",
    "reset_accuracy_metric_registry",
]
