"""Feature anomaly detectors: one multivariate method over all numeric columns, reported per column.

`IsolationForestFeatureDetector` flags rows with an isolation forest, `MahalanobisFeatureDetector` rows
whose Mahalanobis distance from the column means exceeds a threshold. Each result maps every numeric
column to the flagged rows ("outlier_indices": index labels for the forest, row positions for the
distance) and that column's values in them. The data firewall's feature-anomaly interpreter reads them.
"""

from __future__ import annotations

from typing import Any, Optional

import numpy as np
import pandas as pd
from sklearn.ensemble import IsolationForest

from vexo_lanthor._missing import missing_mask
from vexo_lanthor.core.applicability import warn_not_applicable


def _numeric_block(data: pd.DataFrame, detector: str) -> pd.DataFrame:
    """Integer and floating-point columns (booleans, text, dates and categories left out), rows as given.

    pandas counts durations among the numbers; the detectors cannot take them: each such column is
    not applicable, with one warning naming it.
    """
    numeric = data.select_dtypes(include=[np.number])
    durations = [position for position, dtype in enumerate(numeric.dtypes) if dtype.kind == "m"]
    for position in durations:
        warn_not_applicable("Feature anomaly detector", detector, numeric.columns[position],
                            f"a column of {numeric.dtypes.iloc[position]} is not a column of numbers")
    if durations:
        numeric = numeric.iloc[:, [p for p in range(numeric.shape[1]) if p not in set(durations)]]
    return numeric


def _float_values(numeric: pd.DataFrame) -> np.ndarray:
    """The block as float64, a nullable column's NA as NaN."""
    return numeric.to_numpy(dtype=np.float64, na_value=np.nan)


def _per_feature(numeric: pd.DataFrame, flagged: np.ndarray, indices: list) -> dict[Any, dict[str, Any]]:
    """Every numeric column's values in the flagged rows, beside the flagged rows' indices.

    A missing value is reported as NaN, whatever the column's dtype: a nullable column's NA can
    be neither ordered nor written to JSON by the readers of these results.
    """
    results = {}
    for position, label in enumerate(numeric.columns):
        column = numeric.iloc[:, position][flagged]
        missing = missing_mask(column)
        values = column.tolist()
        if missing.any():
            values = [np.nan if gap else value for value, gap in zip(values, missing)]
        results[label] = {"outlier_count": len(values), "outlier_indices": list(indices), "outlier_values": values}
    return results


class IsolationForestFeatureDetector:
    """Rows an isolation forest (fitted on all numeric columns together) predicts as outliers."""

    def __init__(self, isolation_forest_params: Optional[dict[str, Any]] = None, test_type: str = "IQR",
                 iqr_multiplier: float = 1.5) -> None:
        self.isolation_forest_params = {"contamination": 0.1} if isolation_forest_params is None \
            else isolation_forest_params
        self.test_type = test_type
        self.iqr_multiplier = iqr_multiplier

    def run_test(self, data: pd.DataFrame) -> dict[Any, dict[str, Any]]:
        numeric = _numeric_block(data, type(self).__name__)
        if numeric.empty:
            return {}
        # Unseeded unless the parameters carry random_state: repeated runs may flag other rows.
        forest = IsolationForest(**self.isolation_forest_params)
        values = _float_values(numeric)
        forest.fit(values)
        flagged = forest.predict(values) == -1
        return _per_feature(numeric, flagged, numeric.index[flagged].tolist())


class MahalanobisFeatureDetector:
    """Rows whose Mahalanobis distance (not its square) from the column means is above `threshold`.

    The means and the covariance come from the rows whose numeric values are all present and finite;
    the other rows are not judged (their distance is NaN, so they are never flagged), and they do not
    change how the complete rows are judged. Fewer than two complete rows, or a covariance that cannot
    be inverted, give an empty dictionary.
    """

    def __init__(self, threshold: float = 0.05, test_type: str = "MAD", mad_threshold: float = 3.0) -> None:
        self.threshold = threshold
        self.test_type = test_type
        self.mad_threshold = mad_threshold

    def _validate_numeric_features(self, data: pd.DataFrame) -> pd.DataFrame:
        return _numeric_block(data, type(self).__name__)

    def _compute_mahalanobis_distance(self, data: pd.DataFrame, mean_vals: pd.Series,
                                      inv_cov_matrix: np.ndarray) -> np.ndarray:
        """One distance per row of `data`, in one matrix product and one row-wise contraction."""
        diff = (data - mean_vals).to_numpy(dtype=float, na_value=np.nan)
        left_term = np.dot(diff, inv_cov_matrix)
        return np.sqrt(np.einsum("ij,ij->i", left_term, diff))

    def run_test(self, data: pd.DataFrame) -> dict[Any, dict[str, Any]]:
        numeric = self._validate_numeric_features(data)
        if numeric.empty:
            return {}
        values = numeric.to_numpy(dtype=float, na_value=np.nan)
        complete = np.isfinite(values).all(axis=1)
        if complete.sum() < 2:
            return {}
        mean_vals = numeric[complete].mean(axis=0)
        covariance = np.cov(values[complete], rowvar=False)
        try:
            # A single column gives a scalar covariance, which the inversion refuses too.
            inverse = np.linalg.inv(covariance)
        except np.linalg.LinAlgError:
            return {}
        distances = self._compute_mahalanobis_distance(numeric, mean_vals, inverse)
        distances[~complete] = np.nan
        flagged = distances > self.threshold
        return _per_feature(numeric, flagged, np.where(flagged)[0].tolist())
