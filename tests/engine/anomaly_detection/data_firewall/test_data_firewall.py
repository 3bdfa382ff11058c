"""The data firewall: column typing, the configured run, the recommendation analyses and the guardian hand-over."""

import io
import textwrap

import numpy as np
import pandas as pd
import pytest

import vexo_lanthor.engine.anomaly_detection.data_firewall as firewall_package
from vexo_lanthor.engine.anomaly_detection.data_firewall import DataFirewall
from vexo_lanthor.engine.anomaly_detection.data_firewall.data_guardian import DataValidationError, ThresholdGuardian
from vexo_lanthor.engine.anomaly_detection.detectors.univariate_tests import IQRTest, MADTest, ZScoreTest
from vexo_lanthor.engine.db.serializer import engine_json_serializer
from vexo_lanthor.engine.anomaly_detection.interpreters.interpreters import (
    CorrelationInterpreter,
    DateRangeInterpreter,
    MultivariateFeatureAnomalyInterpreter,
    NumericRangeInterpreter,
    TypeDominanceInterpreter,
    UnivariateThresholdInterpreter,
)

FRAME = pd.DataFrame({"x": [1.0, 2.0, 3.0, 2.0, 2.5, 1.5, 2.2, 1.8, 2.1, 40.0],
                      "y": [2.0, 4.1, 6.0, 4.0, 5.0, 3.0, 4.4, 3.6, 4.2, 80.0],
                      "label": list("aabbaabbab"), "category_a": [0, 1] * 5})


@pytest.fixture
def firewall(tmp_path):
    """A firewall on FRAME over a YAML document (dedented)."""
    def make(text: str, data: pd.DataFrame = FRAME) -> DataFirewall:
        path = tmp_path / "firewall.yaml"
        path.write_text(textwrap.dedent(text), encoding="utf-8")
        return DataFirewall(data, config_path=str(path))
    return make


def univariate(results, data=FRAME):
    interpreter = UnivariateThresholdInterpreter(data)
    interpreter.interpret(results)
    return interpreter


def holding(cls, results, *args):
    interpreter = cls(*args)
    interpreter.results = results
    return interpreter


def test_construction_and_column_typing():
    data = pd.DataFrame({"n": [1], "category_x": [1], "cat": pd.Categorical(["a"]), "text": ["t"], "flag": [True],
                         "category_text": ["u"], 7: [2.0]})
    firewall = DataFirewall(data, target_variable="n")
    assert firewall.numerical_features == ["n", "flag", 7]
    assert firewall.categorical_features == ["category_x", "cat", "category_text"]
    assert firewall.input_features == list(data.columns) and firewall.data is data
    assert (firewall.target_variable, firewall.config_path, firewall.config_parser) == ("n", None, None)
    assert DataFirewall(data, input_features=[]).input_features == list(data.columns)
    assert DataFirewall(data, input_features=["zz"]).input_features == ["zz"]
    assert firewall_package.__all__ == ["DataFirewall"]


def test_a_run_needs_a_configuration():
    with pytest.raises(ValueError, match="^No config path supplied to interpreter.$"):
        DataFirewall(FRAME).run_all_from_config()


def test_a_run_keeps_each_test_and_each_recommendation(firewall):
    result = firewall("""
        tests:
          - name: ZScoreTest
            parameters: {threshold: 2}
        interpreters:
          - {name: UnivariateThresholdInterpreter, test: ZScoreTest}
        recommendations:
          analyze_numerical_outlier_recommendations:
            interpreters: [UnivariateThresholdInterpreter]
            display_title: Outliers
        """).run_all_from_config()
    assert list(result) == ["ZScoreTest", "analyze_numerical_outlier_recommendations"]
    entry = result["ZScoreTest"]
    assert list(entry) == ["results", "interpretations", "summary"]
    # The 0/1 column is left out, and named with the reason: a two-valued column is not z-scored.
    assert list(entry["results"]) == ["x", "y", "category_a"] and entry["results"]["x"]["outlier_values"] == [40.0]
    assert list(entry["results"]["category_a"]) == ["test", "left_out"]
    assert entry["interpretations"][0] == (True, "1 outliers detected in column 'x' using Z-Score. This represents "
                                                 "10.00% of the total data points.")
    assert entry["summary"]["x"]["outlier_count"] == 1
    # The thresholds are the test's own bounds (mean -+ 2 deviations), not the outlying values themselves.
    recommendations = result["analyze_numerical_outlier_recommendations"]
    assert recommendations == {
        "x": "For feature 'x': Minimum threshold for outliers: -18.24021598424615, Maximum threshold for outliers: "
             "29.860215984246146.",
        "y": "For feature 'y': Minimum threshold for outliers: -36.46343221503558, Maximum threshold for outliers: "
             "59.72343221503559."}
    # So the guardian of the same table rejects exactly the outlying rows, and takes every other one.
    firewall_on_rest = DataFirewall(FRAME[FRAME["x"] < 40])
    firewall_on_rest.create_data_guardian(ThresholdGuardian, recommendations)
    with pytest.raises(DataValidationError) as caught:
        DataFirewall(FRAME).create_data_guardian(ThresholdGuardian, recommendations)
    assert str(caught.value) == ("Data validation failed:\nFeature 'x' has values above the maximum threshold of "
                                 "29.860215984246146.\nFeature 'y' has values above the maximum threshold of "
                                 "59.72343221503559.")


def test_a_full_configuration(firewall):
    data = FRAME.assign(when=pd.to_datetime(["2000-01-01"] * 9 + ["1900-01-01"]), mixed=[1, "a"] * 5,
                        gap=[1.0, None, 2.0, None, 3.0] * 2)
    full = firewall("""
        tests:
          - {name: IQRTest}
          - {name: MissingValuesTest}
          - {name: CorrelationTest, parameters: {corr_threshold: 0.95}}
          - {name: DominantTypeTest}
          - {name: TypeCheckTest}
          - {name: DateRangeTest, parameters: {date_range_threshold_years: 10}}
          - {name: PositiveValueTest}
        interpreters:
          - {name: UnivariateThresholdInterpreter, test: IQRTest}
          - {name: MissingValuesInterpreter, test: MissingValuesTest}
          - {name: CorrelationInterpreter, test: CorrelationTest}
          - {name: TypeDominanceInterpreter, tests: [DominantTypeTest, TypeCheckTest]}
          - {name: DateRangeInterpreter, test: DateRangeTest}
          - {name: NumericRangeInterpreter, test: PositiveValueTest}
        recommendations:
          analyze_correlation_results: {interpreters: [CorrelationInterpreter]}
          analyze_type_recommendations: {interpreters: [TypeDominanceInterpreter]}
          analyze_date_results: {interpreters: [DateRangeInterpreter]}
          analyze_overall_recommendations:
            interpreters: [DateRangeInterpreter, CorrelationInterpreter, UnivariateThresholdInterpreter,
                           TypeDominanceInterpreter, NumericRangeInterpreter]
        """, data)
    # 'mixed' holds as many numbers as texts: pandas cannot order the tied types.
    with pytest.warns(UserWarning, match="Unable to sort modes"):
        result = full.run_all_from_config()
    assert result["MissingValuesTest"]["interpretations"][-1] == (False, "Column 'gap' has 4 missing values.")
    [correlation] = result["analyze_correlation_results"]
    assert correlation.startswith("Warning: High correlation detected between 'x' and 'y' (Correlation: 0.9")
    # The interpreter read two tests: the recommendation sees the last one's results only.
    types = result["analyze_type_recommendations"]
    assert types["mixed"] == ("Feature 'mixed' has mixed types: ['int', 'str']. The data types are fairly "
                              "balanced, consider treating 'mixed' as a categorical variable.")
    # The type check reads the text columns only, and reports no dominant type.
    assert list(types) == ["label", "mixed"]
    assert types["label"] == "Feature 'label' has consistent type 'None'. No type-related issues detected."
    assert result["analyze_date_results"] == ["Warning: 1 outliers detected in 'when'. Dates should be between "
                                              "1990-01-03 and 2009-12-29."]
    # Outliers, correlations, types, dates, numeric ranges: the analyses' order, not the list's.
    overall = result["analyze_overall_recommendations"]
    assert overall[:3] == ["For feature 'x': Minimum threshold for outliers: 0.9875000000000005, Maximum threshold "
                           "for outliers: 3.2874999999999996.", "For feature 'y': Minimum threshold for outliers: "
                           "1.975000000000001, Maximum threshold for outliers: 6.574999999999999.",
                           "For feature 'gap': No outliers detected."]
    assert overall[3:] == [correlation, *types.values(), *result["analyze_date_results"],
                           *[text for _, text in result["PositiveValueTest"]["interpretations"]]]


def test_configuration_errors_of_the_run(firewall):
    with pytest.raises(ValueError) as raised:
        firewall("""
            tests: [{name: ZScoreTest}, {name: IQRTest}]
            interpreters: [{name: UnivariateThresholdInterpreter, test: ZScoreTest}]
            """).run_all_from_config()
    assert str(raised.value) == ("No interpreter found for test 'IQRTest' or interpreter 'None' is missing in "
                                 "configuration.")
    with pytest.raises(ValueError) as raised:
        firewall("""
            interpreters: [{name: CorrelationInterpreter}]
            recommendations: {analyze_date_results: {interpreters: [CorrelationInterpreter, Nope, Other]}}
            """).run_all_from_config()
    assert str(raised.value) == "Interpreters {'Nope', 'Other'} not found. Please check your configuration."


@pytest.mark.parametrize("name", ["__init__", "run_all_from_config", "_get_relevant_results", "create_data_guardian"])
def test_only_recommendation_methods_are_called(firewall, name):
    wall = firewall(f"""
        interpreters: [{{name: NumericRangeInterpreter}}]
        recommendations: {{{name}: {{interpreters: [NumericRangeInterpreter, Missing]}}}}
        """)
    data = wall.data
    with pytest.raises(ValueError) as raised:
        wall.run_all_from_config()
    assert str(raised.value) == f"Recommendation function '{name}' not found in DataFirewall class."
    assert wall.data is data and wall.numerical_features == ["x", "y"]


def test_interpreter_outputs_and_results_set_by_the_run(firewall, monkeypatch):
    monkeypatch.setattr(NumericRangeInterpreter, "interpret", lambda self, results: ["first", "second"])
    result = firewall("""
        tests: [{name: MedianMADTest}, {name: IQRTest}]
        interpreters: [{name: NumericRangeInterpreter, tests: [MedianMADTest, IQRTest]}]
        recommendations:
          consolidate_numerical_interpretations:
          analyze_numeric_range_recommendations: {interpreters: null}
          analyze_correlation_results: {}
        """).run_all_from_config()
    assert result["MedianMADTest"]["interpretations"] == ["first", "second"]
    assert result["MedianMADTest"]["summary"] is None
    assert result["consolidate_numerical_interpretations"] == {}
    assert result["analyze_numeric_range_recommendations"] == []
    assert result["analyze_correlation_results"] == []


def test_settings_of_the_wrong_shape(firewall):
    with pytest.raises(TypeError, match="'analyze_date_results'.*mapping.*list"):
        firewall("recommendations: {analyze_date_results: [DateRangeInterpreter]}\n").run_all_from_config()
    with pytest.raises(TypeError, match="'analyze_date_results'.*sequence.*str"):
        firewall("recommendations: {analyze_date_results: {interpreters: DateRangeInterpreter}}\n"
                 ).run_all_from_config()


def test_the_last_test_an_interpreter_reads_feeds_its_recommendation(firewall):
    result = firewall("""
        tests: [{name: ZScoreTest, parameters: {threshold: 2}}, {name: MADTest, parameters: {threshold: 1000}}]
        interpreters: [{name: UnivariateThresholdInterpreter, tests: [ZScoreTest, MADTest]}]
        recommendations:
          analyze_numerical_outlier_recommendations: {interpreters: [UnivariateThresholdInterpreter,
                                                                     UnivariateThresholdInterpreter]}
        """).run_all_from_config()
    assert list(result)[:2] == ["ZScoreTest", "MADTest"]
    # The MAD result has no outliers; listed twice, the interpreter's counts add up (0 + 0).
    assert result["analyze_numerical_outlier_recommendations"]["x"] == "For feature 'x': No outliers detected."


def test_relevant_results_by_substring():
    summary = {"ZScoreTest": 1, "IQRTest": 2, "analyze_date_results": 3}
    firewall = DataFirewall(FRAME)
    assert firewall._get_relevant_results(summary, ["Test", "date"]) == summary
    assert firewall._get_relevant_results(summary, ["QR"]) == {"IQRTest": 2}
    assert firewall._get_relevant_results(summary, []) == {}


class TestNumericalRecommendations:
    def test_consolidation(self):
        firewall = DataFirewall(FRAME)
        first = holding(UnivariateThresholdInterpreter, {"x": {"outlier_count": 3, "outlier_values": [1, 9]}},
                        FRAME)
        second = holding(MultivariateFeatureAnomalyInterpreter,
                         {"x": {"outlier_count": 2, "outlier_values": [5], "outlier_indices": [1]},
                          "label": {"outlier_count": 1}, "category_a": {"outlier_count": 1}}, FRAME)
        ignored = [NumericRangeInterpreter(), TypeDominanceInterpreter(FRAME), UnivariateThresholdInterpreter(FRAME),
                   holding(CorrelationInterpreter, {"x": {"outlier_count": 50}}), "text"]
        merged = firewall.consolidate_numerical_interpretations([first, *ignored, second])
        assert merged == {"x": {"outlier_count": 5, "outlier_values": [1, 9]}}
        assert first.results["x"]["outlier_count"] == 3
        reversed_order = firewall.consolidate_numerical_interpretations([second, first])
        assert reversed_order == {"x": {"outlier_count": 5, "outlier_values": [5], "outlier_indices": [1]}}
        later_without_count = holding(DateRangeInterpreter, {"x": {}})
        assert firewall.consolidate_numerical_interpretations([first, later_without_count])["x"]["outlier_count"] == 3
        regularity = holding(UnivariateThresholdInterpreter, {"x": {"test_type": "regularity"}}, FRAME)
        with pytest.raises(KeyError):
            firewall.consolidate_numerical_interpretations([regularity, first])
        assert firewall.consolidate_numerical_interpretations([]) == {}

    @pytest.mark.parametrize("values, text", [
        ([7, 3, 12], "Minimum threshold for outliers: 3, Maximum threshold for outliers: 12."),
        ([7.0], "Minimum threshold for outliers: 7.0, Maximum threshold for outliers: 7.0."),
        ([np.float64(1e-05), np.float64(1e16)], "Minimum threshold for outliers: 1e-05, Maximum threshold for "
                                                "outliers: 1e+16."),
        ([], "No outliers detected."),
        (None, "No outliers detected."),
        # Flagged rows missing this feature's value state no threshold of it.
        ([pd.NA, 7, np.nan, 3], "Minimum threshold for outliers: 3, Maximum threshold for outliers: 7."),
        ([pd.NA, np.nan], "No outliers detected."),
    ])
    def test_outlier_texts(self, values, text):
        summary = {"f": {} if values is None else {"outlier_values": values}}
        assert DataFirewall(FRAME).analyze_numerical_outlier_recommendations(summary) == {
            "f": f"For feature 'f': {text}"}

    def test_what_the_outlier_texts_accept(self):
        firewall = DataFirewall(FRAME)
        interpreter = holding(UnivariateThresholdInterpreter, {"x": {"outlier_count": 1, "outlier_values": [4]}},
                              FRAME)
        assert firewall.analyze_numerical_outlier_recommendations(interpreter) == {
            "x": "For feature 'x': Minimum threshold for outliers: 4, Maximum threshold for outliers: 4."}
        assert firewall.analyze_numerical_outlier_recommendations((interpreter,)) == {}
        assert firewall.analyze_numerical_outlier_recommendations(None) == {}
        with pytest.raises(TypeError):
            firewall.analyze_numerical_outlier_recommendations({"x": {"outlier_values": [1, "a"]}})

    def test_numeric_range_texts(self):
        firewall = DataFirewall(FRAME)
        first = holding(NumericRangeInterpreter, {"a": {"all_positive": True}, "b": {"all_positive": False}})
        second = holding(NumericRangeInterpreter, {"c": {"min_value": 1, "max_value": 2}})
        texts = firewall.analyze_numeric_range_recommendations([first, second])
        assert texts == ["All values in column 'a' are positive. Consider using a cutoff threshold of >0.",
                         "Values in column 'c' are within the range [1, 2]. Consider filtering out values outside "
                         "this range or setting new bounds if appropriate."]
        assert firewall.analyze_numeric_range_recommendations(first) == texts[:1]
        assert firewall.analyze_numeric_range_recommendations(NumericRangeInterpreter()) == []
        with pytest.raises(AttributeError):
            firewall.analyze_numeric_range_recommendations((first,))


def dates(count, low="1990-01-01 13:30", high="2010-01-01"):
    return {"outlier_count": count, "lower_bound": pd.Timestamp(low), "upper_bound": pd.Timestamp(high)}


class TestDateCorrelationAndTypeRecommendations:
    def test_date_texts(self):
        firewall = DataFirewall(FRAME)
        results = {"a": dates(1), "b": dates(0), "c": dates(-2), "d": {}, "e": dates(np.int64(3))}
        assert firewall.analyze_date_results(results) == [
            "Warning: 1 outliers detected in 'a'. Dates should be between 1990-01-01 and 2010-01-01.",
            "Warning: 3 outliers detected in 'e'. Dates should be between 1990-01-01 and 2010-01-01."]
        earlier = holding(DateRangeInterpreter, {"a": dates(1), "b": dates(2)})
        later = holding(DateRangeInterpreter, {"a": dates(5)})
        texts = firewall.analyze_date_results([earlier, later])
        assert [text.split(" outliers")[0] for text in texts] == ["Warning: 5", "Warning: 2"]
        assert firewall.analyze_date_results([]) == [] and firewall.analyze_date_results(DateRangeInterpreter()) == []

    @pytest.mark.parametrize("argument, name", [
        (None, "NoneType"), ((DateRangeInterpreter(),), "tuple"), ([TypeDominanceInterpreter(FRAME)],
                                                                    "TypeDominanceInterpreter")])
    def test_interpreters_without_results(self, argument, name):
        firewall = DataFirewall(FRAME)
        for method in (firewall.analyze_date_results, firewall.analyze_type_recommendations,
                       firewall.analyze_correlation_results):
            with pytest.raises(AttributeError) as raised:
                method(argument)
            assert str(raised.value) == f"The provided interpreter '{name}' does not have a 'results' attribute."

    def test_correlation_texts(self):
        firewall = DataFirewall(FRAME)
        pairs = [{"columns": ["a", "b"], "correlation_value": -0.95, "warning": True},
                 {"columns": ("a", "c"), "correlation_value": 0.99},
                 {"columns": ("b", "c"), "correlation_value": float("nan"), "warning": 1}]
        assert firewall.analyze_correlation_results({"correlations": pairs}) == [
            "Warning: High correlation detected between 'a' and 'b' (Correlation: -0.950). Consider removing one of "
            "these features (a or b) from the input features to avoid redundancy.",
            "Warning: High correlation detected between 'b' and 'c' (Correlation: nan). Consider removing one of "
            "these features (b or c) from the input features to avoid redundancy."]
        flagged = holding(CorrelationInterpreter, {"correlations": pairs})
        assert firewall.analyze_correlation_results([flagged, CorrelationInterpreter()]) == []
        assert len(firewall.analyze_correlation_results(flagged)) == 2
        with pytest.raises(KeyError):
            firewall.analyze_correlation_results({"correlations": [{"columns": ("a", "b")}]})

    @pytest.mark.parametrize("details, text", [
        ({"is_mixed_type": True, "dominant_type": "int", "dominant_type_percentage": 70.004},
         "Feature 'f' has a dominant type 'int' appearing in 70.00% of the data. Consider adding a type conformity "
         "test to ensure all values in 'f' match the 'int' type."),
        ({"is_mixed_type": True, "dominant_type_percentage": 70, "unique_types": [np.str_("int"), "str"]},
         "Feature 'f' has mixed types: ['int', 'str']. The data types are fairly balanced, consider treating 'f' as "
         "a categorical variable."),
        ({"is_mixed_type": True}, "Feature 'f' has mixed types: []. The data types are fairly balanced, consider "
                                  "treating 'f' as a categorical variable."),
        ({"dominant_type": "float", "dominant_type_percentage": 20},
         "Feature 'f' has consistent type 'float'. No type-related issues detected."),
        ({}, "Feature 'f' has consistent type 'None'. No type-related issues detected."),
    ])
    def test_type_texts(self, details, text):
        assert DataFirewall(FRAME).analyze_type_recommendations({"f": details}) == {"f": text}


class TestOverallRecommendations:
    def test_texts_in_the_order_of_the_analyses(self):
        firewall = DataFirewall(FRAME)
        date = holding(DateRangeInterpreter, {"d": dates(2)})
        correlation = holding(CorrelationInterpreter,
                              {"correlations": [{"columns": ("x", "y"), "correlation_value": 1.0, "warning": True}]})
        other_correlation = holding(CorrelationInterpreter, {"correlations": []})
        types = holding(TypeDominanceInterpreter, {"x": {}}, FRAME)
        numeric = holding(NumericRangeInterpreter, {"x": {"all_positive": True}})
        outliers = holding(UnivariateThresholdInterpreter, {"x": {"outlier_count": 1, "outlier_values": [40.0]}},
                           FRAME)
        texts = firewall.analyze_overall_recommendations([date, correlation, other_correlation, numeric, types,
                                                          outliers])
        assert [text.split(" ")[0:2] for text in texts] == [["For", "feature"], ["Warning:", "High"],
                                                            ["Feature", "'x'"], ["Warning:", "2"], ["All", "values"]]
        assert firewall.analyze_overall_recommendations([]) == []
        assert firewall.analyze_overall_recommendations([numeric]) == firewall.analyze_numeric_range_recommendations(
            numeric)
        # A tuple counts as one object for the outlier analysis; the other analyses still find their kinds.
        assert firewall.analyze_overall_recommendations((outliers, numeric)) == texts[-1:]
        with pytest.raises(AttributeError):
            firewall.analyze_overall_recommendations([TypeDominanceInterpreter(FRAME)])


def test_the_guardian_enforces_the_outlier_thresholds():
    data = pd.DataFrame({"age": [17, 50, 100]})
    firewall = DataFirewall(data)
    interpreter = holding(UnivariateThresholdInterpreter, {"age": {"outlier_count": 2, "outlier_values": [99, 18]}},
                          data)
    recommendations = firewall.analyze_numerical_outlier_recommendations([interpreter])
    with pytest.raises(DataValidationError) as raised:
        firewall.create_data_guardian(ThresholdGuardian, recommendations)
    assert str(raised.value) == ("Data validation failed:\nFeature 'age' has values below the minimum threshold of "
                                 "18.0.\nFeature 'age' has values above the maximum threshold of 99.0.")
    inside = DataFirewall(pd.DataFrame({"age": [18, 50, 99]}))
    guardian = inside.create_data_guardian(ThresholdGuardian, recommendations)
    assert isinstance(guardian, ThresholdGuardian) and guardian.data is inside.data


def test_a_feature_detector_and_its_interpreter(firewall):
    result = firewall("""
        tests: [{name: MahalanobisFeatureDetector, parameters: {threshold: 2.7}}]
        interpreters: [{name: MultivariateFeatureAnomalyInterpreter, test: MahalanobisFeatureDetector}]
        """).run_all_from_config()
    entry = result["MahalanobisFeatureDetector"]
    assert list(entry["results"]) == ["x", "y", "category_a"] and entry["results"]["x"]["outlier_indices"] == [1, 9]
    assert entry["interpretations"][:2] == ["Feature 'x' has 2 outliers. Extreme outlier values: [(2.0,), (40.0,)].",
                                            "Feature 'y' has 2 outliers. Extreme outlier values: [(4.1,), (80.0,)]."]
    assert entry["summary"]["y"]["outlier_indices"] == [1, 9]


@pytest.mark.parametrize("test_class", [IQRTest, MADTest, ZScoreTest])
def test_the_guardian_takes_the_values_its_thresholds_came_from(test_class):
    # One far value among ordinary ones: only that value may be refused, never the ordinary ones.
    data = pd.DataFrame({"x": [10.0, 11, 12, 13, 14, 15, 16] * 4 + [100.0]})
    interpreter = univariate(test_class().run_test(data), data)
    firewall = DataFirewall(data)
    [text] = firewall.analyze_numerical_outlier_recommendations([interpreter]).values()
    found = interpreter.results["x"]
    assert found["outlier_values"] == [100.0]
    assert text.startswith("For feature 'x': Minimum threshold for outliers: ")
    DataFirewall(data[data["x"] < 100]).create_data_guardian(ThresholdGuardian, {"x": text})
    with pytest.raises(DataValidationError, match="^Data validation failed:\nFeature 'x' has values above the "
                                                  "maximum threshold of [0-9.]+\\.$"):
        firewall.create_data_guardian(ThresholdGuardian, {"x": text})


def test_a_table_read_with_nullable_dtypes_runs_through_the_firewall(firewall):
    # A loans export as read_csv gives it with dtype_backend="numpy_nullable": NA in every kind of column,
    # two extreme rows, one of which misses its age.
    rng = np.random.default_rng(4)
    # The column "bonus" holds one value.
    rows = [f"{amount:.2f},{age},{'true' if i % 3 else 'false'},{'ab'[i % 2]},{'3.5' if i == 0 else ''}"
            for i, (amount, age) in enumerate(zip(rng.normal(1000, 100, 120), rng.integers(20, 70, 120)))]
    rows[6], rows[11], rows[20] = "25000.00,,true,a,", ",99,,b,", "990.50,21,false,,"
    data = pd.read_csv(io.StringIO("amount,age,member,city,bonus\n" + "\n".join(rows)),
                       dtype_backend="numpy_nullable")
    assert [str(dtype) for dtype in data.dtypes] == ["Float64", "Int64", "boolean", "string", "Float64"]
    result = firewall("""
        tests:
          - name: IsolationForestFeatureDetector
            parameters: {isolation_forest_params: {contamination: 0.05, random_state: 0}}
          - {name: ZScoreTest}
          - {name: MADTest}
          - {name: CorrelationTest}
        interpreters:
          - {name: MultivariateFeatureAnomalyInterpreter, test: IsolationForestFeatureDetector}
          - {name: UnivariateThresholdInterpreter, tests: [ZScoreTest, MADTest]}
          - {name: CorrelationInterpreter, test: CorrelationTest}
        recommendations:
          analyze_numerical_outlier_recommendations:
            interpreters: [MultivariateFeatureAnomalyInterpreter, UnivariateThresholdInterpreter]
          analyze_overall_recommendations:
            interpreters: [MultivariateFeatureAnomalyInterpreter, UnivariateThresholdInterpreter,
                           CorrelationInterpreter]
        """, data).run_all_from_config()
    detected = result["IsolationForestFeatureDetector"]["results"]
    assert 6 in detected["age"]["outlier_indices"]
    # The flagged row without an age reports it as NaN and takes no part in the age's extremes.
    ages = detected["age"]["outlier_values"]
    assert any(isinstance(value, float) and np.isnan(value) for value in ages)
    present = [value for value in ages if not (isinstance(value, float) and np.isnan(value))]
    assert result["IsolationForestFeatureDetector"]["summary"]["age"]["outlier_values"] == [(min(present),),
                                                                                        (max(present),)]
    assert result["analyze_numerical_outlier_recommendations"]["age"] == (
        f"For feature 'age': Minimum threshold for outliers: {min(present)}, "
        f"Maximum threshold for outliers: {max(present)}.")
    # A column holding one value has no deviation: missing bounds, as numbers.
    single = result["ZScoreTest"]["results"]["bonus"]
    assert np.isnan(single["std"]) and np.isnan(single["lower_bound"]) and np.isnan(single["upper_bound"])
    assert engine_json_serializer(result)
