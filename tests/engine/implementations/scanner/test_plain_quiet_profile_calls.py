"""The profile hook's plain quiet calls: a quiet function of the script called with numbers and texts the
store does not know, whose later calls and returns the native steps answer (`ProfileSteps.answer_plain_quiet`).
A scan records the same states, names, values and lineage as with every such call taken the whole way
(`plain_quiet_calls` off), whatever calls the function (a builtin, a loop, a library, a thread) and whatever
changes part-way (the function handed a table, a recorded number, a statement that binds, a table bound
between calls); and the calls of a steady loop reach the Python profile function a few times only."""

import pytest
from support.code_scanner import shared_scanner
from support.scan_records import scan_outcome

from vexo_lanthor.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation

TURNS = 300

HEAD = """
import threading
import numpy as np
import pandas as pd
frame = pd.DataFrame({'a': np.arange(6.0), 'k': [1, 2, 3, 1, 2, 3]})
def score(i):
    return (i * 7919) % 997
def pair(i, j):
    return (i * 31 + j) % 997
"""

# Each: the statements after HEAD. The answered ones (`STEADY`) are counted too.
STEADY = {
    "a key of sorted": "keep = []\nfor value in sorted(range(TURNS), key=score):\n    keep.append(value)\n"
                       "out = pd.DataFrame({'v': keep[:5]})\n",
    "a map in a loop": "keep = []\nfor value in map(score, range(TURNS)):\n    keep.append(value)\n"
                       "out = pd.DataFrame({'v': keep[:5]})\n",
    "a list of a map": "total = 0\nfor value in list(map(score, range(TURNS))):\n    total += value\n"
                       "out = pd.DataFrame({'t': [total]})\n",
    "two arguments, a call per turn": "keep = []\nfor i in range(TURNS):\n    keep.append(pair(i, i))\n"
                                      "out = pd.DataFrame({'v': keep[:5]})\n",
}

# A lambda's line is its caller's statement, which binds names (the loop's, the comprehension's, the
# statement's own, some named as the lambda's parameter) and reads the table.
LAMBDAS = {
    "a lambda of takewhile": "keep = []\nfor value in __import__('itertools').takewhile(lambda i: i < TURNS - 5, range(TURNS)):\n"
                             "    keep.append(value)\nout = pd.DataFrame({'v': keep[:5]})\n",
    "a lambda of map, its parameter named as the loop's variable": (
        "keep = []\nfor value in map(lambda value: value * 2, range(TURNS)):\n    keep.append(value)\n"
        "out = pd.DataFrame({'v': keep[:5]})\n"),
}

CHANGING = {
    "a lambda of filter in a comprehension binding its results": (
        "keep = [i for i in filter(lambda i: i % 3, range(TURNS))]\nout = pd.DataFrame({'v': keep[:5]})\n"),
    "a lambda beside a read of the table": (
        "keep = []\nfor value, part in zip(map(lambda i: i + 1, range(TURNS)), [frame] * TURNS):\n"
        "    keep.append(part.iloc[value % 6:value % 6 + 1])\nout = pd.concat(keep[:5])\n"),
    "a lambda handed the table part-way": (
        "keep = []\nfor value in map(lambda v: v * 2, [*range(150), frame, *range(150)]):\n"
        "    keep.append(value)\nout = keep[150].assign(z=1)\n"),
    "a lambda in a statement binding a column": (
        "total = 0\nfor i in range(TURNS):\n    column = frame['a'] * (lambda v: v + 1)(i)\n    total += 1\n"
        "out = column.to_frame()\n"),
    "a binding statement receives the results": "best = sorted(range(TURNS), key=score)\n"
                                                "out = pd.DataFrame({'b': best[:5]})\n",
    "the function is handed the table part-way": """
def half(a):
    return a * 2
keep = []
for i in range(TURNS):
    keep.append(half(i) if i != 150 else half(frame))
out = keep[150].assign(z=1)
""",
    "a recorded number is handed to it": """
total = frame['a'].sum()
keep = []
for i in range(TURNS):
    keep.append(score(i if i != 150 else total))
out = pd.DataFrame({'v': keep[:5]})
""",
    "a table is bound between its calls": """
keep = []
for turn, value in enumerate(map(score, range(TURNS))):
    keep.append(value)
    if turn == 150:
        moved = frame
        moved.loc[0, 'a'] = 99.0
out = moved.assign(z=1)
""",
    "a table is named between its calls only": """
keep = []
moved = None
for turn, value in enumerate(map(score, range(TURNS))):
    keep.append(value)
    if turn == 150:
        moved = frame
    if turn == 152:
        moved = None
out = frame.assign(z=1)
""",
    "a default argument holds a table": """
def shifted(i, by=frame['a'].to_numpy()[:2]):
    return i + 1
keep = []
for i in range(TURNS):
    keep.append(shifted(i))
out = pd.DataFrame({'v': keep[:5]})
""",
    "a library calls it": "mapped = frame['k'].map(score)\nout = pd.DataFrame({'m': mapped})\n",
    "a thread calls it": """
keep = []
def work():
    for i in range(TURNS):
        keep.append(score(i))
worker = threading.Thread(target=work)
worker.start()
worker.join()
out = pd.DataFrame({'v': keep[:5]})
""",
    "the function's result becomes a table's value": """
rows = []
for i in range(TURNS):
    rows.append(score(i))
    if i == 200:
        late = pd.DataFrame({'x': [rows[-1]]})
out = late.assign(y=rows[:1])
""",
}

SCAN_GLOBALS = {"__name__": "__main__", "__file__": "plain_quiet.py"}


def _profiler(plain):
    shared = shared_scanner()
    profiler = ProfilerScannerImplementation(skip_module_paths=shared.MODULE_PATHS_TO_SKIP,
                                             user_code_cache=dict(shared.user_code_cache))
    profiler.plain_quiet_calls = plain
    return profiler


def _text(case):
    return (HEAD + (STEADY.get(case) or LAMBDAS.get(case) or CHANGING[case])).replace("TURNS", str(TURNS))


@pytest.mark.parametrize("case", [*STEADY, *LAMBDAS, *CHANGING])
def test_plain_quiet_calls_record_what_every_step_taken_records(tmp_path, monkeypatch, case):
    monkeypatch.chdir(tmp_path)
    reference = scan_outcome(_profiler(False), _text(case), SCAN_GLOBALS)
    assert reference[2] is None
    assert scan_outcome(_profiler(True), _text(case), SCAN_GLOBALS) == reference


@pytest.mark.parametrize("case", [*STEADY, *LAMBDAS])
def test_the_calls_of_a_steady_loop_reach_the_python_profile_function_a_few_times_only(tmp_path, monkeypatch,
                                                                                        case):
    monkeypatch.chdir(tmp_path)
    profiler = _profiler(True)
    reached = []
    python_steps = profiler.profiler

    def counted(frame, event, arg):
        if event in ("call", "return") and frame.f_code.co_name in ("score", "pair", "<lambda>"):
            reached.append(event)
        return python_steps(frame, event, arg)

    # Read when the scan builds its profile function: every event the native steps hand on comes here.
    profiler.profiler = counted
    result = profiler.scan(_text(case), scan_globals=dict(SCAN_GLOBALS))
    assert result.scan_errors is None
    assert len(reached) < TURNS // 10, len(reached)
