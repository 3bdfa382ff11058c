"""Decimals float64 cannot hold (money of 10**15 and more with cents) in the measures that do not change when a
column is moved by a constant (correlation, the distance features, the spread): each reads the decimals' exact
offsets from their smallest, so the cents count as they do on the float twin of the offsets."""

import itertools
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from vexo_lanthor._ordered_view import exact_decimal_offsets
from vexo_lanthor.core.applicability import finite_number_columns
from vexo_lanthor.core.measures.measures import pearsons
from vexo_lanthor.core.pipelines._leakage import _measured_column

CENTS = [0, 101, 250, 7, 399, 42, 180, 333]
# Bases past 2**53 at two places: int64 holds the unscaled integers of the first, not of the others.
BASES = [10**15, 10**17, 10**30]


def _decimals(base: int, missing: bool) -> list:
    cells = [Decimal(f"{base + cents // 100}.{cents % 100:02d}") for cents in CENTS]
    if missing:
        cells[3] = None
    return cells


def _read(reader: str, cells: list, tmp_path) -> pd.Series:
    if reader == "objects":
        return pd.Series(cells, dtype=object)
    path = tmp_path / "m.parquet"
    pq.write_table(pa.table({"m": pa.array(cells, type=pa.decimal128(38, 2))}), path)
    if reader == "parquet":
        return pd.read_parquet(path)["m"]
    return pd.read_parquet(path, dtype_backend="pyarrow")["m"]


def _twin(cells: list) -> np.ndarray:
    """The exact offsets from the smallest present decimal, rounded once to float64."""
    low = min(cell for cell in cells if cell is not None)
    return np.array([np.nan if cell is None else float(Fraction(cell - low)) for cell in cells])


READERS = ["objects", "parquet", "parquet arrow"]
CASES = list(itertools.product(READERS, BASES, [False, True]))


@pytest.mark.parametrize("reader,base,missing", CASES)
def test_decimals_past_float_read_as_their_exact_offsets(reader, base, missing, tmp_path):
    cells = _decimals(base, missing)
    column = _read(reader, cells, tmp_path)
    np.testing.assert_array_equal(exact_decimal_offsets(column), _twin(cells))


@pytest.mark.parametrize("reader,base", list(itertools.product(READERS, BASES)))
def test_correlation_of_decimals_past_float_is_that_of_their_twin(reader, base, tmp_path):
    cells = _decimals(base, False)
    column = _read(reader, cells, tmp_path)
    other = np.array([3.0, 1.0, 4.0, 1.0, 5.0, 9.0, 2.0, 6.0])
    twin = _twin(cells)
    expected = float(np.corrcoef(twin, other)[0, 1])
    assert pearsons(column, other).value == pytest.approx(expected, rel=1e-12)
    # The leakage measures read the same column.
    np.testing.assert_array_equal(_measured_column(column), twin)


@pytest.mark.parametrize("reader,base", list(itertools.product(READERS, BASES)))
def test_distance_features_of_decimals_past_float_are_their_exact_offsets(reader, base, tmp_path):
    cells = _decimals(base, False)
    table = pd.DataFrame({"money": _read(reader, cells, tmp_path), "x": np.arange(len(cells), dtype=float)})
    features = finite_number_columns(table, "Metric", "individual_fairness")
    np.testing.assert_array_equal(features[:, 0], _twin(cells))
    # The cents tell the rows apart: no feature of this column is constant.
    assert np.std(features[:, 0]) > 0


def test_exact_spread_of_cents_on_a_large_base():
    cells = [Decimal(10**17), Decimal(10**17) + Decimal("2.00")]
    offsets = exact_decimal_offsets(pd.Series(cells, dtype=object))
    # float64 of the values themselves are one number: a spread of 0 where the exact spread is 1.
    assert float(np.std(np.array(cells, dtype=np.float64))) == 0.0
    assert float(np.std(offsets)) == 1.0


@pytest.mark.parametrize("cells", [
    [Decimal("1.25"), Decimal("2.5"), None],       # float64 holds them as a float twin would: read as floats
    [1.0, 2.0],                                    # no decimals
    ["a", "b"],
    [None, None],
])
def test_other_columns_have_no_decimal_offsets(cells):
    assert exact_decimal_offsets(pd.Series(cells, dtype=object)) is None


def _drifting_cells(base: int, seed: int, shift: int, missing: bool) -> list:
    """400 decimals of ``base`` and cents 0..2.14 (moved ``shift`` cents on), one missing in 9 where asked."""
    cents = np.random.default_rng(seed).integers(0, 200, 400) + shift
    cells = [Decimal(f"{base * 100 + int(each)}E-2") for each in cents]
    return [None if missing and position % 9 == 4 else cell for position, cell in enumerate(cells)]


@pytest.mark.parametrize("measure", ["psi", "jensen_shannon", "kolmogorov_smirnov"])
@pytest.mark.parametrize("reader,base,missing", CASES)
def test_drift_measures_of_decimals_past_float_are_those_of_their_twin(reader, base, missing, measure, tmp_path):
    """psi, Jensen-Shannon and Kolmogorov-Smirnov called on two samples of decimals float64 cannot hold read
    them as their exact offsets from the smallest of both: the values of the same cents on a base float64
    holds (as floats), where their floats are one number (no drift found) or the test stops on the objects."""
    from vexo_lanthor.core.measures import drift_measures

    function = getattr(drift_measures, measure)
    samples = [_drifting_cells(base, seed, shift, missing) for seed, shift in ((3, 0), (4, 15))]
    (tmp_path / "first").mkdir()
    (tmp_path / "second").mkdir()
    read = [_read(reader, cells, tmp_path / folder) for cells, folder in zip(samples, ("first", "second"))]
    twin = [pd.Series([np.nan if cell is None else float(cell - base) for cell in cells]) for cells in samples]
    found, expected = function(*read).value, function(*twin).value
    assert float(found) == pytest.approx(float(expected), rel=1e-12, abs=1e-15)
    assert float(expected) > 0.01 if measure != "kolmogorov_smirnov" else float(expected) < 0.01
