"""The mixed-datatype family: checks of one column for mixed kinds of value."""

from vexo_lanthor.core.metrics.mixed_datatypes.metrics import (
    MIXED_DATATYPES_METRICS_REGISTRY,
    MixedDatatypesMetric,
    count_date_string_formats,
    get_proxy_metric_handler,
    mixed_datatypes_metric,
    proportion_of_invalid_dates,
    proxy_mixed_datatypes_metric,
    register_mixed_datatypes_metric,
    reset_metric_registry,
    with_handler,
)

__all__ = [
    "MIXED_DATATYPES_METRICS_REGISTRY",
    "MixedDatatypesMetric",
    "proxy_mixed_datatypes_metric",
    "get_proxy_metric_handler",
    "with_handler",
    "register_mixed_datatypes_metric",
    "mixed_datatypes_metric",
    "reset_metric_registry",
    "proportion_of_invalid_dates",
    "count_date_string_formats",
]
