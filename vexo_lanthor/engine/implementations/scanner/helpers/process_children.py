"""The processes a scanned script leaves running: ended at the scan's end, as a plain run's exit ends them.

A script runs in its host's process (the daemon runs hundreds of them): a `Pool` it never closes, an
executor it never shuts down, the resource tracker or fork server its spawn pool started, a program it
launched and forgot, would all live on with the host, each scan adding more. A plain run ends the pools
with its exit handlers (the finalizers `multiprocessing` registers); the others outlive it, handed to init.
Here the finalizers registered during the run are run, the helper processes `multiprocessing` started for the run are stopped the way it stops
them, and every process descended from the host that was not
there before the run is asked to end (SIGTERM) and, after a short grace, killed.

The Java process of a Spark session, and the processes it runs, stay: the session is kept for the next scan;
so do joblib's workers and resource tracker, which its next `Parallel` uses again (their number does not
grow with the scans).
"""

from __future__ import annotations

import contextlib
import os
import signal
import sys
import threading
import time
from collections.abc import Callable, Iterable
from typing import Any

__all__ = ["descendants", "end_processes", "ended_children"]

# How long a process asked to end may take before it is killed, and how long the run's pool finalizers
# may take (a pool's clean-up joins its threads) before the processes are ended without them.
END_GRACE_SECONDS = 1.0
# How long a killed process may take to be gone: it cannot refuse, but a loaded machine may take a while to
# tear down a large one, and one still there would outlive the scan as a zombie.
KILLED_SECONDS = 10.0
FINALIZER_SECONDS = 5.0
_POLL_SECONDS = 0.02


def _parents() -> dict[int, int]:
    """Process id -> parent id of every process this one may see (Linux's /proc); empty elsewhere."""
    parents = {}
    try:
        entries = os.listdir("/proc")
    except OSError:
        return parents
    for entry in entries:
        if not entry.isdigit():
            continue
        try:
            descriptor = os.open(f"/proc/{entry}/stat", os.O_RDONLY)
        except OSError:
            continue
        try:
            status = os.read(descriptor, 512)
        except OSError:
            continue
        finally:
            os.close(descriptor)
        # The command's name, in parentheses, may hold spaces and parentheses of its own.
        fields = status[status.rfind(b")") + 2:].split(None, 2)
        if len(fields) > 1:
            parents[int(entry)] = int(fields[1])
    return parents


def descendants(pid: int | None = None) -> set[int]:
    """The ids of the processes descended from `pid` (this process by default), zombies included."""
    root = os.getpid() if pid is None else pid
    return _descendants_in(_children_of(root), root)


def _children_of(root: int | None = None) -> dict[int, list[int]]:
    """Parent id -> the ids of its children: of every process below `root` (this process by default), read
    from each of their threads' lists of children where Linux keeps them, else of every process /proc shows.
    The lists hold the zombies not yet waited for, as the processes' own entries do."""
    root = os.getpid() if root is None else root
    if kept_children_lists and os.path.exists(f"/proc/{root}/task/{root}/children"):
        return _subtree_children(root)
    children: dict[int, list[int]] = {}
    for child, parent in _parents().items():
        children.setdefault(parent, []).append(child)
    return children


# Read the threads' lists of children where the system keeps them (False: every process's entry, the
# reference).
kept_children_lists = True


def _subtree_children(root: int) -> dict[int, list[int]]:
    children: dict[int, list[int]] = {}
    waiting = [root]
    while waiting:
        pid = waiting.pop()
        try:
            threads = os.listdir(f"/proc/{pid}/task")
        except OSError:  # gone, or a zombie's
            continue
        found: list[int] = []
        for thread in threads:
            try:
                with open(f"/proc/{pid}/task/{thread}/children", "rb") as listed:
                    found.extend(int(child) for child in listed.read().split())
            except (OSError, ValueError):
                continue
        if found:
            fresh = list(dict.fromkeys(found))
            children[pid] = fresh
            waiting.extend(fresh)
    return children


def _descendants_in(children: dict[int, list[int]], root: int) -> set[int]:
    found: set[int] = set()
    waiting = [root]
    while waiting:
        for child in children.get(waiting.pop(), ()):
            if child not in found:
                found.add(child)
                waiting.append(child)
    return found


def _new_processes(before: set[int]) -> set[int]:
    """The processes descended from this one that are not in `before`, but for the ones kept however they
    came: the Java gateway of a Spark session and the processes it runs (its Python workers), and joblib's
    workers and resource tracker."""
    children = _children_of()
    new = _descendants_in(children, os.getpid()) - before
    context = sys.modules.get("pyspark.context")
    gateway = getattr(getattr(context, "SparkContext", None), "_gateway", None)
    pid = getattr(getattr(gateway, "proc", None), "pid", None)
    if isinstance(pid, int):
        new -= {pid} | _descendants_in(children, pid)
    return new - _loky_processes()


def _bounded(work: Callable[[], None], seconds: float) -> None:
    """`work()` on a thread of its own, waited for at most `seconds`; what it raises is dropped."""

    def guarded() -> None:
        with contextlib.suppress(Exception):
            work()

    thread = threading.Thread(target=guarded, name="vexo-end-children", daemon=True)
    thread.start()
    thread.join(seconds)


def _run_new_finalizers(before: set[object]) -> None:
    """Run the exit finalizers `multiprocessing` registered since `before` (a pool's terminate), highest
    priority first, as a plain run's exit does."""
    util = sys.modules.get("multiprocessing.util")
    registry = getattr(util, "_finalizer_registry", None)
    if not registry:
        return
    new = [(key, finalizer) for key, finalizer in list(registry.items())
           if key not in before and key[0] is not None and not _kept_with_joblib(finalizer)]
    new.sort(key=lambda item: item[0], reverse=True)
    for _key, finalizer in new:
        with contextlib.suppress(Exception):
            finalizer()


# The helper processes of `multiprocessing`: module, the object that runs one, its process id attribute.
_HELPERS = (
    ("multiprocessing.forkserver", "_forkserver", "_forkserver_pid"),
    ("multiprocessing.resource_tracker", "_resource_tracker", "_pid"),
)
# joblib keeps its executor's workers, and the resource tracker that holds their temporary folders, from
# one `Parallel` to the next: they stay for the host's life (the daemon ends them at its exit), so many
# scans share one set of them.
_LOKY_TRACKER = "joblib.externals.loky.backend.resource_tracker"
_LOKY_EXECUTOR = "joblib.externals.loky.reusable_executor"
_LOKY_PACKAGE = "joblib.externals.loky"


def _kept_with_joblib(finalizer: Any) -> bool:
    """Whether an exit finalizer belongs to joblib's kept executor: its queues' and semaphores' finalizers
    close the queues and unlink the semaphores its workers share, and the next `Parallel` would then wait
    for ever on workers that cannot start."""
    reference = getattr(finalizer, "_weakref", None)
    owner = reference() if reference is not None else None
    owners = (type(owner).__module__ if owner is not None else "",
              getattr(getattr(finalizer, "_callback", None), "__module__", None) or "")
    return any(module.startswith(_LOKY_PACKAGE) for module in owners)


def _loky_processes() -> set[int]:
    tracker = getattr(getattr(sys.modules.get(_LOKY_TRACKER), "_resource_tracker", None), "_pid", None)
    executor = getattr(sys.modules.get(_LOKY_EXECUTOR), "_executor", None)
    workers = set(getattr(executor, "_processes", None) or {})
    return workers | ({tracker} if isinstance(tracker, int) else set())


def _helpers() -> list[tuple[Any, int]]:
    """Each helper `multiprocessing` runs now, with its process id."""
    running = []
    for module_name, attribute, pid_attribute in _HELPERS:
        helper = getattr(sys.modules.get(module_name), attribute, None)
        pid = getattr(helper, pid_attribute, None)
        if isinstance(pid, int):
            running.append((helper, pid))
    return running


def _stop_helpers(new: set[int]) -> None:
    """Stop the resource tracker and the fork server when the run started them, as `multiprocessing` stops
    them: its own record of them is then cleared, and the next pool starts new ones."""
    for helper, pid in _helpers():
        if pid in new and hasattr(helper, "_stop"):
            # Each waits for its process, which ends once the last process holding its pipe has.
            _bounded(helper._stop, END_GRACE_SECONDS)


def _reap(pid: int) -> bool:
    """Whether the process `pid` has ended (reaped here when it is this process's child)."""
    try:
        done, _status = os.waitpid(pid, os.WNOHANG)
        return done == pid
    except ChildProcessError:
        # Not our child (a grandchild) or reaped already: ended once /proc no longer shows it alive.
        return not _alive(pid)
    except OSError:
        return True


def _alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat", "rb") as handle:
            status = handle.read()
    except OSError:
        return False
    return status[status.rfind(b")") + 2:][:1] not in (b"Z", b"X")


def end_processes(pids: Iterable[int], grace: float = END_GRACE_SECONDS) -> None:
    """Ask each process to end, kill the ones still running after `grace` seconds, and reap this process's own.

    A `multiprocessing` process is reaped through its own object, which would otherwise never learn
    that it ended.
    """
    pending = set(pids)
    if not pending:
        return
    process_module = sys.modules.get("multiprocessing.process")
    known = {process.pid: process for process in getattr(process_module, "_children", set()).copy()
             if getattr(process, "pid", None) in pending} if process_module is not None else {}
    for pid in pending:
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGTERM)

    def ended(pid: int) -> bool:
        process = known.get(pid)
        if process is not None:
            with contextlib.suppress(Exception):
                return process._popen is None or process._popen.poll() is not None
            return True
        return _reap(pid)

    deadline = time.monotonic() + grace
    while pending:
        pending = {pid for pid in pending if not ended(pid)}
        if not pending or time.monotonic() >= deadline:
            break
        time.sleep(_POLL_SECONDS)
    for pid in pending:
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + max(grace, KILLED_SECONDS)
    while pending and time.monotonic() < deadline:
        pending = {pid for pid in pending if not ended(pid)}
        if pending:
            time.sleep(_POLL_SECONDS)
    with contextlib.suppress(Exception):
        # Drops the ended processes from `multiprocessing`'s own list.
        if process_module is not None:
            sys.modules["multiprocessing"].active_children()


def ended_children() -> Callable[[], None]:
    """Take the processes descended from this one now; the returned call ends those started since."""
    before = descendants()
    util = sys.modules.get("multiprocessing.util")
    finalizers = set(getattr(util, "_finalizer_registry", {}) or {})

    def end() -> None:
        if not _new_processes(before):
            return
        _bounded(lambda: _run_new_finalizers(finalizers), FINALIZER_SECONDS)
        new = _new_processes(before)
        end_processes(new - {pid for _helper, pid in _helpers()})
        _stop_helpers(new)
        end_processes(_new_processes(before))

    return end
