"""`BaseTelemetry`: the telemetry sink handed to the code scanner and the test runner."""

from __future__ import annotations

from abc import ABC, abstractmethod


class BaseTelemetry(ABC):
    """Receives one usage event after every scan ("scan") and test run ("test")."""

    @abstractmethod
    def event(self, event_type: str, label: str) -> None:
        """Record one usage event."""
