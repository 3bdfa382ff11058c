"""Kinds the trees, the snapshot, the condition language and the leakage scan used to refuse bare.

Python lists and dicts, Arrow lists and structs (and what pandas' numpy reader makes of them), a Parquet TIME
(Arrow ``time64`` or ``datetime.time`` objects) and a float column holding one infinite cell, each beside plain
columns, read from a Parquet file the way a user reads it, no kinds declared. In every cell of kinds x entry
points the call runs, and the column is either read as its kind (every rule a tree writes selects the rows of
its segment in the user's own frame) or read otherwise with one warning naming it.
"""

from __future__ import annotations

import datetime
import warnings

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from support.analysis_store import sqlite_store

ROWS = 240
COLUMN = "kk"
# The kinds whose values have no hash: read as their texts, with one warning naming the column.
TEXT_READ = {"python lists", "python dicts", "arrow list", "arrow struct", "parquet list", "parquet struct"}
TIMES = {"arrow time64", "time objects"}
KINDS = sorted(TEXT_READ | TIMES | {"one inf cell"})


def _times() -> list:
    # Every twelfth row at 05:30 (the probe of the condition test); a missing time every seventeenth row.
    return [None if i % 17 == 5 else datetime.time(5, 30) if i % 12 == 0
            else datetime.time((i * 5) % 24, (i * 7) % 60, i % 60) for i in range(ROWS)]


def _parquet_column(kind: str, folder) -> pd.Series:
    """The column of ``kind`` as the user's reader gives it from a Parquet file."""
    if kind in ("arrow list", "parquet list"):
        values = pa.array([None if i % 19 == 3 else [i % 3, i % 2] for i in range(ROWS)])
    elif kind in ("arrow struct", "parquet struct"):
        values = pa.array([{"a": i % 4, "b": "xy"[i % 2]} for i in range(ROWS)])
    else:
        values = pa.array(_times(), pa.time64("us"))
    path = folder / f"{kind}.parquet"
    pq.write_table(pa.table({COLUMN: values}), path)
    reader = {"dtype_backend": "pyarrow"} if kind.startswith("arrow") else {}
    return pd.read_parquet(path, **reader)[COLUMN]


def _column(kind: str, folder) -> pd.Series:
    if kind == "python lists":
        values = np.empty(ROWS, dtype=object)
        values[:] = [[i % 3] for i in range(ROWS)]
        return pd.Series(values)
    if kind == "python dicts":
        return pd.Series([{"k": i % 3} for i in range(ROWS)], dtype=object)
    if kind == "one inf cell":
        values = np.random.default_rng(3).normal(0.0, 1.0, ROWS)
        values[7] = np.inf
        return pd.Series(values)
    return _parquet_column(kind, folder)


def _table(kind: str, folder) -> pd.DataFrame:
    """The column beside a number, a protected text and a 0/1 target that the number and the column drive."""
    rng = np.random.default_rng(11)
    column = _column(kind, folder)
    number = rng.normal(50.0, 10.0, ROWS).round(2)
    codes = pd.Series(pd.factorize(np.array([str(v) for v in column.astype(object)], dtype=object))[0])
    label = ((number > 50) ^ ((codes % 2) == 0).to_numpy() ^ (rng.random(ROWS) < 0.1)).astype(int)
    return pd.DataFrame({COLUMN: column.to_numpy() if column.dtype == object else column.array,
                         "number": number, "sex": rng.choice(["m", "f"], ROWS).astype(object), "label": label})


def _named_warnings(caught) -> tuple[set, set]:
    """The distinct warnings that name the column: those saying it is read as another kind, and those of a
    measure left out for it."""
    from vexo_lanthor._kinds import MixedZonesWarning, UnhashableValuesWarning
    from vexo_lanthor.core.applicability import NotApplicableWarning

    named = [w for w in caught if f"'{COLUMN}'" in str(w.message)]
    return ({str(w.message) for w in named if issubclass(w.category, (UnhashableValuesWarning, MixedZonesWarning))},
            {str(w.message) for w in named if issubclass(w.category, NotApplicableWarning)})


def _read_back(table: pd.DataFrame, segments: dict) -> None:
    from vexo_lanthor.core.datasets.pandas.condition_language import query_eval

    read = {rule: int(query_eval(table, rule).sum()) for rule in segments if rule != "all"}
    assert read == {rule: segments[rule] for rule in read}


def _issues(result) -> pd.DataFrame:
    """The issues table of a scan's answer (segments, issues, aggregates)."""
    return result[1]


def _eda_tree(table, _):
    from vexo_lanthor.core.algorithms.eda_decisiontree import VexoEDADecisionTree

    tree = VexoEDADecisionTree(table[[COLUMN, "number"]], table["label"].to_numpy(), min_samples=20, max_depth=3)
    for simplify in (False, True):
        segments = tree.get_segments(simplify)
        _read_back(table, {rule: int(np.asarray(mask).sum()) for rule, (mask, _, _) in segments.items()})
    return tree


def _issue_tree(kind):
    def grow(table, _):
        from vexo_lanthor.core.algorithms import decisiontree

        tree = getattr(decisiontree, kind)(table[[COLUMN, "number", "sex"]], table["label"].to_numpy(),
                                           min_samples=20, max_depth=3, threshold=0.0, protected="sex",
                                           privileged="m", unprivileged="f", positive_class=[1], negative_class=0,
                                           score_feature="number")
        for listing in (tree.get_segments(), tree.get_all_segments()):
            _read_back(table, {rule: int(np.asarray(mask).sum()) for rule, mask in listing.items()})
        return tree
    return grow


def _metric_tree(table, _):
    from vexo_lanthor.core.algorithms import VexoMetricDecisionTreePandas

    guess = np.where(np.random.default_rng(5).random(ROWS) < 0.8, table["label"], 1 - table["label"])
    tree = VexoMetricDecisionTreePandas(table[[COLUMN, "number"]], table["label"], predictions=guess,
                                        maximize=False, threshold=0.95, min_samples=15, find_most_granular=True)
    tree.build_decision_tree()
    segments = tree.get_all_segments(False, include_segments_below_min=True)
    _read_back(table, {rule: summary.number_of_samples for rule, summary in segments.items()})
    return tree


def _snapshot(table, folder):
    from vexo_lanthor.core.datasets import SimpleDatasetBuilder
    from vexo_lanthor.core.projects import Project

    with sqlite_store(folder):
        dataset = SimpleDatasetBuilder.dataset(table, label="label", name="kinds")
        made = Project("kinds").snapshots.create(name="kinds", dataset=dataset, comparison_dataset=dataset,
                                                 model=None, generate_data_profiles=True)
        made.scan_drift_metrics()
    assert made is not None
    return made


def _leakage(table, folder):
    from vexo_lanthor.core.datasets import SimpleDatasetBuilder
    from vexo_lanthor.core.projects import Project

    with sqlite_store(folder):
        dataset = SimpleDatasetBuilder.dataset(table.assign(leak=table["label"] * 10.0 + table["number"] / 1e3),
                                               label="label", name="leak")
        result = Project("leak").snapshots.create(name="leak", dataset=dataset, model=None).scan_target_leakage()
    # The planted leak is found whatever the other column holds.
    assert "leak" in set(_issues(result)["feature"])
    return result


ENTRY_POINTS = {"exploratory tree": _eda_tree, "skew issue tree": _issue_tree("SkewIssueDecisionTree"),
                "correlation issue tree": _issue_tree("CorrelationIssueDecisionTree"),
                "metric tree": _metric_tree, "snapshot": _snapshot, "target leakage": _leakage}


@pytest.mark.parametrize("entry", list(ENTRY_POINTS))
@pytest.mark.parametrize("kind", KINDS)
def test_each_kind_runs_through_each_entry_point_as_its_kind_or_named(kind, entry, tmp_path):
    table = _table(kind, tmp_path)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ENTRY_POINTS[entry](table, tmp_path)
    read_otherwise, left_out = _named_warnings(caught)
    if kind in TEXT_READ:
        # One warning (however often the snapshot's datasets read the column), saying why.
        assert len(read_otherwise) == 1 and "values without a hash" in next(iter(read_otherwise)), read_otherwise
        # A measure that takes no text (the drift scan's) leaves the text out, by its own rule.
        assert all("it holds text" in text for text in left_out), left_out
    else:
        # A time of day and a float are read as what they are: nothing is read otherwise or left out.
        assert not read_otherwise and not left_out, (read_otherwise, left_out)


def _plain(value):
    """A cell as Python compares it: an Arrow list's array as its list, a missing cell as None."""
    if isinstance(value, np.ndarray):
        return value.tolist()
    return None if value is None or value is pd.NA else value


@pytest.mark.parametrize("kind", sorted(TEXT_READ))
def test_a_condition_on_the_text_of_a_value_without_a_hash_selects_the_rows_holding_that_value(kind, tmp_path):
    from vexo_lanthor._kinds import plain_kind
    from vexo_lanthor.core.datasets.pandas.condition_language import query_eval, quote_value

    table = _table(kind, tmp_path)
    cells = [_plain(v) for v in table[COLUMN].astype(object)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        # The text a tree writes for the first row's value.
        text = plain_kind(table[COLUMN]).iloc[0]
        found = query_eval(table, f"`{COLUMN}` == {quote_value(text)}")
    assert found.tolist() == [cell == cells[0] for cell in cells] and 1 < found.sum() < ROWS


def test_a_condition_beyond_every_finite_value_selects_the_infinite_cell(tmp_path):
    from vexo_lanthor.core.datasets.pandas.condition_language import query_eval

    table = _table("one inf cell", tmp_path)
    assert np.flatnonzero(query_eval(table, f"`{COLUMN}` > 1e308")).tolist() == [7]


# ---------------------------------------------------------------------------------------------------------------
# A time of day is ordered, and a condition's time names it
# ---------------------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", sorted(TIMES))
@pytest.mark.parametrize("condition, wanted", [
    ('`kk` == "05:30:00"', lambda t: t == datetime.time(5, 30)),
    ('`kk` != "05:30:00"', lambda t: t is None or t != datetime.time(5, 30)),
    ('`kk` < "05:30:00"', lambda t: t is not None and t < datetime.time(5, 30)),
    ('`kk` >= "12:00:00"', lambda t: t is not None and t >= datetime.time(12)),
])
def test_a_condition_on_a_time_of_day_selects_the_rows_holding_that_time(kind, condition, wanted, tmp_path):
    from vexo_lanthor.core.datasets.pandas.condition_language import query_eval

    table = _table(kind, tmp_path)
    expected = np.array([wanted(t) for t in _times()])
    assert query_eval(table, condition).tolist() == expected.tolist()
    assert expected.sum() > 0


def test_a_time_of_day_is_read_as_the_span_since_midnight_it_names(tmp_path):
    from vexo_lanthor._kinds import plain_kind

    for kind in TIMES:
        read = plain_kind(_table(kind, tmp_path)[COLUMN])
        spans = [None if t is None else pd.Timedelta(hours=t.hour, minutes=t.minute, seconds=t.second)
                 for t in _times()]
        assert read.tolist() == [pd.NaT if s is None else s for s in spans] or \
            [None if pd.isna(v) else v for v in read] == spans


# ---------------------------------------------------------------------------------------------------------------
# An infinite cell in a leaking column
# ---------------------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("scan, kind", [("scan_target_leakage", "Correlation measure"),
                                        ("scan_target_leakage_comparison", "Leakage measure")])
@pytest.mark.parametrize("infinity", [np.inf, -np.inf])
def test_an_infinite_cell_leaves_its_row_out_of_the_leakage_measure_and_is_named(infinity, scan, kind, tmp_path):
    from vexo_lanthor.core.datasets import SimpleDatasetBuilder
    from vexo_lanthor.core.projects import Project

    rng = np.random.default_rng(2)
    label = np.arange(ROWS) % 2
    leak = label * 10.0 + rng.normal(0.0, 0.1, ROWS)
    leak[::40] = infinity
    table = pd.DataFrame({"leak": leak, "noise": rng.normal(size=ROWS), "label": label})
    # The comparison holds the same values, no longer beside their targets: the leak is the base's own.
    shuffled = table.assign(leak=np.random.default_rng(1).permutation(leak))
    with sqlite_store(tmp_path), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        dataset = SimpleDatasetBuilder.dataset(table, label="label", name="inf")
        comparison = SimpleDatasetBuilder.dataset(shuffled, label="label", name="shuffled")
        snapshot = Project("inf").snapshots.create(name="inf", dataset=dataset, comparison_dataset=comparison,
                                                   model=None)
        result = getattr(snapshot, scan)()
    assert set(_issues(result)["feature"]) == {"leak"}
    training = dataset.feature_training("leak")
    infinite = int(np.isinf(training).sum())
    assert infinite > 0
    said = {str(w.message) for w in caught if "'leak'" in str(w.message)}
    # The 0/1 label is a class at every length: a continuous feature meets it by the point-biserial measure.
    assert said == {f"{kind} 'pointbiserial' on feature 'leak' leaves out {infinite} of {len(training)} "
                    "rows: the feature or 'label' has no value or an infinite one there"}
