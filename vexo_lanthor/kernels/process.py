"""The daemon's kernel-side tie to its parent (see native/process/parent_death.hpp).

``arm_parent_death`` asks the kernel to report the parent's end with a signal whose handler runs without the
interpreter's lock, so the daemon ends with its parent also while a thread holds that lock in C code. Its
pure-Python counterpart is the polling watchdog of ``vexo_lanthor.engine.daemons.full.parent_watch``, which
ends the process on the same rule (the parent id differs from the expected one) wherever it gets to run.
"""

from __future__ import annotations

from vexo_lanthor import _native

_kernel = _native.process
ARMED = _kernel.ARMED
UNSUPPORTED = _kernel.UNSUPPORTED


def arm_parent_death(expected_parent: int, farewell: str) -> int:
    """Arm the handler: ``ARMED``, ``UNSUPPORTED`` (no such call on this platform) or ``-errno``.

    Once the kernel reports the parent gone and ``os.getppid()`` differs from ``expected_parent``, the
    process writes ``farewell`` (UTF-8, cut to 255 bytes) to descriptor 1 and ends with status 0.
    """
    return _kernel.arm_parent_death(int(expected_parent), farewell)


def parent_death_signal() -> int:
    """The signal number the handler serves (0 where unsupported)."""
    return _kernel.parent_death_signal()
