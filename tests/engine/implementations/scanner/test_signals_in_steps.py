"""A script's signal handler that raises while a step of the monitoring scanner runs: the exception is the
script's, raised where the script is, never taken for a fault of the scanner."""

import signal
import sys

import pytest
from support.code_scanner import shared_scanner

from vexo_lanthor.engine.implementations.scanner import capture_steps
from vexo_lanthor.engine.implementations.scanner.sys_monitoring_scanner import MonitoringScannerImplementation

SCRIPT = """
import signal
import pandas as pd
class Alarm(Exception):
    pass
def ring(number, frame):
    raise Alarm(f"signal {number}")
signal.signal(signal.SIGALRM, ring)
table = pd.DataFrame({"a": [1.0, 2.0]})
try:
    doubled = table * 2
    note = "no alarm"
except Alarm as error:
    note = str(error)
signal.signal(signal.SIGALRM, signal.SIG_DFL)
marked = table.assign(note=note)
shown = marked.shape
"""
# The line whose event the alarm meets in a step.
ALARM_LINE = 12


# (what the alarm rings in, whether the quiet line steps are on): a quiet line's steps, and the naming of the
# locals inside the plain line steps.
STEPS = {"the quiet line steps": (capture_steps.CaptureSteps, "_quiet_line_steps", True),
         "the naming of the locals": (capture_steps, "name_recorded_locals", False)}


@pytest.mark.parametrize("step", STEPS)
def test_an_alarm_raised_while_a_step_runs_reaches_the_script(tmp_path, monkeypatch, step):
    monkeypatch.chdir(tmp_path)
    owner, name, quiet = STEPS[step]
    scanner = shared_scanner()
    tracer = MonitoringScannerImplementation(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP,
                                             user_code_cache=dict(scanner.user_code_cache))
    tracer.quiet_line_steps = quiet
    original = getattr(owner, name)
    rang = []

    def ringing(*arguments):
        if sys._getframe(2 if quiet else 3).f_lineno == ALARM_LINE and not rang:
            rang.append(True)
            # The handler runs at the step's next instruction, inside the scanner's callback.
            signal.raise_signal(signal.SIGALRM)
        return original(*arguments)

    monkeypatch.setattr(owner, name, ringing)
    before = signal.getsignal(signal.SIGALRM)
    try:
        result = tracer.scan(SCRIPT, scan_globals={"__name__": "__main__", "__file__": "alarm.py"})
    finally:
        signal.signal(signal.SIGALRM, before)
    assert rang
    assert result.scan_errors is None, result.scan_errors
    marked = [state for state in result.values if state.state_name == "marked"]
    assert list(marked[0].value["note"]) == [f"signal {int(signal.SIGALRM)}"] * 2
    assert tracer.faults.count == 0
