"""Plain quiet calls on the monitoring scanner: a call of a quiet function of the script handed plain
values only, after one call of it took every step, takes none, and the scan records what it records with
every call taken the whole way. A generated table of bodies x callers x what the calls are handed, each
scanned with the quick calls on and off (and with the native steps and their Python references); a count
of the calls that took the start steps shows the quick ones were taken, and none once a call was handed
a recorded value."""

import itertools

import pytest
from support.code_scanner import shared_scanner
from support.scan_records import scan_outcome

from vexo_lanthor.engine.implementations.scanner.sys_monitoring_scanner import MonitoringScannerImplementation

# Bodies of a quiet function of ``v`` (and ``w`` where two are handed): plain results, a container of
# them, a data value where a frame is handed, an exception for a text.
BODIES = {
    "a remainder": "(v * 7919) % 997",
    "a comparison": "v > 3",
    "a pair": "(v, -v)",
    "a formatted text": "f'{v}:{w}'",
    "an item or a slice": "v[:2]",
    "a sum that fails on a text": "v + 1",
}

# What the calls are handed, in order: numbers only; numbers, then a frame, then numbers; texts; texts
# then numbers (the failing body raises on the texts, caught by the caller).
HANDED = {
    "numbers": "list(range(60))",
    "numbers around a frame": "[*range(30), FRAME, *range(30)]",
    "texts": "[str(i) for i in range(40)]",
    "texts then numbers": "[*(str(i) for i in range(20)), *range(20)]",
}

# Each defines ``f`` from BODY (``score``: a model method's name, handed no model) and calls it per value
# of VALUES; a write into the frame afterwards.
CALLERS = {
    "a builtin map": "parts = list(map(f, VALUES))\n",
    "a comprehension": "parts = [f(v) for v in VALUES]\n",
    "a loop binding the result": "parts = []\nfor v in VALUES:\n    got = f(v)\n    parts.append(got)\n",
    "filter": "parts = list(filter(f, VALUES))\n",
    "a helper per value": "def helper(v):\n    return f(v)\nparts = [helper(v) for v in VALUES]\n",
    "a loop binding a slice between calls": (
        "parts = []\nfor k, v in enumerate(VALUES):\n    y = FRAME.iloc[k % 3:k % 3 + 2]\n    parts.append(f(v))\n"
        "    parts.append(y)\n"),
}

HEADER = """\
import numpy as np
import pandas as pd
FRAME = pd.DataFrame({"a": np.arange(6.0), "b": np.arange(6.0) * 2})
def score(v, w=1):
    return BODY
f = score
"""


def _script(body, caller, handed):
    text = HEADER.replace("BODY", BODIES[body]) + CALLERS[caller].replace("VALUES", HANDED[handed])
    if body == "a sum that fails on a text" or (body == "an item or a slice" and handed != "texts"):
        # The failing calls are the caller's to catch; a number has no items.
        text = text.replace("f(v)", "safe(v)").replace("map(f,", "map(safe,").replace("filter(f,", "filter(safe,")
        text = text.replace("f = score\n", "f = score\ndef safe(v):\n    try:\n        return f(v)\n"
                                           "    except (TypeError, ValueError):\n        return None\n")
    return text + "FRAME.iloc[0, 0] = 1000.0\nafter = FRAME\n"


CELLS = list(itertools.product(BODIES, CALLERS, HANDED))


def _tracer():
    shared = shared_scanner()
    return MonitoringScannerImplementation(skip_module_paths=shared.MODULE_PATHS_TO_SKIP,
                                           user_code_cache=dict(shared.user_code_cache))


@pytest.mark.parametrize(("body", "caller", "handed"), CELLS)
def test_plain_quiet_calls_record_what_every_call_taken_the_whole_way_records(tmp_path, monkeypatch, body, caller,
                                                                              handed):
    monkeypatch.chdir(tmp_path)
    text = _script(body, caller, handed)
    scan_globals = {"__name__": "__main__", "__file__": "plain_quiet.py"}
    outcomes = []
    for quick, native in ((True, True), (True, False), (False, True)):
        tracer = _tracer()
        tracer.plain_quiet_calls = quick
        tracer.native_line_steps = tracer.native_return_steps = native
        outcomes.append(scan_outcome(tracer, text, scan_globals))
    assert outcomes[0] == outcomes[2]
    assert outcomes[1] == outcomes[2]


def _start_steps(text, quick):
    """How many starts of ``score`` took the start steps in a scan of ``text``."""
    tracer = _tracer()
    tracer.plain_quiet_calls = quick
    taken = []
    steps = tracer._call_steps

    def counted(frame, locals_snapshot):
        if frame.f_code.co_name == "score":
            taken.append(frame.f_lineno)
        return steps(frame, locals_snapshot)

    tracer._call_steps = counted
    result = tracer.scan(text, scan_globals={"__name__": "__main__", "__file__": "plain_quiet.py"})
    assert result.scan_errors is None
    return len(taken)


@pytest.mark.parametrize("caller", ["a builtin map", "a comprehension", "a loop binding the result"])
def test_only_the_first_call_and_the_calls_from_the_first_handed_data_on_take_the_start_steps(tmp_path, monkeypatch,
                                                                                            caller):
    monkeypatch.chdir(tmp_path)
    numbers = _script("a remainder", caller, "numbers")
    assert _start_steps(numbers, quick=False) == 60
    assert _start_steps(numbers, quick=True) == 1
    around = _script("an item or a slice", caller, "numbers around a frame")
    # The first call, the one handed the frame and the 30 after it.
    assert _start_steps(around, quick=True) == 32


def test_a_function_whose_scope_has_a_capture_target_takes_every_call_the_whole_way(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    # Binding a name makes a function not quiet: the rule never takes it.
    text = HEADER.replace("    return BODY", "    got = v % 7\n    return got") + (
        "parts = list(map(f, range(40)))\nFRAME.iloc[0, 0] = 1000.0\n")
    assert _start_steps(text, quick=True) == 40
