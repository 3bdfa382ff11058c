"""The decimal readers' float shortcut (one division of the unscaled integer by the scale's power of ten) holds
to its bound and not past it: every float is the one ``float(Decimal)`` gives, on both sides of the edge of
the integers (2**53) and of the powers of ten (10**22), whichever reader made the column."""

import itertools
from decimal import Decimal

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from vexo_lanthor._kinds import plain_kinds
from vexo_lanthor.kernels.decimals import decimal_numbers, decimal_numbers_reference

# (unscaled, scale): the number unscaled * 10**-scale.  Inside the bound the shortcut is exact; outside it,
# each case is one where the shortcut would give another float (checked below, so a case stays a witness).
INSIDE = [(1, 22), (7, 22), (2**53, 1), (2**53 - 1, 2), (2**53, 3), (-(2**53), 1)]
OUTSIDE = [(1, 23), (7, 23), (2**53 + 3, 1), (2**53 + 1, 2), (2**53 + 3, 3), (-(2**53 + 3), 1)]


def _number(unscaled: int, scale: int) -> Decimal:
    return Decimal(unscaled).scaleb(-scale)


def _shortcut(unscaled: int, scale: int) -> float:
    return float(np.int64(unscaled)) / float(10**scale)


@pytest.mark.parametrize("unscaled,scale", OUTSIDE)
def test_each_case_past_the_bound_is_one_the_shortcut_gets_wrong(unscaled, scale):
    assert _shortcut(unscaled, scale) != float(_number(unscaled, scale))


def _read(reader: str, cells: list, scale: int, tmp_path) -> np.ndarray:
    """The floats of the column ``cells`` (decimals and a missing cell) as ``reader`` gives them."""
    if reader == "kernel":
        return decimal_numbers(cells).floats
    if reader == "kernel by text":
        return decimal_numbers(cells, by_text=True).floats
    if reader == "reference":
        return decimal_numbers_reference(cells).floats
    if reader == "objects":
        return plain_kinds(pd.DataFrame({"d": pd.Series(cells, dtype=object)}))["d"].to_numpy(dtype=np.float64)
    path = tmp_path / "d.parquet"
    pq.write_table(pa.table({"d": pa.array(cells, type=pa.decimal128(38, scale))}), path)
    read = pd.read_parquet(path, dtype_backend="pyarrow") if reader == "parquet arrow" else pd.read_parquet(path)
    return plain_kinds(read)["d"].to_numpy(dtype=np.float64)


READERS = ["kernel", "kernel by text", "reference", "objects", "parquet", "parquet arrow"]


@pytest.mark.parametrize("reader,case,side", [
    (reader, case, side) for reader, (side, cases) in itertools.product(READERS, [("inside", INSIDE),
                                                                                 ("outside", OUTSIDE)])
    for case in cases])
def test_decimal_floats_are_the_decimals_own_on_both_sides_of_the_bound(reader, case, side, tmp_path):
    unscaled, scale = case
    value = _number(unscaled, scale)
    cells = [value, None, Decimal(0).scaleb(-scale), -value]
    floats = _read(reader, cells, scale, tmp_path)
    expected = [float(value), np.nan, 0.0, float(-value)]
    assert floats[0] == expected[0] and floats[3] == expected[3], (side, floats[0], expected[0])
    assert np.isnan(floats[1]) and floats[2] == 0.0
