"""The general interpreter interface of the anomaly-detection component, exported by its package."""

from abc import ABC, abstractmethod
from typing import Any


class BaseInterpreter(ABC):
    """Abstract base class for all interpreters.

    An interpreter reads the raw results of a test and turns them into something a user or another part of
    the system can act on; each implementation decides what its result is.
    """

    @abstractmethod
    def interpret(self, results: dict[str, Any], **kwargs: Any) -> Any:
        """Interpret ``results``; further keyword arguments are the implementation's own."""
