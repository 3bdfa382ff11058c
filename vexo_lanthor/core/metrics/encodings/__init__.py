"""The encoding metric family (embedding comparisons)."""

from vexo_lanthor.core.metrics.encodings.metrics import (
    ENCODING_METRICS_REGISTRY,
    EncodingMetric,
    encoding_drift,
    encoding_metric,
    hypercube_iou,
    proxy_encoding_metric,
)

__all__ = [
    "ENCODING_METRICS_REGISTRY",
    "EncodingMetric",
    "encoding_metric",
    "hypercube_iou",
    "encoding_drift",
    "proxy_encoding_metric",
]
