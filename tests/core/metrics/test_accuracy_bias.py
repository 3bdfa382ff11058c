"""Accuracy, group fairness and individual fairness metrics."""

import math

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.metrics.accuracy import AccuracyMetric, accuracy, true_neg_rate, true_pos_rate
from vexo_lanthor.core.metrics.bias import (
    BiasMetric,
    demographic_parity,
    equal_odds_tnr,
    equal_odds_tpr,
    equal_opportunity,
    individual_fairness,
    individual_fairness_cf,
    proxy_bias_metric,
)

PRED, LABEL = [1, 0, 1, 1], [1, 1, 1, 0]


def test_accuracy_and_rates_on_the_worked_example():
    assert accuracy(pred=PRED, label=LABEL) == AccuracyMetric("accuracy", 0.5)
    assert true_pos_rate(pred=PRED, label=LABEL, positive_outcome_label=1).value == 2 / 3
    assert true_neg_rate(pred=PRED, label=LABEL, negative_outcome_label=0).value == 0.0


@pytest.mark.parametrize("metric", [accuracy, true_pos_rate, true_neg_rate])
def test_empty_input_is_nan(metric):
    value = metric(pred=[], label=[], positive_outcome_label=1, negative_outcome_label=0).value
    assert isinstance(value, float) and math.isnan(value)


@pytest.mark.parametrize("outcome", [None, 7, "yes", np.nan])
def test_an_outcome_label_no_row_carries_gives_nan(outcome):
    assert math.isnan(true_pos_rate(pred=PRED, label=LABEL, positive_outcome_label=outcome).value)
    assert math.isnan(true_neg_rate(pred=PRED, label=LABEL, negative_outcome_label=outcome).value)


def test_values_pair_by_position_and_broadcast_one_element():
    pred = pd.Series([1, 0], index=[10, 11])
    label = pd.Series([0, 1], index=[11, 10])
    assert accuracy(pred=pred, label=label).value == 0.0
    assert accuracy(pred=[1], label=[1, 1, 0, 1]).value == 0.75
    assert accuracy(pred=[True, False], label=[1, 0]).value == 1.0
    assert accuracy(pred=[np.nan, 1], label=[np.nan, 1]).value == 0.5


def test_a_column_against_a_vector_is_refused():
    with pytest.raises(ValueError) as error:
        accuracy(pred=np.ones(4), label=np.ones((4, 1)))
    assert str(error.value) == "pred and label must have the same shape, got (4,) and (4, 1)."
    with pytest.raises(ValueError, match=r"got \(3,\) and \(2,\)"):
        true_pos_rate(pred=[1, 1, 1], label=[1, 1], positive_outcome_label=1)


def test_accuracy_without_data_or_pred_names_both():
    with pytest.raises(ValueError) as error:
        accuracy(label=[1])
    assert str(error.value) == "None of the specified argument names ('data', 'pred') were found in kwargs."


def test_group_fairness_metrics():
    assert demographic_parity(pred=PRED, positive_outcome_label=1) == BiasMetric("demographic_parity", 0.75)
    assert demographic_parity(pred=PRED).value == 0.0
    assert math.isnan(demographic_parity(pred=[], positive_outcome_label=1).value)
    tpr = equal_odds_tpr(pred=PRED, label=LABEL, positive_outcome_label=1, data="ignored", protected=[1])
    assert tpr.value == equal_opportunity(pred=PRED, label=LABEL, positive_outcome_label=1).value == 2 / 3
    assert equal_odds_tnr(pred=PRED, label=LABEL, negative_outcome_label=0).value == 0.0


def test_a_bias_handler_replaces_the_computation_for_its_exact_class():
    class Frame:
        pass

    calls = []

    @proxy_bias_metric("equal_odds_tnr", Frame)
    def handler(**kwargs):
        calls.append(kwargs)
        return 0.25

    frame = Frame()
    assert equal_odds_tnr(data=frame, pred="p", label="l") == BiasMetric("equal_odds_tnr", 0.25)
    assert calls == [{"data": frame, "pred": "p", "label": "l"}]


def features(n, seed=0):
    return pd.DataFrame(np.random.default_rng(seed).normal(size=(n, 3)), columns=["a", "b", "c"])


@pytest.mark.parametrize("pred, expected", [
    ([1] * 5 + [0] * 5, 0.5),
    ([1] + [0] * 9, 0.82),
    ([1] * 10, 1.0),
])
def test_individual_fairness_on_ten_rows(pred, expected):
    assert individual_fairness(data=features(10), pred=np.array(pred)).value == pytest.approx(expected)


def test_individual_fairness_needs_ten_rows():
    assert math.isnan(individual_fairness(data=features(9), pred=np.zeros(9)).value)
    assert math.isnan(individual_fairness_cf(data=features(9), pred=np.zeros(9), protected=np.zeros(9)).value)


@pytest.mark.parametrize("pred, expected", [
    ([0] * 10, 0.0),                # no privileged row predicted positive
    ([1] + [0] * 9, 1.0),           # one privileged positive is everybody's neighbour among ten
    ([0] * 5 + [1] * 5, math.nan),  # every unprivileged row predicted positive
])
def test_counterfactual_fairness(pred, expected):
    protected = np.array(["m"] * 5 + ["f"] * 5)
    value = individual_fairness_cf(data=features(10), pred=np.array(pred), protected=protected, privileged="m",
                                   unprivileged="f", positive_outcome_label=1, negative_outcome_label=0).value
    assert value == expected or (math.isnan(expected) and math.isnan(value))


@pytest.mark.parametrize("metric", [individual_fairness, individual_fairness_cf])
@pytest.mark.parametrize("as_array", [False, True], ids=["frame", "array"])
def test_distances_leave_out_text_and_gaps_with_one_warning_each(metric, as_array):
    from vexo_lanthor.core.applicability import NotApplicableWarning

    numbers = features(30)
    messy = numbers.assign(city=np.where(np.arange(30) % 2, "rome", "oslo"),
                           gaps=pd.array([None] + list(range(29)), dtype="Int64"), top=[np.inf] + [1.0] * 29)
    pred = np.array([1, 0, 0] * 10)
    options = dict(protected=np.array(["m", "f"] * 15), privileged="m", unprivileged="f",
                   positive_outcome_label=1, negative_outcome_label=0)
    expected = metric(data=numbers, pred=pred, **options).value
    given = messy.to_numpy(dtype=object) if as_array else messy
    with pytest.warns(NotApplicableWarning) as caught:
        value = metric(data=given, pred=pred, **options).value
    assert value == expected or (math.isnan(value) and math.isnan(expected))
    named = ["column 3", "column 4", "column 5"] if as_array else ["city", "gaps", "top"]
    reasons = ["it holds values that are not numbers", "it holds missing or infinite values",
               "it holds missing or infinite values"]
    assert [str(w.message) for w in caught] == [
        f"Metric '{metric.__name__}' is not applicable to feature '{name}': {reason}"
        for name, reason in zip(named, reasons)]
    with pytest.warns(NotApplicableWarning):
        assert math.isnan(metric(data=messy[["city"]], pred=pred, **options).value)
