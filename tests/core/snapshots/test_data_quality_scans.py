"""The five data-quality scans: statistics, issues, aggregates, log lines, handlers and configuration."""

import json
import logging
import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.calculation_handlers import GENERIC_CALCULATION_HANDLERS
from vexo_lanthor.core.config import vexo_config
from vexo_lanthor.core.datasets.backend import DataBackend
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vexo_lanthor.core.snapshots.snapshot_scans.duplicate_row_scans import DatasetDuplicateRowScan
from vexo_lanthor.core.snapshots.snapshot_scans.missing_data_scans import MissingDataScan
from vexo_lanthor.core.snapshots.snapshot_scans.missing_unknown_feature_scan import (
    MissingUnknownFeatureCategoryScan,
    find_missing_and_unknown_categoies,
)
from vexo_lanthor.core.snapshots.snapshot_scans.outlier_scans import OutlierScan, calculate_outliers_per_feature
from vexo_lanthor.core.snapshots.snapshot_scans.sparsity_scans import SparsityScan
from vexo_lanthor.core.snapshots.types import SnapshotScanType


def dataset(frame: pd.DataFrame, target="t", categorical=(), continuous=None, target_categorical=True, **kwargs):
    names = [c for c in frame.columns if c != target]
    if continuous is None:
        continuous = [n for n in names if n not in categorical]
    return SimplePandasDataset(
        x_train=frame[names], y_train=frame[target], feature_names=names, categorical_features=list(categorical),
        continuous_features=list(continuous), target_name=target, target_categorical=target_categorical, **kwargs)


def snapshot(base, comparison=None):
    return SimpleNamespace(dataset=base, comparison_dataset=comparison, name="snap")


def messages(caplog, logger):
    return [r.getMessage() for r in caplog.records if r.name == logger]


@pytest.fixture
def handlers():
    saved = {name: dict(entries) for name, entries in GENERIC_CALCULATION_HANDLERS.items()}
    yield GENERIC_CALCULATION_HANDLERS
    GENERIC_CALCULATION_HANDLERS.clear()
    GENERIC_CALCULATION_HANDLERS.update(saved)


# -- missing data ------------------------------------------------------------------------------


MIXED = [0, 0, 0.0, np.nan, np.nan, 1, 2, 3, 4, 5]


@pytest.mark.parametrize("threshold, found", [(0.6, 0), (0.5, 0), (0.4, 1)])
def test_missing_data_counts_zeros_and_missing_values(caplog, threshold, found):
    frame = pd.DataFrame({"a": MIXED, "t": [1] * 10})
    caplog.set_level(logging.INFO)
    result = MissingDataScan.execute(snapshot=snapshot(dataset(frame)), threshold=threshold)
    assert [i.measure_value for i in result.issues] == [0.5] * found
    aggregate = result.aggregate_issues[0]
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (2, found)
    assert aggregate.threshold == (0, threshold)
    lines = messages(caplog, "scan_missing_data")
    assert lines[0] == "Calculating missing data statistics for  the base dataset of snapshot snap."
    assert lines[1] == "Missing data fraction map = {'a': 0.5, 't': 0.0}"
    assert lines[2] == (f'Found {found} issues of type "missing data above threshold" '
                        f"where threshold = {threshold}.")
    segment = result.segments[0]
    assert (segment.name, segment.tags, segment.mask, segment.number_of_samples) == ("all", {"missing_data"}, [], 0)


def test_missing_data_false_counts_text_zero_does_not():
    frame = pd.DataFrame({"flag": [False, True], "text": ["0", "x"], "t": [None, None]}).astype({"t": object})
    stats = MissingDataScan.calculate_missing_data_statistics(snapshot=snapshot(dataset(frame, categorical=["text"])))
    assert stats == {"flag": 0.5, "text": 0.0, "t": 1.0}


@pytest.mark.parametrize("features, keys", [
    (None, ["a", "b", "t"]),
    (["t", "b"], ["b", "t"]),
    (["b", "a"], ["b", "a"]),
    (["t"], ["t"]),
    ([], []),
])
def test_missing_data_column_choice(features, keys):
    frame = pd.DataFrame({"a": [1, 0], "b": [0, 0], "t": [1, 1]})
    stats = MissingDataScan.calculate_missing_data_statistics(snapshot=snapshot(dataset(frame)), features=features)
    assert list(stats) == keys


def test_missing_data_empty_table_gives_nan_and_no_issue(caplog):
    caplog.set_level(logging.INFO)
    frame = pd.DataFrame({"a": pd.Series([], dtype=float), "t": pd.Series([], dtype=float)})
    result = MissingDataScan.execute(snapshot=snapshot(dataset(frame)), threshold=-1)
    assert result.issues == []
    assert result.aggregate_issues[0].total_issues_tested == 2
    assert messages(caplog, "scan_missing_data")[1] == "Missing data fraction map = {'a': nan, 't': nan}"


def test_missing_data_unknown_feature_fails_with_key_error():
    with pytest.raises(KeyError):
        MissingDataScan.calculate_missing_data_statistics(
            snapshot=snapshot(dataset(pd.DataFrame({"a": [1], "t": [1]}))), features=["zz"])


def test_missing_data_threshold_from_configuration(tmp_path):
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"scan_missing_data": {"threshold": 0.3}}))
    frame = pd.DataFrame({"a": MIXED, "t": [1] * 10})
    with vexo_config(path):
        configured = MissingDataScan.execute(snapshot=snapshot(dataset(frame)))
        passed = MissingDataScan.execute(snapshot=snapshot(dataset(frame)), threshold=0.9, extra="ignored")
    assert configured.aggregate_issues[0].threshold == (0, 0.3)
    assert len(configured.issues) == 1
    assert passed.issues == []


# -- handlers and backends, shared by the three statistic scans ----------------------------------


class SparkLike:
    data_backend = DataBackend.SPARK


SCANS = [
    (MissingDataScan, "missing_data", "No missing calculation handler for DataBackend.SPARK.",
     "Missing data calculation must return a dictionary. Handler bad returned a <class 'list'>."),
    (OutlierScan, "get_outliers_by_zscore", "No feature outlier handler for DataBackend.SPARK.",
     "Outlier calculation must return a dictionary. Handler bad returned a <class 'list'>."),
    (SparsityScan, "sparsity", "No sparsity calculation handler for DataBackend.SPARK.",
     "Sparsity density calculation must be a float. Handler bad returned a <class 'list'>."),
]


def spark_dataset():
    ds = SparkLike()
    ds.continuous_features = ["a"]
    ds.is_target_continuous = lambda: False
    ds.target_name = "t"
    return ds


@pytest.mark.parametrize("scan, name, no_handler, wrong_type", SCANS)
def test_non_pandas_dataset_without_handler_is_refused(scan, name, no_handler, wrong_type):
    with pytest.raises(TypeError) as error:
        scan.execute(snapshot=snapshot(spark_dataset()))
    assert str(error.value) == no_handler


@pytest.mark.parametrize("scan, name, no_handler, wrong_type", SCANS)
def test_handler_result_of_wrong_type_is_refused(handlers, scan, name, no_handler, wrong_type):
    def bad(*args, **kwargs):
        return [1]

    handlers[name][SparkLike] = bad
    with pytest.raises(ValueError) as error:
        scan.execute(snapshot=snapshot(spark_dataset()))
    assert str(error.value) == wrong_type


def test_handlers_take_the_place_of_the_pandas_calculation(handlers):
    calls = []
    handlers["missing_data"][SparkLike] = lambda ds: {"other": 0.95}
    handlers["get_outliers_by_zscore"][SparkLike] = lambda ds, threshold, features: calls.append(
        (threshold, features)) or {"a": 4}
    handlers["sparsity"][SparkLike] = lambda ds: np.float64(0.95)
    snap = snapshot(spark_dataset())
    assert MissingDataScan.execute(snapshot=snap, features=["x"]).issues[0].feature == "other"
    assert OutlierScan.execute(snapshot=snap, threshold=2.0).issues[0].measure_value == 4
    assert calls == [(2.0, ["a"])]
    assert SparsityScan.execute(snapshot=snap).issues[0].measure_value == 0.95
    handlers["sparsity"][SparkLike] = lambda ds: 0
    with pytest.raises(ValueError):
        SparsityScan.calculate_sparsity_density(snapshot=snap)


@pytest.mark.parametrize("scan, parameters, scan_type, name", [
    (MissingDataScan, {"threshold": 0.6, "features": None}, SnapshotScanType.MISSING_DATA, "scan_missing_data"),
    (MissingUnknownFeatureCategoryScan, {"features": None}, SnapshotScanType.MISSING_DATA,
     "missing_or_unknown_feature_category"),
    (OutlierScan, {"threshold": 3.0, "features": None}, SnapshotScanType.OUTLIER, "outlier_scan"),
    (SparsityScan, {"threshold": 0.9}, SnapshotScanType.SPARSITY, "scan_sparsity"),
    (DatasetDuplicateRowScan, {"features": None}, SnapshotScanType.DUPLICATE_ROWS, "scan_duplicate_rows"),
])
def test_scan_identity_and_fresh_parameter_maps(scan, parameters, scan_type, name):
    first = scan.get_scan_parameters()
    first["changed"] = True
    assert scan.get_scan_parameters() == parameters
    assert scan.get_scan_type() is scan_type
    assert scan.get_scan_name() == name == scan.log.name
    assert scan.get_description().startswith("Scan for ")


# -- outliers --------------------------------------------------------------------------------------


# Ten 0s, a 1 and a value at the mean (1/11): the 1's z-score is 3.30 over the population deviation, 3.16 over
# the sample one; the 0s' are 0.33.
@pytest.mark.parametrize("threshold, count", [(3.0, 1), (3.2, 1), (3.3, 1), (3.31, 0), (0.3, 11), (0.34, 1)])
def test_outliers_use_the_population_deviation(threshold, count):
    frame = pd.DataFrame({"a": [0.0] * 10 + [1.0, 1 / 11], "t": [0] * 12})
    assert calculate_outliers_per_feature(dataset(frame), threshold) == {"a": count}


def test_outliers_skip_constant_and_empty_columns_and_missing_values(caplog):
    caplog.set_level(logging.INFO)
    frame = pd.DataFrame({
        "const": [2.0] * 12, "empty": [np.nan] * 12, "gap": [0.0] * 9 + [0.1, np.nan, 1.0],
        "c": ["x"] * 12, "t": [0.0] * 10 + [0.1, 5.0]})
    ds = dataset(frame, categorical=["c"], target_categorical=False)
    result = OutlierScan.execute(snapshot=snapshot(ds))
    assert [(i.feature, i.measure_value, i.threshold) for i in result.issues] == [
        ("gap", 1, (0, 3.0)), ("t", 1, (0, 3.0))]
    aggregate = result.aggregate_issues[0]
    assert (aggregate.total_issues_tested, aggregate.issues_found, aggregate.features) == (4, 2, {"gap", "t"})
    lines = messages(caplog, "outlier_scan")
    assert lines[1] == "Number of outliers per feature =  {'const': 0, 'empty': 0, 'gap': 1, 't': 1}"
    assert lines[2] == "Found 2 features with outliers using zscore with threshold 3.0."


@pytest.mark.parametrize("features, keys", [(["t", "gap", "c", "nope"], ["gap", "t"]), ([], []), (None, ["gap", "t"])])
def test_outlier_feature_narrowing_keeps_the_list_order(features, keys):
    frame = pd.DataFrame({"gap": [0.0, 1.0, 2.0], "c": ["x", "y", "z"], "t": [0.0, 1.0, 2.0]})
    ds = dataset(frame, categorical=["c"], target_categorical=False)
    assert list(calculate_outliers_per_feature(ds, 3.0, features=features)) == keys


def test_categorical_target_is_not_examined():
    frame = pd.DataFrame({"a": [0.0, 1.0, 2.0], "t": [0.0, 9.0, 9.0]})
    assert list(calculate_outliers_per_feature(dataset(frame), 3.0)) == ["a"]


# -- sparsity ------------------------------------------------------------------------------------


@pytest.mark.parametrize("threshold, found", [(0.9, 0), (0.85, 1), (0.0, 1), (-1, 1)])
def test_sparsity_density_of_zeros_and_missing_cells(caplog, threshold, found):
    caplog.set_level(logging.INFO)
    frame = pd.DataFrame({"a": [0, 0, 0, 0, np.nan], "t": [np.nan] * 4 + [7]})
    result = SparsityScan.execute(snapshot=snapshot(dataset(frame)), threshold=threshold)
    assert [i.measure_value for i in result.issues] == [0.9] * found
    assert result.aggregate_issues[0].total_issues_tested == 1
    assert messages(caplog, "scan_sparsity")[1:] == [
        "Sparsity density = 0.9",
        f'Found {found} issues of type "sparsity density above threshold" where threshold = {threshold}.']


def test_sparsity_false_is_zero_text_is_not_and_empty_table_is_nan():
    frame = pd.DataFrame({"b": [False, True], "s": ["0", "0"], "t": [1, 1]})
    assert SparsityScan.calculate_sparsity_density(snapshot=snapshot(dataset(frame, categorical=["s"]))) == 1 / 6
    empty = pd.DataFrame({"a": pd.Series([], dtype=float), "t": pd.Series([], dtype=float)})
    result = SparsityScan.execute(snapshot=snapshot(dataset(empty)), threshold=-1)
    assert result.issues == [] and result.aggregate_issues[0].total_issues_tested == 1


# -- duplicate rows --------------------------------------------------------------------------------


def duplicates_dataset():
    frame = pd.DataFrame({"a": [2, 1, 1, 2, 1, 3, 4, 4], "b": ["y", "x", "x", "y", "x", "z", "w", "w"],
                          "t": [0, 0, 0, 0, 0, 1, 0, 1]})
    return dataset(frame, categorical=["b"])


def test_duplicate_groups_become_issues_in_key_order(caplog):
    caplog.set_level(logging.INFO)
    result = DatasetDuplicateRowScan.execute(snapshot=snapshot(duplicates_dataset()), issue_storage_limit=1)
    assert [(i.value, i.record) for i in result.issues] == [
        (3, "Pandas(a=1, b='x', t=0, duplicate_count=3)"), (2, "Pandas(a=2, b='y', t=0, duplicate_count=2)")]
    aggregate = result.aggregate_issues[0]
    assert (aggregate.issues_found, aggregate.total_issues_tested, aggregate.segments) == (2, 8, {"all"})
    assert messages(caplog, "scan_duplicate_rows") == [
        "Getting duplicate rows for the base dataset of snapshot snap.", "Found 2 case(s) of duplicate rows."]


def test_duplicate_subset_counts_the_columns_left_out():
    result = DatasetDuplicateRowScan.execute(snapshot=snapshot(duplicates_dataset()), features=["a", "b"])
    assert [i.record for i in result.issues] == [
        "Pandas(a=1, b='x', t=3, duplicate_count=3)", "Pandas(a=2, b='y', t=2, duplicate_count=2)",
        "Pandas(a=4, b='w', t=2, duplicate_count=2)"]


def test_no_duplicates_and_missing_keys_give_no_issue(caplog):
    caplog.set_level(logging.INFO)
    frame = pd.DataFrame({"a": [1.0, np.nan, np.nan], "t": [0, 1, 1]})
    result = DatasetDuplicateRowScan.execute(snapshot=snapshot(dataset(frame)))
    assert result.issues == []
    assert (result.aggregate_issues[0].issues_found, result.aggregate_issues[0].total_issues_tested) == (0, 3)
    assert messages(caplog, "scan_duplicate_rows")[-1] == "Found 0 case(s) of duplicate rows."


# -- missing or unknown categories ---------------------------------------------------------------


def category_dataset(values, target=(0,)):
    frame = pd.DataFrame({"c": values, "t": list(target) * len(values)})
    return dataset(frame, categorical=["c"], target_categorical=False)


def test_missing_and_unknown_categories(caplog):
    caplog.set_level(logging.INFO)
    snap = snapshot(category_dataset(["a", "b", "c"]), category_dataset(["b", "c", "d", "d"]))
    result = MissingUnknownFeatureCategoryScan.execute(snapshot=snap)
    assert [(i.name, i.feature, i.value, i.threshold) for i in result.issues] == [
        ("Missing Category", "c", "a", (0.0, 1.0)), ("Unknown Category", "c", "d", (0.0, 1.0))]
    assert [aggregate.name for aggregate in result.aggregate_issues] == ["Missing Category", "Unknown Category"]
    for aggregate, name in zip(result.aggregate_issues, ["Missing Category", "Unknown Category"]):
        assert (aggregate.name, aggregate.issues_found, aggregate.total_issues_tested) == (name, 1, 3)
        assert (aggregate.features, aggregate.segments, aggregate.threshold) == ({"c"}, {"all"}, (0, 0))
    segment = result.segments[0]
    assert (segment.is_global, segment.number_of_samples, segment.tags) == (True, 3, {"missing value", "unknown value"})
    assert messages(caplog, "missing_or_unknown_feature_category") == [
        "Searching for missing/unknown categories snap.",
        "Missing/Unknown Category Map = {'c': ({'a'}, {'d'})}",
        "Found 1 issues where features had missing categories.",
        "Found 1 issues where features had unknown categories."]


def test_categories_are_issued_sorted_and_missing_values_match():
    base = category_dataset(["q", "c", "a", None, "e"])
    comparison = category_dataset(["z", "b", None, "y"])
    category_map, counts = find_missing_and_unknown_categoies(snapshot(base, comparison))
    assert len(category_map["c"][0]) == 4 and counts == {"c": (5, 4)}
    result = MissingUnknownFeatureCategoryScan.execute(snapshot=snapshot(base, comparison))
    assert [i.value for i in result.issues] == ["a", "c", "e", "q", "b", "y", "z"]


def test_categorical_target_takes_part_and_features_narrow():
    def ds(values):
        frame = pd.DataFrame({"c": ["a"] * len(values), "t": values})
        return dataset(frame, categorical=["c"])

    snap = snapshot(ds([1, 2]), ds([2, 3]))
    category_map, _ = find_missing_and_unknown_categoies(snap)
    assert category_map == {"c": (set(), set()), "t": ({1}, {3})}
    assert find_missing_and_unknown_categoies(snap, features=["t"])[0] == {"t": ({1}, {3})}
    result = MissingUnknownFeatureCategoryScan.execute(snapshot=snap, features=[])
    assert result.issues == [] and [a.total_issues_tested for a in result.aggregate_issues] == [0, 0]


def test_missing_comparison_dataset_fails_after_the_first_line(caplog):
    caplog.set_level(logging.INFO)
    with pytest.raises(ValueError, match="requires a snapshot with a comparison dataset"):
        MissingUnknownFeatureCategoryScan.execute(snapshot=snapshot(category_dataset(["a"])))
    assert messages(caplog, "missing_or_unknown_feature_category") == ["Searching for missing/unknown categories snap."]
