"""Handler dispatch for the metric families: a metric call goes to the handler
that another data backend registered for the exact class of its data, else to
the built-in computation.
"""

from __future__ import annotations

import functools
from collections.abc import Callable, Sequence
from typing import Any, Optional, ParamSpec

FloatFunctionOrNoneType = Optional[Callable[..., float]]
GetProxyHandlerType = Callable[[str, type], FloatFunctionOrNoneType]
P = ParamSpec("P")


def _verify_kwargs_type(arg_name: str, kwargs: dict[str, Any], enforce_type: type) -> None:
    if not isinstance(kwargs.get(arg_name), enforce_type):
        raise TypeError(f"Argument {arg_name} must be of type {enforce_type}.")


def _verify_type(arg: Any, enforce_type: type) -> None:
    if not isinstance(arg, enforce_type):
        raise TypeError(f"First positional argument must be of type {enforce_type}.")


def with_handler(
    get_proxy_function: GetProxyHandlerType,
    metric_name: str | None = None,
    arg_names: Sequence[str] = ("data", "pred"),
    enforce_type: type | None = None,
) -> Callable[[Callable[P, float]], Callable[P, float]]:
    """Create a decorator that handles custom proxy handlers for metrics.

    The wrapper finds the data class of the call (the first of ``arg_names``
    given by keyword and not None, else the first positional argument), asks
    ``get_proxy_function`` for a handler of the metric's name and that exact
    class and hands the call to it unchanged; without a handler it checks the
    deciding argument against ``enforce_type`` (when set) and runs the metric.
    """

    def decorator(metric_func: Callable[P, float]) -> Callable[P, float]:
        @functools.wraps(metric_func)
        def wrapper(*args: P.args, **kwargs: P.kwargs) -> float:
            handler_type = None
            actual_arg_name = None
            for name in arg_names:
                atype = kwargs.get(name)
                if atype is not None:
                    handler_type = type(atype)
                    actual_arg_name = name
                    break
            if actual_arg_name is None:
                if not args:
                    raise ValueError(f"None of the specified argument names {arg_names} were found in kwargs.")
                handler_type = type(args[0])
            lookup_name = metric_name if metric_name else metric_func.__name__
            handler = get_proxy_function(lookup_name, handler_type)
            if handler is not None:
                return handler(*args, **kwargs)
            if enforce_type is not None:
                if actual_arg_name is not None:
                    _verify_kwargs_type(actual_arg_name, kwargs, enforce_type)
                else:
                    _verify_type(args[0], enforce_type)
            return metric_func(*args, **kwargs)

        return wrapper

    return decorator
