"""The daemon's tie to the process that started it (the editor extension), light enough to run first.

The daemon module takes its parent here before it imports anything slow: the imports of the engine take
seconds, and an extension that ends meanwhile must not leave a daemon behind that waits for it for ever.
Two guards then end the process once the parent is gone: on Linux the kernel's parent-death signal, served
by a native handler that needs no interpreter lock (so it acts also while a script holds that lock in C
code), and everywhere a watchdog thread that looks at the parent id four times a second. Only the standard
library and the native core are imported here.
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
# The starter may name itself here (its process id): a daemon whose parent is another process at start has
# been handed on already (under a child subreaper, say) and ends. The daemon removes it from its environment.
STARTER_SETTING = "VEXO_DAEMON_STARTER_PID"

_announced = threading.Lock()
_announced_once: list[bool] = []
# The watch `guard_this_process` armed, if it did: `rearm_kernel_backstop` arms it again.
_guarded: list[ParentWatch] = []


class ParentWatch:
    """Whether the process that started this one still runs, from the parent id taken when it was made.

    An orphan is handed to another parent (init or a subreaper), so its parent's id changes; a thread of the
    parent that ends (its main thread too) changes nothing. `starter` is the id the starter named itself
    by, if it did.
    """

    def __init__(self, starter: int | None = None) -> None:
        self.parent = os.getppid()
        self.starter = starter

    @classmethod
    def from_environment(cls) -> ParentWatch:
        """The watch of a daemon process, with the starter's name taken out of its environment."""
        return cls(starter=_named_starter(os.environ.pop(STARTER_SETTING, None)))

    def alive(self) -> bool:
        return os.getppid() == self.parent

    def __call__(self) -> bool:
        return self.alive()

    def gone_at_start(self) -> bool:
        """Whether the starter had already ended when this watch was made: the parent is init, or not the
        process the starter named."""
        return self.parent == INIT_PID or (self.starter is not None and self.parent != self.starter)

    def arm_kernel_backstop(self) -> bool:
        """Have the kernel's parent-death signal end the process once the parent is gone; whether it could.

        Where the platform has no such signal the watchdog is the only guard.
        """
        try:
            from vexo_lanthor.kernels.process import ARMED, arm_parent_death
        except ImportError:
            return False
        return arm_parent_death(self.parent, PARENT_GONE + "\n") == ARMED

    def start_watchdog(self, interval: float = WATCH_INTERVAL_SECONDS) -> threading.Thread:
        """A daemon thread that ends the process, with status 0, once the parent is gone.

        It runs beside whatever the main thread does (imports, the wait for the extension, a request that
        runs a user's endless script) whenever it gets the interpreter's lock; the kernel closes the sockets
        with the process.
        """
        thread = threading.Thread(target=self._watch, args=(interval,), name="vexo-parent-watch", daemon=True)
        thread.start()
        return thread

    def _watch(self, interval: float) -> None:
        while self.alive():
            time.sleep(interval)
        end_without_parent()


def _named_starter(value: str | None) -> int | None:
    """The starter's process id from its setting; None when unset, empty or no process id."""
    text = (value or "").strip()
    if not (text.isascii() and text.isdigit()) or int(text) <= 0:
        return None
    return int(text)


def guard_this_process() -> ParentWatch:
    """Tie the daemon's process to its starter: end now if the starter is gone, else arm both guards.

    The kernel's signal is taken after the parent id, so the parent is looked at once more afterwards: a
    starter that ended in between sent no signal.
    """
    watch = ParentWatch.from_environment()
    if watch.gone_at_start():
        end_without_parent()
    watch.arm_kernel_backstop()
    _guarded.append(watch)
    if not watch.alive():
        end_without_parent()
    watch.start_watchdog()
    return watch


def rearm_kernel_backstop() -> None:
    """Arm the kernel's parent-death signal again for the guarded process (nothing elsewhere).

    A user's script runs in the daemon's process: it may have reset the signal's handler (a libc
    `signal(..., SIG_IGN)`) or the kernel's setting; armed after each, the backstop holds for the next.
    """
    for watch in _guarded:
        watch.arm_kernel_backstop()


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
