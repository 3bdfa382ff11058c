"""Fingerprints of table columns, their comparison within a margin, table relations and the fingerprint pipeline.

The snapshot scan `scan_fingerprints` runs `FingerprintPipeline`; users call
`compare_datasets` and `guess_table_relations` directly.
"""

from __future__ import annotations

import math
import numbers
import warnings
from dataclasses import dataclass, field
from enum import Enum, auto
from operator import methodcaller
from typing import Any, Callable, Iterator, Optional, Union

import numpy as np
import pandas as pd
from dateutil.parser import ParserError
from pandas.api.types import is_datetime64_any_dtype, is_numeric_dtype
from pandas.core.groupby import DataFrameGroupBy, SeriesGroupBy

from vexo_lanthor._kinds import holds_object_booleans, plain_kinds
from vexo_lanthor._missing import is_missing
from vexo_lanthor.core.applicability import name_the_column, refuse_unusable_table
from vexo_lanthor.core.issues import Issue, IssueAggregate, SegmentBuilder
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.pipelines.step import Step
from vexo_lanthor.kernels.fingerprint import SUPPORTED_DTYPES, column_stats, exact_moments

# ---------------------------------------------------------------------------
# Fingerprints of features
# ---------------------------------------------------------------------------


class FingerprintFeatureType(Enum):
    CONTINUOUS = auto()
    CATEGORICAL = auto()
    DATE = auto()
    ID = auto()


ALL = set(FingerprintFeatureType)
NOT_CATEGORICAL = ALL - {FingerprintFeatureType.CATEGORICAL}


@dataclass
class FingerprintMetric:
    name: str
    types: set
    method: Callable[[Any], Any]


def size(s):
    """Get the number of entries in a series or grouped series"""
    if isinstance(s, pd.Series):
        return int(s.size)
    return s.size()


def _missing(s):
    return size(s) - s.count()


FINGERPRINT_METRICS: tuple[FingerprintMetric, ...] = (
    FingerprintMetric("count", ALL, size),
    FingerprintMetric("min", NOT_CATEGORICAL, methodcaller("min")),
    FingerprintMetric("max", NOT_CATEGORICAL, methodcaller("max")),
    FingerprintMetric("mean", NOT_CATEGORICAL, methodcaller("mean")),
    FingerprintMetric("median", NOT_CATEGORICAL, methodcaller("median")),
    FingerprintMetric("missing", ALL, _missing),
    FingerprintMetric("sum", {FingerprintFeatureType.CONTINUOUS}, methodcaller("sum")),
    FingerprintMetric("unique", ALL, methodcaller("nunique")),
    FingerprintMetric("std", {FingerprintFeatureType.CONTINUOUS, FingerprintFeatureType.DATE}, methodcaller("std")),
)


@dataclass
class FingerPrint:
    """Fingerprint for a given feature"""

    feature: str
    type: FingerprintFeatureType
    metrics: dict[str, Any]
    group: Optional[str] = None


def _to_datetime(values: pd.Series) -> pd.Series:
    # pandas warns "Could not infer format" for every text column it tries;
    # the trial is how a column is classified, so the warning says nothing.
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="Could not infer format", category=UserWarning)
        return pd.to_datetime(values)


def _text_dtype(dtype) -> bool:
    """An object or nullable text column: a date column of this kind is read as dates before it is measured."""
    return dtype == "object" or dtype == "string"


def identify_featuretype(feature: pd.Series) -> FingerprintFeatureType:
    """Determine the feature type of a series: a text column is a date column when every one of its cells reads
    as a date, as the metrics read it afterwards (a first few cells, missing or dates, say nothing of the rest)."""
    if feature.dtype == "object" or feature.dtype == "string":
        try:
            _to_datetime(feature)
        except (ParserError, ValueError, TypeError):
            # TypeError: values that are no text of a date (booleans with None, as Spark hands a boolean over).
            return FingerprintFeatureType.CATEGORICAL
        return FingerprintFeatureType.DATE
    return FingerprintFeatureType.CONTINUOUS


def _selected_metrics(feature_type: FingerprintFeatureType, only_metrics) -> list[FingerprintMetric]:
    return [metric for metric in FINGERPRINT_METRICS
            if (not only_metrics or metric.name in only_metrics) and feature_type in metric.types]


def _datetimes_as_integers(values: pd.Series) -> pd.Series:
    """Per-group timestamps as integer datetime values, as a whole column's are; NaT stays."""
    integers = pd.Series(values.array.asi8, index=values.index, name=values.name)
    missing = values.isna()
    if missing.any():
        integers = integers.astype(object).where(~missing, pd.NaT)
    return integers


def _middle_quantile(values):
    return values.quantile(0.5)


def _present_median(values: pd.Series):
    array = values.array
    present = array._data[~array._mask]
    return pd.Series(present).median() if len(present) else pd.NA


def _pandas_metrics(feature_type: FingerprintFeatureType, feature, only_metrics) -> dict[str, Any]:
    values = feature
    if (feature_type is FingerprintFeatureType.DATE and isinstance(values, pd.Series)
            and _text_dtype(values.dtype)):
        values = _to_datetime(values)
    grouped = not isinstance(values, pd.Series)
    metrics: dict[str, Any] = {}
    for metric in _selected_metrics(feature_type, only_metrics):
        method = metric.method
        if metric.name == "median" and grouped and is_datetime64_any_dtype(values.obj.dtype):
            # pandas' group median of datetimes sorts NaT in as the earliest
            # value; the middle quantile skips it as every other metric does.
            method = _middle_quantile
        if metric.name == "median" and not grouped and isinstance(values.array, pd.arrays.IntegerArray):
            # pandas fills a nullable column's missing cells with a sentinel of its dtype before the median,
            # which no unsigned width holds: the median is that of the present values, as the numpy twin's.
            method = _present_median
        try:
            value = method(values)
        except (OverflowError, ValueError):
            # pandas reads a sum of spans (and the mean and spread taken from it) in nanoseconds, which a long
            # column passes (OutOfBoundsTimedelta, "overflow in timedelta operation"); the order-free moments
            # put them back in the column's own unit.
            if metric.name not in _MOMENTS or not _holds_spans(values):
                raise
            value = pd.Series(pd.NaT, index=size(values).index) if grouped else pd.NaT
        except TypeError:
            # A dtype pandas cannot reduce this way (the sum of datetimes, the
            # mean of an unordered category) has no such metric; the others
            # of the column are still worth comparing.
            if feature_type is not FingerprintFeatureType.CONTINUOUS:
                raise
            value = pd.Series(np.nan, index=size(values).index) if grouped else np.nan
        if isinstance(value, pd.Timestamp):
            value = value.to_numpy().astype("int")
        elif grouped and isinstance(value, pd.Series) and is_datetime64_any_dtype(value.dtype):
            value = _datetimes_as_integers(value)
        metrics[metric.name] = value
    return metrics


def _holds_spans(values) -> bool:
    """Whether ``values`` (a column or its groups) hold time spans."""
    column = values if isinstance(values, pd.Series) else values.obj
    return isinstance(column.array, pd.arrays.TimedeltaArray)


def _native_eligible(values: pd.Series) -> bool:
    return values.dtype in SUPPORTED_DTYPES


# The kernel statistic behind each metric; "missing" is rows minus present values.
_STAT_OF_METRIC = {"count": "rows", "min": "min", "max": "max", "mean": "mean", "median": "median", "sum": "sum",
                   "unique": "distinct", "std": "std"}


def _metrics_from_stats(stats: dict[str, np.ndarray], feature_type: FingerprintFeatureType, only_metrics,
                        labels: Optional[pd.Index]) -> dict[str, Any]:
    """The metric mapping of one column from its kernel statistics: scalars, or series over ``labels``."""
    metrics: dict[str, Any] = {}
    for metric in _selected_metrics(feature_type, only_metrics):
        if metric.name == "missing":
            array = stats["rows"] - stats["present"]
        else:
            array = stats[_STAT_OF_METRIC[metric.name]]
        if labels is not None:
            metrics[metric.name] = pd.Series(array, index=labels)
        elif metric.name in ("count", "unique"):
            # Python ints, as pandas' size and nunique give them.
            metrics[metric.name] = int(array[0])
        else:
            metrics[metric.name] = array[0]
    return metrics


def _stat_flags(feature_type: FingerprintFeatureType, only_metrics) -> tuple[bool, bool]:
    names = {metric.name for metric in _selected_metrics(feature_type, only_metrics)}
    return "median" in names, "unique" in names


def generate_feature_metrics(feature_type: FingerprintFeatureType, feature, only_metrics=None) -> dict[str, Any]:
    """Generate relevant metrics for this feature"""
    if isinstance(feature, pd.Series) and _native_eligible(feature):
        want_median, want_distinct = _stat_flags(feature_type, only_metrics)
        stats = column_stats([feature.to_numpy()], want_median=want_median, want_distinct=want_distinct)[0]
        return _order_free(_metrics_from_stats(stats, feature_type, only_metrics, None), feature, None)
    if isinstance(feature, SeriesGroupBy) and _native_eligible(feature.obj):
        groups = _Groups.of(feature)
        if groups.native:
            want_median, want_distinct = _stat_flags(feature_type, only_metrics)
            stats = column_stats([feature.obj.to_numpy()], groups.codes, groups.count, want_median, want_distinct)[0]
            return _order_free(_metrics_from_stats(stats, feature_type, only_metrics, groups.labels),
                                     feature.obj, groups)
    if feature_type is FingerprintFeatureType.DATE and isinstance(feature, pd.Series) and _text_dtype(feature.dtype):
        # Read as dates once, for the metrics and their order-free moments.
        feature = _to_datetime(feature)
    metrics = _pandas_metrics(feature_type, feature, only_metrics)
    if isinstance(feature, pd.Series):
        return _instants_in_nanoseconds(_order_free(metrics, feature, None), feature, None)
    if isinstance(feature, SeriesGroupBy):
        groups = _Groups.of(feature)
        return _instants_in_nanoseconds(_order_free(metrics, feature.obj, groups), feature.obj, groups)
    return metrics


# The place of an instant (min, max, mean, median) is its distance from the epoch in nanoseconds, whatever the
# unit the reader gave the column (Parquet microseconds, CSV and SQL nanoseconds, seconds): one table read two
# ways fingerprints the same.  The values are whole numbers, exact at every unit and range (a Python int where
# int64 nanoseconds cannot hold them); the spread is a span, which compares across units as it is.
_INSTANT_PLACES = ("min", "max", "mean", "median")
_NANOSECONDS = {"s": 10**9, "ms": 10**6, "us": 10**3, "ns": 1}


def _whole_nanoseconds(value: int) -> Any:
    return np.int64(value) if -(2**63) <= value < 2**63 else value


def _rounded_ratios(numerators: np.ndarray, denominators: np.ndarray) -> np.ndarray:
    """``numerators / denominators`` (object arrays of Python integers) each rounded to the nearest whole number,
    halves to even, in exact integers."""
    quotients, remainders = numerators // denominators, numerators % denominators
    twice = 2 * remainders
    up = (twice > denominators) | ((twice == denominators) & (quotients % 2 == 1))
    return np.where(up.astype(bool), quotients + 1, quotients)


def _instants_in_nanoseconds(metrics: dict[str, Any], values: pd.Series,
                             groups: Optional[_Groups]) -> dict[str, Any]:
    """``metrics`` of a column of instants with their places as whole nanoseconds since the epoch, taken from
    the exact ticks: the same numbers for every unit of the same instants."""
    array = values.array
    if not isinstance(array, pd.arrays.DatetimeArray) or not any(name in metrics for name in _INSTANT_PLACES):
        return metrics
    factor = _NANOSECONDS[array.unit]
    ticks = np.asarray(array.asi8, dtype=np.int64)
    present = ~np.asarray(array.isna(), dtype=bool)
    codes = np.zeros(len(ticks), dtype=np.int64) if groups is None else groups.codes
    count = 1 if groups is None else groups.count
    present &= (codes >= 0) & (codes < count)
    ticks, codes = ticks[present], codes[present]
    order = np.lexsort((ticks, codes))
    ticks, codes = ticks[order], codes[order]
    sizes = np.bincount(codes, minlength=count)
    starts = np.concatenate(([0], np.cumsum(sizes)[:-1]))
    sums = _exact_tick_sums(ticks, np.zeros(len(ticks), dtype=bool),
                            None if groups is None else _Groups(codes, groups.labels, count, groups.native))
    filled = sizes > 0
    first, last = starts[filled], starts[filled] + sizes[filled] - 1
    middle_low, middle_high = starts[filled] + (sizes[filled] - 1) // 2, starts[filled] + sizes[filled] // 2

    def scaled(positions: np.ndarray) -> np.ndarray:
        # Python integers: a far instant in nanoseconds passes int64.
        return ticks[positions].astype(object) * factor

    found = {"min": scaled(first), "max": scaled(last),
             "mean": _rounded_ratios(np.array(sums, dtype=object)[filled] * factor, sizes[filled].astype(object)),
             "median": _rounded_ratios(scaled(middle_low) + scaled(middle_high), np.full(int(filled.sum()), 2,
                                                                                         dtype=object))}
    places: dict[str, list] = {}
    for name, held in found.items():
        column = np.full(count, None, dtype=object)
        column[filled] = held
        places[name] = column.tolist()
    metrics = dict(metrics)
    for name in _INSTANT_PLACES:
        if name not in metrics:
            continue
        if groups is None:
            if places[name][0] is not None:
                metrics[name] = _whole_nanoseconds(places[name][0])
            continue
        original = metrics[name]
        if len(original) != count:
            continue
        cells = [original.iloc[index] if place is None else _whole_nanoseconds(place)
                 for index, place in enumerate(places[name])]
        metrics[name] = pd.Series(cells, index=original.index, name=original.name, dtype=object)
    return metrics


# Moments a row shuffle must not change: a float sum is rounded after every addition, so its last
# bits depend on the order of the rows, and for a centred column (a standardised feature) those bits
# are all there is.  They are taken from the exact sums instead, rounded once.
_MOMENTS = ("sum", "mean", "std")
# How many present values each moment needs to be more than pandas' NaN (or 0 for a sum).
_MOMENT_VALUES_NEEDED = {"sum": 1, "mean": 1, "std": 2}


def _moment_values(values: pd.Series) -> Optional[tuple[np.ndarray, Optional[np.ndarray], bool]]:
    """The column as the order-free moments take it: its values, its missing mask and whether they are
    whole numbers; None for a kind without such moments (times, categories, texts), and for a nullable
    float column holding NaN as a value (every moment is then NaN, whatever the order)."""
    dtype = values.dtype
    if isinstance(dtype, np.dtype):
        if dtype.kind == "f":
            return values.to_numpy(dtype=np.float64), None, False
        if dtype.kind in "biu":
            whole = np.uint64 if dtype == np.uint64 else np.int64
            return values.to_numpy(dtype=whole), None, True
        return None
    array = values.array
    if not isinstance(array, pd.arrays.BooleanArray | pd.arrays.IntegerArray | pd.arrays.FloatingArray):
        return None
    data, mask = array._data, array._mask
    if data.dtype.kind == "f":
        data = data.astype(np.float64, copy=False)
        if np.isnan(data[~mask]).any():
            return None
        return data, mask, False
    return data.astype(np.uint64 if data.dtype == np.uint64 else np.int64, copy=False), mask, True


def _order_free(metrics: dict[str, Any], values: pd.Series, groups: Optional[_Groups]) -> dict[str, Any]:
    """``metrics`` with the sum, mean and standard deviation of a number column taken from exact sums,
    whole or per group: the same for every order of the rows (a shuffled table fingerprints as a
    replica), and none overflows halfway.  A whole-number column keeps pandas' own integer sum."""
    if not any(name in metrics for name in _MOMENTS):
        return metrics
    prepared = _moment_values(values)
    ticks = _time_ticks(values) if prepared is None else None
    if prepared is None and ticks is None:
        return metrics
    array, missing = prepared[:2] if prepared is not None else ticks[:2]
    if groups is None:
        moments = exact_moments([array], [missing])[0]
    else:
        moments = exact_moments([array], [missing], groups.codes, groups.count)[0]
    if ticks is not None:
        sums = _exact_tick_sums(array, missing, groups) if ticks[3] and "sum" in metrics else None
        return _with_time_moments(metrics, moments, ticks[2], ticks[3], groups, sums)
    metrics = _with_moments(metrics, moments, prepared[2], groups)
    if prepared[2] and "sum" in metrics:
        metrics = _with_whole_sum(metrics, array, missing, groups)
    return metrics


def _with_whole_sum(metrics: dict[str, Any], array: np.ndarray, missing: Optional[np.ndarray],
                    groups: Optional[_Groups]) -> dict[str, Any]:
    """``metrics`` with the sum of a whole-number column exact where pandas' sum wraps in the column's
    64-bit dtype (a sum past 2**63 or 2**64): pandas' own sum where it holds, else the exact Python int."""
    if missing is None:
        missing = np.zeros(len(array), dtype=bool)
    sums = _exact_tick_sums(array, missing, groups)
    metrics = dict(metrics)
    original = metrics["sum"]
    if groups is None:
        if not is_missing(original) and int(original) != sums[0]:
            metrics["sum"] = sums[0]
        return metrics
    if len(original) != groups.count:
        return metrics
    cells = original.tolist()
    if all(is_missing(cell) or int(cell) == exact for cell, exact in zip(cells, sums)):
        return metrics
    metrics["sum"] = pd.Series([cell if is_missing(cell) else exact for cell, exact in zip(cells, sums)],
                               index=original.index, name=original.name, dtype=object)
    return metrics


def _time_ticks(values: pd.Series) -> Optional[tuple[np.ndarray, np.ndarray, str, bool]]:
    """A column of instants or time spans as whole numbers of its unit, its missing mask, the unit and
    whether it holds spans; None for any other column."""
    array = values.array
    if not isinstance(array, pd.arrays.DatetimeArray | pd.arrays.TimedeltaArray):
        return None
    return (np.asarray(array.asi8, dtype=np.int64), np.asarray(array.isna(), dtype=bool), array.unit,
            isinstance(array, pd.arrays.TimedeltaArray))


# Ticks are summed in three parts of 21 bits: a part's sum over fewer than 2**32 rows stays below 2**53, so
# float64 counting (bincount) adds them exactly.
_TICK_PART_BITS = 21


def _exact_tick_sums(ticks: np.ndarray, missing: np.ndarray, groups: Optional[_Groups]) -> list[int]:
    """The exact sum of the present ticks, whole or per group, as Python integers (no overflow at any length)."""
    present = ~missing
    codes = np.zeros(len(ticks), dtype=np.int64) if groups is None else groups.codes
    count = 1 if groups is None else groups.count
    present &= (codes >= 0) & (codes < count)
    ticks, codes = ticks[present], codes[present]
    mask = (1 << _TICK_PART_BITS) - 1
    parts = [ticks & mask, (ticks >> _TICK_PART_BITS) & mask, ticks >> (2 * _TICK_PART_BITS)]
    sums = [np.bincount(codes, weights=part.astype(np.float64), minlength=count).astype(np.int64).tolist()
            for part in parts]
    return [low + (middle << _TICK_PART_BITS) + (high << (2 * _TICK_PART_BITS))
            for low, middle, high in zip(*sums)]


def _span(ticks: int, unit: str) -> Any:
    """A whole number of ``unit`` as a time span of that unit; beyond the span type's range, the number itself
    (a sum of a long column may pass it, and no other unit holds it exactly)."""
    if -(2**63) < ticks < 2**63:
        return pd.Timedelta(np.timedelta64(ticks, unit))
    return ticks


def _with_time_moments(metrics: dict[str, Any], moments: dict[str, np.ndarray], unit: str, spans: bool,
                       groups: Optional[_Groups], sums: Optional[list[int]] = None) -> dict[str, Any]:
    """``metrics`` of a time column with its moments in whole units: the sum of spans as a span of the column's
    own unit (from the exact ``sums``), the mean of spans and the standard deviation as spans to the nanosecond
    whatever the column's unit (a reader that gave whole seconds must not round a spread of 17.5 s to 18 s,
    where the same values in another unit keep it: a check within a margin would pass or fail by the reader;
    the column's unit where nanoseconds cannot hold them), the mean of instants as the number of units since
    the epoch (where pandas' own value is such a number; a sum of instants it has none)."""
    metrics = dict(metrics)
    for name in _MOMENTS:
        if name not in metrics or (name == "sum" and not spans):
            continue
        as_spans = spans or name == "std"
        moment, moment_unit = moments[name], unit
        if as_spans and name != "sum" and unit != "ns":
            fine = moment * float(np.timedelta64(1, unit) // np.timedelta64(1, "ns"))
            with np.errstate(invalid="ignore"):
                if np.all(~np.isfinite(fine) | (np.abs(fine) < 2.0**63)):
                    moment, moment_unit = fine, "ns"
        known = moments["present"] >= _MOMENT_VALUES_NEEDED[name]
        with np.errstate(invalid="ignore"):
            known &= np.isfinite(moment) & (np.abs(moment) < 2.0**63)
        ticks = np.where(known, np.rint(moment), 0).astype(np.int64).tolist()
        if name == "sum":
            # A sum without values is zero; the exact sums stand for the rounded ones.
            known, ticks = np.ones(len(sums), dtype=bool), sums
        original = metrics[name]
        if groups is None:
            if not known[0]:
                continue
            if as_spans:
                metrics[name] = _span(int(ticks[0]), moment_unit)
            elif isinstance(original, (int, np.integer)):
                metrics[name] = type(original)(ticks[0])
            continue
        if len(original) != groups.count:
            continue
        if as_spans:
            if all(-(2**63) < t < 2**63 for t in ticks):
                exact = pd.Series(np.array(ticks, dtype=np.int64).view(f"m8[{moment_unit}]"), index=original.index)
                metrics[name] = exact.where(known, original)
            else:
                exact = pd.Series([_span(int(t), moment_unit) for t in ticks], index=original.index, dtype=object)
                metrics[name] = exact.where(known, original.astype(object))
        elif original.dtype == object or original.dtype.kind in "iu":
            metrics[name] = pd.Series(np.where(known, np.array(ticks, dtype=object), original.to_numpy(dtype=object)),
                                      index=original.index, name=original.name)
    return metrics


def _with_moments(metrics: dict[str, Any], moments: dict[str, np.ndarray], whole: bool,
                  groups: Optional[_Groups]) -> dict[str, Any]:
    """``metrics`` with the moments of ``exact_moments`` in place of pandas' wherever there are values enough."""
    metrics = dict(metrics)
    for name in _MOMENTS:
        if name not in metrics or (whole and name == "sum"):
            continue
        known = moments["present"] >= _MOMENT_VALUES_NEEDED[name]
        if groups is None:
            if known[0]:
                metrics[name] = np.float64(moments[name][0])
            continue
        original = metrics[name]
        if len(original) != groups.count:
            continue
        metrics[name] = pd.Series(np.where(known, moments[name], original.to_numpy(dtype=object)),
                                  index=original.index, name=original.name)
    return metrics


def fingerprint_feature(feature, feature_name: str, feature_type: FingerprintFeatureType,
                        only_metrics=None) -> FingerPrint:
    """Create a fingerprint of a feature"""
    return FingerPrint(feature=feature_name, type=feature_type,
                       metrics=generate_feature_metrics(feature_type, feature, only_metrics))


# ---------------------------------------------------------------------------
# Groups and per-table statistics shared by the comparisons
# ---------------------------------------------------------------------------


@dataclass
class _Groups:
    """A grouping of a table as the kernel takes it: a group code per row and the group labels in pandas' order."""

    codes: np.ndarray
    labels: pd.Index
    count: int
    # False when pandas' groups have no rows (unobserved categories) or its
    # codes do not index its labels: those go through pandas.
    native: bool

    @classmethod
    def of(cls, grouped: Union[DataFrameGroupBy, SeriesGroupBy]) -> _Groups:
        sizes = grouped.size()
        if isinstance(sizes, pd.DataFrame):
            sizes = sizes.iloc[:, -1]
        codes = grouped.ngroup().to_numpy(dtype=np.float64, na_value=-1.0).astype(np.int64)
        native = len(sizes) == grouped.ngroups and bool((sizes.to_numpy() > 0).all())
        return cls(codes=codes, labels=sizes.index, count=len(sizes), native=native)


class _TableStats:
    """Kernel statistics of a table's float64 and int64 columns, made in one call when first asked for."""

    def __init__(self, table: pd.DataFrame, names, groups: Optional[_Groups], want_median: bool,
                 want_distinct: bool):
        self._table = table
        self._names = [name for name in dict.fromkeys(names)
                       if isinstance(table.get(name), pd.Series) and _native_eligible(table[name])]
        self._groups = groups
        self._want = (want_median, want_distinct)
        self._stats: Optional[dict[Any, dict[str, np.ndarray]]] = None
        self._moments: dict[Any, dict[str, np.ndarray]] = {}

    def metrics(self, name, feature_type: FingerprintFeatureType, only_metrics) -> Optional[dict[str, Any]]:
        """The column's metric mapping, or None when the column goes through pandas."""
        if name not in self._names or (self._groups is not None and not self._groups.native):
            return None
        want_median, want_distinct = _stat_flags(feature_type, only_metrics)
        if (want_median and not self._want[0]) or (want_distinct and not self._want[1]):
            return None
        if self._stats is None:
            columns = [self._table[each].to_numpy() for each in self._names]
            if self._groups is None:
                stats = column_stats(columns, None, 0, *self._want)
                moments = exact_moments(columns)
            else:
                stats = column_stats(columns, self._groups.codes, self._groups.count, *self._want)
                moments = exact_moments(columns, None, self._groups.codes, self._groups.count)
            self._stats = dict(zip(self._names, stats))
            self._moments = dict(zip(self._names, moments))
        labels = self._groups.labels if self._groups is not None else None
        whole = self._table[name].dtype.kind == "i"
        metrics = _with_moments(_metrics_from_stats(self._stats[name], feature_type, only_metrics, labels),
                                self._moments[name], whole, self._groups)
        if whole and "sum" in metrics:
            metrics = _with_whole_sum(metrics, self._table[name].to_numpy(), None, self._groups)
        return metrics


# ---------------------------------------------------------------------------
# Fingerprint comparison
# ---------------------------------------------------------------------------

Grouping = Union[str, list[str], Callable[..., Any]]


@dataclass
class Result:
    """Result of comparing two fingerprints"""

    description: str
    passed: bool
    feature: str
    group: Optional[str] = None
    metric: Optional[str] = None
    metric_value: Any = None
    metric_value_other: Any = None

    def to_dict(self) -> dict[str, Any]:
        """Convert to dictionary for consumption into dataframe results"""
        return {
            "Description": self.description,
            "Passed": self.passed,
            "Feature": self.feature,
            "Group": self.group,
            "Metric": self.metric,
            "Value 1": self.metric_value,
            "Value 2": self.metric_value_other,
        }


RESULT_COLUMNS = ("Description", "Passed", "Feature", "Group", "Metric", "Value 1", "Value 2")
MISSING_FEATURE = "missing feature"
TYPES_DIFFER = "Column types are different"


def _missing_marker(value) -> bool:
    return value is pd.NA or value is pd.NaT


def is_similar(x, y, margin) -> bool:
    """Are <x> and <y> similar within <margin>?"""
    if isinstance(x, float) and math.isnan(x) and isinstance(y, float) and math.isnan(y):
        return True
    if _missing_marker(x) or _missing_marker(y):
        # Metrics of nullable and time columns without values are pandas' NA (which
        # refuses to be a truth value) or NaT: they match a missing value only.
        return is_missing(x) and is_missing(y)
    # The band is centred on x with a half-width taken from its magnitude, so
    # a negative mean or sum (of numbers or of time spans: a lateness, say)
    # matches itself as a positive one does.
    if isinstance(x, (np.timedelta64, pd.Timedelta)):  # numpy counts a timedelta64 among its integers
        # The band in nanoseconds: a span of a column in whole seconds would round its half-width to the second
        # (60 s within 1% of 59 s), where the same span in nanoseconds does not.
        x = pd.Timedelta(x)
        try:
            x = x.as_unit("ns")
        except (OverflowError, ValueError):
            pass  # a span nanoseconds cannot hold keeps its unit
    elif isinstance(x, np.integer):
        # Python ints: negating or widening the band of an int64 extreme must not wrap.
        x = int(x)
    if isinstance(x, numbers.Real) and math.isinf(x):
        # An infinite band (inf - margin * inf) is undefined: an infinite value matches itself only.
        return bool(x == y)
    negative = (isinstance(x, numbers.Real) and x < 0) or (isinstance(x, pd.Timedelta) and x < pd.Timedelta(0))
    magnitude = -x if negative else x
    delta = magnitude - (margin * magnitude)
    return bool(x - delta <= y and y <= x + delta)


def compare_fingerprints(f1: FingerPrint, f2: FingerPrint, margin) -> list[Result]:
    """Do these two fingerprints compare?"""
    if f1.type != f2.type:
        return [Result(TYPES_DIFFER, False, f1.feature, metric_value=f1.type, metric_value_other=f2.type)]
    results = []
    for name, value in f1.metrics.items():
        other = f2.metrics[name]
        try:
            passed = is_similar(value, other, margin)
        except TypeError:
            # An ordered category's extremes are its labels (intervals, for pd.cut), which have
            # no margin to be within: they match when equal.
            passed = bool(value == other)
        results.append(Result("measure", passed, f1.feature, f1.group, name, value, other))
    return results


def _fingerprint(column: pd.Series, name, feature_type, metrics, stats: Optional[_TableStats]) -> FingerPrint:
    native = stats.metrics(name, feature_type, metrics) if stats is not None else None
    if native is None:
        return fingerprint_feature(column, name, feature_type, metrics)
    return FingerPrint(feature=name, type=feature_type, metrics=native)


def _compare_feature(d1, d2, feature, margin, metrics, stats1, stats2) -> list[Result]:
    if feature not in d2.columns:
        return [Result(MISSING_FEATURE, False, feature)]
    column1, column2 = d1[feature], d2[feature]
    kind1 = identify_featuretype(column1)
    kind2 = identify_featuretype(column2)
    first = _fingerprint(column1, feature, kind1, metrics, stats1)
    second = _fingerprint(column2, feature, kind2, metrics, stats2)
    return compare_fingerprints(first, second, margin)


def compare_feature(d1: pd.DataFrame, d2: pd.DataFrame, feature: str, margin, metrics=None) -> list[Result]:
    """Does a feature compare within a margin?

    :param d1: First Dataframe
    :param d2: Second Dataframe
    :param feature: Feature name to compare
    :param margin: % error margin
    :param metrics: Limit metrics to only these values
    """
    return _compare_feature(d1, d2, feature, margin, metrics, None, None)


def _refuse_repeated_labels(*tables: pd.DataFrame) -> None:
    # A repeated label reads as a table where one column is fingerprinted.
    for table in tables:
        refuse_unusable_table(table, "The fingerprint comparison", needs_rows=False)


def _grouping_given(grouping) -> bool:
    if isinstance(grouping, (str, list, tuple)):
        return len(grouping) > 0
    return grouping is not None


def _stat_needs(metrics) -> tuple[bool, bool]:
    if not metrics:
        return True, True
    return "median" in metrics, "unique" in metrics


def compare_features(d1: pd.DataFrame, d2: pd.DataFrame, default_margin, margin_per_field, features=None,
                     grouping: Optional[Grouping] = None, metrics=None) -> list[Result]:
    """Do all the features compare within margin?"""
    _refuse_repeated_labels(d1, d2)
    in_second = set(d2.columns)
    shared_features = [name for name in d1.columns if name in in_second]
    if features is None:
        features = shared_features
    shared = set(shared_features)
    visited = [name for name in features if name in shared]
    want = _stat_needs(metrics)
    grouped = _grouping_given(grouping)
    if grouped:
        # Each table is grouped once; every column reads the same groups.
        group_1 = d1.groupby(grouping, observed=False)
        group_2 = d2.groupby(grouping, observed=False)
        stats1 = _TableStats(d1, visited, _Groups.of(group_1), *want)
        stats2 = _TableStats(d2, visited, _Groups.of(group_2), *want)
    else:
        stats1 = _TableStats(d1, visited, None, *want)
        stats2 = _TableStats(d2, visited, None, *want)
    results: list[Result] = []
    for name in visited:
        margin = margin_per_field[name] if name in margin_per_field else default_margin
        try:
            if grouped:
                results.extend(_compare_grouped_feature(d1, d2, group_1, group_2, name, margin, metrics, stats1,
                                                        stats2))
            else:
                results.extend(_compare_feature(d1, d2, name, margin, metrics, stats1, stats2))
        except Exception as error:
            raise name_the_column(error, "The fingerprint comparison", name)
    return results


# ---------------------------------------------------------------------------
# Grouped fingerprints and grouped comparison
# ---------------------------------------------------------------------------


def create_fingerprints_per_group(feature: str, feature_type: FingerprintFeatureType,
                                  all_feature_metrics: dict[str, pd.Series]) -> dict[str, FingerPrint]:
    fingerprints: dict[str, FingerPrint] = {}
    for name, series in all_feature_metrics.items():
        for label, value in zip(series.index, series.tolist()):
            key = str(label)
            fingerprint = fingerprints.get(key)
            if fingerprint is None:
                fingerprint = fingerprints[key] = FingerPrint(feature=feature, type=feature_type, metrics={},
                                                              group=key)
            fingerprint.metrics[name] = value
    return fingerprints


def _grouped_metrics(table: pd.DataFrame, grouped: DataFrameGroupBy, feature, feature_type, metrics,
                     stats: Optional[_TableStats]) -> dict[str, pd.Series]:
    native = stats.metrics(feature, feature_type, metrics) if stats is not None else None
    if native is not None:
        return native
    if feature_type is FingerprintFeatureType.DATE and _text_dtype(table[feature].dtype):
        # Text dates become datetimes before grouping, so that each group's
        # metrics are those of dates, as a whole column's are.
        converted = table.copy(deep=False)
        converted[feature] = _to_datetime(table[feature])
        regrouped = converted.groupby(grouped.keys, level=grouped.level, sort=grouped.sort, dropna=grouped.dropna,
                                      observed=False)
        return generate_feature_metrics(feature_type, regrouped[feature], metrics)
    return generate_feature_metrics(feature_type, grouped[feature], metrics)


def _compare_grouped_feature(d1, d2, group_1, group_2, feature, margin, metrics, stats1, stats2) -> list[Result]:
    if feature not in d2.columns:
        return [Result(MISSING_FEATURE, False, feature)]
    kind1 = identify_featuretype(d1[feature])
    kind2 = identify_featuretype(d2[feature])
    first = create_fingerprints_per_group(feature, kind1, _grouped_metrics(d1, group_1, feature, kind1, metrics,
                                                                           stats1))
    second = create_fingerprints_per_group(feature, kind2, _grouped_metrics(d2, group_2, feature, kind2, metrics,
                                                                            stats2))
    results: list[Result] = []
    for key, fingerprint in second.items():
        if key in first:
            results.extend(compare_fingerprints(first[key], fingerprint, margin))
    return results


def compare_grouped_feature(d1: pd.DataFrame, d2: pd.DataFrame, group_1: DataFrameGroupBy,
                            group_2: DataFrameGroupBy, feature: str, margin, metrics=None) -> list[Result]:
    return _compare_grouped_feature(d1, d2, group_1, group_2, feature, margin, metrics, None, None)


# ---------------------------------------------------------------------------
# Table relations and sum/average matching
# ---------------------------------------------------------------------------


@dataclass
class Match:
    """How well does a dataset match to another?"""

    grouping: str
    similarity: float

    def to_dict(self) -> dict[str, Any]:
        return {"grouping": self.grouping, "similarity": self.similarity}


def similarity(x, y) -> float:
    # IEEE division: 0 / 0 is NaN and a count against 0 is -inf, never an error.
    with np.errstate(divide="ignore", invalid="ignore"):
        return float(1 - np.float64(abs(x - y)) / np.float64(x))


def _sums_and_means(table: pd.DataFrame, names: list) -> dict[Any, tuple[Any, Any]]:
    native = [name for name in names if _native_eligible(table[name])]
    out = {}
    if native:
        stats = column_stats([table[name].to_numpy() for name in native], want_median=False, want_distinct=False)
        out.update({name: (each["sum"][0], each["mean"][0]) for name, each in zip(native, stats)})
    for name in names:
        if name not in out:
            out[name] = (table[name].sum(), table[name].mean())
        safe = _order_free({"sum": out[name][0], "mean": out[name][1]}, table[name], None)
        out[name] = (safe["sum"], safe["mean"])
    return out


def compare_avg_sum(dataset_1: pd.DataFrame, dataset_2: pd.DataFrame, margin) -> tuple[int, int]:
    """Compare avg and sum for both datasets"""
    in_second = set(dataset_2.columns)
    features = [name for name in dataset_1.columns if name in in_second]
    numeric = [name for name in features
               if is_numeric_dtype(dataset_1[name].dtype) and is_numeric_dtype(dataset_2[name].dtype)]
    first = _sums_and_means(dataset_1, numeric)
    second = _sums_and_means(dataset_2, numeric)
    matching_sums = matching_avgs = 0
    for name in numeric:
        if is_similar(first[name][0], second[name][0], margin):
            matching_sums += 1
        if is_similar(first[name][1], second[name][1], margin):
            matching_avgs += 1
    return matching_sums, matching_avgs


def _distinct_counts_with_missing(table: pd.DataFrame) -> dict[Any, int]:
    numeric = [name for name in table.columns if _native_eligible(table[name])]
    counts = {}
    if numeric:
        stats = column_stats([table[name].to_numpy() for name in numeric], want_median=False)
        for name, each in zip(numeric, stats):
            # A missing value counts as one more value.
            counts[name] = int(each["distinct"][0]) + int(each["present"][0] < each["rows"][0])
    return {name: counts[name] if name in counts else int(table[name].nunique(dropna=False))
            for name in table.columns}


def _combinations(counts: list[int], other_rows: int, margin, max_depth: int) -> Iterator[tuple[tuple[int, ...], int]]:
    """Index combinations of every size up to ``max_depth``, in itertools order, with their count products.

    A product only grows as a combination is extended (every count is at
    least 1), so once ``margin`` times a prefix's product lies clearly above
    ``other``'s row count, no extension of the prefix can pass the closeness
    test and the walk skips them all.  Under the same conditions a complete
    combination whose product lies clearly outside the band on either side is
    not yielded.  The slack covers the closeness test's rounding.
    """
    prune = bool(counts) and min(counts) >= 1 and 0 < margin <= 1
    n = len(counts)
    widest = 2 - margin

    def extend(start: int, prefix: tuple[int, ...], product: int, remaining: int):
        if remaining == 1:
            for index in range(start, n):
                extended = product * counts[index]
                slack = 1e-12 * extended + 1
                if prune and (margin * extended - other_rows > slack or other_rows - widest * extended > slack):
                    continue
                yield prefix + (index,), extended
            return
        for index in range(start, n - remaining + 1):
            extended = product * counts[index]
            if prune and margin * extended - other_rows > 1e-12 * extended + 1:
                continue
            yield from extend(index + 1, prefix + (index,), extended, remaining - 1)

    for depth in range(1, min(max_depth, n) + 1):
        yield from extend(0, (), 1, depth)


def guess_table_relations(original: pd.DataFrame, other: pd.DataFrame, margin=0.99, features=None,
                          max_depth: int = 4) -> list[Match]:
    """Determine if <other> is a transformation of <original> and how.

    This is directional, we're looking to see if <other> contains aggregates of <original> somehow.

    :param original: The first dataset
    :param other: The second dataset which may be related
    :param margin: How similar should the columns be?
    :param features: Only include specific features in the testing
    :param max_depth: How many combinations of fields to try?
    :return: a list of possible Match records containing feature names and similarity.
    """
    orig_value_counts = _distinct_counts_with_missing(original)
    original_features = list(dict.fromkeys(original.columns))
    if features:
        original_features = [name for name in original_features if name in features]
    if max_depth >= 1:
        # Every name reaches the grouping text in some combination, as its text: a
        # table read without a header has integer labels.
        for name in original_features:
            ", ".join([str(name)])
    counts = [orig_value_counts[name] for name in original_features]
    other_row_count = other.shape[0]
    potential_matches = []
    for combination, grouped_row_count in _combinations(counts, other_row_count, margin, max_depth):
        if is_similar(grouped_row_count, other_row_count, margin):
            grouping = ", ".join(sorted(str(original_features[index]) for index in combination))
            potential_matches.append(Match(grouping, similarity(grouped_row_count, other_row_count)))
    return potential_matches


# ---------------------------------------------------------------------------
# Dataset comparison and compare result
# ---------------------------------------------------------------------------


class ValidationType(Enum):
    """Describes the relationship between two tables"""

    REPLICA = "replica"
    SAMPLE = "sample"
    PART = "part"
    PIVOT = "pivot"


_BREAK = "\n" + " " * 8


@dataclass
class CompareResult:
    """Result of comparing two datasets together"""

    type: ValidationType
    results: list[Result] = field(repr=False)
    matching: list[Match] = field(default_factory=list)
    results_df: pd.DataFrame = field(init=False, repr=False, compare=False)
    matching_df: pd.DataFrame = field(init=False, repr=False, compare=False)
    passed: int = field(init=False)
    failed: int = field(init=False)
    total: int = field(init=False)

    def __post_init__(self):
        # Count results.  Fixed columns keep the tables' shape when a list is empty.
        self.results_df = pd.DataFrame([each.to_dict() for each in self.results], columns=list(RESULT_COLUMNS))
        self.matching_df = pd.DataFrame([each.to_dict() for each in self.matching],
                                        columns=["grouping", "similarity"])
        counts = self.results_df["Passed"].value_counts()
        self.passed = int(counts.get(True, 0))
        self.failed = int(counts.get(False, 0))
        self.total = self.passed + self.failed

    def _repr_html_(self) -> str:
        """Pretty print for notebooks"""
        header = f"<h4>Data is a <b>{self.type.value}</b> of the first dataset</h4>"
        status = f"<p>{self.passed} checks passed, {self.failed} failed.</p>"
        # Names, group keys and values are the user's data: escaped like any cell text.
        results = self.results_df.to_html(max_rows=10, show_dimensions=True, escape=True)
        matching = self.matching_df.to_html(max_rows=10, show_dimensions=True, escape=True)
        return ("<div>" + _BREAK + header + _BREAK + status + _BREAK + results + _BREAK + matching + _BREAK
                + "</div>" + _BREAK)


def _booleans_as_nullable(frame: pd.DataFrame) -> pd.DataFrame:
    """``frame`` with each column of booleans held as objects (a boolean column with missing cells, as CSV and SQL
    readers and Spark's ``toPandas`` give it) as the nullable booleans it stands for, as the dataset builders read
    it: measured as the same column without a missing cell is, not as text; ``frame`` itself where none is."""
    positions = [position for position in range(frame.shape[1]) if holds_object_booleans(frame.iloc[:, position])]
    if not positions:
        return frame
    frame = frame.copy(deep=False)
    for position in positions:
        frame.isetitem(position, frame.iloc[:, position].astype("boolean"))
    return frame


def compare_datasets(dataset_1: pd.DataFrame, dataset_2: pd.DataFrame, margin=0.9, margin_per_field=None,
                     grouping: Optional[Grouping] = None, metrics=None) -> CompareResult:
    """Compare two datasets returning a guess at the relationship and whether they compare
    within the margin of error"""
    _refuse_repeated_labels(dataset_1, dataset_2)
    # Decimals as the numbers they are, dates as instants, Arrow numbers as their numpy twins, booleans held as
    # objects as the nullable booleans they stand for.
    dataset_1, dataset_2 = (_booleans_as_nullable(plain_kinds(dataset)) for dataset in (dataset_1, dataset_2))
    rows_1, columns_1 = dataset_1.shape
    rows_2, columns_2 = dataset_2.shape
    rows_similar = is_similar(rows_1, rows_2, margin)
    columns_similar = is_similar(columns_1, columns_2, margin)
    if not margin_per_field:
        margin_per_field = {}
    if rows_similar and columns_similar:
        relation = ValidationType.REPLICA
    elif rows_similar:
        relation = ValidationType.PART
        if not metrics:
            metrics = ["mean", "sum"]
    else:
        matching_sums, matching_avgs = compare_avg_sum(dataset_1, dataset_2, margin)
        if matching_avgs > matching_sums:
            relation = ValidationType.SAMPLE
            if not metrics:
                metrics = ["mean"]
        else:
            relation = ValidationType.PIVOT
    results = compare_features(dataset_1, dataset_2, margin, margin_per_field, grouping=grouping, metrics=metrics)
    return CompareResult(relation, results)


# ---------------------------------------------------------------------------
# Fingerprint pipeline and step
# ---------------------------------------------------------------------------

ALL_SEGMENT = "all"


class FingerprintStep(Step):
    def execute(self, log, pipeline: FingerprintPipeline, **kwargs) -> None:
        pipeline.compare_result = compare_datasets(pipeline.df1, pipeline.df2, pipeline.margin,
                                                   pipeline.margin_per_field, pipeline.grouping,
                                                   metrics=pipeline.metrics, **kwargs)
        self.add_segments(pipeline)
        self.add_issues(pipeline)

    def add_segments(self, pipeline: FingerprintPipeline) -> None:
        """Create data for generating segment results"""
        builder = SegmentBuilder()
        store = pipeline.store
        # Presence by lookup: entries a parent store holds are used (and extended) there.
        if not hasattr(store, "segment_masks"):
            store.segment_masks = {}
            store.segment_business_rules = {}
        segment_masks = store.segment_masks
        segment_business_rules = store.segment_business_rules
        if ALL_SEGMENT not in segment_masks:
            segment_masks[ALL_SEGMENT] = np.array([])
            segment_business_rules[ALL_SEGMENT] = ALL_SEGMENT
        segment = (builder.reset()
                   .add_name(ALL_SEGMENT)
                   .add_business_rule(segment_business_rules[ALL_SEGMENT])
                   .add_global_tag(True)
                   .add_mask(segment_masks[ALL_SEGMENT])
                   .build())
        pipeline.add_segment(segment)

    def add_issues(self, pipeline: FingerprintPipeline) -> None:
        """Create data for generating issue results"""
        aggregate_dict: dict[tuple, IssueAggregate] = {}
        compare_result = pipeline.compare_result
        if not isinstance(compare_result, CompareResult):
            raise AssertionError
        relation_name = compare_result.type.value.lower()
        for record in compare_result.results:
            feature_key = (record.feature, record.metric)
            margin = (pipeline.margin_per_field[record.feature] if record.feature in pipeline.margin_per_field
                      else pipeline.margin)
            issue_name = relation_name if record.description == "measure" else record.description
            aggregate = aggregate_dict.get(feature_key)
            if aggregate is None:
                aggregate = IssueAggregate(name=issue_name, metric=record.metric, features={record.feature},
                                           issues_found=0, threshold=(margin, margin))
                aggregate_dict[feature_key] = aggregate
                pipeline.add_aggregate_issue(aggregate)
            if record.passed:
                aggregate.add_issue_tested()
                continue
            try:
                metric_value = float(record.metric_value)
            except (TypeError, ValueError):
                metric_value = math.nan
            issue = Issue(name=issue_name, metric=record.metric, feature=record.feature, segment=ALL_SEGMENT,
                          threshold=(margin, margin), metric_value=metric_value)
            aggregate.add_issue_found(issue)
            pipeline.add_issue(issue)


class FingerprintPipeline(Pipeline):
    """VEXO pipeline for running fingerprinting"""

    def __init__(self, df1: pd.DataFrame, df2: pd.DataFrame, margin, margin_per_field: dict,
                 grouping: Optional[Grouping] = None, metrics=None):
        self.df1 = df1
        self.df2 = df2
        self.margin = margin
        self.margin_per_field = margin_per_field
        self.grouping = grouping
        self.metrics = metrics
        self.compare_result: Optional[CompareResult] = None
        # Raised, not asserted: the checks must hold under python -O too.
        if not isinstance(df1, pd.DataFrame):
            raise AssertionError
        if not isinstance(df2, pd.DataFrame):
            raise AssertionError
        super().__init__(steps=[FingerprintStep()])
