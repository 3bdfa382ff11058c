"""The monitoring scanner's steady line events, answered natively (see native/scanner/line_steps.hpp).

`LineSteps` is registered as the LINE callback. The scanner arms it after a quiet line event of its own that
changed nothing but the frame's last line and the held-back value; later events of that line, reached from
the same line, are answered in C++ while their locals give the branches the Python steps took, and every
other event goes to the Python callback it was built with. Its Python reference is the scanner's own quiet
line steps (`CaptureSteps._quiet_line_steps`): the scanner's `native_line_steps = False` takes every event
there, and the tests compare the two on every support script.
"""

from __future__ import annotations

from vexo_lanthor import _native

LineSteps = _native.scanner.LineSteps
