"""Decimal objects read as exact integers at one scale: the native pass over the cells' texts gives the
Python reference's answer, every number is its decimal exactly, and every float is the one ``float`` of the
decimal gives (the sign of zero too); a column no int64 can name exactly is refused, not rounded."""

import itertools
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor._kinds import _decimal_floats
from vexo_lanthor._missing import is_missing
from vexo_lanthor.kernels.decimals import decimal_numbers, decimal_numbers_reference


class _Money(Decimal):
    """A subclass: the kernel leaves its cells to Python."""


FORMS = {
    "plain": [Decimal("12.5"), Decimal("-3.25"), Decimal("7"), Decimal("0.001")],
    "exponents": [Decimal("1E+3"), Decimal("1E-7"), Decimal("-2.5E-3"), Decimal("4.00E+2")],
    "zeros": [Decimal("0"), Decimal("-0.00"), Decimal("0E-4"), Decimal("-0E+5")],
    "trailing zeros": [Decimal("1.10"), Decimal("1.1"), Decimal("1.100"), Decimal("-5.0")],
    "18 digits": [Decimal("123456789012345678"), Decimal("-999999999999999999"), Decimal("1")],
    "17 digits past the point": [Decimal("0.12345678901234567"), Decimal("0.12345678901234568"),
                                 Decimal("0.1")],
    "subclass": [_Money("2.5"), Decimal("1.25"), _Money("-0.5")],
}
GAPS = {"none": [], "None": [None], "NaN": [float("nan"), np.nan], "NA and NaT": [pd.NA, pd.NaT],
        "decimal NaN": [Decimal("NaN"), Decimal("-NaN"), Decimal("sNaN")]}
REFUSED = {"infinity": Decimal("Infinity"), "19 digits": Decimal("1234567890123456789"),
           "too wide at one scale": Decimal("1E-17"), "text": "1.5",
           "an exponent past int64": _Money("1E+999999999999999999")}


def _cells(values: list, seed: int) -> np.ndarray:
    order = np.random.default_rng(seed).permutation(len(values))
    return np.array([values[i] for i in order], dtype=object)


def _assert_same(got, want):
    assert (got is None) == (want is None)
    if got is None:
        return
    assert got.scale == want.scale
    np.testing.assert_array_equal(got.unscaled, want.unscaled)
    np.testing.assert_array_equal(got.missing, want.missing)
    np.testing.assert_array_equal(got.floats, want.floats)
    np.testing.assert_array_equal(np.signbit(got.floats), np.signbit(want.floats))


@pytest.mark.parametrize(("form", "gaps"), list(itertools.product(FORMS, GAPS)))
def test_the_numbers_are_the_decimals_and_the_floats_are_pythons(form, gaps):
    cells = _cells(FORMS[form] * 3 + GAPS[gaps] * 2, seed=len(form))
    got = decimal_numbers(cells)
    _assert_same(got, decimal_numbers_reference(cells))
    assert got is not None
    for cell, number, gap in zip(cells, got.unscaled.tolist(), got.missing):
        if gap:
            assert is_missing(cell)
        else:
            assert Decimal(number).scaleb(-got.scale) == cell
    # The float of every cell is float() of the decimal, as the column's float twin always read them.
    want = _decimal_floats(cells)
    np.testing.assert_array_equal(got.floats, want)
    np.testing.assert_array_equal(np.signbit(got.floats), np.signbit(want))


@pytest.mark.parametrize("refused", list(REFUSED))
def test_a_column_no_int64_names_exactly_is_refused(refused):
    cells = np.array([Decimal("1.5"), None, REFUSED[refused], Decimal("-20")], dtype=object)
    assert decimal_numbers(cells) is None
    assert decimal_numbers_reference(cells) is None


def test_wide_integers_keep_exact_numbers_and_floats_of_their_own():
    # Past 2**53 the integer and its scale no longer give the float by one division: each is float() of its cell.
    cells = np.array([Decimal("9007199254740993"), Decimal("0.5"), None], dtype=object)
    got = decimal_numbers(cells)
    assert got.scale == 1 and got.unscaled[0] == 90071992547409930
    np.testing.assert_array_equal(got.floats, [9007199254740992.0, 0.5, np.nan])
    _assert_same(got, decimal_numbers_reference(cells))


def test_an_empty_or_all_missing_column():
    for cells in (np.array([], dtype=object), np.array([None, pd.NA, Decimal("NaN")], dtype=object)):
        got = decimal_numbers(cells)
        assert got.missing.all() and np.isnan(got.floats).all()
        _assert_same(got, decimal_numbers_reference(cells))
