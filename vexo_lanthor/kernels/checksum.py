"""Order-independent checksum of a pandas table: native MD5 sum over the row texts.

``frame_checksum`` is what ``hash_pandas_df`` of ``vexo_lanthor.core.datasets.utils``
computes: every row becomes the ``str`` of its values joined by "|", exactly as a
row-wise ``DataFrame.apply`` presents them, and the MD5 values of those texts
are added modulo 2**128.  ``frame_checksum_reference`` is that definition
itself; ``column_renderings`` decides, once per block of same-typed columns and
in one place, how the reference would render each cell, and any dtype mix it
does not know goes to the reference.
"""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from hashlib import md5
from typing import Any, Iterable

import numpy as np
import pandas as pd

# pandas' own rule for the dtype in which DataFrame.apply(axis=1) hands over a
# row (the frame's "interleaved" dtype).  Internal module, stable across pandas 2.x.
from pandas.core.dtypes.cast import find_common_type

from vexo_lanthor import _native

_kernel = _native.checksum

MASK_128 = (1 << 128) - 1

# Nullable dtypes whose cells are a numpy value plus a missing flag ("<NA>").
_MASKED_DTYPES = frozenset(
    ["Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64", "Float32", "Float64", "boolean"]
)


def row_hash(values: Iterable[Any]) -> int:
    """MD5 of the values' texts joined by "|", read as a 128-bit big-endian number."""
    text = "|".join(str(value) for value in values)
    return int(md5(text.encode("utf-8")).hexdigest(), 16)


def frame_checksum_reference(df: pd.DataFrame) -> int:
    """Sum modulo 2**128 of the row hashes, each row as ``DataFrame.apply(axis=1)`` presents it."""
    if len(df) == 0:
        return 0
    blocks = _column_blocks(df)
    if _missing_category_in_whole_number_rows(_row_type(blocks), blocks):
        # pandas would cast the missing category to the integer row type (a
        # garbage number, or "cannot convert float NaN to integer" when the
        # first row holds it): every cell keeps its own value instead.
        df = df.astype(object)
    hashes = df.apply(lambda row: row_hash(row.to_list()), axis=1)
    # Row hashes need 128 bits: add them as Python integers, never in a fixed-width dtype.
    return sum(int(h) for h in hashes) & MASK_128


# Text cells are rendered and encoded a block of rows at a time, so a column
# of long texts costs the frame plus a block or two of texts, not a second
# and third copy of the column.  A block has this many rows, enough for the
# kernel to keep its threads busy ...
ROWS_PER_BLOCK = 1 << 16
# ... unless it would hold more text cells than this ...
TEXT_CELLS_PER_BLOCK = 1 << 20
# ... but never fewer rows than the kernel spreads across its threads.
MIN_ROWS_PER_BLOCK = 1 << 14
# Below this many rows a categorical or timezone-aware column is printed
# cell by cell: finding its distinct values would cost more.
FEW_ROWS = 256
# Rows of many text cells go to the reference.  str costs both paths the same
# per text cell and the native path adds the encoding, which the reference's
# per-row overhead (a Series per row) stops hiding once a row holds a few
# dozen such cells; any other cell saves the native path about as much as
# ten text cells cost it.
TEXT_COLUMNS_FOR_FREE = 32
OTHER_CELL_WORTH = 10


def frame_checksum(df: pd.DataFrame) -> int:
    """Same contract as :func:`frame_checksum_reference`, computed natively where the dtypes allow."""
    rows = len(df)
    if rows == 0:
        return 0
    blocks = _column_blocks(df)
    text_columns = sum(len(positions) for positions, values in blocks if _printed_cell_by_cell(values))
    other_columns = df.shape[1] - text_columns
    renderings = None
    if text_columns <= TEXT_COLUMNS_FOR_FREE + OTHER_CELL_WORTH * other_columns:
        renderings = _renderings(blocks, df.shape[1])
    if renderings is None:
        return frame_checksum_reference(df)
    renderings = _cells_together(renderings)
    cell_columns = sum(len(r.positions) for r in renderings if r.cells is not None)
    step = rows
    if cell_columns:
        step = max(MIN_ROWS_PER_BLOCK, min(ROWS_PER_BLOCK, TEXT_CELLS_PER_BLOCK // cell_columns))
    starts = range(0, rows, step)
    if len(starts) == 1:
        return _as_number(_hasher(renderings, 0, rows).total())
    # Row hashes add up, so row blocks are hashed one after the other: the
    # kernel hashes one block (without the GIL) while the next is encoded.
    total = 0
    with ThreadPoolExecutor(max_workers=1) as kernel_thread:
        running = None
        for lo in starts:
            hasher = _hasher(renderings, lo, min(rows, lo + step))
            if running is not None:
                total += _as_number(running.result())
            running = kernel_thread.submit(hasher.total)
            del hasher
        total += _as_number(running.result())
    return total & MASK_128


def _hasher(renderings: list[ColumnRendering], lo: int, hi: int):
    hasher = _kernel.RowHasher(hi - lo)
    for rendering in renderings:
        rendering.add_to(hasher, lo, hi)
    return hasher


def _as_number(halves: tuple[int, int]) -> int:
    high, low = halves
    return (high << 64) | low


@dataclass
class ColumnRendering:
    """Columns of one form in the way the kernel renders them: numbers in C++, anything else as text.

    ``positions`` are the columns' places in the table; arrays hold one row per
    column, shaped (columns, rows).
    """

    kind: str  # "float", "int", "uint", "bool", "time", "duration" or "text"
    positions: np.ndarray
    values: np.ndarray | None = None
    missing: np.ndarray | None = None  # uint8, 1 where the cell is pandas' NA ("<NA>")
    # Text, either cells whose str is the text, rendered a block of rows at a
    # time, or distinct texts rendered once, with each cell's code into them.
    cells: np.ndarray | None = None
    text: bytes = b""
    offsets: np.ndarray | None = None
    codes: np.ndarray | None = None
    # Times and durations: units per second, and a time zone's minutes east of UTC per cell.
    step: int = 1
    zone: np.ndarray | None = None

    def add_to(self, hasher, lo: int, hi: int) -> None:
        """Hand rows [lo, hi) of these columns to ``hasher``."""
        if self.kind == "time":
            zone = None if self.zone is None else _rows(self.zone, lo, hi)
            hasher.add_time(_rows(self.values, lo, hi), self.step, zone, self.positions)
        elif self.kind == "duration":
            hasher.add_duration(_rows(self.values, lo, hi), self.step, self.positions)
        elif self.cells is not None:
            text, offsets = _encoded(list(map(str, self.cells[:, lo:hi].ravel())))
            hasher.add_text(text, offsets, None, self.positions)
        elif self.kind == "text":
            hasher.add_text(self.text, self.offsets, _rows(self.codes, lo, hi), self.positions)
        else:
            missing = None if self.missing is None else _rows(self.missing, lo, hi)
            getattr(hasher, f"add_{self.kind}")(_rows(self.values, lo, hi), missing, self.positions)


def _rows(array: np.ndarray, lo: int, hi: int) -> np.ndarray:
    return np.ascontiguousarray(array[:, lo:hi])


def column_renderings(df: pd.DataFrame) -> list[ColumnRendering] | None:
    """How the reference renders the columns of ``df``; None for a dtype mix left to the reference.

    The reference sees each row in the frame's common dtype (pandas' rule):
    - a numpy number type: every value converted to it (ints beside floats give
      "3.0", uint64 beside int64 gives floats, float16 beside int16 float32);
    - a nullable number type (Int64 beside float64 gives Float64): every value
      converted, NaN becoming "<NA>";
    - object (no common type), or every column of one and the same dtype: each
      value keeps its own type (3 beside a text stays "3", True stays "True").
    A categorical joins the common type through its categories' dtype; with a
    missing value in a whole-number or boolean common type each value keeps
    its own type too ("nan" for the missing one), as in the reference.
    Columns of one numpy dtype are taken together, as pandas stores them.
    """
    return _renderings(_column_blocks(df), df.shape[1])


def _renderings(blocks: list[tuple[np.ndarray, Any]], columns: int) -> list[ColumnRendering] | None:
    if not blocks:
        return []
    common = _row_type(blocks)
    if common is None:
        return None

    renderings: list[ColumnRendering | None]
    if _missing_category_in_whole_number_rows(common, blocks):
        renderings = [_own_rendering(positions, values) for positions, values in blocks]
    elif isinstance(common, np.dtype) and _is_plain_number(common):
        renderings = [_converted_numbers(positions, values, common) for positions, values in blocks]
    elif _is_masked(common):
        # With several columns pandas rebuilds each row from its cells, and that
        # turns a NaN held as a value (0/0 in a Float64 column) into "<NA>"; a
        # lone column hands over its own array, NaN and all.
        nan_is_missing = columns > 1
        renderings = [_converted_masked(positions, values, common, nan_is_missing) for positions, values in blocks]
    elif common == np.dtype(object) or all(values.dtype == common for _, values in blocks):
        renderings = [_own_rendering(positions, values) for positions, values in blocks]
    else:
        return None
    if any(rendering is None for rendering in renderings):
        return None
    return renderings


def _cells_together(renderings: list[ColumnRendering]) -> list[ColumnRendering]:
    """The columns printed cell by cell joined into one rendering: each block of rows is encoded in one go."""
    cells = [r for r in renderings if r.cells is not None]
    if len(cells) < 2:
        return renderings
    together = ColumnRendering(
        "text", np.concatenate([r.positions for r in cells]), cells=np.concatenate([r.cells for r in cells])
    )
    return [r for r in renderings if r.cells is None] + [together]


def _printed_cell_by_cell(values: Any) -> bool:
    """Whether a block's cells are text only ``str`` can make (object and string columns)."""
    return values.dtype == np.dtype(object) or isinstance(values.dtype, pd.StringDtype)


def _column_blocks(df: pd.DataFrame) -> list[tuple[np.ndarray, Any]]:
    """The columns as pandas stores them: (table positions, values) per block.

    A block of numpy columns of one dtype comes as one (columns, rows) array, so
    a wide table is read in a few steps, not column by column; any other block
    is an extension array of one column, or of a few of one dtype (2-D).
    """
    # pandas' block manager is internal but stable across 2.x: its blocks hold
    # the columns of one dtype side by side, as one to_numpy call takes them.
    by_dtype: dict[np.dtype, list[tuple[np.ndarray, np.ndarray]]] = {}
    blocks: list[tuple[np.ndarray, Any]] = []
    for block in df._mgr.blocks:
        positions = np.asarray(block.mgr_locs.as_array, dtype=np.int64)
        if isinstance(block.values, np.ndarray):
            by_dtype.setdefault(block.values.dtype, []).append((positions, block.values))
        else:
            blocks.append((positions, block.values))
    # A table built column by column keeps a block per column until pandas
    # consolidates it: join those of one dtype here.
    for parts in by_dtype.values():
        if len(parts) == 1:
            blocks.append(parts[0])
        else:
            blocks.append((np.concatenate([p for p, _ in parts]), np.concatenate([v for _, v in parts])))
    return blocks


def _row_type(blocks: list[tuple[np.ndarray, Any]]) -> Any | None:
    """The dtype in which pandas hands over a row of these columns; None where pandas has none."""
    try:
        return find_common_type(list({values.dtype: None for _, values in blocks}))
    except (TypeError, ValueError):
        return None


def _missing_category_in_whole_number_rows(common: Any, blocks: list[tuple[np.ndarray, Any]]) -> bool:
    """Whether a missing category would be cast to a whole-number or boolean row type.

    No such type holds a missing value: pandas makes it a garbage integer,
    True, or fails; both paths render these rows with each cell's own value.
    """
    return (
        isinstance(common, np.dtype)
        and common.kind in "biu"
        and any(isinstance(values, pd.Categorical) and (values.codes < 0).any() for _, values in blocks)
    )


def _is_plain_number(dtype: Any) -> bool:
    return isinstance(dtype, np.dtype) and dtype.kind in "biuf" and dtype.itemsize <= 8


def _is_masked(dtype: Any) -> bool:
    return isinstance(dtype, pd.api.extensions.ExtensionDtype) and dtype.name in _MASKED_DTYPES


def _as_block(values: np.ndarray) -> np.ndarray:
    return values.reshape(1, -1) if values.ndim == 1 else values


def _converted_numbers(positions: np.ndarray, values: Any, common: np.dtype) -> ColumnRendering | None:
    """Columns cast to the common numpy type, as pandas interleaves them."""
    if isinstance(values, np.ndarray) and _is_plain_number(values.dtype):
        return _numbers(positions, values.astype(common, copy=False))
    if isinstance(values, pd.Categorical):
        # A missing category never gets here (a whole-number or boolean row
        # type keeps the cells' own values), and becomes NaN in a float one.
        return _numbers(positions, np.asarray(values, dtype=common))
    return None


def _converted_masked(positions: np.ndarray, values: Any, common, nan_is_missing: bool) -> ColumnRendering | None:
    """Columns cast to the common nullable type: their numbers, and "<NA>" where missing."""
    numpy_dtype = common.numpy_dtype
    if isinstance(values, np.ndarray) and _is_plain_number(values.dtype):
        converted = values.astype(numpy_dtype)
        rendering = _numbers(positions, converted)
        if numpy_dtype.kind == "f":
            # Cast to a nullable float type, a NaN becomes missing.
            rendering.missing = np.ascontiguousarray(np.isnan(_as_block(converted))).view(np.uint8)
        return rendering
    if _is_masked(values.dtype):
        return _masked_numbers(positions, values.astype(common), nan_is_missing)
    return None


def _numbers(positions: np.ndarray, values: np.ndarray) -> ColumnRendering:
    values = _as_block(values)
    kind = values.dtype.kind
    if kind == "f":
        # float16 and float32 print with the digits of their widening to double.
        return ColumnRendering("float", positions, np.ascontiguousarray(values, dtype=np.float64))
    if kind == "i":
        return ColumnRendering("int", positions, np.ascontiguousarray(values, dtype=np.int64))
    if kind == "u":
        return ColumnRendering("uint", positions, np.ascontiguousarray(values, dtype=np.uint64))
    return ColumnRendering("bool", positions, np.ascontiguousarray(values, dtype=np.bool_).view(np.uint8))


def _masked_numbers(positions: np.ndarray, array, nan_is_missing: bool = False) -> ColumnRendering:
    """A nullable array: its numpy values, and "<NA>" where it is missing (or NaN, if asked)."""
    # The values under the mask are whatever pandas left there: the kernel
    # prints "<NA>" for those cells without reading them.
    values, missing = array._data, array._mask
    if nan_is_missing and values.dtype.kind == "f":
        missing = missing | np.isnan(values)
    rendering = _numbers(positions, values)
    rendering.missing = np.ascontiguousarray(_as_block(missing)).view(np.uint8)
    return rendering


def _own_rendering(positions: np.ndarray, values: Any) -> ColumnRendering | None:
    """Columns whose values keep their own type, as their object conversion gives them."""
    dtype = values.dtype
    if isinstance(values, np.ndarray):
        if _is_plain_number(dtype):
            return _numbers(positions, values)
        if dtype == np.dtype(object):
            # Every cell through str: 1, 1.0 and True, or None, NaN and NaT, are
            # equal as values yet print differently; only texts are taken as keys.
            return _distinct_texts(positions, _as_block(values)) or ColumnRendering(
                "text", positions, cells=_as_block(values))
        if dtype.kind in "mM":
            # Times print as str gives them ("2020-01-02 00:00:00" at midnight),
            # natively, or else one rendering per distinct instant.
            times = pd.array(np.ascontiguousarray(values).ravel())
            return _times(positions, times) or _texts_by_key(positions, times, len(positions))
        return None
    rendering: ColumnRendering | None = None
    if _is_masked(dtype):
        rendering = _masked_numbers(positions, values)
    elif isinstance(dtype, pd.StringDtype):
        cells = _as_block(np.asarray(values.astype(object)))
        rendering = _distinct_texts(positions, cells) or ColumnRendering("text", positions, cells=cells)
    elif isinstance(values, (pd.arrays.DatetimeArray, pd.arrays.TimedeltaArray)) and (
            rendering := _times(positions, values.ravel())) is not None:
        pass
    elif isinstance(dtype, pd.CategoricalDtype) or isinstance(
        values, (pd.arrays.DatetimeArray, pd.arrays.TimedeltaArray)
    ):
        if values.shape[-1] < FEW_ROWS:
            # Finding the distinct values costs more than printing a few cells.
            rendering = ColumnRendering("text", positions, cells=_as_block(np.asarray(values.astype(object))))
        elif isinstance(dtype, pd.CategoricalDtype):
            # Cells of one category are one and the same object: render each once.
            rendering = _texts_by_key(positions, values, 1, values.codes)
        else:
            rendering = _texts_by_key(positions, values.ravel(), len(positions))
    return rendering


_UNIT_STEPS = {"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}
# The instants whose years str prints with four digits (0001-01-01 to 9999-12-31 23:59:59), in seconds.
_FIRST_SECOND, _LAST_SECOND = -62_135_596_800, 253_402_300_799


def _times(positions: np.ndarray, times) -> ColumnRendering | None:
    """Columns of times or durations (one after the other in ``times``, a one-dimensional
    DatetimeArray or TimedeltaArray) as the kernel renders them; None for what is left to str:
    a unit it does not know, a year outside 1-9999, a zone offset that is not whole minutes."""
    step = _UNIT_STEPS.get(getattr(times, "unit", None))
    if step is None or times.ndim != 1:
        return None
    shape = (len(positions), -1)
    if isinstance(times, pd.arrays.TimedeltaArray):
        return ColumnRendering("duration", positions, np.ascontiguousarray(times.asi8).reshape(shape), step=step)
    missing = np.asarray(times.isna())
    wall = times if times.tz is None else times.tz_localize(None)
    ticks = np.ascontiguousarray(wall.asi8)
    present = ticks[~missing]
    if len(present) and (np.floor_divide(present.min(), step) < _FIRST_SECOND
                         or np.floor_divide(present.max(), step) > _LAST_SECOND):
        return None
    zone = None
    if times.tz is not None:
        # The zone's offset of each instant: its wall time less its UTC time.
        offsets = np.where(missing, 0, ticks - times.asi8)
        if (offsets % (60 * step)).any():
            return None
        zone = np.ascontiguousarray(offsets // (60 * step)).reshape(shape)
    return ColumnRendering("time", positions, ticks.reshape(shape), step=step, zone=zone)


# A column of texts is rendered by its distinct values when a sample of this many rows ...
_SAMPLED_ROWS = 1024
# ... holds at most this share of distinct texts (else, nearly all distinct, cell by cell).
_DISTINCT_SHARE = 0.5


def _distinct_texts(positions: np.ndarray, cells: np.ndarray) -> ColumnRendering | None:
    """Object columns (shaped (columns, rows)) of texts and missing values, each distinct text
    rendered once; None where they hold anything else, or few repeated texts.

    Only cells whose type is exactly ``str`` are grouped by value: a ``str``
    subclass (a ``(str, Enum)`` member) equals the plain text of its value yet
    may print otherwise, and a missing value (None, NaN, NA, a decimal NaN) prints
    as its own str; each of those is rendered as itself, once per object.
    """
    if cells.shape[-1] < FEW_ROWS:
        return None
    flat = cells.ravel()
    rendering = _distinct_objects(positions, cells.shape, flat)
    if rendering is not None:
        return rendering
    kinds = np.empty(len(flat), dtype=np.uint8)
    plain_count = _kernel.text_kinds(flat, kinds)
    step = max(1, len(flat) // _SAMPLED_ROWS)
    if _distinct_in(flat[::step], kinds[::step]) > _DISTINCT_SHARE * len(flat[::step]):
        return None
    if plain_count == len(flat):
        codes, uniques = pd.factorize(flat)
        return _coded_texts(positions, cells.shape, codes, list(uniques))
    plain = kinds == _PLAIN_TEXT
    codes = np.empty(len(flat), dtype=np.int64)
    codes[plain], uniques = pd.factorize(flat[plain])
    texts = list(uniques)
    nan = kinds == _FLOAT_NAN
    if nan.any():
        codes[nan] = len(texts)
        texts.append("nan")
    own = np.flatnonzero(kinds == _OTHER_OBJECT)
    if len(own):
        # Mostly a few objects (None, pd.NA, enum members) repeated: each object is printed once.
        others = flat[own]
        own_codes = np.empty(len(others), dtype=np.int64)
        firsts = _kernel.identity_codes(others, own_codes, len(others))
        objects = others[np.asarray(firsts, dtype=np.intp)]
        if not all(map(_text_or_missing, objects)):
            return None
        object_codes, own_texts = pd.factorize(np.array([str(item) for item in objects], dtype=object))
        codes[own] = object_codes[own_codes] + len(texts)
        texts += list(own_texts)
    return _coded_texts(positions, cells.shape, codes, texts)


# Cell kinds of ``text_kinds``: a str, a float NaN, any other object.
_PLAIN_TEXT, _FLOAT_NAN, _OTHER_OBJECT = 0, 1, 2


def _distinct_in(sample: np.ndarray, kinds: np.ndarray) -> int:
    """How many texts the sample's cells print as, at most: plain texts by value, other objects by identity."""
    plain = pd.unique(sample[kinds == _PLAIN_TEXT])
    others = {id(item) for item in sample[kinds == _OTHER_OBJECT]}
    return len(plain) + bool((kinds == _FLOAT_NAN).any()) + len(others)


def _text_or_missing(item: Any) -> bool:
    """Whether ``item`` is a text (of any str type) or a missing value."""
    if isinstance(item, str):
        return True
    try:
        return pd.api.types.is_scalar(item) and bool(pd.isna(item))
    except ArithmeticError:
        # pandas' check signals on a signalling decimal NaN, a missing value like a quiet one.
        return True


def _coded_texts(positions: np.ndarray, shape: tuple[int, ...], codes: np.ndarray, texts: list[str]) -> ColumnRendering:
    text, offsets = _encoded(texts)
    return ColumnRendering("text", positions, text=text, offsets=offsets,
                           codes=codes.astype(np.int64, copy=False).reshape(shape))


def _distinct_objects(positions: np.ndarray, shape: tuple[int, ...], flat: np.ndarray) -> ColumnRendering | None:
    """Cells that are mostly a few objects repeated (the same text object in many rows, None, pd.NA),
    each object printed once; None unless every one of them is a text or a missing value.

    One and the same object prints alike wherever it stands, so cells are told
    apart by identity, without comparing texts.
    """
    # A sample first, as for texts compared by value: mostly distinct objects are not coded at all.
    sample = flat[:: max(1, len(flat) // _SAMPLED_ROWS)]
    limit = int(_DISTINCT_SHARE * len(sample))
    if _kernel.identity_codes(sample, np.empty(len(sample), dtype=np.int64), limit) is None:
        return None
    codes = np.empty(len(flat), dtype=np.int64)
    firsts = _kernel.identity_codes(flat, codes, int(_DISTINCT_SHARE * len(flat)))
    if firsts is None:
        return None
    objects = flat[np.asarray(firsts, dtype=np.intp)]
    if not all(map(_text_or_missing, objects)):
        return None
    return _coded_texts(positions, shape, codes, [str(item) for item in objects])


def _texts_by_key(positions: np.ndarray, cells, columns: int, keys: np.ndarray | None = None) -> ColumnRendering:
    """Text columns whose cells with equal keys print alike; each key is rendered once.

    ``cells`` holds the columns one after the other; the key of a time is its
    integer value.
    """
    codes, uniques = pd.factorize(cells.asi8 if keys is None else keys)
    some_position = np.empty(len(uniques), dtype=np.intp)
    some_position[codes] = np.arange(len(codes))
    text, offsets = _encoded([str(value) for value in cells[some_position].astype(object)])
    return ColumnRendering(
        "text", positions, text=text, offsets=offsets, codes=codes.astype(np.int64).reshape(columns, -1)
    )


def _encoded(texts: list[str]) -> tuple[bytes, np.ndarray]:
    """The texts' UTF-8 bytes one after the other, and where each starts and ends."""
    offsets = np.zeros(len(texts) + 1, dtype=np.int64)
    # str.isascii reads a flag: testing every cell costs next to nothing.
    if all(map(str.isascii, texts)):
        # One byte per character, so joining them with NUL between them
        # encodes them all in one go, and where the NULs fall gives their
        # lengths.  A text holding a NUL of its own shows in the count.
        joined = "\0".join(texts).encode("ascii")
        ends = np.flatnonzero(np.frombuffer(joined, dtype=np.uint8) == 0)
        if len(ends) == len(texts) - 1:
            # The separators' places less the separators before them are the ends.
            offsets[1:-1] = ends - np.arange(len(ends))
            offsets[-1] = len(joined) - len(ends)
            return joined.replace(b"\0", b""), offsets
        del joined, ends
    # Text by text, so that no copy of a whole block of wide characters is
    # made; strict UTF-8, as the reference: a lone surrogate raises
    # UnicodeEncodeError.
    encoded = [item.encode("utf-8") for item in texts]
    np.cumsum(np.fromiter(map(len, encoded), dtype=np.int64, count=len(encoded)), out=offsets[1:])
    return b"".join(encoded), offsets
