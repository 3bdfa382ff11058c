"""Abstract away calculation details

Named calculations and histogram handlers registered per exact data class (the
Spark backend registers its own when imported), and the default histogram
handler that bins in-memory samples for the drift measures.
"""

import math
from collections import defaultdict
from fractions import Fraction
from typing import Any, Callable, DefaultDict, Dict, List, Optional, Sequence, Tuple, Type

import numpy as np
import pandas as pd

from vexo_lanthor._integers import FLOAT_INTEGER_LIMIT, beyond_float, float_at_least, joining_rounds
from vexo_lanthor.core.datasets.utils import class_keys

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
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        span = max - min
        if np.isfinite(min) and np.isfinite(max) and not np.isfinite(span):
            # A range wider than the largest float (-1e308 to 1e308): each end weighted on its own,
            # min * (1 - t) + max * t, so no intermediate overflows.
            input /= top
            input[:] = min * (1 - input) + max * input
        else:
            input *= span / top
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
    the non-missing values (a side left without values gets ``[]``).  With
    edges given (or the grid), a missing value lies in no bin but still counts
    in its sample's size, so on data with missing values the shares over
    computed edges differ from the shares over the same edges passed in.
    Categorically, every missing value (None, NaN, NaT, pd.NA) counts in one
    category of its own, placed where the first missing value occurs.  An
    empty side gets ``[]``.
    """
    if len(expected_dist) == 0 and len(new_dist) == 0:
        return [], []

    if is_categorical:
        return _category_shares(expected_dist, new_dist)

    expected = _numeric_values(expected_dist)
    new = _numeric_values(new_dist)
    exact = _exact_numbers(expected_dist, expected), _exact_numbers(new_dist, new)
    if exact[0] is not None or exact[1] is not None:
        # An integer beyond float64's exact range: both samples are binned by exact comparisons.
        expected, new = (_Sample(numbers) if kept is None else kept for numbers, kept in zip((expected, new), exact))
        return _exact_shares(expected, new, number_of_bins, bucket_type, breakpoints)
    edges_from_data = breakpoints is None and bucket_type in ("bins", "quantiles")
    if edges_from_data:
        expected, new = _without_missing(expected), _without_missing(new)
        if len(expected) == 0 and len(new) == 0:
            return [], []
        expected, new = _infinities_clipped(expected, new)
    combined = np.concatenate([expected, new])

    if breakpoints is None:
        if number_of_bins is None:
            number_of_bins = default_bin_count(len(combined))
        grid = np.arange(0, number_of_bins + 1) / number_of_bins * 100
        if bucket_type == "bins":
            breakpoints = scale_range(grid, np.min(combined), np.max(combined))
        elif bucket_type == "quantiles":
            breakpoints = np.stack([np.percentile(combined, q) for q in grid])
        else:
            breakpoints = grid

    return _bin_shares(expected, breakpoints), _bin_shares(new, breakpoints)


def _infinities_clipped(expected: np.ndarray, new: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """Both samples with +-inf clipped to the finite extremes of the two, as the histograms bin them.

    Edges computed over an infinite extreme would all be infinite or NaN; clipped, an
    infinite value lands in an edge bin of the finite values' edges.  Samples without
    a finite value are left as they are.
    """
    if expected.dtype.kind != "f" and new.dtype.kind != "f":
        return expected, new
    combined = np.concatenate([expected, new]).astype(np.float64, copy=False)
    finite = np.isfinite(combined)
    if finite.all() or not finite.any():
        return expected, new
    low, high = combined[finite].min(), combined[finite].max()
    return np.clip(expected, low, high), np.clip(new, low, high)


def default_bin_count(size: int) -> int:
    # Sturges-like rule with a floor of ten bins; round() breaks ties to even.
    return max(10, round(1 + 3.322 * np.log10(size)))


def _category_shares(expected_dist, new_dist) -> Tuple[List[float], List[float]]:
    expected_codes, new_codes, n_categories = _category_codes(expected_dist, new_dist)
    # Categories in order of first occurrence: the expected sample's, then those only the new one has.
    expect_num_samples, new_num_samples = len(expected_codes), len(new_codes)
    expected_percents = (
        (np.bincount(expected_codes, minlength=n_categories) / expect_num_samples).tolist()
        if expect_num_samples else []
    )
    actual_percents = (
        (np.bincount(new_codes, minlength=n_categories) / new_num_samples).tolist() if new_num_samples else []
    )
    return expected_percents, actual_percents


def _category_codes(expected_dist, new_dist) -> Tuple[np.ndarray, np.ndarray, int]:
    """Category number (0.. in order of first occurrence over both samples) of every value.

    Values merge as they do as dictionary keys (1, 1.0 and True are one
    category); all missing values are one category.
    """
    expected, new = _category_values(expected_dist), _category_values(new_dist)
    if expected.dtype.kind in "iufb" and new.dtype.kind in "iufb" and not joining_rounds(expected, new):
        combined = np.concatenate([expected, new])
    else:
        # Mixed kinds would be coerced to one type (1 and "1" would merge).
        combined = np.concatenate([expected.astype(object), new.astype(object)])
    codes, uniques = pd.factorize(combined, use_na_sentinel=True)
    n_categories = len(uniques)
    missing = codes < 0
    if missing.any():
        first = int(np.argmax(missing))
        # Codes are handed out in order of appearance, so the categories seen
        # before the first missing value are exactly codes 0..place-1.
        place = int(codes[:first].max()) + 1 if first else 0
        codes = np.where(codes >= place, codes + 1, codes)
        codes[missing] = place
        n_categories += 1
    return codes[: len(expected)], codes[len(expected):], n_categories


def category_codes(expected_dist, new_dist) -> Tuple[np.ndarray, np.ndarray, int]:
    """The category number of every value of both samples, as the histograms count categories.

    Numbers from 0 in order of first occurrence over the expected sample then the new one;
    values that merge as dictionary keys share one, and all missing values share one placed
    where the first of them occurs.  Returns both samples' codes and the number of categories.
    """
    return _category_codes(expected_dist, new_dist)


def _category_values(values) -> np.ndarray:
    if isinstance(values, (pd.Series, pd.Index, pd.api.extensions.ExtensionArray)):
        if values.dtype.kind in "iufb":
            if values.dtype.kind == "f" or _has_missing(values):
                if beyond_float(values):
                    # Integers float64 cannot hold stay the objects they are (NA is missing among them too).
                    return _object_array(values)
                return values.to_numpy(dtype=np.float64, na_value=np.nan)
            return values.to_numpy()
        # The cells as objects, in one pass; pd.factorize finds the missing ones (None, NaN, NaT and
        # pd.NA alike, as pd.isna does), so they are left as they are.
        return _object_array(values)
    array = values if isinstance(values, np.ndarray) else None
    if array is not None and (array.dtype.kind in "iufb" or (array.dtype == object and array.ndim == 1)):
        return array
    # Anything else is read value by value with the missing-value rule of the
    # conditional tables (None, NaN, NaT and pd.NA all missing).
    return np.array(class_keys(values) + [None], dtype=object)[:-1]


def _object_array(values) -> np.ndarray:
    """The cells of a pandas column or extension array as a one-dimensional object array (no copy for objects)."""
    array = values.to_numpy(dtype=object)
    return array.ravel() if array.ndim != 1 else array


def _has_missing(values) -> bool:
    return bool(np.asarray(pd.isna(values)).any())


def _numeric_values(values) -> np.ndarray:
    """``values`` as a numeric array; missing entries (None, pd.NA) as NaN."""
    if isinstance(values, (pd.Series, pd.Index, pd.api.extensions.ExtensionArray)):
        if values.dtype.kind in "iub" and not _has_missing(values):
            return values.to_numpy()
        if values.dtype.kind in "iufb":
            return values.to_numpy(dtype=np.float64, na_value=np.nan)
    array = np.asarray(values)
    if array.dtype.kind in "iufb":
        return array
    if array.dtype == object:
        return np.array([np.nan if gone else value for value, gone in zip(array, pd.isna(array))], dtype=np.float64)
    return array


def _as_edges(edges) -> np.ndarray:
    edges = np.asarray(edges)
    if edges.ndim != 1:
        raise ValueError("`bins` must be 1d, when an array")
    if np.any(edges[:-1] > edges[1:]):
        raise ValueError("`bins` must increase monotonically, when an array")
    return edges


# Values are binned a block at a time so that the block stays in cache while
# every edge is compared with it; up to this many edges the comparisons beat a
# binary search per value.
_BLOCK = 1 << 16
_COMPARED_EDGES = 64


def bin_codes(values, edges) -> np.ndarray:
    """Bin number (0..k-1) of every value over the k+1 ``edges``; -1 for a missing or outside value.

    A bin holds the values from its lower edge up to, not including, its
    upper edge; the last bin also holds its upper edge.  Equal neighbouring
    edges make an empty bin (unless it is the last); decreasing edges are a
    ValueError.  This is the one binning rule of the histograms, the drift
    measures and the trees.  The codes come in the smallest signed integer
    type that holds them.
    """
    edges = _as_edges(edges)
    k = len(edges) - 1
    dtype = np.min_scalar_type(-(k + 2))
    numbers = _numeric_values(values)
    exact = _exact_numbers(values, numbers)
    if exact is not None:
        codes = _exact_bin_codes(exact.values, [_exact(edge) for edge in edges])
        if exact.missing is not None:
            codes[exact.missing] = -1
        return codes.astype(dtype)
    codes = np.empty(len(numbers), dtype=dtype)
    if k < 1:
        codes[:] = -1
        return codes
    flags = np.empty(min(_BLOCK, len(numbers)), dtype=bool)
    for start in range(0, len(numbers), _BLOCK):
        block, out = numbers[start:start + _BLOCK], codes[start:start + _BLOCK]
        # The number of edges at or below a value is one past its bin; a NaN is above no edge.
        if k <= _COMPARED_EDGES:
            step = flags[: len(block)]
            out[:] = 0
            for edge in edges:
                np.greater_equal(block, edge, out=step)
                np.add(out, step, out=out, casting="unsafe")
        else:
            out[:] = np.searchsorted(edges, block, side="right")
        out -= 1
        out[block == edges[-1]] = k - 1
        out[out >= k] = -1
    return codes


def _without_missing(values: np.ndarray) -> np.ndarray:
    values = _numeric_values(values)
    if values.dtype.kind == "f":
        missing = np.isnan(values)
        if missing.any():
            values = values[~missing]
    return values


def _bin_shares(values: np.ndarray, breakpoints):
    if len(values) == 0:
        return []
    k = len(breakpoints) - 1
    counts = np.zeros(max(k, 0) + 1, dtype=np.int64)
    for start in range(0, len(values), _BLOCK):
        codes = bin_codes(values[start:start + _BLOCK], breakpoints)
        # Shifted by one so that the uncounted values (-1) land in a slot of their own.
        counts += np.bincount(codes + 1, minlength=max(k, 0) + 1)
    return counts[1:] / len(values)


# ---------------------------------------------------------------------------------------------------------------
# Integers beyond float64's exact range: the same bins, found by exact comparisons.
# ---------------------------------------------------------------------------------------------------------------


class _Sample:
    """A sample on the exact path: its values (integers of their own type, or objects), and for a nullable
    integer column with gaps the missing mask (its values there are some integer, never read)."""

    __slots__ = ("values", "missing")

    def __init__(self, values: np.ndarray, missing: Optional[np.ndarray] = None):
        self.values = values
        self.missing = missing if missing is not None and missing.any() else None

    def __len__(self) -> int:
        return len(self.values)

    def present(self) -> np.ndarray:
        """The values without the missing ones."""
        values = self.values if self.missing is None else self.values[~self.missing]
        return _present(values)


def _exact_numbers(values, numbers: np.ndarray) -> Optional[_Sample]:
    """A sample holding an integer that float64 cannot hold, as values that keep every integer exactly: its own
    integer array (a nullable one with its missing mask), else objects (Python numbers, NaN where a value is
    missing); None for every other sample, which the float path reads exactly. ``numbers`` is the sample as
    `_numeric_values` reads it."""
    if numbers.dtype.kind in "iu":
        return _Sample(numbers) if beyond_float(numbers) else None
    # A float sample holds no integer; a sample of other cells reads such an integer as a float of at least
    # 2**53, so one without such a float needs no closer look.
    if getattr(getattr(values, "dtype", None), "kind", None) == "f" or numbers.dtype.kind != "f" \
            or not (np.abs(numbers) >= FLOAT_INTEGER_LIMIT).any():
        return None
    if isinstance(values, (pd.Series, pd.Index, pd.api.extensions.ExtensionArray)):
        if values.dtype.kind in "iu":
            if not beyond_float(values):
                return None
            array = values.array if isinstance(values, (pd.Series, pd.Index)) else values
            if isinstance(array, pd.arrays.IntegerArray):
                return _Sample(array._data, np.asarray(array._mask, dtype=bool))
            missing = np.asarray(pd.isna(values), dtype=bool)
            filled = values.to_numpy(dtype=object)
            present = np.array(filled[~missing].tolist(), dtype=getattr(values.dtype, "numpy_dtype", values.dtype))
            whole = np.zeros(len(filled), dtype=present.dtype)
            whole[~missing] = present
            return _Sample(whole, missing)
        if values.dtype.kind != "O":
            return None
        values = _object_array(values)
    array = np.asarray(values) if not isinstance(values, np.ndarray) else values
    if array.dtype.kind in "iu":
        return _Sample(array) if beyond_float(array) else None
    if array.dtype != object or not beyond_float(array):
        return None
    return _Sample(_exact_objects(array))


def _exact_objects(array: np.ndarray) -> np.ndarray:
    """Object cells as Python numbers (NaN for a missing one, a numpy number as its Python value); a cell that is
    no number is refused as float() refuses it."""
    out = np.empty(len(array), dtype=object)
    for position, (value, gone) in enumerate(zip(array, pd.isna(array))):
        if gone:
            out[position] = math.nan
        elif isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)):
            out[position] = int(value)
        else:
            out[position] = float(value)
    return out


def _exact(value: Any) -> Any:
    """A number as an exact int or Fraction; a float NaN or infinity stays the float it is."""
    if isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)):
        return int(value)
    if isinstance(value, Fraction):
        return value
    value = float(value)
    return Fraction(value) if math.isfinite(value) else value


def _present(values: np.ndarray) -> np.ndarray:
    if values.dtype.kind == "f":
        return values[~np.isnan(values)]
    if values.dtype == object:
        return values[~pd.isna(values)]
    return values


def _finite_extremes(samples: Sequence[np.ndarray]) -> Optional[Tuple[Any, Any]]:
    """The exact smallest and largest finite value over the samples (missing values left out), or None."""
    low = high = None
    for values in samples:
        if values.dtype.kind == "f":
            values = values[np.isfinite(values)]
        elif values.dtype == object:
            values = values[[not (isinstance(v, float) and not math.isfinite(v)) for v in values]]
        if not len(values):
            continue
        if values.dtype == object:
            smallest, largest = _exact(min(values)), _exact(max(values))
        else:
            smallest, largest = _exact(values.min()), _exact(values.max())
        low = smallest if low is None or smallest < low else low
        high = largest if high is None or largest > high else high
    return None if low is None else (low, high)


def _exact_sorted(samples: Sequence[np.ndarray]) -> Any:
    """The combined samples ascending: an integer array where both are integers of one kind (int64, or
    uint64), else exact Python numbers."""
    kinds = {values.dtype for values in samples if len(values)}
    if len(kinds) == 1 and next(iter(kinds)).kind in "iu":
        return np.sort(np.concatenate([values for values in samples if len(values)]))
    return sorted(_exact(value) for values in samples for value in values)


def _exact_quantile_edges(samples: Sequence[np.ndarray], k: int) -> List[Any]:
    """The combined samples' percentiles at 0, 100/k, ..., 100, interpolated linearly between the two nearest
    order statistics (numpy's default), in exact arithmetic."""
    ordered = _exact_sorted(samples)
    last = len(ordered) - 1
    edges = []
    for i in range(k + 1):
        position = Fraction(i, k) * last
        lower = math.floor(position)
        step = position - lower
        low = _exact(ordered[lower])
        value = low if step == 0 else low + step * (_exact(ordered[lower + 1]) - low)
        edges.append(value)
    return edges


def _exact_shares(expected: np.ndarray, new: np.ndarray, number_of_bins: Optional[int], bucket_type: str,
                  breakpoints) -> Tuple[List[float], List[float]]:
    """`default_histogram_handler`'s numeric shares, with edges and comparisons in exact arithmetic.

    The rules are the float path's: computed "bins" and "quantiles" edges leave missing values out (and
    an infinite value lands in the first or last bin, as clipped to the finite extremes); given edges, or
    the grid 0..100, leave a missing value in no bin while it counts in its sample's size.
    """
    edges_from_data = breakpoints is None and bucket_type in ("bins", "quantiles")
    if edges_from_data:
        expected, new = _Sample(expected.present()), _Sample(new.present())
        if len(expected) == 0 and len(new) == 0:
            return [], []
    if breakpoints is None:
        if number_of_bins is None:
            number_of_bins = default_bin_count(len(expected) + len(new))
        k = number_of_bins
        if bucket_type == "bins":
            low, high = _finite_extremes((expected.values, new.values))
            edges = _exact_bins(low, high, k, all(sample.values.dtype.kind in "iu" for sample in (expected, new)))
        elif bucket_type == "quantiles":
            edges = _exact_quantile_edges((expected.values, new.values), k)
        else:
            edges = [_exact(edge) for edge in np.arange(0, k + 1) / k * 100]
    else:
        edges = [_exact(edge) for edge in _as_edges(breakpoints)]
    return (_exact_bin_shares(expected, edges, edges_from_data),
            _exact_bin_shares(new, edges, edges_from_data))


def _exact_bins(low: Any, high: Any, k: int, integers: bool) -> List[Any]:
    """The k equal-width bins' edges from ``low`` to ``high`` (exact numbers) on the exact path."""
    if integers and high - low <= FLOAT_INTEGER_LIMIT:
        # Integers: the float path's edges over their exact offsets from the smallest, each rounded up (an
        # integer is at least an edge exactly when it is at least its ceiling), so the bins are those of the
        # same values translated near 0.
        grid = np.arange(0, k + 1) / k * 100
        offsets = scale_range(grid, 0.0, float(high - low))
        return [low + math.ceil(offset) for offset in offsets.tolist()]
    return [low + (high - low) * Fraction(i, k) for i in range(k)] + [high]


def integer_bins(low: int, high: int, k: int, in_int64: bool = True) -> List[Any]:
    """The edges `default_histogram_handler` spreads k equal-width bins over ("bins" computed from the data) for
    integer samples whose present values run from ``low`` to ``high``, as exact numbers (ints, Fractions, the
    floats of the float path): over the floats where float64 holds every integer of both, else exactly.
    ``in_int64``: whether the samples are int64 arrays (Python integers past int64 take exact fractions)."""
    if max(abs(int(low)), abs(int(high))) <= FLOAT_INTEGER_LIMIT:
        grid = np.arange(0, k + 1) / k * 100
        return [_exact(edge) for edge in scale_range(grid, np.int64(low), np.int64(high)).tolist()]
    return _exact_bins(int(low), int(high), k, in_int64)


def tick_ceilings(edges: Sequence[Any], nanoseconds: int) -> Tuple[List[int], Optional[int]]:
    """Edges over nanoseconds read for counts of ticks of ``nanoseconds`` each (microseconds, days): the smallest
    tick count at or above each edge (a count's nanoseconds are at least an edge exactly when the count is at
    least that ceiling; an edge below or above every int64 count, or NaN, as int64's smallest or largest), and
    the count whose nanoseconds equal the last edge (None where it falls between two ticks).  With these a
    count falls in the bin its nanoseconds fall in by `bin_codes`."""
    lowest, highest = -(2**63), 2**63 - 1
    ceilings = []
    for edge in edges:
        exact = _exact(edge)
        if isinstance(exact, float):  # NaN or an infinity
            ceilings.append(lowest if exact == -math.inf else highest)
            continue
        ceilings.append(min(max(math.ceil(Fraction(exact) / nanoseconds), lowest), highest))
    last = Fraction(_exact(edges[-1])) if not isinstance(_exact(edges[-1]), float) else None
    last_tick = None
    if last is not None and (last / nanoseconds).denominator == 1 and lowest <= last / nanoseconds <= highest:
        last_tick = int(last / nanoseconds)
    return ceilings, last_tick


def _exact_bin_shares(sample: _Sample, edges: List[Any], clip_infinities: bool):
    if len(sample) == 0:
        return []
    values = sample.values
    k = len(edges) - 1
    codes = _exact_bin_codes(values, edges)
    if sample.missing is not None:
        # In no bin, still in the sample's size.
        codes[sample.missing] = -1
    if clip_infinities and values.dtype.kind in "fO" and k >= 1:
        infinite = np.asarray([isinstance(v, float) and math.isinf(v) for v in values], dtype=bool) \
            if values.dtype == object else np.isinf(values)
        if infinite.any():
            codes[infinite & (values > 0)] = k - 1
            codes[infinite & (values < 0)] = 0
    counts = np.bincount(codes + 1, minlength=max(k, 0) + 1)
    return counts[1:] / len(values)


def _exact_bin_codes(values: np.ndarray, edges: List[Any]) -> np.ndarray:
    """`bin_codes` of ``values`` over exact ``edges``: each value compared with each edge without rounding."""
    k = len(edges) - 1
    codes = np.full(len(values), -1, dtype=np.int64)
    if k < 1:
        return codes
    if values.dtype.kind in "iu" and not any(isinstance(edge, float) for edge in edges):
        return _integer_bin_codes(values, edges)
    for edge in edges:
        codes += _at_least(values, edge)
    codes[_equal_to(values, edges[-1])] = k - 1
    codes[codes >= k] = -1
    return codes


def _integer_bin_codes(values: np.ndarray, edges: List[Any]) -> np.ndarray:
    """`_exact_bin_codes` of integers over exact finite edges, by one binary search per value: an integer is
    at least an edge exactly when it is at least the edge rounded up."""
    k = len(edges) - 1
    info = np.iinfo(values.dtype)
    lowest, highest = int(info.min), int(info.max)
    ceilings = [math.ceil(edge) for edge in edges]
    # Edges below the type's range are met by every value, those above it by none.
    met_by_all = sum(1 for c in ceilings if c <= lowest)
    inside = np.array([c for c in ceilings if lowest < c <= highest], dtype=values.dtype)
    codes = np.searchsorted(inside, values, side="right").astype(np.int64) + (met_by_all - 1)
    last = edges[-1]
    if not isinstance(last, Fraction) or last.denominator == 1:
        if lowest <= int(last) <= highest:
            codes[values == values.dtype.type(int(last))] = k - 1
    codes[codes >= k] = -1
    return codes


def _at_least(values: np.ndarray, edge: Any) -> np.ndarray:
    """Whether each value is at least ``edge`` (an exact number, or a float NaN or infinity), exactly."""
    if isinstance(edge, float):
        if math.isnan(edge):
            return np.zeros(len(values), dtype=bool)
        return np.asarray(values >= edge, dtype=bool)
    kind = values.dtype.kind
    if kind in "iu":
        # A whole threshold compares integers exactly, also beyond the array's own range.
        return values >= math.ceil(edge)
    if kind == "f":
        return values >= float_at_least(edge)
    return np.asarray(values >= edge, dtype=bool)


def _equal_to(values: np.ndarray, edge: Any) -> np.ndarray:
    if isinstance(edge, float):
        return np.asarray(values == edge, dtype=bool)
    kind = values.dtype.kind
    if kind in "iu":
        whole = edge.denominator == 1 if isinstance(edge, Fraction) else True
        return values == int(edge) if whole else np.zeros(len(values), dtype=bool)
    if kind == "f":
        nearest = float(edge)
        return values == nearest if Fraction(nearest) == edge else np.zeros(len(values), dtype=bool)
    return np.asarray(values == edge, dtype=bool)
