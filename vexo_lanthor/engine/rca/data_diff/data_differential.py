"""`DataDifferential`: raw metrics of one table and child-minus-parent differences of two tables.

The chain differential compares every dataset state of a lineage chain with its parent through these
static operations; they are public for users of the package as well. No operation keeps state or
changes the frames it is given.
"""

from __future__ import annotations

import warnings
from typing import Any, Optional, Union

import numpy as np
import pandas as pd
from pandas.api.types import is_numeric_dtype, is_timedelta64_dtype
from scipy.stats import norm
from sklearn.feature_selection import mutual_info_classif, mutual_info_regression

MOMENTS = ("mean", "var", "skew", "kurt")
# The nearest-neighbour estimates of mutual information need more rows than their three neighbours.
MI_MINIMUM_ROWS = 4
# Fisher's z-test needs n - 3 > 0 on both sides.
FISHER_MINIMUM_ROWS = 4
# A perfect correlation computed in floating point can fall a rounding short of 1 (a column against
# itself gives 0.9999999999999999); it is still perfect, and its z-value would be meaningless.
PERFECT_CORRELATION = 1 - 1e-12

DiscreteFeatures = Union[bool, str, list]


def _numeric_labels(df: pd.DataFrame, exclude_col: Optional[str] = None) -> list[Any]:
    """The labels of the numeric columns (pandas' `number` selection), in column order, less `exclude_col`."""
    # Selected on a row-less slice: the dtypes decide, and no data is copied.
    labels = list(df.iloc[:0].select_dtypes(include=[np.number]).columns)
    if exclude_col and exclude_col in labels:
        labels.remove(exclude_col)
    return labels


def _as_numbers(column: pd.Series) -> pd.Series:
    """A duration column as seconds (missing durations NaN); other numeric columns unchanged.

    pandas counts durations as numbers, but turns a missing one into a huge negative number when it
    correlates them.
    """
    if is_timedelta64_dtype(column.dtype):
        return column.dt.total_seconds()
    return column


def _numeric_frame(df: pd.DataFrame, exclude_col: Optional[str] = None) -> pd.DataFrame:
    frame = df[_numeric_labels(df, exclude_col)]
    durations = [label for label, dtype in frame.dtypes.items() if is_timedelta64_dtype(dtype)]
    if durations:
        frame = frame.copy()
        for label in durations:
            frame[label] = _as_numbers(frame[label])
    return frame


def _present_values(column: pd.Series) -> np.ndarray:
    return _as_numbers(column).dropna().to_numpy(dtype="float64")


def _moments_of(values: np.ndarray) -> tuple[float, float, float, float]:
    """Mean, sample variance, and scipy's bias-corrected skewness and Pearson kurtosis.

    The central moments are taken once and the corrections applied as scipy applies them (skewness
    from three values, kurtosis from four), which takes a fraction of the passes of scipy's `skew` and
    `kurtosis` over the values. Equal values have variance 0 and no shape: the rounding of their mean
    would otherwise leave a tiny spread and arbitrary shape statistics.
    """
    count = len(values)
    if count == 0:
        return (np.nan,) * 4
    if count == 1:
        return float(values[0]), np.nan, np.nan, np.nan
    if values.min() == values.max():
        return float(values[0]), 0.0, np.nan, np.nan
    mean = values.mean()
    deviations = values - mean
    squares = deviations * deviations
    m2, m3, m4 = squares.mean(), (squares * deviations).mean(), (squares * squares).mean()
    variance = float(m2 * count / (count - 1))
    # scipy's test for a spread lost in the rounding of the mean.
    if m2 <= (np.finfo(m2.dtype).eps * mean) ** 2:
        return float(mean), variance, np.nan, np.nan
    skewness = m3 / m2**1.5
    if count > 2:
        skewness *= np.sqrt((count - 1.0) * count) / (count - 2.0)
    kurt = m4 / m2**2
    if count > 3:
        kurt = 3.0 + ((count * count - 1.0) * m4 / m2**2 - 3 * (count - 1.0) ** 2) / ((count - 2.0) * (count - 3.0))
    return float(mean), variance, float(skewness), float(kurt)


def _mi_estimator(regression: bool):
    return mutual_info_regression if regression else mutual_info_classif


def _discrete_for_column(discrete_features: DiscreteFeatures, position: int) -> Any:
    """`discrete_features` cut to one column: a flag or "auto" as is, a mask or index list to one flag."""
    if isinstance(discrete_features, (bool, str)):
        return discrete_features
    flags = np.asarray(discrete_features)
    if flags.dtype == bool:
        return np.array([bool(flags[position])])
    return np.array([position in set(flags.tolist())])


def _all_finite(frame: pd.DataFrame) -> bool:
    return bool(np.isfinite(frame.to_numpy(dtype="float64", na_value=np.nan)).all())


def _pearson_matrix(frame: pd.DataFrame) -> pd.DataFrame:
    """pandas' pairwise Pearson matrix; on complete, finite data one product of the whole table.

    With nothing missing every pair uses every row, which numpy's `corrcoef` computes in one matrix
    product, several times faster than pandas' pair-by-pair loop (equal up to rounding; the diagonal
    of a column that varies is 1, as pandas gives it; a constant column correlates to NaN).
    """
    values = frame.to_numpy(dtype="float64", na_value=np.nan)
    if values.shape[0] < 2 or values.shape[1] == 0 or not np.isfinite(values).all():
        return frame.corr()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        matrix = np.corrcoef(values, rowvar=False).reshape(values.shape[1], values.shape[1])
    diagonal = np.diag_indices_from(matrix)
    matrix[diagonal] = np.where(np.isnan(matrix[diagonal]), np.nan, 1.0)
    return pd.DataFrame(matrix, index=frame.columns, columns=frame.columns)


def _difference_over_union(child: pd.DataFrame, parent: pd.DataFrame) -> pd.DataFrame:
    """Child minus parent correlation matrix, both laid over the union of their labels without filling."""
    labels = child.index.union(parent.index)
    return child.reindex(index=labels, columns=labels) - parent.reindex(index=labels, columns=labels)


def _pearson(first: pd.Series, second: pd.Series) -> float:
    """Pearson correlation; NaN, without a warning, when either side is constant."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return first.corr(second)


def _fisher_z(r: float) -> float:
    return 0.5 * np.log((1 + r) / (1 - r))


class DataDifferential:
    """Computes raw metrics and differences between two states (child and parent).
    It includes:
    - Statistical Moments
    - Mutual Information (MI)
    - Correlation-based metrics (matrix differences, determinant, average difference)
    - Coefficient of Variation (CV) difference with significance test
    - Target–Feature Correlation differences using Fisher’s z–test
    """

    @staticmethod
    def calc_moments(df: pd.DataFrame, exclude_col: Optional[str] = None) -> pd.DataFrame:
        """Mean, sample variance, bias-corrected skewness and (Pearson) kurtosis of every numeric column.

        Missing values are dropped column by column; one value gives its mean only, none gives NaN.
        """
        if df.empty:
            return pd.DataFrame()
        rows = [
            (label, *_moments_of(_present_values(df[label])))
            for label in _numeric_labels(df, exclude_col)
        ]
        return pd.DataFrame(rows, columns=["feature", *MOMENTS]).set_index("feature")

    @staticmethod
    def diff_moments(
        df_child: pd.DataFrame, df_parent: pd.DataFrame, exclude_col: Optional[str] = None
    ) -> pd.DataFrame:
        """Child minus parent of each moment, four rows per feature of either side (NaN where one lacks it)."""
        child = DataDifferential.calc_moments(df_child, exclude_col=exclude_col)
        parent = DataDifferential.calc_moments(df_parent, exclude_col=exclude_col)
        rows = []
        for feature in child.index.union(parent.index):
            for moment in MOMENTS:
                child_value = child.at[feature, moment] if feature in child.index else np.nan
                parent_value = parent.at[feature, moment] if feature in parent.index else np.nan
                both = pd.notna(child_value) and pd.notna(parent_value)
                rows.append((feature, moment, child_value - parent_value if both else np.nan))
        table = pd.DataFrame(rows, columns=["feature", "moment", "diff"]).astype({"diff": "float64"})
        return table.set_index(["feature", "moment"])

    @staticmethod
    def calc_mi(
        df: pd.DataFrame, label_col: str = "target", discrete_features: DiscreteFeatures = "auto"
    ) -> pd.Series:
        """Mutual information of every other column with the label column, in column order.

        A numeric label takes the regression estimate, any other one the classification estimate on
        integer codes. Tables the estimator takes as they are (numeric, finite, complete, at least four
        rows, a label that reads as integers when it is not numeric) go to it in one call. Otherwise
        each numeric column is estimated alone on the rows where it and the label are present; a column
        that is not numeric, or has fewer than four such rows, gives NaN, and a label that does not read
        as integers is coded by its distinct values.
        """
        empty = pd.Series(dtype="float64", name="MI")
        if df.empty or label_col not in df.columns:
            return empty
        features = df.drop(columns=[label_col], errors="ignore")
        if features.empty:
            return empty
        label = df[label_col]
        regression = is_numeric_dtype(label)
        estimate = _mi_estimator(regression)
        target: Optional[pd.Series] = label
        if not regression:
            try:
                target = label.astype(int)
            except (TypeError, ValueError):
                target = None
        accepted = (
            target is not None
            and len(df) >= MI_MINIMUM_ROWS
            and all(is_numeric_dtype(dtype) for dtype in features.dtypes)
            and _all_finite(features)
            and _all_finite(target.to_frame())
        )
        if accepted:
            values = estimate(features, target, discrete_features=discrete_features, random_state=0)
            # The estimator answers integer zeros when every estimate is clipped at 0.
            return pd.Series(values, index=features.columns, name="MI", dtype="float64")

        if regression:
            label_values = label.to_numpy(dtype="float64", na_value=np.nan)
            label_present = np.isfinite(label_values)
        elif target is not None:
            label_values, label_present = target.to_numpy(), np.ones(len(target), dtype=bool)
        else:
            label_values, _ = pd.factorize(label)
            label_present = label_values >= 0
        estimates = []
        for position in range(features.shape[1]):
            column = features.iloc[:, position]
            if not is_numeric_dtype(column.dtype):
                estimates.append(np.nan)
                continue
            values = column.to_numpy(dtype="float64", na_value=np.nan)
            rows = label_present & np.isfinite(values)
            if rows.sum() < MI_MINIMUM_ROWS:
                estimates.append(np.nan)
                continue
            estimated = estimate(
                values[rows].reshape(-1, 1),
                label_values[rows],
                discrete_features=_discrete_for_column(discrete_features, position),
                random_state=0,
            )
            estimates.append(float(estimated[0]))
        return pd.Series(estimates, index=features.columns, name="MI", dtype="float64")

    @staticmethod
    def diff_mi(df_child: pd.DataFrame, df_parent: pd.DataFrame, label_col: str = "target") -> pd.Series:
        """Child minus parent mutual information per feature of either side; a side lacking it counts 0."""
        child = DataDifferential.calc_mi(df_child, label_col=label_col).fillna(0)
        parent = DataDifferential.calc_mi(df_parent, label_col=label_col).fillna(0)
        features = child.index.union(parent.index)
        difference = child.reindex(features, fill_value=0) - parent.reindex(features, fill_value=0)
        return difference.astype("float64").rename("mi_diff")

    @staticmethod
    def calc_corr_matrix(df: pd.DataFrame, exclude_col: Optional[str] = None) -> pd.DataFrame:
        """Pairwise Pearson correlation of the numeric columns (each pair over rows where both are present)."""
        if df.empty:
            return pd.DataFrame()
        return _pearson_matrix(_numeric_frame(df, exclude_col))

    @staticmethod
    def diff_corr_matrix(
        df_child: pd.DataFrame, df_parent: pd.DataFrame, exclude_col: Optional[str] = None
    ) -> pd.DataFrame:
        """Child minus parent correlation, both laid over the union of their labels (NaN where one lacks it)."""
        child = DataDifferential.calc_corr_matrix(df_child, exclude_col=exclude_col)
        parent = DataDifferential.calc_corr_matrix(df_parent, exclude_col=exclude_col)
        return _difference_over_union(child, parent)

    @staticmethod
    def calc_corr_det_val(df: pd.DataFrame, exclude_col: Optional[str] = None) -> float:
        """Determinant of the correlation matrix; NaN for an empty one."""
        matrix = DataDifferential.calc_corr_matrix(df, exclude_col=exclude_col)
        if matrix.empty:
            return np.nan
        return float(np.linalg.det(matrix.to_numpy(dtype="float64")))

    @staticmethod
    def diff_corr_det(df_child: pd.DataFrame, df_parent: pd.DataFrame, exclude_col: Optional[str] = None) -> float:
        child = DataDifferential.calc_corr_det_val(df_child, exclude_col=exclude_col)
        parent = DataDifferential.calc_corr_det_val(df_parent, exclude_col=exclude_col)
        return float(abs(child - parent))

    @staticmethod
    def compute_corr_avg_distance(
        df_child: pd.DataFrame, df_parent: pd.DataFrame, exclude_col: Optional[str] = None
    ) -> float:
        """Mean absolute child-minus-parent correlation off the diagonal, over the union of the labels.

        0.0 when either side has fewer than two numeric columns; NaN when any off-diagonal cell is
        undefined on either side (missing values are not skipped).
        """
        child = DataDifferential.calc_corr_matrix(df_child, exclude_col=exclude_col)
        parent = DataDifferential.calc_corr_matrix(df_parent, exclude_col=exclude_col)
        if child.empty or child.shape[0] < 2 or parent.empty or parent.shape[0] < 2:
            return 0.0
        difference = _difference_over_union(child, parent).abs()
        off_diagonal = ~np.eye(len(difference), dtype=bool)
        return float(difference.to_numpy(dtype="float64")[off_diagonal].mean())

    @staticmethod
    def calc_corr_avg_distance(
        df_child: pd.DataFrame, df_parent: pd.DataFrame, exclude_col: Optional[str] = None
    ) -> float:
        return DataDifferential.compute_corr_avg_distance(df_child, df_parent, exclude_col=exclude_col)

    @staticmethod
    def diff_corr_avg_distance(
        df_child: pd.DataFrame, df_parent: pd.DataFrame, exclude_col: Optional[str] = None
    ) -> float:
        return DataDifferential.calc_corr_avg_distance(df_child, df_parent, exclude_col=exclude_col)

    @staticmethod
    def diff_cv(
        df_child: pd.DataFrame, df_parent: pd.DataFrame, exclude_col: Optional[str] = None, alpha: float = 0.1
    ) -> pd.DataFrame:
        """Coefficients of variation of the columns numeric on both sides, and a z-test of their log ratio.

        One row per common numeric column with at least two values on each side, in label order. The
        test applies only when both CVs are positive; otherwise its cells are NaN and the flag 0.
        """
        if df_child.empty or df_parent.empty:
            return pd.DataFrame()
        if exclude_col:
            if exclude_col in df_child.columns:
                df_child = df_child.drop(columns=[exclude_col])
            if exclude_col in df_parent.columns:
                df_parent = df_parent.drop(columns=[exclude_col])
        common = set(_numeric_labels(df_child)) & set(_numeric_labels(df_parent))
        results = []
        for label in sorted(common):
            child_values = _present_values(df_child[label])
            parent_values = _present_values(df_parent[label])
            if len(child_values) < 2 or len(parent_values) < 2:
                continue
            cv_child = _coefficient_of_variation(child_values)
            cv_parent = _coefficient_of_variation(parent_values)
            z_stat = p_value = cv_diff = np.nan
            significant = 0
            if not (np.isnan(cv_child) or np.isnan(cv_parent) or cv_child <= 0 or cv_parent <= 0):
                cv_diff = cv_child - cv_parent
                n_child, n_parent = len(child_values), len(parent_values)
                se = np.sqrt(1 / (2.0 * (n_child - 1)) + 1 / (2.0 * (n_parent - 1)))
                z_stat = (np.log(cv_child) - np.log(cv_parent)) / se
                p_value = 2.0 * norm.sf(abs(z_stat))
                significant = 1 if p_value < alpha else 0
            results.append(
                {
                    "feature": label,
                    "cv_parent": cv_parent,
                    "cv_child": cv_child,
                    "cv_diff": cv_diff,
                    "z_stat": z_stat,
                    "p_value": p_value,
                    "significant_10": significant,
                }
            )
        return pd.DataFrame(results)

    @staticmethod
    def diff_target_corr_fisher(
        df_child: pd.DataFrame, df_parent: pd.DataFrame, target: str = "target"
    ) -> pd.DataFrame:
        """Compute the difference in target–feature correlations between child and parent.
        Applies Fisher’s z–transformation and computes a z_stat and p_value for each feature.

        Features numeric on both sides, in ascending order; a feature with fewer than four complete rows
        on a side, or perfectly correlated with the target on a side, gets no row.
        """
        if target not in df_child.columns or target not in df_parent.columns:
            return pd.DataFrame()
        child_candidates = pd.Index(_numeric_labels(df_child)).difference([target])
        parent_candidates = pd.Index(_numeric_labels(df_parent)).difference([target])
        records = []
        for feature in child_candidates.intersection(parent_candidates):
            child_rows = df_child[[target, feature]].dropna()
            parent_rows = df_parent[[target, feature]].dropna()
            n_child, n_parent = len(child_rows), len(parent_rows)
            if n_child < FISHER_MINIMUM_ROWS or n_parent < FISHER_MINIMUM_ROWS:
                continue
            r_child = _pearson(child_rows[target], child_rows[feature])
            r_parent = _pearson(parent_rows[target], parent_rows[feature])
            if abs(r_child) >= PERFECT_CORRELATION or abs(r_parent) >= PERFECT_CORRELATION:
                continue
            z_diff = _fisher_z(r_child) - _fisher_z(r_parent)
            z_stat = z_diff / np.sqrt(1 / (n_child - 3) + 1 / (n_parent - 3))
            p_value = np.nan if np.isnan(z_stat) else 2.0 * norm.sf(abs(z_stat))
            records.append(
                {
                    "feature": feature,
                    "child_corr": r_child,
                    "parent_corr": r_parent,
                    "z_diff": z_diff,
                    "z_stat": z_stat,
                    "p_value": p_value,
                    "n_child": n_child,
                    "n_parent": n_parent,
                }
            )
        if not records:
            return pd.DataFrame()
        return pd.DataFrame(records).set_index("feature")


def _coefficient_of_variation(values: np.ndarray) -> float:
    """Sample standard deviation over the signed mean; NaN when the mean is 0."""
    mean = values.mean()
    if mean == 0:
        return np.nan
    return float(np.std(values, ddof=1) / mean)
