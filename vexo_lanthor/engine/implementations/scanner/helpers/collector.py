"""`script_objects_collected`: while a script runs under a scanner, the cycle collector walks the objects
made since the run began, not the process's own long-lived heap.

A daemon holds about a million objects (its libraries, parsed trees, earlier results) that no script
frees. A script that records thousands of states triggers full collections, and each one walked all of
them: a tenth of a second up to a second apiece, a third of a monitored run of calls that hand one frame
around. Frozen for the run (`gc.freeze`), they stay out of every collection; the script's own cycles are
collected as in a plain run, and afterwards the heap is one again (`gc.unfreeze`). Runs nest (a scanner
may run inside another): the outermost freezes and unfreezes.

A host that froze its heap itself (`gc.freeze`) keeps it frozen: `gc.unfreeze` cannot tell its objects from
the run's, so then the run freezes nothing (the host's long-lived objects are out of the walks already).
"""

from __future__ import annotations

import contextlib
import gc
import threading
from collections.abc import Iterator

__all__ = ["script_objects_collected"]

_lock = threading.Lock()
_runs = 0
_froze = False


@contextlib.contextmanager
def script_objects_collected() -> Iterator[None]:
    """Set the process's heap as it stands aside from the collector until the block ends."""
    global _runs, _froze
    with _lock:
        if _runs == 0:
            _froze = gc.get_freeze_count() == 0
            if _froze:
                gc.freeze()
        _runs += 1
    try:
        yield
    finally:
        with _lock:
            _runs -= 1
            if _runs == 0 and _froze:
                gc.unfreeze()
