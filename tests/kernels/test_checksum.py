"""The native row checksum against the row-wise pandas reference, on random frames of every handled dtype mix."""

import datetime
import hashlib
import math
import os
import re
import struct
import subprocess
import sys
import textwrap
import threading
import tracemalloc
from decimal import Decimal
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from support.messy_table import Colour, Tagged, text_object_table

import vexo_lanthor
from vexo_lanthor import _native
from vexo_lanthor.kernels import checksum
from vexo_lanthor.kernels.checksum import (
    column_renderings,
    frame_checksum,
    frame_checksum_reference,
)

kernel = _native.checksum

# ---------------------------------------------------------------------------
# Building blocks: MD5 and float text
# ---------------------------------------------------------------------------


@given(st.binary(max_size=300))
def test_md5_matches_hashlib(data):
    high, low = kernel.md5(data)
    assert (high << 64) | low == int(hashlib.md5(data).hexdigest(), 16)


@pytest.mark.parametrize("size", [0, 55, 56, 63, 64, 65, 119, 120, 128])
def test_md5_at_padding_boundaries(size):
    data = bytes(range(256))[:size] * 1
    high, low = kernel.md5(data)
    assert (high << 64) | low == int(hashlib.md5(data).hexdigest(), 16)


def test_rows_of_every_length_in_pairs():
    """Rows are hashed two at a time; lengths around the 55/56/64-byte padding edges must all agree."""
    lengths = list(range(0, 200)) + list(range(199, -1, -3))
    texts = ["é" * (k // 2) + "x" * (k % 2) for k in lengths]
    encoded = [t.encode("utf-8") for t in texts]
    offsets = np.concatenate([[0], np.cumsum([len(e) for e in encoded])]).astype(np.int64)
    hasher = kernel.RowHasher(len(texts))
    hasher.add_text(b"".join(encoded), offsets)
    high, low = hasher.total()
    assert (high << 64) | low == sum(int(hashlib.md5(e).hexdigest(), 16) for e in encoded) % 2**128


@pytest.mark.parametrize("lanes", [2, 8])
@settings(max_examples=60, deadline=None)
@given(st.lists(st.binary(max_size=200), max_size=60))
def test_md5_sum_of_many_messages_in_lanes(lanes, messages):
    """Messages of mixed lengths are hashed side by side (eight or two at a time): the sum is hashlib's."""
    high, low = kernel.md5_sum(messages, lanes)
    assert (high << 64) | low == sum(int(hashlib.md5(m).hexdigest(), 16) for m in messages) % 2**128


@pytest.mark.parametrize("lanes", [2, 8])
def test_md5_sum_of_groups_of_every_size(lanes):
    """Groups of 1 to 50 messages (full and partial groups of lanes), lengths across the padding edges."""
    for count in range(1, 51):
        messages = [bytes([count]) * ((7 * k + count) % 150) for k in range(count)]
        high, low = kernel.md5_sum(messages, lanes)
        assert (high << 64) | low == sum(int(hashlib.md5(m).hexdigest(), 16) for m in messages) % 2**128


@given(st.floats(allow_nan=True, allow_infinity=True))
def test_float_text_is_python_repr(value):
    assert kernel.format_float(value) == repr(value)


@given(st.integers(min_value=0, max_value=2**64 - 1))
def test_float_text_of_any_bit_pattern(bits):
    value = struct.unpack("<d", struct.pack("<Q", bits))[0]
    assert kernel.format_float(value) == ("nan" if math.isnan(value) else repr(value))


@pytest.mark.parametrize(
    "value",
    [0.0, -0.0, 1e16, 1e15, 9999999999999998.0, 1e-4, 1e-5, 5e-324, 1.7976931348623157e308, 0.1, 123.456, -2.5e-7,
     # The smallest subnormals (one digit fewer than their neighbours), the smallest normal and the next one
     # down, a power of two (its lower neighbour is half as far), whole numbers at and beyond 2**53, and a value
     # halfway between its two shortest candidates (1125899906842624.2 and .3: the even one).
     1e-323, 1.5e-323, 7e-323, 2.2250738585072014e-308, 2.225073858507201e-308, 2.0**-1022 * 3, 2.0**-1000,
     2.0**100, 2.0**53 - 1, 2.0**53, 2.0**53 + 2, 1e22, 1e23, 123456789012345680.0, 1125899906842624.25,
     0.30000000000000004, 1e-300, 9.999999999999999e-5, 0.0001],
)
def test_float_text_at_notation_boundaries(value):
    assert kernel.format_float(value) == repr(value)
    assert kernel.format_float(-value) == repr(-value)


@given(st.integers(0, 2**52 - 1), st.sampled_from([0, 1, 2, 1023, 1075, 1076, 2045, 2046]))
def test_float_text_at_the_ends_of_the_exponent_range(fraction, biased_exponent):
    """Subnormals, the smallest normals, values near 1 and whole numbers near 2**53, and the largest doubles."""
    value = struct.unpack("<d", struct.pack("<Q", (biased_exponent << 52) | fraction))[0]
    assert kernel.format_float(value) == repr(value)


def test_float_text_powers_of_ten_table():
    """The kernel's table of 126-bit powers of ten, each row recomputed with exact integers."""
    header = (Path(__file__).parents[2] / "native" / "checksum" / "ten_powers.hpp").read_text()
    rows = re.findall(r"\{0x([0-9a-f]{16}), 0x([0-9a-f]{16})\},\s*// (-?\d+)", header)
    assert [int(k) for _, _, k in rows] == list(range(-324, 293))
    for high, low, k in rows:
        e = -int(k)
        r = ((e * 913124641741) >> 38) - 125
        if e >= 0:
            floor_beta = 10**e >> r if r >= 0 else 10**e << -r
        else:
            floor_beta = (1 << -r) // 10**-e
        assert 2**125 <= floor_beta < 2**126
        assert (int(high, 16) << 63) | int(low, 16) == floor_beta + 1


def test_negative_nan_prints_nan():
    assert kernel.format_float(-float("nan")) == "nan"


# ---------------------------------------------------------------------------
# Random frames
# ---------------------------------------------------------------------------

FLOAT_VALUES = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True, width=64),
    st.sampled_from([0.1, -0.0, 1e16, 1e-5, float("-nan"), 3.0]),
)
TEXTS = st.text(alphabet=st.characters(exclude_categories=("Cs",)), max_size=6)
DAY_NS = 86_400 * 10**9
NANOSECONDS = st.one_of(
    st.integers(-(10**4), 10**5).map(lambda d: d * DAY_NS),  # midnights
    st.integers(-(2**62), 2**62),
)


def numpy_column(dtype):
    dtype = np.dtype(dtype)

    def build(n):
        if dtype.kind == "f":
            return st.lists(FLOAT_VALUES, min_size=n, max_size=n).map(
                lambda xs: np.array(xs, dtype=np.float64).astype(dtype)
            )
        if dtype.kind == "b":
            return st.lists(st.booleans(), min_size=n, max_size=n).map(lambda xs: np.array(xs, dtype=dtype))
        info = np.iinfo(dtype)
        return st.lists(st.integers(int(info.min), int(info.max)), min_size=n, max_size=n).map(
            lambda xs: np.array(xs, dtype=dtype)
        )

    return build


def nullable_column(dtype):
    values = {
        "Int64": st.integers(-(2**63), 2**63 - 1),
        "UInt8": st.integers(0, 255),
        "Float64": FLOAT_VALUES,
        "Float32": FLOAT_VALUES,
        "boolean": st.booleans(),
    }[dtype]

    def build(n):
        if dtype.startswith("Float"):
            # Built from values and mask, so that a NaN stays a value (as 0/0 leaves
            # it), apart from the masked "<NA>".
            return st.lists(st.none() | values, min_size=n, max_size=n).map(
                lambda xs: pd.arrays.FloatingArray(
                    np.array([0.0 if x is None else x for x in xs], dtype=dtype.lower()),
                    np.array([x is None for x in xs], dtype=bool),
                )
            )
        return st.lists(st.none() | values, min_size=n, max_size=n).map(lambda xs: pd.array(xs, dtype=dtype))

    return build


def categorical_column(values):
    def build(n):
        return st.lists(st.none() | values, min_size=n, max_size=n).map(pd.Categorical)

    return build


def datetime_column(tz=None):
    def build(n):
        def make(xs):
            index = pd.to_datetime([pd.NaT if x is None else x for x in xs], unit="ns")
            return index.tz_localize("UTC").tz_convert(tz) if tz else index

        return st.lists(st.none() | NANOSECONDS, min_size=n, max_size=n).map(make)

    return build


def timedelta_column(n):
    return st.lists(st.none() | st.integers(-(2**62), 2**62), min_size=n, max_size=n).map(
        lambda xs: pd.to_timedelta([pd.NaT if x is None else x for x in xs], unit="ns")
    )


OBJECT_VALUES = st.one_of(
    st.none(),
    st.just(float("nan")),
    st.just(pd.NaT),
    st.just(pd.NA),
    st.integers(-(2**70), 2**70),
    FLOAT_VALUES,
    st.booleans(),
    TEXTS,
    st.floats(width=32).map(np.float32),
    st.integers(0, 10**5).map(lambda d: pd.Timestamp(d * DAY_NS)),
)


def object_column(n):
    return st.lists(OBJECT_VALUES, min_size=n, max_size=n).map(lambda xs: pd.Series(xs, dtype=object))


def string_column(n):
    return st.lists(st.none() | TEXTS, min_size=n, max_size=n).map(lambda xs: pd.array(xs, dtype="string"))


NUMERIC_KINDS = {
    **{name: numpy_column(name) for name in ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]},
    **{name: numpy_column(name) for name in ["float16", "float32", "float64", "bool"]},
    "Int64": nullable_column("Int64"),
    "UInt8": nullable_column("UInt8"),
    "Float64": nullable_column("Float64"),
    "Float32": nullable_column("Float32"),
    "boolean": nullable_column("boolean"),
    "category[int]": categorical_column(st.integers(-5, 5)),
    "category[float]": categorical_column(st.sampled_from([0.1, 2.0, -3.5])),
}
OTHER_KINDS = {
    "object": object_column,
    "string": string_column,
    "category[str]": categorical_column(TEXTS),
    "datetime": datetime_column(),
    "datetime[tz]": datetime_column("Europe/Paris"),
    "timedelta": timedelta_column,
}


@st.composite
def frames(draw, kinds, max_columns=4):
    n = draw(st.integers(1, 12))
    names = draw(st.lists(st.sampled_from(sorted(kinds)), min_size=1, max_size=max_columns))
    return pd.DataFrame({f"c{i}": draw(kinds[name](n)) for i, name in enumerate(names)})


def assert_same_checksum(frame):
    assert frame_checksum(frame) == frame_checksum_reference(frame)


SETTINGS = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


@pytest.mark.slow
@SETTINGS
@given(frames(NUMERIC_KINDS))
def test_numeric_mixes(frame):
    assert_same_checksum(frame)


@SETTINGS
@given(frames({**NUMERIC_KINDS, **OTHER_KINDS}))
def test_any_whitelisted_mix(frame):
    assert_same_checksum(frame)


@settings(max_examples=60, deadline=None)
@given(st.sampled_from(sorted({**NUMERIC_KINDS, **OTHER_KINDS})), st.integers(1, 3), st.data())
def test_columns_of_one_kind(kind, width, data):
    """Frames whose columns share one dtype take pandas' single-type row path."""
    kinds = {**NUMERIC_KINDS, **OTHER_KINDS}
    n = data.draw(st.integers(1, 8))
    frame = pd.DataFrame({f"c{i}": data.draw(kinds[kind](n)) for i in range(width)})
    assert_same_checksum(frame)


@pytest.mark.parametrize(
    "frame",
    [
        pd.DataFrame({"i": np.array([2**64 - 1], dtype=np.uint64), "j": [-1]}),  # uint64 with int64: float64
        pd.DataFrame({"h": np.array([0.1], dtype=np.float16), "i": np.array([7], dtype=np.int16)}),
        pd.DataFrame({"c": pd.Categorical([3, 4]), "f": [0.5, 1.5]}),
        pd.DataFrame({"i": pd.array([3, None], dtype="Int64"), "f": [np.nan, 1.5]}),
        pd.DataFrame({"b": [True, False], "f": np.array([0.1, 2], dtype=np.float32)}),
        pd.DataFrame({"t": pd.to_datetime(["2020-01-02", "2021-03-04 05:06:07.000000001"], format="ISO8601"), "o": [None, 1.0]}),
    ],
)
def test_traps_run_natively(frame):
    assert column_renderings(frame) is not None
    assert_same_checksum(frame)


@pytest.mark.parametrize(
    "frame",
    [
        pd.DataFrame({"z": np.array([1 + 2j, 3]), "i": [1, 2]}),
        pd.DataFrame({"p": pd.period_range("2020-01", periods=2, freq="M"), "i": [1, 2]}),
    ],
)
def test_other_mixes_fall_back_to_the_reference(frame):
    assert column_renderings(frame) is None
    assert_same_checksum(frame)


def md5_sum(texts):
    return sum(int(hashlib.md5(t.encode()).hexdigest(), 16) for t in texts) % 2**128


@pytest.mark.parametrize(
    "frame, texts",
    [
        # Cast to the integer row type, the missing category would be a garbage number...
        (pd.DataFrame({"c": pd.Categorical([3, None]), "i": [5, 6]}), ["3|5", "nan|6"]),
        # ... or fail altogether when the first row holds it.
        (pd.DataFrame({"c": pd.Categorical([None, 3]), "i": [5, 6]}), ["nan|5", "3|6"]),
        (pd.DataFrame({"i": np.array([5, 6], dtype=np.uint8), "c": pd.Categorical([None, 3])}), ["5|nan", "6|3"]),
        (pd.DataFrame({"c": pd.Categorical([3, 4]), "d": pd.Categorical([None, 3])}), ["3|nan", "4|3"]),
        # Cast to a boolean row type, it would print "True".
        (pd.DataFrame({"c": pd.Categorical([True, None]), "b": [True, False]}), ["True|True", "nan|False"]),
    ],
)
def test_missing_category_beside_whole_numbers_keeps_each_cell_s_own_text(frame, texts):
    assert column_renderings(frame) is not None
    assert frame_checksum_reference(frame) == md5_sum(texts)
    assert frame_checksum(frame) == md5_sum(texts)


@pytest.mark.parametrize(
    "frame, texts",
    [
        (pd.DataFrame({"c": pd.Categorical([3, 4]), "i": [5, 6]}), ["3|5", "4|6"]),
        (pd.DataFrame({"c": pd.Categorical([3, None]), "f": [5.0, 6.5]}), ["3.0|5.0", "nan|6.5"]),
        (pd.DataFrame({"c": pd.Categorical([None, 3])}), ["nan", "3"]),
    ],
)
def test_categoricals_without_that_mix_keep_the_row_type(frame, texts):
    assert frame_checksum_reference(frame) == frame_checksum(frame) == md5_sum(texts)


def shuffled_wide(frame, width, seed):
    """A frame of ``width`` columns drawn from ``frame``'s, in a random order and with repeats.

    pandas keeps the result in several blocks per dtype whose columns interleave.
    """
    rng = np.random.default_rng(seed)
    pick = rng.integers(0, frame.shape[1], size=width)
    parts = [frame.iloc[:, pick[i : i + 7]] for i in range(0, width, 7)]
    wide = pd.concat(parts, axis=1)
    wide.columns = range(width)
    return wide


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(frames({**NUMERIC_KINDS, **OTHER_KINDS}), st.integers(8, 60), st.integers(0, 2**32 - 1))
def test_wide_frames_with_interleaved_blocks(frame, width, seed):
    assert_same_checksum(shuffled_wide(frame, width, seed))


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(frames({**NUMERIC_KINDS, **OTHER_KINDS}), st.integers(1, 5), st.booleans())
def test_rows_hashed_in_blocks(frame, rows_per_block, distinct_values_once):
    """Text cells are encoded a block of rows at a time; the sum must not depend on where blocks end.

    Categoricals and times of a few rows are printed cell by cell, of many rows
    once per distinct value: both ways are tried.
    """
    expected = frame_checksum_reference(frame)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(checksum, "TEXT_CELLS_PER_BLOCK", rows_per_block)
        patch.setattr(checksum, "MIN_ROWS_PER_BLOCK", rows_per_block)
        if distinct_values_once:
            patch.setattr(checksum, "FEW_ROWS", 0)
        assert frame_checksum(frame) == expected


@pytest.mark.parametrize("text_columns_for_free", [0, 10**6])
def test_rows_of_many_text_cells_either_way(monkeypatch, text_columns_for_free):
    """Rows of many text cells go to the reference; forced natively they must still agree."""
    rng = np.random.default_rng(3)
    cells = np.array(["a", "é", "", None, 1, 2.5, True, "x\0y"], dtype=object)
    frame = pd.DataFrame(rng.choice(cells, size=(4, 300)))
    frame[300] = rng.normal(size=4)
    monkeypatch.setattr(checksum, "TEXT_COLUMNS_FOR_FREE", text_columns_for_free)
    assert_same_checksum(frame)


@pytest.mark.parametrize(
    "texts",
    [
        ["a\0b", "c"],  # a NUL inside a text: the one-pass split cannot be used
        ["\0", "", "\0\0"],
        ["", ""],
        ["plain", "é", "\N{GRINNING FACE}", ""],
        ["x" * 70, "y" * 56, "z" * 55],
    ],
)
@pytest.mark.parametrize("rows_per_block", [1, 2, 100])
def test_texts_of_any_kind_encode_per_block(monkeypatch, texts, rows_per_block):
    monkeypatch.setattr(checksum, "TEXT_CELLS_PER_BLOCK", rows_per_block)
    monkeypatch.setattr(checksum, "MIN_ROWS_PER_BLOCK", rows_per_block)
    frame = pd.DataFrame({"t": pd.Series(texts, dtype=object)})
    assert frame_checksum(frame) == md5_sum(texts)
    assert frame_checksum(frame.astype("string")) == md5_sum(texts)


def test_a_column_of_long_non_ascii_texts_costs_one_block_of_texts(monkeypatch):
    """Encoding block by block: the call allocates about one block's texts, not a copy of the column."""
    monkeypatch.setattr(checksum, "TEXT_CELLS_PER_BLOCK", 1000)
    monkeypatch.setattr(checksum, "MIN_ROWS_PER_BLOCK", 1000)
    rows, width = 20_000, 300
    texts = pd.Series(["\N{GRINNING FACE}" + f"{i:0{width}d}" for i in range(rows)], dtype=object)
    frame = pd.DataFrame({"t": texts})
    column_bytes = rows * (width + 4)
    tracemalloc.start()
    try:
        result = frame_checksum(frame)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert result == md5_sum(texts)
    assert peak < column_bytes / 4


def test_hasher_places_blocks_of_columns_at_their_positions():
    rows = 3
    floats = np.array([[0.5, 1.0, -2.0], [3.0, 4.5, 5.0]])
    ints = np.array([7, 8, 9], dtype=np.int64)
    missing = np.array([[0, 1, 0], [0, 0, 1]], dtype=np.uint8)
    one_by_one = kernel.RowHasher(rows)
    one_by_one.add_float(floats[0], missing[0])
    one_by_one.add_int(ints)
    one_by_one.add_float(floats[1], missing[1])
    one_by_one.add_text(b"abc", np.array([0, 1, 3], dtype=np.int64), np.array([1, 0, 1], dtype=np.int64))
    placed = kernel.RowHasher(rows)
    placed.add_text(b"abc", np.array([0, 1, 3], dtype=np.int64), np.array([[1, 0, 1]], dtype=np.int64), np.array([3]))
    placed.add_float(floats, missing, np.array([0, 2]))
    placed.add_int(ints, None, np.array([1]))
    assert placed.total() == one_by_one.total()
    texts = ["0.5|7|3.0|bc", "<NA>|8|4.5|a", "-2.0|9|<NA>|bc"]
    high, low = placed.total()
    assert (high << 64) | low == md5_sum(texts)


def test_hasher_refuses_misplaced_blocks():
    hasher = kernel.RowHasher(2)
    with pytest.raises(ValueError, match="position 0"):
        hasher.add_int(np.zeros((2, 2), dtype=np.int64), None, np.array([0, 0]))
    hasher.add_int(np.zeros((2, 2), dtype=np.int64), None, np.array([0, 2]))
    with pytest.raises(ValueError, match="position 2"):
        hasher.add_float(np.zeros(2), None, np.array([2]))
    with pytest.raises(ValueError, match="one table position per column"):
        hasher.add_float(np.zeros((2, 2)), None, np.array([1]))
    with pytest.raises(ValueError, match="shape"):
        hasher.add_float(np.zeros((1, 2)), np.zeros(2, dtype=np.uint8), np.array([1]))
    with pytest.raises(ValueError, match="one text per cell"):
        hasher.add_text(b"ab", np.array([0, 1, 2], dtype=np.int64), None, np.array([1, 3]))
    with pytest.raises(ValueError, match="no column was added at position 1"):
        hasher.total()  # a gap is a mistake, not an empty column
    hasher.add_text(b"abcd", np.array([0, 1, 2, 3, 4], dtype=np.int64), None, np.array([1, 3]))
    high, low = hasher.total()
    assert (high << 64) | low == md5_sum(["0|a|0|c", "0|b|0|d"])


def float64_holding_nan():
    """A Float64 column with a NaN held as a value (0/0), not masked as missing."""
    return pd.array([0.0, 1.5, None], dtype="Float64") / pd.array([0.0, 1.0, 1.0], dtype="Float64")


@pytest.mark.parametrize(
    "frame, texts",
    [
        # Several columns: pandas rebuilds each row, and the NaN becomes "<NA>".
        (pd.DataFrame({"a": float64_holding_nan(), "b": [1.0, 2.0, 3.0]}), ["<NA>|1.0", "1.5|2.0", "<NA>|3.0"]),
        (pd.DataFrame({"a": float64_holding_nan(), "b": float64_holding_nan()}), ["<NA>|<NA>", "1.5|1.5", "<NA>|<NA>"]),
        (
            pd.DataFrame({"a": float64_holding_nan().astype("Float32"), "b": pd.array([1, 2, 3], dtype="Int8")}),
            ["<NA>|1.0", "1.5|2.0", "<NA>|3.0"],
        ),
        # A lone column, or one beside text, keeps its NaN.
        (pd.DataFrame({"a": float64_holding_nan()}), ["nan", "1.5", "<NA>"]),
        (pd.DataFrame({"a": float64_holding_nan(), "t": ["x", "y", "z"]}), ["nan|x", "1.5|y", "<NA>|z"]),
    ],
)
def test_nan_held_in_a_nullable_float_column(frame, texts):
    assert frame.apply(lambda row: "|".join(map(str, row.to_list())), axis=1).to_list() == texts
    assert frame_checksum(frame) == sum(int(hashlib.md5(t.encode()).hexdigest(), 16) for t in texts) % 2**128
    assert_same_checksum(frame)


def test_rows_without_columns():
    frame = pd.DataFrame(index=range(5))
    assert frame_checksum(frame) == 5 * int(hashlib.md5(b"").hexdigest(), 16) % 2**128
    assert_same_checksum(frame)


def test_lone_surrogate_raises_like_the_reference():
    frame = pd.DataFrame({"t": ["\ud800"], "c": pd.Categorical(["\udfff"])})
    with pytest.raises(UnicodeEncodeError):
        frame_checksum_reference(frame)
    with pytest.raises(UnicodeEncodeError):
        frame_checksum(frame)


def test_large_frame_split_across_threads():
    rng = np.random.default_rng(7)
    n = 40_000
    frame = pd.DataFrame(
        {
            "f": rng.normal(size=n),
            "i": rng.integers(-(10**9), 10**9, size=n),
            "t": rng.choice(["a", "bb", "ccc", None], size=n),
            "c": pd.Categorical(rng.choice(["x", "y"], size=n)),
        }
    )
    assert_same_checksum(frame)
    assert_same_checksum(frame[["f", "i"]])


def test_hasher_refuses_inconsistent_columns():
    hasher = kernel.RowHasher(2)
    with pytest.raises(ValueError):
        hasher.add_float(np.zeros(3))
    with pytest.raises(ValueError):
        hasher.add_text(b"ab", np.array([0, 1, 2], dtype=np.int64), np.array([0, 5], dtype=np.int64))
    with pytest.raises(ValueError):
        hasher.add_text(b"ab", np.array([0, 3], dtype=np.int64))


def test_columns_added_while_the_sum_runs_are_not_seen():
    """total() runs without the GIL; a column added meanwhile must not touch the running sum."""
    n = 200_000
    hasher = kernel.RowHasher(n)
    values = np.arange(n, dtype=np.float64)
    for _ in range(4):
        hasher.add_float(values)
    expected = hasher.total()
    results = []
    worker = threading.Thread(target=lambda: results.append(hasher.total()))
    worker.start()
    more = np.arange(n, dtype=np.int64)
    while worker.is_alive():
        hasher.add_int(more)
    worker.join()
    assert results == [expected]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit and /proc are Linux's")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the address sanitizer reserves its own memory")
def test_row_buffers_follow_the_rows_and_running_out_of_memory_raises():
    """Twenty columns with one long text each, in different rows, need row buffers for one long text, not
    twenty; and a row that truly cannot be held raises MemoryError from the worker threads, not an abort."""
    script = textwrap.dedent(
        """
        import resource
        import numpy as np
        from vexo_lanthor import _native

        rows, columns, size = 16_384, 20, 4 << 20
        text = b"x" + b"y" * size
        offsets = np.array([0, 1, 1 + size], dtype=np.int64)

        def hasher(long_row):
            h = _native.checksum.RowHasher(rows)
            for c in range(columns):
                codes = np.zeros(rows, dtype=np.int64)
                codes[long_row(c)] = 1
                h.add_text(text, offsets, codes)
            return h

        spread, stacked = hasher(lambda c: 800 * c), hasher(lambda c: 5)
        with open("/proc/self/status") as status:
            kib = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, ((kib << 10) + (120 << 20), resource.RLIM_INFINITY))
        spread.total()
        try:
            stacked.total()
        except MemoryError:
            print("MemoryError")
        """
    )
    env = {**os.environ, "MALLOC_ARENA_MAX": "1", "PYTHONPATH": str(Path(vexo_lanthor.__file__).parents[1])}
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stdout.strip()) == (0, "MemoryError"), done.stderr[-2000:]


# ---------------------------------------------------------------------------
# Times and durations rendered natively; texts by their distinct values
# ---------------------------------------------------------------------------

_SECONDS_OF_YEARS_1_TO_9999 = st.integers(-62_135_596_800, 253_402_300_799)


def _times_of_unit(unit, tz=None):
    per_second = {"s": 1, "ms": 10**3, "us": 10**6}[unit]

    def make(xs):
        ticks = np.array([np.iinfo(np.int64).min if x is None else x[0] * per_second + x[1] % per_second
                          for x in xs], dtype=np.int64)
        times = pd.array(ticks.view(f"M8[{unit}]"))
        return pd.DatetimeIndex(times).tz_localize("UTC").tz_convert(tz).array if tz else times

    return st.lists(st.none() | st.tuples(_SECONDS_OF_YEARS_1_TO_9999, st.integers(0, 10**6)),
                    min_size=1, max_size=8).map(make)


@settings(max_examples=150, deadline=None)
@given(st.sampled_from(["s", "ms", "us"]), st.sampled_from([None, "Asia/Kolkata"]), st.data())
def test_times_of_every_unit_and_year_render_as_str(unit, tz, data):
    if tz:
        # pandas itself prints zoned times only within the years of nanosecond times (it crashes beyond).
        times = data.draw(_times_of_unit(unit).filter(
            lambda t: not len(t.dropna()) or (t.dropna().year.min() > 1678 and t.dropna().year.max() < 2261)))
        times = pd.DatetimeIndex(times).tz_localize("UTC").tz_convert(tz).array
    else:
        times = data.draw(_times_of_unit(unit))
    frame = pd.DataFrame({"t": times, "f": np.arange(len(times)) + 0.5})
    assert [r.kind for r in column_renderings(frame)].count("time") == 1
    assert_same_checksum(frame)


@pytest.mark.parametrize("frame", [
    # Years beyond 9999 (str prints them its own way) and a zone's offset of seconds.
    pd.DataFrame({"t": pd.array(np.array([253_402_300_800 * 10**3], dtype=np.int64).view("M8[ms]"))}),
    pd.DataFrame({"t": pd.DatetimeIndex(["1900-01-01 12:00"]).tz_localize(
        datetime.timezone(datetime.timedelta(seconds=-30))), "i": [1]}),
])
def test_times_str_prints_its_own_way_are_left_to_it(frame):
    assert "time" not in [r.kind for r in column_renderings(frame)]
    assert_same_checksum(frame)


def test_durations_of_every_unit_render_as_str():
    ticks = np.array([0, 1, -1, 1500, -86_400_001, 86_400_000 * 3 + 7, np.iinfo(np.int64).min], dtype=np.int64)
    for unit in ("s", "ms", "us", "ns"):
        frame = pd.DataFrame({"d": pd.array(ticks.view(f"m8[{unit}]")), "b": [True] * len(ticks)})
        assert "duration" in [r.kind for r in column_renderings(frame)]
        assert_same_checksum(frame)


def test_text_columns_render_each_text_once_and_each_missing_cell_as_itself():
    rng = np.random.default_rng(3)
    n = 4 * checksum.FEW_ROWS
    cells = np.array(["a", "b", "émoji \N{GRINNING FACE}", "", np.str_("a"), None, np.nan, float("nan"), pd.NA,
                      pd.NaT], dtype=object)
    frame = pd.DataFrame({"t": rng.choice(cells, n), "u": rng.choice(cells[:6], n), "i": np.arange(n)})
    frame["s"] = frame["u"].astype("string")
    renderings = column_renderings(frame)
    assert all(r.cells is None for r in renderings)
    assert_same_checksum(frame)
    # Mostly distinct texts, or a value that is no text, keep the cells.
    frame = pd.DataFrame({"t": np.array([f"id-{k}" for k in range(n)], dtype=object)})
    assert column_renderings(frame)[0].cells is not None
    frame = pd.DataFrame({"t": rng.choice(np.array(["a", 1, True], dtype=object), n)})
    assert column_renderings(frame)[0].cells is not None
    assert_same_checksum(frame)


def test_time_and_duration_blocks_are_checked():
    hasher = kernel.RowHasher(2)
    with pytest.raises(ValueError, match="step must be"):
        hasher.add_time(np.zeros(2, dtype=np.int64), 10)
    with pytest.raises(ValueError, match="zone must have the shape of values"):
        hasher.add_time(np.zeros(2, dtype=np.int64), 1, np.zeros((1, 2), dtype=np.int64))


# ---------------------------------------------------------------------------
# Many rows at once: rows of every length hashed side by side, texts by identity
# ---------------------------------------------------------------------------

SPECIAL_FLOATS = np.array([np.nan, np.inf, -np.inf, -0.0, 0.0, 1e300, -1.7976931348623157e308, 5e-324, -1e-320,
                           2.2250738585072014e-308, 1e16, 9999999999999998.0, 1e-5, 0.0001, 1125899906842624.25,
                           123456789.0, 0.1, -2.5])


def test_a_large_table_of_special_values_in_every_column_kind():
    """Above the size where rows are split across threads and hashed many at a time, every kind of cell:
    NaN, infinities, -0.0, huge and tiny floats, NaT, zoned times, missing texts and nullable NAs."""
    rng = np.random.default_rng(11)
    n = 17_000
    words = np.array(["alpha", "", "é", None, np.nan, pd.NA, "x" * 90], dtype=object)
    # 1938 to 2096: the half-hour zone keeps whole minutes (its older local mean time does not).
    times = pd.Timestamp("1970-01-01") + pd.to_timedelta(rng.integers(-(10**9), 4 * 10**9, size=n), unit="s")
    frame = pd.DataFrame({
        "special": rng.choice(SPECIAL_FLOATS, size=n),
        "normal": rng.normal(size=n) * 10.0 ** rng.integers(-30, 30, size=n),
        "i": rng.integers(-(2**63), 2**63 - 1, size=n, dtype=np.int64),
        "t": rng.choice(words, size=n),
        "b": rng.random(n) < 0.5,
        "when": times.where(rng.random(n) < 0.9),
        "zoned": times.tz_localize("UTC").tz_convert("America/St_Johns"),
        "nullable": pd.array(np.where(rng.random(n) < 0.2, None, rng.integers(0, 9, size=n)), dtype="Int64"),
    })
    assert [r.kind for r in column_renderings(frame)].count("time") == 2
    assert_same_checksum(frame)


def copies(text, n):
    """``n`` distinct str objects all equal to ``text``."""
    return ["".join([text[:1], text[1:]]) if text else "".join([]) for _ in range(n)]


@pytest.mark.parametrize("same_objects", [True, False])
def test_repeated_texts_are_rendered_once_whether_or_not_they_are_one_object(same_objects):
    rng = np.random.default_rng(5)
    n = 4 * checksum.FEW_ROWS
    values = ["north", "south", "", "\N{GRINNING FACE} east"] + ([np.str_("west")] if same_objects else [])
    picks = rng.integers(0, len(values) + 2, size=n)
    cells = np.empty(n, dtype=object)
    for i, k in enumerate(picks):
        if k == len(values):
            cells[i] = None
        elif k == len(values) + 1:
            cells[i] = float("nan")  # a new NaN object in each cell
        else:
            cells[i] = values[k] if same_objects else copies(values[k], 1)[0]
    frame = pd.DataFrame({"t": cells, "f": rng.normal(size=n)})
    (text,) = [r for r in column_renderings(frame) if r.kind == "text"]
    assert text.cells is None
    assert_same_checksum(frame)


def test_identity_codes_number_objects_in_order_and_stop_at_the_most():
    a, b = "a" * 3, "".join(["a", "aa"])  # equal texts, two objects
    cells = np.array([a, None, a, b, None, b, 7], dtype=object)[:6]
    codes = np.empty(6, dtype=np.int64)
    assert kernel.identity_codes(cells, codes, 3) == [0, 1, 3]
    assert codes.tolist() == [0, 1, 0, 2, 1, 2]
    assert kernel.identity_codes(cells, codes, 2) is None
    every_other = np.empty(3, dtype=np.int64)  # a strided view is read in place too
    assert kernel.identity_codes(cells[::2], every_other, 3) == [0, 2]  # a, a, None
    assert every_other.tolist() == [0, 0, 1]
    with pytest.raises(ValueError, match="one entry per cell"):
        kernel.identity_codes(cells[:1], codes, 3)
    with pytest.raises(ValueError, match="array of objects"):
        kernel.identity_codes(np.zeros(6), codes, 3)
    with pytest.raises(ValueError, match="array of objects"):
        kernel.identity_codes(cells.reshape(2, 3), codes, 3)


@pytest.mark.parametrize("rows", [checksum.FEW_ROWS // 2, 3 * checksum.FEW_ROWS, checksum.MIN_ROWS_PER_BLOCK + 7])
@pytest.mark.parametrize("columns", [["colour"], ["amount"], ["colour", "amount", "age", "label"]])
def test_text_objects_and_signalling_nans_render_as_themselves(rows, columns):
    """A str subclass (an enum of texts, a text type with its own str) among equal plain texts, and a
    signalling decimal NaN, print as the reference prints them, below and above the rows where cells
    are coded by value."""
    frame = text_object_table(rows)[columns]
    assert_same_checksum(frame)
    if "colour" in columns:
        # The plain texts the objects equal make another table.
        plain = frame.assign(colour=[None if c is None else str.__str__(c) for c in frame["colour"]])
        assert frame_checksum(plain) != frame_checksum(frame)


def test_text_kinds_tell_plain_texts_and_float_nans_from_every_other_object():
    nan = float("nan")
    cells = np.array(["a", Colour.red, Tagged("a"), np.str_("a"), nan, np.float64("nan"), 1.5, None,
                      Decimal("sNaN"), pd.NA, ""], dtype=object)
    kinds = np.empty(len(cells), dtype=np.uint8)
    assert kernel.text_kinds(cells, kinds) == 2
    assert kinds.tolist() == [0, 2, 2, 2, 1, 2, 2, 2, 2, 2, 0]
    every_other = np.empty(6, dtype=np.uint8)
    kernel.text_kinds(cells[::2], every_other)
    assert every_other.tolist() == [0, 2, 1, 2, 2, 0]
    with pytest.raises(ValueError, match="one entry per cell"):
        kernel.text_kinds(cells, every_other)
    with pytest.raises(ValueError, match="array of objects"):
        kernel.text_kinds(np.zeros(6), every_other)
