"""Decorators that adapt a user's own metric function to the keyword names the
system calls metrics with (``pred``, ``label``, ``data``, ...).
"""

from collections.abc import Callable
from functools import wraps
from inspect import getfullargspec
from warnings import warn


def keyword_map_decorator_factory(target_keyword: str, src_keyword: str) -> Callable:
    """A decorator factory that allows a function to be decorated such
    that the value of the keyword argument ``src_keyword`` reaches it as
    ``target_keyword``, and keyword arguments it cannot take are dropped.
    """

    def keyword_map_decorator(f):
        @wraps(f)
        def wrapped_function(*args, **kwargs):
            if src_keyword in kwargs:
                kwargs[target_keyword] = kwargs.pop(src_keyword)
            # Read anew on every call; an outer wrapper sees this one, which
            # takes any keyword, so only the innermost wrapper filters.
            if getfullargspec(f).varkw is None:
                accepted = getfullargspec(f).args
                kwargs = {name: value for name, value in kwargs.items() if name in accepted}
            return f(*args, **kwargs)

        return wrapped_function

    return keyword_map_decorator


def prediction_values(target_keyword: str) -> Callable:
    """A decorator that maps the value of the 'pred' keyword argument to a specified target keyword."""
    return keyword_map_decorator_factory(target_keyword, "pred")


def actual_values(akeyword: str) -> Callable:
    """A decorator that allows a keyword argument to be mapped to the actual values argument used in the metric calculations."""
    return keyword_map_decorator_factory(akeyword, "label")


def protected_values(akeyword: str) -> Callable:
    """A decorator that allows a keyword argument to be mapped to the protected values argument used in the metric calculations."""
    return keyword_map_decorator_factory(akeyword, "protected")


def data_values(akeyword: str) -> Callable:
    """A decorator that allows a keyword argument to be mapped to the data values argument used in the metric calculations."""
    return keyword_map_decorator_factory(akeyword, "data")


def positive_outcome(akeyword: str) -> Callable:
    """A decorator that allows a keyword argument to be mapped to the positive outcome argument used in the metric calculations."""
    return keyword_map_decorator_factory(akeyword, "positive_outcome_label")


def negative_outcome(akeyword: str) -> Callable:
    """A decorator that allows a keyword argument to be mapped to the negative outcome argument used in the metric calculations."""
    return keyword_map_decorator_factory(akeyword, "negative_outcome_label")


def privileged_class(akeyword: str) -> Callable:
    """A decorator that allows a keyword argument to be mapped to the privileged argument used in the metric calculations."""
    return keyword_map_decorator_factory(akeyword, "privileged")


def unprivileged_class(akeyword: str) -> Callable:
    """A decorator that allows a keyword argument to be mapped to the unprivileged argument used in the metric calculations."""
    return keyword_map_decorator_factory(akeyword, "unprivileged")


def custom_metric(custom_metric_callable: Callable) -> Callable:
    """Deprecated: returns ``custom_metric_callable`` unchanged."""
    warn("This function is deprecated.", DeprecationWarning, stacklevel=2)
    return custom_metric_callable
