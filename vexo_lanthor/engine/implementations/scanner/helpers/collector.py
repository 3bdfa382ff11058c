"""`script_objects_collected`: while a script runs under a scanner, the cycle collector walks the objects
made since its last full collection, not the process's own long-lived heap nor what the run already keeps.

A daemon holds about a million objects (its libraries, parsed trees, earlier results) that no script
frees. A script that records thousands of states triggers full collections, and each one walked all of
them: a tenth of a second up to a second apiece, a third of a monitored run of calls that hand one frame
around. Frozen for the run (`gc.freeze`), they stay out of every collection; the script's own cycles are
collected as in a plain run, and afterwards the heap is one again (`gc.unfreeze`). Runs nest (a scanner
may run inside another, and a scan holds its run's block over its own end steps): the outermost freezes
and unfreezes.

What survives a full collection during the run is frozen in its turn: the scan's states, their copies and
the frames of a deep recursion grow with the calls, and every full collection walked all of them again,
so that a scan's time grew with the square of its calls (a recursion 12,000 levels deep spent a quarter of
its scan there). A cycle the script drops after such a collection is freed at the run's end instead.

A host that froze its heap itself (`gc.freeze`) keeps it frozen: `gc.unfreeze` cannot tell its objects from
the run's, so then the run freezes nothing (the host's long-lived objects are out of the walks already).
"""

from __future__ import annotations

import contextlib
import gc
import threading
from collections.abc import Iterator
from typing import Any

__all__ = ["run_in_progress", "script_objects_collected"]

_lock = threading.Lock()
_runs = 0
_froze = False
_OLDEST = 2


def _freeze_survivors(phase: str, info: dict[str, Any]) -> None:
    """After a full collection of the run: what it left is set aside with the heap frozen at the start."""
    if phase == "stop" and info.get("generation") == _OLDEST:
        gc.freeze()


def run_in_progress() -> bool:
    """Whether a run holds the heap aside now: it is frozen then (by the run, or by its host before it), and
    `gc.get_freeze_count` would walk all of it to say so."""
    return _runs > 0


@contextlib.contextmanager
def script_objects_collected() -> Iterator[None]:
    """Set the process's heap as it stands aside from the collector until the block ends."""
    global _runs, _froze
    with _lock:
        if _runs == 0:
            _froze = gc.get_freeze_count() == 0
            if _froze:
                gc.freeze()
                gc.callbacks.append(_freeze_survivors)
        _runs += 1
    try:
        yield
    finally:
        with _lock:
            _runs -= 1
            if _runs == 0 and _froze:
                # The script may have emptied or replaced the callbacks: only this one goes.
                with contextlib.suppress(ValueError):
                    gc.callbacks.remove(_freeze_survivors)
                gc.unfreeze()
