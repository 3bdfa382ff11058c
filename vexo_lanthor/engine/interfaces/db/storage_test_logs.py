"""`StorageTestLogs`: where the test runner records its runs and the daemon reads them back."""

from __future__ import annotations

from abc import ABC, abstractmethod
from typing import TYPE_CHECKING, Any, Union

if TYPE_CHECKING:
    from vexo_lanthor.engine.db.models import ModelTestLogs
    from vexo_lanthor.engine.entities.results import EntityTestResult


class StorageTestLogs(ABC):
    @abstractmethod
    def store(self, test_results: Union[EntityTestResult, list[EntityTestResult]]) -> None:
        """Record one run, or every run of a list."""

    @abstractmethod
    def get(self, *args: Any, **kwargs: Any) -> list[ModelTestLogs]:
        """The stored runs that meet every keyword filter."""
