"""Registry of data-state kinds: which `AbstractDataState` class records a table-like value.

Kinds register themselves with `DataStateFactory.register` when their module loads; the state factory, the
scanners and the scan result store read the registry.
"""

import logging
from typing import Any, Callable, ClassVar, Optional, Required, TypedDict, TypeVar, Unpack
from uuid import UUID

from vexo_lanthor.engine.entities.scanner._type_registry import (
    first_registered_class,
    is_registered_instance,
    registration_decorator,
)
from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState, FunctionMapping

D = TypeVar("D", bound=type[AbstractDataState])


class _StateParams(TypedDict, total=False):
    state_id: UUID
    names: set[str]
    state_name: str
    line_no: Required[int]
    value: Required[Any]
    parent: Any
    parent_func_mapping: FunctionMapping
    func_stack: tuple[str, ...]
    node: Any


class DataStateFactory:
    """The factory class for creating datastate."""

    registry: ClassVar[dict[type, type[AbstractDataState]]] = {}
    logger: ClassVar[logging.Logger] = logging.getLogger(__name__)

    @classmethod
    def registered_types(cls) -> list[type]:
        return list(cls.registry)

    @classmethod
    def register(cls, atype: type) -> Callable[[D], D]:
        return registration_decorator(cls.registry, cls.logger, atype)

    @classmethod
    def create_datastate(cls, **kwargs: Unpack[_StateParams]) -> Optional[AbstractDataState]:
        value = kwargs["value"]
        if not cls.in_registry(value):
            cls.logger.warning("Datastate for %s does not exist in the registry", type(value))
            return None
        return first_registered_class(cls.registry, value)(**kwargs)

    @classmethod
    def in_registry(cls, value: Any) -> bool:
        return is_registered_instance(cls.registry, value)
