"""Stand-ins for the statistical anomaly tests until the detectors modules exist.

`install_stand_ins` puts the modules ``detectors.univariate_tests``, ``detectors.multivariate_tests`` and
``detectors.feature_anomaly_detector`` into ``sys.modules`` and binds the thirteen public test classes on the
``detectors`` package, all through ``monkeypatch`` so the test undoes it. The classes take the tests'
constructor keywords and return results of the tests' shapes, from small pandas computations.
"""

from __future__ import annotations

import sys
import types

import numpy as np
import pandas as pd
from pandas.api.types import is_bool_dtype, is_datetime64_any_dtype, is_numeric_dtype

import vexo_lanthor.engine.anomaly_detection.detectors as detectors_package

DETECTORS = "vexo_lanthor.engine.anomaly_detection.detectors"


def _numeric_columns(data: pd.DataFrame) -> list:
    return [name for name in data.columns if is_numeric_dtype(data[name]) and not is_bool_dtype(data[name])]


def _outside(column: pd.Series, lower, upper) -> dict:
    mask = (column < lower) | (column > upper)
    return {"outlier_indices": list(column.index[mask]), "outlier_values": list(column[mask]),
            "outlier_count": int(mask.sum())}


class ZScoreTest:
    def __init__(self, test_type="anomaly", threshold=3.0):
        self._test_name, self.threshold = "Z-Score", threshold

    def run_test(self, data):
        results = {}
        for name in _numeric_columns(data):
            column = data[name]
            mean, std = column.mean(), column.std()
            z_scores = (column - mean) / std
            mask = z_scores.abs() > self.threshold
            results[name] = {"test": "Z-Score", "mean": mean, "std": std, "threshold": self.threshold,
                             "lower_bound": mean - self.threshold * std, "upper_bound": mean + self.threshold * std,
                             "outlier_indices": list(column.index[mask]), "outlier_values": list(column[mask]),
                             "outlier_count": int(mask.sum()), "z_scores": list(z_scores), "p_values": []}
        return results


class IQRTest:
    def __init__(self, test_type="anomaly"):
        self._test_name = "IQR Test"

    def run_test(self, data):
        results = {}
        for name in _numeric_columns(data):
            column = data[name]
            q1, q3 = column.quantile(0.25), column.quantile(0.75)
            lower, upper = q1 - 1.5 * (q3 - q1), q3 + 1.5 * (q3 - q1)
            results[name] = {"test": "IQR Test", "q1": q1, "q3": q3, "iqr": q3 - q1, "lower_bound": lower,
                             "upper_bound": upper, **_outside(column, lower, upper)}
        return results


class MADTest:
    def __init__(self, test_type="anomaly", threshold=3.0):
        self._test_name, self.threshold = "MAD Test", threshold

    def run_test(self, data):
        results = {}
        for name in _numeric_columns(data):
            column = data[name]
            median = column.median()
            mad = (column - median).abs().median()
            lower, upper = median - self.threshold * mad, median + self.threshold * mad
            results[name] = {"test": "MAD Test", "median": median, "mad": mad, "lower_bound": lower,
                             "upper_bound": upper, **_outside(column, lower, upper)}
        return results


class MedianMADTest:
    def run_test(self, data):
        results = {}
        for name in _numeric_columns(data):
            column = data[name]
            median = column.median()
            mad = 1.4826 * (column - median).abs().median()
            results[name] = {"test": "Median MAD", "test_type": "regularity", "median": median, "mad": mad,
                             "pattern_detected": True, "lower_bound": median - mad, "upper_bound": median + mad,
                             "occurence": 1.0}
        return results


class PositiveValueTest:
    def __init__(self, pattern_threshold=0.95):
        self.pattern_threshold = pattern_threshold

    def run_test(self, data):
        results = {}
        for name in _numeric_columns(data):
            share = float((data[name] > 0).sum() / len(data[name]))
            detected = share >= self.pattern_threshold
            results[name] = {"test": "Positive Value", "test_type": "regularity", "percentage_positive": share,
                             "pattern_detected": detected, "lower_bound": 0 if detected else None,
                             "upper_bound": None, "occurence": share}
        return results


class DateRangeTest:
    def __init__(self, test_type="anomaly", date_range_threshold_years=30):
        self.date_range_threshold_days = date_range_threshold_years * 365

    def run_test(self, data):
        results = {}
        for name in data.columns:
            if not is_datetime64_any_dtype(data[name]):
                continue
            column = data[name]
            median = column.median()
            window = pd.Timedelta(days=self.date_range_threshold_days)
            lower, upper = pd.Timestamp(median) - window, pd.Timestamp(median) + window
            found = _outside(column, lower, upper)
            results[name] = {"test": "Date Range", "median_date": median, "lower_bound": lower, "upper_bound": upper,
                             **found}
        return results


def _type_counts(column: pd.Series) -> pd.Series:
    return column.dropna().map(lambda value: type(value).__name__).value_counts()


class DominantTypeTest:
    def __init__(self, mostly_threshold=0.8):
        self.mostly_threshold = mostly_threshold

    def run_test(self, data):
        results = {}
        for name in data.columns:
            counts = _type_counts(data[name])
            total = int(counts.sum())
            percentage = float(counts.iloc[0] / total * 100) if total else 0.0
            results[name] = {"test": "Dominant Type Test", "test_type": "regularity",
                             "dominant_type": counts.index[0] if total else None,
                             "dominant_type_count": int(counts.iloc[0]) if total else 0,
                             "dominant_type_percentage": percentage, "total_values": total,
                             "pattern_detected": percentage >= self.mostly_threshold * 100, "occurence": percentage}
        return results


class TypeCheckTest:
    def run_test(self, data):
        results = {}
        for name in data.columns:
            counts = _type_counts(data[name])
            total = int(counts.sum())
            results[name] = {"primary_type": counts.index[0] if total else None, "is_mixed_type": len(counts) > 1,
                             "unique_types": list(counts.index),
                             "mixed_percentage": float(100 - counts.iloc[0] / total * 100) if total else 0.0,
                             "inferred_type": pd.api.types.infer_dtype(data[name], skipna=True)}
        return results


class MissingValuesTest:
    def run_test(self, data):
        results = {}
        for name in data.columns:
            missing = int(data[name].isna().sum())
            results[name] = {"test": "Missing Values Test", "test_type": "regularity", "missing_count": missing,
                             "total_count": len(data[name]), "no_missing_values": missing == 0,
                             "pattern_detected": missing == 0, "occurence": 1.0 if missing == 0 else 0.0}
        return results


class CorrelationTest:
    def __init__(self, corr_threshold=0.9, method="spearman"):
        self.corr_threshold, self.method = corr_threshold, method

    def run_test(self, data):
        if self.method not in ("pearson", "spearman"):
            raise ValueError("Invalid method. Choose either 'pearson' or 'spearman'.")
        names = _numeric_columns(data)
        pairs = []
        for position, first in enumerate(names):
            for second in names[position + 1:]:
                value = data[first].corr(data[second], method=self.method)
                pairs.append({"columns": (first, second), "correlation_value": value,
                              "warning": bool(abs(value) > self.corr_threshold)})
        return {"test": "Correlation", "method": self.method, "correlations": pairs}


class IsolationForestTest:
    def __init__(self, contamination="auto", n_estimators=100):
        self.contamination, self.n_estimators = contamination, n_estimators

    def run_test(self, data):
        return {"test": "Isolation Forest", "contamination": self.contamination, "n_estimators": self.n_estimators,
                "outliers": [], "outlier_count": 0, "anomaly_scores": []}


class MahalanobisTest:
    def __init__(self, data, features=None):
        self.data, self.features = data, features if features else data.columns

    def run_test(self):
        return {"mahalanobis": {"outlier_count": 0, "outlier_indices": [], "outlier_values": []}}


def _rows_outside_fences(data: pd.DataFrame, names: list) -> np.ndarray:
    # Rows with a value beyond the 1.5 IQR fences of any numeric column stand in for the method's flags.
    flagged = np.zeros(len(data), dtype=bool)
    for name in names:
        column = data[name]
        q1, q3 = column.quantile(0.25), column.quantile(0.75)
        flagged |= ((column < q1 - 1.5 * (q3 - q1)) | (column > q3 + 1.5 * (q3 - q1))).to_numpy()
    return flagged


class IsolationForestFeatureDetector:
    def __init__(self, isolation_forest_params=None, test_type="IQR", iqr_multiplier=1.5):
        self.isolation_forest_params, self.test_type = isolation_forest_params or {}, test_type

    def run_test(self, data):
        names = _numeric_columns(data)
        flagged = _rows_outside_fences(data, names)
        return {name: {"outlier_count": int(flagged.sum()), "outlier_indices": list(data.index[flagged]),
                       "outlier_values": list(data[name][flagged])} for name in names}


class MahalanobisFeatureDetector:
    def __init__(self, threshold=0.05, test_type="MAD", mad_threshold=3.0):
        self.threshold, self.test_type = threshold, test_type

    def run_test(self, data):
        names = _numeric_columns(data)
        flagged = _rows_outside_fences(data, names)
        positions = list(np.flatnonzero(flagged))
        return {name: {"outlier_count": len(positions), "outlier_indices": positions,
                       "outlier_values": list(data[name].iloc[positions])} for name in names}


MODULES = {
    "univariate_tests": [DateRangeTest, DominantTypeTest, TypeCheckTest, MedianMADTest, ZScoreTest,
                         PositiveValueTest, IQRTest, MADTest, MissingValuesTest],
    "multivariate_tests": [CorrelationTest, IsolationForestTest, MahalanobisTest],
    "feature_anomaly_detector": [IsolationForestFeatureDetector, MahalanobisFeatureDetector],
}
# Bound on the package like the real modules' imports would; MissingValuesTest is not.
PACKAGE_CLASSES = [cls for classes in MODULES.values() for cls in classes if cls is not MissingValuesTest]


def install_stand_ins(monkeypatch) -> dict[str, types.ModuleType]:
    """Put the stand-in modules in place for one test; returns them by short name."""
    modules = {}
    for short, classes in MODULES.items():
        module = types.ModuleType(f"{DETECTORS}.{short}")
        for cls in classes:
            setattr(module, cls.__name__, cls)
        # What a real module imports for its own use is bound there too.
        module.pd, module.DataFrame = pd, pd.DataFrame
        monkeypatch.setitem(sys.modules, module.__name__, module)
        monkeypatch.setattr(detectors_package, short, module, raising=False)
        modules[short] = module
    for cls in PACKAGE_CLASSES:
        monkeypatch.setattr(detectors_package, cls.__name__, cls, raising=False)
    return modules
