"""`DetailedComparisonLogic`: decisions, per chain step and metric, on the chain comparison's differences.

Moments are judged by significance tests run afresh on the two states' data (Welch's t, Bartlett, and
z-tests of skewness and kurtosis); mutual information and the correlation metrics by bounds on absolute
differences; the coefficient of variation and the target correlation by the significance the comparison
computed. Public interface of the package; no other part of the system calls it.
"""

from __future__ import annotations

import contextlib
import gc
import logging
import warnings
from collections.abc import Callable, Iterator, Mapping
from typing import Any, Optional

import numpy as np
import pandas as pd
from scipy.stats import bartlett, kurtosis, norm, skew, ttest_ind

from vexo_lanthor.engine.utils._ordering import plain, sorted_values

logger = logging.getLogger(__name__)

MOMENT_TESTS = ("mean", "var", "skew", "kurt")
# The moment flags that decide a step: a change of variance alone does not.
DECIDING_FLAGS = ("mean_significant", "skew_significant", "kurt_significant")
# Standard errors of the sample skewness and excess kurtosis of a normal sample: sqrt(6/n), sqrt(24/n).
SKEW_SE_FACTOR = 6.0
KURT_SE_FACTOR = 24.0
MINIMUM_VALUES = 2
# The kinds a determinant or average difference must have to be judged: any float, NaN included; an
# integer is not judged.
FLOATS = (float, np.floating)

Details = list[dict[str, Any]]


def _as_table(data: Any) -> pd.DataFrame:
    return data if hasattr(data, "columns") else pd.DataFrame(data)


def _without(table: pd.DataFrame, exclude_col: Optional[str]) -> pd.DataFrame:
    if exclude_col and exclude_col in table.columns:
        return table.drop(columns=[exclude_col])
    return table


def _numeric_columns(table: pd.DataFrame) -> list[Any]:
    return list(table.select_dtypes(include=[np.number]).columns)


def _flag(p_value: float, alpha: float) -> int:
    # NaN compares false: an undefined p-value never flags.
    return 1 if p_value < alpha else 0


def _shape_p_value(difference: float, se: float) -> float:
    """Two-sided normal p-value of `difference / se`; NaN when the z-score is undefined."""
    z = difference / se if se > 0 else np.nan
    return np.nan if np.isnan(z) else float(2.0 * norm.sf(abs(z)))


def _insufficient_row(column: Any) -> dict[str, Any]:
    row: dict[str, Any] = {"feature": column}
    for moment in MOMENT_TESTS:
        row.update({f"{moment}_child": np.nan, f"{moment}_parent": np.nan, f"{moment}_diff": np.nan})
        row.update({f"{moment}_p_value": np.nan, f"{moment}_significant": 0})
    return row


def _moment_row(column: Any, child: np.ndarray, parent: np.ndarray, alpha: float) -> dict[str, Any]:
    """The four tests of one column's child and parent values (float64, missing values removed)."""
    n_c, n_p = len(child), len(parent)
    # Degenerate samples (equal values, too few for a bias correction) give NaN or inf quietly; the
    # rules below pass them through.
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore", RuntimeWarning)
        mean_c, mean_p = float(child.mean()), float(parent.mean())
        mean_p_value = float(ttest_ind(child, parent, equal_var=False, nan_policy="omit").pvalue)
        var_c, var_p = float(child.var(ddof=1)), float(parent.var(ddof=1))
        var_p_value = float(bartlett(child, parent).pvalue)
        skew_c, skew_p = float(skew(child, bias=False)), float(skew(parent, bias=False))
        kurt_c = float(kurtosis(child, fisher=True, bias=False))
        kurt_p = float(kurtosis(parent, fisher=True, bias=False))
    skew_p_value = _shape_p_value(skew_c - skew_p, np.sqrt(SKEW_SE_FACTOR / n_c + SKEW_SE_FACTOR / n_p))
    kurt_p_value = _shape_p_value(kurt_c - kurt_p, np.sqrt(KURT_SE_FACTOR / n_c + KURT_SE_FACTOR / n_p))
    row: dict[str, Any] = {"feature": column}
    for moment, child_value, parent_value, p_value in (
        ("mean", mean_c, mean_p, mean_p_value),
        ("var", var_c, var_p, var_p_value),
        ("skew", skew_c, skew_p, skew_p_value),
        ("kurt", kurt_c, kurt_p, kurt_p_value),
    ):
        row[f"{moment}_child"] = child_value
        row[f"{moment}_parent"] = parent_value
        row[f"{moment}_diff"] = child_value - parent_value
        row[f"{moment}_p_value"] = p_value
        row[f"{moment}_significant"] = _flag(p_value, alpha)
    return row


def _upper_triangle_by_labels(diff_df: pd.DataFrame, threshold: float) -> Details:
    """Cells strictly above the diagonal by position, each read by its row and column label."""
    details: Details = []
    for i in range(diff_df.shape[0]):
        for j in range(i + 1, diff_df.shape[1]):
            row_label, column_label = diff_df.index[i], diff_df.columns[j]
            value = diff_df.loc[row_label, column_label]
            if pd.notna(value) and abs(value) > threshold:
                details.append({"feature_pair": (plain(row_label), plain(column_label)), "corr_diff": plain(value)})
    return details


def _upper_triangle(diff_df: pd.DataFrame, threshold: float) -> Details:
    """`_upper_triangle_by_labels` read at once from the numbers of a table with unique labels.

    With unique row and column labels, the cell read by the labels at positions (i, j) is the cell at
    (i, j); with repeated labels, or cells that are not numbers, the cells are read one by one.
    """
    numeric = all(dtype.kind in "fiu" for dtype in diff_df.dtypes)
    if not (diff_df.index.is_unique and diff_df.columns.is_unique and numeric):
        return _upper_triangle_by_labels(diff_df, threshold)
    values = diff_df.to_numpy(dtype="float64")
    rows, columns = np.triu_indices(n=values.shape[0], k=1, m=values.shape[1])
    cells = values[rows, columns]
    with np.errstate(invalid="ignore"):
        kept = ~np.isnan(cells) & (np.abs(cells) > threshold)
    # Plain Python labels and numbers, converted once per table rather than once per pair.
    row_labels = [plain(label) for label in diff_df.index.tolist()]
    column_labels = [plain(label) for label in diff_df.columns.tolist()]
    with _collector_paused():
        return [
            {"feature_pair": (row_labels[i], column_labels[j]), "corr_diff": value}
            for i, j, value in zip(rows[kept].tolist(), columns[kept].tolist(), cells[kept].tolist())
        ]


@contextlib.contextmanager
def _collector_paused() -> Iterator[None]:
    """Pause the cyclic garbage collector while many records are made.

    Every new dict and tuple counts toward a collection, and the full collections that hundreds of
    thousands of them trigger each walk the whole heap of the process (pandas, scipy, scikit-learn):
    they cost several times the records themselves. Nothing made here forms a cycle.
    """
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was_enabled:
            gc.enable()


def _metadata(state: Any) -> dict[str, Any]:
    metadata: dict[str, Any] = {}
    if hasattr(state, "state_id"):
        metadata["uuid"] = str(state.state_id)
    if hasattr(state, "line_no"):
        metadata["line_no"] = state.line_no
    if hasattr(state, "state_name"):
        metadata["state_name"] = state.state_name
    return metadata


def _state_data(state: Any) -> Any:
    return state.value if hasattr(state, "value") else pd.DataFrame()


class DetailedComparisonLogic:
    """Turns the chain comparison's results into per-step, per-metric decisions."""

    def __init__(self, chain_results: Mapping[str, Mapping[int, Any]]) -> None:
        self.chain_results = chain_results

    def diff_moments_significance(
        self,
        df_child: Any,
        df_parent: Any,
        exclude_col: Optional[str] = "target",
        alpha: float = 0.1,
    ) -> pd.DataFrame:
        """Per column numeric on both sides, in name order: the four moments of child and parent, their
        differences, p-values and 0/1 flags (p strictly below `alpha`).

        A column with fewer than two values on a side gets NaN statistics and 0 flags; no column gives a
        table without columns. Each side's values go to the tests as float64 (scipy's Bartlett test fails
        on integer samples).
        """
        child_table = _without(_as_table(df_child), exclude_col)
        parent_table = _without(_as_table(df_parent), exclude_col)
        parent_numeric = set(_numeric_columns(parent_table))
        numeric_cols = {column for column in _numeric_columns(child_table) if column in parent_numeric}
        results = []
        for column in sorted_values(numeric_cols):
            child_vals = child_table[column].dropna().to_numpy(dtype="float64")
            parent_vals = parent_table[column].dropna().to_numpy(dtype="float64")
            if len(child_vals) < MINIMUM_VALUES or len(parent_vals) < MINIMUM_VALUES:
                results.append(_insufficient_row(column))
            else:
                results.append(_moment_row(column, child_vals, parent_vals, alpha))
        return pd.DataFrame(results)

    def evaluate_moments(self, diff_df: pd.DataFrame) -> tuple[bool, Details]:
        """Rows with a significant mean, skewness or kurtosis, each with its row label under "index"."""
        if diff_df.empty:
            return False, []
        table = diff_df.reset_index()
        flagged = np.zeros(len(table), dtype=bool)
        for flag in DECIDING_FLAGS:
            flagged |= (table[flag] == 1).to_numpy()
        details = table[flagged].to_dict(orient="records")
        return bool(flagged.any()), details

    def evaluate_mi(self, diff_series: pd.Series, threshold: float) -> tuple[bool, Details]:
        """Features whose mutual information changed by more than `threshold` either way."""
        if diff_series.empty:
            return False, []
        details = [
            {"feature": plain(feature), "mi_diff": plain(value)}
            for feature, value in diff_series.items()
            if pd.notna(value) and abs(value) > threshold
        ]
        return bool(details), details

    def evaluate_corr(self, diff_df: pd.DataFrame, threshold: float) -> tuple[bool, Details]:
        """Feature pairs above the diagonal whose correlation changed by more than `threshold` either way."""
        if diff_df.empty:
            return False, []
        details = _upper_triangle(diff_df, threshold)
        return bool(details), details

    def evaluate_cv(self, cv_df: pd.DataFrame) -> tuple[bool, Details]:
        """Rows the coefficient-of-variation test marked significant."""
        if cv_df.empty or "significant_10" not in cv_df.columns:
            return False, []
        return _rows_where(cv_df, cv_df["significant_10"] == 1)

    def evaluate_target_corr(self, df: pd.DataFrame, threshold: float) -> tuple[bool, Details]:
        """Rows whose target-correlation change has a p-value below `threshold`."""
        if df.empty or "p_value" not in df.columns:
            return False, []
        return _rows_where(df, df["p_value"] < threshold)

    def make_decisions(
        self,
        moments_threshold: float = 0.1,
        corr_threshold: float = 0.1,
        mi_threshold: float = 0.05,
        target_corr_threshold: float = 0.05,
    ) -> dict[str, dict[int, dict[str, Any]]]:
        """Chain name to step to {"info": ...} for a chain's last state, else {"decisions": metric to
        decision} with "triggered", "message", "triggered_features", "child_metadata", "parent_metadata"."""

        def moments(_raw: Any, child: Any, parent: Any) -> tuple[bool, Details]:
            table = self.diff_moments_significance(
                _state_data(child), _state_data(parent), exclude_col="target", alpha=moments_threshold
            )
            return self.evaluate_moments(table)

        def bound(key: str) -> Callable[[Any, Any, Any], tuple[bool, Details]]:
            def evaluate(raw: Any, _child: Any, _parent: Any) -> tuple[bool, Details]:
                triggered = bool(abs(raw) > corr_threshold)
                return triggered, [{key: raw}] if triggered else []

            return evaluate

        # Metric key, the kind its raw difference must have, its evaluation and its message.
        metric_table: tuple[tuple[str, Any, Callable[[Any, Any, Any], tuple[bool, Details]], str], ...] = (
            ("moments", pd.DataFrame, moments, "Significant difference in moments"),
            ("mi", pd.Series, lambda raw, *_: self.evaluate_mi(raw, mi_threshold), "Significant difference in MI"),
            (
                "corr",
                pd.DataFrame,
                lambda raw, *_: self.evaluate_corr(raw, corr_threshold),
                "Significant difference in correlation",
            ),
            ("corr_det", FLOATS, bound("corr_det"), "Significant difference in correlation determinant"),
            ("corr_avg", FLOATS, bound("corr_avg"), "Significant average difference in correlation"),
            ("cv", pd.DataFrame, lambda raw, *_: self.evaluate_cv(raw), "Significant difference in CV"),
            (
                "target_corr",
                pd.DataFrame,
                lambda raw, *_: self.evaluate_target_corr(raw, target_corr_threshold),
                "Significant change in target-feature correlation",
            ),
        )

        decisions: dict[str, dict[int, dict[str, Any]]] = {}
        for chain_name, steps in self.chain_results.items():
            decisions[chain_name] = {}
            for step, entry in steps.items():
                if "info" in entry:
                    decisions[chain_name][step] = {"info": entry["info"]}
                    continue
                child, parent = entry.get("child_state"), entry.get("parent_state")
                metric_decisions: dict[str, dict[str, Any]] = {}
                for key, raw in entry.get("diffs", {}).items():
                    triggered, details = False, []
                    message = f"Metric {key} not evaluated"
                    for metric_key, kind, evaluate, triggered_message in metric_table:
                        if metric_key == key and isinstance(raw, kind):
                            triggered, details = evaluate(raw, child, parent)
                            message = triggered_message if triggered else "OK"
                            break
                    metric_decisions[key] = {
                        "triggered": triggered,
                        "message": message,
                        "triggered_features": details,
                        "child_metadata": _metadata(child) if triggered else {},
                        "parent_metadata": _metadata(parent) if triggered else {},
                    }
                decisions[chain_name][step] = {"decisions": metric_decisions}
        return decisions


def _rows_where(table: pd.DataFrame, mask: pd.Series) -> tuple[bool, Details]:
    """The rows under `mask`, in table order, as records of all columns (row labels left out)."""
    details = table[mask.to_numpy(dtype=bool)].to_dict(orient="records")
    return bool(details), details
