"""Interpreters that turn the anomaly-detection component's raw output into tests, texts and expectations.

The rule engines (``core.wrapper_classes``) hand their final association rules
to ``RuleInterpreter``, which builds one data-pattern ``EntityTest`` per rule.
The other interpreters read the result dictionaries of the statistical anomaly
tests: the data firewall builds them by class name from its configuration,
calls their ``interpret`` with one test's result and reads their ``results``.
"""

from __future__ import annotations

from abc import ABC
from typing import TYPE_CHECKING, Any, Optional

import pandas as pd
from pandas.api.types import is_numeric_dtype

from vexo_lanthor._missing import is_missing
from vexo_lanthor.engine.anomaly_detection.core.rule_utils import rule_to_logical_expression
from vexo_lanthor.engine.entities.test_config.entity_test import Category, EntityTest
from vexo_lanthor.engine.utils._ordering import plain_nested, sorted_values

if TYPE_CHECKING:  # importing niaarm takes seconds; its types only annotate here
    from niaarm import Feature, Rule

# The interpreter hands at most this many tests back per call.
MAX_RULE_TESTS = 9
_NUMERIC_DTYPES = ("float", "int")
# Assumed by NumericRangeInterpreter for a column whose result states no range.
DEFAULT_NUMERIC_RANGE = (-10, 10)


class BaseDataInterpreter(ABC):
    """Base Interpreter class that other interpreters inherit from.

    Holds the test results an interpreter reads (``results``) and an optional
    reference table (``data``).
    """

    def __init__(self, data: Optional[pd.DataFrame] = None) -> None:
        self.results: dict[str, Any] = {}
        self.data = data


def _category_text(value: Any) -> str:
    # Text categories in double quotes, everything else in its plain text form.
    return f'"{value}"' if isinstance(value, str) else str(value)


def _list_text(values: list) -> str:
    # A list as Python prints one, with each non-text item in its plain text form.
    return "[" + ", ".join(repr(v) if isinstance(v, str) else str(v) for v in values) + "]"


def _unsupported(feature: Feature) -> ValueError:
    return ValueError(f"Unsupported feature type: {feature.dtype}")


def _expectation_config(name: str, parameters: dict[str, Any], description: str, feature_type: list[str],
                        version: str, *, description_after_counts: bool = False) -> dict[str, Any]:
    """An expectation configuration in the test-catalogue shape (a plain dictionary, not validated)."""
    described = {"description": description}
    counts = {"number_of_datasets_required": 1, "number_of_models_required": 0}
    middle = {**counts, **described} if description_after_counts else {**described, **counts}
    return {"name": name, "type": "vexo_v1", "parameters": parameters, **middle, "feature_type": feature_type,
            "category": Category.GREAT_EXPECTATIONS, "version": version, "active": True}


def left_out_reason(result: Any) -> Optional[str]:
    """The reason a test gave for leaving a column out (a spread test and a two-valued column), or None."""
    return result.get("left_out") if isinstance(result, dict) else None


def _count_rows(interpreter: BaseDataInterpreter, data: pd.DataFrame, version: str) -> None:
    # The expectation-building interpreters keep the table's row count, never the table itself.
    interpreter.total_data_points = data.shape[0]
    interpreter.version = version
    interpreter.expectations = []


class RuleInterpreter(BaseDataInterpreter):
    """Rule Interpreter class that converts a list of rules into configurations.

    Each rule becomes a data-pattern test ("pandas_logic_test") whose
    "rule_logic" is the rule's logical expression; a second form turns a rule
    into one conditional expectation per consequent feature.
    """

    def __init__(self, data: Optional[pd.DataFrame] = None, version: str = "2.0.0") -> None:
        super().__init__(data)
        self.version = version

    def interpret(self, rules: list[Rule], min_support: float = 0.1, min_fitness: float = 0.1) -> list[EntityTest]:
        """The data-pattern tests of the rules whose support and fitness reach the floors, at most nine.

        Rules are taken in the given order; a NaN support or fitness never passes.
        """
        tests = [
            self.generate_test_logic_from_rule(rule)
            for rule in rules
            if rule.support >= min_support and rule.fitness >= min_fitness
        ]
        return tests[:MAX_RULE_TESTS]

    def generate_test_logic_from_rule(self, rule: Rule) -> EntityTest:
        """The data-pattern test of ``rule``: it reports the rows that meet the antecedent and miss the consequent."""
        antecedent = self._parse_antecedent_to_pandas_condition(rule.antecedent)
        consequent = self._parse_antecedent_to_pandas_condition(rule.consequent)
        description = (f"When {antecedent}, expect {consequent}. "
                       f"Confidence: {rule.confidence}, Support: {rule.support}.")
        config = {
            "name": "pandas_logic_test",
            "type": "data_pattern",
            "parameters": {"rule_logic": rule_to_logical_expression(rule)},
            "description": description,
            "number_of_datasets_required": 1,
            "number_of_models_required": 0,
            "feature_type": ["categorical", "numerical"],
            "category": Category.DATA_PATTERNS,
            "version": self.version,
            "active": True,
        }
        return EntityTest.model_validate(config)

    def _generate_expectations_from_rule(self, rule: Rule) -> list[EntityTest]:
        """One conditional expectation per consequent feature, under the antecedent as row condition."""
        row_condition = self._parse_antecedent_to_pandas_condition(rule.antecedent)
        return [self._create_conditional_expectation(feature, row_condition, rule) for feature in rule.consequent]

    def _parse_antecedent_to_pandas_condition(self, antecedent: list[Feature]) -> str:
        """The features' conditions joined by " & ": (name in [...]) or (name >= lo & name <= hi)."""
        conditions = []
        for feature in antecedent:
            if feature.dtype == "cat":
                items = ", ".join(_category_text(value) for value in feature.categories or [])
                conditions.append(f"({feature.name} in [{items}])".replace("'", '"'))
            elif feature.dtype in _NUMERIC_DTYPES:
                conditions.append(f"({feature.name} >= {feature.min_val} & {feature.name} <= {feature.max_val})")
            else:
                raise _unsupported(feature)
        return " & ".join(conditions)

    def _create_conditional_expectation(self, consequent_feature: Feature, row_condition: str,
                                        rule: Rule) -> EntityTest:
        """The conditional expectation that ``consequent_feature`` holds wherever ``row_condition`` does."""
        name = consequent_feature.name
        if consequent_feature.dtype == "cat":
            expectation = "expect_column_values_to_be_in_set"
            parameters = {"column": name, "value_set": consequent_feature.categories,
                          "row_condition": row_condition, "condition_parser": "pandas"}
            feature_type = ["categorical"]
            values = _list_text(consequent_feature.categories) + "\n"
        elif consequent_feature.dtype in _NUMERIC_DTYPES:
            expectation = "expect_column_values_to_be_between"
            parameters = {"column": name, "min_value": consequent_feature.min_val,
                          "max_value": consequent_feature.max_val, "strict_min": False, "strict_max": False,
                          "row_condition": row_condition, "condition_parser": "pandas"}
            feature_type = ["numerical"]
            values = f"min-> {consequent_feature.min_val}, max-> {consequent_feature.max_val} \n"
        else:
            raise _unsupported(consequent_feature)
        description = (f"When {row_condition}, expect {name} to satisfy the condition. "
                       f"Condition -> value_set: {values}Confidence: {rule.confidence}, Support: {rule.support}.")
        config = {
            "name": expectation,
            "type": "vexo_v1",
            "parameters": parameters,
            "description": description,
            "number_of_datasets_required": 1,
            "number_of_models_required": 0,
            "feature_type": feature_type,
            "category": Category.GREAT_EXPECTATIONS,
            "version": self.version,
            "active": True,
        }
        return EntityTest.model_validate(config)


class NumericRangeInterpreter(BaseDataInterpreter):
    """DEPRECATED -> To be replaced by UnivariateThresholdInterpreter

    Recommends a ">0" cutoff for columns flagged all-positive and a range filter
    for columns with an explicit range; assumes the range (-10, 10) otherwise.
    """

    def __init__(self) -> None:
        super().__init__()

    def interpret(self, results: dict[str, Any]) -> tuple[list[tuple[bool, str]], dict[str, Any]]:
        """Interprets test results and provides recommendations for columns based on positive values or within specified ranges.

        A column's result counts only when it is a dictionary; "all_positive", when present, decides alone.
        """
        self.results = results
        interpretations: list[tuple[bool, str]] = []
        value_summary: dict[str, Any] = {}
        for column, result in results.items():
            if not isinstance(result, dict) or left_out_reason(result) is not None:
                continue
            if "all_positive" in result:
                flag = result["all_positive"]
                value_summary[column] = {"all_positive": flag}
                if flag:
                    value_summary[column]["recommendation"] = ">0"
                    interpretations.append((True, f"All values in column '{column}' are positive. "
                                                  "Consider using a cutoff threshold of >0."))
                continue
            min_value, max_value = result.get("min_value"), result.get("max_value")
            if min_value is not None and max_value is not None:
                text = (f"Values in column '{column}' are within the range [{min_value}, {max_value}]. "
                        "Consider filtering out values outside this range or setting new bounds if appropriate.")
                value_summary[column] = {"min_value": min_value, "max_value": max_value,
                                         "recommendation": f"[{min_value}, {max_value}]"}
            else:
                low, high = DEFAULT_NUMERIC_RANGE
                text = (f"No 'all_positive' attribute or explicit min/max range found for column '{column}'. "
                        f"Assuming default range of {DEFAULT_NUMERIC_RANGE}. "
                        "Consider validating or setting specific range bounds.")
                value_summary[column] = {"min_value": low, "max_value": high, "recommendation": f"[{low}, {high}]"}
            interpretations.append((True, text))
        return interpretations, value_summary


class UnivariateThresholdInterpreter(BaseDataInterpreter):
    """Univariate Threshold Interpreter for interpreting univariate test results.

    Supports both anomaly detection tests (outlier counts against the table's
    rows) and regularity detection tests (a pattern that holds often enough);
    each understood column gets a decision and a text, and a range expectation
    ("expect_column_values_to_be_between") when its result carries a bound.
    """

    def __init__(self, data: pd.DataFrame, version: str = "2.0.0") -> None:
        _count_rows(self, data, version)

    def interpret(self, results: dict[str, Any], min_outlier_percentage: float = 0.0, mostly_threshold: float = 0.8,
                  return_expectations_only: bool = False) -> Any:
        """Texts and an outlier summary per column, or only the expectations when ``return_expectations_only``.

        An anomaly-type result (the default kind) is read when it carries "outlier_count"; it yields an
        expectation when its outlier percentage reaches ``min_outlier_percentage``. A regularity result
        yields one when its pattern holds with an "occurence" above ``mostly_threshold``.
        """
        self.results = results
        self.expectations = []
        interpretations: list[tuple[bool, str]] = []
        outlier_summary: dict[str, Any] = {}
        for column, result in results.items():
            if not isinstance(result, dict):
                continue
            test_name = result.get("test", "Univariate Test")
            test_type = result.get("test_type", "anomaly")
            if (reason := left_out_reason(result)) is not None:
                # No findings, no expectation: the column is named with the test's reason.
                interpretations.append((False, f"Column '{column}' was left out by {test_name}: {reason}."))
            elif test_type == "anomaly" and "outlier_count" in result:
                outlier_count = result["outlier_count"]
                # A table without rows has no outliers to speak of: 0 %, all of nothing inside the bounds.
                outlier_percentage = (outlier_count / self.total_data_points * 100) if self.total_data_points else 0.0
                mostly = max(1.0 - outlier_percentage / 100, 0.0)
                if outlier_percentage >= min_outlier_percentage:
                    self._keep_expectation(column, result, mostly)
                if outlier_count == 0:
                    interpretations.append((False, f"No outliers detected in column '{column}' using {test_name}."))
                else:
                    interpretations.append((True, f"{outlier_count} outliers detected in column '{column}' using "
                                                  f"{test_name}. This represents {outlier_percentage:.2f}% of the "
                                                  "total data points."))
                outlier_summary[column] = {"outlier_count": outlier_count, "outlier_percentage": outlier_percentage,
                                           "outlier_indices": result.get("outlier_indices", []),
                                           "outlier_values": result.get("outlier_values", [])}
            elif test_type == "regularity":
                if result.get("pattern_detected", False) and result.get("occurence", 0.0) > mostly_threshold:
                    self._keep_expectation(column, result, 1.0)
                    interpretations.append((True, f"Pattern detected in column '{column}' using {test_name}."))
                else:
                    interpretations.append((False, f"No clear pattern detected in column '{column}' using "
                                                   f"{test_name}."))
        return self.expectations if return_expectations_only else (interpretations, outlier_summary)

    def _keep_expectation(self, column: str, result: dict[str, Any], mostly: float) -> None:
        expectation = self._generate_expectation(column, result, mostly)
        if expectation is not None:
            self.expectations.append(expectation)

    def _generate_expectation(self, column: str, result: dict[str, Any], mostly: float) -> dict[str, Any] | None:
        """The range expectation of one column, or None when its result has neither bound."""
        test_name = result.get("test", "Univariate Test")
        lower_bound, upper_bound = result.get("lower_bound"), result.get("upper_bound")
        if lower_bound is None and upper_bound is None:
            return None
        parameters = {"column": column, "min_value": lower_bound, "max_value": upper_bound, "mostly": mostly,
                      "strict_min": False, "strict_max": False}
        description = (f"Expect column '{column}' values to be between {lower_bound} and {upper_bound} "
                       f"based on {test_name}.")
        return _expectation_config("expect_column_values_to_be_between", parameters, description, ["numerical"],
                                   self.version)


class TypeDominanceInterpreter(BaseDataInterpreter):
    """Type Dominance Interpreter for interpreting type dominance test results.

    A column whose most frequent value type reaches the mostly threshold gets
    the expectation "expect_column_values_to_be_in_type_list" for that type.
    """

    def __init__(self, data: pd.DataFrame, version: str = "2.0.0") -> None:
        _count_rows(self, data, version)

    def interpret(self, results: dict[str, Any], mostly_threshold: float = 0.8,
                  return_expectations_only: bool = False) -> Any:
        """Texts and a type summary per column, or only the expectations when ``return_expectations_only``.

        ``mostly_threshold`` is a share (0 to 1); the results' percentages are on the 0 to 100 scale.
        """
        self.results = results
        self.expectations = []
        interpretations: list[tuple[bool, str]] = []
        type_dominance_summary: dict[str, Any] = {}
        for column, result in results.items():
            dominant_type = result.get("dominant_type", None)
            percentage = result.get("dominant_type_percentage", 0)
            if percentage >= mostly_threshold * 100 and dominant_type:
                self.expectations.append(self._generate_type_expectation(column, dominant_type))
                interpretations.append((True, f"Column '{column}' has a dominant type '{dominant_type}', "
                                              f"representing {percentage:.2f}% of the data."))
            else:
                interpretations.append((False, f"Column '{column}' has no dominant type exceeding the mostly "
                                               "threshold."))
            type_dominance_summary[column] = {"dominant_type": dominant_type, "dominant_type_percentage": percentage}
        return self.expectations if return_expectations_only else (interpretations, type_dominance_summary)

    def _generate_type_expectation(self, column: str, dominant_type: str) -> dict[str, Any]:
        """The type-list expectation of one column."""
        description = (f"Expect column '{column}' to contain values of type '{dominant_type}' based on "
                       "Dominant Type Test.")
        return _expectation_config("expect_column_values_to_be_in_type_list",
                                   {"column": column, "type_list": [dominant_type]}, description,
                                   ["categorical", "numerical"], self.version)


class DateRangeInterpreter(BaseDataInterpreter):
    """NOT BEING USED -> need to integrate dates within expectations

    Reports, per date column, the dates outside the window around its median.
    """

    def __init__(self) -> None:
        super().__init__()

    def interpret(self, results: dict) -> tuple[list[tuple[bool, str]], dict[str, Any]]:
        """Interprets date range test results and provides recommendations.

        A column counts when its result is a dictionary with "outlier_values"; its distinct outlier dates
        are listed in order.
        """
        self.results = results
        interpretations: list[tuple[bool, str]] = []
        date_range_summary: dict[str, Any] = {}
        for column, result in results.items():
            if not isinstance(result, dict) or "outlier_values" not in result:
                continue
            outlier_values = result["outlier_values"]
            outlier_count = len(outlier_values)
            unique_outlier_values = sorted_values(set(outlier_values))
            lower_bound, upper_bound = result["lower_bound"], result["upper_bound"]
            date_range_summary[column] = {"outlier_count": outlier_count,
                                          "unique_outlier_values": unique_outlier_values,
                                          "median_date": result["median_date"], "lower_bound": lower_bound,
                                          "upper_bound": upper_bound}
            lower_date, upper_date = lower_bound.date(), upper_bound.date()
            if outlier_count == 0:
                interpretations.append((False, f"No date outliers detected in column '{column}' within the range "
                                               f"of {lower_date} to {upper_date}."))
            else:
                interpretations.append((True, f"{outlier_count} date outliers detected in column '{column}' outside "
                                              f"the range of {lower_date} to {upper_date}. Unique outlier values: "
                                              f"{plain_nested(unique_outlier_values)}. Consider adding a filter to "
                                              "exclude these dates or investigate why these dates are present."))
        return interpretations, date_range_summary


class CorrelationInterpreter:
    """NOT BEING USED -> requires adaptation of great expectations into the config

    Warns about highly correlated feature pairs, with a redundancy hint when
    both are input features and a leakage hint when one is the target.
    """

    def __init__(self) -> None:
        self.results: dict = {}

    def interpret(self, results: dict, target_variable: str | None = None,
                  input_features: list | None = None) -> tuple[list[tuple[bool, str]], dict[str, Any]]:
        """Interprets correlation results and provides warnings and recommendations based on high correlations.

        Only pairs whose "warning" is set are reported, in the order of the results' "correlations".
        """
        self.results = results
        interpretations: list[tuple[bool, str]] = []
        correlation_summary: dict[str, Any] = {"high_correlations": []}
        for entry in results["correlations"]:
            if not entry["warning"]:
                continue
            col1, col2 = entry["columns"]
            correlation_value = entry["correlation_value"]
            text = (f"Warning: High correlation detected between '{col1}' and '{col2}' "
                    f"(Correlation: {correlation_value:.3f}).")
            if input_features and col1 in input_features and col2 in input_features:
                text += (f" Consider removing one of these features ({col1} or {col2}) from the input features "
                         "to avoid redundancy.")
            elif target_variable and target_variable in (col1, col2):
                other = col1 if col2 == target_variable else col2
                text += (f" Check for potential data leakage as '{target_variable}' (target variable) is highly "
                         f"correlated with {other}.")
            interpretations.append((True, text))
            correlation_summary["high_correlations"].append(
                {"features": (col1, col2), "correlation_value": correlation_value, "interpretation": text})
        return interpretations, correlation_summary


class MultivariateFeatureAnomalyInterpreter(BaseDataInterpreter):
    """NOT CURRENTLY BEING USED -> requires further discussion

    Summarises the outliers the feature anomaly detectors report per feature,
    against the table it was made with:
    - unique-value safeguard: a feature whose outliers cover every distinct
      value of its column says nothing and is skipped;
    - extreme-value filtering: a numerical feature keeps only its smallest and
      largest outlier, with the index of each;
    - tuple wrapping: every outlier value becomes a tuple (a list or tuple of
      its elements, or the one value).
    """

    def __init__(self, data: pd.DataFrame) -> None:
        super().__init__(data)
        self.total_data_points = len(data)

    def interpret(self, results: dict[str, Any]) -> tuple[list[str], dict[str, Any]]:
        """Interprets the results of feature anomaly analysis, summarizing outliers.

        Distinct outlier values of a non-numerical feature are listed in order.
        """
        self.results = results
        interpretations: list[str] = []
        feature_analysis_results: dict[str, Any] = {}
        if self.data is None:
            raise ValueError("No data available to interpret.")
        for feature, info in results.items():
            if not isinstance(info, dict) or left_out_reason(info) is not None:
                continue
            outlier_count = info.get("outlier_count", 0)
            outlier_indices = info.get("outlier_indices", [])
            wrapped = [tuple(value) if isinstance(value, (list, tuple)) else (value,)
                       for value in info.get("outlier_values", [])]
            # A flagged row whose value in this feature is missing holds no value of it: it is no
            # distinct outlier value (the column's count of distinct values leaves it out too) and
            # has no place among the extremes.
            present = [position for position, value in enumerate(wrapped)
                       if not (len(value) == 1 and is_missing(value[0]))]
            outlier_values = sorted_values({wrapped[position] for position in present})
            column = self.data[feature]
            if column.nunique() == len(outlier_values):
                continue
            positions = [position for position in present if not is_missing(wrapped[position][0])]
            if is_numeric_dtype(column) and positions:
                firsts = [wrapped[position][0] for position in positions]
                min_outlier, max_outlier = min(firsts), max(firsts)
                outlier_values = [(min_outlier,), (max_outlier,)]
                # Each extreme takes the index of the first raw value that carries it.
                outlier_indices = [outlier_indices[positions[firsts.index(min_outlier)]],
                                   outlier_indices[positions[firsts.index(max_outlier)]]]
            if outlier_count > 0:
                interpretations.append(f"Feature '{feature}' has {outlier_count} outliers. Extreme outlier values: "
                                       f"{plain_nested(outlier_values)}.")
            else:
                interpretations.append(f"No outliers detected for feature '{feature}'.")
            feature_analysis_results[feature] = {"outlier_count": outlier_count, "outlier_values": outlier_values,
                                                 "outlier_indices": outlier_indices}
        return interpretations, feature_analysis_results


class MissingValuesInterpreter(BaseDataInterpreter):
    """Missing Values Interpreter for interpreting missing values test results.

    A column without missing values gets the expectation
    "expect_column_values_to_not_be_null".
    """

    def __init__(self, data: pd.DataFrame, version: str = "2.0.0") -> None:
        _count_rows(self, data, version)

    def interpret(self, results: dict[str, Any], return_expectations_only: bool = False) -> Any:
        """Texts and a missing-value summary per column, or only the expectations when ``return_expectations_only``."""
        self.results = results
        self.expectations = []
        interpretations: list[tuple[bool, str]] = []
        missing_values_summary: dict[str, Any] = {}
        for column, result in results.items():
            no_missing_values = result.get("no_missing_values", False)
            missing_count = result.get("missing_count", 0)
            if no_missing_values:
                self.expectations.append(self._generate_missing_values_expectation(column))
                interpretations.append((True, f"Column '{column}' has no missing values."))
            else:
                interpretations.append((False, f"Column '{column}' has {missing_count} missing values."))
            missing_values_summary[column] = {"missing_count": missing_count, "no_missing_values": no_missing_values}
        return self.expectations if return_expectations_only else (interpretations, missing_values_summary)

    def _generate_missing_values_expectation(self, column: str) -> dict[str, Any]:
        """The not-null expectation of one column."""
        return _expectation_config("expect_column_values_to_not_be_null", {"column": column},
                                   "Expect the column values to not be null.", ["categorical", "numerical"],
                                   self.version, description_after_counts=True)
