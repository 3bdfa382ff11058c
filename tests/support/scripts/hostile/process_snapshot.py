"""The settings of the process a script runs in, as `takes_a_snapshot` writes them and `checks_the_process`
compares them: one entry per row of the daemon's table of process settings that a script can read.

The session is not compared: a script's `os.setsid()` cannot be put back (the process serves on in it).
"""

import asyncio.events
import faulthandler
import gc
import json
import locale
import os
import resource
import signal
import socket
import sys
import threading
import warnings

SNAPSHOT = "process_snapshot.json"
STACKS = "faulthandler_stacks.txt"


def _name(value):
    return f"{getattr(value, '__module__', '')}.{getattr(value, '__qualname__', type(value).__qualname__)}"


def _umask():
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("Umask:"):
                return line.split()[1]
    return None


def snapshot():
    limits = sorted({getattr(resource, name) for name in dir(resource) if name.startswith("RLIMIT_")})
    return {
        # Whether each timer is armed, and its interval: a host's timer runs on meanwhile.
        "timers": [[signal.getitimer(timer)[0] > 0, signal.getitimer(timer)[1]]
                   for timer in (signal.ITIMER_REAL, signal.ITIMER_VIRTUAL, signal.ITIMER_PROF)],
        "handlers": {int(number): _name(signal.getsignal(number)) for number in signal.valid_signals()
                     if signal.getsignal(number) is not None},
        "limits": {str(limit): list(resource.getrlimit(limit)) for limit in limits},
        "umask": _umask(),
        "collector": [gc.isenabled(), list(gc.get_threshold()), gc.get_debug(), len(gc.callbacks), len(gc.garbage)],
        "loop policy": [_name(type(asyncio.events._event_loop_policy)), id(asyncio.events._event_loop_policy)],
        "import path": [list(sys.path), [_name(finder) for finder in sys.meta_path],
                        [_name(hook) for hook in sys.path_hooks]],
        "hooks": [_name(hook) for hook in (sys.excepthook, sys.unraisablehook, sys.displayhook,
                                           sys.breakpointhook, threading.excepthook)],
        "faulthandler": faulthandler.is_enabled(),
        "locale": locale.setlocale(locale.LC_ALL),
        "socket timeout": socket.getdefaulttimeout(),
        "warnings": [repr(entry) for entry in warnings.filters],
        "limits of the interpreter": [sys.getrecursionlimit(), sys.getswitchinterval(), sys.get_int_max_str_digits()],
        "environment": dict(os.environ),
    }


def take():
    with open(SNAPSHOT, "w", encoding="utf-8") as out:
        json.dump(snapshot(), out)


def check():
    """Raise naming every entry that differs from the snapshot (nothing when none was taken here)."""
    try:
        with open(SNAPSHOT, encoding="utf-8") as kept:
            before = json.load(kept)
    except FileNotFoundError:
        return
    now = json.loads(json.dumps(snapshot()))
    changed = {name: (before[name], now[name]) for name in before if before[name] != now[name]}
    assert not changed, f"still changed after a scan: {changed}"
    if os.path.exists(STACKS):
        # A later dump of the stacks left set would keep writing them.
        size = os.path.getsize(STACKS)
        import time

        time.sleep(1.2)
        assert os.path.getsize(STACKS) == size, "the stacks are still written"
