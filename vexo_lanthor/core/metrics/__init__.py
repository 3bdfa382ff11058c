"""Model and data-quality metrics: one package per metric family.

Importing this package loads the accuracy, bias, encoding, recommender and
time-series families, which register their built-in metrics.
"""

from vexo_lanthor.core.metrics.accuracy import accuracy_metric, proxy_accuracy_metric
from vexo_lanthor.core.metrics.bias import bias_metric, proxy_bias_metric
from vexo_lanthor.core.metrics.encodings import encoding_metric, proxy_encoding_metric
from vexo_lanthor.core.metrics.recommender import proxy_recommender_metric, recommender_metric
from vexo_lanthor.core.metrics.timeseries import proxy_timeseries_metric, timeseries_metric

__all__ = [
    "accuracy_metric",
    "bias_metric",
    "encoding_metric",
    "proxy_accuracy_metric",
    "proxy_bias_metric",
    "proxy_encoding_metric",
    "proxy_recommender_metric",
    "proxy_timeseries_metric",
    "recommender_metric",
    "timeseries_metric",
]
