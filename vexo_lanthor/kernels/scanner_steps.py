"""The scanners' commonest events, answered natively (see native/scanner/scanner_steps.hpp): on the
monitoring scanner a steady loop's line events (`LineSteps`) and a library's returns into library code
(`ReturnSteps`), on the profile hook a library's calls and returns inside library code (`ProfileSteps`).

`LineSteps` gives the LINE callback (its `callback`). The scanner arms it after a quiet line event of its
own that changed nothing but the frame's last line and the held-back value; later events of that line,
reached from the same line, are answered in C++ while their locals give the branches the Python steps took,
and every other event goes to the Python callback it was built with. Its Python reference is the scanner's own quiet
line steps (`CaptureSteps._quiet_line_steps`): the scanner's `native_line_steps = False` takes every event
there, and the tests compare the two on every support script.

`ReturnSteps` gives the PY_RETURN and PY_YIELD callback (its `callback`, a builtin called without the
cost of `__call__`). A return on the scan's thread, of a frame with no change in place pending, into code
known not to be the user's (or into nothing) only drops the frame's kept stacks, which it does in C++; given
the scanner's caches (`answer_user_returns`), so is a library's return into user code that
`MonitoringScannerImplementation._returns_nothing` finds needs nothing, where those caches settle it (its
reference: `native_user_returns = False`). Every other return goes to the scanner's `_returned`. Its Python
reference is the closure of `MonitoringScannerImplementation._return_callback` (`native_return_steps = False`).

`StartSteps` gives the monitoring scanner's PY_START callback (its `callback`): a call of a quiet function
of the script handed plain values only, from a point where a call of it was found plain quiet before
(`MonitoringScannerImplementation._plain_quiet_call`, which notes the point), is taken in C++ while what that
answer rested on stands (the receiving statement's count of targets, none in the function's scope, nothing
held back, its line events off); every other start goes to the scanner's `monitor_call`, its Python
reference (`native_start_steps = False`).

`ProfileSteps` gives the profile hook's profile function once the script's code runs (its `callback`): a
call or return whose frame and caller are both known library code needs nothing of the scanner (a model
method's start aside), and the other events without a handler (a C function's call or return) none either.
Given the scanner's frame changes and caches (`answer_user_events`), so does a library's call from, or return
into, a user frame whose statement is steady when the scanner's steps would change nothing, and a call from
a frame moving to a line whose statement the scanner noted as inert, or as writing only through its own
target into the statement's own state, with no value read on the way (`answer_inert_switches`; their
reference: `native_profile_user_events = False`). Every other event goes to `ProfilerScannerImplementation.profiler`,
its Python reference (`native_profile_steps = False`). Its `names_settled(frame)` gives the Python steps the same
test of a frame's locals already naming their states, so that a call or return they take skips the naming (its
reference: the scanner's `quick_local_naming = False`).
"""

from __future__ import annotations

from vexo_lanthor import _native

LineSteps = _native.scanner.LineSteps
ReturnSteps = _native.scanner.ReturnSteps
ProfileSteps = _native.scanner.ProfileSteps
StartSteps = _native.scanner.StartSteps


def changed_namespaces(namespaces: list, kept: list[dict]) -> list[int]:
    """The positions of ``namespaces`` (modules, classes or dicts) whose entries differ from ``kept`` (a copy of
    each, as a dict) by identity, in the order bound: another number of entries, or another object at some
    position. No value's ``__eq__`` is called. Its Python reference: `module_bindings.changed_namespaces`."""
    return _native.scanner.changed_namespaces(namespaces, kept)


def frame_locals_readable(frame) -> bool:
    """Whether ``frame.f_locals`` may be read. False for a generator's frame that the interpreter (3.13)
    cleared before its frame object took it over: that copy holds no locals, and reading them reads memory
    the frame never wrote (the process may crash). Its Python reference is True: other versions copy what
    they clear."""
    return _native.scanner.frame_locals_readable(frame)

