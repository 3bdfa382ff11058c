"""Registration and lookup shared by the data-state and agent-state registries.

A registry maps a value type to the state class that records its values; the earliest registered type a
value is an instance of decides, in registration order.
"""

import logging
from typing import Any, Callable, ClassVar, Optional, Required, TypedDict, TypeVar
from uuid import UUID

from vexo_lanthor.engine.entities.scanner.base_state_objects import FunctionMapping

C = TypeVar("C", bound=type)


class StateParams(TypedDict, total=False):
    """Keyword arguments of a state made by a registry."""

    state_id: UUID
    names: set[str]
    state_name: str
    line_no: Required[int]
    value: Required[Any]
    parent: Any
    parent_func_mapping: FunctionMapping
    func_stack: tuple[str, ...]
    node: Any


class StateTypeRegistry:
    """Base of the state registries; each subclass holds its own `registry` and `logger`."""

    registry: ClassVar[dict[type, type]]
    logger: ClassVar[logging.Logger]
    # Warning for a value of no registered type; "%s" is the value's type.
    missing_message: ClassVar[str]

    @classmethod
    def registered_types(cls) -> list[type]:
        return list(cls.registry)

    @classmethod
    def register(cls, atype: type) -> Callable[[C], C]:
        """Class decorator that records the decorated class for `atype` and returns it unchanged."""

        def inner_wrapper(wrapped_class: C) -> C:
            if atype in cls.registry:
                cls.logger.warning(
                    "Registered class for %s already exists. Replacing it with %s", atype, wrapped_class
                )
            # A replaced type keeps its place in the registration order.
            cls.registry[atype] = wrapped_class
            return wrapped_class

        return inner_wrapper

    @classmethod
    def in_registry(cls, value: Any) -> bool:
        return any(isinstance(value, atype) for atype in cls.registry)

    @classmethod
    def state_class_for(cls, value: Any) -> Optional[type]:
        for atype, state_class in cls.registry.items():
            if isinstance(value, atype):
                return state_class
        return None

    @classmethod
    def _create_state(cls, kwargs: StateParams) -> Optional[Any]:
        value = kwargs["value"]
        state_class = cls.state_class_for(value)
        if state_class is None:
            cls.logger.warning(cls.missing_message, type(value))
            return None
        return state_class(**kwargs)
