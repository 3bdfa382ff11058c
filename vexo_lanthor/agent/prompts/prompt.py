"""`Prompt`: a text whose value a subclass computes from the constructor's arguments."""

from abc import ABC, abstractmethod
from typing import Any


class Prompt(str, ABC):
    """An immutable prompt text; it can go anywhere a `str` is expected."""

    def __new__(cls, *args: Any, **kwargs: Any) -> "Prompt":
        # str's own constructor skips the abstract-class check that object's constructor makes.
        if cls.__abstractmethods__:
            raise TypeError(f"Can't instantiate abstract class {cls.__name__} without an implementation "
                            "of abstract method '_create_prompt'")
        return super().__new__(cls, cls._create_prompt(*args, **kwargs))

    @staticmethod
    @abstractmethod
    def _create_prompt(*args: Any, **kwargs: Any) -> str:
        """The text the new object holds."""
