"""The threshold guardian: thresholds read back out of recommendation texts, checked against columns."""

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.engine.anomaly_detection.data_firewall.data_guardian import (
    BaseDataGuardian,
    DataValidationError,
    ThresholdGuardian,
)


def outlier_text(feature, low, high):
    return f"For feature '{feature}': Minimum threshold for outliers: {low}, Maximum threshold for outliers: {high}."


@pytest.mark.parametrize("text, thresholds", [
    (outlier_text("age", 18, 99), {"min": 18.0, "max": 99.0}),
    (outlier_text("col1", 2.5, 7.5), {"min": 2.5, "max": 7.5}),  # the digits of the name are no bound
    (outlier_text("s1", -0.128, 0.15), {"min": -0.128, "max": 0.15}),
    (outlier_text(3, -4, 12), {"min": -4.0, "max": 12.0}),  # an integer label; whole numbers keep their sign
    ("For feature 'age': No outliers detected.", {}),
    ("Values below 3.5 are suspicious", {"min": 3.5}),
    ("Keep it Above 10", {"max": 10.0}),
    ("aboveground -5", {"max": -5.0}),
    ("below -5.0", {"min": -5.0}),
    ("below .5", {"min": 0.5}),
    ("below 1e-05", {"min": 1e-05}),
    ("between 2 and 8", {"min": 2.0, "max": 8.0}),
    ("between 1-5", {"min": 1.0, "max": 5.0}),  # a dash between numbers is no minus
    ("between 2", {}),
    ("5 is the level to stay below", {}),  # a bound follows its keyword
    ("below 4 and above 9", {"min": 4.0, "max": 9.0}),
    ("minimum threshold 1, maximum threshold 2", {}),
    ("Minimum threshold 1 only", {}),
    ("Feature 'x' has consistent type 'int'. No type-related issues detected.", {}),
])
def test_thresholds_read_from_texts(text, thresholds):
    assert ThresholdGuardian(pd.DataFrame())._parse_thresholds(text) == thresholds


@pytest.mark.parametrize("feature, text, thresholds", [
    ("above_10", "For feature 'above_10': No outliers detected.", {}),
    ("below_2", outlier_text("below_2", 5, 9), {"min": 5.0, "max": 9.0}),
    ("x2", "Feature \"x2\" should stay between 0 and 1", {"min": 0.0, "max": 1.0}),
])
def test_nothing_is_read_from_the_feature_s_name(feature, text, thresholds):
    assert ThresholdGuardian(pd.DataFrame())._parse_thresholds(text, feature) == thresholds


def test_every_violation_is_reported_in_one_error():
    guardian = ThresholdGuardian(pd.DataFrame({"age": [17, 50, 100], "income": [1.0, 2.0, 3.0]}))
    with pytest.raises(DataValidationError) as raised:
        guardian.apply_recommendations({"age": outlier_text("age", 18, 99), "income": "keep it between 1.5 and 2.5"})
    assert str(raised.value) == ("Data validation failed:\n"
                                 "Feature 'age' has values below the minimum threshold of 18.0.\n"
                                 "Feature 'age' has values above the maximum threshold of 99.0.\n"
                                 "Feature 'income' has values below the minimum threshold of 1.5.\n"
                                 "Feature 'income' has values above the maximum threshold of 2.5.")


@pytest.mark.parametrize("column", [
    [18, 50, 99],
    [np.nan, np.nan, np.nan],
    pd.array([18, None, 99], dtype="Int64"),
])
def test_values_on_a_threshold_or_missing_do_not_violate(column):
    guardian = ThresholdGuardian(pd.DataFrame({"age": column}))
    assert guardian.apply_recommendations({"age": outlier_text("age", 18, 99)}) is None


def test_features_that_are_no_columns_and_texts_without_thresholds_are_skipped():
    guardian = ThresholdGuardian(pd.DataFrame({"age": [1, 500]}))
    assert guardian.apply_recommendations({}) is None
    # "age" breaks 18-99 on both sides, but its text holds no thresholds; "height" and "other" are no columns.
    assert guardian.apply_recommendations({"height": outlier_text("height", 18, 99), "other": 5,
                                           "age": "For feature 'age': No outliers detected."}) is None
    with pytest.raises(DataValidationError, match="Feature 'age' has values below the minimum threshold of 18.0"):
        guardian.apply_recommendations({"height": outlier_text("height", 18, 99), "age": outlier_text("age", 18, 99)})


def test_bad_inputs_fail_with_their_own_errors():
    guardian = ThresholdGuardian(pd.DataFrame({"age": [1, 500], "name": ["a", "b"]}))
    with pytest.raises(AttributeError):
        guardian.apply_recommendations(["For feature 'age': No outliers detected."])
    with pytest.raises(TypeError):
        guardian.apply_recommendations({"age": 5})
    # A column that does not order against a number ends the check: no validation error.
    with pytest.raises(TypeError):
        guardian.apply_recommendations({"age": "below 2", "name": "below 3"})
    with pytest.raises(TypeError):
        BaseDataGuardian(pd.DataFrame())


def test_the_firewall_s_thresholds_for_the_diabetes_table_hold_where_its_test_found_no_outlier(tmp_path):
    # scikit-learn's diabetes table: features age, sex, bmi, bp and s1 to s6, centred and scaled.
    from sklearn.datasets import load_diabetes

    from vexo_lanthor.engine.anomaly_detection.data_firewall import DataFirewall

    data = load_diabetes(as_frame=True).frame
    path = tmp_path / "firewall.yaml"
    path.write_text("tests:\n  - name: IQRTest\ninterpreters:\n  - {name: UnivariateThresholdInterpreter, test: IQRTest}\n"
                    "recommendations:\n  analyze_numerical_outlier_recommendations:\n"
                    "    interpreters: [UnivariateThresholdInterpreter]\n", encoding="utf-8")
    firewall = DataFirewall(data, config_path=str(path))
    result = firewall.run_all_from_config()
    recommendations = result["analyze_numerical_outlier_recommendations"]
    # The violations are exactly the values the IQR test flagged, feature by feature and side by side.
    expected = []
    # The 1/2 column "sex" is left out (every row of its rarer value would be an outlier), and checked for nothing.
    assert "left_out" in result["IQRTest"]["results"]["sex"]
    assert recommendations["sex"].startswith("For feature 'sex': not tested for outliers, left out: it holds two ")
    examined = {feature: found for feature, found in result["IQRTest"]["results"].items() if "left_out" not in found}
    assert list(examined) == [label for label in data.columns if label != "sex"]
    for feature, found in examined.items():
        column = data[feature]
        if (column < found["lower_bound"]).any():
            expected.append(f"Feature '{feature}' has values below the minimum threshold of {found['lower_bound']}.")
        if (column > found["upper_bound"]).any():
            expected.append(f"Feature '{feature}' has values above the maximum threshold of {found['upper_bound']}.")
    assert any(line.startswith("Feature 's1'") for line in expected)
    with pytest.raises(DataValidationError) as raised:
        firewall.create_data_guardian(ThresholdGuardian, recommendations)
    assert str(raised.value).splitlines() == ["Data validation failed:", *expected]
    flagged = {label for found in examined.values() for label in found["outlier_indices"]}
    assert ThresholdGuardian(data.drop(index=list(flagged))).apply_recommendations(recommendations) is None
    # Integer column labels read the same way.
    numbered = data.set_axis(range(data.shape[1]), axis=1)
    texts = {position: text.replace(f"'{name}'", f"'{position}'")
             for position, (name, text) in enumerate(recommendations.items())}
    assert ThresholdGuardian(numbered.drop(index=list(flagged))).apply_recommendations(texts) is None
