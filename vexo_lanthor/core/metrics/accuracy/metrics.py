"""The accuracy metric family: its record, registries and decorators, and the
built-in metrics ``accuracy``, ``true_pos_rate`` and ``true_neg_rate``.
"""

from __future__ import annotations

import contextlib
import contextvars
import warnings
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

from vexo_lanthor._missing import comparable_cells, missing_mask
from vexo_lanthor.core.metrics._family import MetricFamily, new_handler_registry
from vexo_lanthor.core.metrics.utils import with_handler

ACCURACY_METRICS_REGISTRY: list[Callable[..., AccuracyMetric]] = []
__ACCURACY_METRIC_HANDLER_REGISTRY: dict[str, dict[type[Any], Callable[..., float]]] = new_handler_registry()


@dataclass(frozen=True)
class AccuracyMetric:
    """Accuracy Metric dataclass storing name and value."""

    name: str
    value: float


_family = MetricFamily(
    module=__name__,
    registry=ACCURACY_METRICS_REGISTRY,
    handlers=__ACCURACY_METRIC_HANDLER_REGISTRY,
    record_type=AccuracyMetric,
    count_key="ACCURACY_METRICS",
    names={
        "proxy": ("proxy_accuracy_metric",
                  "Register a handler function for a specific accuracy metric calculation and type."),
        "lookup": ("get_proxy_metric_handler", "Retrieve a proxy metric handler function."),
        "register": ("register_accuracy_metric",
                     "Decorate a function so that is added to the list of accuracy metrics."),
        "record": ("accuracy_metric",
                   "Decorate an arbritray function returning a float to return a AccuracyMetric."),
        "reset": ("reset_accuracy_metric_registry",
                  "Reset metrics by removing metrics added since we loaded this module."),
    },
)
proxy_accuracy_metric = _family.proxy_decorator_factory()
get_proxy_metric_handler = _family.handler_lookup()
register_accuracy_metric = _family.register_function()
accuracy_metric = _family.record_decorator(register_accuracy_metric)
_with_accuracy_handler = with_handler(get_proxy_function=get_proxy_metric_handler)


NO_TARGET_WARNING = "{} rows have no target value: the accuracy metrics leave them out"
# Inside ``one_missing_target_warning``: the rows without a target met so far, warned about on leaving.
_gathered_missing: contextvars.ContextVar[list[int] | None] = contextvars.ContextVar("gathered_missing", default=None)


def warn_missing_targets(missing: int, stacklevel: int = 2) -> None:
    """The one warning that ``missing`` rows without a target are left out (none for no row)."""
    if not missing:
        return
    gathered = _gathered_missing.get()
    if gathered is not None:
        gathered.append(int(missing))
        return
    warnings.warn(NO_TARGET_WARNING.format(int(missing)), UserWarning, stacklevel=stacklevel + 1)


def missing_targets(label: Any) -> np.ndarray | None:
    """Rows of ``label`` that have no target, one-dimensional: the NA of a nullable or Arrow pandas column, a
    NaN of a float one (as Spark reads a NaN of a double column), a category's missing cell, and None, NaN
    or NA among objects (text or booleans with gaps, as CSV and SQL readers give them): a missing cell of any
    dtype (`missing_mask`).

    None where no row lacks one, and for labels without a dtype of their own (a list pairs by NumPy equality).
    """
    dtype = getattr(label, "dtype", None)
    if np.ndim(label) != 1 or dtype is None or isinstance(dtype, np.dtype) and dtype.kind in "biuUS":
        # numpy's integers, booleans and texts hold no missing cell.
        return None
    missing = np.asarray(missing_mask(label), dtype=bool)
    return missing if missing.any() else None


@contextlib.contextmanager
def one_missing_target_warning(stacklevel: int = 1):
    """Give the warnings of rows without a target met inside as one, with their sum, on leaving.

    ``stacklevel`` 1 is the frame holding the ``with``.
    """
    gathered: list[int] = []
    token = _gathered_missing.set(gathered)
    try:
        yield
    finally:
        _gathered_missing.reset(token)
    warn_missing_targets(sum(gathered), stacklevel=stacklevel + 2)


def _as_pair(pred: Any, label: Any) -> tuple[np.ndarray, np.ndarray]:
    """``pred`` and ``label`` as arrays of one shape, or one of them a single element.

    Broadcasting an n-vector against an n-by-1 column would pair every
    prediction with every label and report a plausible but meaningless share.
    """
    missing = missing_targets(label)
    pred_array, label_array = comparable_cells(pred), comparable_cells(label)
    if pred_array.shape != label_array.shape and pred_array.size != 1 and label_array.size != 1:
        raise ValueError(
            f"pred and label must have the same shape, got {pred_array.shape} and {label_array.shape}.")
    if missing is not None:
        # A row without a target (NA of a nullable target, NaN of a float one) has no right answer: left out.
        warn_missing_targets(missing.sum(), stacklevel=3)
        label_array = label_array[~missing]
        if pred_array.shape == missing.shape:
            pred_array = pred_array[~missing]
        if label_array.dtype.kind == "O":
            label_array = np.asarray(label_array.tolist())
    return pred_array, label_array


def _rate(pred: Any, label: Any, outcome_label: Any) -> float:
    pred_array, label_array = _as_pair(pred, label)
    is_outcome = label_array == outcome_label
    correct = np.sum((pred_array == label_array) & is_outcome)
    total = np.sum(is_outcome)
    if total != 0:
        return float(correct / total)
    return np.nan


@accuracy_metric
@_with_accuracy_handler
def accuracy(pred, label, **kwargs) -> float:
    """Calculate accuracy of predictions.

    The share of positions where ``pred`` equals ``label`` (NumPy equality,
    values paired by position); NaN for empty input.
    """
    pred_array, label_array = _as_pair(pred, label)
    match_numpy = pred_array == label_array
    if len(match_numpy) > 0:
        return float(np.mean(match_numpy))
    return np.nan


@accuracy_metric
@_with_accuracy_handler
def true_pos_rate(pred, label, positive_outcome_label=None, **kwargs) -> float:
    """Calculate true positive rate of predictions.

    Rows labelled ``positive_outcome_label`` that are also predicted so, over
    all rows labelled so; NaN when there is none.
    """
    return _rate(pred, label, positive_outcome_label)


@accuracy_metric
@_with_accuracy_handler
def true_neg_rate(pred, label, negative_outcome_label=None, **kwargs) -> float:
    """Calculate true negative rate of predictions.

    Rows labelled ``negative_outcome_label`` that are also predicted so, over
    all rows labelled so; NaN when there is none.
    """
    return _rate(pred, label, negative_outcome_label)


reset_accuracy_metric_registry = _family.reset_function()

__final_metric_counts = _family.record_count()
