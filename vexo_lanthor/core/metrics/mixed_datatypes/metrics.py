"""The mixed-datatype family: nine checks of one column for mixed kinds of
value (date layouts, numbers and text, capitalisation, separators, encoding,
UUIDs, whole numbers, e-mail addresses), with the family's registries and its
routing on the ``dataset`` keyword.  The per-value work runs in
``vexo_lanthor.kernels.text``.
"""

from __future__ import annotations

import warnings
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, TypeVar

import numpy as np
import pandas as pd

from vexo_lanthor.core.metrics._dataset_routing import dataset_keyword_router
from vexo_lanthor.core.metrics._family import MetricFamily, new_handler_registry
from vexo_lanthor.kernels import text

MIXED_DATATYPES_METRICS_REGISTRY: list[Callable[..., MixedDatatypesMetric]] = []
__MIXED_DATATYPES_METRIC_HANDLER_REGISTRY: dict[str, dict[type[Any], Callable[..., Any]]] = new_handler_registry()

T = TypeVar("T")

# The date layouts in the order they are tried: the very list the layout
# count reads, so a change made here reaches it.
DATE_FORMATS = text.DATE_FORMATS


@dataclass(frozen=True)
class MixedDatatypesMetric:
    """Mixed Datatypes Metric dataclass storing name and value."""

    name: str
    value: float


_family = MetricFamily(
    module=__name__,
    registry=MIXED_DATATYPES_METRICS_REGISTRY,
    handlers=__MIXED_DATATYPES_METRIC_HANDLER_REGISTRY,
    record_type=MixedDatatypesMetric,
    count_key="MIXED_DATATYPES_METRICS",
    names={
        "proxy": ("proxy_mixed_datatypes_metric",
                  "Register a handler function for a specific mixed datatypes metric calculation and type."),
        "lookup": ("get_proxy_metric_handler", "Retrieve a proxy metric handler function."),
        "register": ("register_mixed_datatypes_metric",
                     "Decorate a function so that it is added to the list of mixed datatypes metrics."),
        "record": ("mixed_datatypes_metric", "Decorate an arbitrary function to return a MixedDatatypesMetric."),
        "reset": ("reset_metric_registry", "Reset metrics by removing metrics added since we loaded this module."),
    },
)
proxy_mixed_datatypes_metric = _family.proxy_decorator_factory()
get_proxy_metric_handler = _family.handler_lookup()
with_handler = dataset_keyword_router(get_proxy_metric_handler, __name__)
register_mixed_datatypes_metric = _family.register_function()
mixed_datatypes_metric = _family.record_decorator(register_mixed_datatypes_metric)
reset_metric_registry = _family.reset_function()

# Taken before the built-in checks are registered: a reset empties the list.
__final_metric_counts = _family.record_count()


def _missing_after_conversion(dataset: pd.Series, convert: Callable[[pd.Series], pd.Series]) -> np.int64 | None:
    """Missing entries of ``convert(dataset)``, converting each distinct text once; None when not a text column.

    Both conversions read each value on its own, so a text converts the same
    wherever it stands and however often it occurs.  Only columns of texts
    (and missing values) qualify: values of other types that compare equal
    (1, 1.0, True) would share one conversion.
    """
    if not (isinstance(dataset, pd.Series) and dataset.dtype == object and len(dataset) > 1
            and pd.api.types.infer_dtype(dataset, skipna=True) == "string"):
        return None
    codes, uniques = pd.factorize(dataset, use_na_sentinel=True)
    missing = np.ones(len(uniques) + 1, dtype=np.int64)  # the last slot: code -1, a missing value
    missing[:-1] = convert(pd.Series(uniques, dtype=object)).isna()
    return np.int64(missing[codes].sum())


def _to_timestamps(values: pd.Series) -> pd.Series:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return pd.to_datetime(values, errors="coerce", format="mixed")


def _to_numbers(values: pd.Series) -> pd.Series:
    return pd.to_numeric(values, errors="coerce")


@mixed_datatypes_metric
@with_handler("proportion_of_invalid_dates")
def proportion_of_invalid_dates(dataset: pd.Series = None) -> float:
    """Share of the values that do not convert to a timestamp (missing values included)."""
    invalid = _missing_after_conversion(dataset, _to_timestamps)
    if invalid is not None:
        return invalid / len(dataset)
    converted = _to_timestamps(dataset)
    return converted.isna().sum() / converted.shape[0]


@mixed_datatypes_metric
@with_handler("count_date_formats")
def count_date_string_formats(dataset: pd.Series = None) -> int:
    """Number of distinct labels of the values: the first matching layout of
    ``DATE_FORMATS``, "None" for a missing value, "NaT" when no layout matches."""
    return text.count_date_formats(dataset)


@mixed_datatypes_metric
@with_handler("check_mixed_numbers_characters")
def check_mixed_numbers_characters(dataset: pd.Series = None) -> float:
    """Share of the rows whose value is not a number (missing values included)."""
    if dataset is None or dataset.empty:
        return 0
    not_numbers = _missing_after_conversion(dataset, _to_numbers)
    if not_numbers is not None:
        return not_numbers / dataset.shape[0]
    return _to_numbers(dataset).isna().sum() / dataset.shape[0]


@mixed_datatypes_metric
@with_handler("check_mixed_capitalisation")
def check_mixed_capitalisation(dataset: pd.Series = None) -> int:
    """1 when the text values are neither all upper-case nor all lower-case, else 0."""
    return text.mixed_capitalisation(dataset)


@mixed_datatypes_metric
@with_handler("different_separators_count")
def different_separators_count(dataset: pd.Series = None) -> int:
    """Number of separator characters that occur in more than 5% of the rows."""
    if dataset is None or dataset.empty:
        return 0
    rows = len(dataset)
    return sum(1 for count in text.separator_rows(dataset).values() if count / rows > 0.05)


@mixed_datatypes_metric
@with_handler("check_utf_8_encoding")
def check_utf_8_encoding(dataset: pd.Series = None) -> int:
    """1 when every value is text that encodes as UTF-8, else 0."""
    return text.utf_8_encoding(dataset)


@mixed_datatypes_metric
@with_handler("check_valid_uuid")
def check_valid_uuid(dataset: pd.Series = None) -> int:
    """1 when every value is a UUID in text form, else 0."""
    return text.valid_uuid(dataset)


@mixed_datatypes_metric
@with_handler("check_unique_integers")
def check_unique_integers(dataset: pd.Series = None) -> int:
    """1 when every value is a whole number and the values are unique, else 0."""
    return text.unique_integers(dataset)


@mixed_datatypes_metric
@with_handler("check_unique_emails")
def check_unique_emails(dataset: pd.Series = None) -> int:
    """1 when every value is an e-mail address and the values are unique, else 0."""
    return text.unique_emails(dataset)
