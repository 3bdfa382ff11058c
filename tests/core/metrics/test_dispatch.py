"""with_handler: which argument decides, handler lookups by exact class, the type checks."""

import pandas as pd
import pytest

from vexo_lanthor.core.metrics.utils import with_handler


class Data:
    pass


class SubData(Data):
    pass


def make(handlers=None, **options):
    handlers = {} if handlers is None else handlers
    lookups = []

    def lookup(name, atype):
        lookups.append((name, atype))
        return handlers.get((name, atype))

    @with_handler(lookup, **options)
    def metric(*args, **kwargs):
        """Built-in."""
        return "built-in"

    return metric, lookups


@pytest.mark.parametrize("args, kwargs, decided", [
    ((1.0,), {}, float),
    ((1.0,), {"pred": "y"}, str),
    ((), {"data": None, "pred": [1]}, list),
    ((), {"data": Data(), "pred": [1]}, Data),
])
def test_the_deciding_class(args, kwargs, decided):
    metric, lookups = make()
    assert metric(*args, **kwargs) == "built-in"
    assert lookups == [("metric", decided)]


@pytest.mark.parametrize("arg_names, kwargs, shown", [
    (("data", "pred"), {"label": [1]}, "('data', 'pred')"),
    (("data", "pred"), {"data": None, "pred": None}, "('data', 'pred')"),
    ((), {"pred": [1]}, "()"),
    (("dataset",), {}, "('dataset',)"),
])
def test_no_deciding_argument_is_a_value_error(arg_names, kwargs, shown):
    metric, lookups = make(arg_names=arg_names)
    with pytest.raises(ValueError) as error:
        metric(**kwargs)
    assert str(error.value) == f"None of the specified argument names {shown} were found in kwargs."
    assert lookups == []


def test_a_handler_gets_the_call_unchanged_and_only_for_its_exact_class():
    received = []

    def handler(*args, **kwargs):
        received.append((args, kwargs))
        return 0  # false as a truth value, still the answer

    metric, _ = make({("metric", Data): handler})
    data = Data()
    assert metric(1, data=data, extra="x") == 0
    assert received == [((1,), {"data": data, "extra": "x"})]
    assert metric(data=SubData()) == "built-in"


def test_metric_name_overrides_the_function_name_unless_empty():
    for name, expected in (("other", "other"), ("", "metric"), (None, "metric")):
        metric, lookups = make(metric_name=name)
        metric(pred=[1])
        assert lookups == [(expected, list)]


def test_enforced_type_is_checked_only_without_a_handler():
    metric, _ = make({("metric", list): lambda **kw: "handled"}, enforce_type=pd.DataFrame)
    assert metric(pred=[1]) == "handled"
    assert metric(pred=pd.DataFrame()) == "built-in"
    with pytest.raises(TypeError) as error:
        metric(pred=(1,))
    assert str(error.value) == "Argument pred must be of type <class 'pandas.core.frame.DataFrame'>."
    with pytest.raises(TypeError) as error:
        metric((1,))
    assert str(error.value) == "First positional argument must be of type <class 'pandas.core.frame.DataFrame'>."


def test_the_wrapper_keeps_the_metrics_name_and_documentation():
    metric, _ = make()
    assert metric.__name__ == "metric" and metric.__doc__ == "Built-in." and callable(metric.__wrapped__)
