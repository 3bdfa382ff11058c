"""The data-issue comparisons of two datasets and of two DataFrames."""

import math

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from vexo_lanthor.core.issues import DataIssue
from vexo_lanthor.core.pipelines.data_issues_pipeline.core import get_abstractdataset_issues, get_data_issues


def records(issues):
    return [(i.name, i.feature, i.value) for i in issues]


def dataset(frame, categorical=(), continuous=(), target=None, target_name="target", target_categorical=True):
    target = pd.Series(np.zeros(len(frame), dtype=int) if target is None else target, name=target_name)
    return SimplePandasDataset(x_train=frame, y_train=target, feature_names=list(frame.columns),
                               categorical_features=list(categorical), continuous_features=list(continuous),
                               target_name=target_name, target_categorical=target_categorical)


BASE_FRAME = pd.DataFrame({"colour": ["red", "green", "blue", "red"], "size": [1.0, 2.0, 3.0, 4.0],
                           "code": [7, 7, 8, 8]})


@pytest.fixture(scope="module")
def base():
    return dataset(BASE_FRAME, categorical=["colour", "code"], continuous=["size"])


def test_a_dataset_compared_with_itself_is_identical_name_by_name(base):
    issues = get_abstractdataset_issues(base, base)
    assert records(issues) == [("Identical values", name, "") for name in ["colour", "size", "code", "target"]]
    assert {i.segment for i in issues} == {"all"}


def test_every_kind_of_difference_in_order(base):
    changed = BASE_FRAME.assign(colour=["red", "pink", "blue", "pink"], size=[0.5, 2.0, 3.0, 9.0])
    comparison = dataset(changed.drop(columns=["code"]).assign(extra=1), categorical=["colour"],
                         continuous=["size", "extra"])
    assert records(get_abstractdataset_issues(base, comparison)) == [
        ("Missing feature", None, "code"),
        ("Unrecognized feature", None, "extra"),
        ("Missing Value", "colour", "green"),
        ("Unrecognized Value", "colour", "pink"),
        ("Min value below base", "size", 0.5),
        ("Max value above base", "size", 9.0),
        ("Identical values", "target", ""),
    ]


def test_filters_and_flags_switch_their_own_checks_only(base):
    changed = dataset(BASE_FRAME.drop(columns=["code"]).assign(colour=["x"] * 4, size=[0.0] * 4),
                      categorical=["colour"], continuous=["size"])
    issues = get_abstractdataset_issues(base, changed, search_for_missing_features=False,
                                        search_for_unknown_features=False, identical_feature_filter=[],
                                        range_feature_filter=["colour"], missing_category_feature_filter=None,
                                        unknown_category_feature_filter=["size"])
    assert records(issues) == [("Missing Value", "colour", v) for v in ["blue", "green", "red"]]


def test_targets_of_different_names_are_a_missing_and_an_unrecognized_feature(base):
    other = dataset(BASE_FRAME, categorical=["colour", "code"], continuous=["size"], target_name="label")
    assert records(get_abstractdataset_issues(base, other, identical_feature_filter=[])) == [
        ("Missing feature", None, "target"), ("Unrecognized feature", None, "label")]


def test_a_name_of_different_kinds_only_gets_the_identity_check(base):
    changed = BASE_FRAME.assign(size=[9.0, 9.0, 9.0, 9.0])
    other = dataset(changed, categorical=["colour", "code", "size"])
    assert records(get_abstractdataset_issues(base, other)) == [
        ("Identical values", n, "") for n in ["colour", "code", "target"]]


def test_categorical_targets_get_category_checks():
    frame = BASE_FRAME[["size"]]
    first = dataset(frame, continuous=["size"], target=[0, 1, 0, 1])
    second = dataset(frame, continuous=["size"], target=[0, 2, 0, 2])
    assert records(get_abstractdataset_issues(first, second, identical_feature_filter=[])) == [
        ("Missing Value", "target", 1), ("Unrecognized Value", "target", 2)]


def test_missing_categories_sort_last_and_match_any_other_missing_value():
    first = dataset(pd.DataFrame({"c": [2.0, np.nan, 1.0]}), categorical=["c"])
    second = dataset(pd.DataFrame({"c": [3.0, np.nan, 1.0]}), categorical=["c"])
    issues = get_abstractdataset_issues(first, second, identical_feature_filter=[])
    assert records(issues) == [("Missing Value", "c", 2.0), ("Unrecognized Value", "c", 3.0)]
    without = dataset(pd.DataFrame({"c": [3.0, 2.0, 1.0]}), categorical=["c"])
    issues = get_abstractdataset_issues(first, without, identical_feature_filter=[])
    assert issues[0].name == "Missing Value" and math.isnan(issues[0].value)
    assert records(issues)[1:] == [("Unrecognized Value", "c", 3.0)]


def test_bias_datasets_compare_their_protected_attribute(base):
    frame = BASE_FRAME.assign(gender=["f", "m", "f", "m"])
    biased = BiasPandasDataset(x_train=frame, y_train=pd.Series([0, 1, 0, 1], name="target"),
                               protected_train=frame["gender"], protected_name="gender",
                               col={"features_col": list(frame.columns), "cat_col": ["colour", "code", "gender"],
                                    "cont_col": ["size"]})
    assert ("Identical values", "gender", "") in records(get_abstractdataset_issues(biased, biased))


# ---------------------------------------------------------------------- DataFrames


def test_frames_with_shuffled_columns_report_names_then_identity_in_base_order():
    issues = get_data_issues(pd.DataFrame({"b": [1], "a": [1], "z": [1]}), pd.DataFrame({"a": [1], "b": [1], "c": [1]}))
    assert issues == [
        DataIssue(name="Missing feature", feature=None, value="z", segment="all"),
        DataIssue(name="Unrecognized feature", feature=None, value="c", segment="all"),
        DataIssue(name="Identical values", feature="b", value="", segment="all"),
        DataIssue(name="Identical values", feature="a", value="", segment="all"),
    ]


def test_kinds_are_guessed_from_the_base_table():
    base = pd.DataFrame({"x": ["a", "b", "a", "b"], "y": np.arange(4, dtype="int64")})
    comparison = pd.DataFrame({"x": ["a", "c", "a", "b"], "y": np.arange(4, dtype="int64") - 1})
    assert records(get_data_issues(base, comparison)) == [
        ("Unrecognized Value", "x", "c"), ("Min value below base", "y", -1)]


@pytest.mark.parametrize("distinct, kind", [(5, "categorical"), (20, "continuous")])
def test_the_share_of_distinct_values_decides_the_guess(distinct, kind):
    values = np.arange(10_000, dtype="int64") % distinct
    base = pd.DataFrame({"n": values})
    comparison = pd.DataFrame({"n": values - 1})
    names = {name for name, _, _ in records(get_data_issues(base, comparison))}
    expected = {"Unrecognized Value", "Missing Value"} if kind == "categorical" else {"Min value below base"}
    assert names == expected


def test_integer_labelled_columns_get_their_guessed_checks():
    base = pd.DataFrame({0: ["a", "b"], 1: [1.0, 2.0]})
    comparison = pd.DataFrame({0: ["a", "c"], 1: [0.0, 2.0]})
    assert records(get_data_issues(base, comparison)) == [
        ("Missing Value", 0, "b"), ("Unrecognized Value", 0, "c"), ("Min value below base", 1, 0.0)]


def test_given_kind_lists_are_used_as_they_are():
    base = pd.DataFrame({"both": [1, 2], "neither": [1, 2], "one": [5, 6]})
    comparison = pd.DataFrame({"both": [0, 2], "neither": [0, 2], "one": [5, 9]})
    issues = get_data_issues(base, comparison, categorical_features=["both"], continuous_features=["both"])
    assert records(issues) == [("Missing Value", "both", 1), ("Unrecognized Value", "both", 0),
                               ("Min value below base", "both", 0)]
    # One list alone: the other kind is empty, nothing is guessed.
    assert records(get_data_issues(base, comparison, continuous_features=["one"])) == [
        ("Max value above base", "one", 9)]


def test_a_zero_minimum_is_a_finding():
    assert records(get_data_issues(pd.DataFrame({"v": [1.0, 2.0]}), pd.DataFrame({"v": [0.0, 2.0]}),
                                   continuous_features=["v"], identical_feature_filter=[])) == [
        ("Min value below base", "v", 0.0)]


def test_flags_off_keep_the_per_feature_checks_and_filters_gate_families():
    base = pd.DataFrame({"a": [1, 2], "gone": [1, 1]})
    comparison = pd.DataFrame({"a": [1, 2], "new": [1, 1]})
    assert records(get_data_issues(base, comparison, search_for_missing_features=False,
                                   search_for_unknown_features=False)) == [("Identical values", "a", "")]
    assert records(get_data_issues(base, comparison, identical_feature_filter=[])) == [
        ("Missing feature", None, "gone"), ("Unrecognized feature", None, "new")]


def test_a_base_without_columns_or_rows():
    assert records(get_data_issues(pd.DataFrame(), pd.DataFrame({"c": [1], "d": [1]}))) == [
        ("Unrecognized feature", None, "c"), ("Unrecognized feature", None, "d")]
    # Columns but no rows: nothing can be guessed, so only the identity check runs.
    empty = pd.DataFrame({"c": pd.Series([], dtype=float)})
    assert records(get_data_issues(empty, pd.DataFrame({"c": [1.0]}))) == []
    assert records(get_data_issues(empty, empty.copy())) == [("Identical values", "c", "")]


@pytest.mark.parametrize("emptied", ["base", "comparison"])
def test_a_nullable_column_without_values_on_one_side_has_no_range_finding(emptied):
    # The extremes of a nullable column without values are pandas' NA: no comparison with them holds.
    filled = dataset(pd.DataFrame({"n": pd.array([1, 5], dtype="Int64")}), continuous=["n"])
    empty = dataset(pd.DataFrame({"n": pd.array([None, None], dtype="Int64")}), continuous=["n"])
    base, comparison = (empty, filled) if emptied == "base" else (filled, empty)
    assert [i for i in get_abstractdataset_issues(base, comparison) if i.feature == "n"] == []
