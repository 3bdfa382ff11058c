"""One reading of "is this cell missing", in every dtype a user's table holds."""

from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor._missing import comparable_cells, is_missing, missing_mask

MISSING = [None, float("nan"), np.float32("nan"), np.float64("nan"), pd.NA, pd.NaT, np.datetime64("NaT", "ns"),
           np.timedelta64("NaT", "ns"), Decimal("NaN"), Decimal("sNaN"), complex("nan")]
PRESENT = [0, 0.0, False, np.False_, "", "nan", "None", [None], (), float("inf"), -np.inf, Decimal("0"),
           np.int64(2**63 - 1), pd.Timestamp("2020-01-01"), np.datetime64("2020-01-01", "ns")]


@pytest.mark.parametrize("value", MISSING, ids=repr)
def test_missing_values_read_as_missing(value):
    assert is_missing(value)


@pytest.mark.parametrize("value", PRESENT, ids=repr)
def test_zeros_false_texts_and_containers_are_values(value):
    assert not is_missing(value)


@pytest.mark.parametrize("values", [
    pd.Series(MISSING + PRESENT, dtype=object),
    pd.Series([1.5, np.nan, -np.inf]),
    pd.Series([1, None, 3], dtype="Int64"),
    pd.Series([0.5, None], dtype="Float64"),
    pd.Series([True, None, False], dtype="boolean"),
    pd.Series(["a", None, pd.NA], dtype="string"),
    pd.Series(["a", None, "b"], dtype="category"),
    pd.Series(pd.to_datetime(["2020-01-01", None])),
    pd.Series([2**63 - 1, 0], dtype=np.int64),
    pd.Series([True, False]),
    np.array([Decimal("sNaN"), 1, None], dtype=object),
    [None, 0, pd.NA, "x"],
], ids=lambda v: str(getattr(v, "dtype", type(v).__name__)))
def test_the_mask_equals_the_cell_rule(values):
    cells = list(values)
    assert missing_mask(values).tolist() == [is_missing(v) for v in cells]


@pytest.mark.parametrize("values", [
    pd.Series([1, None, 3], dtype="Int64"),
    pd.Series([2**53, None, 2**53 + 1], dtype="Int64"),
    pd.Series([2**64 - 1, None, 2**64 - 2], dtype="UInt64"),
    pd.Series([-(2**62) - 1, None, -(2**62)], dtype="int64[pyarrow]"),
    pd.Series([0.5, None, 1.5], dtype="Float64"),
    pd.Series([True, None, False], dtype="boolean"),
    pd.Series([True, None, False], dtype="bool[pyarrow]"),
    pd.Series(["a", None, "b"], dtype="string[pyarrow]"),
    pd.Series(["a", None, "b"], dtype="category"),
    pd.Series(["a", None, "b"], dtype=object),
    np.array([1, 2, 3]),
], ids=lambda v: str(getattr(v, "dtype", type(v).__name__)))
def test_comparable_cells_compare_as_the_values_and_a_gap_equals_nothing(values):
    cells = comparable_cells(values)
    held = list(values)
    for value in (v for v in held if not is_missing(v)):
        assert (cells == value).tolist() == [not is_missing(v) and v == value for v in held]
