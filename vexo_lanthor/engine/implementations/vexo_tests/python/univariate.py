"""`ZScore`: the built-in univariate outlier test, registered as "z_score"."""

from typing import Any

import numpy as np
import pandas as pd
from pandas.api.types import is_numeric_dtype

from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState
from vexo_lanthor.engine.interfaces.vexo_tests.base_test import VexoV2Test
from vexo_lanthor._two_valued import is_two_valued


def _mean_and_std(values: pd.Series) -> tuple[Any, Any]:
    """pandas' mean and sample standard deviation (missing values skipped) of one column.

    A float64 column of two or more values with a finite mean goes straight to numpy: pandas' skipna
    path copies and masks the column a few times over. A finite mean means no NaN (NaN propagates
    through the sum), and without one both compute the same sums in the same order: bit for bit equal.
    """
    if values.dtype == np.float64 and len(values) > 1:
        array = values.to_numpy()
        mean = array.mean()
        if np.isfinite(mean):
            return mean, array.std(ddof=1)
    return values.mean(), values.std()


def _beyond_threshold(values: pd.Series, mean: Any, std: Any, threshold: float) -> np.ndarray:
    """One flag per row: |z| > threshold; a missing z-score (missing value, zero or missing std) is False."""
    if isinstance(values.dtype, np.dtype):
        # On the bare array, in place: a Series operation costs several times the arithmetic.
        # 0/0 gives NaN quietly, as in pandas.
        z_scores = values.to_numpy() - mean
        with np.errstate(divide="ignore", invalid="ignore"):
            z_scores /= std
        # |z| of a complex column is real, so only a real one is overwritten in place.
        magnitude = np.abs(z_scores, out=z_scores) if z_scores.dtype.kind == "f" else np.abs(z_scores)
        return magnitude > threshold
    z_scores = (values - mean) / std
    return (np.abs(z_scores) > threshold).to_numpy(dtype=bool, na_value=False)


class ZScore(VexoV2Test):
    """Z-Score Outlier Detection Test.

    Runs on all relevant (numeric, not two-valued) columns of the data; data points whose z-score lies beyond the
    threshold are outliers.
    """

    name = "z_score"

    def __call__(self, dataset: AbstractDataState, threshold: float = 3.0) -> tuple[Any, pd.DataFrame, pd.DataFrame]:
        """Runs Z-Score outlier detection on numeric columns."""
        data = dataset.dataframe
        relevant_columns = self._get_relevant_columns(data)
        len_df = len(data)
        issues: list[dict[str, Any]] = []
        summaries: list[dict[str, Any]] = []
        for column in relevant_columns:
            values = data[column]
            mean, std = _mean_and_std(values)
            # Selected by position: with repeated index labels a lookup by label would return every row
            # that shares an outlier's label. A missing z-score never exceeds the threshold.
            positions = np.flatnonzero(_beyond_threshold(values, mean, std, threshold))
            count = len(positions)
            if count > 0:
                issues.append(
                    {"name": "z score outlier", "feature": column, "value": values.iloc[positions].tolist()}
                )
            summaries.append(
                {
                    "name": self.name,
                    "metric": None,
                    "measure": None,
                    "features": {column},
                    "segments": set(),
                    "total_issues_tested": len_df,
                    "issues_found": count,
                    "threshold": threshold,
                }
            )
        issues_table = pd.DataFrame(issues) if issues else pd.DataFrame()
        return None, issues_table, pd.DataFrame(summaries)

    def _get_relevant_columns(self, data: pd.DataFrame) -> list[str]:
        """Filters columns with numeric data types; two-valued ones (booleans, 0/1 labels) are left out as
        texts are.

        A two-valued column's z-score only says how rare its rarer value is: every True of an imbalanced
        boolean, every 1 of a 0/1 int64 prediction, would be an "outlier".
        """
        return [column for column in data.columns
                if is_numeric_dtype(data[column]) and not is_two_valued(data[column])]
