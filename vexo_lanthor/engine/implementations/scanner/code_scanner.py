"""`DebuggerCodeScanner`: the engine's code scanner, which prepares a script or notebook text and scans it.

The daemon holds one (with its telemetry) for every scan request; the lineage
export tool makes one without telemetry.  Each scan runs under the monitoring
tracer; the trace-hook tracer is loaded beside it but never selected.
"""

from __future__ import annotations

import os
import re
import site
import sys
import sysconfig
from collections.abc import MutableMapping
from pathlib import Path
from typing import Any

import vexo_lanthor
from vexo_lanthor.engine.implementations.scanner.scan_results import CodeScannerResult
from vexo_lanthor.engine.implementations.scanner.sys_monitoring_scanner import MonitoringScannerImplementation
from vexo_lanthor.engine.implementations.scanner.tracer_scanner import TracerScannerImplementation
from vexo_lanthor.engine.interfaces.scanner.code_scanner import AbstractCodeScanner
from vexo_lanthor.engine.telemetry.base_telemetry import BaseTelemetry

__all__ = ["DebuggerCodeScanner", "TracerScannerImplementation"]

# Code the interpreter or a library generates under a name that is no file.
LIBRARY_PSEUDO_FILES = (
    "<frozen importlib._bootstrap>",
    "<frozen importlib._bootstrap_external>",
    "<frozen zipimport>",
    "<frozen abc>",
    "<attrs generated methods jsonschema._types.TypeChecker>",
)

# Notebook magics ("%matplotlib", "%%time") are no Python: they run as comments.
_MAGIC_LINE = re.compile(r"^(%.*)", re.MULTILINE)


# The names of the folders installed packages lie in.
PACKAGE_FOLDER_NAMES = ("site-packages", "dist-packages")


def library_folders() -> set[str]:
    """The folders whose files are library code: the interpreter's (its standard library, headers and
    scripts, by sysconfig, for the environment and the installation it is made from) and the installed
    packages' (site's folders, and every folder of installed packages on the import path, such as one a
    `.pth` file adds). Nothing else: a project is the user's wherever it lies, also when it is the root of
    the environment itself (``python -m venv .`` in the project folder): an environment's or installation's
    root (sysconfig's "data" folder, the prefixes) is never a library folder, only the folders in it are."""
    folders = set(site.getsitepackages())
    folders.add(site.getusersitepackages())
    for name in sysconfig.get_path_names():
        folders.add(sysconfig.get_path(name))
    for entry in sys.path:
        if isinstance(entry, str) and os.path.basename(os.path.normpath(entry)) in PACKAGE_FOLDER_NAMES:
            folders.add(os.path.abspath(entry))
    roots = {os.path.abspath(root) for root in (sys.prefix, sys.exec_prefix, sys.base_prefix, sys.base_exec_prefix)
             if root}
    return {folder for folder in folders
            if folder and os.path.dirname(folder) != folder and os.path.abspath(folder) not in roots}


class DebuggerCodeScanner(AbstractCodeScanner):
    """Scans user code under the monitoring tracer; construction marks every library source file once."""

    def __init__(self, telemetry: BaseTelemetry | None = None) -> None:
        self.MODULE_PATHS_TO_SKIP: set[str] = library_folders()
        # From a source tree the package would pass for user code, and its
        # telemetry worker runs package code while later scans are monitored.
        self.MODULE_PATHS_TO_SKIP.add(str(Path(vexo_lanthor.__file__).absolute().parent))
        self.user_code_cache: dict[str, bool] = {}
        self.populate_user_code_cache()
        self.tracer_scanner = MonitoringScannerImplementation(
            skip_module_paths=self.MODULE_PATHS_TO_SKIP, user_code_cache=self.user_code_cache
        )
        self.telemetry = telemetry

    def populate_user_code_cache(self) -> None:
        """Mark every Python source file below the library roots, and the pseudo-file names, as library code."""
        for root in self.MODULE_PATHS_TO_SKIP:
            for path in Path(root).glob("**/*.py"):
                self.user_code_cache[str(path.absolute())] = False
        for name in LIBRARY_PSEUDO_FILES:
            self.user_code_cache[name] = False

    def scan_code(
        self,
        code_str: str,
        scan_globals: MutableMapping[str, Any] | None = None,
        scan_locals: MutableMapping[str, Any] | None = None,
    ) -> CodeScannerResult:
        """Scan ``code_str`` with magic lines commented out and a final ``pass`` line; record one "scan" event.

        A final ``pass`` gives the last statement one more line event, at which
        its values take their names.  Without ``__name__`` in the globals the
        code runs as "__main__" (written into the caller's mapping).
        """
        prepared = _MAGIC_LINE.sub(r"#\1", code_str) + " \npass"
        if scan_globals is None:
            scan_globals = {"__name__": "__main__"}
        elif "__name__" not in scan_globals:
            scan_globals["__name__"] = "__main__"
        result = self.tracer_scanner.scan(prepared, scan_globals=scan_globals, scan_locals=scan_locals)
        if self.telemetry is not None:
            self.telemetry.event(event_type="scan", label="")
        return result
