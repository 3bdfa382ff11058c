"""Abstract away calculation details

Named calculations and histogram handlers registered per exact data class (the
Spark backend registers its own when imported), and the default histogram
handler that bins in-memory samples for the drift measures.
"""

from collections import Counter, defaultdict
from itertools import chain
from typing import Any, Callable, DefaultDict, Dict, List, Optional, Tuple, Type

import numpy as np
import pandas as pd

GENERIC_CALCULATION_HANDLERS: DefaultDict[str, Dict[Any, Callable]] = defaultdict(dict)
HISTOGRAM_CALCULATION_HANDLERS: Dict[Any, Callable] = {}


def register_histogram_handler(atype: Any, handler: Callable) -> None:
    HISTOGRAM_CALCULATION_HANDLERS[atype] = handler


def proxy_calculation_for_type(calculation_name: str, atype: Type[Any]):
    """Decorator registering its function as the handler of ``calculation_name`` for class ``atype``."""

    def wrapped_register(handler: Callable) -> Callable:
        GENERIC_CALCULATION_HANDLERS[calculation_name][atype] = handler
        return handler

    return wrapped_register


def get_calculation_handler(calculation_name: str, atype: Any) -> Optional[Callable]:
    # Exact class match: a subclass of a registered class finds nothing.
    return GENERIC_CALCULATION_HANDLERS[calculation_name].get(atype)


def get_histogram_calculator(atype: Any) -> Callable:
    return HISTOGRAM_CALCULATION_HANDLERS.get(atype, default_histogram_handler)


def scale_range(input, min, max):
    """Map the float array ``input`` linearly onto [min, max], in place, and return it.

    The largest element is set to ``max`` exactly: the arithmetic alone can land
    one rounding step short (a grid 0..100 onto 0..879 ends at 878.9999999999999),
    and a bin edge below the maximum would leave the maximum out of every bin.
    A constant ``input`` has no spread and comes out NaN throughout.
    """
    input += -np.min(input)
    top = np.max(input)
    largest = input == top
    with np.errstate(divide="ignore", invalid="ignore"):
        input *= (max - min) / top
    input += min
    if top > 0:
        input[largest] = max
    return input


def default_histogram_handler(
    expected_dist: np.ndarray,
    new_dist: np.ndarray,
    number_of_bins: int = None,
    bucket_type: str = "bins",
    is_categorical: bool = False,
    breakpoints: List[float] = None,
    **kwargs,
) -> Tuple[List[float], List[float]]:
    """Shares of the expected and the new sample over common bins (numbers) or categories.

    Edges come from ``breakpoints`` as given, or are computed: "bins" (equal
    width over the combined range), "quantiles" (combined percentiles), any
    other ``bucket_type`` the grid 0..100 itself.  Computed "bins" and
    "quantiles" edges ignore missing values, whose shares are then taken over
    the non-missing values.  An empty side gets ``[]``.
    """
    if len(expected_dist) == 0 and len(new_dist) == 0:
        return [], []

    if is_categorical:
        return _category_shares(expected_dist, new_dist)

    expected = np.asarray(expected_dist)
    new = np.asarray(new_dist)
    edges_from_data = breakpoints is None and bucket_type in ("bins", "quantiles")
    if edges_from_data:
        expected, new = _without_missing(expected), _without_missing(new)
        if len(expected) == 0 and len(new) == 0:
            return [], []
    combined = np.concatenate([expected, new])

    if breakpoints is None:
        if number_of_bins is None:
            number_of_bins = _default_bin_count(len(combined))
        grid = np.arange(0, number_of_bins + 1) / number_of_bins * 100
        if bucket_type == "bins":
            breakpoints = scale_range(grid, np.min(combined), np.max(combined))
        elif bucket_type == "quantiles":
            breakpoints = np.stack([np.percentile(combined, q) for q in grid])
        else:
            breakpoints = grid

    return _bin_shares(expected, breakpoints), _bin_shares(new, breakpoints)


def _default_bin_count(size: int) -> int:
    # Sturges-like rule with a floor of ten bins; round() breaks ties to even.
    return max(10, round(1 + 3.322 * np.log10(size)))


def _category_shares(expected_dist, new_dist) -> Tuple[List[float], List[float]]:
    expected_values_counter = Counter(expected_dist)
    actual_values_counter = Counter(new_dist)
    # Categories in order of first occurrence: the expected sample's, then those only the new one has.
    categories = list(Counter(chain(expected_dist, new_dist)))
    expect_num_samples, new_num_samples = len(expected_dist), len(new_dist)
    expected_percents = (
        [expected_values_counter.get(c, 0) / expect_num_samples for c in categories] if expect_num_samples else []
    )
    actual_percents = [actual_values_counter.get(c, 0) / new_num_samples for c in categories] if new_num_samples else []
    return expected_percents, actual_percents


def _without_missing(values: np.ndarray) -> np.ndarray:
    missing = pd.isna(values)
    if missing.any():
        values = values[~missing]
    if values.dtype == object:
        # Nullable numbers arrive as objects; once their NA is gone they are plain floats.
        values = values.astype(np.float64)
    return values


def _bin_shares(values: np.ndarray, breakpoints):
    if len(values) == 0:
        return []
    return np.histogram(values, breakpoints)[0] / len(values)
