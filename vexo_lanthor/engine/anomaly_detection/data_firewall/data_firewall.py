"""`DataFirewall`: runs the anomaly tests and interpreters a YAML configuration names over one table.

The firewall consolidates interpretations and provides recommendations for numerical outliers, type
conformity, correlations, positive values and date ranges; a guardian can enforce the threshold
recommendations on the table (`create_data_guardian`).
"""

from __future__ import annotations

from typing import Any, List

import numpy as np
import pandas as pd
from pandas.api.types import CategoricalDtype, is_numeric_dtype

from vexo_lanthor._missing import is_missing
from vexo_lanthor.core.applicability import refuse_unusable_table
from vexo_lanthor.engine.anomaly_detection.data_firewall.config_parser import (
    ConfigParser,
    recommendation_entries,
    register_firewall_class,
)
from vexo_lanthor.engine.anomaly_detection.data_firewall.data_guardian import BaseDataGuardian
from vexo_lanthor.engine.anomaly_detection.interpreters.interpreters import left_out_reason
from vexo_lanthor.engine.anomaly_detection.interpreters import (
    CorrelationInterpreter,
    DateRangeInterpreter,
    MultivariateFeatureAnomalyInterpreter,
    NumericRangeInterpreter,
    TypeDominanceInterpreter,
    UnivariateThresholdInterpreter,
)
from vexo_lanthor.engine.utils._ordering import plain_nested, set_text

# One-hot encoded columns of a categorical variable carry this prefix.
ONE_HOT_PREFIX = "category_"
# The interpreters whose results hold per-feature outliers, consolidated for the numerical recommendations.
_OUTLIER_INTERPRETERS = (UnivariateThresholdInterpreter, DateRangeInterpreter, MultivariateFeatureAnomalyInterpreter)
# The recommendation methods a configuration can call; the three first take one results dictionary.
_RESULT_TAKING = ("analyze_correlation_results", "analyze_type_recommendations", "analyze_date_results")
RECOMMENDATION_METHODS = (*_RESULT_TAKING, "analyze_numeric_range_recommendations",
                          "analyze_numerical_outlier_recommendations", "consolidate_numerical_interpretations",
                          "analyze_overall_recommendations")


def _has_prefix(name: Any) -> bool:
    # Only a text name can mark a one-hot column.
    return isinstance(name, str) and name.startswith(ONE_HOT_PREFIX)


def _as_list(value: Any) -> list:
    return value if isinstance(value, list) else [value]


def _gathered_results(argument: Any, merge: bool) -> Any:
    """The results a date, type or correlation analysis reads: a dictionary as given, else the interpreters'.

    Merged over the interpreters in order when ``merge``, else those of the last one.
    """
    if isinstance(argument, dict):
        return argument
    results: Any = {}
    for interpreter in _as_list(argument):
        if not hasattr(interpreter, "results"):
            raise AttributeError(f"The provided interpreter '{type(interpreter).__name__}' does not have a "
                                 "'results' attribute.")
        if merge:
            results.update(interpreter.results)
        else:
            results = interpreter.results
    return results


def _first_results(interpreters: list, kind: type) -> Any:
    """The results of the first interpreter of ``kind`` in the list, else an empty dictionary."""
    return next((interpreter.results for interpreter in interpreters if isinstance(interpreter, kind)), {})


def _settings(name: Any, settings: Any) -> list:
    """The interpreter names of one recommendation entry; null settings or names count as none."""
    if settings is None:
        return []
    if not isinstance(settings, dict):
        raise TypeError(f"The settings of recommendation '{name}' must be a mapping, not {type(settings).__name__}")
    names = settings.get("interpreters")
    if names is None:
        return []
    if not isinstance(names, list):
        raise TypeError(f"The 'interpreters' of recommendation '{name}' must be a sequence, "
                        f"not {type(names).__name__}")
    return names


def _bound_text(value: Any) -> str | None:
    """A bound as the guardian reads numbers back: plain decimals with a point, never an exponent."""
    if value is None or isinstance(value, bool):
        return None
    try:
        number = float(value)
    except (TypeError, ValueError):
        return None
    if not np.isfinite(number):
        return None
    return np.format_float_positional(number, trim="0")


def _test_bounds(details: dict[str, Any]) -> tuple[str | None, str | None]:
    return _bound_text(details.get("lower_bound")), _bound_text(details.get("upper_bound"))


class DataFirewall:
    """Runs configured anomaly tests and their interpreters over one table, then the recommendations.

    Consolidates interpretations and provides recommendations for numerical outliers, type conformity,
    correlations, positive values and date ranges. Columns are typed once: numerical features are numeric
    columns except one-hot encoded categorical ones ("category_" prefix); categorical features are pandas
    categorical columns and the one-hot encoded ones.
    """

    def __init__(self, data: pd.DataFrame, target_variable: str | None = None,
                 input_features: list[str] | None = None, config_path: str | None = None) -> None:
        # Every test reads the table column by column, by label.
        refuse_unusable_table(data, "The data firewall", needs_rows=False)
        self.data = data
        self.target_variable = target_variable
        self.input_features = input_features if input_features else list(data.columns)
        self.numerical_features = self._identify_numerical_features(data)
        self.categorical_features = self._identify_categorical_features(data)
        self.config_path = config_path
        self.config_parser = None

    def _identify_numerical_features(self, data: pd.DataFrame) -> list[str]:
        """Numeric columns (booleans included), excluding one-hot encoded categorical features."""
        return [name for name in data.columns if is_numeric_dtype(data[name]) and not _has_prefix(name)]

    def _identify_categorical_features(self, data: pd.DataFrame) -> list[str]:
        """Pandas categorical columns, including one-hot encoded categorical features."""
        return [name for name in data.columns
                if isinstance(data[name].dtype, CategoricalDtype) or _has_prefix(name)]

    def run_all_from_config(self) -> dict[str, Any]:
        """Run every configured test and its interpreter, then every configured recommendation.

        Returns one flat dictionary: per test (by name) its raw "results", "interpretations" and "summary";
        then per recommendation (by method name) what the method returned.
        """
        results_summary: dict[str, Any] = {}
        if self.config_path is None:
            raise ValueError("No config path supplied to interpreter.")
        parser = ConfigParser(self.config_path)
        tests = parser.initialize_tests()
        interpreters = parser.initialize_interpreters(self.data)
        mapping = parser.get_test_interpreter_mapping()

        for test_name, test in tests.items():
            raw = test.run_test(self.data)
            interpreter_name = mapping.get(test_name)
            if not interpreter_name or interpreter_name not in interpreters:
                raise ValueError(f"No interpreter found for test '{test_name}' or interpreter "
                                 f"'{interpreter_name}' is missing in configuration.")
            interpreter = interpreters[interpreter_name]
            output = interpreter.interpret(raw)
            if isinstance(output, tuple) and len(output) == 2:
                interpretations, summary = output
            else:
                interpretations, summary = output, None
            # The raw result replaces whatever interpret kept: the recommendations read it there.
            interpreter.results = raw
            results_summary[test_name] = {"results": raw, "interpretations": interpretations, "summary": summary}

        for name, settings in recommendation_entries(parser.config).items():
            names = _settings(name, settings)
            # Configuration validation admits any attribute of the class; only the recommendation methods run.
            method = getattr(self, name, None) if name in RECOMMENDATION_METHODS else None
            if method is None:
                raise ValueError(f"Recommendation function '{name}' not found in DataFirewall class.")
            chosen = [interpreters[interpreter] for interpreter in names if interpreter in interpreters]
            missing = [interpreter for interpreter in names if interpreter not in interpreters]
            if missing:
                raise ValueError(f"Interpreters {set_text(missing)} not found. Please check your configuration.")
            if name in _RESULT_TAKING:
                results_summary[name] = method(chosen[0].results if chosen else {})
            else:
                results_summary[name] = method(chosen)
        return results_summary

    def _get_relevant_results(self, results_summary: dict[str, Any], interpreter_names: list[str]) -> dict[str, Any]:
        """The entries of ``results_summary`` whose key contains one of the names, in its order."""
        return {key: value for key, value in results_summary.items()
                if any(name in key for name in interpreter_names)}

    def analyze_numeric_range_recommendations(self, numeric_range_interpreters: Any) -> List[str]:
        """Generates recommendations based on numeric range interpretations.

        Each interpreter (a list, or one object) interprets its own ``results`` again; every text is kept.
        """
        texts = []
        for interpreter in _as_list(numeric_range_interpreters):
            interpretations, _summary = interpreter.interpret(interpreter.results)
            texts.extend(interpretation[1] for interpretation in interpretations)
        return texts

    def analyze_numerical_outlier_recommendations(self, outlier_interpreters: Any) -> dict:
        """Analyzes numerical outlier interpretations and provides consolidated recommendations.

        A dictionary is taken as a consolidated summary as it stands; interpreters (a list, or one object)
        are consolidated first. A feature with outliers gets the test's own bounds ("lower_bound" and
        "upper_bound") as its minimum and maximum threshold, in texts that `ThresholdGuardian` reads back:
        a value is an outlier exactly when it lies beyond one of them. Without both bounds (a summary of
        another kind) the smallest and largest outlying value stand in.
        """
        if isinstance(outlier_interpreters, dict):
            summary = outlier_interpreters
        else:
            summary = self.consolidate_numerical_interpretations(_as_list(outlier_interpreters))
        recommendations = {}
        for feature, details in summary.items():
            reason = left_out_reason(details)
            if reason is not None:
                # Stated without a bound: the guardian reads none out of it, so it checks nothing there.
                recommendations[feature] = f"For feature '{feature}': not tested for outliers, left out: {reason}."
                continue
            # A flagged row missing this feature's value states no threshold for it.
            values = [value for value in details.get("outlier_values") or [] if not is_missing(value)]
            if values:
                low, high = _test_bounds(details)
                if low is None or high is None:
                    low, high = min(values), max(values)
                recommendations[feature] = (f"For feature '{feature}': Minimum threshold for outliers: {low}, "
                                            f"Maximum threshold for outliers: {high}.")
            else:
                recommendations[feature] = f"For feature '{feature}': No outliers detected."
        return recommendations

    def analyze_correlation_results(self, correlation_interpreters: Any) -> List[str]:
        """Analyzes correlation results and provides recommendations for high correlations.

        Args:
            correlation_interpreters: Either a single instance of CorrelationInterpreter, a list of such
                instances, or a dictionary containing correlation results. Of several interpreters the last
                one's results are analysed.
        """
        results = _gathered_results(correlation_interpreters, merge=False)
        texts = []
        for pair in results.get("correlations", []):
            first, second = pair["columns"]
            value = pair["correlation_value"]
            if not pair.get("warning", False):
                continue
            texts.append(f"Warning: High correlation detected between '{first}' and '{second}' (Correlation: "
                         f"{value:.3f}). Consider removing one of these features ({first} or {second}) from the "
                         "input features to avoid redundancy.")
        return texts

    def analyze_type_recommendations(self, type_dominance_interpreters: Any) -> dict:
        """Analyzes type dominance results and suggests recommendations for ensuring type conformity.

        Args:
            type_dominance_interpreters: Either a single instance of TypeDominanceInterpreter, a list of such
                instances, or a dictionary containing type dominance results. Several interpreters' results
                are merged, a later one's feature replacing an earlier one's.
        """
        results = _gathered_results(type_dominance_interpreters, merge=True)
        recommendations = {}
        for feature, details in results.items():
            is_mixed = details.get("is_mixed_type", False)
            dominant_type = details.get("dominant_type", None)
            unique_types = details.get("unique_types", [])
            percentage = details.get("dominant_type_percentage", 0)
            if is_mixed and percentage > 70:
                text = (f"Feature '{feature}' has a dominant type '{dominant_type}' appearing in {percentage:.2f}% "
                        f"of the data. Consider adding a type conformity test to ensure all values in '{feature}' "
                        f"match the '{dominant_type}' type.")
            elif is_mixed:
                text = (f"Feature '{feature}' has mixed types: {plain_nested(unique_types)}. The data types are "
                        f"fairly balanced, consider treating '{feature}' as a categorical variable.")
            else:
                text = f"Feature '{feature}' has consistent type '{dominant_type}'. No type-related issues detected."
            recommendations[feature] = text
        return recommendations

    def analyze_date_results(self, date_range_interpreters: Any) -> List[str]:
        """Analyzes date range results and provides recommendations.

        Args:
            date_range_interpreters: Either a single instance of DateRangeInterpreter, a list of such
                instances, or a dictionary containing date range results. Several interpreters' results are
                merged, a later one's column replacing an earlier one's.
        """
        results = _gathered_results(date_range_interpreters, merge=True)
        texts = []
        for column, details in results.items():
            count = details.get("outlier_count", 0)
            if not count > 0:
                continue
            lower, upper = details["lower_bound"], details["upper_bound"]
            texts.append(f"Warning: {count} outliers detected in '{column}'. Dates should be between "
                         f"{lower.date()} and {upper.date()}.")
        return texts

    def consolidate_numerical_interpretations(self, interpreters: List[Any]) -> dict:
        """Consolidates numerical interpretations from specified interpreters.

        Per feature, the first reporter's entry (copied) with the outlier counts of all reporters added up;
        only numerical features are kept. A feature a test left out (see `left_out_reason`) keeps that entry
        only when no reporter examined it.
        """
        consolidated: dict[Any, Any] = {}
        for interpreter in interpreters:
            if not isinstance(interpreter, _OUTLIER_INTERPRETERS) or not hasattr(interpreter, "results"):
                continue
            for feature, details in interpreter.results.items():
                held = consolidated.get(feature)
                if held is None or (left_out_reason(held) is not None and left_out_reason(details) is None):
                    # Replacing a left-out entry keeps the feature's place.
                    consolidated[feature] = details.copy()
                elif left_out_reason(details) is None:
                    consolidated[feature]["outlier_count"] = (consolidated[feature]["outlier_count"]
                                                              + details.get("outlier_count", 0))
        return {feature: details for feature, details in consolidated.items() if feature in self.numerical_features}

    def analyze_overall_recommendations(self, interpreters: List[Any]) -> List[str]:
        """All five analyses' texts in one list: numerical outliers, correlations, types, dates, numeric ranges.

        Each analysis after the first reads the first interpreter of its kind in the list.
        """
        numerical_recommendations = self.analyze_numerical_outlier_recommendations(interpreters)
        correlation_recommendations = self.analyze_correlation_results(
            _first_results(interpreters, CorrelationInterpreter))
        type_recommendations = self.analyze_type_recommendations(_first_results(interpreters, TypeDominanceInterpreter))
        date_recommendations = self.analyze_date_results(_first_results(interpreters, DateRangeInterpreter))
        numeric_range_recommendations: list[str] = []
        numeric_range = next((item for item in interpreters if isinstance(item, NumericRangeInterpreter)), None)
        if numeric_range is not None:
            numeric_range_recommendations = self.analyze_numeric_range_recommendations(numeric_range)
        return [*numerical_recommendations.values(), *correlation_recommendations, *type_recommendations.values(),
                *date_recommendations, *numeric_range_recommendations]

    def create_data_guardian(self, guardian_class: type, recommendations: dict[str, Any]) -> BaseDataGuardian:
        """A guardian of ``guardian_class`` on this table, after it has applied ``recommendations``."""
        guardian = guardian_class(self.data)
        guardian.apply_recommendations(recommendations)
        return guardian


# The configurations' recommendations name methods of this class.
register_firewall_class(DataFirewall)
