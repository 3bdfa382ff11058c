"""Multivariate anomaly tests: the numeric columns of a DataFrame together.

`CorrelationTest` reports the Pearson or Spearman coefficient of every pair of numeric columns (over the
rows where both hold a value) and warns on the strong ones; `MahalanobisTest` flags the rows farthest from
a robust centre; `IsolationForestTest` flags the rows an isolation forest isolates early and scores every
row. The data firewall builds them by
class name and reads their results with its correlation and feature-anomaly interpreters.
"""

from __future__ import annotations

from typing import Any, Optional

import numpy as np
import pandas as pd
from pandas.api.types import is_numeric_dtype
from scipy.stats import pearsonr, rankdata, spearmanr
from sklearn.covariance import MinCovDet
from sklearn.ensemble import IsolationForest

from vexo_lanthor._missing import missing_mask
from vexo_lanthor.core.algorithms._plain_values import plain_column
from vexo_lanthor.engine.anomaly_detection.core.base_test import BaseTest

METHODS = ("pearson", "spearman")
# Coefficients this close to the threshold are taken from scipy itself, so every warning is scipy's.
_THRESHOLD_MARGIN = 1e-9
# Integers beyond this lose precision as floats (scipy compares them as floats).
_EXACT_INTEGERS = 2**53


def _matrix_column(column: pd.Series, method: str) -> Optional[np.ndarray]:
    """The column as the shared matrix takes it (ranked for Spearman), or None when scipy must answer.

    The matrix takes complete, finite, non-constant numpy columns of at least three rows whose
    coefficient scipy computes in double precision from the same numbers: Pearson promotes integers and
    booleans to float64 but works in the precision of smaller floats; Spearman ranks whatever it gets.
    """
    dtype = column.dtype
    if not isinstance(dtype, np.dtype) or dtype.kind not in "biuf" or len(column) < 3:
        return None
    if method == "pearson" and dtype.kind == "f" and dtype != np.float64:
        return None
    values = column.to_numpy()
    if dtype.kind in "iu" and (values.max() > _EXACT_INTEGERS or values.min() < -_EXACT_INTEGERS):
        return None
    numbers = values.astype(np.float64)
    if not np.isfinite(numbers).all() or (numbers == numbers[0]).all():
        return None
    if method == "spearman":
        return rankdata(numbers)
    centred = numbers - numbers.mean()
    # scipy warns of a nearly constant column, whose coefficient may be inaccurate: it answers for those.
    if np.sqrt(np.einsum("i,i->", centred, centred)) < np.finfo(np.float64).eps ** 0.75 * abs(numbers.mean()):
        return None
    return numbers


def _correlation_matrix(columns: list[np.ndarray]) -> np.ndarray:
    """Pearson coefficients of every pair of columns from one product of the standardised columns."""
    block = np.column_stack(columns)
    block -= block.mean(axis=0)
    # Scaled by the largest deviation first, as scipy does, so no square overflows.
    block /= np.abs(block).max(axis=0)
    block /= np.linalg.norm(block, axis=0)
    return np.clip(block.T @ block, -1.0, 1.0)


class CorrelationTest(BaseTest):
    """The correlation coefficient of every pair of numeric columns; a warning when it exceeds
    `corr_threshold` in absolute value."""

    def __init__(self, corr_threshold: float = 0.9, method: str = "spearman") -> None:
        self.corr_threshold = corr_threshold
        self.method = method

    def get_relevant_columns(self, data: pd.DataFrame) -> list:
        return [label for label in data.columns if is_numeric_dtype(data[label])]

    def run_test(self, data: pd.DataFrame) -> dict[str, Any]:
        columns = self.get_relevant_columns(data)
        results: dict[str, Any] = {"test": "Correlation", "method": self.method, "correlations": []}
        if self.method not in METHODS:
            raise ValueError("Invalid method. Choose either 'pearson' or 'spearman'.")
        correlate = pearsonr if self.method == "pearson" else spearmanr

        # Nullable columns are read as their plain counterparts (NA as NaN), as a column with gaps is.
        plain = {label: pd.Series(plain_column(data[label]), index=data.index) for label in columns}
        gaps = {label: missing_mask(data[label]) for label in columns}

        def library(first: Any, second: Any) -> Any:
            missing = gaps[first] | gaps[second]
            if not missing.any():
                return correlate(plain[first], plain[second])[0]
            # Pairwise complete observations, as pandas' corr takes them: one gap must not make every
            # coefficient of its column NaN. Fewer than two complete pairs have no coefficient.
            complete = ~missing
            if complete.sum() < 2:
                return np.float64(np.nan)
            return correlate(plain[first][complete], plain[second][complete])[0]

        # Columns are read (and ranked) once; the pairs of matrix columns come from one product.
        prepared = [_matrix_column(plain[label], self.method) for label in columns]
        in_matrix = [position for position, values in enumerate(prepared) if values is not None]
        slot = {position: k for k, position in enumerate(in_matrix)}
        matrix = _correlation_matrix([prepared[p] for p in in_matrix]) if len(in_matrix) > 1 else None

        for i in range(len(columns)):
            for j in range(i + 1, len(columns)):
                first, second = columns[i], columns[j]
                if i in slot and j in slot:
                    coefficient = np.float64(matrix[slot[i], slot[j]])
                    if abs(abs(coefficient) - self.corr_threshold) <= _THRESHOLD_MARGIN:
                        coefficient = library(first, second)
                else:
                    coefficient = library(first, second)
                results["correlations"].append({"columns": (first, second), "correlation_value": coefficient,
                                                "warning": abs(coefficient) > self.corr_threshold})
        return results


class MahalanobisTest:
    """The rows whose robust squared Mahalanobis distance lies above the 97.5th percentile of all rows'.

    Bound to its frame: `run_test` takes no data and reads `data` as it is at each run. Any error of a
    run (a missing feature, values that are not numbers, too few rows) gives an empty dictionary.
    """

    def __init__(self, data: pd.DataFrame, features: Optional[list] = None) -> None:
        self.data = data
        # None or an empty list means every column, as the frame has them now.
        self.features = features if features is not None and len(features) > 0 else data.columns

    def run_test(self) -> dict[str, Any]:
        try:
            values = self.data[self.features].values
            estimator = MinCovDet()
            estimator.fit(values)
            distances = estimator.mahalanobis(values)
            threshold = np.percentile(distances, 97.5)
            outliers = np.where(distances > threshold)[0]
            rows = [self.data.iloc[position][self.features].tolist() for position in outliers]
            return {"mahalanobis": {"outlier_count": len(outliers), "outlier_indices": list(outliers),
                                    "outlier_values": rows}}
        except Exception:
            return {}


class IsolationForestTest(BaseTest):
    """The rows an isolation forest predicts as outliers, with every row's decision-function score."""

    def __init__(self, contamination: Any = "auto", n_estimators: int = 100) -> None:
        self.contamination = contamination
        self.n_estimators = n_estimators

    def get_relevant_columns(self, data: pd.DataFrame) -> list:
        return [label for label in data.columns if is_numeric_dtype(data[label])]

    def run_test(self, data: pd.DataFrame) -> dict[str, Any]:
        columns = self.get_relevant_columns(data)
        # NA of nullable columns as NaN, which the forest takes as a missing value.
        values = np.column_stack([plain_column(data[label]).astype(np.float64) for label in columns]) \
            if columns else np.empty((len(data), 0))
        forest = IsolationForest(n_estimators=self.n_estimators, contamination=self.contamination)
        forest.fit(values)
        predicted = forest.predict(values)
        outliers = data.index[predicted == -1].tolist()
        return {"test": "Isolation Forest", "contamination": self.contamination, "n_estimators": self.n_estimators,
                "outliers": outliers, "outlier_count": len(outliers),
                "anomaly_scores": forest.decision_function(values).tolist()}
