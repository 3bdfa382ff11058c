"""The abstract pipeline step: one unit of work that a `Pipeline` runs over its shared store."""

from __future__ import annotations

import logging
from abc import ABC, abstractmethod
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from vexo_lanthor.core.pipelines.pipeline import Pipeline


class Step(ABC):
    """A step of a pipeline.

    Concrete steps keep their settings from their own constructor and read
    their data from ``pipeline.store``; results go back to the store and to the
    pipeline's result lists.
    """

    @abstractmethod
    def execute(self, log: logging.Logger, pipeline: Pipeline, **kwargs) -> None:
        """Run the step.

        :param log: the running pipeline's logger.
        :param pipeline: Pipeline we're working on.
        """

    def __repr__(self) -> str:
        return f"<Step: {type(self).__name__}>"
