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

A freeze ages what it sets aside: whatever was young comes back in the oldest generation, which only a full
collection reads, and it sets the interpreter's counts of collections back to zero, so that in a process
that scans again and again no full collection ever came and every scan's leftovers stayed for good (an
earlier scan's result and syntax tree, let go during the next run). So what the host let go before a run
is collected first, in the young generations only (the scanners let go of their last scan just before),
and the full collections the freezes held off run after a run, at the interpreter's own pace: once the
objects the runs moved into the oldest generation pass a quarter of those the last full collection left.

A host that froze its heap itself (`gc.freeze`) keeps it frozen: `gc.unfreeze` cannot tell its objects from
the run's, so then the run freezes nothing (the host's long-lived objects are out of the walks already).
"""

from __future__ import annotations

import contextlib
import gc
import threading
from collections.abc import Iterator
from typing import Any

__all__ = ["run_unfreezes_heap", "script_objects_collected"]

_lock = threading.Lock()
_runs = 0
_froze = False
_OLDEST = 2
# The generations the collection before a run walks: the objects made since the last collection of the oldest.
_YOUNGER = 1
# The objects the runs moved into the oldest generation since the last full collection, the objects that
# collection left (None: not yet counted), and the interpreter's count of full collections when last seen.
_aged = 0
_heap: int | None = None
_full_collections = -1
# The interpreter's own share: a full collection waits for a quarter of what the last one left.
_AGED_SHARE = 4


def _freeze_survivors(phase: str, info: dict[str, Any]) -> None:
    """After a full collection of the run: what it left is set aside with the heap frozen at the start."""
    global _aged
    if phase == "stop" and info.get("generation") == _OLDEST:
        _aged += len(gc.get_objects(_OLDEST))
        gc.freeze()


def run_unfreezes_heap() -> bool:
    """Whether a run in progress froze the heap itself: its end then unfreezes all of it, whatever a script
    froze meanwhile too (a host that froze the heap first has the run freeze nothing)."""
    return _runs > 0 and _froze


def _young_collected() -> int:
    """Collect the young generations; how many of their objects survived, into the oldest."""
    young = len(gc.get_objects(0)) + len(gc.get_objects(_YOUNGER))
    return max(young - gc.collect(_YOUNGER), 0)


def _full_collection_due() -> bool:
    """After the outermost run, the heap one again: whether the objects aged since the last full collection
    call for one."""
    return _heap is not None and _aged > _heap // _AGED_SHARE


def _collect_all() -> None:
    global _aged, _heap, _full_collections
    gc.collect()
    _aged, _heap, _full_collections = 0, len(gc.get_objects()), gc.get_stats()[_OLDEST]["collections"]


@contextlib.contextmanager
def script_objects_collected() -> Iterator[None]:
    """Set the process's heap as it stands aside from the collector until the block ends."""
    global _runs, _froze, _aged, _heap, _full_collections
    # Outside the lock: a finalizer the collections run may start a scan of its own. A host that switched
    # the collector off has none run for it.
    survivors = _young_collected() if _runs == 0 and gc.isenabled() else 0
    with _lock:
        if _runs == 0:
            _froze = gc.get_freeze_count() == 0
            if _froze:
                if _heap is None:
                    # The first run: the heap it starts from is the base of the share, as a full collection
                    # would have left it. Counted after the run, it held what the run aged (a scanner's first
                    # run imports most of its own modules), and that share fell due at the next run instead.
                    _heap = len(gc.get_objects())
                if gc.get_stats()[_OLDEST]["collections"] != _full_collections:
                    # A full collection since the last run freed what the runs had aged.
                    _aged = 0
                _aged += survivors
                gc.freeze()
                gc.callbacks.append(_freeze_survivors)
        _runs += 1
    due = False
    try:
        yield
    finally:
        with _lock:
            _runs -= 1
            if _runs == 0 and _froze:
                # The script may have emptied or replaced the callbacks: only this one goes.
                with contextlib.suppress(ValueError):
                    gc.callbacks.remove(_freeze_survivors)
                # What the run's own collections moved into the oldest generation, which holds only its objects.
                _aged += len(gc.get_objects(_OLDEST))
                gc.unfreeze()
                due = _full_collection_due() and gc.isenabled()
                _full_collections = gc.get_stats()[_OLDEST]["collections"]
        if due:
            _collect_all()
