"""Comparing a metric between the privileged and the unprivileged rows of a
protected attribute (``metric_protected``, ``metric_diff``), and counting how
predictions changed between two runs (``predictions_changed``).
"""

from __future__ import annotations

import functools
import numbers
import warnings
from collections.abc import Callable
from typing import Any

import numpy as np
import pandas as pd

from vexo_lanthor._missing import comparable_cells
from vexo_lanthor._ordering import display_sorted, plain
from vexo_lanthor.core.applicability import group_rows
from vexo_lanthor.core.calculation_handlers import get_calculation_handler

_COUNTERFACTUAL = "individual_fairness_cf"


def _group_value(metric, mask, pred, label, data, positive_outcome_label, negative_outcome_label):
    if data is None:
        result = metric(pred=pred[mask], label=label[mask], positive_outcome_label=positive_outcome_label,
                        negative_outcome_label=negative_outcome_label)
    else:
        result = metric(pred=pred[mask], label=label[mask], positive_outcome_label=positive_outcome_label,
                        negative_outcome_label=negative_outcome_label, data=data[mask])
    return result.value


def _group_values_by_calls(metric, pred, label, protected, data, privileged, unprivileged,
                           positive_outcome_label, negative_outcome_label) -> tuple[Any, Any]:
    """The metric called on the privileged rows, then on the unprivileged rows."""
    privileged_value = _group_value(metric, group_rows(protected, privileged), pred, label, data,
                                    positive_outcome_label, negative_outcome_label)
    unprivileged_value = _group_value(metric, group_rows(protected, unprivileged), pred, label, data,
                                      positive_outcome_label, negative_outcome_label)
    return privileged_value, unprivileged_value


# ---------------------------------------------------------------------------
# Both groups from one counting pass
# ---------------------------------------------------------------------------


def _ratio(numerator: int, denominator: int) -> float:
    # The metrics' own rule: test the denominator, never divide by zero.
    if denominator != 0:
        return float(np.int64(numerator) / np.int64(denominator))
    return np.nan


@functools.cache
def _formulas() -> dict[Callable, tuple[Callable[[np.ndarray], float], tuple[tuple[Callable, str], ...]]]:
    """Built-in metric -> (value from its group's pattern totals, the handler lookups its calls make).

    Each formula reads the totals exactly as the metric counts its rows, so
    both paths give the same floats.
    """
    from vexo_lanthor.core.metrics.accuracy import metrics as acc
    from vexo_lanthor.core.metrics.bias import metrics as bias
    from vexo_lanthor.kernels.counts import (
        LABEL_IS_NEGATIVE,
        LABEL_IS_POSITIVE,
        PRED_EQUALS_LABEL,
        PRED_IS_POSITIVE,
        pattern_total,
    )

    def accuracy(t):
        return _ratio(pattern_total(t, PRED_EQUALS_LABEL), int(t.sum()))

    def tpr(t):
        return _ratio(pattern_total(t, PRED_EQUALS_LABEL | LABEL_IS_POSITIVE), pattern_total(t, LABEL_IS_POSITIVE))

    def tnr(t):
        return _ratio(pattern_total(t, PRED_EQUALS_LABEL | LABEL_IS_NEGATIVE), pattern_total(t, LABEL_IS_NEGATIVE))

    def parity(t):
        return _ratio(pattern_total(t, PRED_IS_POSITIVE), int(t.sum()))

    # Each formula is one ratio of two pattern totals (bits 0: every row); ``ratios`` reads many tables at once.
    accuracy.bits = (PRED_EQUALS_LABEL, 0)
    tpr.bits = (PRED_EQUALS_LABEL | LABEL_IS_POSITIVE, LABEL_IS_POSITIVE)
    tnr.bits = (PRED_EQUALS_LABEL | LABEL_IS_NEGATIVE, LABEL_IS_NEGATIVE)
    parity.bits = (PRED_IS_POSITIVE, 0)

    acc_lookup, bias_lookup = acc.get_proxy_metric_handler, bias.get_proxy_metric_handler
    return {
        acc.accuracy: (accuracy, ((acc_lookup, "accuracy"),)),
        acc.true_pos_rate: (tpr, ((acc_lookup, "true_pos_rate"),)),
        acc.true_neg_rate: (tnr, ((acc_lookup, "true_neg_rate"),)),
        bias.demographic_parity: (parity, ((bias_lookup, "demographic_parity"),)),
        bias.equal_odds_tpr: (tpr, ((bias_lookup, "equal_odds_tpr"), (acc_lookup, "true_pos_rate"))),
        bias.equal_odds_tnr: (tnr, ((bias_lookup, "equal_odds_tnr"), (acc_lookup, "true_neg_rate"))),
        bias.equal_opportunity: (tpr, ((bias_lookup, "equal_opportunity"), (acc_lookup, "true_pos_rate"))),
    }


def formula_weights(formula: Callable[[np.ndarray], float], use_metric_diff: bool = False) -> np.ndarray:
    """0/1 weights over the pattern totals (16, or 64 per group membership with ``use_metric_diff``) whose
    products with a table of totals are the formula's numerator and denominator (per group with the difference:
    privileged numerator, denominator, unprivileged numerator, denominator)."""
    from vexo_lanthor.kernels.counts import N_OUTCOME_CODES

    patterns = np.arange(N_OUTCOME_CODES)
    pair = np.stack([(patterns & bits) == bits for bits in formula.bits], axis=1).astype(np.int64)
    if not use_metric_diff:
        return pair
    weights = np.zeros((4, N_OUTCOME_CODES, 4), dtype=np.int64)
    # Membership 1 = privileged only, 2 = unprivileged only, 3 = both.
    weights[1, :, :2] = weights[3, :, :2] = pair
    weights[2, :, 2:] = weights[3, :, 2:] = pair
    return weights.reshape(4 * N_OUTCOME_CODES, 4)


def weighted_ratios(sums: np.ndarray) -> np.ndarray:
    """The formula's value of every row of ``sums`` (numerator, denominator pairs, per group), as the same floats
    ``_ratio`` gives: both are exact integers, divided as it divides them (NaN where the denominator is 0); with
    two pairs, the first group's value minus the second's."""
    values = np.full((len(sums), sums.shape[1] // 2), np.nan)
    numerators, denominators = sums[:, 0::2], sums[:, 1::2]
    known = denominators != 0
    values[known] = numerators[known] / denominators[known]
    return values[:, 0] if values.shape[1] == 1 else values[:, 0] - values[:, 1]


@functools.cache
def _target_metrics() -> frozenset[Callable]:
    """The built-in metrics with a formula that read the target: rows without one are left out of them."""
    from vexo_lanthor.core.metrics.bias import metrics as bias

    return frozenset(_formulas()) - {bias.demographic_parity}


def _without_targets(metric, label, codes: np.ndarray, in_groups: np.ndarray | None = None) -> np.ndarray:
    """``codes`` with the rows without a target marked missing (-1, counted nowhere) for a metric
    that reads the target, and the one warning of how many of them (of ``in_groups``) are left out."""
    from vexo_lanthor.core.metrics.accuracy.metrics import missing_targets, warn_missing_targets

    missing = missing_targets(label) if metric in _target_metrics() else None
    if missing is None or missing.shape != codes.shape:
        return codes
    warn_missing_targets(np.count_nonzero(missing if in_groups is None else missing & in_groups), stacklevel=3)
    return np.where(missing, -1, codes).astype(codes.dtype, copy=False)


_ARRAY_TYPES = (np.ndarray, pd.Series)


def _group_values_by_counts(metric, pred, label, protected, data, privileged, unprivileged,
                            positive_outcome_label, negative_outcome_label) -> tuple[float, float] | None:
    """Both group values of a built-in accuracy or group-fairness metric from one
    count of outcome patterns per group membership; None where only the calls can answer.

    Only for one-dimensional arrays or Series of one length, no ``data`` and no
    handler for the metric (or the rate it calls) under the class of ``pred``.
    """
    try:
        formula, lookups = _formulas()[metric]
    except (KeyError, TypeError):
        return None
    if data is not None or type(pred) not in _ARRAY_TYPES or type(label) not in _ARRAY_TYPES:
        return None
    if np.ndim(positive_outcome_label) or np.ndim(negative_outcome_label):
        return None
    if any(lookup(name, type(pred)) is not None for lookup, name in lookups):
        return None
    from vexo_lanthor.kernels.counts import N_OUTCOME_CODES, count_codes, outcome_codes

    try:
        privileged_rows = group_rows(protected, privileged)
        unprivileged_rows = group_rows(protected, unprivileged)
        if privileged_rows.shape != (len(pred),) or unprivileged_rows.shape != privileged_rows.shape:
            return None
        patterns = outcome_codes(comparable_cells(pred), comparable_cells(label), positive_outcome_label,
                                 negative_outcome_label)
    except (TypeError, ValueError):
        # Whatever the whole columns cannot do, the calls on the groups decide
        # (and raise their own errors if they fail too).
        return None
    # Membership 1 = privileged only, 2 = unprivileged only, 3 = both.
    membership = privileged_rows.astype(np.int32) | (unprivileged_rows.astype(np.int32) << 1)
    patterns = _without_targets(metric, label, patterns, membership != 0)
    table = count_codes(membership, patterns, 4, N_OUTCOME_CODES)
    return formula(table[1] + table[3]), formula(table[2] + table[3])


def counted_metric(metric, pred, label, protected, privileged, unprivileged, positive_outcome_label,
                   negative_outcome_label, use_metric_diff: bool, call_types: tuple
                   ) -> tuple[np.ndarray, int, Callable[[np.ndarray], Any]] | None:
    """Per-row codes, their number, and the value of a subset of rows from its code totals.

    The value is the one ``metric`` (or ``metric_diff`` of it, with ``use_metric_diff``)
    gives when called on that subset of ``pred``, ``label`` and ``protected``; a row's
    code is its outcome pattern, plus 16 times its group membership for the difference.
    None where only the calls can answer: a metric without a formula, outcome labels that
    are not single values, a handler registered for the metric (or what it calls) under
    one of ``call_types``, the classes its calls would be dispatched on.
    """
    try:
        formula, lookups = _formulas()[metric]
    except (KeyError, TypeError):
        return None
    if np.ndim(positive_outcome_label) or np.ndim(negative_outcome_label):
        return None
    if any(lookup(name, atype) is not None for lookup, name in lookups for atype in call_types):
        return None
    if use_metric_diff and (protected is None or any(
            get_calculation_handler("metric_diff", atype) is not None for atype in call_types)):
        return None
    from vexo_lanthor.kernels.counts import N_OUTCOME_CODES, outcome_codes

    try:
        codes = outcome_codes(comparable_cells(pred), comparable_cells(label), positive_outcome_label,
                              negative_outcome_label)
        if use_metric_diff:
            privileged_rows = group_rows(protected, privileged)
            unprivileged_rows = group_rows(protected, unprivileged)
            if privileged_rows.shape != codes.shape or unprivileged_rows.shape != codes.shape:
                return None
            # Membership 1 = privileged only, 2 = unprivileged only, 3 = both.
            membership = privileged_rows.astype(np.int32) | (unprivileged_rows.astype(np.int32) << 1)
            codes = codes + membership * N_OUTCOME_CODES
    except (TypeError, ValueError):
        return None
    codes = _without_targets(metric, label, codes)
    if not use_metric_diff:
        return codes, N_OUTCOME_CODES, formula

    def difference(totals: np.ndarray) -> Any:
        table = totals.reshape(4, N_OUTCOME_CODES)
        return formula(table[1] + table[3]) - formula(table[2] + table[3])

    return codes, 4 * N_OUTCOME_CODES, difference


def denominator_bits(metric) -> int | None:
    """The outcome pattern of the rows a built-in metric's value is a rate over (0: every row; the label's
    bits for a true positive or negative rate), None for a metric without a formula."""
    try:
        return _formulas()[metric][0].bits[1]
    except (KeyError, TypeError):
        return None


def rate_sizes(metric, data, pred, label, protected, privileged, unprivileged, positive_outcome_label,
               negative_outcome_label) -> tuple[float, float]:
    """The rows each group's value of ``metric`` is a rate over, privileged then unprivileged: a built-in
    metric's denominators (the rows of positive label for a true positive rate), else each group's rows.
    A back end's frames answer through their ``rate_sizes`` handler (Spark)."""
    handler = get_calculation_handler("rate_sizes", type(data))
    if handler is not None:
        return handler(metric=metric, data=data, pred=pred, label=label, protected=protected,
                       privileged=privileged, unprivileged=unprivileged,
                       positive_outcome_label=positive_outcome_label, negative_outcome_label=negative_outcome_label)
    groups = [np.asarray(group_rows(protected, members), dtype=bool) for members in (privileged, unprivileged)]
    bits = denominator_bits(metric)
    if bits:
        from vexo_lanthor.kernels.counts import outcome_codes

        codes = outcome_codes(comparable_cells(pred), comparable_cells(label), positive_outcome_label,
                              negative_outcome_label)
        counted = (codes & bits) == bits
        groups = [rows & counted for rows in groups]
    return float(np.count_nonzero(groups[0])), float(np.count_nonzero(groups[1]))


# Tables the calls would cut by the groups' masks (``data[mask]``) and hand on.
_DATA_TYPES = (pd.DataFrame, np.ndarray, pd.Series)


def _data_unread(metric, pred, data) -> bool:
    """Whether the calls of a built-in metric with a formula would cut ``data`` and pass it by unread:
    a table of ``pred``'s length with no handler for the metric (or the rate it calls) under its class."""
    try:
        _, lookups = _formulas()[metric]
    except (KeyError, TypeError):
        return False
    if type(data) not in _DATA_TYPES or not hasattr(pred, "__len__") or len(data) != len(pred):
        return False
    return all(lookup(name, type(data)) is None for lookup, name in lookups)


def _group_values(*args) -> tuple[Any, Any]:
    from vexo_lanthor.core.metrics.accuracy.metrics import one_missing_target_warning

    metric, pred, _, _, data = args[:5]
    counted_args = args
    if data is not None and _data_unread(metric, pred, data):
        counted_args = args[:4] + (None,) + args[5:]
    # Rows without a target are warned about once for both groups, whichever way they are taken.
    with one_missing_target_warning(stacklevel=3):
        values = _group_values_by_counts(*counted_args)
        return values if values is not None else _group_values_by_calls(*args)


# At most this many distinct values are listed in the absent-label warning.
_LISTED_VALUES = 10


def _kind(value: Any) -> str:
    """Numbers (booleans among them: True equals 1), text, or the type's name."""
    if isinstance(value, (numbers.Number, np.number, np.bool_)):
        return "number"
    if isinstance(value, (str, np.str_)):
        return "text"
    return type(value).__name__


def _warn_if_positive_label_absent(pred, label, positive_outcome_label) -> None:
    """Warn (once per text) when the positive label is of a kind no prediction or label has.

    Text predictions ("yes"/"no") with the default label 1 give every group a rate of 0:
    the values are kept, and the warning names the label and the values seen. A label of
    the values' own kind that no row holds is no mistake (a group, segment or tree node
    without positive outcomes) and is not warned about.
    """
    if positive_outcome_label is None or np.ndim(positive_outcome_label):
        return
    columns = [np.asarray(values) for values in (pred, label)
               if isinstance(values, (np.ndarray, pd.Series, list, tuple))]
    if not columns:
        return
    label_kind = _kind(positive_outcome_label)
    typed = {"b": "number", "i": "number", "u": "number", "f": "number", "U": "text", "S": "text"}
    if all(column.dtype.kind in typed for column in columns):
        # Typed arrays tell their kind without a look at each value (the common case, and a cheap one).
        if not all(len(column) == 0 for column in columns) and label_kind in {
                typed[column.dtype.kind] for column in columns if len(column)}:
            return
    seen = pd.unique(np.concatenate([column.astype(object).ravel() for column in columns]))
    present = [plain(value) for value in seen if not pd.isna(value)]
    if not present or label_kind in {_kind(value) for value in present}:
        return
    listed = display_sorted(present)
    text = ", ".join(repr(value) for value in listed[:_LISTED_VALUES])
    if len(listed) > _LISTED_VALUES:
        text += ", ..."
    warnings.warn(f"The positive outcome label {plain(positive_outcome_label)!r} is none of the prediction and "
                  f"label values ({text}): every group counts no positive outcome.", UserWarning, stacklevel=3)


# ---------------------------------------------------------------------------
# Public functions
# ---------------------------------------------------------------------------


def metric_protected(metric, pred=None, label=None, protected=None, data=None, privileged=None, unprivileged=None,
                     positive_outcome_label=None, negative_outcome_label=None, *args, **kwargs) -> dict:
    """Calculate a metric for the privileged and unprivileged groups.

    Returns {metric name: ("privileged", value, "unprivileged", value)}; a
    row belongs to a group when its protected value is among the group's
    values (``np.isin``).
    """
    name = metric.__name__
    if name == _COUNTERFACTUAL:
        return {name: ("privileged", np.nan, "unprivileged", np.nan)}
    _warn_if_positive_label_absent(pred, label, positive_outcome_label)
    privileged_value, unprivileged_value = _group_values(
        metric, pred, label, protected, data, privileged, unprivileged, positive_outcome_label,
        negative_outcome_label)
    return {name: ("privileged", privileged_value, "unprivileged", unprivileged_value)}


def metric_diff(metric=None, pred=None, label=None, protected=None, data=None, privileged=None, unprivileged=None,
                positive_outcome_label=None, negative_outcome_label=None, *args, **kwargs) -> dict:
    """Calculate a metric for the privileged and unprivileged groups.

    Returns {metric name: privileged value minus unprivileged value}, or the
    result of the "metric_diff" handler registered for the class of ``data``
    (of ``pred`` when there is no data).  The difference is plain also when
    the unprivileged value is 0: that is where disparities are largest.
    """
    name = metric.__name__
    if name == _COUNTERFACTUAL:
        return {name: np.nan}
    _warn_if_positive_label_absent(pred, label, positive_outcome_label)
    handler = get_calculation_handler("metric_diff", type(data) if data is not None else type(pred))
    if handler is not None:
        return {name: handler(*args, metric=metric, pred=pred, label=label, protected=protected, data=data,
                              privileged=privileged, unprivileged=unprivileged,
                              positive_outcome_label=positive_outcome_label,
                              negative_outcome_label=negative_outcome_label, **kwargs)}
    privileged_value, unprivileged_value = _group_values(
        metric, pred, label, protected, data, privileged, unprivileged, positive_outcome_label,
        negative_outcome_label)
    return {name: privileged_value - unprivileged_value}


def _count(flags) -> int:
    if isinstance(flags, (np.ndarray, pd.Series)):
        return int(np.count_nonzero(flags))
    # Plain lists compare as a whole to one truth value, which cannot be counted.
    return int(sum(flags))


def predictions_changed(predi, predf, positive_outcome_label, negative_outcome_label) -> dict:
    """Summary of how many rows changed predictions from positive outcome to
    negative outcome and back, and how the count of each outcome changed.
    """
    pos_outcome_changed = _count((predi == positive_outcome_label) & (predf == negative_outcome_label))
    neg_outcome_changed = _count((predi == negative_outcome_label) & (predf == positive_outcome_label))
    return {
        "pos_outcome_changed": pos_outcome_changed,
        "neg_outcome_changed": neg_outcome_changed,
        "all_outcome_changed": pos_outcome_changed + neg_outcome_changed,
        "count_all_pos_changed": _count(predf == positive_outcome_label) - _count(predi == positive_outcome_label),
        "count_all_neg_changed": _count(predf == negative_outcome_label) - _count(predi == negative_outcome_label),
    }
