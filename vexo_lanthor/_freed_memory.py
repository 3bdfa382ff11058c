"""Giving the memory the process has freed back to the system: the C library's allocator keeps what
Python and numpy free for reuse, so a process that peaked once stays that large. A leaf module: the
trees (after a large build) and the daemon (after collecting what scans left) ask it."""

from __future__ import annotations

import functools
import sys
from collections.abc import Callable


@functools.lru_cache(maxsize=1)
def _malloc_trim() -> Callable[[int], int] | None:
    """The C library's ``malloc_trim`` (glibc), which gives the memory freed in every arena back to the
    system; None where there is none."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        import ctypes

        trim = ctypes.CDLL(None).malloc_trim
    except (OSError, AttributeError):
        return None
    trim.argtypes = [ctypes.c_size_t]
    trim.restype = ctypes.c_int
    return trim


def release_freed_memory() -> None:
    """Give the memory the process has freed back to the system, where the C library allows it."""
    trim = _malloc_trim()
    if trim is not None:
        trim(0)
