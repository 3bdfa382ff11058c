"""The bias metric family: its record, registries and decorators; the group
fairness metrics and the individual (nearest-neighbour) fairness metrics.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

from vexo_lanthor._missing import comparable_cells, missing_mask
from vexo_lanthor.core.applicability import finite_number_columns
from vexo_lanthor.core.metrics.accuracy import true_neg_rate, true_pos_rate
from vexo_lanthor.core.metrics._family import MetricFamily, new_handler_registry
from vexo_lanthor.core.metrics.utils import with_handler
from vexo_lanthor.kernels.neighbours import nearest_indices

NUMBER_OF_NEAREST_NEIGHBORS = 10

BIAS_METRICS_REGISTRY: list[Callable[..., BiasMetric]] = []
__BIAS_METRIC_HANDLER_REGISTRY: dict[str, dict[type[Any], Callable[..., float]]] = new_handler_registry()


@dataclass(frozen=True)
class BiasMetric:
    """Bias Metric dataclass storing name and value."""

    name: str
    value: float


_family = MetricFamily(
    module=__name__,
    registry=BIAS_METRICS_REGISTRY,
    handlers=__BIAS_METRIC_HANDLER_REGISTRY,
    record_type=BiasMetric,
    count_key="BIAS_METRICS",
    names={
        "proxy": ("proxy_bias_metric", "Register a handler function for a specific bias metric calculation and type."),
        "lookup": ("get_proxy_metric_handler", "Retrieve a proxy metric handler function."),
        "register": ("register_bias_metric", "Decorate a function so that is added to the list of bias metrics."),
        "record": ("bias_metric", "Decorate an arbritray function returning a float to return a BiasMetric."),
        "reset": ("reset_bias_metric_registry", "Reset metrics by removing metrics added since we loaded this module."),
    },
)
proxy_bias_metric = _family.proxy_decorator_factory()
get_proxy_metric_handler = _family.handler_lookup()
register_bias_metric = _family.register_function()
bias_metric = _family.record_decorator(register_bias_metric)
_with_bias_handler = with_handler(get_proxy_function=get_proxy_metric_handler)


@bias_metric
@_with_bias_handler
def demographic_parity(pred, positive_outcome_label=None, **kwargs) -> float:
    """Calculate demographic parity: the share of predictions equal to ``positive_outcome_label``.

    NaN for empty input.
    """
    pred_array = comparable_cells(pred)
    pos = np.sum(pred_array == positive_outcome_label)
    all_pred = len(pred_array)
    if all_pred != 0:
        return float(pos / all_pred)
    return np.nan


@bias_metric
@_with_bias_handler
def equal_odds_tpr(pred, label, positive_outcome_label=None, **kwargs) -> float:
    """Calculate the true positive rate half of equalised odds (see ``true_pos_rate``)."""
    return true_pos_rate(pred=pred, label=label, positive_outcome_label=positive_outcome_label).value


@bias_metric
@_with_bias_handler
def equal_odds_tnr(pred, label, negative_outcome_label=None, **kwargs) -> float:
    """Calculate the true negative rate half of equalised odds (see ``true_neg_rate``)."""
    return true_neg_rate(pred=pred, label=label, negative_outcome_label=negative_outcome_label).value


@bias_metric
@_with_bias_handler
def equal_opportunity(pred, label, positive_outcome_label=None, **kwargs) -> float:
    """Calculate equal opportunity: the true positive rate (see ``true_pos_rate``)."""
    return true_pos_rate(pred=pred, label=label, positive_outcome_label=positive_outcome_label).value


def _distance_features(data: Any, metric: str) -> np.ndarray:
    """The features distances are measured over: numbers, finite everywhere.

    Text, and a column with a missing or infinite value, has no distance: the metric is not
    applicable to that column (one warning naming it) and is measured over the others.
    """
    return finite_number_columns(data, "Metric", metric)


def standardised(data: np.ndarray) -> np.ndarray:
    """``StandardScaler().fit_transform(data)`` of finite float64 features, bit for bit: the mean and the two-pass
    variance summed as the scaler sums them, a feature whose variance lies within its rounding error taking
    the scale 1.  The scaler's checks of its input cost more than the arithmetic on a tree node's rows, which the
    neighbour metrics standardise at every node."""
    return standardisation(data)[0]


def standardisation(data: np.ndarray) -> tuple[np.ndarray, Optional[np.ndarray]]:
    """``standardised(data)`` and each feature's scale it divided by (None where the scaler itself answered)."""
    data = np.asarray(data)
    if data.dtype != np.float64 or data.ndim != 2 or len(data) == 0 or not np.isfinite(data).all():
        return StandardScaler().fit_transform(data), None
    count = np.full(data.shape[1], float(len(data)))
    total = np.sum(data, axis=0)
    mean = (np.zeros(data.shape[1]) + total) / count
    deviations = data - mean
    correction = np.sum(deviations, axis=0)
    deviations **= 2
    variance = np.sum(deviations, axis=0)
    variance -= correction ** 2 / count
    variance = variance / count
    eps = np.finfo(np.float64).eps
    n = count[0]
    scale = np.sqrt(variance)
    scale[variance <= n * eps * variance + (n * mean * eps) ** 2] = 1.0
    scaled = data.copy()
    scaled -= mean
    scaled /= scale
    return scaled, scale


def neighbour_indices(data_array: np.ndarray) -> np.ndarray:
    """Positions of the nearest rows of every row (itself included), over standardised features."""
    scaled = standardised(data_array)
    if len(scaled) < NUMBER_OF_NEAREST_NEIGHBORS:
        # Fewer rows than neighbours: the search's own error says so.
        return NearestNeighbors(n_neighbors=NUMBER_OF_NEAREST_NEIGHBORS, algorithm="ball_tree").fit(
            scaled).kneighbors(scaled, return_distance=False)
    return nearest_indices(scaled, NUMBER_OF_NEAREST_NEIGHBORS)


@bias_metric
@_with_bias_handler
def individual_fairness(data, pred, positive_outcome_label=None, **kwargs) -> float:
    """Calculate individual fairness: 1 minus the mean gap between each row's prediction
    and the mean prediction of its nearest neighbours.

    NaN with fewer rows than ``NUMBER_OF_NEAREST_NEIGHBORS``, or without a feature of finite
    numbers (features of text or with missing values are left out with a warning). Predictions
    that are not numbers ("yes"/"no") count 1 where they equal ``positive_outcome_label``, else 0.
    """
    pred_array = positive_numbers(pred, positive_outcome_label)
    if len(pred_array) < NUMBER_OF_NEAREST_NEIGHBORS:
        return np.nan
    data_array = _distance_features(data, "individual_fairness")
    if data_array.shape[1] == 0:
        return np.nan
    return fairness_of_lists(pred_array, neighbour_indices(data_array))


def positive_numbers(pred: Any, positive_outcome_label: Any) -> np.ndarray:
    """Predictions as the numbers the neighbour metrics average: numbers as they are, any other values
    ("yes"/"no", booleans of objects) 1.0 where they equal ``positive_outcome_label`` and 0.0 elsewhere; a
    missing prediction is NaN, as in its twin of numbers, whatever its kind."""
    pred_array = comparable_cells(pred)
    if pred_array.dtype.kind not in "biuf" and positive_outcome_label is not None:
        coded = (pred_array == positive_outcome_label).astype(np.float64)
        missing = missing_mask(pred_array)
        if missing.any():
            coded[missing] = np.nan
        return coded
    return pred_array


def fairness_of_lists(pred_array: np.ndarray, indices: np.ndarray) -> float:
    """Individual fairness of the predictions (numbers) from each row's nearest rows (itself first)."""
    neighbourhood = pred_array[indices[:, :NUMBER_OF_NEAREST_NEIGHBORS]].mean(axis=1)
    consistency = np.abs(pred_array[: len(indices)] - neighbourhood)
    return float(1.0 - np.mean(consistency))


@bias_metric
@_with_bias_handler
def individual_fairness_cf(
    pred=None,
    data=None,
    protected=None,
    privileged=None,
    unprivileged=None,
    positive_outcome_label=None,
    negative_outcome_label=None,
    **kwargs,
) -> float:
    """Calculate counterfactual fairness: the share of unprivileged, negatively predicted rows
    with a privileged, positively predicted row among their nearest neighbours.

    NaN with fewer rows than ``NUMBER_OF_NEAREST_NEIGHBORS``, without a feature of finite
    numbers, or with no such row.
    """
    pred_array = comparable_cells(pred)
    protected_array = np.asarray(protected)
    if len(pred_array) < NUMBER_OF_NEAREST_NEIGHBORS:
        return np.nan
    data_array = _distance_features(data, "individual_fairness_cf")
    if data_array.shape[1] == 0:
        return np.nan
    indices = neighbour_indices(data_array)
    unpriv_fem = indices[(pred_array == negative_outcome_label) & (protected_array == unprivileged)]
    if len(unpriv_fem) == 0:
        return np.nan
    has_counterfactual_instance = (
        (protected_array[unpriv_fem] == privileged) & (pred_array[unpriv_fem] == positive_outcome_label)
    ).sum(axis=1)
    nn_list = unpriv_fem[has_counterfactual_instance > 0, 0]
    return float(len(nn_list) / len(unpriv_fem))


reset_bias_metric_registry = _family.reset_function()

__final_metric_counts = _family.record_count()
