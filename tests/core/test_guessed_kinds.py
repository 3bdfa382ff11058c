"""The kind of a column as the user's call guesses it, with no kinds declared: every form of every kind
(numpy, nullable, Arrow and object integers, floats, decimals, instants, spans, booleans, texts, categories),
as built in memory and as each reader gives it back from a file or a database, through the public entry points
(the guess itself, the dataset builder, a segment tree, the drift scans). An ordered kind answers as its float
twin (the float64 of the same order), a kind of labels as its text twin, or the column is left out with a
warning naming it. A column holding numbers in one compared dataset and text in the other is read as text in
both.
"""

from __future__ import annotations

import datetime
import warnings
from decimal import Decimal

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from support.analysis_store import sqlite_store
from support.bound_alone import judge_at_the_bound
from support.coded_columns import LEVELS, arrow, codes_of, gaps, read_as_text, readers, with_gaps

ROWS = 600
KIND = "k"
TARGET = "y"


def _codes(seed: int, shift: int = 0) -> np.ndarray:
    return codes_of(seed, ROWS, shift)


_DAY0 = pd.Timestamp("2001-01-01")

# family -> form -> the column of ``codes`` in that form (missing where `gaps`, for forms that hold gaps)
FORMS = {
    "integer": {
        "int8": lambda c: pd.Series(c.astype(np.int8)),
        "int16": lambda c: pd.Series(c.astype(np.int16)),
        "int64": lambda c: pd.Series(c.astype(np.int64)),
        "uint8": lambda c: pd.Series(c.astype(np.uint8)),
        "uint64": lambda c: pd.Series(c.astype(np.uint64)),
        "Int8": lambda c: pd.Series(with_gaps(c.tolist(), c), dtype="Int8"),
        "UInt32": lambda c: pd.Series(with_gaps(c.tolist(), c), dtype="UInt32"),
        "Int64": lambda c: pd.Series(with_gaps(c.tolist(), c), dtype="Int64"),
        "int8[pyarrow]": lambda c: arrow(with_gaps(c.tolist(), c), pa.int8()),
        "uint16[pyarrow]": lambda c: arrow(with_gaps(c.tolist(), c), pa.uint16()),
        "object ints": lambda c: pd.Series(with_gaps(c.tolist(), c), dtype=object),
    },
    "float": {
        "float32": lambda c: pd.Series(np.where(gaps(c), np.nan, c / 2).astype(np.float32)),
        "float64": lambda c: pd.Series(np.where(gaps(c), np.nan, c / 2)),
        "Float64": lambda c: pd.Series(with_gaps((c / 2).tolist(), c), dtype="Float64"),
        "double[pyarrow]": lambda c: arrow(with_gaps((c / 2).tolist(), c), pa.float64()),
        "object floats": lambda c: pd.Series(with_gaps((c / 2).tolist(), c), dtype=object),
    },
    "decimal": {
        "Decimal": lambda c: pd.Series(with_gaps([Decimal(int(v)) / 100 for v in c], c), dtype=object),
        "decimal128[pyarrow]": lambda c: arrow(with_gaps([Decimal(int(v)) / 100 for v in c], c),
                                                pa.decimal128(9, 2)),
    },
    "instant": {
        "datetime64[ns]": lambda c: pd.Series(pd.to_datetime(with_gaps(
            (_DAY0 + pd.to_timedelta(c, "D")).tolist(), c))),
        "datetime64[us]": lambda c: pd.Series(pd.to_datetime(with_gaps(
            (_DAY0 + pd.to_timedelta(c, "D")).tolist(), c))).astype("datetime64[us]"),
        "datetime64[ms]": lambda c: pd.Series(pd.to_datetime(with_gaps(
            (_DAY0 + pd.to_timedelta(c, "D") + pd.to_timedelta(c, "ms")).tolist(), c))).astype("datetime64[ms]"),
        "datetime64[s]": lambda c: pd.Series(pd.to_datetime(with_gaps(
            (_DAY0 + pd.to_timedelta(c, "D") + pd.to_timedelta(c, "s")).tolist(), c))).astype("datetime64[s]"),
        "zoned": lambda c: pd.Series(pd.to_datetime(with_gaps(
            (_DAY0 + pd.to_timedelta(c, "D")).tolist(), c))).dt.tz_localize("Europe/Oslo"),
        "date objects": lambda c: pd.Series(with_gaps(
            [datetime.date(2001, 1, 1) + datetime.timedelta(days=int(v)) for v in c], c), dtype=object),
        "timestamp[us][pyarrow]": lambda c: arrow(with_gaps(
            (_DAY0 + pd.to_timedelta(c, "D")).tolist(), c), pa.timestamp("us")),
        "date32[pyarrow]": lambda c: arrow(with_gaps(
            [datetime.date(2001, 1, 1) + datetime.timedelta(days=int(v)) for v in c], c), pa.date32()),
        "period[D]": lambda c: pd.Series(pd.PeriodIndex(with_gaps(
            [pd.Period("2001-01-01", "D") + int(v) for v in c], c), freq="D")),
    },
    "span": {
        "timedelta64": lambda c: pd.Series(pd.to_timedelta(with_gaps(
            pd.to_timedelta(c, "min").tolist(), c))),
        "duration[pyarrow]": lambda c: arrow(with_gaps(pd.to_timedelta(c, "min").tolist(), c),
                                              pa.duration("us")),
    },
    "time of day": {
        "time objects": lambda c: pd.Series(with_gaps([datetime.time(int(v) // 60, int(v) % 60) for v in c], c),
                                            dtype=object),
        "time64[pyarrow]": lambda c: arrow(with_gaps([datetime.time(int(v) // 60, int(v) % 60, 30) for v in c], c),
                                            pa.time64("us")),
        "time32[pyarrow]": lambda c: arrow(with_gaps([datetime.time(0, int(v) // 60, int(v) % 60) for v in c], c),
                                            pa.time32("s")),
    },
    "boolean": {
        "bool": lambda c: pd.Series(c % 2 == 0),
        "boolean": lambda c: pd.Series(with_gaps((c % 2 == 0).tolist(), c), dtype="boolean"),
        "bool[pyarrow]": lambda c: arrow(with_gaps((c % 2 == 0).tolist(), c), pa.bool_()),
    },
    "text": {
        "object text": lambda c: pd.Series(with_gaps([f"L{v:02d}" for v in c], c), dtype=object),
        "string": lambda c: pd.Series(with_gaps([f"L{v:02d}" for v in c], c), dtype="string"),
        "string[pyarrow]": lambda c: arrow(with_gaps([f"L{v:02d}" for v in c], c), pa.string()),
    },
    "category": {
        "category of texts": lambda c: pd.Series(pd.Categorical(with_gaps([f"L{v:02d}" for v in c], c))),
        "category of numbers": lambda c: pd.Series(pd.Categorical(with_gaps(c.tolist(), c))),
    },
}
ORDERED = {"integer", "float", "decimal", "instant", "span", "time of day"}


def _float_twin(codes: np.ndarray, column: pd.Series) -> pd.Series:
    """The float64 of the same order, missing where the column is."""
    from vexo_lanthor._missing import missing_mask

    return pd.Series(np.where(missing_mask(column), np.nan, codes.astype(np.float64)))


def _text_twin(column: pd.Series) -> pd.Series:
    """The text of each value, spelling no number (the builder reads text spelling numbers as numbers)."""
    cells = column.astype(object).to_numpy()
    return pd.Series([None if pd.isna(v) else f"c{v}" for v in cells], dtype=object)


def _target(codes: np.ndarray) -> np.ndarray:
    noise = np.random.default_rng(11).random(ROWS) < 0.1
    return ((codes % LEVELS >= 30) ^ noise).astype(np.int64)


# ----------------------------------------------------------------------------------------------- readers

READERS = readers(KIND, (9, 2))
# One form a family is written from for the readers (a reader decides the kind it gives back).
WRITTEN = {"integer": "Int64", "float": "float64", "decimal": "Decimal", "instant": "datetime64[ns]",
           "span": "timedelta64", "time of day": "time objects", "boolean": "bool", "text": "object text",
           "category": "category of texts"}


def _pair(family: str, form: str, reader: str, tmp_path, seed: int = 3, shift: int = 0):
    """(table as the user holds it, its twin table): the kind column beside the target, and the same rows
    with the float twin (an ordered kind) or the text twin (labels) in its place."""
    codes = _codes(seed, shift)
    table = pd.DataFrame({KIND: FORMS[family][form](codes), TARGET: _target(codes)})
    if reader != "memory":
        folder = tmp_path / f"{reader}-{seed}"
        folder.mkdir()
        try:
            table = READERS[reader](folder, table)
        except (TypeError, ValueError, NotImplementedError, pa.ArrowException) as error:
            pytest.skip(f"the {reader} writer takes no {form} column: {error}")
    column = table[KIND]
    if family in ("instant", "span") and getattr(column.dtype, "kind", "O") in "iuf":
        # A writer that stores instants or spans as numbers (SQL's spans, a missing one as the smallest
        # integer) gives the user those numbers: their twin is their float64.
        twin = pd.Series(column.to_numpy(dtype=np.float64, na_value=np.nan))
    elif family in ORDERED and not read_as_text(column):
        twin = _float_twin(codes, column)
    else:
        twin = _text_twin(column)
    return table, table.assign(**{KIND: twin})


CASES = [pytest.param(family, form, "memory", id=f"{form}-memory") for family in FORMS for form in FORMS[family]]
CASES += [pytest.param(family, WRITTEN[family], reader, id=f"{family}-{reader}") for family in FORMS
          for reader in READERS]
# Booleans with missing cells too: a CSV reader gives them back as objects, True and False beside NaN.
CASES += [pytest.param("boolean", "boolean", reader, id=f"boolean with gaps-{reader}") for reader in READERS]


# ----------------------------------------------------------------------------------------------- entry points

def _guess(table):
    from vexo_lanthor.core.utils import guess_cont_cat_col

    categorical, continuous = guess_cont_cat_col(table, list(table.columns))
    return KIND in continuous.tolist()


def _built(table, name="base"):
    from vexo_lanthor.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder

    return SimpleDatasetBuilder.from_dataframe(table, target_feature=TARGET, dataset_name=name).build()


def _builder(table):
    return KIND in _built(table).continuous_features


def _tree(table):
    from vexo_lanthor.core.algorithms.eda_decisiontree import VexoEDADecisionTree

    tree = VexoEDADecisionTree(table[[KIND]], table[TARGET].to_numpy(), min_samples=40, max_depth=3)
    return sorted(int(np.asarray(mask).sum()) for mask, _, _ in tree.get_segments(False).values())


def _names_kind(message: str) -> bool:
    return f"'{KIND}'" in message or f"`{KIND}`" in message


def _measure_name(measure) -> str:
    return getattr(measure, "__name__", str(measure))


def _scan(base, comparison, scan: str, **options):
    """(the scan's issues as (name, feature, measure, value), its segments' sizes, the measures a warning left
    out by name, the warnings): the datasets built with no kinds declared."""
    from vexo_lanthor.core.applicability import NotApplicableWarning
    from vexo_lanthor.core.projects import Project

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        snapshot = Project("kinds").snapshots.create(name="kinds", dataset=_built(base),
                                                     comparison_dataset=_built(comparison, "comparison"),
                                                     model=None)
        segments, issues, _ = getattr(snapshot, scan)(**options)
    left_out = set()
    for warning in caught:
        if issubclass(warning.category, NotApplicableWarning):
            message = str(warning.message)
            assert _names_kind(message) or f"'{TARGET}'" in message, message
            left_out.add(message.split("'")[1])
    found = sorted((str(row["name"]), str(row["feature"]), _measure_name(row["measure"]),
                    repr(round(float(row["measure_value"]), 9))) for _, row in issues.iterrows()) \
        if len(issues) else []
    sizes = sorted(int(size) for size in segments["number_of_samples"]) if "number_of_samples" in segments else []
    return found, sizes, left_out, caught


def _drift(table, twin, family, form, reader, tmp_path, scan="scan_drift_metrics", **options):
    """(found, expected): the issues and segment sizes of the scan over the kind and over its twin, a measure
    that warned it leaves the kind's column out dropped from the twin's answer."""
    drifted, drifted_twin = _pair(family, form, reader, tmp_path, seed=4, shift=8)
    found, sizes, left_out, _ = _scan(table, drifted, scan, **options)
    expected, expected_sizes, _, _ = _scan(twin, drifted_twin, scan, **options)
    expected = [issue for issue in expected if issue[2] not in left_out]
    if left_out:
        # The segments of a search a measure left out are not grown: only the issues are compared.
        sizes = expected_sizes = None
    return (found, sizes), (expected, expected_sizes)


# ----------------------------------------------------------------------------------------------- the table

@pytest.mark.parametrize("family, form, reader", CASES)
def test_the_guess_and_the_builder_read_a_kind_as_its_twin(family, form, reader, tmp_path):
    table, twin = _pair(family, form, reader, tmp_path)
    assert _guess(table) == _guess(twin)
    assert _builder(table) == _builder(twin) == _guess(twin)
    if family in ORDERED and not read_as_text(table[KIND]):
        # Every width, sign, reader and kind of an ordered column is continuous under the ratio rule.
        assert _guess(table)
    else:
        assert not _guess(table)


@pytest.mark.parametrize("family, form, reader", CASES)
def test_a_segment_tree_on_a_kind_grows_its_twins_segments(family, form, reader, tmp_path):
    table, twin = _pair(family, form, reader, tmp_path)
    assert _tree(table) == _tree(twin)


@pytest.mark.parametrize("family, form, reader", [case for case in CASES if case.values[2] == "memory"])
def test_the_drift_scan_of_a_kind_finds_its_twins_issues(family, form, reader, tmp_path):
    with sqlite_store(tmp_path):
        found, expected = _drift(*_pair(family, form, reader, tmp_path), family, form, reader, tmp_path)
    assert found == expected


@pytest.mark.parametrize("family, form, reader", [case for case in CASES if case.values[2] != "memory"])
def test_the_drift_scan_of_each_reading_finds_its_twins_issues(family, form, reader, tmp_path):
    with sqlite_store(tmp_path):
        found, expected = _drift(*_pair(family, form, reader, tmp_path), family, form, reader, tmp_path)
    assert found == expected


ROOT_CAUSE_FORMS = ["int8", "uint64", "UInt32", "Decimal", "datetime64[ns]", "zoned", "date objects", "timedelta64",
                    "timestamp[us][pyarrow]", "date32[pyarrow]", "duration[pyarrow]", "decimal128[pyarrow]", "bool",
                    "object text", "category of numbers", "time objects", "time64[pyarrow]", "period[D]"]


@pytest.mark.parametrize("family, form", [(family, form) for family in FORMS for form in FORMS[family]
                                          if form in ROOT_CAUSE_FORMS])
def test_the_drift_root_cause_scan_of_a_kind_grows_its_twins_segments(family, form, tmp_path):
    # The trees split on the kind's column itself; instants and spans are measured by Kolmogorov-Smirnov.
    measure = "kolmogorov_smirnov" if family in ("instant", "span") else "psi"
    with sqlite_store(tmp_path):
        found, expected = _drift(*_pair(family, form, "memory", tmp_path), family, form, "memory", tmp_path,
                                 scan="scan_drift_metrics_rca", drift_measures=[measure])
    assert found[1], "the search grew no segment"
    assert found == expected


# ------------------------------------------------------------------- instants and spans as their nanoseconds

TIMED = [(family, form) for family in ("instant", "span") for form in FORMS[family]]
# Written to Parquet and read back, instants and spans come back in microseconds (an Arrow reader's as Arrow).
TIMED_CASES = [pytest.param(family, form, "memory", id=f"{form}-memory") for family, form in TIMED]
TIMED_CASES += [pytest.param(family, WRITTEN[family], reader, id=f"{family}-{reader}")
                for family in ("instant", "span") for reader in ("parquet", "parquet pyarrow")]
DRIFTS = ["scan_drift_metrics", "scan_drift_metrics_rca"]
YEAR = 365


def _nanoseconds(cell):
    if pd.isna(cell):
        return None
    if isinstance(cell, (datetime.timedelta, np.timedelta64)):
        return pd.Timedelta(cell).value
    if isinstance(cell, pd.Period):
        return cell.start_time.value  # a period at the instant it starts at
    return pd.Timestamp(cell).value  # on the UTC clock; a date at its midnight


def _nanosecond_twin(column: pd.Series) -> pd.Series:
    """The int64-nanosecond twin of a column of instants or spans: each instant's nanoseconds since 1970, each
    span's length, NA where missing, worked out value by value."""
    return pd.Series([_nanoseconds(cell) for cell in column.astype(object).to_numpy()], dtype="Int64")


def _timed_pair(family: str, form: str, reader: str, tmp_path, seed: int, shift: int):
    """(table, its nanosecond twin): the kind column beside a number the trees split on and the target."""
    codes = _codes(seed, shift)
    table = pd.DataFrame({KIND: FORMS[family][form](codes), "part": (codes % 7).astype(np.float64),
                          TARGET: _target(codes)})
    if reader != "memory":
        folder = tmp_path / f"{reader}-{seed}"
        folder.mkdir()
        table = READERS[reader](folder, table)
    return table, table.assign(**{KIND: _nanosecond_twin(table[KIND])})


@pytest.mark.parametrize("scan", DRIFTS)
@pytest.mark.parametrize("measure", ["psi", "jensen_shannon"])
@pytest.mark.parametrize("family, form, reader", TIMED_CASES)
def test_instants_and_spans_drift_as_their_nanosecond_twin(family, form, reader, measure, scan, tmp_path):
    """psi and Jensen-Shannon bin an instant or a span of every form, unit and reader as its int64-nanosecond
    twin: the same edges, values, issues and segments; a year's shift is an issue as on the twin."""
    table, twin = _timed_pair(family, form, reader, tmp_path, seed=3, shift=0)
    drifted, drifted_twin = _timed_pair(family, form, reader, tmp_path, seed=4, shift=YEAR)
    # Jensen-Shannon's distance is at most sqrt(ln 2): an issue only below the default interval's top.
    options = {"drift_measures": [measure], "thresholds": {"jensen_shannon": (0.0, 0.5)}}
    with sqlite_store(tmp_path):
        found, sizes, left_out, _ = _scan(table, drifted, scan, **options)
        expected, expected_sizes, _, _ = _scan(twin, drifted_twin, scan, **options)
    assert not left_out, left_out
    assert (found, sizes) == (expected, expected_sizes)
    if scan == "scan_drift_metrics":
        assert [issue[1:3] for issue in found] == [(KIND, measure)]
    else:
        assert sizes and any(issue[1] == KIND for issue in found)


@pytest.mark.parametrize("scan", ["scan_target_drift_metrics", "scan_target_drift_metrics_rca"])
@pytest.mark.parametrize("family, form, reader", TIMED_CASES)
def test_an_instant_or_span_target_drifts_as_its_nanosecond_twin(family, form, reader, scan, tmp_path):
    """The target drift scans, every measure of their default (Kolmogorov-Smirnov too): an instant or span target
    of every form and reader, Arrow's too, as its twin (the snapshot's summary histograms count an Arrow one as
    the numpy reader's column of the same data)."""
    def as_target(table):
        return table.rename(columns={KIND: TARGET, TARGET: KIND})

    table, twin = _timed_pair(family, form, reader, tmp_path, seed=3, shift=0)
    drifted, drifted_twin = _timed_pair(family, form, reader, tmp_path, seed=4, shift=YEAR)
    with sqlite_store(tmp_path):
        found, sizes, left_out, _ = _scan(as_target(table), as_target(drifted), scan)
        expected, expected_sizes, _, _ = _scan(as_target(twin), as_target(drifted_twin), scan)
    assert not left_out, left_out
    assert (found, sizes) == (expected, expected_sizes)
    assert any(issue[2] == "psi" for issue in found)


@pytest.mark.parametrize("scan", ["scan_concept_drift_metrics", "scan_concept_drift_metrics_rca"])
@pytest.mark.parametrize("family, form, reader", TIMED_CASES)
def test_the_concept_drift_of_an_instant_or_span_is_its_nanosecond_twins(family, form, reader, scan, tmp_path,
                                                                        monkeypatch):
    """The concept-drift scan and its root-cause search, with their defaults: an instant or a span of every form,
    unit and reader is binned (the conditional tables, the tree's classes) as its int64-nanosecond twin, not
    counted value by value as a category: the same issues and segments (the root-cause trees judged at their
    bounds alone: the classes compared hold a few rows)."""
    judge_at_the_bound(monkeypatch)
    table, twin = _timed_pair(family, form, reader, tmp_path, seed=3, shift=0)
    drifted, drifted_twin = _timed_pair(family, form, reader, tmp_path, seed=4, shift=YEAR)
    with sqlite_store(tmp_path):
        found, sizes, left_out, _ = _scan(table, drifted, scan)
        expected, expected_sizes, _, _ = _scan(twin, drifted_twin, scan)
    assert not left_out, left_out
    assert (found, sizes) == (expected, expected_sizes)
    assert any(issue[1] == KIND for issue in found)


def test_instants_past_what_int64_nanoseconds_hold_drift_alike_in_every_unit(tmp_path):
    """An end-of-time sentinel (9999-12-31, as Parquet holds it in microseconds) is binned by its exact nanoseconds:
    the same values in seconds and microseconds, and the scans run with every measure."""
    from vexo_lanthor.core.measures.drift_measures import jensen_shannon, kolmogorov_smirnov, psi

    def sentinelled(seed, shift):
        table, _ = _timed_pair("instant", "datetime64[us]", "memory", tmp_path, seed=seed, shift=shift)
        table.loc[::50, KIND] = pd.Timestamp("9999-12-31")
        return table

    table, drifted = sentinelled(3, 0), sentinelled(4, YEAR)
    for measure in (psi, jensen_shannon, kolmogorov_smirnov):
        assert measure(table[KIND], drifted[KIND]).value == measure(
            table[KIND].astype("datetime64[s]"), drifted[KIND].astype("datetime64[s]")).value
    with sqlite_store(tmp_path):
        for scan in DRIFTS:
            _, sizes, left_out, _ = _scan(table, drifted, scan)
            assert not left_out and sizes


@pytest.mark.parametrize("family, form", TIMED)
def test_instants_and_spans_are_binned_alike_in_every_unit(family, form):
    """The same instants or spans in nanoseconds, microseconds, milliseconds and seconds (a reader's choice)
    give the same psi and Jensen-Shannon as their twin, over edges given or computed from the data."""
    from vexo_lanthor.core.measures.drift_measures import jensen_shannon, psi

    first, second = FORMS[family][form](_codes(3)), FORMS[family][form](_codes(4, shift=20))
    twins = _nanosecond_twin(first), _nanosecond_twin(second)
    for measure in (psi, jensen_shannon):
        assert measure(first, second).value == measure(*twins).value > 0
        edges = np.linspace(int(twins[0].min()), int(twins[1].max()), 7).astype(np.int64)
        assert measure(first, second, breakpoints=edges).value == measure(*twins, breakpoints=edges).value
    if isinstance(first.dtype, np.dtype) and first.dtype.kind in "mM":
        kind = "datetime64" if first.dtype.kind == "M" else "timedelta64"
        for unit in ("s", "ms", "us", "ns"):
            if unit == "s" and "ms" in form:
                continue  # the milliseconds would be cut
            assert psi(first.astype(f"{kind}[{unit}]"), second).value == psi(*twins).value


# ------------------------------------------------------------------------------- two halves of two kinds

HALVES = {
    "numbers and text": (lambda c: pd.Series(c.astype(np.int64)),
                         lambda c: pd.Series([str(v) if v % 20 else "rotary" for v in c], dtype=object)),
    "floats and text": (lambda c: pd.Series(c.astype(np.float64)),
                        lambda c: pd.Series([str(v) if v % 20 else "5+" for v in c], dtype=object)),
    # Two ordered kinds with no order between them: read as text in both too.
    "spans and numbers": (lambda c: pd.Series(pd.to_timedelta(c, "min")), lambda c: pd.Series(c.astype(np.float64))),
    "instants without and with a time zone": (
        lambda c: pd.Series(_DAY0 + pd.to_timedelta(c, "D")),
        lambda c: pd.Series(_DAY0 + pd.to_timedelta(c, "D")).dt.tz_localize("UTC")),
}
HALF_SCANS = ["scan_drift_metrics", "scan_concept_drift_metrics"]


def _halves(kind: str, as_text: bool):
    base_codes, comparison_codes = _codes(3), _codes(4, shift=3)
    make_base, make_comparison = HALVES[kind]
    base, comparison = make_base(base_codes), make_comparison(comparison_codes)
    if as_text:
        base = _text_twin(pd.Series(base.astype(np.int64) if base.dtype.kind == "f" else base))
        comparison = _text_twin(comparison)
    return (pd.DataFrame({KIND: base, TARGET: _target(base_codes)}),
            pd.DataFrame({KIND: comparison, TARGET: _target(comparison_codes)}))


@pytest.mark.parametrize("kind", list(HALVES))
@pytest.mark.parametrize("scan", HALF_SCANS)
def test_a_column_of_numbers_in_one_half_and_text_in_the_other_is_read_as_text_in_both(kind, scan, tmp_path):
    from vexo_lanthor.core.datasets.utils import UnsharedKindWarning

    with sqlite_store(tmp_path):
        found = _scan(*_halves(kind, False), scan)
        expected = _scan(*_halves(kind, True), scan)
    assert found[:2] == expected[:2]
    unshared = [str(w.message) for w in found[3] if issubclass(w.category, UnsharedKindWarning)]
    assert unshared and all(f"'{KIND}'" in message for message in unshared)


@pytest.mark.parametrize("kind", list(HALVES))
@pytest.mark.parametrize("scan", ["scan_drift_metrics_rca", "scan_concept_drift_metrics_rca",
                                  "scan_target_drift_metrics_rca"])
def test_the_root_cause_scans_read_a_column_of_two_kinds_as_text_in_both(scan, kind, tmp_path):
    with sqlite_store(tmp_path):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            found = _scan(*_halves(kind, False), scan)
            expected = _scan(*_halves(kind, True), scan)
    assert found[:2] == expected[:2]


@pytest.mark.parametrize("scan", HALF_SCANS)
def test_a_half_without_a_value_is_read_as_the_other_halfs_kind(scan, tmp_path):
    """A comparison half whose column holds no value at all has no kind of its own: nothing said of two kinds."""
    from vexo_lanthor.core.datasets.utils import UnsharedKindWarning

    base, comparison = _halves("numbers and text", True)
    comparison[KIND] = pd.Series([None] * len(comparison), dtype=object)
    with sqlite_store(tmp_path):
        found = _scan(base, comparison, scan)
    assert not [w for w in found[3] if issubclass(w.category, UnsharedKindWarning)]


def test_a_target_whose_comparison_half_holds_one_class_is_read_as_one_kind_for_both(tmp_path):
    from vexo_lanthor.core.datasets.utils import shared_target_categorical

    codes = _codes(3)
    # A three-class target of 600 rows is continuous by the share rule (a two-valued one would be a class).
    base = pd.DataFrame({KIND: codes / 2, TARGET: _target(codes) + (codes % 7 == 0)})
    # 1,200 rows of one class: guessed categorical alone, where the base is continuous.
    comparison = pd.DataFrame({KIND: np.resize(codes, 1200) / 2, TARGET: np.zeros(1200, dtype=np.int64)})
    pooled = pd.DataFrame({TARGET: np.concatenate([base[TARGET], comparison[TARGET]])})
    expected = _guess_target(pooled)
    base_dataset, comparison_dataset = _built(base), _built(comparison, "comparison")
    assert base_dataset.target_categorical != comparison_dataset.target_categorical  # guessed apart
    assert shared_target_categorical(base_dataset, comparison_dataset) is expected
    assert shared_target_categorical(comparison_dataset, base_dataset) is expected


def _guess_target(pooled):
    from vexo_lanthor.core.utils import guess_cont_cat_col

    return TARGET in guess_cont_cat_col(pooled, [TARGET])[0].tolist()


# ----------------------------------------------------------------------------------------------- Spark

SPARK_ROWS = 3000


def _spark_pair(spark):
    """A Spark frame of a few kinds (byte, short, long, decimal, double, an event time, a date, a boolean, a
    text, a byte of two values) and the pandas table of the same rows as pandas' own types hold them."""
    from pyspark.sql import types as T

    rng = np.random.default_rng(5)
    codes = rng.integers(0, LEVELS, SPARK_ROWS)
    event = pd.Timestamp("2020-01-01") + pd.to_timedelta(np.sort(rng.integers(0, 10**9, SPARK_ROWS)), "s")
    pandas_table = pd.DataFrame({
        "byte": codes.astype(np.int8), "short": codes.astype(np.int16), "long": codes.astype(np.int64),
        "amount": pd.Series([Decimal(int(v)) / 100 for v in codes], dtype=object),
        "double": rng.normal(size=SPARK_ROWS), "event_time": pd.Series(event),
        "day": pd.Series([datetime.date(2001, 1, 1) + datetime.timedelta(days=int(v)) for v in codes], dtype=object),
        "flag": codes % 2 == 0, "text": pd.Series([f"L{v}" for v in codes], dtype=object),
        "two": (codes % 2).astype(np.int8), TARGET: _target(np.resize(codes, ROWS)).tolist() * (SPARK_ROWS // ROWS),
    })
    schema = T.StructType([
        T.StructField("byte", T.ByteType()), T.StructField("short", T.ShortType()),
        T.StructField("long", T.LongType()), T.StructField("amount", T.DecimalType(9, 2)),
        T.StructField("double", T.DoubleType()), T.StructField("event_time", T.TimestampType()),
        T.StructField("day", T.DateType()), T.StructField("flag", T.BooleanType()),
        T.StructField("text", T.StringType()), T.StructField("two", T.ByteType()),
        T.StructField(TARGET, T.LongType()),
    ])
    rows = [(int(r.byte), int(r.short), int(r.long), r.amount, float(r.double), r.event_time.to_pydatetime(), r.day,
             bool(r.flag), r.text, int(r.two), int(getattr(r, TARGET))) for r in pandas_table.itertuples()]
    return spark.createDataFrame(rows, schema), pandas_table


@pytest.mark.slow
def test_spark_guesses_every_kind_as_pandas_guesses_the_same_rows(spark):
    from vexo_lanthor.core.utils import guess_cont_cat_col
    from vexo_lanthor.spark.datasets.builders.simple_dataset_builder import SimpleSparkDatasetBuilder
    from vexo_lanthor.spark.datasets.utils import guess_cont_cat_col as spark_guess

    frame, table = _spark_pair(spark)
    categorical, continuous = guess_cont_cat_col(table, list(table.columns))
    spark_categorical, spark_continuous = spark_guess(frame)
    assert (spark_categorical, spark_continuous) == (categorical.tolist(), continuous.tolist())
    # Every ordered kind is continuous (the event time among them), the labels and the two-valued byte not.
    assert spark_categorical == sorted(["flag", "text", "two", TARGET])
    built = SimpleSparkDatasetBuilder.from_spark_dataframe(frame, target_feature=TARGET).build()
    assert sorted(built.categorical_features) == sorted(_built(table).categorical_features)


# ------------------------------------------------------------------------- bin edges of every ordered kind

def _spread_table(dtype: str, seed: int) -> pd.DataFrame:
    """Values over the whole range of ``dtype`` (its spread passes what the type holds), or booleans."""
    rng = np.random.default_rng(seed)
    if dtype in ("bool", "boolean"):
        values = pd.Series(rng.random(800) < 0.3 + 0.3 * seed, dtype=dtype)
    else:
        info = np.iinfo(np.dtype(dtype.lower()))
        values = pd.Series(rng.integers(info.min, info.max, 800, endpoint=True) // (1 + seed)).astype(dtype)
    return pd.DataFrame({KIND: values, TARGET: rng.integers(0, 2, 800)})


@pytest.mark.parametrize("dtype", ["int8", "int16", "int32", "Int8", "uint8", "bool", "boolean"])
@pytest.mark.parametrize("declared", [True, False], ids=["declared continuous", "guessed"])
def test_the_drift_scan_bins_a_narrow_integer_or_a_boolean_as_its_float_twin(dtype, declared, tmp_path):
    from vexo_lanthor.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
    from vexo_lanthor.core.projects import Project

    def issues(make):
        kinds = {"cont_features": [KIND]} if declared else {}
        base, comparison = (SimpleDatasetBuilder.from_dataframe(make(seed), target_feature=TARGET, **kinds).build()
                            for seed in (0, 1))
        snapshot = Project("bins").snapshots.create(name="bins", dataset=base, comparison_dataset=comparison,
                                                    model=None)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return [(str(row["feature"]), _measure_name(row["measure"]), repr(round(float(row["measure_value"]), 9)))
                    for _, row in snapshot.scan_drift_metrics()[1].iterrows()]

    def twin(seed):
        table = _spread_table(dtype, seed)
        return table.assign(**{KIND: table[KIND].astype("float64")})

    with sqlite_store(tmp_path):
        assert issues(lambda seed: _spread_table(dtype, seed)) == issues(twin)


# --------------------------------------------------------------------- Spark instants and spans, binned

SPARK_TIMED = {
    # Spark type -> the pandas form of the same values
    "TimestampType": "datetime64[us]",
    "DateType": "date objects",
    "DayTimeIntervalType": "timedelta64",
}


def _spark_timed(spark, kind: str, table: pd.DataFrame):
    from pyspark.sql import types as T

    schema = T.StructType([T.StructField(KIND, getattr(T, kind)()), T.StructField("part", T.DoubleType()),
                           T.StructField(TARGET, T.LongType())])
    cells = table[KIND].astype(object).to_numpy()

    def cell(value):
        if pd.isna(value):
            return None
        if isinstance(value, pd.Timestamp):
            return value.to_pydatetime()
        if isinstance(value, pd.Timedelta):
            return value.to_pytimedelta()
        return value

    rows = [(cell(value), float(part), int(target)) for value, part, target in
            zip(cells, table["part"], table[TARGET])]
    return spark.createDataFrame(rows, schema)


@pytest.mark.slow
@pytest.mark.parametrize("kind", list(SPARK_TIMED))
def test_spark_instants_and_spans_drift_as_the_pandas_twin_of_the_same_rows(spark, kind, tmp_path):
    """A Spark instant, date or day-time span is binned by psi and Jensen-Shannon as the int64-nanosecond twin of
    the same rows on pandas: the same values over edges given or computed, and the same issues and root-cause
    segments of the drift scans on datasets built with defaults."""
    from vexo_lanthor.core.measures.drift_measures import jensen_shannon, psi
    from vexo_lanthor.core.projects import Project
    from vexo_lanthor.spark.datasets.builders.simple_dataset_builder import SimpleSparkDatasetBuilder

    family = "span" if kind == "DayTimeIntervalType" else "instant"
    form = SPARK_TIMED[kind]
    table, twin = _timed_pair(family, form, "memory", tmp_path, seed=3, shift=0)
    drifted, drifted_twin = _timed_pair(family, form, "memory", tmp_path, seed=4, shift=YEAR // 4)
    frames = [_spark_timed(spark, kind, rows) for rows in (table, drifted)]
    columns = [frame.select(KIND) for frame in frames]
    spread = np.linspace(int(twin[KIND].min()), int(drifted_twin[KIND].max()), 9).astype(np.int64)
    # Edges on held values (a value on an edge lies in the bin above it, the last edge in the last bin), a
    # nanosecond after them (between two ticks) and spread evenly.
    held = np.unique(np.concatenate([twin[KIND].dropna(), drifted_twin[KIND].dropna()]).astype(np.int64))[::15]
    for edges in (spread, held, held + 1):
        for measure in (psi, jensen_shannon):
            assert measure(*columns).value == measure(twin[KIND], drifted_twin[KIND]).value > 0
            assert measure(*columns, breakpoints=edges).value == measure(twin[KIND], drifted_twin[KIND],
                                                                         breakpoints=edges).value

    def spark_scan(scan, **options):
        from vexo_lanthor.core.applicability import NotApplicableWarning

        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            base, comparison = (SimpleSparkDatasetBuilder.from_spark_dataframe(frame, target_feature=TARGET).build()
                                for frame in frames)
            snapshot = Project("kinds").snapshots.create(name="kinds", dataset=base, comparison_dataset=comparison,
                                                         model=None)
            segments, issues, _ = getattr(snapshot, scan)(**options)
        assert not [w for w in caught if issubclass(w.category, NotApplicableWarning)]
        found = sorted((str(row["name"]), str(row["feature"]), _measure_name(row["measure"]),
                        repr(round(float(row["measure_value"]), 9))) for _, row in issues.iterrows())
        return found, sorted(int(size) for size in segments["number_of_samples"])

    options = {"drift_measures": ["psi", "jensen_shannon"], "thresholds": {"jensen_shannon": (0.0, 0.3)}}
    with sqlite_store(tmp_path):
        found = spark_scan("scan_drift_metrics", **options)
        expected = _scan(twin, drifted_twin, "scan_drift_metrics", **options)
        assert found[0] == expected[0] and {issue[2] for issue in found[0]} == {"psi", "jensen_shannon"}
        found = spark_scan("scan_drift_metrics_rca", features=[KIND], **options)
        expected = _scan(twin, drifted_twin, "scan_drift_metrics_rca", features=[KIND], **options)
        assert found == expected[:2] and found[1]
        # Every level counted by Spark, the rows coded by their bins there: the same segments.
        with pytest.MonkeyPatch.context() as patch:
            from vexo_lanthor.core.algorithms import _counted_search
            from vexo_lanthor.core.pipelines import identify_rca_drift_pipeline

            patch.setattr(_counted_search, "DRIVER_CELLS", 0)
            patch.setattr(identify_rca_drift_pipeline, "driver_twins", lambda *arguments, **options: None)
            assert spark_scan("scan_drift_metrics_rca", features=[KIND], **options) == found


# ------------------------------------------------------------------------------- Arrow targets, counted

ARROW_FORMS = [(family, form) for family in FORMS for form in FORMS[family] if "pyarrow" in form]


@pytest.mark.parametrize("family, form", ARROW_FORMS)
def test_the_histogram_of_an_arrow_target_counts_it_as_the_same_column_held_as_a_feature(family, form):
    """A target (no kind declared) of every Arrow kind is counted as the same column held as a feature, which a
    dataset reads as the numpy reader's column of the same data: the labels and counts of the summary
    histograms a snapshot records, where an Arrow instant, date, span or decimal target stopped it."""
    codes = _codes(3)
    column = FORMS[family][form](codes)
    table = pd.DataFrame({KIND: column, "part": codes % 7, TARGET: column})
    dataset = _built(table)
    assert dataset.histogram(TARGET) == dataset.histogram(KIND)
    assert sum(dataset.histogram(TARGET)[1]) == int((~column.isna()).sum())


# ------------------------------------------------------------------- data changes of a column of few values

# family -> the column of level codes (0..3) in that form: few distinct values, so the guess makes it categorical
FEW = {
    "float64": lambda levels: pd.Series(levels / 4),
    "uint64": lambda levels: pd.Series(levels.astype(np.uint64)),
    "Decimal": lambda levels: pd.Series([Decimal(int(v)) / 4 for v in levels], dtype=object),
    "datetime64[ns]": lambda levels: pd.Series(_DAY0 + pd.to_timedelta(levels, "D")),
    "zoned": lambda levels: pd.Series(_DAY0 + pd.to_timedelta(levels, "D")).dt.tz_localize("UTC"),
    "date objects": lambda levels: pd.Series([datetime.date(2001, 1, 1 + int(v)) for v in levels], dtype=object),
    "timedelta64": lambda levels: pd.Series(pd.to_timedelta(levels, "h")),
    "duration[pyarrow]": lambda levels: arrow(pd.to_timedelta(levels, "h").tolist(), pa.duration("s")),
    "time objects": lambda levels: pd.Series([datetime.time(int(v), 30) for v in levels], dtype=object),
    "time64[pyarrow]": lambda levels: arrow([datetime.time(int(v), 30) for v in levels], pa.time64("us")),
    "period[M]": lambda levels: pd.Series(pd.PeriodIndex([pd.Period("2001-01", "M") + int(v) for v in levels])),
    "object text": lambda levels: pd.Series([f"L{v}" for v in levels], dtype=object),
}
FEW_ROWS = 4000


def _few_changes(make, moved: bool, tmp_path):
    """(the data-change checks on ``KIND`` that failed, the warnings naming it): the reference's levels 0..2,
    the checked rows' the same or moved one level on (a new category)."""
    from vexo_lanthor.core.projects import Project

    rng = np.random.default_rng(7)
    reference, checked = rng.integers(0, 3, FEW_ROWS), rng.integers(0, 3, FEW_ROWS) + (1 if moved else 0)
    tables = [pd.DataFrame({KIND: make(levels), "part": rng.normal(size=FEW_ROWS),
                            TARGET: rng.integers(0, 2, FEW_ROWS)}) for levels in (reference, checked)]
    with sqlite_store(tmp_path), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        old, new = (Project("changes").snapshots.create(name=name, dataset=_built(table, name), model=None)
                    for name, table in zip(("reference", "checked"), tables))
        _, issues, _ = new.scan_data_changes(old)
    failed = sorted({str(row["name"]) for _, row in issues.iterrows() if row["feature"] == KIND}) if len(issues) else []
    return failed, [str(w.message) for w in caught if _names_kind(str(w.message))]


@pytest.mark.parametrize("moved", [False, True], ids=["same categories", "a new category"])
@pytest.mark.parametrize("form", list(FEW))
def test_the_data_changes_of_a_column_of_few_values_are_its_float_twins(form, moved, tmp_path):
    """A column of few values of every ordered kind (categorical by the guess) is checked for its categories as
    its float twin: the same failed checks (none where the categories are the reference's, the category check
    where one is new), and no bare error of the checks' library (a span or a time of day cannot be written as
    one of its categories)."""
    found, _ = _few_changes(FEW[form], moved, tmp_path)
    assert found == _few_changes(FEW["float64"], moved, tmp_path)[0]
    assert ("expect_column_values_to_be_in_set" in found) is moved


def test_the_category_check_leaves_out_a_column_whose_categories_it_cannot_write(tmp_path):
    """Intervals are no category the checks' library writes: the check is left out with one warning naming the
    column and why, and the other checks run."""
    found, named = _few_changes(lambda levels: pd.Series([pd.Interval(int(v), int(v) + 1) for v in levels],
                                                         dtype=object), True, tmp_path)
    assert "expect_column_values_to_be_in_set" not in found
    assert len([message for message in named if "expect_column_values_to_be_in_set" in message]) == 1, named
    assert any("Interval" in message for message in named)
