"""The anomaly family: per-value outlier scores of a column (z-score, median
absolute deviation, interquartile range) and the family's registries.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np
import pandas as pd

from vexo_lanthor.core.metrics._family import MetricFamily, new_handler_registry

ANOMALY_METRICS_REGISTRY: list[Callable[..., Any]] = []
__ANOMALY_METRIC_HANDLER_REGISTRY: dict[str, dict[type[Any], Callable[..., Any]]] = new_handler_registry()

_family = MetricFamily(
    module=__name__,
    registry=ANOMALY_METRICS_REGISTRY,
    handlers=__ANOMALY_METRIC_HANDLER_REGISTRY,
    record_type=None,
    count_key="ANOMALY_METRICS",
    names={
        "proxy": ("proxy_anomaly_metric",
                  "Register a handler function for a specific anomaly metric calculation and type."),
        "lookup": ("get_proxy_metric_handler", "Retrieve a proxy metric handler function."),
        "register": ("anomaly_metric", "Decorate a function so that it is added to the list of anomaly metrics."),
        "reset": ("reset_metric_registry", "Reset metrics by removing metrics added since we loaded this module."),
    },
)
proxy_anomaly_metric = _family.proxy_decorator_factory()
get_proxy_metric_handler = _family.handler_lookup()
anomaly_metric = _family.register_function()
reset_metric_registry = _family.reset_function()


def _handled(calculation_name: str, data: Any, kwargs: dict[str, Any], message: str) -> tuple[bool, Any]:
    """(True, the handler's result) when a handler takes ``data``; refuses types nothing computes."""
    handler = get_proxy_metric_handler(calculation_name, type(data))
    if handler is not None:
        return True, handler(data, **kwargs)
    if not isinstance(data, pd.Series):
        raise TypeError(f"{message}{type(data)}")
    return False, None


@anomaly_metric
def zscore(data: Any, **kwargs: Any) -> Any:
    """Absolute distance of each value from the mean, in sample standard deviations."""
    handled, result = _handled("zscore", data, kwargs, "Unable to handle zscore calculation for type ")
    if handled:
        return result
    # Missing values, and 0/0 from a constant column or a single value, score 0.
    return ((data - data.mean()).abs() / data.std()).fillna(0)


@anomaly_metric
def mad(data: Any, **kwargs: Any) -> Any:
    """Absolute distance of each value from the median, in median absolute deviations."""
    handled, result = _handled("mad", data, kwargs, "Unable to handle MAD calculation for type ")
    if handled:
        return result
    deviation = (data - data.median()).abs()
    return (deviation / deviation.median()).fillna(0)


@anomaly_metric
def iqr(data: Any, **kwargs: Any) -> Any:
    """Distance of each value outside the interquartile box, in interquartile ranges."""
    handled, result = _handled("iqr", data, kwargs, "Unable to handle IQR calculation for type ")
    if handled:
        return result
    if data.empty:
        # No quartiles exist: no values, no scores.
        return pd.Series([], index=data.index, name=data.name, dtype=float)
    # numpy's quantile does not skip missing values: one makes every score NaN.
    q3 = float(np.quantile(data, 0.75))
    q1 = float(np.quantile(data, 0.25))
    spread = q3 - q1
    lower = ((q1 - data) / spread).clip(lower=0)
    upper = ((data - q3) / spread).clip(lower=0)
    return lower + upper


# Taken after the built-in scores are registered, so a reset keeps them.
__final_metric_counts = _family.record_count()
