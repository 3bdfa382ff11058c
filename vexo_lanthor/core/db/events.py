"""In-process event bus of the analysis library.

Projects, snapshots, scans, the charting functions and the dataset builders
publish what happened; the persistence handlers (``handlers``) subscribe and
write the rows.  A publication calls every handler of the event, then every
global handler (with the event first), synchronously in the publisher's thread,
each kind in the order the handlers were first registered (a snapshot's histograms
and profiles are stored before its row, in every process). An event keeps every
handler registered for it, except that a method is kept only while its object lives.
"""

from __future__ import annotations

import types
import weakref
from collections import defaultdict
from collections.abc import Iterator
from enum import Enum
from typing import Any, Callable

__all__ = ["handle_event", "register_handler", "Events", "add_global_handler", "remove_global_handler"]


class Events(Enum):
    PROJECT_CREATED = "project-created"
    PROJECT_UPDATED = "project-updated"
    PROJECT_KPIS_UPDATED = "project-kpis-updated"
    DB_RECORD_CREATED = "db-record-created"
    VALIDATE_PERMISSIONS_TO_RUN_PIPELINE = "validate-permissions-to-run-pipeline"
    SNAPSHOT_CREATED = "snapshot-created"
    SCAN_STARTED = "scan-started"
    SCAN_FINISHED = "scan-finished"
    SCAN_EXECUTION_FINISHED = "scan-execution-finished"
    SUMMARY_CREATED = "summary-created"
    DATA_PROFILE_CREATED = "data-profile-created"
    DATASET_CREATED = "dataset-created"
    _TEST = "test-event"
    _TEST2 = "test-event-2"


def _held(handler: Callable[..., Any]) -> tuple[Any, Callable[[], Callable[..., Any] | None]]:
    """(key, getter) under which an event holds `handler`; the getter gives the handler, or None once gone.

    A method is held through its object, weakly: registering ``self.on_event`` must neither keep the object
    alive nor lose the method, which is made anew at each look-up and owned by nobody else. Every other
    handler is held strongly: whoever registers a function, a lambda, a closure or a callable object expects
    it to run, and one made on the fly has no other owner (held weakly, it was dropped as `register_handler`
    returned, without a word).
    """
    if isinstance(handler, types.MethodType):
        try:
            method = weakref.WeakMethod(handler)
        except TypeError:
            pass  # an object that cannot be referenced weakly: its method is kept as any other handler
        else:
            return ("method", id(handler.__self__), handler.__func__), method
    return ("handler", id(handler)), lambda: handler


class _HandlerSet:
    """The handlers of one event, walked in the order they were first added (see `_held` for how each is held)."""

    def __init__(self) -> None:
        self._held: dict[Any, Callable[[], Callable[..., Any] | None]] = {}

    def add(self, handler: Callable[..., Any]) -> None:
        key, getter = _held(handler)
        for gone in [name for name, kept in self._held.items() if kept() is None]:
            del self._held[gone]
        kept = self._held.get(key)
        # Added again, a handler keeps its place.
        if kept is None:
            self._held[key] = getter

    def __iter__(self) -> Iterator[Callable[..., Any]]:
        # Walked live, as the dictionary it is: a handler that adds one meanwhile ends the walk with the
        # interpreter's error. Gone handlers are skipped here, never taken out while a walk runs.
        for getter in self._held.values():
            handler = getter()
            if handler is not None:
                yield handler

    def __len__(self) -> int:
        return sum(1 for _handler in self)


EVENT_HANDLERS: defaultdict[Any, _HandlerSet] = defaultdict(_HandlerSet)
# Held strongly, in the order they were added (a dictionary's keys).
GLOBAL_HANDLERS: dict[Callable[..., Any], None] = {}


def handle_event(event: Events, *args: Any) -> None:
    # Both collections are walked live: a handler that changes the one being
    # walked ends the publication with the interpreter's error.
    for handler in EVENT_HANDLERS[event]:
        handler(*args)
    for handler in GLOBAL_HANDLERS:
        handler(event, *args)


def register_handler(event_type: Events, handler: Callable[..., Any]) -> None:
    EVENT_HANDLERS[event_type].add(handler)


def add_global_handler(handler: Callable[..., Any]) -> None:
    GLOBAL_HANDLERS.setdefault(handler, None)


def remove_global_handler(handler: Callable[..., Any]) -> bool:
    if handler in GLOBAL_HANDLERS:
        del GLOBAL_HANDLERS[handler]
        return True
    return False
