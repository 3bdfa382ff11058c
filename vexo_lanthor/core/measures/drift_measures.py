"""Drift and concept-drift measures: the `DriftMeasure` record, the two measure
registries, the registration functions and the built-in measures (population
stability index, Jensen-Shannon, Kolmogorov-Smirnov, earth mover's distance,
Kullback-Leibler).
"""

from __future__ import annotations

import copy
import functools
import inspect
import math
from contextvars import ContextVar
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
from scipy.spatial.distance import jensenshannon
from scipy.stats import entropy, ks_2samp, wasserstein_distance

from vexo_lanthor._chance import EMPTY_SHARE, divergence_chance, gap_chance
from vexo_lanthor._integers import beyond_float, integer_data, integer_offsets_from
from vexo_lanthor._kinds import plain_kind
from vexo_lanthor._missing import missing_mask
from vexo_lanthor._ordered_view import exact_decimal_pair, ordered_counts
from vexo_lanthor.core.applicability import apply_to_column, holds_no_value, warn_not_applicable
from vexo_lanthor.core.calculation_handlers import (
    default_histogram_handler,
    get_calculation_handler,
    get_histogram_calculator,
    scale_range,
)

__all__ = [
    "DriftMeasure",
    "DRIFT_MEASURES",
    "CONCEPT_DRIFT_MEASURES",
    "binarguments",
    "drift_measure",
    "concept_drift_measure",
    "scale_range",
    "created_expected_new_histogram",
    "EMPTY_SHARE",
    "floored_pair",
    "floored_shares",
    "counts_chance",
    "declares_chance",
    "sample_chance",
    "sub_psi",
    "psi",
    "jensen_shannon",
    "kolmogorov_smirnov",
    "earth_mover_distance",
    "jensen_shannon_distance",
    "kl_divergence",
    "measure_column",
    "measure_drift",
]


class DriftMeasure(NamedTuple):
    name: str
    value: Any


DRIFT_MEASURES: List[Callable[..., DriftMeasure]] = []
CONCEPT_DRIFT_MEASURES: List[Callable[..., DriftMeasure]] = []

# Where an empty share list comes back from the binning, the bin-based measures have no value.
_ABSENT = None


def binarguments(custom_measure_callable: Callable) -> Callable:
    """Wrap a measure so that its two raw samples are replaced by their shares over common bins.

    The samples are the first two positional arguments; with one positional
    argument, that one and the last named argument; with none, the last and
    the second-to-last named arguments.  The binning is done by the histogram
    calculator of the first sample's type.
    """

    measure_name = getattr(custom_measure_callable, "__name__", "measure")

    def binned(first, second, options):
        def compute():
            taken = _exact_decimal_samples(first, second, options)
            if taken is None:
                taken = [_binnable(sample, measure_name, options) for sample in (first, second)]
            return get_histogram_calculator(type(taken[0]))(*taken, **options)

        return _shares(compute, first, second, options)

    @functools.wraps(custom_measure_callable)
    def wrapped_metric(*args, **kwargs):
        if len(args) >= 2:
            mod_args_list = list(args)
            mod_args_list[0], mod_args_list[1] = binned(args[0], args[1], kwargs)
            return custom_measure_callable(*mod_args_list, **kwargs)
        if len(args) == 1:
            argv = dict(kwargs)
            mod_args_list = list(args)
            remaining = dict(kwargs)
            name, value = remaining.popitem()
            mod_args_list[0], argv[name] = binned(args[0], value, remaining)
            return custom_measure_callable(*mod_args_list, **argv)
        argv = dict(kwargs)
        if len(argv) > 1:
            remaining = dict(kwargs)
            name1, value1 = remaining.popitem()
            name2, value2 = remaining.popitem()
            argv[name1], argv[name2] = binned(value1, value2, remaining)
        return custom_measure_callable(**argv)

    # Marks a measure that sees its samples only through their shares: equal values may be handed in
    # as equal codes (the drift tree codes a categorical score column once).
    wrapped_metric.bins_its_samples = True
    return wrapped_metric


# Inside `measure_drift`: the shares of one pair of samples over their bins, by calculator,
# samples and options, made once for all the measures that bin them.
_SHARED_SHARES: ContextVar[Optional[dict]] = ContextVar("shared drift shares", default=None)


def _shares(compute: Callable[[], Any], first: Any, second: Any, options: Dict[str, Any]) -> Any:
    """``compute()``, the shares of ``first`` and ``second`` over their bins with ``options``, taken
    from the shares made for an earlier measure of the same samples and options where `measure_drift`
    keeps them (each measure gets its own copy)."""
    memo = _SHARED_SHARES.get()
    if memo is None:
        return compute()
    key = (id(first), id(second), tuple((name, id(value)) for name, value in options.items()))
    kept = memo.get(key)
    if kept is None:
        # The arguments are kept with the shares, so that their identities stay theirs meanwhile.
        kept = (first, second, tuple(options.values()), compute())
        memo[key] = kept
    return [copy.copy(side) for side in kept[3]]


def _exact_decimal_samples(first: Any, second: Any, options: Dict[str, Any]) -> Optional[List[pd.Series]]:
    """Two samples of decimals float64 cannot hold (10**17 and cents: their floats are one number), outside
    categorical mode and with no edges given, as the exact offsets of their values from the smallest of both
    (`exact_decimal_pair`, NaN where missing): edges spread over the values' own range bin them as the values,
    where float64 of the values puts every one in one bin. None for every other pair."""
    if options.get("is_categorical", False) or options.get("breakpoints") is not None:
        return None
    arrays = (np.ndarray, pd.Series, pd.api.extensions.ExtensionArray)
    if not all(isinstance(sample, arrays) for sample in (first, second)):
        return None
    pair = exact_decimal_pair(first, second)
    if pair is None:
        return None
    return [pd.Series(offsets) for offsets in pair]


def _binnable(sample: Any, measure_name: str, options: Dict[str, Any]) -> Any:
    """A sample as the binning takes it: booleans as 0/1 (NA as NaN), in the sample's own container; outside
    categorical mode, instants and spans of every form and unit as the whole nanoseconds they name
    (`ordered_counts`, their int64-nanosecond twin), the numbers their common edges are spread over."""
    dtype = getattr(sample, "dtype", None)
    if dtype is None or not isinstance(sample, (np.ndarray, pd.Series, pd.api.extensions.ExtensionArray)):
        return sample
    if not options.get("is_categorical", False) and _may_be_instants(dtype):
        counts = ordered_counts(sample)
        if counts is not None:
            return counts
    if dtype == bool or isinstance(dtype, pd.BooleanDtype):
        numbers = np.asarray(pd.array(sample).to_numpy(dtype=np.float64, na_value=np.nan)) \
            if isinstance(dtype, pd.BooleanDtype) else np.asarray(sample, dtype=np.float64)
        if isinstance(sample, pd.Series):
            return pd.Series(numbers, index=sample.index, name=sample.name)
        return numbers
    return sample


def _may_be_instants(dtype: Any) -> bool:
    """Whether a sample of ``dtype`` may hold instants or spans (numbers and labels of other kinds cannot)."""
    return getattr(dtype, "kind", None) in ("M", "m", "O") or isinstance(dtype, (pd.ArrowDtype, pd.DatetimeTZDtype))


def _drift_wrapper(f: Callable) -> Callable[..., DriftMeasure]:
    parameters = inspect.signature(f).parameters.values()
    variadic = any(p.kind is inspect.Parameter.VAR_POSITIONAL for p in parameters)
    names = [p.name for p in parameters if p.kind is not inspect.Parameter.VAR_KEYWORD]

    @functools.wraps(f)
    def wrapped_metric(*args, **kwargs) -> DriftMeasure:
        if variadic:
            return DriftMeasure(f.__name__, f(*args, **kwargs))
        # One call convention for every measure: each receives only the
        # options it declares, surplus positional arguments are dropped.
        bound = dict(zip(names, args))
        for key, value in kwargs.items():
            if key in names:
                bound[key] = value
        return DriftMeasure(f.__name__, f(**bound))

    return wrapped_metric


def drift_measure(custom_measure_callable: Optional[Callable] = None, *, autobin: bool = False):
    """A decorator that allows an arbritray function to be decorated to return a DriftMeasure named tuple

    Args:
        custom_measure_callable: the measure function; without it a decorator is returned.
        autobin: bin the two raw samples onto common bins before the function sees them.

    A measure whose values are p-values says so with the attribute ``gives_p_values = True`` on the function (or on
    the entry returned): the drift trees then tell two of its split scores apart however small both are.

    Returns:
        A function which returns a DriftMeaure named tuple with name set to the function name and value set to the
        return value.
    """

    def register_measure(f: Callable) -> Callable:
        """Decorate a function so that is added to the list of measures."""
        DRIFT_MEASURES.append(f)
        return f

    def declare(f: Callable) -> Callable[..., DriftMeasure]:
        entry = _drift_wrapper(f)
        if autobin:
            entry = binarguments(entry)
        return register_measure(entry)

    if custom_measure_callable is None:
        return declare
    return declare(custom_measure_callable)


def concept_drift_measure(f: Callable) -> Callable[..., DriftMeasure]:
    """A decorator that allows an arbritray function to be decorated to return a DriftMeasure named tuple

    Args:
        f: the measure function.

    Returns:
        A function which returns a DriftMeaure named tuple with name set to the function name and value set to the
        return value.
    """

    def register_measure(f: Callable) -> Callable:
        """Decorate a function so that is added to the list of measures."""
        CONCEPT_DRIFT_MEASURES.append(f)
        return f

    @functools.wraps(f)
    def wrapped_metric(*args, **kwargs) -> DriftMeasure:
        return DriftMeasure(f.__name__, f(*args, **kwargs))

    return register_measure(wrapped_metric)


def created_expected_new_histogram(
    expected_dist,
    new_dist,
    number_of_bins: Optional[int] = None,
    bucket_type: str = "bins",
    is_categorical: bool = False,
    breakpoints=None,
    **kwargs,
):
    """Shares of the two samples over common bins or categories: ``default_histogram_handler`` itself.

    Computed edges leave missing values out (shares over the values present);
    with ``breakpoints`` given, a missing value lies in no bin but counts in
    its sample's size, so the two can differ on data with missing values.
    """
    return default_histogram_handler(
        expected_dist,
        new_dist,
        number_of_bins=number_of_bins,
        bucket_type=bucket_type,
        is_categorical=is_categorical,
        breakpoints=breakpoints,
        **kwargs,
    )


# The share a bin empty in one sample is given by the divergences (psi, the Kullback-Leibler divergence): with a
# share of 0 the logarithm of their ratio is infinite, which says nothing of how far the samples lie apart.


def floored_shares(shares: Any) -> np.ndarray:
    """Shares as float64, each empty one (0) given `EMPTY_SHARE`."""
    shares = np.asarray(shares, dtype=np.float64)
    return np.where(shares == 0, EMPTY_SHARE, shares)


def floored_pair(expected: Any, new: Any) -> Tuple[np.ndarray, np.ndarray]:
    """Two distributions' shares with every bin empty in one of them floored (`floored_shares`); a bin empty in
    both stays empty in both, as its psi term is nothing (the last axis the bins)."""
    expected, new = np.asarray(expected, dtype=np.float64), np.asarray(new, dtype=np.float64)
    both = (expected == 0) & (new == 0)
    return np.where(both, 0.0, floored_shares(expected)), np.where(both, 0.0, floored_shares(new))


def sub_psi(e_perc: float, a_perc: float) -> float:
    """Calculate the actual PSI value from comparing the values.
    Update the actual value to a very small number if equal to zero

    Args:
        e_perc: the expected share.
        a_perc: the actual (new) share.
    """
    if a_perc == 0:
        a_perc = EMPTY_SHARE
    if e_perc == 0:
        e_perc = EMPTY_SHARE
    return float((e_perc - a_perc) * np.log(e_perc / a_perc))


@drift_measure(autobin=True)
def psi(expected_dist: List[float], new_dist: List[float]) -> float:
    """Calculate the PSI for a single variable given its expected and newly sampled probability distributions.

    On raw samples with missing values, edges computed here leave those values
    out of the shares, while the same edges passed as ``breakpoints`` count
    them in each sample's size, so the two values differ.

    Args:
        expected_dist: the expected shares.
        new_dist: the new shares.

    Returns:
        float: Calculated PSI value
    """
    if len(expected_dist) == 0 or len(new_dist) == 0:
        return _ABSENT
    expected = np.asarray(expected_dist, dtype=np.float64)
    if len(new_dist) < len(expected):
        raise IndexError("list index out of range")
    new = np.asarray(new_dist, dtype=np.float64)[: len(expected)]
    # Every term at once: the same arithmetic as sub_psi on each pair.
    expected, new = floored_shares(expected), floored_shares(new)
    return float(np.sum((expected - new) * np.log(expected / new)))


# Between two samples of n and m values of one distribution over k bins, psi is about (1/n + 1/m) times a
# chi-square of k - 1 degrees of freedom (its terms are those of Pearson's statistic): the level a root-cause
# search adds to its bound before it judges a segment of those sizes (`divergence_chance`).
psi.chance_level = functools.partial(divergence_chance, scale=1.0)


@drift_measure(autobin=True)
def jensen_shannon(expected_dist: List[float], new_dist: List[float]) -> float:
    """Calculate the jenson-shannon value for a single variable given its expected and
    newly sampled probability distributions.

    Args:
        expected_dist: the expected shares.
        new_dist: the new shares.

    Returns:
        float: Calculated Jenson-shannon value
    """
    if len(expected_dist) == 0 or len(new_dist) == 0:
        return _ABSENT
    return jensenshannon(expected_dist, new_dist)


# The square of the Jensen-Shannon distance is about an eighth of psi between two samples of one distribution.
jensen_shannon.chance_level = functools.partial(divergence_chance, scale=0.125, root=True)


@drift_measure
def kolmogorov_smirnov(expected_dist: List[float], new_dist: List[float]) -> float:
    """Calculates the Kolmogorov-Smirnov p-value for two population samples.

    Args:
        expected_dist: the base sample.
        new_dist: the comparison sample.

    Missing values (None, NaN, pd.NA) are left out of both samples; a sample left
    without values gives NaN.

    Returns:
        float: The p-value of a two tailed KS
    """
    handler = get_calculation_handler("ks_2samp", type(expected_dist))
    if handler is not None:
        return handler(expected_dist, new_dist)[1]
    return ks_2samp(*ordered_samples(expected_dist, new_dist))[1]


# Its values are p-values: the drift trees tell its split scores apart by rounding only relatively (a user's own
# p-value measure carries the same mark).
kolmogorov_smirnov.gives_p_values = True


def ordered_samples(expected_dist: Any, new_dist: Any) -> Tuple[np.ndarray, np.ndarray]:
    """Two samples of one ordered kind as float64 arrays of their present values in the same order, as a
    two-sample rank test reads them: missing values (None, NaN, NaT, pd.NA) left out, so that one of them
    hides no drift; decimals and integers float64 cannot hold as their exact offsets from the smallest of
    both; instants with a zone as UTC, dates as their midnights, periods as their starts, instants and spans
    as their nanoseconds, booleans as 0/1, whatever reader gave the column. A sample of values that are not
    numbers is a TypeError."""
    decimals = exact_decimal_pair(expected_dist, new_dist) if isinstance(
        expected_dist, (np.ndarray, pd.Series, pd.api.extensions.ExtensionArray)) else None
    if decimals is not None:
        # Decimals float64 cannot hold, as their exact offsets from the smallest of both (the test reads only
        # their order, which the offsets keep): their floats would be one number.
        return tuple(offsets[~np.isnan(offsets)] for offsets in decimals)
    expected_dist, new_dist = _decimal_floats(expected_dist), _decimal_floats(new_dist)
    expected_dist, new_dist = _clock_instants(expected_dist), _clock_instants(new_dist)
    expected_dist, new_dist = _object_integers(expected_dist), _object_integers(new_dist)
    offsets = _integer_offsets(expected_dist, new_dist)
    if offsets is not None:
        return offsets
    return tuple(_present_numbers(_as_numbers(sample)) for sample in (expected_dist, new_dist))


_NUMBER_CELLS = ("integer", "floating", "mixed-integer-float", "decimal", "boolean", "empty")


def _present_numbers(values: Any) -> np.ndarray:
    """The present values of a sample of numbers as float64; a TypeError for any other sample (text spelling
    numbers included: it is no sample of numbers)."""
    kind = getattr(values, "dtype", None)
    # A category holds the numbers its categories are.
    judged = kind.categories if isinstance(kind, pd.CategoricalDtype) else values
    if (kind is None or not pd.api.types.is_numeric_dtype(kind)) and \
            pd.api.types.infer_dtype(judged, skipna=True) not in _NUMBER_CELLS:
        raise TypeError(f"a sample of {kind if kind is not None else type(values).__name__} holds values that are "
                        "not numbers")
    try:
        numbers = np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise TypeError(f"a sample of {kind} holds values that are not numbers ({error})") from None
    return numbers[~np.isnan(numbers)]


def _decimal_floats(values: Any) -> Any:
    """A sample of decimals (``Decimal`` objects, Arrow decimals) as the float64 of its numbers, NaN where
    missing (`plain_kind`), as a dataset holds such a column; every other sample as it is."""
    if isinstance(values, np.ndarray) and values.dtype == object and values.ndim == 1:
        series = pd.Series(values)
    elif isinstance(values, pd.Series) and (values.dtype == object or isinstance(values.dtype, pd.ArrowDtype)):
        series = values
    else:
        return values
    if not len(series) or not (isinstance(series.dtype, pd.ArrowDtype) and _arrow_decimal(series.dtype)
                                or pd.api.types.infer_dtype(series, skipna=True) == "decimal"):
        return values
    twin = plain_kind(series)
    return values if twin is None else twin


def _arrow_decimal(dtype: Any) -> bool:
    import pyarrow as pa

    return pa.types.is_decimal(dtype.pyarrow_dtype)


def _clock_instants(values: Any) -> Any:
    """Instants with a time zone as the UTC instants they name, dates as their midnights, periods as the instants
    they start at, and Arrow instants and spans as their numpy twins: the test reads their order, which these
    keep; every other sample as it is."""
    if isinstance(values, np.ndarray) and values.dtype == object and values.ndim == 1 and len(values) \
            and pd.api.types.infer_dtype(values, skipna=True) == "datetime":
        # The cells of a zoned column, as a tree's table hands them over: one clock for all of them.
        try:
            return pd.to_datetime(pd.Series(values), utc=True).dt.tz_convert(None)
        except (TypeError, ValueError):
            return values
    if isinstance(values, (np.ndarray, pd.Series)) and values.dtype == object and values.ndim == 1 and len(values) \
            and pd.api.types.infer_dtype(values, skipna=True) == "date":
        # Dates (a column of them, or a tree's cells) as their midnights, in one order with them.
        twin = plain_kind(pd.Series(values) if isinstance(values, np.ndarray) else values)
        return values if twin is None else twin
    if isinstance(values, np.ndarray) and values.dtype == object and values.ndim == 1 and len(values) \
            and pd.api.types.infer_dtype(values, skipna=True) == "period":
        values = pd.Series(values)  # a tree's cells of periods: held as periods again
    if not isinstance(values, pd.Series):
        return values
    if isinstance(values.dtype, pd.PeriodDtype):
        # Periods as the instants they start at.
        values = plain_kind(values)
    if isinstance(values.dtype, pd.ArrowDtype):
        import pyarrow as pa

        kind = values.dtype.pyarrow_dtype
        if pa.types.is_timestamp(kind) or pa.types.is_duration(kind) or pa.types.is_date(kind):
            twin = plain_kind(values)
            values = values if twin is None else twin
    if isinstance(values.dtype, pd.DatetimeTZDtype):
        return values.dt.tz_convert(None)
    return values


def _object_integers(values: Any) -> Any:
    """Objects that are all integers where present (a nullable integer column with NA as a tree's table holds
    it) as the ``Int64`` array of them, which the test reads exactly; any other sample as it is."""
    cells = values.to_numpy() if isinstance(values, pd.Series) and values.dtype == object else values
    if not isinstance(cells, np.ndarray) or cells.dtype != object or cells.ndim != 1 or not len(cells):
        return values
    missing = np.asarray(missing_mask(cells), dtype=bool)
    present = cells[~missing]
    if not len(present) or not all(isinstance(cell, (int, np.integer)) and not isinstance(cell, (bool, np.bool_))
                                   for cell in present):
        return values
    try:
        return pd.array(np.where(missing, None, cells), dtype="Int64")
    except (OverflowError, TypeError, ValueError):
        return values


def _integer_offsets(first: Any, second: Any) -> Optional[Tuple[np.ndarray, np.ndarray]]:
    """Two integer samples, one holding an integer float64 cannot hold, as the float64 offsets of their present
    values from the smallest of both (the test reads only their order, which the offsets keep); None
    otherwise."""
    found = [integer_data(sample) for sample in (first, second)]
    if any(data is None for data in found):
        return None
    present = [numbers if mask is None else numbers[~mask] for numbers, mask in found]
    if not any(beyond_float(numbers) for numbers in present):
        return None
    held = [numbers for numbers in present if len(numbers)]
    if not held:
        return None
    base = min(int(numbers.min()) for numbers in held)
    return tuple(integer_offsets_from(numbers, base).view(np.uint64).astype(np.float64) for numbers in present)


def _as_numbers(values: Any) -> Any:
    """A numeric pandas column as floats with NaN for its missing entries, as is an object column whose
    present cells are all booleans (True/False with None, as a Spark boolean column's twin holds them: the
    0/1 Spark reads); anything else unchanged."""
    to_numpy = getattr(values, "to_numpy", None)
    kind = getattr(getattr(values, "dtype", None), "kind", None)
    if kind in ("M", "m"):
        # Instants and spans as their whole nanoseconds, a missing one (NaT) left out as NaN is: read as
        # numbers, NaT would be the smallest instant of all.
        counted = ordered_counts(values)
        if counted is not None and getattr(counted, "dtype", None) == object:
            # Nanoseconds past int64 (an end-of-time sentinel) are Python integers, None where missing: as floats,
            # the same numbers a node of the column without them reads.
            cells = np.asarray(counted, dtype=object)
            missing = np.asarray(missing_mask(cells), dtype=bool)
            numbers = np.full(len(cells), np.nan)
            numbers[~missing] = [float(cell) for cell in cells[~missing]]
            return numbers
        if counted is not None:
            return _as_numbers(counted)
    if to_numpy is not None and kind in ("i", "u", "f", "b"):
        return to_numpy(dtype=np.float64, na_value=np.nan)
    if isinstance(values, np.ndarray) and kind == "f":
        # A float32 sample as the doubles it holds: the test's statistic and p-value would be float32 too,
        # rounded where a Spark column's twin (or a float64 column of the same values) gives the double.
        return values.astype(np.float64, copy=False)
    if kind == "O" and (to_numpy is not None or isinstance(values, np.ndarray)):
        cells = to_numpy(dtype=object) if to_numpy is not None else values
        missing = np.asarray(missing_mask(cells), dtype=bool)
        if all(type(cell) in (bool, np.bool_) for cell in cells[~missing]):
            numbers = np.where(missing, np.nan, cells)
            return numbers.astype(np.float64)
    return values


@concept_drift_measure
def earth_mover_distance(expected_dist: List[float], new_dist: List[float]) -> float:
    """Calculates the Earth-Mover distance between two categorical distributions

    Args:
        expected_dist: the first distribution.
        new_dist: the second distribution.

    Returns:
        float: The earth mover distance between the two categorical distributions
    """
    handler = get_calculation_handler("earth_mover_distance", type(expected_dist))
    if handler is not None:
        return handler(expected_dist, new_dist)
    # Wide integers as their exact offsets from the smallest of both samples: the distance does not change
    # when both are moved by one constant, and float64 of the integers themselves would round them.
    offsets = _integer_offsets(expected_dist, new_dist)
    if offsets is not None:
        return wasserstein_distance(*offsets)
    return wasserstein_distance(expected_dist, new_dist)


def _share_gap_chance(first_counts: Any, second_counts: Any, segments: int = 1) -> float:
    return gap_chance(float(np.sum(first_counts)), float(np.sum(second_counts)), segments)


# Between two distributions of shares, the distance moves no share further than the largest gap between two
# shares, each a rate over its sample's rows: its level is that of a gap between two rates.
earth_mover_distance.chance_level = _share_gap_chance


@concept_drift_measure
def jensen_shannon_distance(expected_dist: List[float], new_dist: List[float]) -> float:
    """Calculates the Jensen-Shannon distance between two categorical distributions.

    Args:
        expected_dist: the first distribution.
        new_dist: the second distribution.

    Returns:
        float: The Jensen-Shannon distance between the two categorical distributions
    """
    return jensenshannon(expected_dist, new_dist)


jensen_shannon_distance.chance_level = jensen_shannon.chance_level


@concept_drift_measure
def kl_divergence(expected_dist: List[float], new_dist: List[float]) -> float:
    """Calculates the Kullback-Leibler divergence between two categorical distributions.

    Args:
        expected_dist: the first distribution.
        new_dist: the second distribution.

    A class empty in one distribution is given `EMPTY_SHARE`, as psi gives it: the divergence stays finite.

    Returns:
        float: The Killback-Leiber between the two categorical distributions
    """
    return entropy(*floored_pair(expected_dist, new_dist))


# Half of psi's level: psi is the sum of the divergences of either direction.
kl_divergence.chance_level = functools.partial(divergence_chance, scale=0.5)


def counts_chance(measure: Callable, first_counts: Any, second_counts: Any, maximize: bool = True,
                  segments: int = 1) -> float:
    """The level ``measure`` reaches by chance between two samples with these rows per bin, in one of
    ``segments`` judged segments, past an upper bound (``maximize``) or below a lower one; 0 for a measure that
    declares none.

    A p-value is uniform between samples of one distribution: any value above a bound is one chance gives (an
    infinite level, no judgement), while below a bound the test has weighed chance already (0)."""
    if getattr(measure, "gives_p_values", False):
        return math.inf if maximize else 0.0
    level = getattr(measure, "chance_level", None)
    return 0.0 if level is None else level(first_counts, second_counts, segments=segments)


def declares_chance(measure: Callable) -> bool:
    """Whether ``counts_chance`` reads the samples' counts for ``measure`` (else it answers without them)."""
    return getattr(measure, "chance_level", None) is not None and not getattr(measure, "gives_p_values", False)


def sample_chance(measure: Callable, base: Any, comparison: Any, maximize: bool = True, segments: int = 1,
                  sizes: Optional[Tuple[int, int]] = None, **options: Any) -> float:
    """`counts_chance` of two samples (``sizes``: their rows, for frames without a length) over the bins they
    occupy, binned as the measure bins them."""
    if not declares_chance(measure):
        return counts_chance(measure, (), (), maximize, segments)
    expected, new = get_histogram_calculator(type(base))(base, comparison, **options)
    rows = (len(base), len(comparison)) if sizes is None else sizes
    counts = np.zeros((2, max(len(expected), len(new))))
    for side, (shares, size) in enumerate(zip((expected, new), rows)):
        counts[side, : len(shares)] = np.asarray(shares, dtype=np.float64) * size
    return counts_chance(measure, counts[0], counts[1], maximize, segments)


def measure_column(measure: Callable[..., DriftMeasure], feature: Any, base_values: Any, comparison_values: Any,
                   **options: Any) -> Tuple[bool, Any]:
    """``(True, record)`` of one measure on one column's two samples, or ``(False, None)`` where it is not
    applicable: the measure cannot take the column's kind, or the column holds no value in either sample
    (one warning names measure and feature). Any other error is re-raised naming measure and feature.

    A back end's frames (Spark) answer `holds_no_value` themselves; common edges that are all NaN say so too."""
    edges = options.get("breakpoints")
    no_edges = edges is not None and len(edges) > 0 and bool(np.isnan(np.asarray(edges, dtype=float)).all())
    if no_edges or (holds_no_value(base_values) and holds_no_value(comparison_values)):
        warn_not_applicable("Drift measure", measure.__name__, feature, "it holds no value")
        return False, None
    return apply_to_column("Drift measure", measure.__name__, feature, measure, base_values, comparison_values,
                           **options)


def measure_drift(measures: Sequence[Callable[..., DriftMeasure]], feature: Any, base_values: Any,
                  comparison_values: Any, **options: Any) -> Dict[str, DriftMeasure]:
    """Each measure's record for one column's two samples, by measure name, in the order of ``measures``.

    A measure that cannot take the column's kind (Kolmogorov-Smirnov on text), or a column
    that holds no value in either sample, is not applicable there: left out with one warning
    naming measure and feature. Any other error of a measure ends the work, its message
    naming measure and feature.
    """
    measured: Dict[str, DriftMeasure] = {}
    # The measures that bin the samples (psi, Jensen-Shannon) share one binning of the column.
    token = _SHARED_SHARES.set({})
    try:
        for measure in measures:
            applies, record = measure_column(measure, feature, base_values, comparison_values, **options)
            if applies:
                # A custom measure may return a plain (name, value) pair: the value goes under
                # the name it returned, as for a DriftMeasure.
                name, value = record
                measured[name] = DriftMeasure(name, value)
    finally:
        _SHARED_SHARES.reset(token)
    return measured
