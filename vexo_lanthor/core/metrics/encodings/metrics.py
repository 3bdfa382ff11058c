"""The encoding metric family (embedding comparisons): its record, registries,
decorators and routing decorator.  The metrics themselves join the registry
with the data-quality metrics.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, TypeVar

import numpy as np
import pandas as pd

from vexo_lanthor.core.metrics._family import MetricFamily, new_handler_registry
from vexo_lanthor.core.metrics.utils import with_handler

T = TypeVar("T")

ENCODING_METRICS_REGISTRY: list[Callable[..., EncodingMetric]] = []
__ENCODING_METRIC_HANDLER_REGISTRY: dict[str, dict[type[Any], Callable[..., Any]]] = new_handler_registry()


@dataclass(frozen=True)
class EncodingMetric:
    """Encoding Metric dataclass storing name and value."""

    name: str
    value: float


_family = MetricFamily(
    module=__name__,
    registry=ENCODING_METRICS_REGISTRY,
    handlers=__ENCODING_METRIC_HANDLER_REGISTRY,
    record_type=EncodingMetric,
    count_key="ENCODING_METRICS",
    names={
        "proxy": ("proxy_encoding_metric", "Register a handler function for a specific encoding metric calculation and type."),
        "lookup": ("get_proxy_metric_handler", "Retrieve a proxy metric handler function."),
        "register": ("register_encoding_metric", "Decorate a function so that is added to the list of encoding metrics."),
        "record": ("encoding_metric", "Decorate an arbitrary function to return an EncodingMetric."),
        "reset": ("reset_metric_registry", "Reset metrics by removing metrics added since we loaded this module."),
    },
)
proxy_encoding_metric = _family.proxy_decorator_factory()
get_proxy_metric_handler = _family.handler_lookup()
register_encoding_metric = _family.register_function()
encoding_metric = _family.record_decorator(register_encoding_metric)
_with_encoding_handler = with_handler(
    get_proxy_function=get_proxy_metric_handler,
    arg_names=("base_embedding", "comparison_embedding"),
    enforce_type=pd.DataFrame,
)

reset_metric_registry = _family.reset_function()


def _complete_vectors(vectors: np.ndarray) -> np.ndarray:
    """The vectors without a missing (NaN) cell: one missing cell makes no vector, as a null vector is none on
    Spark, and must not make every statistic of its dimension NaN."""
    if vectors.ndim == 2 and vectors.dtype.kind == "f":
        complete = ~np.isnan(vectors).any(axis=1)
        if not complete.all():
            return vectors[complete]
    return vectors


def _embedding_matrices(base_embedding: pd.DataFrame, comparison_embedding: pd.DataFrame,
                        index_feature: str) -> tuple[np.ndarray, np.ndarray]:
    """Both tables' complete vectors stacked one row per item; the column is the base table's first after the
    identifier."""
    base_cols = list(base_embedding.columns)
    base_cols.remove(index_feature)
    embeddings_col = base_cols[0]
    return (_complete_vectors(np.vstack(base_embedding[embeddings_col].to_list())),
            _complete_vectors(np.vstack(comparison_embedding[embeddings_col].to_list())))


@encoding_metric
@_with_encoding_handler
def encoding_drift(base_embedding: T, comparison_embedding: T, index_feature: str, **_: Any) -> float:
    """The shift of the mean vector between the two sets relative to their spread (`relative_mean_shift`;
    NaN where a set holds no complete vector)."""
    base, comparison = _embedding_matrices(base_embedding, comparison_embedding, index_feature)
    if not (len(base) and len(comparison)):
        return float("nan")
    return relative_mean_shift(np.mean(base, axis=0), np.var(base, axis=0), np.mean(comparison, axis=0),
                               np.var(comparison, axis=0))


def relative_mean_shift(base_mean: np.ndarray, base_variance: np.ndarray, comparison_mean: np.ndarray,
                        comparison_variance: np.ndarray) -> float:
    """Mean, over the dimensions, of the absolute shift of the mean vector, over the mean of the two sets' pooled
    standard deviation per dimension (population variances): an average standardised mean difference.

    The absolute shift is in the units of the vectors, and unit-length vectors of d dimensions have components of
    about 1/sqrt(d): no bound fits every length and dimension (a shift of unit vectors never passes 2/sqrt(d)).
    Relative to the spread it reads alike for unit and unscaled vectors of any dimension (0.5 is half a spread).
    Sets whose vectors are all one and the same value have no spread: 0 where nothing moved, else infinite. A NaN
    statistic gives NaN. Both back ends finish the metric here.
    """
    base_mean, base_variance, comparison_mean, comparison_variance = (
        np.asarray(values, dtype=np.float64) for values in (base_mean, base_variance, comparison_mean,
                                                             comparison_variance))
    shift = float(np.mean(np.abs(base_mean - comparison_mean)))
    spread = float(np.mean(np.sqrt((base_variance + comparison_variance) / 2.0)))
    if np.isnan(shift) or np.isnan(spread):
        return float("nan")
    if spread == 0.0:
        return 0.0 if shift == 0.0 else float("inf")
    return shift / spread


def box_overlap_ratio(base_min: np.ndarray, base_max: np.ndarray, comparison_min: np.ndarray,
                      comparison_max: np.ndarray) -> float:
    """The two boxes' intersection over the box holding both, per dimension, from their corners: the geometric
    mean over the dimensions of overlap extent over joint extent (the d-th root of the volume ratio).

    The volume ratio is a product over the dimensions: two samples of one distribution overlap over about 0.8 of
    each dimension, which is 0.8**d of the volume, so no bound on the volume fits 13 and 768 dimensions alike;
    per dimension, the ratio reads alike whatever the dimension. It is taken as the exponential of the mean of the
    factors' logarithms (the plain volumes underflow in the hundreds of dimensions embeddings have). A dimension
    where the boxes are apart or only touch makes the ratio exactly 0; one where both sets hold the same single
    value has no extent on either side and is left out, so identical boxes give exactly 1. A NaN corner gives
    NaN. Both back ends finish the metric here.

    The corners are read in float64 whatever the embeddings' own precision: in float32 the product
    of 768 factors underflows to the 0 kept for disjoint boxes, and in float16 an extent wider than
    65,504 overflows.
    """
    base_min, base_max, comparison_min, comparison_max = (
        np.asarray(corner, dtype=np.float64) for corner in (base_min, base_max, comparison_min, comparison_max))
    joint = np.maximum(base_max, comparison_max) - np.minimum(base_min, comparison_min)
    overlap = np.clip(np.minimum(base_max, comparison_max) - np.maximum(base_min, comparison_min), 0, None)
    if np.isnan(joint).any() or np.isnan(overlap).any():
        return float("nan")
    spread = joint > 0
    overlap, joint = overlap[spread], joint[spread]
    if (overlap == 0).any():
        return 0.0
    # Each factor lies in (0, 1]; an infinite extent on both sides counts as a full overlap.
    with np.errstate(invalid="ignore"):
        factors = np.where(overlap == joint, 1.0, overlap / joint)
    if not len(factors):
        return 1.0
    return float(np.exp(np.mean(np.log(factors))))


@encoding_metric
@_with_encoding_handler
def hypercube_iou(base_embedding: T, comparison_embedding: T, index_feature: str, **_: Any) -> float:
    """The two sets' bounding-box intersection over the box holding both sets, per dimension (`box_overlap_ratio`;
    NaN where a set holds no complete vector)."""
    base, comparison = _embedding_matrices(base_embedding, comparison_embedding, index_feature)
    if base.shape[1] != comparison.shape[1]:
        raise ValueError(f"hypercube_iou needs vectors of one length in both sets, not {base.shape[1]} in the base "
                         f"set and {comparison.shape[1]} in the comparison set.")
    if not (len(base) and len(comparison)):
        return float("nan")
    return box_overlap_ratio(np.min(base, axis=0), np.max(base, axis=0), np.min(comparison, axis=0),
                             np.max(comparison, axis=0))


# Where each built-in metric shows drift, and the (lower, upper) interval it is judged against when the scan is
# given none. `encoding_drift` is a distance (0 for identical sets, in spreads of the vectors): drift crosses its
# upper bound, a shift of half a spread (a medium standardised difference; two samples of 20 vectors of one
# distribution differ by about a quarter). `hypercube_iou` is a similarity per dimension (1 for identical sets):
# drift crosses its lower bound, boxes sharing less than half of each dimension (two samples of one distribution
# share about 0.6 to 0.9, two far apart clusters 0.4 or less). A metric without an entry is read as a similarity
# on the interval (0.5, 1.0).
DRIFT_SIDES: dict[str, tuple[str, tuple[float, float]]] = {
    "encoding_drift": ("upper", (0.0, 0.5)),
    "hypercube_iou": ("lower", (0.5, 1.0)),
}
SIMILARITY_DEFAULT: tuple[str, tuple[float, float]] = ("lower", (0.5, 1.0))

# Taken after the built-in metrics are registered, so a reset keeps them.
__final_metric_counts = _family.record_count()
