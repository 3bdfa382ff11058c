"""The columns that play a role (the target, the predictions, the protected attribute) in every kind users hand
them over, through the entry points called as a user calls them, against their twin.

A role column is held as numpy's, nullable and Arrow integers, floats and booleans, pandas' and Arrow's text,
categories of text and of integers, an Arrow dictionary, objects (text, booleans, integers) with and without
missing cells, each with the labels the user names it by ("yes"/"no", "1"/"0", True/False). Its twin holds the
same values as 0/1 numbers (float64 with NaN where the kind has a missing cell) with the labels 1 and 0. Every
scan gives both the same tests, the same values and the same issues; a table written to a file and read back
the way each reader reads it finds what the table in memory finds; a label named in another kind than its
column's ("1" for a column of numbers, 1 for one of text) names the same value.
"""

from __future__ import annotations

import math
import warnings
from decimal import Decimal

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from support.analysis_store import sqlite_store
from support.bound_alone import judge_at_the_bound
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets import BiasDatasetBuilder
from vexo_lanthor.core.projects import Project

ROWS = 600
OUTCOMES = ("y", "p")
PROTECTED = "gender"
SEGMENT = 40


def _table(seed: int = 3, shifted: bool = False, rows: int = ROWS) -> pd.DataFrame:
    """Features of numbers, a 0/1 target ``y`` led by ``income``, predictions ``p`` that favour ``gender`` 1."""
    rng = np.random.default_rng(seed)
    income = rng.normal(50, 15, rows) * (1.3 if shifted else 1.0)
    gender = rng.integers(0, 2, rows)
    y = ((income + rng.normal(0, 10, rows)) > 50).astype(int)
    if shifted:
        y = np.where(rng.random(rows) < 0.3, 1 - y, y)
    flip = rng.random(rows) < np.where(gender == 1, 0.1, 0.35)
    p = np.where(flip, 1 - y, y)
    p = np.where((gender == 1) & (rng.random(rows) < 0.25), 1, p)
    return pd.DataFrame({"income": income, "age": rng.integers(18, 70, rows), "region": rng.integers(0, 3, rows),
                         PROTECTED: gender, "y": y, "p": p})


def _table_with_a_proxy(seed: int = 3, shifted: bool = False, rows: int = ROWS) -> pd.DataFrame:
    """`_table` with a source of bias in the data, as the bias-source scan looks for: ``region`` stands in for
    ``gender`` (2 for gender 1, 0 for gender 0), but in one row of twenty (1)."""
    table = _table(seed, shifted, rows)
    region = np.where(np.arange(rows) % 20 == 7, 1, table[PROTECTED].to_numpy() * 2)
    return table.assign(region=region)


def _objects(values) -> np.ndarray:
    cells = np.empty(len(values), dtype=object)
    cells[:] = list(values)
    return cells


def _yes_no(values) -> np.ndarray:
    return np.where(values == 1, "yes", "no")


# kind -> (the 0/1 values as that kind, the label of 1, the label of 0, whether every ninth cell is missing)
KINDS = {
    "int8": (lambda v: pd.Series(v.astype(np.int8)), 1, 0, False),
    "uint8": (lambda v: pd.Series(v.astype(np.uint8)), 1, 0, False),
    "float32": (lambda v: pd.Series(v.astype(np.float32)), 1.0, 0.0, False),
    "bool": (lambda v: pd.Series(v.astype(bool)), True, False, False),
    "Int8": (lambda v: pd.Series(v, dtype="Int8"), 1, 0, False),
    "UInt64": (lambda v: pd.Series(v, dtype="UInt64"), 1, 0, False),
    "Int64 with NA": (lambda v: pd.Series(v, dtype="Int64"), 1, 0, True),
    "Float64 with NA": (lambda v: pd.Series(v, dtype="Float64"), 1.0, 0.0, True),
    "boolean": (lambda v: pd.Series(v.astype(bool), dtype="boolean"), True, False, False),
    "boolean with NA": (lambda v: pd.Series(v.astype(bool), dtype="boolean"), True, False, True),
    "string 1/0": (lambda v: pd.Series(v.astype(str), dtype="string"), "1", "0", False),
    "string yes/no with NA": (lambda v: pd.Series(_yes_no(v), dtype="string"), "yes", "no", True),
    "string[pyarrow]": (lambda v: pd.Series(_yes_no(v), dtype="string[pyarrow]"), "yes", "no", False),
    "int64[pyarrow] with NA": (lambda v: pd.Series(v, dtype="int64[pyarrow]"), 1, 0, True),
    "bool[pyarrow]": (lambda v: pd.Series(v.astype(bool), dtype="bool[pyarrow]"), True, False, False),
    "bool[pyarrow] with NA": (lambda v: pd.Series(v.astype(bool), dtype="bool[pyarrow]"), True, False, True),
    "category of text": (lambda v: pd.Series(pd.Categorical(_yes_no(v))), "yes", "no", False),
    "category of text with NA": (lambda v: pd.Series(pd.Categorical(_yes_no(v))), "yes", "no", True),
    "dictionary[pyarrow]": (lambda v: pd.Series(pd.arrays.ArrowExtensionArray(pa.array(_yes_no(v))
                                                                              .dictionary_encode())),
                            "yes", "no", False),
    "object text with None": (lambda v: pd.Series(_objects(_yes_no(v))), "yes", "no", True),
    "object 1/0 text": (lambda v: pd.Series(_objects(v.astype(str))), "1", "0", False),
    "object booleans with None": (lambda v: pd.Series(_objects(v.astype(bool))), True, False, True),
    "object integers": (lambda v: pd.Series(_objects([int(x) for x in v])), 1, 0, False),
    "object decimals": (lambda v: pd.Series(_objects([Decimal(int(x)) for x in v])), 1, 0, False),
    "object decimals with None": (lambda v: pd.Series(_objects([Decimal(int(x)) for x in v])), 1, 0, True),
}
ROLES = {"target and predictions": OUTCOMES, "protected": (PROTECTED,)}


def _as_kind(table: pd.DataFrame, kind: str, columns) -> tuple[pd.DataFrame, dict]:
    """The table with ``columns`` held as ``kind`` and the labels the user names them by."""
    make, one, zero, gaps = KINDS[kind]
    table = table.copy()
    for name in columns:
        column = make(table[name].to_numpy())
        if gaps:
            column = column.copy()
            column.iloc[::9] = None
        table[name] = column
    return table, {"one": one, "zero": zero}


def _twin(table: pd.DataFrame, kind: str, columns) -> pd.DataFrame:
    """The same values as 0/1 numbers: int64, or float64 with NaN where the kind has its missing cells."""
    if not KINDS[kind][3]:
        return table
    table = table.copy()
    for name in columns:
        table[name] = table[name].astype(float)
        table.loc[::9, name] = np.nan
    return table


def _params(role: str, one, zero) -> BiasParams:
    if role == "protected":
        return BiasParams(PROTECTED, [one], [zero], 1, 0)
    return BiasParams(PROTECTED, [1], [0], one, zero)


def _number(value):
    value = float(value)
    return "nan" if math.isnan(value) else round(value, 9)


def _name(value):
    return getattr(value, "__name__", None) or (None if value is None else str(value))


def _findings(result) -> set:
    """Every test and issue of a scan's result as comparable rows."""
    segments, issues, aggregates = result
    found = {("issue", row.name, _name(row.feature), _name(row.measure), _number(row.measure_value),
              _number(row.metric_value), str(row.segment)) for row in (issues.itertuples() if len(issues) else [])}
    found |= {("tests", row.name, _name(row.measure), _name(row.metric), row.total_issues_tested, row.issues_found)
              for row in (aggregates.itertuples() if len(aggregates) else [])}
    return found


ACCURACY = {"accuracy": (0.95, 1.0), "true_pos_rate": (0.95, 1.0), "true_neg_rate": (0.95, 1.0)}
SCANS = {
    "scan_accuracy_metrics": dict(thresholds=ACCURACY),
    "scan_accuracy_metrics_rca": dict(metric_filter=["accuracy"], thresholds=ACCURACY, minimum_segment_size=SEGMENT),
    "scan_bias_metrics": dict(thresholds={"demographic_parity": (0.0, 0.01), "equal_opportunity": (0.0, 0.01)},
                              metric_filter=["demographic_parity", "equal_opportunity"]),
    "scan_bias_metrics_rca": dict(metric_filter=["demographic_parity"], thresholds={"demographic_parity": (0.0, 0.05)},
                                  minimum_segment_size=SEGMENT),
    # The whole tree, below every threshold: the same segments tested.
    "scan_bias_metrics_rca default": dict(metric_filter=["demographic_parity"], minimum_segment_size=SEGMENT),
    "scan_target_leakage": dict(leakage_threshold=0.0),
    "scan_demographic_leakage": dict(leakage_threshold=0.0),
    "scan_target_leakage_comparison": dict(leakage_threshold=0.0, minimum_segment_size=SEGMENT),
    "scan_target_drift_metrics": {},
    "scan_concept_drift_metrics": {},
}
# Long ones: the bias-source pipelines and the drift root-cause search.
SLOW_SCANS = {
    "scan_bias_sources": dict(minimum_segment_size=SEGMENT),
    "scan_target_drift_metrics_rca": dict(drift_measures=["psi"], minimum_segment_size=SEGMENT),
}
ALL_SCANS = {**SCANS, **SLOW_SCANS}


# Outcome kinds held as text (the builder reads "1"/"0" as the numbers it spells), and the kinds whose missing
# cells a categorical target holds.
TEXT_OUTCOMES = {"string yes/no with NA", "string[pyarrow]", "category of text", "category of text with NA",
                 "dictionary[pyarrow]", "object text with None"}
CATEGORICAL_WITH_GAPS = {"boolean with NA", "string yes/no with NA", "bool[pyarrow] with NA",
                         "category of text with NA", "object text with None", "object booleans with None"}
# Scans whose twin finds issues on these tables (the others are compared by their tests).
ISSUE_SCANS = {"scan_accuracy_metrics", "scan_accuracy_metrics_rca", "scan_bias_metrics", "scan_bias_metrics_rca",
               "scan_target_leakage", "scan_demographic_leakage", "scan_bias_sources"}


def _without_ks(role: str, kind: str, scan: str, found: set) -> set:
    """The findings but those of the Kolmogorov-Smirnov measure where the target is text: that measure takes
    no text (it is left out, with one warning naming the target), where its twin of numbers is measured."""
    if role == "target and predictions" and scan == "scan_target_drift_metrics" and kind in TEXT_OUTCOMES:
        return {row for row in found if "kolmogorov_smirnov" not in row}
    return found


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    with sqlite_store(tmp_path_factory.mktemp("role kinds")):
        yield Project("role kinds")


_SNAPSHOTS: dict = {}


def _snapshot(store, name: str, base: pd.DataFrame, shifted: pd.DataFrame, params: BiasParams):
    """A snapshot of the table (70 % training) and its shifted copy, the dataset's predictions in ``p``; made
    once per name."""
    if name not in _SNAPSHOTS:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            datasets = [BiasDatasetBuilder.dataset(table, label="y", prediction="p", bias_params=params,
                                                   train_valid_test_splits=(0.7, 0.3, 0.0), name=f"{name} {part}")
                        for part, table in (("base", base), ("shifted", shifted))]
            _SNAPSHOTS[name] = store.snapshots.create(name=name, dataset=datasets[0], comparison_dataset=datasets[1],
                                                      model=None, bias_params=params)
    return _SNAPSHOTS[name]


def _scanned(snapshot, scan: str) -> set:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return _findings(getattr(snapshot, scan.split(" ")[0])(**ALL_SCANS[scan]))


def _pair(store, role: str, kind: str, rows: int = ROWS, table=_table):
    columns = ROLES[role]
    base, labels = _as_kind(table(rows=rows), kind, columns)
    shifted, _ = _as_kind(table(shifted=True, rows=rows), kind, columns)
    suffix = "" if table is _table else f" {table.__name__}"
    held = _snapshot(store, f"{role} {kind} {rows}{suffix}", base, shifted,
                     _params(role, labels["one"], labels["zero"]))
    twin_name = f"{role} twin {rows}" + (" with gaps" if KINDS[kind][3] else "") + suffix
    twin = _snapshot(store, twin_name, _twin(table(rows=rows), kind, columns),
                     _twin(table(shifted=True, rows=rows), kind, columns), _params(role, 1, 0))
    return held, twin


def _cases(scans, marks=()):
    return [pytest.param(role, kind, scan, id=f"{role}-{kind}-{scan}", marks=marks)
            for role in ROLES for kind in KINDS for scan in scans]


@pytest.mark.parametrize("role, kind, scan", _cases(SCANS) + _cases(SLOW_SCANS, marks=pytest.mark.slow))
def test_a_role_column_of_any_kind_finds_what_its_twin_of_numbers_finds(store, role, kind, scan, monkeypatch):
    # The kinds compared on segments of a few rows: the root-cause trees judged at their bounds alone.
    judge_at_the_bound(monkeypatch)
    # The bias-source scan finds sources of bias in the data (the predictions' gap is none): its tables hold one.
    held, twin = _pair(store, role, kind, table=_table_with_a_proxy if scan == "scan_bias_sources" else _table)
    outcome_gaps = role == "target and predictions" and KINDS[kind][3]
    if outcome_gaps and scan == "scan_bias_sources":
        # The bias-source model is fitted on the target: one with gaps is refused, naming it, whatever its kind.
        for snapshot in (held, twin):
            with pytest.raises((ValueError, TypeError), match="^Model fit on the target 'y': "):
                _scanned(snapshot, scan)
        return
    found = _scanned(held, scan)
    if outcome_gaps and scan == "scan_target_drift_metrics_rca" and kind in CATEGORICAL_WITH_GAPS:
        # A categorical target's missing cells are binned as one category of their own (its twin of numbers
        # leaves them out): the search still finds the target's drift.
        assert any(row[0] == "issue" for row in found)
        return
    expected = _without_ks(role, kind, scan, _scanned(twin, scan))
    found = _without_ks(role, kind, scan, found)
    if scan in ISSUE_SCANS:
        assert any(row[0] == "issue" for row in expected), "the twin finds no issue to compare"
    assert sorted(found - expected, key=repr) == [] and sorted(expected - found, key=repr) == []


@pytest.mark.parametrize("role", list(ROLES))
@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("scan", ["scan_bias_metrics_rca", "scan_accuracy_metrics_rca", "scan_bias_metrics"])
def test_a_scan_called_with_its_defaults_on_a_small_table_finds_what_the_twin_finds(store, role, kind, scan):
    held, twin = _pair(store, role, kind, rows=200)
    arguments = {"thresholds": None} if scan == "scan_bias_metrics" else {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        found, expected = (_findings(getattr(snapshot, scan)(**arguments)) for snapshot in (held, twin))
    assert any(row[0] == "tests" and row[4] for row in expected)
    assert sorted(found - expected, key=repr) == [] and sorted(expected - found, key=repr) == []


# ---------------------------------------------------------------------------------------------------------------
# Labels named in another kind than their column's
# ---------------------------------------------------------------------------------------------------------------

# (column kind, the label of 1 as the user names it, the label of 0)
NAMED = [("int8", "1", "0"), ("Int64 with NA", "1", "0"), ("float32", "1", "0"), ("int64[pyarrow] with NA", "1", "0"),
         ("string 1/0", 1, 0), ("string 1/0", np.int64(1), np.int64(0)), ("object 1/0 text", 1, 0),
         ("object integers", "1", "0"), ("bool", 1, 0), ("int8", True, False)]
NAMED_SCANS = ["scan_accuracy_metrics", "scan_bias_metrics", "scan_accuracy_metrics_rca", "scan_demographic_leakage"]


@pytest.mark.parametrize("role", list(ROLES))
@pytest.mark.parametrize("kind, one, zero", NAMED, ids=[f"{k}-{o!r}" for k, o, _ in NAMED])
@pytest.mark.parametrize("scan", NAMED_SCANS)
def test_a_label_named_in_another_kind_than_its_column_names_the_same_value(store, role, kind, one, zero, scan):
    columns = ROLES[role]
    base, _ = _as_kind(_table(), kind, columns)
    shifted, _ = _as_kind(_table(shifted=True), kind, columns)
    held = _snapshot(store, f"{role} {kind} named {one!r}", base, shifted, _params(role, one, zero))
    _, twin = _pair(store, role, kind)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        found = _findings(getattr(held, scan.split(" ")[0])(**ALL_SCANS[scan]))
    assert not [w for w in caught if "is none of the prediction and label values" in str(w.message)]
    expected = _scanned(twin, scan)
    assert any(row[0] == "issue" for row in expected)
    assert sorted(found - expected, key=repr) == [] and sorted(expected - found, key=repr) == []


def test_the_callers_bias_parameters_are_kept_as_given(store):
    base, _ = _as_kind(_table(), "string 1/0", OUTCOMES)
    params = BiasParams(PROTECTED, [1], [0], "1", "0")
    snapshot = _snapshot(store, "kept parameters", base, base, params)
    assert (params.positive_outcome_label, params.negative_outcome_label) == ("1", "0")
    assert (snapshot.bias_params.positive_outcome_label, snapshot.bias_params.negative_outcome_label) == (1, 0)


# ---------------------------------------------------------------------------------------------------------------
# Readers: the table written and read back as each reader reads it finds what the table in memory finds
# ---------------------------------------------------------------------------------------------------------------

def _variant(name: str, table: pd.DataFrame) -> tuple[pd.DataFrame, BiasParams]:
    table = table.copy()
    if name == "text 1/0":
        for column in (*OUTCOMES, PROTECTED):
            table[column] = _objects(table[column].astype(str))
        return table, BiasParams(PROTECTED, ["1"], ["0"], "1", "0")
    if name == "yes/no, protected text with gaps":
        for column in OUTCOMES:
            table[column] = _objects(_yes_no(table[column]))
        groups = _objects(np.where(table[PROTECTED] == 1, "m", "f"))
        groups[::9] = None
        table[PROTECTED] = groups
        return table, BiasParams(PROTECTED, ["m"], ["f"], "yes", "no")
    if name == "booleans with gaps":
        for column in (*OUTCOMES, PROTECTED):
            cells = _objects(table[column].astype(bool))
            cells[::9] = None
            table[column] = cells
        return table, BiasParams(PROTECTED, [True], [False], True, False)
    if name == "categories with gaps":
        for column in OUTCOMES:
            table[column] = pd.Categorical(_yes_no(table[column]))
        groups = pd.Series(pd.Categorical(np.where(table[PROTECTED] == 1, "m", "f")))
        groups.iloc[::9] = None
        table[PROTECTED] = groups
        return table, BiasParams(PROTECTED, ["m"], ["f"], "yes", "no")
    raise KeyError(name)


def _read_back(table: pd.DataFrame, reader: str, folder) -> pd.DataFrame:
    if reader.startswith("csv"):
        path = folder / "table.csv"
        table.to_csv(path, index=False)
        backend = reader.split(" ")[1:]
        return pd.read_csv(path, **({"dtype_backend": backend[0]} if backend else {}))
    if reader.startswith("parquet"):
        path = folder / "table.parquet"
        table.to_parquet(path)
        backend = reader.split(" ")[1:]
        return pd.read_parquet(path, **({"dtype_backend": backend[0]} if backend else {}))
    import sqlalchemy

    engine = sqlalchemy.create_engine(f"sqlite:///{folder / 'table.db'}")
    try:
        table.to_sql("roles", engine, index=False)
        return pd.read_sql("select * from roles", engine)
    finally:
        engine.dispose()


VARIANTS = ["text 1/0", "yes/no, protected text with gaps", "booleans with gaps", "categories with gaps"]
READERS = ["csv", "csv pyarrow", "csv numpy_nullable", "parquet", "parquet pyarrow", "sql"]
READ_SCANS = ["scan_accuracy_metrics", "scan_bias_metrics", "scan_bias_metrics_rca", "scan_demographic_leakage",
              "scan_target_leakage"]


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("reader", READERS)
def test_a_table_read_back_by_each_reader_finds_what_the_table_in_memory_finds(store, variant, reader, tmp_path,
                                                                              monkeypatch):
    # The readers compared on segments of a few rows: the root-cause trees judged at their bounds alone.
    judge_at_the_bound(monkeypatch)
    memory, params = _variant(variant, _table())
    shifted, _ = _variant(variant, _table(shifted=True))
    read = {}
    for part, table in (("base", memory), ("shifted", shifted)):
        folder = tmp_path / part
        folder.mkdir()
        read[part] = _read_back(table, reader, folder)
    in_memory = _snapshot(store, f"memory {variant}", memory, shifted, params)
    read_back = _snapshot(store, f"{reader} {variant}", read["base"], read["shifted"], params)
    for scan in READ_SCANS:
        expected, found = _scanned(in_memory, scan), _scanned(read_back, scan)
        assert any(row[0] == "issue" for row in expected), scan
        assert sorted(found - expected, key=repr) == [] and sorted(expected - found, key=repr) == [], scan


# ---------------------------------------------------------------------------------------------------------------
# A dataset without bias parameters: the accuracy scans take the labels as keywords
# ---------------------------------------------------------------------------------------------------------------

SIMPLE_KINDS = ["string 1/0", "object 1/0 text", "boolean with NA", "string[pyarrow]", "category of text with NA",
                "object text with None", "int64[pyarrow] with NA", "dictionary[pyarrow]"]
SIMPLE_SCANS = {"scan_accuracy_metrics": ("positive_outcome_label", "negative_outcome_label"),
                "scan_accuracy_metrics_rca": ("positive_outcome_class", "negative_outcome_class")}


def _simple_snapshot(store, name: str, table: pd.DataFrame):
    from vexo_lanthor.core.datasets import SimpleDatasetBuilder

    if name not in _SNAPSHOTS:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            dataset = SimpleDatasetBuilder.dataset(table.drop(columns=[PROTECTED]), label="y", prediction="p",
                                                   train_valid_test_splits=(0.7, 0.3, 0.0), name=name)
            _SNAPSHOTS[name] = store.snapshots.create(name=name, dataset=dataset, model=None)
    return _SNAPSHOTS[name]


@pytest.mark.parametrize("kind", SIMPLE_KINDS)
@pytest.mark.parametrize("scan", list(SIMPLE_SCANS))
def test_the_accuracy_scans_of_a_simple_dataset_take_the_labels_as_its_twin_takes_1_and_0(store, kind, scan):
    table, labels = _as_kind(_table(), kind, OUTCOMES)
    held = _simple_snapshot(store, f"simple {kind}", table)
    twin = _simple_snapshot(store, "simple twin" + (" with gaps" if KINDS[kind][3] else ""),
                            _twin(_table(), kind, OUTCOMES))
    positive, negative = SIMPLE_SCANS[scan]
    options = {key: value for key, value in ALL_SCANS[scan].items() if key != "minimum_segment_size"}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        found = _findings(getattr(held, scan)(**options, **{positive: labels["one"], negative: labels["zero"]}))
        expected = _findings(getattr(twin, scan)(**options))
    assert any(row[0] == "issue" for row in expected)
    assert sorted(found - expected, key=repr) == [] and sorted(expected - found, key=repr) == []
