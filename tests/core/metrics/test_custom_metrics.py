"""Keyword mapping of users' own metric functions."""

import warnings

import numpy as np
import pytest

from vexo_lanthor.core.metrics.custom_metrics import (
    actual_values,
    custom_metric,
    keyword_map_decorator_factory,
    prediction_values,
    privileged_class,
)
from vexo_lanthor.core.metrics.metrics import metric_protected
from vexo_lanthor.core.metrics.bias import bias_metric, reset_bias_metric_registry


def test_stacked_mappings_deliver_only_what_the_function_takes():
    received = []

    @prediction_values("y_pred")
    @actual_values("y_true")
    def agreement(y_pred, y_true):
        received.append((y_pred, y_true))
        return 1.0

    assert agreement(pred=[1], label=[0], positive_outcome_label=1, negative_outcome_label=0) == 1.0
    assert received == [([1], [0])]
    assert agreement.__name__ == "agreement"


@pytest.mark.parametrize("target, source, kwargs, expected", [
    ("y", "pred", {"pred": 1, "y": 2}, {"y": 1}),        # the moved value wins
    ("pred", "pred", {"pred": 1}, {"pred": 1}),
    ("y", "pred", {"other": 3}, {"other": 3}),           # nothing to move, nothing dropped with **kwargs
])
def test_mapping_into_a_catch_all(target, source, kwargs, expected):
    @keyword_map_decorator_factory(target, source)
    def f(**kw):
        return kw

    assert f(**kwargs) == expected


def test_keyword_only_parameters_are_dropped_and_positionals_pass():
    @privileged_class("group")
    def f(a, group=None, *, flag="default"):
        return a, group, flag

    assert f(1, privileged="m", flag="given", stray=0) == (1, "m", "default")


def test_a_mapped_metric_keeps_its_name_in_group_comparisons():
    @bias_metric
    @prediction_values("y_pred")
    def share_of_ones(y_pred):
        return float(np.mean(y_pred == 1))

    try:
        pred = np.array([1, 0, 1, 1])
        result = metric_protected(share_of_ones, pred=pred, label=pred, protected=np.array(list("aabb")),
                                  privileged="a", unprivileged="b")
    finally:
        reset_bias_metric_registry()
    assert result == {"share_of_ones": ("privileged", 0.5, "unprivileged", 1.0)}


def test_custom_metric_warns_and_returns_the_function():
    def f():
        return 1

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert custom_metric(f) is f
    assert [(w.category, str(w.message)) for w in caught] == [(DeprecationWarning, "This function is deprecated.")]
