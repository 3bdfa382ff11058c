"""metric_protected, metric_diff and predictions_changed; the counting path equals the per-group calls."""

import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vexo_lanthor.core.calculation_handlers import GENERIC_CALCULATION_HANDLERS, proxy_calculation_for_type
from vexo_lanthor.core.metrics import metrics as comparison
from vexo_lanthor.core.metrics.accuracy import accuracy, proxy_accuracy_metric, true_neg_rate, true_pos_rate
from vexo_lanthor.core.metrics.bias import (
    bias_metric,
    demographic_parity,
    equal_odds_tnr,
    equal_odds_tpr,
    equal_opportunity,
    individual_fairness,
    individual_fairness_cf,
    proxy_bias_metric,
    reset_bias_metric_registry,
)
from vexo_lanthor.core.metrics.metrics import metric_diff, metric_protected, predictions_changed

COUNTED = [accuracy, true_pos_rate, true_neg_rate, demographic_parity, equal_odds_tpr, equal_odds_tnr,
           equal_opportunity]


def fixed(privileged_value, unprivileged_value):
    """A bias metric answering by the protected group it is handed."""

    def fixed_metric(pred, **_):
        return privileged_value if pred[0] == "p" else unprivileged_value

    return bias_metric(fixed_metric)


@pytest.fixture
def fixed_metric():
    yield fixed
    reset_bias_metric_registry()


def test_demographic_parity_gap():
    pred = np.array([1, 1, 1, 0])
    protected = np.array(["a", "a", "b", "b"])
    kwargs = dict(pred=pred, label=pred, protected=protected, privileged=["a"], unprivileged=["b"],
                  positive_outcome_label=1, negative_outcome_label=0)
    assert metric_diff(metric=demographic_parity, **kwargs) == {"demographic_parity": 0.5}
    assert metric_protected(demographic_parity, **kwargs) == {
        "demographic_parity": ("privileged", 1.0, "unprivileged", 0.5)}


@pytest.mark.parametrize("values, expected", [((0.8, 0.6), 0.8 - 0.6), ((0.8, 0), 0.8), ((0, 0.3), -0.3)])
def test_metric_diff_is_the_plain_difference(fixed_metric, values, expected):
    metric = fixed_metric(*values)
    pred = np.array(["p", "p", "u", "u"])
    result = metric_diff(metric=metric, pred=pred, label=pred, protected=pred, privileged="p", unprivileged="u")
    assert result == {"fixed_metric": pytest.approx(expected)}


def test_nan_group_value_gives_nan(fixed_metric):
    metric = fixed_metric(0.5, np.nan)
    pred = np.array(["p", "u"])
    assert math.isnan(metric_diff(metric=metric, pred=pred, label=pred, protected=pred, privileged="p",
                                  unprivileged="u")["fixed_metric"])


def test_the_counterfactual_metric_is_never_called():
    assert metric_diff(metric=individual_fairness_cf)["individual_fairness_cf"] != 0
    assert math.isnan(metric_diff(metric=individual_fairness_cf)["individual_fairness_cf"])
    value = metric_protected(individual_fairness_cf)["individual_fairness_cf"]
    assert value[0::2] == ("privileged", "unprivileged") and all(math.isnan(v) for v in value[1::2])


def test_data_is_masked_and_passed_only_when_given():
    seen = []

    @bias_metric
    def spy(pred, **kwargs):
        seen.append(sorted(kwargs))
        return 0.0

    try:
        pred = np.array([1, 0, 1])
        protected = np.array(["a", "b", "c"])
        metric_protected(spy, pred=pred, label=pred, protected=protected, privileged="a", unprivileged="b")
        metric_protected(spy, pred=pred, label=pred, protected=protected, data=pd.DataFrame({"x": [1, 2, 3]}),
                         privileged="a", unprivileged="b")
    finally:
        reset_bias_metric_registry()
    no_data = ["label", "negative_outcome_label", "positive_outcome_label"]
    with_data = sorted(no_data + ["data"])
    assert seen == [no_data, no_data, with_data, with_data]


def test_a_registered_metric_diff_handler_takes_over():
    class Frame:
        pass

    calls = []

    @proxy_calculation_for_type("metric_diff", Frame)
    def handler(*args, **kwargs):
        calls.append((args, kwargs))
        return 0.125

    try:
        frame = Frame()
        result = metric_diff(metric=accuracy, pred="p", label="l", protected="g", data=frame,
                             privileged=1, unprivileged=0, option=True)
    finally:
        del GENERIC_CALCULATION_HANDLERS["metric_diff"][Frame]
    assert result == {"accuracy": 0.125}
    (args, kwargs), = calls
    assert kwargs["data"] is frame and kwargs["option"] is True and kwargs["pred"] == "p"


def test_missing_metric_is_an_attribute_error():
    with pytest.raises(AttributeError):
        metric_diff(pred=np.array([1]))


def test_predictions_changed():
    assert predictions_changed(np.array([1, 1, 0, 0]), np.array([0, 1, 1, 1]), 1, 0) == {
        "pos_outcome_changed": 1, "neg_outcome_changed": 2, "all_outcome_changed": 3,
        "count_all_pos_changed": 1, "count_all_neg_changed": -1}
    assert set(predictions_changed(np.array([]), np.array([]), 1, 0).values()) == {0}
    with pytest.raises(TypeError):
        predictions_changed([1, 0], [0, 1], 1, 0)


# ---------------------------------------------------------------------------
# The counting path against the per-group calls
# ---------------------------------------------------------------------------

values = st.sampled_from([0, 1, 2, 1.0, np.nan])
texts = st.sampled_from(["yes", "no", "maybe"])
groups = st.sampled_from(["a", "b", "c", np.nan])


def same(x, y):
    return (math.isnan(x) and math.isnan(y)) or x == y


@st.composite
def cases(draw):
    text = draw(st.booleans())
    n = draw(st.integers(0, 30))
    element = texts if text else values
    pred = np.array(draw(st.lists(element, min_size=n, max_size=n)), dtype=object if text else float)
    label = np.array(draw(st.lists(element, min_size=n, max_size=n)), dtype=object if text else float)
    protected = draw(st.lists(groups, min_size=n, max_size=n))
    as_series = draw(st.booleans())
    if as_series:
        index = draw(st.permutations(range(n)))
        pred, label = pd.Series(pred, index=index), pd.Series(label, index=index[::-1])
    privileged = draw(st.lists(groups, min_size=1, max_size=2))
    unprivileged = draw(st.lists(groups, min_size=1, max_size=2))  # may overlap the privileged
    outcome = st.sampled_from(["yes", "no", 1, 0, np.nan, None])
    return dict(pred=pred, label=label, protected=np.array(protected, dtype=object), privileged=privileged,
                unprivileged=unprivileged, positive_outcome_label=draw(outcome),
                negative_outcome_label=draw(outcome))


@settings(max_examples=300, deadline=None)
@given(cases(), st.sampled_from(COUNTED))
def test_counting_path_equals_the_two_calls(case, metric):
    args = (metric, case["pred"], case["label"], case["protected"], None, case["privileged"],
            case["unprivileged"], case["positive_outcome_label"], case["negative_outcome_label"])
    counted = comparison._group_values_by_counts(*args)
    assert counted is not None
    called = comparison._group_values_by_calls(*args)
    assert all(same(a, b) and type(a) is type(b) for a, b in zip(counted, called))


@settings(max_examples=100, deadline=None)
@given(cases(), st.sampled_from(COUNTED))
def test_a_table_of_the_rows_passed_by_gives_the_values_of_the_calls(case, metric):
    # The built-in metrics hand ``data`` on unread: with it, both groups still come from one count.
    data = pd.DataFrame({"x": np.arange(len(case["pred"]))})
    args = (metric, case["pred"], case["label"], case["protected"], data, case["privileged"],
            case["unprivileged"], case["positive_outcome_label"], case["negative_outcome_label"])
    assert comparison._data_unread(metric, case["pred"], data)
    called = comparison._group_values_by_calls(*args)
    both = metric_protected(metric, *args[1:])[metric.__name__]
    assert all(same(a, b) and type(a) is type(b) for a, b in zip((both[1], both[3]), called))


def test_a_handler_under_the_tables_class_keeps_the_calls():
    pred = np.array([1, 0, 1])
    data = pd.DataFrame({"x": [1, 2, 3]})
    proxy_bias_metric("demographic_parity", pd.DataFrame)(lambda **kw: 0.25)
    try:
        assert not comparison._data_unread(demographic_parity, pred, data)
        assert metric_protected(demographic_parity, pred=pred, label=pred, protected=np.array(["a", "b", "a"]),
                                data=data, privileged="a", unprivileged="b") == {
            "demographic_parity": ("privileged", 0.25, "unprivileged", 0.25)}
    finally:
        from vexo_lanthor.core.metrics.bias import metrics as bias

        del vars(bias)["__BIAS_METRIC_HANDLER_REGISTRY"]["demographic_parity"][pd.DataFrame]
    assert not comparison._data_unread(demographic_parity, pred, data.iloc[:2])


def test_the_counting_path_steps_aside_for_handlers_data_and_other_metrics():
    pred = np.array([1, 0, 1])
    args = [pred, pred, np.array(["a", "b", "a"]), None, "a", "b", 1, 0]
    assert comparison._group_values_by_counts(individual_fairness, *args) is None
    assert comparison._group_values_by_counts(accuracy, pred.tolist(), *args[1:]) is None
    with_data = list(args)
    with_data[3] = pd.DataFrame({"x": [1, 2, 3]})
    assert comparison._group_values_by_counts(accuracy, *with_data) is None

    proxy_accuracy_metric("true_pos_rate", np.ndarray)(lambda **kw: 0.5)
    try:
        assert comparison._group_values_by_counts(equal_opportunity, *args) is None
        assert metric_protected(equal_opportunity, pred=pred, label=pred, protected=args[2], privileged="a",
                                unprivileged="b") == {"equal_opportunity": ("privileged", 0.5, "unprivileged", 0.5)}
    finally:
        from vexo_lanthor.core.metrics.accuracy import metrics as acc

        del vars(acc)["__ACCURACY_METRIC_HANDLER_REGISTRY"]["true_pos_rate"][np.ndarray]


ABSENT = ("The positive outcome label 1 is none of the prediction and label values ('no', 'yes'): every group "
          "counts no positive outcome.")


@pytest.mark.parametrize("compare", [metric_diff, metric_protected], ids=["difference", "per group"])
def test_a_positive_label_of_no_value_s_kind_keeps_the_values_and_warns_once(compare, recwarn):
    import warnings

    pred = np.array(["yes", "no", "yes", "no"])
    label = np.array(["yes", "yes", "no", "no"])
    groups = dict(protected=np.array(["m", "m", "f", "f"]), privileged=["m"], unprivileged=["f"])
    warnings.simplefilter("default")
    for _ in range(3):
        result = compare(metric=demographic_parity, pred=pred, label=label, positive_outcome_label=1, **groups)
    messages = [str(w.message) for w in recwarn if w.category is UserWarning]
    assert messages == [ABSENT]
    assert result == ({"demographic_parity": 0.0} if compare is metric_diff else
                      {"demographic_parity": ("privileged", 0.0, "unprivileged", 0.0)})
    # The label the values hold, and a label of their kind that a group lacks, are no mistake.
    recwarn.clear()
    compare(metric=demographic_parity, pred=pred, label=label, positive_outcome_label="yes", **groups)
    compare(metric=demographic_parity, pred=np.zeros(4), label=np.zeros(4), positive_outcome_label=1, **groups)
    assert not [w for w in recwarn if w.category is UserWarning]


@pytest.mark.parametrize("dtype", ["Int64", "float64"])  # NA of a nullable target, NaN of a float one
@pytest.mark.parametrize("metric", [accuracy, true_pos_rate, true_neg_rate, equal_opportunity],
                         ids=lambda metric: metric.__name__)
def test_the_group_difference_leaves_rows_without_a_target_out_as_the_groups_own_values_do(metric, dtype,
                                                                                          recwarn):
    import warnings

    rng = np.random.default_rng(5)
    n = 400
    label = pd.Series(rng.integers(0, 2, n), dtype=dtype)
    label[rng.random(n) < 0.3] = None
    pred = pd.Series(rng.integers(0, 2, n))
    protected = np.array(rng.choice(["a", "b", "c"], n), dtype=object)
    groups = dict(privileged=["a"], unprivileged=["b"], positive_outcome_label=1, negative_outcome_label=0)
    in_groups = np.isin(protected, ["a", "b"])
    missing_in_groups = int((label.isna().to_numpy() & in_groups).sum())
    assert missing_in_groups

    def value_of(rows):
        known = rows & label.notna().to_numpy()
        return metric(pred=pred[known], label=label[known].astype(int), positive_outcome_label=1,
                      negative_outcome_label=0).value

    expected = value_of(protected == "a") - value_of(protected == "b")
    warnings.simplefilter("always")
    recwarn.clear()
    counted = metric_diff(metric, pred=pred, label=label, protected=protected, **groups)[metric.__name__]
    # The calls on each group (a DataFrame of rows given) take the same rows and give one warning too.
    called = metric_diff(metric, pred=pred, label=label, protected=protected, data=pd.DataFrame({"x": range(n)}),
                         **groups)[metric.__name__]
    assert counted == pytest.approx(expected, abs=1e-15)
    assert called == pytest.approx(expected, abs=1e-15)
    messages = [str(w.message) for w in recwarn if "no target value" in str(w.message)]
    assert messages == [f"{missing_in_groups} rows have no target value: the accuracy metrics leave them out"] * 2

    # The tree's counted form of the difference leaves the same rows out.
    codes, n_codes, difference = comparison.counted_metric(
        metric, pred, label, protected, ["a"], ["b"], 1, 0, True, (pd.DataFrame, pd.Series))
    assert difference(np.bincount(codes[codes >= 0], minlength=n_codes)) == pytest.approx(expected, abs=1e-15)
