"""The engine's test runner."""

from vexo_lanthor.engine.implementations.runners.vexo_test_runner import VexoV1ContextAwareRunner

__all__ = ["VexoV1ContextAwareRunner"]
