"""Registration and lookup shared by the data-state and agent-state registries.

A registry maps a value type to the state class that records its values; the earliest registered type a
value is an instance of decides, in registration order.
"""

import logging
from typing import Any, Callable, Optional, TypeVar

C = TypeVar("C", bound=type)


def registration_decorator(registry: dict[type, type], logger: logging.Logger, atype: type) -> Callable[[C], C]:
    """Class decorator that records the decorated class for `atype` and returns it unchanged."""

    def inner_wrapper(wrapped_class: C) -> C:
        if atype in registry:
            logger.warning("Registered class for %s already exists. Replacing it with %s", atype, wrapped_class)
        # A replaced type keeps its place in the registration order.
        registry[atype] = wrapped_class
        return wrapped_class

    return inner_wrapper


def is_registered_instance(registry: dict[type, type], value: Any) -> bool:
    return any(isinstance(value, atype) for atype in registry)


def first_registered_class(registry: dict[type, type], value: Any) -> Optional[type]:
    for atype, state_class in registry.items():
        if isinstance(value, atype):
            return state_class
    return None
