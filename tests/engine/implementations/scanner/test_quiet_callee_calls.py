"""Plain quiet calls of a function that calls quiet functions of its module by name (``def small(i): return
score(i) < 500``), on both scanners. While the names hold the functions they held at its first plain call,
and each of those is a plain quiet function too, its calls and the calls it makes take no step; a scan
records the same states, names, values and lineage as with every such call taken the whole way, whatever
changes part-way (the name rebound, the function's code swapped, a table or a recorded number handed in,
a binding statement receiving the results). A steady loop's calls reach the Python steps a few times only."""

import pytest
from support.code_scanner import shared_scanner
from support.scan_records import scan_outcome

from vexo_lanthor.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation
from vexo_lanthor.engine.implementations.scanner.sys_monitoring_scanner import MonitoringScannerImplementation

TURNS = 300

HEAD = """
import itertools
import numpy as np
import pandas as pd
frame = pd.DataFrame({'a': np.arange(6.0), 'k': [1, 2, 3, 1, 2, 3]})
def score(i):
    return (i * 7919) % 997
def small(i):
    return score(i) < 500
def reading(j):
    return frame['a'].iloc[int(j) % 6] > 2
def writing(j):
    frame.loc[j % 6, 'a'] = float(j)
    return frame.iloc[:2] if j > 5 else j
"""

STEADY = {
    "filter": "keep = []\nfor value in filter(small, range(TURNS)):\n    keep.append(value)\n"
              "out = pd.DataFrame({'v': keep[:5]})\n",
    "itertools.filterfalse": "keep = []\nfor value in itertools.filterfalse(small, range(TURNS)):\n"
                             "    keep.append(value)\nout = pd.DataFrame({'v': keep[:5]})\n",
    "a map": "total = 0\nfor value in map(small, range(TURNS)):\n    total += value\n"
             "out = pd.DataFrame({'t': [total]})\n",
}

CHANGING = {
    # A loop variable the caller's scope captures makes the parameters capture targets: the whole way.
    "a call per turn": "keep = []\nfor i in range(TURNS):\n    keep.append(small(i))\n"
                       "out = pd.DataFrame({'v': keep[:5]})\n",
    # A function calling one that calls others is taken the whole way; the one it calls is answered.
    "two levels": "def smaller(i):\n    return small(i) and score(i + 1) > 10\n"
                  "keep = []\nfor value in map(smaller, range(TURNS)):\n    keep.append(value)\n"
                  "out = pd.DataFrame({'v': keep[:5]})\n",
    "a comprehension binding the results": "keep = [value for value in filter(small, range(TURNS))]\n"
                                           "out = pd.DataFrame({'v': keep[:5]})\n",
    "the called name rebound to a function reading the table": """
keep = []
for i in range(TURNS):
    if i == 150:
        score = reading
    keep.append(small(i))
out = pd.DataFrame({'v': keep[:5]})
""",
    "the called name rebound to a function writing the table": """
keep = []
for value in map(small, range(TURNS)):
    if len(keep) == 150:
        score = writing
    keep.append(value)
out = keep[-1]
""",
    "the called function's code swapped for one reading the table": """
keep = []
for i in range(TURNS):
    if i == 150:
        score.__code__ = reading.__code__
    keep.append(small(i))
out = pd.DataFrame({'v': keep[-5:]})
""",
    "the called name rebound to another quiet function": """
keep = []
for i in range(TURNS):
    if i == 150:
        score = lambda i: i % 7
    keep.append(small(i))
out = pd.DataFrame({'v': keep[-5:]})
""",
    "the function is handed a column part-way": """
keep = []
for i in range(TURNS):
    keep.append(small(i) if i != 150 else small(frame['a']))
out = keep[150].to_frame()
""",
    "a recorded number is handed to it part-way": """
total = frame['a'].sum()
keep = []
for i in range(TURNS):
    keep.append(small(i if i != 150 else total))
out = pd.DataFrame({'v': keep[148:152]})
""",
    "the called function returns a pair": """
def two(i):
    return (i, -i)
def both(i):
    return two(i)
keep = []
for value in map(both, range(TURNS)):
    keep.append(value)
out = pd.DataFrame({'v': [p[0] for p in keep[:5]]})
""",
    "the called function raises part-way": """
def inverse(i):
    return 100 // (i - 150)
def ratio(i):
    return inverse(i) > 2
keep = []
for i in map(int, range(TURNS)):
    try:
        keep.append(ratio(i))
    except ZeroDivisionError:
        keep.append(None)
out = pd.DataFrame({'v': keep[148:152]})
""",
    "threads call it": """
import threading
keeps = ([], [])
def work(keep):
    for value in filter(small, range(TURNS)):
        keep.append(value)
workers = [threading.Thread(target=work, args=(keep,)) for keep in keeps]
for worker in workers:
    worker.start()
for worker in workers:
    worker.join()
out = pd.DataFrame({'v': keeps[0][:5]})
""",
    "a binding statement receives the results": "best = list(filter(small, range(TURNS)))\n"
                                                "out = pd.DataFrame({'b': best[:5]})\n",
    "the called function is a builtin": "def near(i):\n    return abs(i - 7)\n"
                                        "keep = []\nfor i in range(TURNS):\n    keep.append(near(i))\n"
                                        "out = pd.DataFrame({'v': keep[:5]})\n",
    "a table is bound between its calls": """
keep = []
for turn, value in enumerate(filter(small, range(TURNS))):
    keep.append(value)
    if turn == 100:
        moved = frame
        moved.loc[0, 'a'] = 99.0
out = moved.assign(z=1)
""",
}

SCAN_GLOBALS = {"__name__": "__main__", "__file__": "quiet_callees.py"}
SCANNERS = {"monitoring": MonitoringScannerImplementation, "profile hook": ProfilerScannerImplementation}


def _scanner(kind, plain=True, callees=True):
    shared = shared_scanner()
    scanner = SCANNERS[kind](skip_module_paths=shared.MODULE_PATHS_TO_SKIP,
                             user_code_cache=dict(shared.user_code_cache))
    scanner.plain_quiet_calls = plain
    scanner.quiet_callee_rule = callees
    return scanner


def _text(case):
    return (HEAD + (STEADY.get(case) or CHANGING[case])).replace("TURNS", str(TURNS))


# Their threads record in an order of their own: the states are compared as a set, without the lineage.
THREADED = {"threads call it"}


def _outcome(scanner, case):
    outcome = scan_outcome(scanner, _text(case), SCAN_GLOBALS)
    if case in THREADED:
        return ({entry[0] for entry in outcome[0]}, *outcome[2:])
    return outcome


@pytest.mark.parametrize("kind", SCANNERS)
@pytest.mark.parametrize("case", [*STEADY, *CHANGING])
def test_calls_of_quiet_callers_record_what_every_step_taken_records(tmp_path, monkeypatch, kind, case):
    monkeypatch.chdir(tmp_path)
    reference = _outcome(_scanner(kind, plain=False), case)
    assert reference[-2] is None
    assert _outcome(_scanner(kind, callees=False), case) == reference
    assert _outcome(_scanner(kind), case) == reference


NAMES = ("small", "smaller", "score")


def _python_steps_reached(kind, text, callees, names=NAMES):
    """How many starts (monitoring) or calls and returns (profile hook) of the functions in ``names`` reached
    the scanner's Python steps in a scan of ``text``."""
    scanner = _scanner(kind, callees=callees)
    reached = []
    if kind == "monitoring":
        steps = scanner._call_steps

        def counted(frame, locals_snapshot):
            if frame.f_code.co_name in names:
                reached.append(frame.f_code.co_name)
            return steps(frame, locals_snapshot)

        scanner._call_steps = counted
    else:
        python_steps = scanner.profiler

        def counted(frame, event, arg):
            if event == "call" and frame.f_code.co_name in names:
                reached.append(event)
            return python_steps(frame, event, arg)

        # Read when the scan builds its profile function: every event the native steps hand on comes here.
        scanner.profiler = counted
    result = scanner.scan(text, scan_globals=dict(SCAN_GLOBALS))
    assert result.scan_errors is None
    return len(reached)


@pytest.mark.parametrize("kind", SCANNERS)
@pytest.mark.parametrize("case", STEADY)
def test_a_steady_loop_of_quiet_callers_reaches_the_python_steps_a_few_times_only(tmp_path, monkeypatch, kind, case):
    monkeypatch.chdir(tmp_path)
    assert _python_steps_reached(kind, _text(case), callees=False) >= TURNS // 2
    assert _python_steps_reached(kind, _text(case), callees=True) < TURNS // 10


@pytest.mark.parametrize("kind", SCANNERS)
@pytest.mark.parametrize("case", ["the called name rebound to a function reading the table",
                                  "the called function's code swapped for one reading the table"])
def test_once_a_called_name_holds_another_function_each_call_takes_the_steps(tmp_path, monkeypatch, kind, case):
    monkeypatch.chdir(tmp_path)
    # The 150 calls after the change, each its own start.
    assert _python_steps_reached(kind, _text(case), callees=True, names=("small",)) >= TURNS // 2
