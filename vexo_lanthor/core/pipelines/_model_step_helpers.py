"""Arithmetic and array handling shared by the model, metric, repair and KPI steps.

The two metric steps share the table of which results a metric gets, the two KPI
steps share the mislabelling figures, and the binning and resampling steps share
the column-by-column conversion of a feature table.
"""

from __future__ import annotations

import math
from typing import Any, Callable, Iterable, NamedTuple

import numpy as np
import pandas as pd

from vexo_lanthor.core.applicability import group_rows, shared_group_rows, values_reason, warn_not_applicable
from vexo_lanthor.core.metrics.metrics import metric_diff, metric_protected
from vexo_lanthor._ordering import plain


class MetricResults(NamedTuple):
    """Which of the three results a metric gets: over all rows, per group, group difference."""

    overall: bool
    groups: bool
    difference: bool


# Metrics not named here get all three results.
_METRIC_RESULTS = {
    # Defined by comparing the groups: no value over all rows.
    "equal_opportunity": MetricResults(overall=False, groups=True, difference=True),
    "equal_odds_tpr": MetricResults(overall=False, groups=True, difference=True),
    "equal_odds_tnr": MetricResults(overall=False, groups=True, difference=True),
    # Accuracy figures: their gap between groups is not a fairness measure of its own.
    "accuracy": MetricResults(overall=True, groups=True, difference=False),
    "true_pos_rate": MetricResults(overall=True, groups=True, difference=False),
    "true_neg_rate": MetricResults(overall=True, groups=True, difference=False),
    # Compares each row with its counterfactual twin, which needs every row at once.
    "individual_fairness_cf": MetricResults(overall=True, groups=False, difference=False),
}
_ALL_RESULTS = MetricResults(overall=True, groups=True, difference=True)


def metric_results(metric: Callable) -> MetricResults:
    return _METRIC_RESULTS.get(metric.__name__, _ALL_RESULTS)


def measure_metrics(metrics: Iterable[Callable], arguments: Callable[[], dict], *,
                    difference_before_groups: bool) -> tuple[list, list, list]:
    """Overall records, group results and group differences of ``metrics``, each list in metric order.

    ``arguments`` is called afresh for every metric call, so the bias fields it
    reads are read anew each time.  The call order of the group and difference
    functions follows ``difference_before_groups``.
    """
    overall, groups, differences = [], [], []
    # Each group's rows are found once for all the metrics.
    with shared_group_rows():
        for metric in metrics:
            wanted = metric_results(metric)
            if wanted.overall:
                overall.append(metric(**arguments()))
            calls = [(wanted.groups, metric_protected, groups), (wanted.difference, metric_diff, differences)]
            if difference_before_groups:
                calls.reverse()
            for asked, function, results in calls:
                if asked:
                    results.append(function(metric=metric, **arguments()))
    return overall, groups, differences


def distinct_tags(tags: Iterable[str]) -> list[str]:
    """Each tag once, in the order of first appearance."""
    return list(dict.fromkeys(tags))


def _share(count: int, total: int) -> float:
    # Multiplying first keeps 100 * 1 / 3 at 33.333333333333336, as the figures are reported.
    return 100 * count / total if total != 0 else math.nan


def mislabelling_kpis(predictions: Any, target: Any, protected: Any, bias_params: Any, log) -> dict[str, Any]:
    """The false-negative percentages of both groups and the excess of the unprivileged group.

    A row is an actual positive when its target is the positive outcome label,
    mislabelled when it is also predicted with the negative outcome label.  All
    inputs are compared as arrays, by position: the row labels of a target
    Series need not match those of the protected values.  A group without actual
    positives has no percentage (NaN, with a warning naming the group), and
    every figure built on it is NaN too.  Negative excess figures count as 0.
    """
    positive, negative = bias_params.positive_outcome_label, bias_params.negative_outcome_label
    predicted_negative = np.asarray(predictions) == negative
    actual_positive = np.asarray(target) == positive
    protected = np.asarray(protected)
    privileged = group_rows(protected, bias_params.privileged)
    unprivileged = group_rows(protected, bias_params.unprivileged)
    missed = predicted_negative & actual_positive

    mislabeled_privileged_fn = int(np.count_nonzero(missed & privileged))
    actual_positive_privileged = int(np.count_nonzero(actual_positive & privileged))
    mislabeled_unprivileged_fn = int(np.count_nonzero(missed & unprivileged))
    actual_positive_unprivileged = int(np.count_nonzero(actual_positive & unprivileged))
    for group, total in (("privileged", actual_positive_privileged), ("unprivileged", actual_positive_unprivileged)):
        if total == 0:
            log.warning(f"The {group} group has no actual positives in the validation split: "
                        f"its false-negative percentage and the figures built on it are NaN")

    percentage_fn_privileged = _share(mislabeled_privileged_fn, actual_positive_privileged)
    percentage_fn_unprivileged = _share(mislabeled_unprivileged_fn, actual_positive_unprivileged)
    diff_priv_unpriv_due_mislabel = percentage_fn_unprivileged - percentage_fn_privileged
    # The factor is the group's false negatives, not its actual positives.
    nr_customers_mislabeled_due_bias = (mislabeled_unprivileged_fn * diff_priv_unpriv_due_mislabel) / 100
    additional_good_customers_potential_gain = _share(nr_customers_mislabeled_due_bias,
                                                      actual_positive_unprivileged)
    figures = {
        "percentage_fn_privileged": percentage_fn_privileged,
        "percentage_fn_unprivileged": percentage_fn_unprivileged,
        "diff_priv_unpriv_due_mislabel": diff_priv_unpriv_due_mislabel,
        "nr_customers_mislabeled_due_bias": nr_customers_mislabeled_due_bias,
        "additional_good_customers_potential_gain": additional_good_customers_potential_gain,
    }
    # Only after all figures exist: the gain is computed from the unreplaced count.
    # NaN and a negative zero are not below 0 and stay.
    for name in ("diff_priv_unpriv_due_mislabel", "nr_customers_mislabeled_due_bias",
                 "additional_good_customers_potential_gain"):
        if figures[name] < 0:
            figures[name] = 0
    return figures


IMPROVEMENTS = (
    ("decrease_in_diff_priv_unpriv_due_mislabel", "diff_priv_unpriv_due_mislabel"),
    ("decrease_in_nr_customers_mislabeled_due_bias", "nr_customers_mislabeled_due_bias"),
    ("percentage_capture_additional_good_customers", "additional_good_customers_potential_gain"),
)
BASELINE_KPIS = tuple(figure for _, figure in IMPROVEMENTS)


def improvement(value: Any, baseline: Any) -> Any:
    """Relative decrease of ``value`` against ``baseline`` in percent; the integer 0 for a zero baseline.

    A NaN on either side gives NaN (a NaN baseline is not equal to 0).
    """
    if baseline != 0:
        return 100 * (baseline - value) / baseline
    return 0


def feature_array(frame: pd.DataFrame) -> np.ndarray:
    """The feature table as one two-dimensional array, its columns converted one by one.

    An all-numeric table becomes float64 without the object array that
    ``DataFrame.to_numpy`` builds for mixed column types; a table with any other
    column keeps that whole-table conversion.
    """
    if all(dtype.kind in "biuf" for dtype in frame.dtypes):
        return float_table(frame, "resample")
    return frame.to_numpy()


def float_table(frame: pd.DataFrame, purpose: str) -> np.ndarray:
    """Every column of ``frame`` as float64, missing values as NaN; a failing column is named.

    ``purpose`` is the verb of the error message ("Cannot bin feature 'x': ...").
    """
    table = np.empty((len(frame), frame.shape[1]), dtype=np.float64)
    for position in range(frame.shape[1]):
        table[:, position] = float_column(frame, position, purpose)
    return table


def float_column(frame: pd.DataFrame, position: int, purpose: str) -> np.ndarray:
    """Column ``position`` of ``frame`` as float64 (a view where it already is), missing values as NaN."""
    column = frame.iloc[:, position]
    try:
        if isinstance(column.dtype, np.dtype) and column.dtype.kind in "biuf":
            return column.to_numpy().astype(np.float64, copy=False)
        return column.to_numpy(dtype=np.float64, na_value=np.nan)
    except (TypeError, ValueError) as error:
        raise ValueError(f"Cannot {purpose} feature {plain(frame.columns[position])!r}: {error}") from error


# The largest magnitude a scikit-learn tree takes: it reads its features as float32.
_MODEL_FLOAT_LIMIT = float(np.finfo(np.float32).max)


def model_input_positions(frames: Iterable[pd.DataFrame], step_name: str) -> list[int]:
    """The positions of the features a numbers-only model can take in every one of ``frames`` (the splits a step
    fits and predicts on): numbers and booleans whose present values are finite and within float32 range, missing
    values allowed as NaN. Every other feature is not applicable to the step ``step_name``, with one warning naming
    it: a text column, a column without any value, one holding an infinite or too large value.
    """
    frames = list(frames)
    kept = []
    for position, name in enumerate(frames[0].columns):
        try:
            values = [float_column(frame, position, "fit a model on") for frame in frames]
        except ValueError:
            reason = next(filter(None, (values_reason(frame.iloc[:, position]) for frame in frames)),
                          "it holds values that are not numbers")
            warn_not_applicable("Step", step_name, name, reason)
            continue
        if len(values[0]) and np.isnan(values[0]).all():
            warn_not_applicable("Step", step_name, name, "it holds no value in the split the model is fitted on")
            continue
        if any((np.abs(column[~np.isnan(column)]) > _MODEL_FLOAT_LIMIT).any() for column in values):
            warn_not_applicable("Step", step_name, name, "it holds infinite values or values beyond the float32 "
                                                         "range the model reads")
            continue
        kept.append(position)
    return kept


def model_input(frame: pd.DataFrame, positions: list[int]) -> np.ndarray:
    """The columns ``positions`` of ``frame`` as one float64 array (missing values NaN), one row per row."""
    if not positions:
        return np.empty((len(frame), 0), dtype=np.float64)
    return np.column_stack([float_column(frame, position, "fit a model on") for position in positions])


def plain_list(values: Any) -> list:
    return [plain(value) for value in values]


def choose_repaired_dataset(datasets: list, index: Any, dataset_id: Any) -> Any:
    """The repaired dataset a step works on: by id, else by index, else the newest.

    Raises ``IndexError`` when nothing matches, as the newest entry of an empty
    list does.
    """
    if dataset_id:
        for dataset in datasets:
            if dataset.id == dataset_id:
                return dataset
        raise IndexError(f"No repaired dataset has the id {dataset_id!r}")
    if index:
        return datasets[index]
    return datasets[-1]
