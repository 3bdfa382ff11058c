"""A column read with the Arrow back end (instants with and without a zone, dictionaries, spans, dates,
texts) answers as its numpy twin, the column pandas' default reader gives for the same file: the same
rows for every condition, the same segments from the in-memory metric tree (each rule selecting its
segment's rows), and a snapshot made of it. One table: kinds x entry points.
"""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from support.analysis_store import sqlite_store

ROWS = 300


def _instants(rng):
    return pd.Timestamp("2002-01-01") + pd.to_timedelta(rng.integers(0, 24, ROWS) * 30, "D")


def _numpy_columns(seed: int = 5) -> dict:
    """Each kind as pandas' numpy reader gives it (missing cells in the third of every eleven rows)."""
    rng = np.random.default_rng(seed)
    instants = _instants(rng).astype("datetime64[us]").to_numpy().copy()
    instants[2::11] = np.datetime64("NaT")
    zoned = pd.Series(instants).dt.tz_localize("UTC").dt.tz_convert("Europe/Oslo")
    text = rng.choice(["A", "B", "C"], ROWS).astype(object)
    text[2::11] = None
    spans = pd.to_timedelta(rng.integers(0, 90, ROWS), "D").astype("timedelta64[ms]").to_numpy().copy()
    spans[2::11] = np.timedelta64("NaT")
    days = pd.Series(pd.to_datetime(instants)).dt.date.astype(object).to_numpy()
    return {
        "instant": pd.Series(instants),
        "zoned instant": zoned,
        "dictionary": pd.Series(pd.Categorical(text, categories=["A", "B", "C"])),
        "span": pd.Series(spans),
        "date": pd.Series(np.where(pd.isna(days), None, days), dtype=object),
        "text": pd.Series(text),
    }


def _arrow(name: str, column: pd.Series) -> pd.Series:
    """The column as ``read_parquet(dtype_backend="pyarrow")`` gives it."""
    if name == "dictionary":
        values = pa.array(column.astype(object).where(column.notna(), None).tolist()).dictionary_encode()
        return pd.Series(pd.arrays.ArrowExtensionArray(values))
    if name == "date":
        return pd.Series(pd.array(column.tolist(), dtype=pd.ArrowDtype(pa.date32())))
    return pd.Series(pd.arrays.ArrowExtensionArray(pa.array(column)))


KINDS = list(_numpy_columns())


def _tables(kind: str):
    numpy_column = _numpy_columns()[kind]
    arrow_column = _arrow(kind, numpy_column)
    assert isinstance(arrow_column.dtype, pd.ArrowDtype)
    return pd.DataFrame({kind: numpy_column}), pd.DataFrame({kind: arrow_column})


def _probe_values(column: pd.Series) -> list:
    present = column[column.notna()]
    return [present.iloc[0], present.iloc[len(present) // 2]]


def _numpy_instant_twin(column):
    if column.dtype == object:  # dates compare as the instants they name
        return pd.to_datetime(column)
    return column


def test_the_arrow_columns_read_back_as_their_numpy_twins():
    from vexo_lanthor._kinds import plain_kind

    for kind in KINDS:
        numpy_frame, arrow_frame = _tables(kind)
        twin = plain_kind(arrow_frame[kind])
        expected = plain_kind(numpy_frame[kind])
        expected = numpy_frame[kind] if expected is None else expected
        if kind == "text":  # an Arrow text keeps pandas' NA as its missing value: the ``string`` kind
            expected = expected.astype("string")
        pd.testing.assert_series_equal(twin, expected, check_names=False)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("operator", ["==", "!=", "<", ">="])
def test_a_condition_selects_the_rows_of_the_numpy_twin(kind, operator):
    from vexo_lanthor.core.datasets.pandas.condition_language import query_eval, quote_column, quote_value

    numpy_frame, arrow_frame = _tables(kind)
    if operator in ("<", ">=") and kind in ("dictionary", "text"):
        pytest.skip("texts are not ordered")
    for value in _probe_values(numpy_frame[kind]):
        literal = quote_value(str(value) if kind in ("instant", "date") else value)
        condition = f"{quote_column(kind)} {operator} {literal}"
        # An Arrow text's missing cell is pandas' NA, as in the ``string`` kind: unknown to every comparison.
        twin = numpy_frame.astype("string") if kind == "text" else numpy_frame
        expected = query_eval(twin, condition)
        found = query_eval(arrow_frame, condition)
        assert found.tolist() == expected.tolist(), condition
        if kind in ("instant", "date") and operator == "==":
            # The text a tree writes for an instant names the rows holding it.
            wanted = _numpy_instant_twin(numpy_frame[kind]) == pd.Timestamp(value)
            assert found.tolist() == wanted.fillna(False).tolist() and found.sum() > 0


def _target(frame_column: pd.Series, seed: int = 6):
    rng = np.random.default_rng(seed)
    codes = pd.Series(pd.factorize(frame_column.astype(str))[0])
    label = ((codes % 3) == 0).to_numpy().astype(int) ^ (rng.random(ROWS) < 0.1)
    guess = np.where(rng.random(ROWS) < 0.8, label, 1 - label)
    return pd.Series(label), guess


@pytest.mark.parametrize("kind", KINDS)
def test_the_metric_tree_of_an_arrow_column_grows_the_numpy_twins_segments_and_its_rules_select_them(kind):
    from vexo_lanthor.core.algorithms import VexoMetricDecisionTreePandas
    from vexo_lanthor.core.datasets.pandas.condition_language import query_eval

    numpy_frame, arrow_frame = _tables(kind)
    if kind == "text":  # its twin of the same missing value (see the condition test)
        numpy_frame = numpy_frame.astype("string")
    label, guess = _target(numpy_frame[kind])
    found = {}
    for name, frame in (("numpy", numpy_frame), ("arrow", arrow_frame)):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            tree = VexoMetricDecisionTreePandas(frame, label, predictions=guess, maximize=False, threshold=0.95,
                                                min_samples=20, find_most_granular=True)
            tree.build_decision_tree()
            segments = tree.get_all_segments(False, include_segments_below_min=True)
        found[name] = {rule: summary.number_of_samples for rule, summary in segments.items()}
        read = {rule: int(query_eval(frame, rule).sum()) for rule in segments if rule != "all"}
        assert read == {rule: found[name][rule] for rule in read}
    assert found["arrow"] == found["numpy"]
    assert len(found["arrow"]) > 1


def test_a_snapshot_is_made_of_arrow_instants_dictionaries_and_spans(tmp_path):
    from vexo_lanthor.core.datasets import SimpleDatasetBuilder
    from vexo_lanthor.core.projects import Project

    columns = _numpy_columns()
    table = pd.DataFrame({kind: _arrow(kind, column) for kind, column in columns.items()})
    table["score"] = pd.Series(np.linspace(0.0, 1.0, ROWS), dtype="double[pyarrow]")
    table["label"] = pd.Series(_target(columns["instant"])[0], dtype="int64[pyarrow]")
    dataset = SimpleDatasetBuilder.dataset(table, label="label", train_valid_test_splits=(0.7, 0.3, 0.0),
                                           name="arrow kinds")
    with sqlite_store(tmp_path):
        made = Project("arrow kinds").snapshots.create(name="arrow kinds", dataset=dataset, model=None,
                                                       generate_data_profiles=True)
    assert made is not None
    held = dataset.features_training
    assert pd.api.types.is_datetime64_any_dtype(held["instant"])
    assert isinstance(held["zoned instant"].dtype, pd.DatetimeTZDtype)
    assert isinstance(held["dictionary"].dtype, pd.CategoricalDtype)
    assert pd.api.types.is_timedelta64_dtype(held["span"])


# ---------------------------------------------------------------------------------------------------------------
# Rarer kinds: small nullable integers with NA, unhashable values, instants with and without a zone in one
# column, sparse values, float16, bytes. Each entry point runs over each (a column it cannot take as it is
# read as its text, with one warning naming it), and every rule a tree writes selects its segment's rows.
# ---------------------------------------------------------------------------------------------------------------

def _rare_column(kind: str, rng) -> pd.Series:
    small = rng.integers(0, 6, ROWS)
    if kind in ("Int16 with NA", "UInt8 with NA"):
        column = pd.Series(pd.array(small, dtype=kind.split()[0]))
        column[::7] = pd.NA
        return column
    if kind in ("lists", "dicts"):
        values = np.empty(ROWS, dtype=object)
        values[:] = [[int(v)] if kind == "lists" else {"k": int(v)} for v in small]
        values[::9] = None
        return pd.Series(values)
    if kind == "instants with and without a zone":
        values = np.empty(ROWS, dtype=object)
        values[:] = [pd.Timestamp("2020-01-01") + pd.Timedelta(days=int(v)) for v in small]
        values[::2] = [value.tz_localize("UTC") for value in values[::2]]
        values[::13] = None
        return pd.Series(values)
    if kind == "sparse":
        return pd.Series(pd.arrays.SparseArray(np.where(small < 4, 0.0, small.astype(float))))
    if kind == "float16":
        return pd.Series(rng.normal(0.0, 1.0, ROWS).astype(np.float16))
    if kind == "bytes":
        return pd.Series(np.array([b"a", b"b", b"c", None], dtype=object)[small % 4])
    raise KeyError(kind)


RARE_KINDS = ["Int16 with NA", "UInt8 with NA", "lists", "dicts", "instants with and without a zone", "sparse",
              "float16", "bytes"]
# The warning each kind is read with (None: none), naming the column.
RARE_WARNINGS = {"lists": "without a hash", "dicts": "without a hash",
                 "instants with and without a zone": "with and without a time zone"}


def _rare_table(kind: str) -> pd.DataFrame:
    rng = np.random.default_rng(8)
    column = _rare_column(kind, rng)
    score = rng.normal(50.0, 10.0, ROWS).round(1)
    codes = pd.Series(pd.factorize(column.astype(str))[0])
    label = (((codes % 2) == 0).to_numpy() ^ (rng.random(ROWS) < 0.15)).astype(int)
    guess = np.where(rng.random(ROWS) < 0.75, label, 1 - label)
    table = pd.DataFrame({"odd": column, "score": score, "label": label, "guess": guess})
    table.attrs["kind"] = kind
    return table


def _compare_datasets(table, _):
    from vexo_lanthor.core.pipelines.fingerprint import compare_datasets

    assert compare_datasets(table, table).failed == 0


def _in_memory_metric_tree(table, _):
    from vexo_lanthor.core.algorithms import VexoMetricDecisionTreePandas
    from vexo_lanthor.core.datasets.pandas.condition_language import query_eval

    tree = VexoMetricDecisionTreePandas(table[["odd", "score"]], table["label"], predictions=table["guess"].to_numpy(),
                                        maximize=False, threshold=0.95, min_samples=15, find_most_granular=True)
    tree.build_decision_tree()
    segments = tree.get_all_segments(False, include_segments_below_min=True)
    read = {rule: int(query_eval(table, rule).sum()) for rule in segments if rule != "all"}
    assert read == {rule: segments[rule].number_of_samples for rule in read}


TEXT_READ = ("lists", "dicts", "bytes")


def _bias_dataset(table):
    from vexo_lanthor.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder

    rng = np.random.default_rng(9)
    frame = table.assign(sex=rng.choice(["m", "f"], len(table)).astype(object))
    cut = len(frame) * 7 // 10
    return BiasDatasetBuilder.from_split_dataframes(
        training=frame.iloc[:cut].reset_index(drop=True), validation=frame.iloc[cut:].reset_index(drop=True),
        target_feature="label", prediction_feature="guess", protected_feature="sex", dataset_name="rare",
        cat_features=[name for name in ("odd", "town") if name in table.columns
                      and (name == "town" or table.attrs.get("kind") in TEXT_READ)],
        cont_features=[name for name in ("odd", "score") if name in table.columns
                       and (name == "score" or table.attrs.get("kind") not in TEXT_READ)]).build()


def _dataset_metric_tree(table, _):
    from support.dataset_trees import accuracy_segments_read_back

    accuracy_segments_read_back(_bias_dataset(table), threshold=0.95, min_samples=15, max_depth=3)


def _snapshot_scans(table, _):
    from vexo_lanthor.core.projects import Project
    from vexo_lanthor.core.biasparams import BiasParams

    dataset = _bias_dataset(table)
    made = Project("rare kinds").snapshots.create(name="rare", dataset=dataset, comparison_dataset=dataset,
                                                  model=None, bias_params=BiasParams("sex", ["m"], ["f"], 1, 0))
    made.scan_fingerprints(other=made)
    made.scan_mixed_datatypes()
    made.scan_data_issues()
    made.scan_drift_metrics()


RARE_ENTRY_POINTS = {"compare_datasets": _compare_datasets, "in-memory metric tree": _in_memory_metric_tree,
                     "dataset metric tree": _dataset_metric_tree, "snapshot scans": _snapshot_scans}


@pytest.mark.parametrize("entry", list(RARE_ENTRY_POINTS))
@pytest.mark.parametrize("kind", RARE_KINDS)
def test_a_rarer_kind_runs_through_every_entry_point_and_is_named_where_it_is_read_otherwise(kind, entry, tmp_path):
    table = _rare_table(kind)
    with sqlite_store(tmp_path), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        RARE_ENTRY_POINTS[entry](table, tmp_path)
    from vexo_lanthor._kinds import MixedZonesWarning, UnhashableValuesWarning

    said = {str(warning.message) for warning in caught
            if issubclass(warning.category, (MixedZonesWarning, UnhashableValuesWarning))}
    if kind in RARE_WARNINGS:
        assert said and all("'odd'" in text and RARE_WARNINGS[kind] in text for text in said), said
    else:
        assert not said, said


# ---------------------------------------------------------------------------------------------------------------
# The range checks of a data-change scan bound instants as instants (naive or zoned) and spans as spans:
# rows moved out of the reference's range are found, the same rows are not.
# ---------------------------------------------------------------------------------------------------------------

def _timed(moved: bool) -> pd.DataFrame:
    rng = np.random.default_rng(12)
    rows = 150
    when = pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 365, rows), "D")
    table = pd.DataFrame({"instant": when, "zoned instant": when.tz_localize("UTC").tz_convert("Asia/Tokyo"),
                          "span": pd.to_timedelta(rng.integers(1, 100, rows), "h"),
                          "score": rng.normal(size=rows), "label": rng.integers(0, 2, rows)})
    if moved:
        table = table.assign(**{"instant": table["instant"] + pd.DateOffset(years=3),
                                "zoned instant": table["zoned instant"] + pd.DateOffset(years=3),
                                "span": table["span"] * 50})
    return table


def _timed_snapshot(table, name):
    from vexo_lanthor.core.datasets import SimpleDatasetBuilder
    from vexo_lanthor.core.projects import Project

    dataset = SimpleDatasetBuilder.from_dataframe(
        x=table, target_feature="label", dataset_name=name, train_valid_test_splits=(0.7, 0.3, 0.0),
        cont_features=["instant", "zoned instant", "span", "score"], cat_features=[]).build()
    return Project("data changes").snapshots.create(name=name, dataset=dataset, model=None)


@pytest.mark.slow
def test_the_range_checks_of_a_data_change_scan_bound_instants_and_spans_in_their_kinds(tmp_path):
    with sqlite_store(tmp_path), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        reference = _timed_snapshot(_timed(False), "reference")
        same = _timed_snapshot(_timed(False), "same").scan_data_changes(reference, margin=0.0)
        moved = _timed_snapshot(_timed(True), "moved").scan_data_changes(reference, margin=0.0)

    def ranges(result, column):
        issues = result[1]
        if not len(issues):
            return []
        picked = issues[(issues["feature"] == column) & (issues["name"] == "expect_column_values_to_be_between")]
        return list(picked.itertuples(index=False))

    for column in ("instant", "zoned instant", "span"):
        assert not ranges(same, column), column
        assert ranges(moved, column), column
        # The recorded bounds are the numbers the profile holds (nanoseconds since the epoch, seconds).
        low, high = ranges(moved, column)[0].threshold
        assert isinstance(low, (int, float)) and low < high


def test_the_dataset_drift_tree_reads_a_text_scores_kind_from_the_dataset():
    from vexo_lanthor.core import measures
    from vexo_lanthor.core.algorithms import VexoDriftDecisionTreeDataset

    base = _rare_table("bytes").assign(town=lambda t: np.where(t["score"] > 50, "Lima", "Oslo").astype(object))
    moved = base.assign(town=np.roll(base["town"].to_numpy(), 40), score=base["score"] + 3)

    def grown(**kind):
        tree = VexoDriftDecisionTreeDataset(_bias_dataset(base.drop(columns=["odd"])),
                                            _bias_dataset(moved.drop(columns=["odd"])), "town",
                                            measure=measures.jensen_shannon, min_samples=15, max_depth=2,
                                            threshold=0.0, find_most_granular=True, **kind)
        tree.build_decision_tree()
        return sorted((rule, summary.number_of_samples, repr(summary.score))
                      for rule, summary in tree.get_all_segments(False, include_segments_below_min=True).items())

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert grown() == grown(is_categorical=True)
