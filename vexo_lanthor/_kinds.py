"""Columns read as the kind they stand for: a ``Decimal`` column as the float64 of its numbers (a missing
or NaN decimal as NaN), a column of ``datetime.date`` objects as the instants they name, an Arrow-backed
number or boolean column as its numpy twin (``Int64``/``Float64``/``boolean`` where it holds NA, whose
missing value reads as the Arrow one does), every other Arrow-backed column as the column pandas' numpy
reader gives for the same file (instants with their unit and zone, spans, dictionaries as categories,
dates and decimals as objects, which are then read as above), a time of day (an Arrow ``time32``/``time64`` or
``datetime.time`` objects) as the span since midnight it names, a period (pandas' ``Period``) as the instant it
starts at, and an Arrow text as the ``string`` kind
(whose missing cell is pandas' NA, as the Arrow one is): a column's answers must not depend on the back end
pandas read it with. A leaf module: the
datasets, the trees and the fingerprint comparison read user tables through `plain_kinds`.
"""

from __future__ import annotations

from decimal import Decimal
import warnings
from collections.abc import Hashable
from typing import Any, Optional

import numpy as np
import pandas as pd
import pyarrow as pa

from vexo_lanthor._missing import is_missing, missing_mask
from vexo_lanthor.kernels.dates import date_instants
from vexo_lanthor.kernels.decimals import decimal_numbers

__all__ = ["CATEGORY_SEARCH_LEVELS", "DISTINCT_RATIO_THRESHOLD", "MixedZonesWarning", "UnhashableValuesWarning",
           "arrow_decimal_words", "comparable_kinds", "counted_as_categories", "holds_object_booleans",
           "needs_plain_kind", "plain_kind", "plain_kinds"]

# Below this share of distinct values per row an ordered column is guessed categorical.
DISTINCT_RATIO_THRESHOLD = 0.001

# The most distinct values an ordered column guessed categorical may hold.  A tree's category search offers
# every level of a column as a candidate at every node, where the continuous search offers at most 99
# quantiles; past a thousand levels a rule naming one of them describes a sliver of the rows, and the search
# costs more than ten continuous columns.  At a thousand the bound leaves the share rule's answer unchanged
# up to a million rows (1,000 distinct values are 0.001 of them) and stops a date or code column from
# turning categorical only because the table grew past that.
CATEGORY_SEARCH_LEVELS = 1000


def counted_as_categories(distinct: int, rows: int, two_valued: bool = False) -> bool:
    """Whether an ordered column of ``rows`` rows holding ``distinct`` distinct values (a missing value counted
    as one) is guessed categorical: the one kind rule of both back ends.  It is when its present values take
    exactly two distinct values (``two_valued``, as `vexo_lanthor._two_valued.is_two_valued` reads a column)
    and some value repeats (a 0/1 label is a class whatever the rows, where the share rule alone would turn it
    categorical only past 2,000 rows; two rows of two numbers are no classes), or when it holds few values for
    its rows (a share below `DISTINCT_RATIO_THRESHOLD`) and no more than a category search can take
    (`CATEGORY_SEARCH_LEVELS`), whatever the rows; a table without rows has no categories."""
    if rows <= 0:
        return False
    if two_valued and distinct < rows:
        return True
    return distinct <= CATEGORY_SEARCH_LEVELS and distinct / rows < DISTINCT_RATIO_THRESHOLD


class UnhashableValuesWarning(UserWarning):
    """A column whose values have no hash (lists, dicts) read as the texts of its values."""


class MixedZonesWarning(UserWarning):
    """An object column of instants with and without a zone read as UTC instants."""


def holds_object_booleans(column: pd.Series) -> bool:
    """Whether ``column`` holds booleans as objects (a boolean column with missing cells, as CSV and SQL readers
    and Spark's ``toPandas`` give it): the nullable booleans it stands for, where `pd.to_numeric` would make
    them the numbers 0 and 1 and a measure of text would read them as labels."""
    return column.dtype == object and len(column) > 0 and pd.api.types.infer_dtype(column, skipna=True) == "boolean"


def _decimal_float(value) -> float:
    if not isinstance(value, Decimal):
        return np.nan  # None, pd.NA, NaN: infer_dtype already found every other cell a decimal
    return np.nan if value.is_nan() else float(value)


def _decimal_floats(cells: np.ndarray) -> np.ndarray:
    """The float64 of a column of decimals (NaN where missing or NaN): the present cells converted in one numpy
    pass (each by ``float`` as ``_decimal_float`` does), cell by cell where pandas cannot tell the missing ones
    (a signalling NaN)."""
    try:
        missing = np.asarray(pd.isna(cells), dtype=bool)
        values = np.full(len(cells), np.nan)
        values[~missing] = cells[~missing].astype(np.float64)
        return values
    except (ArithmeticError, TypeError, ValueError):
        return np.fromiter((_decimal_float(v) for v in cells), dtype=np.float64, count=len(cells))


def arrow_decimal_words(series: pd.Series) -> Optional[tuple[np.ndarray, np.ndarray, Any]]:
    """The unscaled integers of an Arrow ``decimal128`` column, read from its buffer as their little-endian
    halves: (low words as uint64, high words as int64, the values' Arrow array); None for any other column.
    One scale holds for every value, so the unscaled integers are in the values' order.  A missing row's
    words are whatever its slot holds."""
    dtype = series.dtype
    if not isinstance(dtype, pd.ArrowDtype) or not pa.types.is_decimal128(dtype.pyarrow_dtype):
        return None
    data = series.array._pa_array.combine_chunks()
    words = np.frombuffer(data.buffers()[1], dtype=np.uint64)
    words = words[2 * data.offset:2 * (data.offset + len(data))].reshape(-1, 2)
    return words[:, 0], words[:, 1].view(np.int64), data


def _arrow_decimal_floats(series: pd.Series) -> Optional[pd.Series]:
    """The float64 of an Arrow decimal column straight from its unscaled integers, where each float is the
    decimal's own float (the one ``float(Decimal)`` gives): every present unscaled integer within 2**53 and
    the scale's power of ten exact in float64, so the one division rounds once, correctly.  None otherwise
    (the caller reads the decimals themselves)."""
    read = arrow_decimal_words(series)
    if read is None:
        return None
    low, high, _ = read
    scale = series.dtype.pyarrow_dtype.scale
    if not 0 <= scale <= 22:
        return None
    numbers = low.view(np.int64)
    present = ~missing_mask(series)
    limit = 2**53
    fits = (high == (numbers >> 63)) & (numbers >= -limit) & (numbers <= limit)
    if not bool(np.all(fits | ~present)):
        return None
    floats = numbers.astype(np.float64) / float(10**scale)
    floats[~present] = np.nan
    return pd.Series(floats, index=series.index, name=series.name)


def _wide_nullable(series: pd.Series) -> Optional[pd.Series]:
    """A nullable integer narrower than 64 bits holding NA as ``Int64`` (the same integers): pandas fills
    the NA of a narrow one with int64's smallest value in its reductions (a median), which overflows it."""
    dtype = series.dtype
    if dtype.kind in "iu" and dtype.itemsize < 8 and series.isna().any():
        return series.astype("Int64")
    return series


def _unhashable_as_text(series: pd.Series, warn: bool) -> Optional[pd.Series]:
    """A column holding lists, dicts, sets or arrays as the texts of its values (None where None): no
    category, count or split can take a value without a hash, while its text is a category every measure,
    tree and condition reads alike. None where every value has a hash."""
    values = series.to_numpy()
    unhashable = [value for value in values if not isinstance(value, Hashable)]
    if not unhashable:
        return None
    if warn:
        from vexo_lanthor._ordering import plain  # a leaf module too

        kinds = ", ".join(sorted({type(value).__name__ for value in unhashable}))
        warnings.warn(f"Column '{plain(series.name)}' holds values without a hash ({kinds}): each is read as "
                      f"its text", UnhashableValuesWarning, stacklevel=3)
    return _as_text(series)


def _as_text(series: pd.Series) -> pd.Series:
    values = series.to_numpy()
    missing = missing_mask(values)
    text = np.array([None if gap else str(value) for value, gap in zip(values, missing)], dtype=object)
    return pd.Series(text, index=series.index, name=series.name, dtype=object)


def _one_clock(series: pd.Series, warn: bool) -> Optional[pd.Series]:
    """An object column of instants with and without zones (or in several zones) as UTC instants: no two
    of them compare otherwise. One without a zone is taken to be in UTC (said once where ``warn``)."""
    values = series.to_numpy()
    zones = {getattr(value, "tzinfo", None) is None for value in values if not is_missing(value)}
    if zones != {True, False}:
        zoned = {str(value.tzinfo) for value in values if not is_missing(value) and value.tzinfo is not None}
        if len(zoned) < 2:
            return None  # one clock already: pandas compares them
    elif warn:
        from vexo_lanthor._ordering import plain  # a leaf module too

        warnings.warn(f"Column '{plain(series.name)}' holds instants with and without a time zone: the ones "
                      f"without are read as UTC", MixedZonesWarning, stacklevel=3)
    try:
        instants = pd.to_datetime(values, utc=True)
    except (TypeError, ValueError):
        return None
    return pd.Series(instants, index=series.index, name=series.name)


def _times_of_day(series: pd.Series, times: Any) -> pd.Series:
    """Times of day (an Arrow ``time32``/``time64`` array of ``series``' cells) as the spans since midnight they
    name, in the times' own unit: ordered as the times are, compared with a condition's "05:30:00" as the time
    it names, and NaT where a time is missing."""
    if isinstance(times, pa.ChunkedArray):
        times = times.combine_chunks()
    unit = times.type.unit
    ticks = times.cast(pa.int32() if pa.types.is_time32(times.type) else pa.int64())
    ticks = ticks.cast(pa.int64()).fill_null(0).to_numpy(zero_copy_only=False).astype(np.int64)
    spans = ticks.astype(f"timedelta64[{unit}]")
    present = np.asarray(times.is_valid(), dtype=bool) if times.null_count else None
    if present is not None:
        spans[~present] = np.timedelta64("NaT", unit)
    return pd.Series(spans, index=series.index, name=series.name)


def plain_kind(series: pd.Series, warn: bool = False, read: Optional[dict] = None) -> Optional[pd.Series]:
    """``series`` as the kind it stands for (see the module docstring), or None where it is one already.
    ``warn``: say so once where a column's values are read as their texts.  ``read``: where given, what was
    read of the objects of the column is left there, so that a caller ordering the column next reads its cells
    no second time: ``read["kind"]`` ("decimal" or "date"), and for decimals (of objects, or of an Arrow column
    the fast path does not read) their exact numbers (``read["decimal numbers"]``, see
    `vexo_lanthor.kernels.decimals`; None where they cannot be had) and their cells (``read["decimal cells"]``,
    the column's own object array)."""
    dtype = series.dtype
    if dtype == object:
        if not len(series):
            return None
        cells = series.to_numpy()
        kind = pd.api.types.infer_dtype(cells, skipna=True)
        if kind == "decimal":
            numbers = decimal_numbers(cells)
            if read is not None:
                read["kind"], read["decimal numbers"], read["decimal cells"] = kind, numbers, cells
            floats = numbers.floats if numbers is not None else _decimal_floats(cells)
            return pd.Series(floats, index=series.index, name=series.name)
        if kind == "date":
            if read is not None:
                read["kind"] = kind
            instants = date_instants(cells)
            return pd.Series(pd.to_datetime(cells) if instants is None else instants, index=series.index,
                             name=series.name)
        if kind.startswith("mixed"):
            return _unhashable_as_text(series, warn)
        if kind == "bytes":
            # Rules name a bytes value by its text (b'..'), which a bytes cell never equals.
            return _as_text(series)
        if kind == "datetime":
            return _one_clock(series, warn)
        if kind == "time":
            return _times_of_day(series, pa.array(cells, type=pa.time64("us"), from_pandas=True))
        return None
    if isinstance(dtype, pd.PeriodDtype):
        # A period (a month, a quarter) as the instant it starts at: ordered and counted as the periods are.
        return pd.Series(series.dt.start_time, index=series.index, name=series.name)
    if isinstance(dtype, pd.SparseDtype):
        # Every check reads the dense values; a sparse array's fill value is no value of its own.
        return plain_kind(series.sparse.to_dense(), warn) or series.sparse.to_dense()
    if dtype == np.float16:
        # Every float16 is a float32; a threshold between two float16 values compared in float16 is
        # rounded onto one of them, and the rule then leaves out a row its segment holds.
        return series.astype(np.float32)
    if isinstance(dtype, pd.ArrowDtype) and dtype.kind in "iufb":
        twin = dtype.numpy_dtype
        if not series.isna().any():
            return series.astype(twin)
        name = twin.name
        nullable = "boolean" if dtype.kind == "b" else ("UInt" + name[4:] if name.startswith("uint")
                                                        else name.capitalize())
        return _wide_nullable(series.astype(nullable))
    if _nullable_integer(dtype):
        wide = _wide_nullable(series)
        return None if wide is series else wide
    if not isinstance(dtype, pd.ArrowDtype):
        return None
    floats = _arrow_decimal_floats(series)
    if floats is not None:
        return floats
    if pa.types.is_time(dtype.pyarrow_dtype):
        return _times_of_day(series, series.array.__arrow_array__())
    if pa.types.is_string(dtype.pyarrow_dtype) or pa.types.is_large_string(dtype.pyarrow_dtype):
        return series.astype(pd.StringDtype("python"))
    # What the numpy reader makes of the same Arrow data: one conversion for every other Arrow kind, so an
    # instant stays an instant (a bare "timestamp" type is no key of pandas' own nullable mapping).
    converted = series.array.__arrow_array__().to_pandas()
    twin = pd.Series(converted.array if isinstance(converted, pd.Series) else converted,
                     index=series.index, name=series.name)
    return plain_kind(twin, warn, read) if twin.dtype == object else twin


def needs_plain_kind(dtype: Any) -> bool:
    """Whether `plain_kind` may change a column of ``dtype`` (every other column is read as it is)."""
    return dtype == object or dtype == np.float16 or isinstance(dtype, (pd.ArrowDtype, pd.SparseDtype,
                                                                        pd.PeriodDtype)) \
        or _nullable_integer(dtype)


def _nullable_integer(dtype: Any) -> bool:
    return isinstance(dtype, pd.api.extensions.ExtensionDtype) and not isinstance(dtype, pd.ArrowDtype) \
        and dtype.kind in "iu"


def _nested_arrow(dtype: Any) -> bool:
    """Whether ``dtype`` is an Arrow kind whose values are lists, structs, maps or unions (no hash in Python)."""
    if not isinstance(dtype, pd.ArrowDtype):
        return False
    kind = dtype.pyarrow_dtype
    return pa.types.is_nested(kind) or pa.types.is_union(kind)


def _comparable_kind(series: pd.Series) -> Optional[pd.Series]:
    """``series`` with values without a hash read as their texts (said once, naming the column) and times of day
    as the spans since midnight they name; None where it is neither."""
    dtype = series.dtype
    if isinstance(dtype, pd.ArrowDtype) and pa.types.is_time(dtype.pyarrow_dtype):
        return _times_of_day(series, series.array.__arrow_array__())
    if _nested_arrow(dtype):
        converted = series.array.__arrow_array__().to_pandas()
        series = pd.Series(converted.array if isinstance(converted, pd.Series) else converted,
                           index=series.index, name=series.name)
    elif dtype != object or not len(series):
        return None
    cells = series.to_numpy()
    kind = pd.api.types.infer_dtype(cells, skipna=True)
    if kind == "time":
        return _times_of_day(series, pa.array(cells, type=pa.time64("us"), from_pandas=True))
    if not kind.startswith("mixed"):
        return None
    return _unhashable_as_text(series, True)


def _with_columns(frame: pd.DataFrame, replaced: dict) -> pd.DataFrame:
    """``frame`` with the columns at the positions of ``replaced`` replaced (labels may repeat); ``frame``
    itself when there are none."""
    if not replaced:
        return frame
    columns = [replaced.get(position, frame.iloc[:, position]) for position in range(frame.shape[1])]
    out = pd.concat(columns, axis=1, ignore_index=True)
    out.columns = frame.columns
    out.index = frame.index
    return out


def comparable_kinds(frame: Any) -> Any:
    """``frame`` with each column of values without a hash (Python lists, dicts, sets or arrays, Arrow lists,
    structs and maps) read as the texts of its values, with the one warning `plain_kinds` gives for it, and each
    column of times of day (``datetime.time`` objects, Arrow ``time32``/``time64``) as the spans since midnight
    they name; every other column as it is, and ``frame`` itself where no column changes.  For the trees that
    read the other kinds as they are: a category, count or split needs a hash and an order, and these are the
    kinds the other trees and the condition language read such columns as."""
    if not isinstance(frame, pd.DataFrame):
        return frame
    replaced = {}
    for position, dtype in enumerate(frame.dtypes):
        if dtype == object or isinstance(dtype, pd.ArrowDtype):
            twin = _comparable_kind(frame.iloc[:, position])
            if twin is not None:
                replaced[position] = twin
    return _with_columns(frame, replaced)


def plain_kinds(frame: Any, read: Optional[dict] = None) -> Any:
    """``frame`` with each column `plain_kind` changes replaced (by position: labels may repeat); ``frame``
    itself when none changes, and anything that is not a frame as it is.  ``read``: where given, what
    `plain_kind` read of each column of decimals or dates is left there by position."""
    if not isinstance(frame, pd.DataFrame):
        return frame
    replaced = {}
    for position, dtype in enumerate(frame.dtypes):
        if needs_plain_kind(dtype):
            found: Optional[dict] = {} if read is not None else None
            twin = plain_kind(frame.iloc[:, position], warn=True, read=found)
            if found:
                read[position] = found
            if twin is not None:
                replaced[position] = twin
    return _with_columns(frame, replaced)
