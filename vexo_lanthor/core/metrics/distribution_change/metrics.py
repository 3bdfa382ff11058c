"""The distribution-change family: two-sample tests (Anderson-Darling,
Kolmogorov-Smirnov) whose p-values tell whether two samples of one feature
come from one distribution, with the family's registries and routing.

Both tests read their samples as the drift measures' rank test does (`ordered_samples`): the present
values of any ordered kind, in its order, whatever reader gave the column.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from scipy.stats import anderson_ksamp, ks_2samp

from vexo_lanthor.core.measures.drift_measures import ordered_samples

from vexo_lanthor.core.metrics._family import MetricFamily, new_handler_registry
from vexo_lanthor.core.metrics.utils import with_handler

DISTRIBUTION_CHANGE_METRICS_REGISTRY: list[Callable[..., DistributionChangeMetric]] = []
__DISTRIBUTION_CHANGE_METRIC_HANDLER_REGISTRY: dict[str, dict[type[Any], Callable[..., Any]]] = (
    new_handler_registry())


@dataclass(frozen=True)
class DistributionChangeMetric:
    """Distribution Change Metric dataclass storing name and value."""

    name: str
    value: float


_family = MetricFamily(
    module=__name__,
    registry=DISTRIBUTION_CHANGE_METRICS_REGISTRY,
    handlers=__DISTRIBUTION_CHANGE_METRIC_HANDLER_REGISTRY,
    record_type=DistributionChangeMetric,
    count_key="DISTRIBUTION_CHANGE_METRICS",
    names={
        "proxy": ("proxy_distribution_change_metric",
                  "Register a handler function for a specific distribution change metric calculation and type."),
        "lookup": ("get_proxy_metric_handler", "Retrieve a proxy metric handler function."),
        "register": ("register_distribution_change_metric",
                     "Decorate a function so that it is added to the list of distribution change metrics."),
        "record": ("distribution_change_metric",
                   "Decorate an arbitrary function to return a DistributionChangeMetric."),
        "reset": ("reset_metric_registry", "Reset metrics by removing metrics added since we loaded this module."),
    },
)
proxy_distribution_change_metric = _family.proxy_decorator_factory()
get_proxy_metric_handler = _family.handler_lookup()
register_distribution_change_metric = _family.register_function()
distribution_change_metric = _family.record_decorator(register_distribution_change_metric)
reset_metric_registry = _family.reset_function()
_with_distribution_change_handler = with_handler(get_proxy_function=get_proxy_metric_handler, arg_names=("dataset",))


@distribution_change_metric
@_with_distribution_change_handler
def anderson_darling(dataset: Any, comparison_dataset: Any) -> float:
    """p-value of the k-sample Anderson-Darling test on the two samples; 1.0 when SciPy rejects them."""
    try:
        # The midrank variant is SciPy's former default; naming it keeps the
        # values and silences the warning about the changing default.
        result = anderson_ksamp(list(ordered_samples(dataset, comparison_dataset)), variant="midrank")
    except ValueError:
        return 1.0
    return result.pvalue


@distribution_change_metric
@_with_distribution_change_handler
def kolmogorov_smirnov(dataset: Any, comparison_dataset: Any) -> float:
    """p-value of the two-sample Kolmogorov-Smirnov test."""
    return ks_2samp(*ordered_samples(dataset, comparison_dataset)).pvalue


# Taken after the built-in metrics are registered, so a reset keeps them.
__final_metric_counts = _family.record_count()
