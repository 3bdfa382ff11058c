"""Registry of data-state kinds: which `AbstractDataState` class records a table-like value.

Kinds register themselves with `DataStateFactory.register` when their module loads; the state factory, the
scanners and the scan result store read the registry.
"""

import logging
from typing import ClassVar, Optional, Unpack

from vexo_lanthor.engine.entities.scanner._type_registry import StateParams, StateTypeRegistry
from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState


class DataStateFactory(StateTypeRegistry):
    """The factory class for creating datastate."""

    registry: ClassVar[dict[type, type[AbstractDataState]]] = {}
    logger: ClassVar[logging.Logger] = logging.getLogger(__name__)
    missing_message: ClassVar[str] = "Datastate for %s does not exist in the registry"

    @classmethod
    def create_datastate(cls, **kwargs: Unpack[StateParams]) -> Optional[AbstractDataState]:
        return cls._create_state(kwargs)
