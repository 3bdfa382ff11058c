"""Import each named module first, alone, in a child forked from one prepared parent.

Run as a script in a fresh interpreter::

    python import_each.py --package NAME [--preload a,b,...] [--timeout S] [--jobs N] < module names

The parent imports the third-party libraries listed in ``--preload`` (those that fail to import are left
out) and then checks that no module of ``--package`` is loaded: each child then starts from the same state
as a fresh interpreter as far as the package goes, and pays for the libraries only once.  Each child
imports one module and ends; one that takes longer than the timeout is killed.  Prints one JSON line per
failed module (``{"module": ..., "error": [last lines]}``); the exit status is 0 unless the parent itself
could not be prepared.
"""

from __future__ import annotations

import argparse
import gc
import importlib
import json
import os
import signal
import sys
import tempfile
import time
import traceback
import warnings
from pathlib import Path


def loaded_from(package: str) -> list[str]:
    return sorted(name for name in sys.modules if name == package or name.startswith(package + "."))


def run_child(module: str, report: Path) -> None:
    """In the forked child: import the module, write the error's last lines to the report on failure."""
    code = 0
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        importlib.import_module(module)
    except BaseException:  # noqa: BLE001 - every failure of the import is the finding
        report.write_text(traceback.format_exc(), encoding="utf-8")
        code = 1
    os._exit(code)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--package", required=True)
    parser.add_argument("--preload", default="")
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 2))
    args = parser.parse_args()
    modules = [line.strip() for line in sys.stdin if line.strip()]

    for library in filter(None, args.preload.split(",")):
        try:
            importlib.import_module(library)
        except BaseException:  # noqa: BLE001 - an optional library that is not there stays out
            pass
    # Some libraries start threads when imported; a child only imports, and a child that hangs is killed.
    warnings.filterwarnings("ignore", message=r"This process .* is multi-threaded", category=DeprecationWarning)
    early = loaded_from(args.package)
    if early:
        print(f"the preloaded libraries imported {args.package} modules: {early}", file=sys.stderr)
        return 3

    # The children share the parent's pages until they write to them: the collector, which writes to every
    # object it examines, then leaves the libraries' objects alone, so each child copies little of them.
    gc.freeze()
    failures = []
    running: dict[int, tuple[str, float, Path]] = {}
    pending = list(reversed(modules))
    with tempfile.TemporaryDirectory(prefix="import-each-") as folder:
        while pending or running:
            while pending and len(running) < max(1, args.jobs):
                module = pending.pop()
                report = Path(folder, f"{len(pending)}.txt")
                sys.stdout.flush()
                sys.stderr.flush()
                pid = os.fork()
                if pid == 0:
                    run_child(module, report)
                running[pid] = (module, time.monotonic(), report)
            pid, status = os.waitpid(-1, os.WNOHANG)
            if pid == 0:
                now = time.monotonic()
                for child, (module, started, _) in list(running.items()):
                    if now - started > args.timeout:
                        os.kill(child, signal.SIGKILL)
                        os.waitpid(child, 0)
                        del running[child]
                        failures.append({"module": module, "error": [f"no result after {args.timeout:g} s"]})
                time.sleep(0.01)
                continue
            module, _, report = running.pop(pid)
            if os.waitstatus_to_exitcode(status) != 0:
                text = report.read_text(encoding="utf-8") if report.exists() else f"exit status {status}"
                failures.append({"module": module, "error": text.strip().splitlines()[-3:]})
    for failure in failures:
        print(json.dumps(failure))
    return 0


if __name__ == "__main__":
    sys.exit(main())
