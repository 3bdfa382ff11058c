"""The daemon's tie to the process that started it (the editor extension), light enough to run first.

The daemon module takes its parent here before it imports anything slow: the imports of the engine take
seconds, and an extension that ends meanwhile must not leave a daemon behind that waits for it for ever.
A watchdog thread then ends the process as soon as the parent is gone, also while a user's script holds
the main thread. Only the standard library is imported here.
"""

from __future__ import annotations

import os
import sys
import threading
import time

PARENT_GONE = "The process that started the daemon has ended: exiting."
# How often the watchdog looks at the parent: a getppid() call each time.
WATCH_INTERVAL_SECONDS = 0.25
# An orphan is handed to init; a parent id of 1 at start means the starter has already ended.
INIT_PID = 1

_announced = threading.Lock()
_announced_once: list[bool] = []


class ParentWatch:
    """Whether the process that started this one still runs, from the parent id taken when it was made.

    An orphan is handed to another parent (init or a reaper), so its parent's id changes; a parent that has
    ended but is not yet reaped keeps its id, and reads as ended where the system shows process states.
    """

    def __init__(self) -> None:
        self.parent = os.getppid()

    def alive(self) -> bool:
        return os.getppid() == self.parent and not _ended(self.parent)

    def __call__(self) -> bool:
        return self.alive()

    def gone_at_start(self) -> bool:
        """Whether the starter had already ended when this watch was made (the parent is then init, or unreaped)."""
        return self.parent == INIT_PID or _ended(self.parent)

    def start_watchdog(self, interval: float = WATCH_INTERVAL_SECONDS) -> threading.Thread:
        """A daemon thread that ends the process, with status 0, once the parent is gone.

        It runs beside whatever the main thread does (imports, the wait for the extension, a request that
        runs a user's endless script); the kernel closes the sockets with the process.
        """
        thread = threading.Thread(target=self._watch, args=(interval,), name="vexo-parent-watch", daemon=True)
        thread.start()
        return thread

    def _watch(self, interval: float) -> None:
        while self.alive():
            time.sleep(interval)
        end_without_parent()


def _ended(pid: int) -> bool:
    """Whether process `pid` has ended and waits to be reaped (a zombie): its children are not handed on yet."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as status:
            # The state follows the command name, which is in parentheses and may hold any byte.
            return status.read().rpartition(b")")[2].split()[0] == b"Z"
    except (OSError, IndexError):
        return False


def announce_parent_gone() -> None:
    """Write the line that says why the daemon ends, once per process, straight to the standard output file.

    A script may have replaced or closed `sys.stdout`: the line goes to descriptor 1 itself.
    """
    with _announced:
        if _announced_once:
            return
        _announced_once.append(True)
    for stream in (sys.stdout, sys.__stdout__):
        try:
            if stream is not None:
                stream.flush()
        except Exception:
            pass
    try:
        os.write(1, (PARENT_GONE + "\n").encode())
    except OSError:
        pass


def end_without_parent() -> None:
    """End the process now, with status 0: nobody is left to talk to."""
    announce_parent_gone()
    os._exit(0)
