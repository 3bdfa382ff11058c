"""The univariate tests: outlier fences, patterns, dates, value types and missing cells, column by column."""

import math

import numpy as np
import pandas as pd
import pytest
from scipy.stats import norm

from vexo_lanthor.engine.anomaly_detection.detectors import univariate_tests as module
from vexo_lanthor.engine.anomaly_detection.detectors.univariate_tests import (
    DateRangeTest,
    DominantTypeTest,
    IQRTest,
    MADTest,
    MedianMADTest,
    MissingValuesTest,
    PositiveValueTest,
    TypeCheckTest,
    ZScoreTest,
)
from vexo_lanthor.engine.db.serializer import engine_json_serializer
from vexo_lanthor.kernels import text

KEYS = {
    ZScoreTest: ["test", "mean", "std", "threshold", "lower_bound", "upper_bound", "outlier_indices",
                 "outlier_values", "outlier_count", "z_scores", "p_values"],
    IQRTest: ["test", "q1", "q3", "iqr", "lower_bound", "upper_bound", "outlier_indices", "outlier_values",
              "outlier_count"],
    MADTest: ["test", "median", "mad", "lower_bound", "upper_bound", "outlier_indices", "outlier_values",
              "outlier_count"],
    MedianMADTest: ["test", "test_type", "median", "mad", "pattern_detected", "lower_bound", "upper_bound",
                    "occurence"],
    PositiveValueTest: ["test", "test_type", "percentage_positive", "pattern_detected", "lower_bound",
                        "upper_bound", "occurence"],
    DateRangeTest: ["test", "median_date", "lower_bound", "upper_bound", "outlier_indices", "outlier_values",
                    "outlier_count"],
    DominantTypeTest: ["test", "test_type", "dominant_type", "dominant_type_count", "dominant_type_percentage",
                       "total_values", "pattern_detected", "occurence"],
    TypeCheckTest: ["primary_type", "is_mixed_type", "unique_types", "mixed_percentage", "inferred_type"],
    MissingValuesTest: ["test", "test_type", "missing_count", "total_count", "no_missing_values",
                        "pattern_detected", "occurence"],
}
MIXED = pd.DataFrame({"n": [1.0, 2.0, 3.0, 4.0, 100.0], "flag": [True, False, True, True, False],
                      "count": pd.array([1, 2, None, 4, 5], dtype="Int64"), "text": list("abcde"),
                      "when": pd.to_datetime(["2000-01-01"] * 4 + ["1900-01-01"]),
                      "kind": pd.Categorical(list("xxyyx"))})


def one(test, values, index=None):
    return test.run_test(pd.DataFrame({"v": values}, index=index))["v"]


SPREAD_TESTS = (ZScoreTest, IQRTest, MADTest, MedianMADTest)


@pytest.mark.parametrize("test, columns", [
    (ZScoreTest(), ["n", "flag", "count"]), (IQRTest(), ["n", "flag", "count"]), (MADTest(), ["n", "flag", "count"]),
    (MedianMADTest(), ["n", "flag", "count"]), (PositiveValueTest(), ["n", "flag", "count"]),
    (DateRangeTest(), ["when"]), (DominantTypeTest(), list(MIXED.columns)), (TypeCheckTest(), ["text", "kind"]),
    (MissingValuesTest(), list(MIXED.columns)),
], ids=lambda value: type(value).__name__ if not isinstance(value, list) else "")
def test_columns_taken_and_keys_in_order(test, columns):
    results = test.run_test(MIXED)
    assert list(results) == columns
    # A spread test leaves the boolean out, naming it with its reason in place of the findings.
    left_out = ["flag"] if isinstance(test, SPREAD_TESTS) else []
    assert all(list(entry) == KEYS[type(test)] for label, entry in results.items() if label not in left_out)
    kind = ["test_type"] if isinstance(test, MedianMADTest) else []
    assert all(list(results[label]) == ["test", *kind, "left_out"] for label in left_out)
    assert test.run_test(pd.DataFrame()) == {} and test.run_test(MIXED[[]]) == {}


def test_iqr_fences():
    found = one(IQRTest(), [1, 2, 3, 4, 100])
    assert (found["q1"], found["q3"], found["iqr"], found["lower_bound"], found["upper_bound"]) == (2, 4, 2, -1, 7)
    assert (found["outlier_indices"], found["outlier_values"], found["outlier_count"]) == ([4], [100], 1)
    assert "test_type" not in found and found["test"] == "IQR Test"


@pytest.mark.parametrize("test", [IQRTest(), ZScoreTest(threshold=1.5), MADTest()], ids=type)
def test_values_are_taken_by_position_beside_repeated_labels(test):
    found = one(test, [100, 1, 2, 3, 4], index=[0, 0, 1, 2, 3])
    assert (found["outlier_indices"], found["outlier_values"], found["outlier_count"]) == ([0], [100], 1)


def test_z_scores():
    flat = one(ZScoreTest(), [5, 5, 5, 5])
    assert (flat["std"], flat["lower_bound"], flat["upper_bound"], flat["outlier_count"]) == (0.0, 5.0, 5.0, 0)
    assert all(math.isnan(z) for z in flat["z_scores"] + flat["p_values"]) and len(flat["z_scores"]) == 4
    single = one(ZScoreTest(), [2.0, None, None])
    assert math.isnan(single["std"]) and math.isnan(single["lower_bound"]) and single["outlier_count"] == 0
    gap = one(ZScoreTest(threshold=1.0), pd.array([1, None, 2, 1, 1, 9], dtype="Int64"))
    assert gap["outlier_indices"] == [5] and gap["outlier_values"] == [9]
    assert math.isnan(gap["z_scores"][1]) and math.isnan(gap["p_values"][1]) and len(gap["p_values"]) == 6
    assert all(type(z) is float for z in gap["z_scores"])
    # |z| equal to the threshold is not flagged; the p-value is two-sided.
    edge = one(ZScoreTest(threshold=1.0), [-1.0, 0.0, 1.0])
    z = edge["z_scores"][2]
    assert one(ZScoreTest(threshold=z), [-1.0, 0.0, 1.0])["outlier_count"] == 0
    assert edge["p_values"][0] == pytest.approx(2 * (1 - 0.8413447460685429))
    # Two-sided normal p-values exactly as scipy's distribution gives them, far tails included.
    values = pd.Series([0.0, 1.0, -2.0, None, 3.5, 40.0] + [0.1] * 400)
    found = one(ZScoreTest(), values)
    z = (values - values.mean()) / values.std()
    assert np.array_equal(found["p_values"], 2 * (1 - norm.cdf(np.abs(z))), equal_nan=True)
    assert found["p_values"][5] == 0.0
    assert not hasattr(ZScoreTest(test_type="regularity"), "test_type")


def test_median_absolute_deviations():
    spiked = one(MADTest(), [1, 1, 1, 1, 2, 9])
    assert (spiked["median"], spiked["mad"]) == (1.0, 0.0) and spiked["outlier_values"] == [2, 9]
    gap = one(MADTest(), [1.0, None, 3.0, 4.0])
    assert math.isnan(gap["mad"]) and gap["outlier_count"] == 0
    band = one(MedianMADTest(), [1.0, 2.0, 3.0, 4.0, 10.0])
    assert band["mad"] == pytest.approx(1.4826, abs=1e-4)
    assert (band["lower_bound"], band["upper_bound"]) == (3.0 - band["mad"], 3.0 + band["mad"])
    missing = one(MedianMADTest(), [1.0, None])
    assert math.isnan(missing["mad"]) and missing["pattern_detected"] is True and missing["occurence"] == 1.0


@pytest.mark.parametrize("threshold, values, share, detected", [
    (0.75, [1, 2, 3, 0], 0.75, True), (0.8, [1, 2, 3, None], 0.75, False), (0.0, [-1], 0.0, True),
    (1.0, [1, 2], 1.0, True), (0.5, [], math.nan, False), (0.5, [True, False, False], 1 / 3, False),
])
def test_positive_values(threshold, values, share, detected):
    found = one(PositiveValueTest(pattern_threshold=threshold), pd.Series(values, dtype=float if not values
                                                                              or values[0] is not True else bool))
    assert found["percentage_positive"] == pytest.approx(share, nan_ok=True)
    assert found["pattern_detected"] == detected and found["occurence"] is found["percentage_positive"]
    assert (found["lower_bound"], found["upper_bound"]) == ((0 if detected else None), None)


@pytest.mark.parametrize("threshold", [1.5, -0.1, math.nan])
def test_positive_value_threshold_out_of_range(threshold):
    with pytest.raises(ValueError) as raised:
        PositiveValueTest(pattern_threshold=threshold)
    assert str(raised.value) == "pattern_threshold must be between 0 and 1"


def test_date_range():
    dates = pd.to_datetime(pd.Series(["2000-01-01", "2000-01-03", None, "1960-01-01", "2040-12-31"]))
    test = DateRangeTest(test_type="regularity")
    assert (test.test_type, test.date_range_threshold_days) == ("anomaly", 10950)
    found = one(test, dates)
    assert found["median_date"] == pd.Timestamp("2000-01-02")
    assert found["lower_bound"] == pd.Timestamp("2000-01-02") - pd.Timedelta(10950, unit="D")
    assert found["outlier_indices"] == [3, 4] and found["outlier_values"] == [dates[3], dates[4]]
    with pytest.warns(RuntimeWarning, match="Mean of empty slice"):  # numpy's, for the median of no dates
        nothing = one(DateRangeTest(date_range_threshold_years=1), pd.Series([pd.NaT, pd.NaT]))
    assert nothing["median_date"] is pd.NaT and nothing["upper_bound"] is pd.NaT and nothing["outlier_count"] == 0


@pytest.mark.parametrize("kind", ["date32", "timestamp", "timestamp in UTC"])
def test_a_date_range_over_arrow_dates_flags_what_its_numpy_twin_flags(kind):
    import pyarrow as pa

    dates = pd.to_datetime(pd.Series(["2000-01-01", "2000-01-03", None, "1960-01-01", "2040-12-31"]))
    arrow_kind = {"date32": pa.date32(), "timestamp": pa.timestamp("us"),
                  "timestamp in UTC": pa.timestamp("us", tz="UTC")}[kind]
    values = dates.dt.tz_localize("UTC") if kind == "timestamp in UTC" else dates
    column = pd.Series(pd.array([None if pd.isna(v) else (v.date() if kind == "date32" else v) for v in values],
                                dtype=pd.ArrowDtype(arrow_kind)))
    test = DateRangeTest()
    assert test.get_relevant_columns(pd.DataFrame({"v": column})) == ["v"]
    found, twin = one(test, column), one(test, values)
    assert found["outlier_indices"] == twin["outlier_indices"] == [3, 4]
    assert found["median_date"] == twin["median_date"]


@pytest.mark.parametrize("dates, flagged", [
    (["2200-01-01", "2250-06-01", "2260-01-01"], [0]),  # the upper bound lies past the nanosecond limit
    (["1690-01-01", "1690-06-01", "1750-01-01"], [2]),  # the lower bound before it
])
def test_a_date_range_near_the_limits_of_its_unit(dates, flagged):
    column = pd.Series(pd.to_datetime(dates))
    found = one(DateRangeTest(), column)
    median = column.median()
    assert found["lower_bound"] == median.as_unit("s") - pd.Timedelta(10950, unit="D").as_unit("s")
    assert found["upper_bound"] == median.as_unit("s") + pd.Timedelta(10950, unit="D").as_unit("s")
    assert found["outlier_indices"] == flagged and found["lower_bound"].date() < found["upper_bound"].date()


def test_an_error_of_one_column_names_the_test_and_the_column():
    class Broken(ZScoreTest):
        def get_relevant_columns(self, data):
            return ["text"]

    with pytest.raises(TypeError, match="^Anomaly test 'Z-Score' on feature 'text': "):
        Broken().run_test(MIXED)


NULLABLE_EDGES = pd.DataFrame({"single": pd.array([5, None, None], dtype="Int64"),
                               "none": pd.array([None, None, None], dtype="Float64"),
                               "flags": pd.array([None, True, None], dtype="boolean")})


@pytest.mark.parametrize("frame", [NULLABLE_EDGES, NULLABLE_EDGES.iloc[:0]], ids=["one or no value", "no row"])
@pytest.mark.parametrize("test", [ZScoreTest(), MADTest(), IQRTest(), MedianMADTest()], ids=type)
def test_nullable_columns_with_one_or_no_value_give_missing_bounds_as_numpy_columns_do(test, frame):
    # The same columns as numpy floats (NA as NaN) are the reference: NaN where a statistic has no value.
    found = test.run_test(frame)
    reference = test.run_test(frame.astype("float64"))
    # A boolean column is left out (a two-valued column has no spread to judge by), and named.
    assert list(found) == list(frame.columns) and "left_out" in found["flags"]
    for label in ("single", "none"):
        for key in ("lower_bound", "upper_bound"):
            assert found[label][key] is not pd.NA and type(found[label][key]) is not type(pd.NA)
            assert same_number(found[label][key], reference[label][key]), (label, key)
    assert engine_json_serializer(found)


def same_number(first, second):
    return (math.isnan(first) and math.isnan(second)) or first == second


def test_nullable_numbers_are_examined():
    assert one(MADTest(), pd.array([1, 1, 1, 1, 2, 7], dtype="Int64"))["outlier_values"] == [2, 7]
    assert one(IQRTest(), pd.array([1, None, 2, 1, 1, 100], dtype="Int64"))["outlier_indices"] == [5]


def test_dominant_type():
    mixed = one(DominantTypeTest(), [1, 2, "a", None])
    assert (mixed["dominant_type"], mixed["dominant_type_count"], mixed["total_values"]) == ("int", 2, 3)
    assert mixed["dominant_type_percentage"] == pytest.approx(66.67, abs=0.01) == mixed["occurence"]
    assert not mixed["pattern_detected"]
    texts = one(DominantTypeTest(), ["a", "b", "c", "d", 5])
    assert (texts["dominant_type_percentage"], texts["pattern_detected"]) == (80.0, True)
    assert one(DominantTypeTest(1.0), [1.5, None, None])["pattern_detected"]
    # A column without a present value has no dominant type, through the native and the per-cell count.
    for column in (pd.Series([None, None]), pd.Series([np.nan] * 5), pd.Series([None, None], dtype="Int64"),
                   pd.Series([], dtype=object)):
        found = DominantTypeTest().run_test(pd.DataFrame({"v": column}))["v"]
        assert (found["dominant_type"], found["total_values"], found["pattern_detected"]) == (None, 0, False)


@pytest.mark.parametrize("native", [True, False], ids=["native count", "reference count"])
def test_type_check(native, monkeypatch):
    if not native:
        monkeypatch.setattr(text, "_text", None)
    found = one(TypeCheckTest(), pd.Series([1, "a", "b", "c"], dtype=object))
    assert found == {"primary_type": "str", "is_mixed_type": True, "unique_types": ["int", "str"],
                     "mixed_percentage": 0.75, "inferred_type": "mixed-integer"}
    assert module.type_check_reference(pd.Series([1, "a", "b", "c"], dtype=object)) == found
    empty = one(TypeCheckTest(), pd.Series([None, math.nan], dtype=object))
    assert (empty["primary_type"], empty["unique_types"], empty["is_mixed_type"], empty["mixed_percentage"]) == \
        ("NoneType", ["NoneType"], False, 0)
    texts = one(TypeCheckTest(), pd.Series(["a", "b"], dtype=object))
    assert (texts["is_mixed_type"], texts["mixed_percentage"]) == (False, 0.0)
    categories = one(TypeCheckTest(), pd.Series(pd.Categorical(["a", 1, "b"])))
    assert categories["unique_types"] == ["str", "int"] and categories["is_mixed_type"]


def test_missing_values():
    found = MissingValuesTest().run_test(pd.DataFrame({"a": [1.0, None, None], "b": ["x", "y", "z"]}))
    assert (found["a"]["missing_count"], found["a"]["total_count"], found["a"]["occurence"]) == (2, 3, 0.0)
    assert not found["a"]["pattern_detected"] and found["b"]["no_missing_values"] and found["b"]["occurence"] == 1.0
    rowless = MissingValuesTest().run_test(pd.DataFrame({"a": []}))["a"]
    assert (rowless["missing_count"], rowless["no_missing_values"], rowless["occurence"]) == (0, True, 1.0)


def test_undeclared_parameters_are_call_errors():
    for cls, keywords in [(MedianMADTest, {"test_type": "anomaly"}), (PositiveValueTest, {"test_type": "x"}),
                          (TypeCheckTest, {"test_type": "anomaly"}), (DominantTypeTest, {"threshold": 1})]:
        with pytest.raises(TypeError):
            cls(**keywords)
    assert np.isnan(one(ZScoreTest(), [])["lower_bound"]) and one(ZScoreTest(), [])["z_scores"] == []
