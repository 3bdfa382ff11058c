"""The frame of every snapshot scan: scan-started, the work, scan-finished (or scan-execution-finished
for a scan class), and a scan whose work raises stored as FAILED with its end time.
"""

from __future__ import annotations

import logging
from typing import Any, Optional, Sequence

from vexo_lanthor.core.db.events import Events, handle_event
from vexo_lanthor.core.db.handlers import scan_failed

log = logging.getLogger(__name__)


class ScanBracket:
    """Publish scan-started on entry and mark the stored scan FAILED when the block raises before `finish`.

    The scan reads its record from `scan_ref` (or `record`) at the moment its
    own rules say, and hands it to `finish` with the pipelines it ran.  Any
    exception from the scan-started publication up to the return of the
    scan-finished publication marks whatever record the reference holds as
    FAILED and then propagates unchanged; when no record was made (the
    scan-started handler left no "scan" entry) nothing is marked.  Work done
    after `finish` returned is outside the bracket: the stored scan is final.

    Use it as ``with ScanBracket(snapshot, scan_type) as bracket:``.
    """

    def __init__(self, snapshot: Any, scan_type: Any):
        self.snapshot = snapshot
        self.scan_type = scan_type
        self.scan_ref: dict[str, Any] = {}
        self._finished = False

    @property
    def record(self) -> Any:
        """The scan record that the scan-started handler left under "scan" (a KeyError when none)."""
        return self.scan_ref["scan"]

    def __enter__(self) -> ScanBracket:
        try:
            handle_event(Events.SCAN_STARTED, self.snapshot, self.scan_ref, self.scan_type)
        except BaseException:
            # A handler after the one that made the record may fail: that scan
            # must not stay started either.
            self._mark_failed()
            raise
        return self

    def finish(self, scan_record: Any, pipelines: Sequence[Any], scan_function: Optional[str] = None) -> None:
        """Publish scan-finished with the record and the pipelines run (and the operation's name, when given)."""
        names = () if scan_function is None else (scan_function,)
        self._publish_end(Events.SCAN_FINISHED, scan_record, pipelines, *names)

    def finish_execution(self, scan_record: Any, scan_result: Any, scan_name: str) -> None:
        """Publish scan-execution-finished with the record, the scan class's result and its name."""
        self._publish_end(Events.SCAN_EXECUTION_FINISHED, scan_record, scan_result, scan_name)

    def _publish_end(self, event: Events, scan_record: Any, *details: Any) -> None:
        handle_event(event, self.snapshot, scan_record, *details)
        self._finished = True

    def __exit__(self, exc_type, exc, traceback) -> bool:
        if exc_type is not None and not self._finished:
            self._mark_failed()
        return False

    def _mark_failed(self) -> None:
        # The scan's own error is the one the caller must see: a failure to
        # mark the record is only logged.
        record = self.scan_ref.get("scan")
        if record is None:
            return
        try:
            scan_failed(record)
        except Exception:
            log.warning("Could not mark the scan as failed", exc_info=True)
