"""Order-independent checksum of a pandas table: native MD5 sum over the row texts.

``frame_checksum`` is what ``hash_pandas_df`` of ``vexo_lanthor.core.datasets.utils``
computes: every row becomes the ``str`` of its values joined by "|", exactly as a
row-wise ``DataFrame.apply`` presents them, and the MD5 values of those texts
are added modulo 2**128.  ``frame_checksum_reference`` is that definition
itself; ``column_renderings`` decides, once per column and in one place, how
the reference would render each cell, and any dtype mix it does not know goes
to the reference.
"""

from __future__ import annotations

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
    hashes = df.apply(lambda row: row_hash(row.to_list()), axis=1)
    # Row hashes need 128 bits: add them as Python integers, never in a fixed-width dtype.
    return sum(int(h) for h in hashes) & MASK_128


def frame_checksum(df: pd.DataFrame) -> int:
    """Same contract as :func:`frame_checksum_reference`, computed natively where the dtypes allow."""
    if len(df) == 0:
        return 0
    renderings = column_renderings(df)
    if renderings is None:
        return frame_checksum_reference(df)
    hasher = _kernel.RowHasher(len(df))
    for rendering in renderings:
        rendering.add_to(hasher)
    high, low = hasher.total()
    return (high << 64) | low


@dataclass
class ColumnRendering:
    """One column in the form the kernel renders: numbers in C++, anything else as ready-made text."""

    kind: str  # "float", "int", "uint", "bool" or "text"
    values: np.ndarray | None = None
    missing: np.ndarray | None = None  # uint8, 1 where the cell is pandas' NA ("<NA>")
    text: bytes = b""
    offsets: np.ndarray | None = None
    codes: np.ndarray | None = None

    def add_to(self, hasher) -> None:
        if self.kind == "text":
            hasher.add_text(self.text, self.offsets, self.codes)
        else:
            getattr(hasher, f"add_{self.kind}")(self.values, self.missing)


def column_renderings(df: pd.DataFrame) -> list[ColumnRendering] | None:
    """How the reference renders each column of ``df``; None for a dtype mix left to the reference.

    The reference sees each row in the frame's common dtype (pandas' rule):
    - a numpy number type: every value converted to it (ints beside floats give
      "3.0", uint64 beside int64 gives floats, float16 beside int16 float32);
    - a nullable number type (Int64 beside float64 gives Float64): every value
      converted, NaN becoming "<NA>";
    - object (no common type), or every column of one and the same dtype: each
      value keeps its own type (3 beside a text stays "3", True stays "True").
    A categorical joins the common type through its categories' dtype.
    """
    columns = [df.iloc[:, j] for j in range(df.shape[1])]
    if not columns:
        return []
    try:
        common = find_common_type([column.dtype for column in columns])
    except (TypeError, ValueError):
        return None

    if isinstance(common, np.dtype) and _is_plain_number(common):
        converted = [_numpy_values_as(column, common) for column in columns]
        if any(values is None for values in converted):
            return None
        return [_numbers(values) for values in converted]

    if _is_masked(common):
        if not all(_is_plain_number(c.dtype) or _is_masked(c.dtype) for c in columns):
            return None
        # With several columns pandas rebuilds each row from its cells, and that
        # turns a NaN held as a value (0/0 in a Float64 column) into "<NA>"; a
        # lone column hands over its own array, NaN and all.
        nan_is_missing = len(columns) > 1
        return [_masked_numbers(column.astype(common).array, nan_is_missing) for column in columns]

    if common == np.dtype(object) or all(column.dtype == common for column in columns):
        renderings = [_own_rendering(column) for column in columns]
        if any(rendering is None for rendering in renderings):
            return None
        return renderings
    return None


def _is_plain_number(dtype: Any) -> bool:
    return isinstance(dtype, np.dtype) and dtype.kind in "biuf" and dtype.itemsize <= 8


def _is_masked(dtype: Any) -> bool:
    return isinstance(dtype, pd.api.extensions.ExtensionDtype) and dtype.name in _MASKED_DTYPES


def _numpy_values_as(column: pd.Series, common: np.dtype) -> np.ndarray | None:
    """The column's values cast to the common numpy type, as pandas interleaves them."""
    if _is_plain_number(column.dtype):
        return column.to_numpy().astype(common)
    if isinstance(column.dtype, pd.CategoricalDtype):
        # A missing category becomes NaN, which only a float type holds; pandas
        # casts it to a garbage integer otherwise, so leave that to the reference.
        if common.kind != "f" and (column.cat.codes.to_numpy() < 0).any():
            return None
        return np.asarray(column.array, dtype=common)
    return None


def _numbers(values: np.ndarray) -> ColumnRendering:
    kind = values.dtype.kind
    if kind == "f":
        # float16 and float32 print with the digits of their widening to double.
        return ColumnRendering("float", np.ascontiguousarray(values, dtype=np.float64))
    if kind == "i":
        return ColumnRendering("int", np.ascontiguousarray(values, dtype=np.int64))
    if kind == "u":
        return ColumnRendering("uint", np.ascontiguousarray(values, dtype=np.uint64))
    return ColumnRendering("bool", np.ascontiguousarray(values, dtype=np.bool_).view(np.uint8))


def _masked_numbers(array, nan_is_missing: bool = False) -> ColumnRendering:
    """A nullable array: its numpy values, and "<NA>" where it is missing (or NaN, if asked)."""
    missing = np.asarray(array.isna(), dtype=np.bool_)
    numpy_dtype = array.dtype.numpy_dtype
    fill = False if numpy_dtype.kind == "b" else 0
    values = array.to_numpy(dtype=numpy_dtype, na_value=fill)
    if nan_is_missing and numpy_dtype.kind == "f":
        missing = missing | np.isnan(values)
    rendering = _numbers(values)
    rendering.missing = np.ascontiguousarray(missing).view(np.uint8)
    return rendering


def _own_rendering(column: pd.Series) -> ColumnRendering | None:
    """A column whose values keep their own type, as its object conversion gives them."""
    dtype = column.dtype
    if _is_plain_number(dtype):
        return _numbers(column.to_numpy())
    if _is_masked(dtype):
        return _masked_numbers(column.array)
    if dtype == np.dtype(object):
        # Every cell through str: 1, 1.0 and True, or None, NaN and NaT, are
        # equal as values yet print differently.
        return _texts(list(map(str, column.to_numpy())))
    if isinstance(dtype, pd.StringDtype):
        return _texts(list(map(str, np.asarray(column.array.astype(object)))))
    if isinstance(dtype, pd.CategoricalDtype):
        # Cells of one category are one and the same object: render each once.
        return _texts_by_key(column.cat.codes.to_numpy(), lambda positions: column.array[positions].astype(object))
    if isinstance(column.array, (pd.arrays.DatetimeArray, pd.arrays.TimedeltaArray)):
        # Timestamps print as str gives them ("2020-01-02 00:00:00" at midnight),
        # one rendering per distinct instant.
        return _texts_by_key(column.array.asi8, lambda positions: column.array[positions].astype(object))
    return None


def _texts_by_key(keys: np.ndarray, objects_at) -> ColumnRendering:
    """Text column whose cells with equal keys print alike; each key is rendered once."""
    codes, uniques = pd.factorize(keys)
    some_position = np.empty(len(uniques), dtype=np.intp)
    some_position[codes] = np.arange(len(codes))
    texts = [str(value) for value in objects_at(some_position)]
    return _texts(texts, codes.astype(np.int64))


def _texts(texts: list[str], codes: np.ndarray | None = None) -> ColumnRendering:
    joined = "".join(texts)
    if joined.isascii():
        # One byte per character: the lengths need no encoding.
        text = joined.encode("ascii")
        lengths = np.fromiter(map(len, texts), dtype=np.int64, count=len(texts))
    else:
        # Strict UTF-8, as the reference: a lone surrogate raises UnicodeEncodeError.
        encoded = [item.encode("utf-8") for item in texts]
        text = b"".join(encoded)
        lengths = np.fromiter(map(len, encoded), dtype=np.int64, count=len(encoded))
    offsets = np.zeros(len(texts) + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    return ColumnRendering("text", text=text, offsets=offsets, codes=codes)
