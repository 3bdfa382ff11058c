"""Routing on the keyword argument ``dataset``, shared by the categorical-data
and mixed-datatype families: each binds its own ``with_handler`` from here.
"""

from __future__ import annotations

import functools
from collections.abc import Callable
from typing import Any


def dataset_keyword_router(
    get_proxy_metric_handler: Callable[[str, type], Callable[..., Any] | None], module: str
) -> Callable[[str], Callable[[Callable], Callable]]:
    """Make a family's ``with_handler(metric_name)`` over its handler lookup."""

    def with_handler(metric_name: str) -> Callable[[Callable], Callable]:
        def decorator(metric_func: Callable) -> Callable:
            @functools.wraps(metric_func)
            def wrapper(*args: Any, **kwargs: Any) -> Any:
                # Only the keyword counts: the scans pass their column by
                # position and so always reach the built-in computation.
                handler = get_proxy_metric_handler(metric_name, type(kwargs.get("dataset")))
                if handler is not None:
                    return handler(*args, **kwargs)
                return metric_func(*args, **kwargs)

            return wrapper

        return decorator

    with_handler.__module__ = module
    with_handler.__doc__ = "Route a metric call to the handler registered for the type of its ``dataset`` keyword."
    return with_handler
