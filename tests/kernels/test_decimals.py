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
from vexo_lanthor.kernels.decimals import _kernel, decimal_numbers, decimal_numbers_reference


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
    "mixed precision": [Decimal("1.5"), Decimal("2.125"), Decimal("-3"), Decimal("4.000001"), Decimal("1E+2")],
    "one huge exponent": [Decimal("1E-999999999"), Decimal("-7E-999999999")],
    "many words read as none": [Decimal("12345678901234567890123E-5") / Decimal("12345678901234567890123E-5")],
}
GAPS = {"none": [], "None": [None], "NaN": [float("nan"), np.nan], "NA and NaT": [pd.NA, pd.NaT],
        "decimal NaN": [Decimal("NaN"), Decimal("-NaN"), Decimal("sNaN")]}
REFUSED = {"infinity": Decimal("Infinity"), "19 digits": Decimal("1234567890123456789"),
           "too wide at one scale": Decimal("1E-17"), "text": "1.5",
           "an exponent past int64": _Money("1E+999999999999999999"),
           "an exponent past 10**9": Decimal("1E+1000000001"), "a point past 10**9": Decimal("1.5E-1000000000"),
           "several words": Decimal("-12345678901234567890123")}
# The kernel reads a decimal's fields in place, or its text where the interpreter's layout is another.
READINGS = {"fields": False, "text": True}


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


@pytest.mark.parametrize(("form", "gaps", "reading"), list(itertools.product(FORMS, GAPS, READINGS)))
def test_the_numbers_are_the_decimals_and_the_floats_are_pythons(form, gaps, reading):
    cells = _cells(FORMS[form] * 3 + GAPS[gaps] * 2, seed=len(form))
    got = decimal_numbers(cells, by_text=READINGS[reading])
    _assert_same(got, decimal_numbers_reference(cells))
    assert got is not None
    for cell, number, gap in zip(cells, got.unscaled.tolist(), got.missing):
        if gap:
            assert is_missing(cell)
        else:
            assert Decimal(f"{number}E-{got.scale}") == cell
    # The float of every cell is float() of the decimal, as the column's float twin always read them.
    want = _decimal_floats(cells)
    np.testing.assert_array_equal(got.floats, want)
    np.testing.assert_array_equal(np.signbit(got.floats), np.signbit(want))


@pytest.mark.parametrize(("refused", "reading"), list(itertools.product(REFUSED, READINGS)))
def test_a_column_no_int64_names_exactly_is_refused(refused, reading):
    cells = np.array([Decimal("1.5"), None, REFUSED[refused], Decimal("-20")], dtype=object)
    assert decimal_numbers(cells, by_text=READINGS[reading]) is None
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


def _generated(seed: int, n: int) -> np.ndarray:
    """Decimals of every width up to 19 digits, both signs, zeros of both signs, exponents from -12 to 12 and
    a few far out, among None and NaN decimals."""
    rng = np.random.default_rng(seed)
    cells = []
    for _ in range(n):
        pick = rng.random()
        if pick < 0.05:
            cells.append(None)
        elif pick < 0.08:
            cells.append(Decimal("NaN") if rng.random() < 0.5 else Decimal("-sNaN"))
        else:
            digits = "".join(str(d) for d in rng.integers(0, 10, int(rng.integers(1, 20))))
            far = int(rng.choice([-10**9, 10**9, 10**9 + 1]))
            exponent = int(rng.integers(-12, 13)) if rng.random() < 0.97 else far
            cells.append(Decimal(f"{'-' if rng.random() < 0.4 else ''}{digits}E{exponent}"))
    return np.array(cells, dtype=object)


@pytest.mark.parametrize(("seed", "reading"), list(itertools.product(range(6), READINGS)))
def test_each_cell_is_read_as_the_python_reference_reads_it(seed, reading):
    # Cell by cell (one column of a single cell each), so that a column refused for one wide cell hides nothing.
    cells = _generated(seed, 300)
    for cell in cells:
        one = np.array([cell], dtype=object)
        _assert_same(decimal_numbers(one, by_text=READINGS[reading]), decimal_numbers_reference(one))
    # Whole columns of values one int64 scale names, and the same with one wide cell among them.
    narrow = np.array([cell for cell in cells if is_missing(cell) or (
        abs(cell.as_tuple().exponent) <= 3 and len(cell.as_tuple().digits) <= 12)], dtype=object)
    _assert_same(decimal_numbers(narrow, by_text=READINGS[reading]), decimal_numbers_reference(narrow))
    assert decimal_numbers(narrow) is not None
    _assert_same(decimal_numbers(cells, by_text=READINGS[reading]), decimal_numbers_reference(cells))


def test_the_interpreters_decimals_are_read_from_their_fields():
    # Else the "fields" readings above would read texts too, and the fast reading would go untested.
    assert _kernel.decimal_fields_readable(Decimal)


def test_a_type_made_where_a_probed_one_was_freed_is_probed_itself():
    # The kernel keeps its last probe's answer per type: a type that takes the address of a freed one
    # (a heap type of the same size usually does at once) must not inherit the freed type's answer.
    import gc

    for _ in range(10):
        subclass = type("Subclass", (Decimal,), {})
        assert _kernel.decimal_fields_readable(subclass)
        del subclass
        gc.collect()
        others = [type("Other", (), {"__init__": lambda self, text: None}) for _ in range(20)]
        assert not any(_kernel.decimal_fields_readable(other) for other in others)
    assert _kernel.decimal_fields_readable(Decimal)
