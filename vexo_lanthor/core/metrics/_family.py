"""The registry machinery every metric family module shares, built once here.

A family module keeps its own list registry, handler registry and reset count
under its own names; ``MetricFamily`` makes the family's operations over them
(handler registration and lookup, registration, the record decorator, the
reset), each named and documented as that family publishes it.
"""

from __future__ import annotations

import functools
from collections import defaultdict
from collections.abc import Callable
from typing import Any


def new_handler_registry() -> defaultdict[str, dict[type[Any], Callable[..., Any]]]:
    """Calculation name -> exact data class -> handler; a name gets its inner table on first use."""
    return defaultdict(dict)


def _named(function: Callable, name: str, doc: str, module: str) -> Callable:
    function.__name__ = name
    function.__qualname__ = name
    function.__doc__ = doc
    function.__module__ = module
    return function


class MetricFamily:
    """The operations of one metric family over the registries its module owns.

    ``names`` maps each operation (``proxy``, ``register``, ``record``,
    ``reset``) to the (name, docstring) it is published under.
    """

    def __init__(
        self,
        *,
        module: str,
        registry: list[Callable[..., Any]],
        handlers: defaultdict[str, dict[type[Any], Callable[..., Any]]],
        record_type: type | None,
        count_key: str,
        names: dict[str, tuple[str, str]],
    ) -> None:
        self.module = module
        self.registry = registry
        self.handlers = handlers
        self.record_type = record_type
        self.count_key = count_key
        self.names = names
        self.final_counts: dict[str, int] | None = None

    def _publish(self, operation: str, function: Callable) -> Callable:
        name, doc = self.names[operation]
        return _named(function, name, doc, self.module)

    def proxy_decorator_factory(self) -> Callable[[str, type], Callable[[Callable], Callable]]:
        handlers = self.handlers

        def proxy(calculation_name: str, atype: type[Any]) -> Callable[[Callable], Callable]:
            def wrapped_register(handler: Callable) -> Callable:
                handlers[calculation_name][atype] = handler
                return handler

            return wrapped_register

        return self._publish("proxy", proxy)

    def handler_lookup(self) -> Callable[[str, type], Callable | None]:
        handlers = self.handlers

        def get_proxy_metric_handler(calculation_name: str, atype: type[Any]) -> Callable[..., Any] | None:
            # Exact class only: a subclass of a registered class finds nothing.
            return handlers[calculation_name].get(atype)

        return self._publish("lookup", get_proxy_metric_handler)

    def register_function(self) -> Callable[[Callable], Callable]:
        registry = self.registry

        def register(f: Callable) -> Callable:
            if f not in registry:
                registry.append(f)
            return f

        return self._publish("register", register)

    def record_decorator(self, register: Callable[[Callable], Callable]) -> Callable[[Callable], Callable]:
        record_type = self.record_type

        def record(custom_metric_callable: Callable) -> Callable:
            @functools.wraps(custom_metric_callable)
            def wrapped_metric(*args: Any, **kwargs: Any) -> Any:
                # The name is read before the call, so a nameless callable fails
                # before it runs.
                name = custom_metric_callable.__name__
                return record_type(name, custom_metric_callable(*args, **kwargs))

            return register(wrapped_metric)

        return self._publish("record", record)

    def reset_function(self) -> Callable[[], None]:
        family = self

        def reset() -> None:
            keep = family.final_counts[family.count_key]
            while len(family.registry) > keep:
                family.registry.pop()

        return self._publish("reset", reset)

    def record_count(self) -> dict[str, int]:
        """The reset count, taken now; the module binds it as ``__final_metric_counts``."""
        self.final_counts = {self.count_key: len(self.registry)}
        return self.final_counts
