"""The categorical-data family: ``missing_categories``, the count of categories
a comparison sample holds and its base sample lacks, with the family's
registries and its routing on the ``dataset`` keyword.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import pandas as pd

from vexo_lanthor.core.metrics._dataset_routing import dataset_keyword_router
from vexo_lanthor.core.metrics._family import MetricFamily, new_handler_registry

CATEGORICAL_DATA_METRICS_REGISTRY: list[Callable[..., CategoricalDataMetric]] = []
__CATEGORICAL_DATA_METRIC_HANDLER_REGISTRY: dict[str, dict[type[Any], Callable[..., Any]]] = new_handler_registry()


@dataclass(frozen=True)
class CategoricalDataMetric:
    """Categorical Data Metric dataclass storing name and value."""

    name: str
    value: float


_family = MetricFamily(
    module=__name__,
    registry=CATEGORICAL_DATA_METRICS_REGISTRY,
    handlers=__CATEGORICAL_DATA_METRIC_HANDLER_REGISTRY,
    record_type=CategoricalDataMetric,
    count_key="CATEGORICAL_DATA_METRICS",
    names={
        "proxy": ("proxy_categorical_data_metric",
                  "Register a handler function for a specific categorical data metric calculation and type."),
        "lookup": ("get_proxy_metric_handler", "Retrieve a proxy metric handler function."),
        "register": ("register_categorical_data_metric",
                     "Decorate a function so that it is added to the list of categorical data metrics."),
        "record": ("categorical_data_metric", "Decorate an arbitrary function to return a CategoricalDataMetric."),
        "reset": ("reset_metric_registry", "Reset metrics by removing metrics added since we loaded this module."),
    },
)
proxy_categorical_data_metric = _family.proxy_decorator_factory()
get_proxy_metric_handler = _family.handler_lookup()
with_handler = dataset_keyword_router(get_proxy_metric_handler, __name__)
register_categorical_data_metric = _family.register_function()
categorical_data_metric = _family.record_decorator(register_categorical_data_metric)
reset_metric_registry = _family.reset_function()

# Taken before the built-in metric is registered: a reset empties the list.
__final_metric_counts = _family.record_count()


def _categories(values: pd.Series) -> set[Any]:
    # Missing values never become categories; a categorical Series keeps its
    # declared categories, used or not.
    return set(values.astype("category").cat.categories)


@categorical_data_metric
@with_handler("check_missing_categories")
def missing_categories(dataset: pd.Series, comparison_dataset: pd.Series) -> int:
    """Count the categories of ``comparison_dataset`` that ``dataset`` lacks."""
    if not (isinstance(dataset, pd.Series) and isinstance(comparison_dataset, pd.Series)):
        raise TypeError("Both dataset and comparison_dataset must be of type pandas Series.")
    return len(_categories(comparison_dataset) - _categories(dataset))
