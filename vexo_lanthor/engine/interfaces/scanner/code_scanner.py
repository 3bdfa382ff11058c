"""The scanner interfaces: `AbstractCodeScanner`, what the engine holds, and `AbstractCodeTracer`, what runs code under a hook.

The daemon, the chat run and the lineage export tool call `scan_code`; the
code scanner delegates each scan to a tracer's `scan`.  `ScriptEndedError` is
how every scanner, and the daemon, report a script that ended in an exception
outside the `Exception` kind.
"""

from __future__ import annotations

from abc import ABC, abstractmethod
from collections.abc import Mapping
from typing import Any

from vexo_lanthor.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult

# The interpreter's requests to end: a scanner lets them out of `scan` as they are.
EXIT_REQUESTS = (SystemExit, KeyboardInterrupt)


def exception_title(error: BaseException) -> str:
    """The exception's type name, then ": " and its text when it has one ("CancelledError", "Stop: now")."""
    text = str(error)
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


class ScriptEndedError(Exception):
    """The scanned script ended in an exception that is not an `Exception`; the message names it.

    A cancelled asyncio task (`CancelledError`), a test skip, `GeneratorExit` or a class of the script's
    own that leaves a scan as it is would be taken for the caller's own (its task cancelled, its generator
    closed): the scan fails with this ordinary error instead, chained to the script's.
    """

    @classmethod
    def naming(cls, error: BaseException) -> ScriptEndedError:
        return cls(exception_title(error))


def script_ending(error: BaseException) -> ScriptEndedError | None:
    """The `ScriptEndedError` to raise for an exception that ended a script; None for an `Exception` or an
    exit request, which keep their own way out of a scan."""
    if isinstance(error, (Exception, *EXIT_REQUESTS)):
        return None
    return ScriptEndedError.naming(error)


class AbstractCodeScanner(ABC):
    """Takes the source text of a script or notebook and returns what one scan captured."""

    @abstractmethod
    def scan_code(
        self,
        code_str: str,
        scan_globals: Mapping[str, Any] | None = None,
        scan_locals: Mapping[str, Any] | None = None,
    ) -> AbstractCodeScannerResult:
        """Run ``code_str`` and return its scan result; a failure of the code is the result's scan error.

        A script that ends in an exception outside the `Exception` kind raises `ScriptEndedError` naming
        it, an exit request (`EXIT_REQUESTS`) itself.
        """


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
