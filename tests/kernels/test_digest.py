"""The native column hash gives its numpy reference's hashes, whatever the layout of the values."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from vexo_lanthor import _native
from vexo_lanthor.kernels.digest import as_words, column_hashes, column_hashes_reference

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
