"""How the engine runs one catalogue test: `ContextAwareAbstractRunner` runs it against the context it
was built with; `AbstractRunner` is the context-free form, which no runner implements."""

from __future__ import annotations

from abc import ABC, ABCMeta, abstractmethod
from typing import TYPE_CHECKING, Optional

if TYPE_CHECKING:
    from vexo_lanthor.engine.entities.results import EntityTestResult
    from vexo_lanthor.engine.entities.test_config import EntityTest
    from vexo_lanthor.engine.interfaces.db import StorageTestLogs


class AbstractRunner(metaclass=ABCMeta):
    @abstractmethod
    def run(self) -> EntityTestResult:
        """Run and return the record of the run."""


class ContextAwareAbstractRunner(ABC):
    @abstractmethod
    def run(
        self,
        test_config: EntityTest,
        line_no: Optional[int] = None,
        logs_storage: Optional[StorageTestLogs] = None,
    ) -> EntityTestResult:
        """Run `test_config` against the runner's context and return the record of the run.

        `line_no` is the source line the caller associates with the test; when `logs_storage` is
        given, the record is stored there.
        """
