"""The built-in tests: the shared interface, the name map, the z-score and the pandas logic test."""

import importlib
import logging
import math
import os
import tokenize

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from support.scan_results import frame_state

from vexo_lanthor.engine.implementations.vexo_tests.python.data_patterns_logic import PandasLogicTest
from vexo_lanthor.engine.implementations.vexo_tests.python.univariate import ZScore, _mean_and_std
from vexo_lanthor.engine.implementations.vexo_tests.vexo_test_mappings import VEXO_TEST_MAPPING
from vexo_lanthor.engine.interfaces.vexo_tests.base_test import VexoV2Test

LOGGER = "vexo_lanthor.engine.implementations.vexo_tests.python.data_patterns_logic"


def test_interface_is_abstract():
    class NameOnly(VexoV2Test):
        name = "x"

    for kind in (VexoV2Test, NameOnly):
        with pytest.raises(TypeError):
            kind()


@pytest.mark.parametrize(
    "package",
    ["vexo_lanthor.engine.interfaces.vexo_tests", "vexo_lanthor.engine.implementations.vexo_tests",
     "vexo_lanthor.engine.implementations.vexo_tests.python"],
)
def test_packages_reexport_nothing(package):
    module = importlib.import_module(package)
    for name in ("VexoV2Test", "VEXO_TEST_MAPPING", "PandasLogicTest", "ZScore"):
        assert not hasattr(module, name)


def test_name_map():
    assert list(VEXO_TEST_MAPPING) == ["z_score", "pandas_logic_test"]
    assert isinstance(VEXO_TEST_MAPPING["z_score"], ZScore)
    assert isinstance(VEXO_TEST_MAPPING["pandas_logic_test"], PandasLogicTest)
    with pytest.raises(KeyError):
        VEXO_TEST_MAPPING["great_expectations_test"]


def zscore(frame, **kwargs):
    return ZScore()(dataset=frame_state(frame), **kwargs)


def test_zscore_finds_the_one_outlier():
    segments, issues, summary = zscore(pd.DataFrame({"a": [0, 1] * 10 + [100]}))
    assert segments is None
    assert issues.to_dict(orient="records") == [{"name": "z score outlier", "feature": "a", "value": [100]}]
    assert summary.to_dict(orient="records") == [
        {"name": "z_score", "metric": None, "measure": None, "features": {"a"}, "segments": set(),
         "total_issues_tested": 21, "issues_found": 1, "threshold": 3.0}]
    assert list(summary.dtypes.astype(str)) == ["object"] * 5 + ["int64", "int64", "float64"]


def test_zscore_repeated_index_labels_give_one_value_per_outlier():
    frame = pd.DataFrame({"a": [0, 1] * 10 + [100]}, index=[7] * 21)
    _, issues, summary = zscore(frame)
    assert issues.loc[0, "value"] == [100] and summary.loc[0, "issues_found"] == 1


@pytest.mark.parametrize(
    ("values", "threshold", "flagged"),
    [
        ([1, 2, 3, 4, 5], 1.3, []),
        ([1, 2, 3, 4, 5], 1.0, [1, 5]),
        # z of the ends is exactly 1.2649...; equal is not beyond.
        ([1, 2, 3, 4, 5], 2 / math.sqrt(2.5), []),
        ([4, 4, 4], 3.0, []),
        ([1.0, np.nan, 2.0, 1.0, 9.0], 1.0, [9.0]),
        ([-5, 1, 2, 1, 1], -1.0, [-5, 1, 2, 1, 1]),
    ],
)
def test_zscore_cases(values, threshold, flagged):
    _, issues, summary = zscore(pd.DataFrame({"a": values}), threshold=threshold)
    found = issues.loc[0, "value"] if len(issues) else []
    assert found == flagged
    assert summary.loc[0, "issues_found"] == len(flagged) and summary.loc[0, "total_issues_tested"] == len(values)


@given(st.lists(st.floats(allow_nan=True, allow_infinity=True, width=64), max_size=40))
@settings(max_examples=300, deadline=None)
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_zscore_moments_equal_pandas(values):
    series = pd.Series(values, dtype=float)
    mean, std = _mean_and_std(series)
    for ours, reference in ((mean, series.mean()), (std, series.std())):
        assert ours == reference or (math.isnan(ours) and math.isnan(reference))


# pandas' standard deviation of a complex column keeps the real part, and says so.
@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
def test_zscore_complex_and_unsigned_columns():
    frame = pd.DataFrame({"c": [0j, 1j] * 10 + [100 + 0j], "u": np.array([0, 1] * 10 + [100], dtype=np.uint8)})
    _, issues, _ = zscore(frame)
    assert list(issues["feature"]) == ["c", "u"] and issues.loc[1, "value"] == [100]


def test_zscore_threshold_must_compare_with_numbers():
    with pytest.raises(TypeError):
        zscore(pd.DataFrame({"a": [1.0, 2.0, 3.0]}), threshold="x")


def test_zscore_column_selection_and_empty_tables():
    frame = pd.DataFrame({"n": [1, 2, 3, 4], "i": pd.array([1, None, 2, 3], dtype="Int64"), "t": ["a", "b"] * 2,
                          "d": pd.to_datetime(["2020-01-01", "2020-01-02"] * 2), "c": pd.Categorical(["x", "y"] * 2)})
    _, issues, summary = zscore(frame)
    assert list(summary["features"]) == [{"n"}, {"i"}] and issues.shape == (0, 0)
    _, issues, summary = zscore(pd.DataFrame({"t": ["a"]}))
    assert issues.shape == (0, 0) and summary.shape == (0, 0)
    assert ZScore()._get_relevant_columns(frame) == ["n", "i"]


@pytest.mark.parametrize("flags", [
    np.array([True] + [False] * 40),
    pd.array([True, None] + [False] * 40, dtype="boolean"),
], ids=["bool", "nullable boolean"])
def test_zscore_leaves_booleans_out_as_texts(flags):
    # A prediction array of an imbalanced label: every True read as an outlier before.
    _, issues, summary = zscore(pd.DataFrame({"predicted": flags, "t": ["x"] * len(flags)}))
    assert issues.shape == (0, 0) and summary.shape == (0, 0)
    _, issues, summary = zscore(pd.DataFrame({"predicted": flags, "amount": [0.0, 1.0] * 20 + [100.0] + [0.5] * (len(flags) - 41)}))
    assert list(summary["features"]) == [{"amount"}] and issues.loc[0, "value"] == [100.0]


TWO_VALUED = {
    "int64 0/1": np.array([1] + [0] * 40, dtype=np.int64),
    "int8 codes": np.array([3] + [7] * 40, dtype=np.int8),
    "float 0/1 with NaN": np.array([1.0, np.nan] + [0.0] * 40),
    "Int64 0/1 with NA": pd.array([1, None] + [0] * 40, dtype="Int64"),
    "bool": np.array([True] + [False] * 40),
    "Arrow int": pd.array([1] + [0] * 41, dtype="int64[pyarrow]"),
    "object 0/1": np.array([1] + [0] * 40, dtype=object),
}


@pytest.mark.parametrize("entry", ["engine", "firewall"])
@pytest.mark.parametrize("values", list(TWO_VALUED.values()), ids=list(TWO_VALUED))
def test_a_two_valued_column_is_not_z_scored_in_either_test(entry, values):
    """A 0/1 prediction (scikit-learn's ``predict`` gives int64) or a boolean: every 1 read as an outlier
    before. A column beside it with a real outlier is still flagged, and a constant one still examined."""
    from vexo_lanthor.engine.anomaly_detection.detectors.univariate_tests import ZScoreTest

    size = len(values)
    frame = pd.DataFrame({"predicted": values, "amount": ([0.0, 1.0] * size)[:size - 1] + [100.0],
                          "constant": [5] * size})
    if entry == "engine":
        _, issues, summary = zscore(frame)
        if values.dtype != object:
            assert list(summary["features"]) == [{"amount"}, {"constant"}]
        assert issues["feature"].tolist() == ["amount"] and issues.loc[0, "value"] == [100.0]
    else:
        found = ZScoreTest().run_test(frame)
        # Left out, and named with the reason (an object column is no numeric one: not examined at all).
        assert list(found.get("predicted", {})) == ([] if values.dtype == object else ["test", "left_out"])
        assert found["amount"]["outlier_values"] == [100.0]
        assert found["constant"]["outlier_count"] == 0
    # Three values are z-scored as before.
    three = frame.assign(predicted=np.array([50.0] + [0.0] * (size - 2) + [1.0]))
    if entry == "engine":
        assert {"predicted"} in list(zscore(three)[2]["features"])
    else:
        assert ZScoreTest().run_test(three)["predicted"]["outlier_values"] == [50.0]


def test_zscore_refuses_other_parameters():
    with pytest.raises(TypeError):
        zscore(pd.DataFrame({"a": [1]}), features=["a"])


def logic(frame, rule, **kwargs):
    return PandasLogicTest()(dataset=frame_state(frame), rule_logic=rule, **kwargs)


def test_logic_reports_each_failing_row(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    segments, issues, summary = logic(pd.DataFrame({"a": [1, 2, 3]}), "a > 1", ignored="yes")
    assert caplog.messages == ["Found 1 rows which violate data pattern."]
    segment = segments.iloc[0]
    assert (segment["name"], segment["business_rule"], segment["is_global"]) == ("global", "a > 1", True)
    assert (segment["number_of_samples"], segment["total_number_of_samples"]) == (3, 0)
    assert segment["mask"] == [] and segment["tags"] == set() and segment["raw_business_rule"] is None
    assert list(issues.columns)[:3] == ["name", "feature", "segment"] and len(issues.columns) == 14
    issue = issues.iloc[0]
    assert (issue["name"], issue["feature"], issue["segment"], issue["threshold"]) == (
        "Data Pattern Violation", "all", "global", (1.0, 1.0))
    row = pd.DataFrame({"a": [1, 2, 3]}).iloc[0]
    assert issue["record"] == f"(0, {row!r})"
    assert summary.to_dict(orient="records") == [
        {"name": "Data Pattern Violation", "metric": None, "measure": None, "features": set(),
         "segments": set(), "total_issues_tested": 3, "issues_found": 1, "threshold": (1.0, 1.0)}]


@pytest.mark.parametrize(
    ("values", "rule", "failing"),
    [
        ([1, 2, 3], "a > 0", 0),
        ([1, 2, 3], "a > 5", 3),
        ([1.0, np.nan, 3.0], "a > 0", 1),
        ([], "a > 0", 0),
    ],
)
def test_logic_counts(values, rule, failing, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    segments, issues, summary = logic(pd.DataFrame({"a": pd.Series(values, dtype=float)}), rule)
    assert len(issues) == failing and summary.loc[0, "issues_found"] == failing
    assert summary.loc[0, "total_issues_tested"] == len(values) == segments.loc[0, "number_of_samples"]
    assert caplog.messages == [f"Found {failing} rows which violate data pattern."]
    if not failing:
        assert issues.shape == (0, 0)


def test_logic_bad_rule_raises_pandas_error_and_logs_nothing(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    with pytest.raises(tokenize.TokenError):
        logic(pd.DataFrame({"a": [1]}), "(a > 1")
    with pytest.raises(Exception, match="b"):
        logic(pd.DataFrame({"a": [1]}), "b > 1")
    assert caplog.messages == []


def test_logic_reaches_no_variables():
    # The test's own call has a local named "data" (the table); the rule must not find it.
    with pytest.raises(Exception, match="data"):
        logic(pd.DataFrame({"a": [1, 2]}), "a > @data")


@pytest.mark.parametrize(
    ("rule", "named"),
    [("a.__class__ is None", "__class__"), ("a.values.__array__() > 0", "values"),
     ("a.values.ctypes._ctypes.sizeof(a.values.ctypes._ctypes.c_int) == 4", "values"),
     ("a.to_frame().eval('a.__class__') == 1", "to_frame"), ("a.apply('to_csv', args=('out.csv',)) == ''", "apply"),
     ("a.to_csv('out.csv') == ''", "to_csv"), ("a.values.tofile('out.bin') is None", "values"),
     # pandas turns a backquoted name into a plain one before parsing, so after a dot it is an attribute.
     ("a.`to_csv`('out.csv') == ''", "to_csv"), ("a.`__class__` is None", "__class__"),
     ("a.values.dumps() == ''", "values"), ("a.groupby(a).filter(a.abs) == 1", "groupby")],
)
def test_logic_refuses_escaping_attributes(tmp_path, monkeypatch, rule, named):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match=named):
        logic(pd.DataFrame({"a": [1, 2]}), rule)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "rule",
    ["`__x__` == '__class__'", "`_private` > 0", "s.str.len() > 1", "s.str.contains('a')", "a.isin([1])",
     "a.between(0, 1)", "d.dt.year < 2021", "a.notna() & (a < 2)", "a.isna() | a.abs().round() < 2",
     "not (`a` >= 2.0 & `a` <= 3.0) or (`s` in [\"ab\", \"c\"]) and `s`.str.upper() == 'AB'"],
)
def test_logic_allows_ordinary_conditions(rule):
    frame = pd.DataFrame({"__x__": ["__class__", "b"], "_private": [1, 0], "s": ["ab", "c"], "a": [1, 2],
                          "d": pd.to_datetime(["2020-01-01", "2021-01-01"])})
    _, issues, _ = logic(frame, rule)
    assert len(issues) == 1
