"""One ordered view of a column: how every tree search and every measure that ranks, bins or spreads reads a
column, whatever its kind.

A view holds a mask of the present values and an exact order of them as float64 (NaN where a value is missing):
the values themselves where float64 holds every one exactly (floats, booleans, integers within 2**53), else
the ranks of the sorted distinct values, which integers of any width, instants, spans, dates, decimals,
Arrow-backed and nullable columns all have.  A search over the order is the float search: a threshold ``t``
of the ranks selects under "<=" exactly the rows at or below the ``floor(t)``-th distinct value, which the
view writes back as a value of the column's own kind (`OrderedView.bound`), so a rule reads back to its
segment.  Integer values keep their exact integers beside the order (`OrderedView.integers`) for spreads,
offsets and sums, which are worked out in integers that never wrap.  A measure that bins values (psi,
Jensen-Shannon) reads instants and spans as the whole nanoseconds they name (`ordered_counts`), whatever unit
and form a reader gave them: their int64-nanosecond twin.

A leaf module: the trees, the measures and the binning import it; it imports none of them.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from decimal import Context, Decimal, localcontext
from typing import Any, Optional

import numpy as np
import pandas as pd

from vexo_lanthor._integers import FLOAT_INTEGER_LIMIT, integer_candidates, rule_bound
from vexo_lanthor._kinds import arrow_decimal_words, plain_kind
from vexo_lanthor._missing import is_missing, missing_mask
from vexo_lanthor.kernels.dates import date_days
from vexo_lanthor.kernels.decimals import DecimalNumbers, decimal_numbers
from vexo_lanthor.kernels.ranks import integer_ranks

__all__ = ["NANOSECONDS", "OrderedView", "exact_decimal_offsets", "exact_decimal_pair", "exact_float_offsets",
           "exact_spread", "exact_sum", "holds_decimals_past_float", "holds_negative_zero", "is_ordered_kind",
           "one_zero_frame", "ordered_columns", "ordered_counts", "ordered_like", "ordered_view", "present_quantiles",
           "with_columns_replaced"]


class OrderedView:
    """A column read for ordering (see the module docstring).

    ``order``: float64 per row, NaN where missing; ``present``: the rows holding a value; ``held``: the
    distinct values of the column's own kind by rank (None where ``order`` is the values themselves);
    ``integers``: the exact integers per row of an integer, instant or span column (int64 or uint64, some
    integer where missing), else None; ``twin``: the float64 of a decimal column's values (NaN where missing).
    """

    __slots__ = ("order", "present", "held", "integers", "twin", "name", "written")

    def __init__(self, order: np.ndarray, present: np.ndarray, held: Any = None,
                 integers: Optional[np.ndarray] = None, twin: Optional[np.ndarray] = None, name: Any = None):
        self.order = order
        self.present = present
        self.held = held
        self.integers = integers
        self.twin = twin
        self.name = name
        # The value a rule writes for each threshold of the order found from the values (`value_candidates`).
        self.written: dict = {}

    @property
    def ranked(self) -> bool:
        """Whether the order is the ranks of the distinct values (not the values themselves)."""
        return self.held is not None

    def __len__(self) -> int:
        return len(self.order)

    def bound(self, threshold: Any) -> Any:
        """The value a rule writes for a split of the order at ``threshold``: under "<=" and ">" it selects the
        rows the threshold selects in the order.  Ranked: the largest distinct value at or below it, of the
        column's kind; else the threshold itself as the rules write numbers."""
        if isinstance(threshold, (bool, np.bool_)) or not isinstance(
                threshold, (int, float, np.integer, np.floating)):
            return threshold
        if not self.ranked:
            return rule_bound(threshold)
        if not math.isfinite(threshold):
            return threshold
        if threshold in self.written:
            return self.written[threshold]
        rank = min(max(int(math.floor(threshold)), 0), len(self.held) - 1)
        return _held_value(self.held[rank])

    def value_candidates(self, ranks: np.ndarray, grid: np.ndarray) -> Optional[np.ndarray]:
        """A ranked node's split candidates in the order, found from its values as a dataset of the column's
        kind finds them: the quantiles of its present values at ``grid`` (linear between two values, not
        between two ranks: pandas' own for instants and spans, worked out exactly for integers float64
        cannot hold, `integer_candidates`), or without a grid the median, the mean where the median is the
        maximum; each as the rank of the largest distinct value at or below it, which selects under "<=" the
        very rows the value selects (here and in any other table ordered with this one). ``ranks``: the
        node's present ranks. None for a column of any other kind (its ranks are then searched as they are).
        """
        held = self.held
        kind = getattr(getattr(held, "dtype", None), "kind", None)
        if held is None or not len(ranks) or kind not in ("m", "M", "i", "u"):
            return None
        if kind in "iu":
            # (The exact quantiles sort the values themselves.)
            found = integer_candidates(held.take(ranks.astype(np.int64)), grid)
            values = found
            ticks = held
            positions = np.clip(np.searchsorted(held, np.asarray(found, dtype=held.dtype), side="right") - 1,
                                0, len(held) - 1)
        else:
            # The node's values in ascending order (its ranks sorted): their quantiles are those of the node's
            # values in any order, found at far less cost over values already in order.
            taken = pd.Series(held.take(np.sort(ranks.astype(np.int64))))
            if len(grid):
                found = taken.quantile(np.asarray(grid, dtype=np.float64).tolist()).tolist()
            else:
                found = [taken.median()]
                if found[0] == taken.max():
                    found = [taken.mean()]
            if any(is_missing(value) for value in found):
                return None
            found = pd.Index(found, dtype=held.dtype)
            index = pd.Index(held)
            positions = np.clip(index.searchsorted(found, side="right") - 1, 0, len(held) - 1)
            ticks, values = index.asi8, found.asi8.tolist()
        # Each value as a threshold of the order in [rank, rank + 1), ascending with the values: its rank's rows
        # under "<=", and the value itself in the rule, as a dataset of the column writes it.  Only the distinct
        # values beside the candidates are read, as Python integers.
        positions = np.asarray(positions, dtype=np.int64)
        lows = ticks[positions].tolist()
        highs = ticks[np.minimum(positions + 1, len(held) - 1)].tolist()
        thresholds = []
        for position, value, low, high in zip(positions.tolist(), values, lows, highs):
            step = min(max((value - low) / (high - low) * 0.5, 0.0), 0.5) if high > low else 0.0
            thresholds.append(position + step)
        for threshold, value in zip(thresholds, found):
            self.written.setdefault(threshold, value)
        return np.unique(np.asarray(thresholds, dtype=np.float64))


def _held_value(value: Any) -> Any:
    if isinstance(value, np.generic):
        if isinstance(value, np.datetime64):
            return pd.Timestamp(value)
        if isinstance(value, np.timedelta64):
            return pd.Timedelta(value)
        return value.item()
    return value


# ---------------------------------------------------------------------------------------------- building

def _unwrap(values: Any) -> pd.Series:
    """The values as a series; a sparse one as the dense column it stands for (its fill value is a value of
    the column like any other), as the plain kinds read it."""
    if isinstance(values, pd.Series):
        series = values
    elif isinstance(values, (pd.Index, pd.api.extensions.ExtensionArray)):
        series = pd.Series(values, copy=False)
    else:
        return pd.Series(np.asarray(values), copy=False)
    return series.sparse.to_dense() if isinstance(series.dtype, pd.SparseDtype) else series


def _instant_integers(series: pd.Series) -> Optional[np.ndarray]:
    """The int64 of an instant or span column (numpy, time-zone, Arrow timestamp or duration), else None."""
    dtype = series.dtype
    if isinstance(dtype, np.dtype) and dtype.kind in "mM":
        return series.to_numpy().view(np.int64)
    if isinstance(dtype, pd.DatetimeTZDtype):
        return series.array.asi8
    if isinstance(dtype, pd.ArrowDtype):
        import pyarrow as pa
        kind = dtype.pyarrow_dtype
        if pa.types.is_timestamp(kind) or pa.types.is_duration(kind):
            data = series.array._pa_array.combine_chunks()
            return np.asarray(data.cast(pa.int64()).fill_null(0))
        if pa.types.is_date(kind):
            data = series.array._pa_array.combine_chunks().cast(pa.timestamp("ns"))
            return np.asarray(data.cast(pa.int64()).fill_null(0))
    return None


# What the objects of an object column are, as `pd.api.types.infer_dtype` names them, where the view orders
# them as the numbers, decimals, instants, spans or times of day they hold (a column of them read as the values
# themselves; a time of day as the span since midnight it names, as every dataset and tree holds it).
_ORDERED_OBJECTS = frozenset({"integer", "floating", "mixed-integer-float", "decimal", "date", "datetime",
                              "datetime64", "timedelta", "timedelta64", "time"})


def is_ordered_kind(values: Any) -> bool:
    """Whether the ordered view reads ``values`` as an order of their own: integers and floats of every width,
    sign and reader (numpy, nullable, Arrow, Python objects), decimals, instants (with or without a zone,
    dates, periods: the instants they start at), spans and times of day (``datetime.time`` objects, Arrow
    ``time32``/``time64``: the spans since midnight they name).  Booleans, texts, categories and anything else
    are labels: the view only ranks them.  Decided by the kind alone (for an object column, the one pass of
    `infer_dtype` over its cells), without building the view."""
    series = _unwrap(values)
    dtype = series.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        return False
    if dtype == object:
        if not len(series):
            return False
        cells = series.to_numpy()
        # A text (or a boolean) among the first present cells settles it without reading the rest: beside
        # numbers it makes the column one of labels too.
        for cell in cells[:64]:
            if isinstance(cell, (str, bytes, bool, np.bool_)):
                return False
        return pd.api.types.infer_dtype(cells, skipna=True) in _ORDERED_OBJECTS
    kind = getattr(dtype, "kind", "O")
    if kind in "iufmM":
        return True
    if isinstance(dtype, (pd.DatetimeTZDtype, pd.PeriodDtype)):
        return True
    if isinstance(dtype, pd.ArrowDtype):
        import pyarrow as pa
        arrow = dtype.pyarrow_dtype
        return bool(pa.types.is_integer(arrow) or pa.types.is_floating(arrow) or pa.types.is_decimal(arrow)
                    or pa.types.is_timestamp(arrow) or pa.types.is_date(arrow) or pa.types.is_duration(arrow)
                    or pa.types.is_time(arrow))
    return False


# Nanoseconds per tick of each unit an instant or a span is held in (a day: an Arrow date32 or a date object).
NANOSECONDS = {"D": 86_400 * 10**9, "h": 3_600 * 10**9, "m": 60 * 10**9, "s": 10**9, "ms": 10**6, "us": 10**3,
               "ns": 1}

# What the objects of an object column are, as `infer_dtype` names them, where they are instants or spans.
_INSTANT_OBJECTS = frozenset({"date", "datetime", "datetime64"})
_SPAN_OBJECTS = frozenset({"timedelta", "timedelta64"})


def ordered_counts(values: Any) -> Optional[Any]:
    """An ordered column whose values are no numbers, instants and spans of every form (numpy of any unit, with
    a zone, Arrow timestamps, dates and durations, date, datetime and timedelta objects), as the whole
    nanoseconds each names: since 1970 (an instant with a zone: on the UTC clock; a date: its midnight), or a
    span's length.  That is the column's int64-nanosecond twin, whatever unit the reader gave it: ``int64``,
    ``Int64`` where a value is missing, Python integers (None where missing) where one lies beyond what int64
    nanoseconds hold (before 1677 or after 2262).  In ``values``' container: a Series keeps its index and name,
    an array or extension array comes back as an array.  None for every other column (numbers, labels), which
    is read as it is."""
    series = _unwrap(values)
    dtype = series.dtype
    if isinstance(dtype, pd.PeriodDtype):
        # A period as the instant it starts at.
        found = ordered_counts(plain_kind(series))
        return found if found is None or isinstance(values, pd.Series) else found.array
    if dtype == object:
        if not len(series) or not is_ordered_kind(series):
            return None
        cells = series.to_numpy()
        inferred = pd.api.types.infer_dtype(cells, skipna=True)
        if inferred == "date":
            read = date_days(cells)
            if read is None:
                return None
            days, missing = read
            return _as_container(values, series, days, missing, NANOSECONDS["D"])
        if inferred in _INSTANT_OBJECTS:
            twin = plain_kind(series)
            try:
                twin = pd.Series(pd.to_datetime(cells), index=series.index, name=series.name) if twin is None \
                    else twin
            except (TypeError, ValueError):
                return None
        elif inferred in _SPAN_OBJECTS:
            try:
                twin = pd.Series(pd.to_timedelta(cells), index=series.index, name=series.name)
            except (TypeError, ValueError):
                return None
        else:
            return None
        found = ordered_counts(twin)
        if found is None:
            return None
        return found if isinstance(values, pd.Series) else found.array
    ticks = _instant_ticks(series)
    if ticks is None:
        return None
    integers, unit = ticks
    return _as_container(values, series, integers, missing_mask(series), NANOSECONDS[unit])


def _instant_ticks(series: pd.Series) -> Optional[tuple[np.ndarray, str]]:
    """(the ticks, the unit they count) of an instant or span column that is not objects; None for any other."""
    dtype = series.dtype
    if isinstance(dtype, pd.ArrowDtype):
        import pyarrow as pa
        kind = dtype.pyarrow_dtype
        if pa.types.is_date(kind):
            data = series.array._pa_array.combine_chunks()
            if pa.types.is_date32(kind):
                return np.asarray(data.cast(pa.int32()).fill_null(0)).astype(np.int64), "D"
            return np.asarray(data.cast(pa.int64()).fill_null(0)), "ms"
        if pa.types.is_timestamp(kind) or pa.types.is_duration(kind):
            return _instant_integers(series), kind.unit
        return None
    if isinstance(dtype, pd.DatetimeTZDtype):
        return series.array.asi8, dtype.unit
    if isinstance(dtype, np.dtype) and dtype.kind in "mM":
        unit, step = np.datetime_data(dtype)
        if unit not in NANOSECONDS:
            return None
        return series.to_numpy().view(np.int64) * step if step != 1 else series.to_numpy().view(np.int64), unit
    return None


def _as_container(values: Any, series: pd.Series, ticks: np.ndarray, missing: np.ndarray, factor: int) -> Any:
    """``ticks * factor`` (exact) with ``missing`` as missing, in ``values``' container (see `ordered_counts`)."""
    missing = np.asarray(missing, dtype=bool)
    if missing.any():
        ticks = np.where(missing, 0, ticks)
    present = ticks[~missing]
    limit = (2**63 - 1) // factor
    if len(present) and (int(present.max()) > limit or int(present.min()) < -limit):
        # Beyond int64 nanoseconds: Python integers, each exact.
        counts = ticks.astype(object) * factor
        counts[missing] = None
        array: Any = counts
    elif missing.any():
        array = pd.arrays.IntegerArray((ticks * factor).astype(np.int64, copy=False), missing.copy())
    else:
        array = (ticks * factor).astype(np.int64, copy=False)
    if isinstance(values, pd.Series):
        return pd.Series(array, index=series.index, name=series.name, dtype=object if array.dtype == object else None,
                         copy=False)
    return array


def ordered_view(values: Any, name: Any = None) -> OrderedView:
    """The ordered view of ``values`` (a Series, Index, array or extension array); see the module docstring.

    A column of values with no order among them (text beside numbers, dictionaries) raises the TypeError of
    their comparison."""
    series = _unwrap(values)
    if name is None:
        name = series.name
    dtype = series.dtype
    if dtype == object and len(series):
        # Decimals and dates: one pass of a kernel over the cells gives their numbers and the cells missing
        # (None, NA, NaT, a NaN of any kind: `missing_mask`'s answer), so the cells are not read twice.
        cells = series.to_numpy()
        inferred = pd.api.types.infer_dtype(cells, skipna=True)
        if inferred == "decimal":
            numbers = decimal_numbers(cells)
            if numbers is not None:
                return _decimal_view(series, numbers.missing, name, numbers=numbers)
            return _decimal_float_view(series, missing_mask(series), name)
        if inferred == "date":
            view = _date_cells_view(series, name)
            if view is not None:
                return view
    missing = missing_mask(series)
    present = ~missing
    kind = getattr(dtype, "kind", "O")
    if kind in "fb" and not isinstance(dtype, pd.CategoricalDtype):
        order = series.to_numpy(dtype=np.float64, na_value=np.nan)
        if holds_negative_zero(order):
            # -0.0 and 0.0 are one value: every search meets the one zero (x + 0.0 is 0.0 for both).
            order = order + 0.0
        if missing.any():
            order[missing] = np.nan
        return OrderedView(order, present, name=name)
    if kind in "iu" and not isinstance(dtype, pd.CategoricalDtype):
        numpy_dtype = getattr(dtype, "numpy_dtype", dtype)
        numbers = series.to_numpy(dtype=numpy_dtype, na_value=0) if missing.any() else series.to_numpy(
            dtype=numpy_dtype)
        kept = numbers[present] if missing.any() else numbers
        if not len(kept) or (int(kept.min()) >= -FLOAT_INTEGER_LIMIT and int(kept.max()) <= FLOAT_INTEGER_LIMIT):
            order = numbers.astype(np.float64)
            order[missing] = np.nan
            return OrderedView(order, present, integers=numbers, name=name)
        ranks, first = _integer_ranks(kept)
        return OrderedView(_spread_ranks(ranks, present), present, held=kept[first], integers=numbers, name=name)
    integers = _instant_integers(series)
    if integers is not None:
        kept = integers[present]
        ranks, first = _integer_ranks(kept)
        held = pd.Index(kept[first]).astype(_instant_dtype(series))
        if _arrow_dates(series):
            # An Arrow date column's rules name its dates, as a column of date objects's do.
            held = np.asarray(pd.DatetimeIndex(held).date, dtype=object)
        return OrderedView(_spread_ranks(ranks, present), present, held=held, integers=integers, name=name)
    decimals = arrow_decimal_words(series)
    if decimals is not None:
        return _arrow_decimal_view(*decimals, present, name)
    codes, uniques = pd.factorize(series, sort=True, use_na_sentinel=True)
    codes = np.asarray(codes)
    present = codes >= 0
    order = codes.astype(np.float64)
    order[~present] = np.nan
    return OrderedView(order, present, held=uniques, name=name)


def _arrow_dates(series: pd.Series) -> bool:
    if not isinstance(series.dtype, pd.ArrowDtype):
        return False
    import pyarrow as pa
    return pa.types.is_date(series.dtype.pyarrow_dtype)


def _instant_dtype(series: pd.Series) -> Any:
    dtype = series.dtype
    if isinstance(dtype, pd.ArrowDtype):
        import pyarrow as pa
        kind = dtype.pyarrow_dtype
        if pa.types.is_duration(kind):
            return f"timedelta64[{kind.unit}]"
        if pa.types.is_date(kind):
            return "datetime64[ns]"
        if kind.tz is not None:
            return pd.DatetimeTZDtype(unit=kind.unit, tz=kind.tz)
        return f"datetime64[{kind.unit}]"
    return dtype


def _spread_ranks(ranks: np.ndarray, present: np.ndarray) -> np.ndarray:
    if present.all():
        return ranks.astype(np.float64)
    order = np.full(len(present), np.nan)
    order[present] = ranks
    return order


class _ArrowHeld:
    """The distinct values of an Arrow column by rank, as an Arrow array: each is made a Python value only
    when a rule writes it."""

    __slots__ = ("values",)

    def __init__(self, values: Any):
        self.values = values

    def __len__(self) -> int:
        return len(self.values)

    def __getitem__(self, rank: int) -> Any:
        return self.values[rank].as_py()

    def __iter__(self):
        return iter(self.values.to_pylist())


class _HeldCells:
    """The distinct values of an object column by rank, as the rows of a copy of its cells: a copy of the
    array is one pass in memory order, where a gather of the distinct cells themselves visits objects all over
    memory; a later write to the caller's column leaves the values held here as the view read them."""

    __slots__ = ("cells", "rows")

    def __init__(self, cells: np.ndarray, rows: np.ndarray):
        self.cells = np.array(cells, dtype=object, copy=True)
        self.rows = rows

    def __len__(self) -> int:
        return len(self.rows)

    def __getitem__(self, rank: int) -> Any:
        return self.cells[self.rows[rank]]

    def __iter__(self):
        return iter(self.cells[self.rows].tolist())


def _arrow_decimal_view(low: np.ndarray, high: np.ndarray, data: Any, present: np.ndarray,
                        name: Any) -> OrderedView:
    """An Arrow decimal column ordered by its unscaled integers (one scale holds for all its values): as int64
    where every present one fits, else by (high word signed, low word unsigned)."""
    rows = np.flatnonzero(present)
    low, high = low[rows], high[rows]
    numbers = low.view(np.int64)
    if bool(np.all(high == (numbers >> 63))):
        ranks, first = _integer_ranks(numbers)
    else:
        by = np.lexsort((low, high))
        starts = np.ones(len(by), dtype=bool)
        starts[1:] = (low[by][1:] != low[by][:-1]) | (high[by][1:] != high[by][:-1])
        ranks = np.empty(len(by), dtype=np.int64)
        ranks[by] = np.cumsum(starts) - 1
        first = by[starts]
    held = _ArrowHeld(data.take(_pa_indices(rows[first])))
    return OrderedView(_spread_ranks(ranks, present), present, held=held, name=name)


def _pa_indices(positions: np.ndarray) -> Any:
    import pyarrow as pa
    return pa.array(positions.astype(np.int64, copy=False))


def _decimal_view(series: pd.Series, missing: np.ndarray, name: Any,
                  floats: Optional[np.ndarray] = None, numbers: Optional[DecimalNumbers] = None) -> OrderedView:
    """Decimals ordered by their exact integers at the column's one scale (`decimal_numbers`, read once from
    the cells, or ``numbers`` where the caller read them already), the first decimal of each distinct number
    held for the rules.  Where those cannot name every value (an infinity, more digits than int64 holds), by
    their floats (rounding keeps the order), distinct decimals with one float told apart by a sort of the
    distinct decimals themselves.  ``floats``: the float64 of the cells where the caller holds them already
    (NaN where missing)."""
    cells = series.to_numpy()
    if numbers is None:
        numbers = decimal_numbers(cells)
    if numbers is not None and np.array_equal(numbers.missing, missing):
        present = ~missing
        ranks, first = _integer_ranks(numbers.unscaled[present])
        return OrderedView(_spread_ranks(ranks, present), present,
                           held=_HeldCells(cells, np.flatnonzero(present)[first]), twin=numbers.floats, name=name)
    return _decimal_float_view(series, missing, name, floats)


def _decimal_float_view(series: pd.Series, missing: np.ndarray, name: Any,
                        floats: Optional[np.ndarray] = None) -> OrderedView:
    """Decimals ordered by their floats, distinct decimals with one float told apart by a sort of the distinct
    decimals themselves (see `_decimal_view`)."""
    cells = series.to_numpy()
    present = ~missing
    kept = cells[present]
    if floats is None:
        twin = np.full(len(cells), np.nan)
        twin[present] = kept.astype(np.float64)
    else:
        twin = np.array(floats, dtype=np.float64)
        twin[missing] = np.nan
    uniques, codes = np.unique(twin[present], return_inverse=True)
    first = np.empty(len(uniques), dtype=np.int64)
    first[codes[::-1]] = np.arange(len(codes) - 1, -1, -1)
    representatives = kept[first]  # the first decimal of each float
    # Only the cells after their float's first one can differ from it.
    later = np.ones(len(kept), dtype=bool)
    later[first] = False
    if bool(np.all(kept[later] == representatives[codes[later]])):
        return OrderedView(_spread_ranks(codes, present), present, held=representatives, twin=twin, name=name)
    codes, held = pd.factorize(pd.Series(kept, dtype=object), sort=True)
    return OrderedView(_spread_ranks(np.asarray(codes), present), present, held=np.asarray(held, dtype=object),
                       twin=twin, name=name)


def _integer_ranks(numbers: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The rank of each of ``numbers`` (int64 or uint64) among their distinct values, and the position of each
    distinct value's first row: ``np.unique``'s inverse and index, counted over the values' span where that is
    no wider than a few times their count (prices, amounts, days), which needs no sort, else from one radix
    sort (`vexo_lanthor.kernels.ranks`)."""
    if not len(numbers):
        return np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64)
    low, high = int(numbers.min()), int(numbers.max())
    if high - low > 4 * len(numbers) + 1024:
        return integer_ranks(numbers)
    offsets = numbers - low
    seen = np.zeros(high - low + 1, dtype=bool)
    seen[offsets] = True
    rank_of = np.cumsum(seen) - 1
    ranks = rank_of[offsets]
    first = np.empty(int(rank_of[-1]) + 1, dtype=np.int64)
    # Written from the last row to the first, so each value keeps its first row.
    first[ranks[::-1]] = np.arange(len(numbers) - 1, -1, -1)
    return ranks, first


def _view_through_plain(column: pd.Series, plain: Any, read: Optional[dict] = None) -> Optional[OrderedView]:
    """The view of a column of decimals or dates built from ``plain``, the caller's float64 or instants of its
    cells (see `vexo_lanthor._kinds.plain_kind`), and from ``read``, what `plain_kind` read of the cells
    (where the caller kept it), so the objects are not converted twice; None for any other column."""
    if not isinstance(plain, pd.Series) or column.dtype != object or len(plain) != len(column):
        return None
    kind = plain.dtype
    known = None if read is None else read.get("kind")
    if known == "decimal" and read.get("decimal numbers") is not None \
            and len(read["decimal numbers"].missing) == len(column):
        numbers = read["decimal numbers"]
        return _decimal_view(column, numbers.missing, column.name, numbers=numbers)
    if isinstance(kind, np.dtype) and kind == np.float64:
        if known != "decimal" and pd.api.types.infer_dtype(column.to_numpy(), skipna=True) != "decimal":
            return None
        floats = plain.to_numpy()
        # A decimal's float is NaN exactly where the decimal is missing (None, NA, NaN), as pandas reads it.
        return _decimal_view(column, np.isnan(floats), column.name, floats=floats)
    if isinstance(kind, pd.DatetimeTZDtype):
        # Instants with and without a zone in one column, read on one clock (UTC) by the caller: ordered so.
        if pd.api.types.infer_dtype(column.to_numpy(), skipna=True) != "datetime":
            return None
        view = ordered_view(plain, name=column.name)
        return view if np.array_equal(~missing_mask(column), view.present) else None
    if isinstance(kind, np.dtype) and kind.kind == "M":
        if known == "date":
            return _date_view(column, plain)
        if pd.api.types.infer_dtype(column.to_numpy(), skipna=True) != "date":
            return None
        view = ordered_view(plain, name=column.name)
        present = ~missing_mask(column)
        if not np.array_equal(present, view.present):
            return None
        # Midnights and dates are in one order: the rules name the dates themselves.
        view.held = np.asarray(pd.DatetimeIndex(view.held).date, dtype=object)
        view.integers = None
        return view
    return None


def _date_view(column: pd.Series, plain: pd.Series) -> OrderedView:
    """A column of dates ordered by their days, from ``plain``, the midnights `plain_kind` read them as (NaT
    exactly where a date is missing); the first date of each day is held for the rules."""
    instants = plain.to_numpy()
    present = ~np.isnat(instants)
    rows = np.flatnonzero(present)
    days = instants[rows].astype("datetime64[D]").view(np.int64)
    ranks, first = _integer_ranks(days)
    return OrderedView(_spread_ranks(ranks, present), present, held=_HeldCells(column.to_numpy(), rows[first]),
                       name=column.name)


def _date_cells_view(series: pd.Series, name: Any) -> Optional[OrderedView]:
    """A column of dates ordered by their days since 1970, read from the cells in one pass (`date_days`), the
    first date of each day held for the rules: the order a sort of the dates themselves gives, without
    comparing objects.  None where a cell is no date (a datetime among dates, another object)."""
    cells = series.to_numpy()
    read = date_days(cells)
    if read is None:
        return None
    days, missing = read
    present = ~missing
    rows = np.flatnonzero(present)
    ranks, first = _integer_ranks(days[rows])
    return OrderedView(_spread_ranks(ranks, present), present, held=_HeldCells(cells, rows[first]), name=name)


def ordered_columns(frame: pd.DataFrame, positions, other: Optional[pd.DataFrame] = None,
                    plain: Optional[pd.DataFrame] = None,
                    read: Optional[dict] = None) -> tuple[pd.DataFrame, dict[int, OrderedView]]:
    """``frame`` with each column at ``positions`` that is not float64 already replaced by its order (a new
    frame; the caller's is untouched), and the view of each replaced column by position.  ``plain``: the
    caller's `plain_kinds` of ``frame``, whose float64 of decimals and instants of dates the views reuse;
    ``read``: what `plain_kinds` read of those columns, by position (its ``read``).

    With ``other`` (a second table a tree compares with ``frame``, as the drift trees do), a column of the
    same name in both is ordered over both tables at once, so that one order holds in each; `ordered_like`
    gives ``other`` read through those views."""
    views: dict[int, OrderedView] = {}
    for position in positions:
        column = frame.iloc[:, position]
        label = frame.columns[position]
        twin = None
        if other is not None and label in other.columns and isinstance(other[label], pd.Series):
            twin = other[label]
        if isinstance(column.dtype, np.dtype) and column.dtype == np.float64 and (
                twin is None or (isinstance(twin.dtype, np.dtype) and twin.dtype == np.float64)):
            continue
        if twin is None:
            shared = None if plain is None or plain.shape != frame.shape else _view_through_plain(
                column, plain.iloc[:, position], None if read is None else read.get(position))
            views[position] = shared if shared is not None else ordered_view(column)
        else:
            joined = pd.concat([column.reset_index(drop=True), twin.reset_index(drop=True)], ignore_index=True)
            views[position] = ordered_view(joined, name=label)
    # Every float column a tree reads holds one zero: -0.0 beside 0.0 is 0.0 to every search and measure (numpy's
    # sorts and partitions may keep either, and the two print apart in a rule), at the cost of the column of 0.0.
    zeros = {position: found for position in range(frame.shape[1]) if position not in views
             for found in [_one_zero(frame.iloc[:, position])] if found is not None}
    if not views and not zeros:
        return frame, views
    n = len(frame)
    columns = {position: (pd.Series(views[position].order[:n], index=frame.index, copy=False) if position in views
                          else zeros.get(position, frame.iloc[:, position])) for position in range(frame.shape[1])}
    # Not copied into blocks: each column is its view's order or the caller's column as it is, so the new
    # frame costs no more than the orders themselves.
    out = pd.DataFrame(columns, index=frame.index, copy=False)
    out.columns = frame.columns
    return out, views


def holds_negative_zero(values: np.ndarray) -> bool:
    """Whether a float array holds -0.0 (beside 0.0 or not): equal to 0.0 everywhere, but a search that sorts,
    partitions or prints values may keep either, so the views read it as 0.0."""
    zeros = values == 0
    return bool(zeros.any() and np.signbit(values[zeros]).any())


def _one_zero(column: Any) -> Optional[pd.Series]:
    """A float column holding -0.0 as the same column holding 0.0 there (a new Series), else None."""
    if not isinstance(column, pd.Series) or not isinstance(column.dtype, np.dtype) or column.dtype.kind != "f":
        return None
    values = column.to_numpy()
    if not holds_negative_zero(values):
        return None
    return pd.Series(values + 0.0, index=column.index, name=column.name, copy=False)


def with_columns_replaced(frame: pd.DataFrame, replacement: Callable[[pd.Series], Optional[pd.Series]]) -> pd.DataFrame:
    """``frame`` with each column (by position, so that repeated labels stay apart) for which ``replacement``
    gives a Series holding that Series instead (a new frame; the caller's untouched), or ``frame`` itself where
    it gives None for every column."""
    replaced = {position: found for position in range(frame.shape[1])
                if (found := replacement(frame.iloc[:, position])) is not None}
    if not replaced:
        return frame
    out = frame.copy(deep=False)
    for position, found in replaced.items():
        out.isetitem(position, found)
    return out


def one_zero_frame(frame: Any) -> Any:
    """``frame`` with each float column holding -0.0 holding 0.0 there (a new frame; the caller's untouched), or
    ``frame`` itself where none does."""
    if not isinstance(frame, pd.DataFrame):
        return frame
    return with_columns_replaced(frame, _one_zero)


def ordered_like(frame: pd.DataFrame, other: Any, views: dict[int, OrderedView]) -> Any:
    """``other`` with each column named like a column of ``frame`` that ``views`` (from `ordered_columns` of
    ``frame`` with ``other``) ordered, read as the second part of that order, and each float column holding -0.0
    holding 0.0 (as `ordered_columns` reads ``frame``)."""
    if not isinstance(other, pd.DataFrame):
        return other
    other = one_zero_frame(other)
    if not views:
        return other
    out = other.copy(deep=False)
    n = len(frame)
    for position, view in views.items():
        label = frame.columns[position]
        if label in out.columns and isinstance(out[label], pd.Series) and len(view.order) == n + len(out):
            out[label] = pd.Series(view.order[n:], index=out.index, copy=False)
    return out


# ---------------------------------------------------------------------------------------------- candidates

def present_quantiles(order: np.ndarray, rows: np.ndarray, levels: np.ndarray) -> np.ndarray:
    """numpy's quantiles at ``levels`` of the present values (not NaN) of ``order`` at ``rows``; empty when
    none is present."""
    values = order[rows]
    values = values[~np.isnan(values)]
    if not len(values) or not len(levels):
        return np.zeros(0)
    from vexo_lanthor.kernels import sweep
    quantiles, _ = sweep.node_quantiles(values[None], np.arange(len(values), dtype=np.int64), levels)
    if np.isnan(quantiles[0]).any():
        return np.quantile(values, levels)
    return quantiles[0]


# ---------------------------------------------------------------------------------------------- arithmetic

def exact_sum(numbers: np.ndarray) -> int:
    """The sum of an int64 or uint64 array as a Python integer, in exact integers (no wrap, no float)."""
    if not len(numbers):
        return 0
    if numbers.dtype.kind not in "iu":
        return sum(int(v) for v in numbers.tolist())
    if numbers.dtype.kind == "u":
        words = numbers.astype(np.uint64, copy=False)
        high = (words >> np.uint64(32)).astype(np.int64)
        low = (words & np.uint64(0xFFFFFFFF)).astype(np.int64)
        return _chunked_sum(high) * 2**32 + _chunked_sum(low)
    words = numbers.astype(np.int64, copy=False)
    high = words >> 32  # arithmetic shift: floor division by 2**32, signed
    low = words & 0xFFFFFFFF
    return _chunked_sum(high) * 2**32 + _chunked_sum(low)


def _chunked_sum(parts: np.ndarray) -> int:
    # Each part is below 2**32 in magnitude: 2**30 of them sum within int64.
    return sum(int(parts[start:start + 2**30].sum()) for start in range(0, len(parts), 2**30))


def exact_spread(numbers: np.ndarray) -> int:
    """``max - min`` of an integer array as a Python integer (never wrapping)."""
    if not len(numbers):
        return 0
    return int(numbers.max()) - int(numbers.min())


def exact_float_offsets(values: Any) -> Optional[np.ndarray]:
    """An integer, instant or span column (numpy, nullable or Arrow) as float64 offsets from its smallest
    present value, each offset exact before its one rounding to float64 (NaN where missing); None for any
    other column.  A measure that is the same for a column and the column moved by a constant reads these:
    moving the column leaves them unchanged, where float64 of the values themselves would round them."""
    series = _unwrap(values)
    dtype = series.dtype
    kind = getattr(dtype, "kind", None)
    if isinstance(dtype, pd.CategoricalDtype):
        return None
    if kind in "iu":
        missing = missing_mask(series)
        numpy_dtype = getattr(dtype, "numpy_dtype", dtype)
        numbers = series.to_numpy(dtype=numpy_dtype, na_value=0) if missing.any() else series.to_numpy(
            dtype=numpy_dtype)
    else:
        numbers = _instant_integers(series)
        if numbers is None:
            return None
        missing = missing_mask(series)
    kept = numbers[~missing]
    if not len(kept):
        return np.full(len(numbers), np.nan)
    low = int(kept.min())
    offsets = (numbers.astype(np.uint64, copy=False) - np.uint64(low % 2**64)).astype(np.float64)
    if missing.any():
        offsets[missing] = np.nan
    return offsets


def _is_decimal_column(series: pd.Series) -> bool:
    return series.dtype == object and len(series) > 0 and pd.api.types.infer_dtype(
        series.to_numpy(), skipna=True) == "decimal"


def exact_decimal_offsets(values: Any) -> Optional[np.ndarray]:
    """A column of ``Decimal`` objects whose float64 cannot hold its numbers (at its one scale, an unscaled
    integer past 2**53, or more digits than int64 holds) as float64 offsets from its smallest present number,
    each offset exact before its one rounding (NaN where missing); None for any other column, and for decimals
    whose own floats hold them as a float twin would (those are read as the floats they are).  A spread, a
    correlation or a distance is the same for a column and the column moved by a constant: reading these, a
    money column of 10**17 and cents keeps its cents."""
    series = _unwrap(values)
    if arrow_decimal_words(series) is not None:
        # An Arrow decimal column as the numpy reader gives it: its decimals.
        series = pd.Series(series.array.__arrow_array__().to_pandas().to_numpy(dtype=object), dtype=object)
    if not _is_decimal_column(series):
        return None
    cells = series.to_numpy()
    numbers = decimal_numbers(cells)
    if not holds_decimals_past_float(cells, numbers):
        return None
    if numbers is not None:
        present = ~numbers.missing
        kept = numbers.unscaled[present]
        low = int(kept.min())
        whole = numbers.unscaled.astype(np.uint64, copy=False) - np.uint64(low % 2**64)
        offsets = np.full(len(cells), np.nan)
        if int(whole[present].max()) <= FLOAT_INTEGER_LIMIT and numbers.scale <= 22:
            # Integers and powers of ten float64 holds: one correctly rounded division.
            offsets[present] = whole[present].astype(np.float64) / float(10**numbers.scale)
        else:
            offsets[present] = [float(Decimal(int(each)).scaleb(-numbers.scale)) for each in whole[present].tolist()]
        return offsets
    # Past int64 at the column's scale: the offsets are worked out in decimals with every digit kept.
    present = [not is_missing(cell) and not cell.is_nan() for cell in cells]
    kept = [cell for cell, keep in zip(cells, present) if keep]
    low = min(kept)
    digits = max(cell.adjusted() for cell in kept) - min(cell.as_tuple().exponent for cell in kept) + 3
    with localcontext(Context(prec=max(28, digits))):
        return np.array([float(cell - low) if keep else np.nan for cell, keep in zip(cells, present)],
                        dtype=np.float64)


def holds_decimals_past_float(cells: np.ndarray, numbers: Any) -> bool:
    """Whether `exact_decimal_offsets` reads the ``Decimal`` cells ``cells`` (``numbers``: their
    `decimal_numbers`) as offsets: a present number past float64 at the column's one scale (an unscaled
    integer past 2**53, or more digits than int64 holds), every present number finite."""
    if numbers is not None:
        present = ~numbers.missing
        if not present.any():
            return False
        kept = numbers.unscaled[present]
        return max(abs(int(kept.min())), abs(int(kept.max()))) > FLOAT_INTEGER_LIMIT
    kept = [cell for cell in cells if not is_missing(cell) and not cell.is_nan()]
    return bool(kept) and all(cell.is_finite() for cell in kept)


def _decimal_cells(values: Any) -> Optional[np.ndarray]:
    """A sample of decimals as its cells, a float64 sample as the decimals of its floats (None where NaN);
    None for any other sample."""
    series = _unwrap(values)
    if arrow_decimal_words(series) is not None:
        return series.array.__arrow_array__().to_pandas().to_numpy(dtype=object)
    if _is_decimal_column(series):
        return series.to_numpy()
    if isinstance(series.dtype, np.dtype) and series.dtype.kind == "f":
        floats = series.to_numpy(dtype=np.float64)
        if not np.isfinite(floats[~np.isnan(floats)]).all():
            return None
        return np.array([None if math.isnan(each) else Decimal(each) for each in floats.tolist()], dtype=object)
    return None


def exact_decimal_pair(first: Any, second: Any) -> Optional[tuple[np.ndarray, np.ndarray]]:
    """Two samples of one column, one at least holding decimals float64 cannot hold, as float64 offsets from
    the smallest present number of both (see `exact_decimal_offsets`; a float sample read as the decimals its
    floats are); None where neither holds such decimals.  A spread, a correlation or a distance between the
    two is the same as between the samples themselves, the cents kept."""
    if not any(_is_decimal_column(_unwrap(sample)) or arrow_decimal_words(_unwrap(sample)) is not None
               for sample in (first, second)):
        return None
    cells = [_decimal_cells(sample) for sample in (first, second)]
    if cells[0] is None or cells[1] is None:
        return None
    joined = np.concatenate(cells)
    if not len(joined):
        return None
    offsets = exact_decimal_offsets(pd.Series(joined, dtype=object))
    if offsets is None:
        return None
    return offsets[:len(cells[0])], offsets[len(cells[0]):]
