"""Reproducible orders and plain values for texts."""

import math

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.engine.utils._ordering import plain, plain_nested, set_text, sorted_values


@pytest.mark.parametrize("values, expected", [
    ([3, 1.5, 2], [1.5, 2, 3]),
    ([pd.Timestamp("2030-01-01"), pd.NaT, pd.Timestamp("1950-01-01")],
     [pd.Timestamp("1950-01-01"), pd.Timestamp("2030-01-01"), pd.NaT]),
    (["b", 2, 1.5, "a"], [1.5, 2, "a", "b"]),  # no natural order: type name, then repr
    ([("y",), ("x", 1)], [("x", 1), ("y",)]),
    ([], []),
])
def test_sorted_values(values, expected):
    got = sorted_values(values)
    assert [repr(v) for v in got] == [repr(v) for v in expected]


def test_missing_values_go_last_whatever_the_input_order():
    for values in ([np.nan, 2.0, 1.0], [2.0, np.nan, 1.0], [1.0, 2.0, np.nan]):
        first, second, last = sorted_values(values)
        assert (first, second) == (1.0, 2.0) and math.isnan(last)


def test_plain_values_for_printing():
    assert plain(np.int64(3)) == 3 and type(plain(np.int64(3))) is int
    nested = plain_nested([(np.float64(1.5),), [np.str_("a"), (np.bool_(True), 2)]])
    assert repr(nested) == "[(1.5,), ['a', (True, 2)]]"
    moment = np.datetime64("2020-01-01T00:00:00.000000000")
    assert plain_nested([moment])[0] is moment  # its Python value would be a bare integer
    assert set_text([]) == "set()" and set_text(["b", np.str_("a"), 1]) == "{1, 'a', 'b'}"
