"""The native column hash gives its numpy reference's hashes, whatever the layout of the values; the cell
hashes of a column of texts give theirs, and tell every cell apart."""

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from vexo_lanthor import _native
from vexo_lanthor.kernels.digest import (as_words, column_hashes, column_hashes_reference, text_hashes,
                                         text_hashes_reference)

# Widths of one word (numbers, instants, booleans) and wider ones (complex numbers, texts), each
# becoming words of its own.
DTYPES = [np.uint8, np.int16, np.float32, np.float64, np.int64, np.bool_, np.complex128,
          np.dtype("M8[ns]"), np.dtype("U3"), np.dtype("S5")]
SPECIAL = [0.0, -0.0, np.nan, np.inf, -np.inf, 1.0, 2.0**53 + 1]


def layouts(array):
    """The same values laid out apart: C and Fortran order, read backwards, a strided view."""
    yield "C", np.ascontiguousarray(array)
    yield "F", np.asfortranarray(array)
    yield "reversed", np.ascontiguousarray(array[::-1, ::-1])[::-1, ::-1]
    padded = np.zeros((array.shape[0] * 2, array.shape[1] * 3), dtype=array.dtype)
    padded[::2, ::3] = array
    yield "strided", padded[::2, ::3]


@st.composite
def arrays(draw):
    dtype = np.dtype(draw(st.sampled_from(DTYPES)))
    shape = draw(st.tuples(st.integers(0, 6), st.integers(0, 23)))
    if dtype.kind == "f":
        elements = st.one_of(st.sampled_from(SPECIAL), st.floats(width=dtype.itemsize * 8))
        return draw(hnp.arrays(dtype, shape, elements=elements))
    if dtype.kind == "M":
        return draw(hnp.arrays(np.int64, shape)).view(dtype)
    return draw(hnp.arrays(dtype, shape))


@settings(max_examples=300, deadline=None)
@given(arrays())
def test_native_hashes_are_the_references_in_every_layout(array):
    expected = column_hashes_reference(array)
    assert expected.shape == (array.shape[0],)
    for layout, laid_out in layouts(array):
        assert np.array_equal(column_hashes(laid_out), expected), layout


@pytest.mark.parametrize("dtype", [np.float64, np.uint8, np.complex128, np.dtype("U3")])
def test_one_changed_value_always_changes_its_columns_hash_and_no_other(dtype):
    rng = np.random.default_rng(4)
    array = rng.integers(0, 3, size=(3, 41)).astype(dtype)
    before = column_hashes(array)
    # Each position through each lane, the last partial group of four included.
    for row in range(array.shape[1]):
        changed = array.copy()
        changed[1, row] = changed[1, row] + (1 if dtype != np.dtype("U3") else "x")
        after = column_hashes(np.asfortranarray(changed))
        assert after[1] != before[1] and after[0] == before[0] and after[2] == before[2], row
    # Lengths count: a column of zeros is not its longer self, nor are columns of only padding.
    assert len({int(column_hashes(np.zeros((1, n)))[0]) for n in range(9)}) == 9


@pytest.mark.parametrize(("values", "error", "words"), [
    (np.zeros(4), ValueError, "2-D"),
    (np.zeros((2, 2), dtype=object), TypeError, "objects"),
])
def test_what_the_hash_cannot_take_is_refused_with_its_reason(values, error, words):
    with pytest.raises(error, match=words):
        column_hashes(values)


def test_the_kernel_takes_unsigned_words_only():
    with pytest.raises(ValueError, match="unsigned words"):
        _native.digest.column_hashes(np.zeros((2, 2)))
    assert as_words(np.zeros((2, 2), dtype=np.int32)).dtype == np.uint32


class Label(str):
    """A text of the script's whose iteration and equality answer their own way: hashed by the text it holds."""

    def __iter__(self):
        return iter("zz")

    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


# Cells of every width a text is kept in (1, 2 and 4 bytes a code point, a lone surrogate among them),
# the missing marks, floats, and subclasses of str and float (numpy's, and one of the script's).
CELLS = st.one_of(st.text(max_size=9), st.sampled_from(["", "é", "€", "\U0001F600", "x\ud800", "\x00"]),
                  st.none(), st.just(pd.NA), st.floats(allow_nan=True), st.sampled_from([0.0, -0.0, np.nan]),
                  st.text(max_size=4).map(np.str_), st.text(max_size=4).map(Label),
                  st.floats(allow_nan=True).map(np.float64))


@settings(max_examples=300, deadline=None)
@given(st.lists(CELLS, max_size=30), st.sampled_from(["contiguous", "reversed", "strided"]))
def test_native_text_hashes_are_the_references_in_every_layout(cells, layout):
    column = np.empty(len(cells), dtype=object)
    column[:] = cells
    if layout == "reversed":
        column = column[::-1].copy()[::-1]
    elif layout == "strided":
        padded = np.empty(len(cells) * 2, dtype=object)
        padded[::2] = column
        column = padded[::2]
    expected = text_hashes_reference(column, pd.NA)
    assert np.array_equal(text_hashes(column, pd.NA), expected)
    # Equal cells hash alike and unequal ones apart (NaN is one missing mark, -0.0 is not 0.0), a subclass's
    # cell as the plain text or number it holds.
    def key(cell):
        if isinstance(cell, str):
            return ("text", str.__str__(cell))
        if isinstance(cell, float):
            number = float(cell)
            return ("nan",) if number != number else ("float", repr(number))
        return (type(cell).__name__, repr(cell))
    by_key = {}
    for cell, digest in zip(column, expected.tolist()):
        by_key.setdefault(key(cell), set()).add(digest)
    assert all(len(digests) == 1 for digests in by_key.values())
    assert len({next(iter(digests)) for digests in by_key.values()}) == len(by_key)


@pytest.mark.parametrize("cells", [
    ["a", 1], ["a", b"a"], [np.float32(1.0)], ["a", ["a"]], [pd.Timestamp(0)], [True],
], ids=["int", "bytes", "numpy float32", "list", "instant", "bool"])
def test_a_column_holding_any_other_kind_is_left_to_the_caller(cells):
    column = np.empty(len(cells), dtype=object)
    column[:] = cells
    assert text_hashes(column, pd.NA) is None and text_hashes_reference(column, pd.NA) is None
    # Neither is an array of texts themselves, nor one of two dimensions.
    assert text_hashes(np.array(["a"]), pd.NA) is None
    assert text_hashes(np.array([["a"]], dtype=object), pd.NA) is None
