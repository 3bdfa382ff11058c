"""The interfaces of the test runners."""

from vexo_lanthor.engine.interfaces.runners.abstract_runner import AbstractRunner, ContextAwareAbstractRunner

__all__ = ["AbstractRunner", "ContextAwareAbstractRunner"]
