"""Per-feature DataFrame checks: feature and category differences, range breaches and identity."""

import math

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.pipelines.data_issues_pipeline.utils import (
    categorical_feature_missing,
    categorical_feature_unrecognized,
    continuous_feature_above_base_max,
    continuous_feature_below_base_min,
    identical_values,
    missing_features,
    sorted_values,
    unknown_features,
)


def frame(**columns):
    return pd.DataFrame(columns)


def test_feature_lists_are_sorted_by_code_point_and_mirror_each_other():
    base = pd.DataFrame(columns=["Zeta", "alpha", "beta"])
    comparison = pd.DataFrame(columns=["beta"])
    assert missing_features(base, comparison) == ["Zeta", "alpha"]
    assert unknown_features(base, comparison) == []
    assert unknown_features(comparison, base) == ["Zeta", "alpha"]
    assert missing_features(base, base[["beta", "Zeta", "alpha"]]) == []


def test_category_lists_hold_each_absent_value_once():
    base = frame(c=["x", "x", "y", "z", "x"])
    comparison = frame(c=["y", "w", "w"])
    assert categorical_feature_missing(base, comparison, "c") == ["x", "z"]
    assert categorical_feature_unrecognized(base, comparison, "c") == ["w"]
    assert categorical_feature_missing(comparison, base, "c") == ["w"]


def test_many_missing_rows_are_one_missing_value_listed_last():
    base = frame(c=["b", "a"] + [None] * 1000)
    comparison = frame(c=["a"])
    assert categorical_feature_missing(base, comparison, "c") == ["b", None]
    numbers = frame(n=[3.0, np.nan, 1.0, np.nan] * 250)
    found = categorical_feature_missing(numbers, frame(n=[2.0]), "n")
    assert found[:2] == [1.0, 3.0] and len(found) == 3 and math.isnan(found[2])


def test_every_missing_value_is_one_category_on_both_sides():
    base, comparison = frame(n=[1.0, np.nan]), frame(n=[1.0, np.nan])
    # Two columns' NaNs are different objects, yet both are the one "missing" category.
    assert categorical_feature_missing(base, comparison, "n") == []
    assert categorical_feature_unrecognized(base, comparison, "n") == []
    shared = frame(o=pd.Series(["a", np.nan], dtype=object))
    assert categorical_feature_missing(shared, shared.copy(), "o") == []
    other_marker = frame(o=pd.Series(["a", None], dtype=object))
    assert categorical_feature_missing(shared, other_marker, "o") == []
    # Missing on one side only: the missing category is reported, once.
    found = categorical_feature_missing(frame(n=[1.0, np.nan, None]), frame(n=[1.0]), "n")
    assert len(found) == 1 and math.isnan(found[0])
    assert categorical_feature_unrecognized(frame(n=[1.0, np.nan]), frame(n=[1.0]), "n") == []


def test_values_come_out_as_the_column_holds_them():
    when = pd.to_datetime(["2020-01-01", "2021-06-01", None])
    found = categorical_feature_missing(frame(d=when), frame(d=when[:1]), "d")
    assert found[0] == pd.Timestamp("2021-06-01") and found[1] is pd.NaT
    assert categorical_feature_missing(frame(i=[1, 2]), frame(i=[1]), "i") == [2]
    assert type(categorical_feature_missing(frame(i=[1, 2]), frame(i=[1]), "i")[0]) is int


def test_text_beside_a_number_still_cannot_be_ordered():
    with pytest.raises(TypeError):
        categorical_feature_missing(frame(c=pd.Series(["a", 1], dtype=object)), frame(c=["b"]), "c")


def test_frames_without_rows_have_no_category_differences():
    empty = frame(c=pd.Series([], dtype=object))
    assert categorical_feature_missing(empty, empty, "c") == []
    assert categorical_feature_unrecognized(empty, empty, "c") == []


@pytest.mark.parametrize(
    "base, comparison, below, above",
    [
        ([1, 5], [0, 6], 0, 6),
        ([1, 5], [1, 5], None, None),
        ([1.0, np.nan, 5.0], [2.0, np.nan], None, None),
        ([1.0, 5.0], [np.nan, np.nan], None, None),
        ([], [1.0], None, None),
        (pd.array([1, 5], dtype="Int64"), pd.array([None, None], dtype="Int64"), None, None),
    ],
)
def test_range_checks_report_the_comparison_extreme_itself(base, comparison, below, above):
    base, comparison = frame(v=pd.Series(base, dtype=None)), frame(v=pd.Series(comparison, dtype=None))
    assert continuous_feature_below_base_min(base, comparison, "v") == below
    assert continuous_feature_above_base_max(base, comparison, "v") == above


def test_a_range_check_on_an_absent_feature_raises_the_lookup_error():
    with pytest.raises(KeyError):
        continuous_feature_below_base_min(frame(a=[1]), frame(b=[1]), "a")


@pytest.mark.parametrize(
    "base, comparison, expected",
    [
        (frame(a=[1, 2], b=[0, 0]), frame(a=[1, 2], b=[9, 9]), True),
        (frame(a=[1, 2]), frame(a=[1, 3]), False),
        (frame(a=[1, 2]), frame(a=[1, 2, 3]), False),
        (frame(a=[1.0, np.nan]), frame(a=[1.0, np.nan]), False),
        (frame(a=pd.array([1, None], dtype="Int64")), frame(a=pd.array([1, None], dtype="Int64")), False),
        (frame(a=[]), frame(a=[]), True),
        (frame(a=[1]), frame(b=[1]), False),
        (frame(b=[1]), frame(a=[1]), False),
        # Rows pair by label: labels the other frame lacks pair with nothing, permuted labels find their row.
        (frame(a=[1, 2]), frame(a=[1, 2]).set_axis([5, 6]), False),
        (frame(a=[1, 2]), frame(a=[2, 1]).set_axis([1, 0]), True),
        (frame(a=[1, 2]), frame(a=[1, 2]).set_axis([0, 0]), False),
        # Categoricals that declare other categories compare by their values.
        (frame(a=pd.Categorical(["x", "y"])), frame(a=pd.Categorical(["x", "y"], categories=["y", "x", "z"])), True),
        (frame(a=pd.Categorical(["x", "y"])), frame(a=pd.Categorical(["x", "z"])), False),
    ],
)
def test_identical_values(base, comparison, expected):
    assert identical_values(base, comparison, "a") is expected


def test_sorting_sets_missing_values_apart_and_keeps_others_natural():
    assert sorted_values([None, "b", float("nan"), "a", pd.NA]) [:2] == ["a", "b"]
    assert sorted_values([3, 1, 2]) == [1, 2, 3]
    tail = sorted_values([np.nan, 2.0, 1.0, None])
    assert tail[:2] == [1.0, 2.0] and tail[2] is None and math.isnan(tail[3])
