"""The scanner interfaces: `AbstractCodeScanner`, what the engine holds, and `AbstractCodeTracer`, what runs code under a hook.

The daemon, the chat run and the lineage export tool call `scan_code`; the
code scanner delegates each scan to a tracer's `scan`.
"""

from __future__ import annotations

from abc import ABC, abstractmethod
from collections.abc import Mapping
from typing import Any

from vexo_lanthor.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult


class AbstractCodeScanner(ABC):
    """Takes the source text of a script or notebook and returns what one scan captured."""

    @abstractmethod
    def scan_code(
        self,
        code_str: str,
        scan_globals: Mapping[str, Any] | None = None,
        scan_locals: Mapping[str, Any] | None = None,
    ) -> AbstractCodeScannerResult:
        """Run ``code_str`` and return its scan result; a failure of the code is the result's scan error."""


class AbstractCodeTracer(ABC):
    """Executes source text under one of the interpreter's observation hooks and fills the scan result."""

    @abstractmethod
    def scan(
        self,
        cmd: str,
        scan_globals: Mapping[str, Any] | None = None,
        scan_locals: Mapping[str, Any] | None = None,
    ) -> AbstractCodeScannerResult:
        """Execute ``cmd`` under the hook and return its scan result."""
