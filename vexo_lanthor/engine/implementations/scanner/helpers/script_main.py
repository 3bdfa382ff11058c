"""`script_as_main`: while a scanned script runs, a module holding its namespace stands as `__main__` and
`__mp_main__`, as when Python runs the file, so that the script's functions and classes pickle by name, the
workers of a process pool find them, and what a spawned worker sends back (an object or an exception of a
class the script defines, which the worker names `__mp_main__`) is read back in the parent. The three
tracers run their script inside it.

A pool whose result thread fails (a result that cannot be read back) would leave the script waiting for
ever on results that never come: while a run is in progress, the jobs such a pool still waits for fail
with `ScriptProcessError` naming the cause.

A forked worker is a copy of the daemon at that moment: it finds the script's module as its own
`__main__`, and the tracer that was running is switched off in it (the parent alone records states).
A spawned worker (the "spawn" and "forkserver" start methods) runs the script's file again under the
name `__mp_main__`: that needs a Python file on disk that is the scanned script. Without one (a
notebook, a text given without a file) such a worker could never start, and a `Pool` would replace it
for ever: the start is refused in the script, by name, with `ScriptProcessError`.
"""

from __future__ import annotations

import contextlib
import multiprocessing.pool
import multiprocessing.spawn
import os
import sys
import threading
import types
from collections.abc import Callable, Iterator, MutableMapping
from dataclasses import dataclass
from typing import Any

from vexo_lanthor.engine.implementations.scanner.helpers.pool_workers import pool_loss_count, raise_pool_losses

__all__ = ["ScriptProcessError", "script_as_main"]


class ScriptProcessError(RuntimeError):
    """A process the scanned script starts cannot run it."""


@dataclass(eq=False)
class _Run:
    """One script standing as `__main__`: its file, if a spawned process can import it, and what stops its
    tracer in a forked child."""

    script_file: str | None
    stop_in_child: Callable[[], None]


# The runs in progress, innermost last; while there is one, `multiprocessing.spawn` hands the runs'
# check the data a spawned process starts from (a pool may start processes from its own threads).
_runs: list[_Run] = []
_runs_lock = threading.Lock()
_original_preparation = multiprocessing.spawn.get_preparation_data
_original_handle_results = multiprocessing.pool.Pool.__dict__["_handle_results"]
# The names a script's module stands under while it runs.
_MAIN_NAMES = ("__main__", "__mp_main__")


def _stop_tracing_in_child() -> None:
    # No lock here: in the child only the forking thread runs, and a lock another thread held at the
    # fork would stay held.
    runs = list(_runs)
    _runs.clear()
    for run in runs:
        with contextlib.suppress(Exception):
            run.stop_in_child()


os.register_at_fork(after_in_child=_stop_tracing_in_child)


def _script_file(scan_globals: MutableMapping[str, Any]) -> str | None:
    """The scanned script's file, absolute, when it is a Python file on disk; else None."""
    path = scan_globals.get("__file__")
    if not isinstance(path, str) or not path.endswith(".py") or not os.path.isfile(path):
        return None
    return os.path.abspath(path)


def _checked_preparation_data(name: str) -> dict[str, Any]:
    data = _original_preparation(name)
    runs = list(_runs)
    if not runs:
        return data
    script_file = runs[-1].script_file
    main_path = data.get("init_main_from_path")
    if not (script_file is not None and isinstance(main_path, str) and os.path.isfile(main_path)
            and os.path.samefile(main_path, script_file)):
        raise ScriptProcessError(
            "A process started by the 'spawn' or 'forkserver' method cannot run the scanned code: it imports "
            "the script again from its file, and the scanned code is no Python file on disk "
            f"({main_path or 'no file'}). Use the 'fork' start method to scan it."
        )
    return data


def _handle_results_failing_jobs(outqueue: Any, get: Any, cache: dict[Any, Any]) -> None:
    """A pool's result thread; if it fails, the jobs it still holds fail too (each with the same error)."""
    try:
        _original_handle_results.__func__(outqueue, get, cache)
    except BaseException as error:
        failure = ScriptProcessError(f"A process pool could not take back a worker's result: "
                                     f"{type(error).__name__}: {error}")
        for job in list(cache.values()):
            # A map's result is ready once every chunk has come back; an ordered iterator takes results by
            # position, so the failure is the next one it waits for.
            for _chunk in range(max(getattr(job, "_number_left", 1), 1)):
                with contextlib.suppress(Exception):
                    job._set(getattr(job, "_index", 0), (False, failure))
        raise


def _install_run_hooks(installed: bool) -> None:
    multiprocessing.spawn.get_preparation_data = _checked_preparation_data if installed else _original_preparation
    multiprocessing.pool.Pool._handle_results = (
        staticmethod(_handle_results_failing_jobs) if installed else _original_handle_results)


@contextlib.contextmanager
def script_as_main(
    scan_globals: MutableMapping[str, Any],
    scan_locals: Any,
    stop_in_child: Callable[[], None],
) -> Iterator[tuple[MutableMapping[str, Any], Any]]:
    """The (globals, locals) to run a script in, its module standing as `__main__` meanwhile.

    Only a script run as the main module stands as `__main__`: one whose globals hold ``__name__``
    "__main__" and that runs in one namespace (a notebook cell run in a shell's namespace keeps the
    shell's `__main__`). The module's namespace starts as a copy of ``scan_globals``, which afterwards
    holds what the script left in it. The module stands also as `__mp_main__`, the name under which a
    spawned worker imports the script and sends back its objects. The script starts with no start method of `multiprocessing`
    chosen, and the one chosen before is put back.
    ``stop_in_child`` switches the tracer off in a forked child.
    """
    current = sys.modules.get("__main__")
    losses = pool_loss_count()
    if (
        scan_globals.get("__name__") != "__main__"
        or scan_locals is not scan_globals
        or getattr(current, "__dict__", None) is scan_globals
    ):
        yield scan_globals, scan_locals
        raise_pool_losses(losses)
        return
    module = types.ModuleType("__main__")
    module.__dict__.update(scan_globals)
    namespace = module.__dict__
    run = _Run(_script_file(scan_globals), stop_in_child)
    # The script finds no start method chosen, as in a fresh interpreter, and the one it chooses holds
    # for its run only: kept, `set_start_method` would fail the next scan of that script.
    start_method = multiprocessing.get_start_method(allow_none=True)
    multiprocessing.set_start_method(None, force=True)
    with _runs_lock:
        _runs.append(run)
        _install_run_hooks(True)
    replaced = {name: sys.modules.get(name) for name in _MAIN_NAMES}
    for name in _MAIN_NAMES:
        sys.modules[name] = module
    try:
        yield namespace, namespace
    finally:
        for name, previous in replaced.items():
            if sys.modules.get(name) is module:
                if previous is None:
                    del sys.modules[name]
                else:
                    sys.modules[name] = previous
        with _runs_lock:
            _runs.remove(run)
            if not _runs:
                _install_run_hooks(False)
        multiprocessing.set_start_method(start_method, force=True)
        scan_globals.clear()
        scan_globals.update(namespace)
    # A pool that lost a worker fails the run even when the script never asked for the lost results.
    raise_pool_losses(losses)
