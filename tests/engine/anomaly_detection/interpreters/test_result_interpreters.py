"""The interpreters of the statistical anomaly tests' results: texts, summaries and expectation configurations."""

import numpy as np
import pandas as pd
import pytest

import vexo_lanthor.engine.anomaly_detection as anomaly_detection
import vexo_lanthor.engine.anomaly_detection.interpreters as interpreters_package
from vexo_lanthor.engine.anomaly_detection.core.base_interpreter import BaseInterpreter
from vexo_lanthor.engine.anomaly_detection.interpreters.interpreters import (
    BaseDataInterpreter,
    CorrelationInterpreter,
    DateRangeInterpreter,
    MissingValuesInterpreter,
    MultivariateFeatureAnomalyInterpreter,
    NumericRangeInterpreter,
    TypeDominanceInterpreter,
    UnivariateThresholdInterpreter,
)
from vexo_lanthor.engine.entities.test_config.entity_test import Category

ROWS_200 = pd.DataFrame({"x": range(200)})
IQR_5 = {"test": "IQR Test", "outlier_count": 5, "lower_bound": 1, "upper_bound": 9}


def test_package_surfaces():
    assert interpreters_package.__all__ == [
        "CorrelationInterpreter", "DateRangeInterpreter", "MultivariateFeatureAnomalyInterpreter",
        "NumericRangeInterpreter", "RuleInterpreter", "TypeDominanceInterpreter", "UnivariateThresholdInterpreter"]
    assert {"BaseInterpreter", "CorrelationInterpreter", "DateRangeInterpreter", "NumericRangeInterpreter",
            "UnivariateThresholdInterpreter"} <= set(anomaly_detection.__all__)
    with pytest.raises(TypeError):
        BaseInterpreter()

    class Partial(BaseInterpreter):
        pass

    with pytest.raises(TypeError):
        Partial()


@pytest.mark.parametrize("cls", [UnivariateThresholdInterpreter, TypeDominanceInterpreter, MissingValuesInterpreter])
def test_an_interpreter_of_a_table_refuses_what_is_not_a_table(cls):
    # Its percentages are taken over the table's rows (the tests of each interpreter below).
    with pytest.raises(AttributeError):
        cls(None)


class TestUnivariateThreshold:
    def test_outliers_give_text_summary_and_expectation(self):
        interpreter = UnivariateThresholdInterpreter(ROWS_200)
        results = {"x": dict(IQR_5, outlier_indices=[1, 2], outlier_values=[0.5, 99])}
        interpretations, summary = interpreter.interpret(results)
        assert interpretations == [(True, "5 outliers detected in column 'x' using IQR Test. "
                                          "This represents 2.50% of the total data points.")]
        assert summary == {"x": {"outlier_count": 5, "outlier_percentage": 2.5, "outlier_indices": [1, 2],
                                 "outlier_values": [0.5, 99]}}
        assert interpreter.results is results
        assert interpreter.expectations == [{
            "name": "expect_column_values_to_be_between", "type": "vexo_v1",
            "parameters": {"column": "x", "min_value": 1, "max_value": 9, "mostly": 0.975, "strict_min": False,
                           "strict_max": False},
            "description": "Expect column 'x' values to be between 1 and 9 based on IQR Test.",
            "number_of_datasets_required": 1, "number_of_models_required": 0, "feature_type": ["numerical"],
            "category": Category.GREAT_EXPECTATIONS, "version": "2.0.0", "active": True}]
        assert list(interpreter.expectations[0]) == ["name", "type", "parameters", "description",
                                                     "number_of_datasets_required", "number_of_models_required",
                                                     "feature_type", "category", "version", "active"]

    def test_a_table_without_rows_reports_zero_percent(self):
        interpreter = UnivariateThresholdInterpreter(pd.DataFrame({"x": []}))
        [(decision, text), _], summary = interpreter.interpret({"x": IQR_5, "y": dict(IQR_5, outlier_count=0)})
        assert decision and text.endswith("This represents 0.00% of the total data points.")
        assert summary["x"]["outlier_percentage"] == 0.0
        assert [e["parameters"]["mostly"] for e in interpreter.expectations] == [1.0, 1.0]

    @pytest.mark.parametrize("result, kwargs, expected", [
        ({"test": "Z-Score", "outlier_count": 0, "lower_bound": -3, "upper_bound": 3}, {},
         ((False, "No outliers detected in column 'x' using Z-Score."), 1.0)),
        (IQR_5, {"min_outlier_percentage": 5.0}, ((True, None), None)),
        ({"outlier_count": 300, "lower_bound": 0}, {}, ((True, None), 0.0)),
        ({"outlier_count": 2}, {}, ((True, None), None)),
        ({"test": "Positive Value", "test_type": "regularity", "pattern_detected": True, "occurence": 0.8,
          "lower_bound": 0}, {}, ((False, "No clear pattern detected in column 'x' using Positive Value."), None)),
        ({"test": "Positive Value", "test_type": "regularity", "pattern_detected": True, "occurence": 0.81,
          "lower_bound": 0}, {}, ((True, "Pattern detected in column 'x' using Positive Value."), 1.0)),
        ({"test": "Dominant Type Test", "test_type": "regularity", "pattern_detected": True, "occurence": 95.0},
         {}, ((True, "Pattern detected in column 'x' using Dominant Type Test."), None)),
    ])
    def test_decisions_and_expectations(self, result, kwargs, expected):
        (decision, text), mostly = expected
        interpreter = UnivariateThresholdInterpreter(ROWS_200)
        [(got_decision, got_text)], _ = interpreter.interpret({"x": result}, **kwargs)
        assert got_decision is decision and (text is None or got_text == text)
        assert [e["parameters"]["mostly"] for e in interpreter.expectations] == ([] if mostly is None else [mostly])

    def test_a_single_bound_is_enough_for_an_expectation(self):
        interpreter = UnivariateThresholdInterpreter(ROWS_200)
        result = {"test": "Positive Value", "test_type": "regularity", "pattern_detected": True, "occurence": 1.0,
                  "lower_bound": 0, "upper_bound": None}
        [expectation] = interpreter.interpret({"p": result}, return_expectations_only=True)
        assert expectation["description"] == "Expect column 'p' values to be between 0 and None based on Positive Value."
        assert (expectation["parameters"]["min_value"], expectation["parameters"]["max_value"]) == (0, None)

    def test_results_it_does_not_understand_leave_nothing(self):
        interpreter = UnivariateThresholdInterpreter(ROWS_200)
        results = {"a": 3, "b": {"test": "x", "lower_bound": 1}, "c": {"test_type": "other", "outlier_count": 1},
                   "d": {"primary_type": "int", "is_mixed_type": False}}
        assert interpreter.interpret(results) == ([], {})
        assert interpreter.expectations == [] and interpreter.interpret({}) == ([], {})

    def test_each_call_starts_a_new_expectation_list_and_returns_it_itself(self):
        interpreter = UnivariateThresholdInterpreter(ROWS_200)
        first = interpreter.interpret({"x": IQR_5}, return_expectations_only=True)
        second = interpreter.interpret({"y": IQR_5}, 0.0, 0.8, True)
        assert second is interpreter.expectations and first is not second
        assert [e["parameters"]["column"] for e in second] == ["y"]


class TestMissingValues:
    def test_texts_summary_and_expectations(self):
        interpreter = MissingValuesInterpreter(ROWS_200)
        results = {"a": {"no_missing_values": True, "missing_count": 0},
                   "c": {"no_missing_values": False, "missing_count": 12}, "e": {},
                   "b": {"no_missing_values": True}}
        interpretations, summary = interpreter.interpret(results)
        assert interpretations == [(True, "Column 'a' has no missing values."),
                                   (False, "Column 'c' has 12 missing values."),
                                   (False, "Column 'e' has 0 missing values."),
                                   (True, "Column 'b' has no missing values.")]
        assert summary["e"] == {"missing_count": 0, "no_missing_values": False}
        assert [e["parameters"] for e in interpreter.expectations] == [{"column": "a"}, {"column": "b"}]
        expectation = interpreter.expectations[0]
        assert list(expectation) == ["name", "type", "parameters", "number_of_datasets_required",
                                     "number_of_models_required", "description", "feature_type", "category",
                                     "version", "active"]
        assert (expectation["name"], expectation["description"], expectation["feature_type"]) == (
            "expect_column_values_to_not_be_null", "Expect the column values to not be null.",
            ["categorical", "numerical"])

    def test_a_column_result_that_is_no_mapping_fails(self):
        with pytest.raises(AttributeError):
            MissingValuesInterpreter(ROWS_200).interpret({"a": None})


class TestTypeDominance:
    @pytest.mark.parametrize("result, threshold, dominant", [
        ({"dominant_type": "int", "dominant_type_percentage": 80.0}, 0.8, True),
        ({"dominant_type": "int", "dominant_type_percentage": 79.99}, 0.8, False),
        ({"dominant_type": None, "dominant_type_percentage": 100}, 0.8, False),
        ({"dominant_type": "", "dominant_type_percentage": 100}, 0.8, False),
        ({"dominant_type": "str", "dominant_type_percentage": 1.0}, 0.0, True),
    ])
    def test_dominance(self, result, threshold, dominant):
        interpreter = TypeDominanceInterpreter(ROWS_200)
        [(decision, text)], summary = interpreter.interpret({"c": result}, mostly_threshold=threshold)
        assert decision is dominant and len(interpreter.expectations) == int(dominant)
        assert summary == {"c": {"dominant_type": result["dominant_type"],
                                 "dominant_type_percentage": result["dominant_type_percentage"]}}
        if not dominant:
            assert text == "Column 'c' has no dominant type exceeding the mostly threshold."

    def test_text_and_expectation(self):
        interpreter = TypeDominanceInterpreter(ROWS_200, version="3.1.0")
        [(_, text)], _ = interpreter.interpret({"c": {"dominant_type": "int", "dominant_type_percentage": 100.0}})
        assert text == "Column 'c' has a dominant type 'int', representing 100.00% of the data."
        [expectation] = interpreter.expectations
        assert expectation["parameters"] == {"column": "c", "type_list": ["int"]}
        assert expectation["description"] == "Expect column 'c' to contain values of type 'int' based on Dominant Type Test."
        assert (expectation["name"], expectation["version"]) == ("expect_column_values_to_be_in_type_list", "3.1.0")


class TestNumericRange:
    def test_branches(self):
        interpreter = NumericRangeInterpreter()
        results = {"pos": {"all_positive": True, "min_value": 1, "max_value": 5}, "neg": {"all_positive": False},
                   "zero": {"min_value": 0, "max_value": 0}, "half": {"min_value": 3}, "skip": [1, 2],
                   "pv": {"test": "Positive Value", "test_type": "regularity", "percentage_positive": 1.0}}
        interpretations, summary = interpreter.interpret(results)
        assert interpretations == [
            (True, "All values in column 'pos' are positive. Consider using a cutoff threshold of >0."),
            (True, "Values in column 'zero' are within the range [0, 0]. Consider filtering out values outside this "
                   "range or setting new bounds if appropriate."),
            (True, "No 'all_positive' attribute or explicit min/max range found for column 'half'. Assuming default "
                   "range of (-10, 10). Consider validating or setting specific range bounds."),
            (True, "No 'all_positive' attribute or explicit min/max range found for column 'pv'. Assuming default "
                   "range of (-10, 10). Consider validating or setting specific range bounds.")]
        assert summary == {"pos": {"all_positive": True, "recommendation": ">0"}, "neg": {"all_positive": False},
                           "zero": {"min_value": 0, "max_value": 0, "recommendation": "[0, 0]"},
                           "half": {"min_value": -10, "max_value": 10, "recommendation": "[-10, 10]"},
                           "pv": {"min_value": -10, "max_value": 10, "recommendation": "[-10, 10]"}}
        assert interpreter.interpret(interpreter.results) == (interpretations, summary)


def date_result(values):
    return {"test": "Date Range", "median_date": pd.Timestamp("2000-06-01"),
            "lower_bound": pd.Timestamp("1999-06-02"), "upper_bound": pd.Timestamp("2001-06-01 05:00"),
            "outlier_values": values}


class TestDateRange:
    def test_outliers_are_counted_and_their_distinct_dates_listed_in_order(self):
        late, early = pd.Timestamp("2030-01-01"), pd.Timestamp("1950-01-01")
        results = {"d": date_result([late, early, late, late]), "e": date_result([]),
                   "no_values": {"lower_bound": 1}, "other": 5}
        interpretations, summary = DateRangeInterpreter().interpret(results)
        assert interpretations == [
            (True, "4 date outliers detected in column 'd' outside the range of 1999-06-02 to 2001-06-01. Unique "
                   "outlier values: [Timestamp('1950-01-01 00:00:00'), Timestamp('2030-01-01 00:00:00')]. Consider "
                   "adding a filter to exclude these dates or investigate why these dates are present."),
            (False, "No date outliers detected in column 'e' within the range of 1999-06-02 to 2001-06-01.")]
        assert summary["d"]["outlier_count"] == 4 and summary["d"]["unique_outlier_values"] == [early, late]
        assert list(summary["d"]) == ["outlier_count", "unique_outlier_values", "median_date", "lower_bound",
                                      "upper_bound"]

    def test_values_that_do_not_order_are_listed_by_type_then_text(self):
        [(_, text)], _ = DateRangeInterpreter().interpret({"d": date_result(["x", np.int64(3), 2.5])})
        assert "Unique outlier values: [2.5, 3, 'x']." in text

    def test_a_missing_bound_fails(self):
        result = date_result([])
        del result["median_date"]
        with pytest.raises(KeyError, match="median_date"):
            DateRangeInterpreter().interpret({"d": result})


class TestCorrelation:
    PAIR = {"columns": ("a", "b"), "correlation_value": 0.95, "warning": True}
    LEAK_A = " Check for potential data leakage as 'b' (target variable) is highly correlated with a."
    REDUNDANT = " Consider removing one of these features (a or b) from the input features to avoid redundancy."

    @pytest.mark.parametrize("target, features, hint", [
        ("a", ["a", "b", "c"], REDUNDANT),
        ("b", None, LEAK_A),
        ("z", None, ""),
        ("a", [], " Check for potential data leakage as 'a' (target variable) is highly correlated with b."),
    ])
    def test_hints(self, target, features, hint):
        interpretations, summary = CorrelationInterpreter().interpret({"correlations": [self.PAIR]}, target, features)
        text = "Warning: High correlation detected between 'a' and 'b' (Correlation: 0.950)." + hint
        assert interpretations == [(True, text)]
        assert summary == {"high_correlations": [{"features": ("a", "b"), "correlation_value": 0.95,
                                                  "interpretation": text}]}

    def test_unflagged_pairs_and_formatting(self):
        results = {"correlations": [{"warning": False}, dict(self.PAIR, correlation_value=np.float64(-0.9))]}
        [(_, text)], summary = CorrelationInterpreter().interpret(results)
        assert "(Correlation: -0.900)." in text and summary["high_correlations"][0]["correlation_value"] == -0.9
        assert CorrelationInterpreter().interpret({"correlations": []}) == ([], {"high_correlations": []})
        with pytest.raises(KeyError, match="correlations"):
            CorrelationInterpreter().interpret({})


class TestMultivariateFeatureAnomaly:
    DATA = pd.DataFrame({"f": range(20), "two": [0, 1] * 10, "name": list("xyzw") * 5, "empty": [None] * 20})

    def interpret(self, results):
        return MultivariateFeatureAnomalyInterpreter(self.DATA).interpret(results)

    def test_numeric_features_keep_their_extremes_with_the_first_index_of_each(self):
        texts, summary = self.interpret({"f": {"outlier_count": 4, "outlier_values": [5, 1, 9, 9],
                                               "outlier_indices": [50, 10, 90, 91]}})
        assert texts == ["Feature 'f' has 4 outliers. Extreme outlier values: [(1,), (9,)]."]
        assert summary == {"f": {"outlier_count": 4, "outlier_values": [(1,), (9,)], "outlier_indices": [10, 90]}}

    @pytest.mark.parametrize("info, values, indices", [
        ({"outlier_count": 1, "outlier_values": [7], "outlier_indices": [3]}, [(7,), (7,)], [3, 3]),
        ({"outlier_count": 2, "outlier_values": [[4, 100], [2, -1]], "outlier_indices": [4, 2]}, [(2,), (4,)],
         [2, 4]),
        ({"outlier_count": 0, "outlier_indices": []}, [], []),
        # A flagged row missing this feature's value (NA of a nullable column, NaN) is no extreme of it.
        ({"outlier_count": 4, "outlier_values": [pd.NA, 5, np.nan, 1], "outlier_indices": [8, 50, 9, 10]},
         [(1,), (5,)], [10, 50]),
        ({"outlier_count": 1, "outlier_values": [pd.NA], "outlier_indices": [8]}, [], [8]),
    ])
    def test_numeric_cases(self, info, values, indices):
        _, summary = self.interpret({"f": info})
        assert summary["f"] == {"outlier_count": info["outlier_count"], "outlier_values": values,
                                "outlier_indices": indices}

    def test_numpy_values_print_as_plain_numbers_and_stay_in_the_summary(self):
        values = [np.float64(99.0), np.float64(1.5)]
        texts, summary = self.interpret({"f": {"outlier_count": 2, "outlier_values": values,
                                               "outlier_indices": [1, 2]}})
        assert texts == ["Feature 'f' has 2 outliers. Extreme outlier values: [(1.5,), (99.0,)]."]
        assert isinstance(summary["f"]["outlier_values"][0][0], np.float64)

    def test_text_features_keep_every_distinct_value_in_order(self):
        texts, summary = self.interpret({"name": {"outlier_count": 3, "outlier_values": ["y", "x", "y"],
                                                  "outlier_indices": [1, 0, 5]}})
        assert texts == ["Feature 'name' has 3 outliers. Extreme outlier values: [('x',), ('y',)]."]
        assert summary["name"]["outlier_indices"] == [1, 0, 5]

    def test_outliers_covering_every_distinct_value_say_nothing(self):
        results = {"two": {"outlier_count": 20, "outlier_values": [0, 1], "outlier_indices": [0, 1]},
                   "empty": {"outlier_count": 0}, "skip": "not a mapping"}
        assert self.interpret(results) == ([], {})

    def test_no_data_and_unknown_features_fail(self):
        interpreter = MultivariateFeatureAnomalyInterpreter(self.DATA)
        interpreter.data = None
        with pytest.raises(ValueError, match="^No data available to interpret.$"):
            interpreter.interpret({"f": {}})
        assert interpreter.results == {"f": {}}
        with pytest.raises(KeyError):
            self.interpret({"nope": {"outlier_count": 1, "outlier_values": [1]}})
