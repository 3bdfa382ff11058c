"""In-process event bus of the analysis library.

Projects, snapshots, scans, the charting functions and the dataset builders
publish what happened; the persistence handlers (``handlers``) subscribe and
write the rows.  A publication calls every handler of the event, then every
global handler (with the event first), synchronously in the publisher's thread,
each kind in the order the handlers were first registered (the snapshot store's
row is written before the snapshot's histograms and profiles, in every process).
Event handlers are held weakly: one that nothing else keeps alive drops out.
"""

from __future__ import annotations

import weakref
from collections import defaultdict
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


class _OrderedWeakSet(weakref.WeakKeyDictionary):
    """Weakly held handlers, walked in the order they were first added (a weak set's order is its hashes')."""

    def add(self, handler: Callable[..., Any]) -> None:
        # Added again, a handler keeps its place.
        self.setdefault(handler, None)

    def discard(self, handler: Callable[..., Any]) -> None:
        self.pop(handler, None)


EVENT_HANDLERS: defaultdict[Any, _OrderedWeakSet] = defaultdict(_OrderedWeakSet)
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
