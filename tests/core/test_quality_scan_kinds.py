"""The data-quality scans of a snapshot over the kinds a feature column holds as users have them (wide
integers of every width and reader, decimals of many digits, instants in every unit and zone, spans), each
as built in memory and as each reader gives it back, called with no kinds declared: the data-change checks,
the distribution-change tests and the outlier scan answer for the column as for its twin, the float64 of the
same order (missing where the column is), or the reader's own numbers or text where it gave those back; the
fingerprint checks of a time column in a coarse unit answer as for the same values in nanoseconds.

The failing rows of a range check over the rows the reference holds are none, a distribution that moved is
found and so are rows far out, whatever the kind: a bound float64 does not hold, a missing value in a sample,
or floats that cancel the digits telling values apart must not make a check fail every row or find nothing.
"""

from __future__ import annotations

import datetime
import math
import warnings
from decimal import Decimal
from typing import Optional

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from support.analysis_store import sqlite_store
from support.coded_columns import LEVELS, arrow, codes_of, gaps, read_as_text, readers, with_gaps

ROWS = 300
SHIFT = 8  # the checked rows' codes run from SHIFT to LEVELS + SHIFT - 1
KIND, OTHER, TARGET = "k", "x", "y"
TOP = LEVELS + SHIFT - 1


def _codes(seed: int, shift: int = 0) -> np.ndarray:
    return codes_of(seed, ROWS, shift)


def _near_top(codes: np.ndarray) -> list:
    # Steps wider than float64's spacing up there: the float twin keeps every value apart.
    return [2**63 - 1 - (TOP - int(v)) * 4096 for v in codes]


_DAY0 = pd.Timestamp("2001-01-01")


def _instants(codes: np.ndarray) -> list:
    return with_gaps((_DAY0 + pd.to_timedelta(codes, "D") + pd.to_timedelta(codes, "s")).tolist(), codes)


# kind -> the column of ``codes`` in that kind (missing where `gaps`, for kinds that hold gaps)
KINDS = {
    "int64": lambda c: pd.Series(c.astype(np.int64)),
    "Int64 with NA": lambda c: pd.Series(with_gaps(c.tolist(), c), dtype="Int64"),
    "int64 past 2**53": lambda c: pd.Series(2**53 + c.astype(np.int64) * 1_000_003),
    "int64 near 2**63": lambda c: pd.Series(np.array(_near_top(c), dtype=np.int64)),
    "int64 near 2**63 by ones": lambda c: pd.Series(2**63 - 1 - (TOP - c.astype(np.int64))),
    "uint64 near 2**64": lambda c: pd.Series(np.array([2**64 - 1 - (TOP - int(v)) * 8192 for v in c],
                                                      dtype=np.uint64)),
    "Int64 near 2**63 with NA": lambda c: pd.Series(with_gaps(_near_top(c), c), dtype="Int64"),
    "UInt64 past 2**63 with NA": lambda c: pd.Series(with_gaps([2**63 + int(v) * 4096 for v in c], c),
                                                     dtype="UInt64"),
    "int64[pyarrow] near 2**63 with NA": lambda c: arrow(with_gaps(_near_top(c), c), pa.int64()),
    "float64 with NaN": lambda c: pd.Series(np.where(gaps(c), np.nan, c / 2)),
    "Float64 with NA": lambda c: pd.Series(with_gaps((c / 2).tolist(), c), dtype="Float64"),
    "Decimal": lambda c: pd.Series(with_gaps([Decimal(int(v)) / 100 for v in c], c), dtype=object),
    "Decimal of 20 digits": lambda c: pd.Series(with_gaps(
        [Decimal("12345678901234567") + Decimal(int(v)) / 1000 for v in c], c), dtype=object),
    "decimal128[pyarrow] with NA": lambda c: arrow(with_gaps(
        [Decimal("1234567890123456789") + Decimal(int(v)) / 10 for v in c], c), pa.decimal128(38, 10)),
    "datetime64[ns] with NaT": lambda c: pd.Series(pd.to_datetime(_instants(c))),
    "datetime64[s] with NaT": lambda c: pd.Series(pd.to_datetime(_instants(c))).astype("datetime64[s]"),
    "zoned with NaT": lambda c: pd.Series(pd.to_datetime(_instants(c))).dt.tz_localize("Europe/Oslo"),
    "date objects": lambda c: pd.Series(with_gaps(
        [datetime.date(2001, 1, 1) + datetime.timedelta(days=int(v)) for v in c], c), dtype=object),
    "timestamp[us][pyarrow]": lambda c: arrow(_instants(c), pa.timestamp("us")),
    "date32[pyarrow]": lambda c: arrow(with_gaps(
        [datetime.date(2001, 1, 1) + datetime.timedelta(days=int(v)) for v in c], c), pa.date32()),
    "timedelta64 with NaT": lambda c: pd.Series(pd.to_timedelta(with_gaps(pd.to_timedelta(c, "min").tolist(), c))),
    "duration[pyarrow]": lambda c: arrow(with_gaps(pd.to_timedelta(c, "min").tolist(), c), pa.duration("ms")),
}


# ----------------------------------------------------------------------------------------------- readers

READERS = readers(KIND, (38, 10))
# The kinds written through every reader (the reader decides the kind it gives back).
READ = ["Int64 near 2**63 with NA", "Decimal of 20 digits", "float64 with NaN", "zoned with NaT",
        "timedelta64 with NaT"]
CASES = [pytest.param(kind, "memory", id=f"{kind}-memory") for kind in KINDS]
CASES += [pytest.param(kind, reader, id=f"{kind}-{reader}") for kind in READ for reader in READERS]


def _pair(kind: str, reader: str, folder, seed: int, shift: int = 0, codes: Optional[np.ndarray] = None):
    """(the table as the user holds it, its twin, whether the twin is the codes' order): the kind column beside
    a plain one and the target, and the same rows with the float twin (or the text twin, where the reader gave
    text, or the reader's own numbers) in its place."""
    from vexo_lanthor._missing import missing_mask

    codes = _codes(seed, shift) if codes is None else codes
    rng = np.random.default_rng(seed + 100)
    table = pd.DataFrame({KIND: KINDS[kind](codes), OTHER: rng.normal(size=ROWS).round(3),
                          TARGET: (codes % 2).astype(np.int64)})
    if reader != "memory":
        folder.mkdir()
        try:
            table = READERS[reader](folder, table)
        except (TypeError, ValueError, OverflowError, NotImplementedError, pa.ArrowException) as error:
            pytest.skip(f"the {reader} writer takes no {kind} column: {error}")
    column = table[KIND]
    missing = np.asarray(missing_mask(column), dtype=bool)
    if read_as_text(column):
        cells = column.astype(object).to_numpy()
        twin = pd.Series([None if gone else f"c{cell}" for cell, gone in zip(cells, missing)], dtype=object)
    elif reader != "memory" and (pd.api.types.is_float_dtype(column.dtype) or not kind.startswith(("Int", "int"))
                                 and pd.api.types.is_integer_dtype(column.dtype)):
        # A reader that gives floats (a CSV of decimals or of integers with gaps) or numbers for spans (SQL's
        # nanoseconds, a missing one as the smallest integer) gives the user those numbers.
        twin = pd.Series(column.to_numpy(dtype=np.float64, na_value=np.nan))
    else:
        twin = pd.Series(np.where(missing, np.nan, codes.astype(np.float64)))
        return table, table.assign(**{KIND: twin}), True
    return table, table.assign(**{KIND: twin}), False


# ----------------------------------------------------------------------------------------------- entry points

def _snapshot(table, name, comparison=None):
    from vexo_lanthor.core.datasets import SimpleDatasetBuilder
    from vexo_lanthor.core.projects import Project

    def built(frame, label):
        return SimpleDatasetBuilder.from_dataframe(frame, target_feature=TARGET, dataset_name=label).build()

    return Project("quality kinds").snapshots.create(
        name=name, dataset=built(table, name), model=None,
        comparison_dataset=None if comparison is None else built(comparison, f"{name} comparison"))


def _on_kind(result) -> list:
    """The aggregates of a scan's result on the kind's column: (name, tests, failures)."""
    _, _, aggregates = result
    if not len(aggregates):
        return []
    return sorted((str(row["name"]), int(row["total_issues_tested"]), int(row["issues_found"]))
                  for _, row in aggregates.iterrows() if KIND in {str(each) for each in row["features"] or ()})


def _data_changes(reference, checked):
    """(the aggregates on the kind's column, whether a warning named it as bounded by floats float64 holds
    only roughly)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        found = _on_kind(_snapshot(checked, "checked").scan_data_changes(_snapshot(reference, "reference")))
    said = [str(each.message) for each in caught if f"'{KIND}'" in str(each.message)
            and "float64 cannot hold" in str(each.message) and "scan_data_changes" in str(each.message)]
    assert len(said) <= 1, said
    return found, bool(said)


def _distribution_change(base, comparison):
    """The p-values of each test on the kind's column, read from the issues of the scan with its own
    parameters' thresholds (a p-value below 0.5 is an issue)."""
    from vexo_lanthor.core.snapshots.snapshot_scans.distribution_change_snapshot import DistributionChangeMetricScan

    thresholds = DistributionChangeMetricScan.get_scan_parameters()["thresholds"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _, issues, _ = _snapshot(base, "base", comparison).scan_distribution_change(thresholds=thresholds)
    if not len(issues):
        return {}
    return {str(row["name"]): float(row["metric_value"]) for _, row in issues.iterrows() if row["feature"] == KIND}


@pytest.fixture
def store(tmp_path):
    with sqlite_store(tmp_path):
        yield


# ----------------------------------------------------------------------------------------------- the table

@pytest.mark.parametrize("kind, reader", CASES)
def test_the_data_changes_of_a_kind_are_its_twins(kind, reader, tmp_path, store):
    reference, reference_twin, _ = _pair(kind, reader, tmp_path / "reference", seed=3)
    same, same_twin, _ = _pair(kind, reader, tmp_path / "same", seed=3)
    moved, moved_twin, _ = _pair(kind, reader, tmp_path / "moved", seed=4, shift=SHIFT)
    unchanged, _ = _data_changes(reference, same)
    # The reference's own rows keep to every bound taken from them.
    assert all(found == 0 for name, _, found in unchanged if name == "expect_column_values_to_be_between"), unchanged
    assert unchanged == _data_changes(reference_twin, same_twin)[0]
    found, rounded = _data_changes(reference, moved)
    expected, _ = _data_changes(reference_twin, moved_twin)
    if rounded:
        # Decimals or integers float64 cannot hold are bounded by floats, as the warning naming the column says:
        # a value less than a float's spacing past the reference's extreme is inside the range, none other.
        between = {name: failed for name, _, failed in expected}.get("expect_column_values_to_be_between")
        assert all(failed <= between for name, _, failed in found if name == "expect_column_values_to_be_between")
        found, expected = ([each for each in answer if each[0] != "expect_column_values_to_be_between"]
                           for answer in (found, expected))
    assert found == expected


@pytest.mark.parametrize("kind, reader", CASES)
def test_the_distribution_change_of_a_kind_is_its_twins(kind, reader, tmp_path, store):
    base, base_twin, ordered = _pair(kind, reader, tmp_path / "base", seed=3)
    moved, moved_twin, _ = _pair(kind, reader, tmp_path / "moved", seed=4, shift=SHIFT)
    found = _distribution_change(base, moved)
    expected = _distribution_change(base_twin, moved_twin)
    assert found.keys() == expected.keys()
    assert all(math.isclose(found[name], expected[name], rel_tol=1e-9) for name in found), (found, expected)
    if ordered:
        # Moved by an eighth of its range: both tests find it, a missing value in either sample hiding nothing.
        assert set(found) == {"kolmogorov_smirnov_below_threshold", "anderson_darling_below_threshold"}, found


# ------------------------------------------------------------------- fingerprints of time columns in every unit

def _seconds(codes: np.ndarray) -> pd.Series:
    """Spans of a few seconds with a fraction's spread (whole seconds each, their mean and spread not)."""
    return pd.Series(pd.to_timedelta(with_gaps((codes * 1.0).tolist(), codes), "s"))


# unit -> the column of ``codes`` held in that unit; the twin holds the same values in nanoseconds
UNITS = {
    "timedelta64[s]": lambda c: _seconds(c).astype("timedelta64[s]"),
    "timedelta64[ms]": lambda c: _seconds(c).astype("timedelta64[ms]"),
    "duration[s][pyarrow]": lambda c: arrow(_seconds(c).tolist(), pa.duration("s")),
    "time32[s][pyarrow]": lambda c: arrow(with_gaps([datetime.time(0, int(v) // 60, int(v) % 60) for v in c], c),
                                           pa.time32("s")),
    "datetime64[s]": lambda c: pd.Series(pd.to_datetime(with_gaps(
        (_DAY0 + pd.to_timedelta(c, "s")).tolist(), c))).astype("datetime64[s]"),
}


def _nanosecond_twin(column: pd.Series) -> pd.Series:
    if isinstance(column.dtype, pd.ArrowDtype) and pa.types.is_time(column.dtype.pyarrow_dtype):
        return pd.Series(pd.to_timedelta([None if pd.isna(v) else str(v) for v in column]))
    kind = column.dtype.pyarrow_dtype if isinstance(column.dtype, pd.ArrowDtype) else None
    if kind is not None and pa.types.is_duration(kind):
        return pd.Series(pd.to_timedelta(column.tolist())).astype("timedelta64[ns]")
    return column.astype("timedelta64[ns]" if column.dtype.kind == "m" else "datetime64[ns]")


def _fingerprint_answers(make, entry: str) -> dict:
    """Each fingerprint check on the column of the reference rows against the moved ones: passed or not."""
    from vexo_lanthor.core.pipelines.fingerprint import compare_datasets

    reference = pd.DataFrame({KIND: make(_codes(3)), TARGET: _codes(3) % 2})
    moved = pd.DataFrame({KIND: make(_codes(3) * 1.02), TARGET: _codes(3) % 2})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if entry == "compare_datasets":
            results = compare_datasets(moved, reference, margin=0.99).results_df
            return {row["Metric"]: bool(row["Passed"]) for _, row in results.iterrows() if row["Feature"] == KIND}
        _, _, aggregates = _snapshot(moved, "moved").scan_fingerprints(_snapshot(reference, "reference"))
    return {str(row["metric"]): int(row["issues_found"]) == 0 for _, row in aggregates.iterrows()
            if KIND in {str(each) for each in row["features"] or ()}}


@pytest.mark.parametrize("entry", ["compare_datasets", "scan_fingerprints"])
@pytest.mark.parametrize("unit", list(UNITS))
def test_the_fingerprint_of_a_time_column_is_its_nanosecond_twins_in_every_unit(unit, entry, store):
    """Spans and instants held in whole seconds (as a reader may give them) are checked as the same values in
    nanoseconds: their mean and spread to the nanosecond, not rounded to the column's unit, so that a spread
    that moved by 2% fails within a margin of 1% whatever the reader."""
    found = _fingerprint_answers(UNITS[unit], entry)
    expected = _fingerprint_answers(lambda c: _nanosecond_twin(UNITS[unit](c)), entry)
    assert found == expected
    assert found["std"] is False, found


# ----------------------------------------------------------------------------------------------- outliers

FAR = -400  # the code of the outlying rows: far below every other


@pytest.mark.parametrize("kind, reader", CASES)
def test_the_outliers_of_a_kind_are_its_twins(kind, reader, tmp_path, store):
    """Every fortieth row far out: the z-scores find them in the kind as in its twin, also where float64 of the
    values themselves is one number for all the other rows (integers near 2**63, decimals of 20 digits)."""
    codes = _codes(3)
    codes[::40] = FAR
    table, twin, _ = _pair(kind, reader, tmp_path / "far", seed=3, codes=codes)
    found = _outliers(table)
    assert found == _outliers(twin)
    if reader == "memory":
        assert found == [("zscore_above_threshold", len(codes[::40]))], found


def _outliers(table) -> list:
    """The outlier issues of the kind's column: (name, number of outliers)."""
    _, issues, _ = _quiet(lambda: _snapshot(table, "far").scan_outliers())
    if not len(issues):
        return []
    return [(str(row["name"]), int(row["measure_value"])) for _, row in issues.iterrows() if row["feature"] == KIND]


def _quiet(run):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return run()


# ----------------------------------------------------------------------------------------------- data issues

def _data_issues(base, comparison) -> list:
    """The range findings of the two-dataset data-issue scan on the kind's column: (name, tests, findings)."""
    found = _on_kind(_quiet(lambda: _snapshot(base, "base", comparison).scan_data_issues()))
    return [each for each in found if each[0] in ("feature_value_above_maximum", "feature_value_below_minimum")]


@pytest.mark.parametrize("kind, reader", CASES)
def test_the_data_issues_of_a_kind_are_its_twins(kind, reader, tmp_path, store):
    """The range findings of rows moved past the base's largest value are the twin's, also for decimals whose
    floats are one number (the moved ones by a thousandth on 10**16); the same rows find none."""
    base, base_twin, _ = _pair(kind, reader, tmp_path / "base", seed=3)
    same, same_twin, _ = _pair(kind, reader, tmp_path / "same", seed=3)
    moved, moved_twin, _ = _pair(kind, reader, tmp_path / "moved", seed=4, shift=SHIFT)
    assert all(found == 0 for _, _, found in _data_issues(base, same)), _data_issues(base, same)
    assert _data_issues(base, same) == _data_issues(base_twin, same_twin)
    assert _data_issues(base, moved) == _data_issues(base_twin, moved_twin)
