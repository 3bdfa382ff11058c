"""Loops the native line steps answer although their frame holds recorded values, store into plain
containers, or call a quiet function of the script at every turn (whose starts are answered natively too):
the states, names, values and lineage a scan records are those of the Python steps (each rule switched off
alone, and every line and return taken the whole way), and the loop's lines reach the Python steps only a
few times."""

import pytest
from support.code_scanner import shared_scanner
from support.scan_records import scan_outcome

from vexo_lanthor.engine.implementations.scanner.helpers.frame_utils import FrameConstants
from vexo_lanthor.engine.implementations.scanner.sys_monitoring_scanner import MonitoringScannerImplementation

TURNS = 300

# Each: the script, and the lines of its steady loop (the ones counted).
LOOPS = {
    "a module loop beside a recorded table": ("""
import pandas as pd
frame = pd.DataFrame({'a': [1.0, 2.0]})
total = 0
for i in range(TURNS):
    total = total + i
out = pd.DataFrame({'t': [total]})
""", {5, 6}),
    "rows of itertuples kept": ("""
import pandas as pd
frame = pd.DataFrame({'a': [float(i) for i in range(TURNS)], 'b': ['x'] * TURNS})
keep = []
for row in frame.itertuples():
    keep.append(row)
out = pd.DataFrame({'n': [len(keep)]})
""", {5, 6}),
    "values kept by append, a table beside": ("""
import pandas as pd
frame = pd.DataFrame({'a': [1.0, 2.0]})
keep = []
for value in range(TURNS):
    keep.append(value)
out = pd.DataFrame({'v': keep[:5]})
""", {5, 6}),
    "values kept in a set and a deque": ("""
import collections
import pandas as pd
frame = pd.DataFrame({'a': [1.0, 2.0]})
seen = set()
last = collections.deque(maxlen=3)
for value in range(TURNS):
    seen.add(value % 7)
    last.append(value)
out = pd.DataFrame({'s': sorted(seen)[:3], 'l': list(last)})
""", {7, 8, 9}),
    "a quiet helper mapped at every turn": ("""
import pandas as pd
frame = pd.DataFrame({'a': [1.0, 2.0]})
def score(i):
    return (i * 7919) % 997
keep = []
for value in map(score, range(TURNS)):
    keep.append(value)
out = pd.DataFrame({'v': keep[:5]})
""", {7, 8}),
    "a generator expression's keys of itertools.groupby": ("""
import itertools
import pandas as pd
frame = pd.DataFrame({'a': [1.0, 2.0]})
def score(i):
    return (i * 7919) % 997
keep = []
for value in (key for key, _members in itertools.groupby(range(TURNS), key=score)):
    keep.append(value)
out = pd.DataFrame({'v': keep[:5]})
""", {8, 9}),
    "a generator expression's numpy numbers of np.ndenumerate": ("""
import numpy as np
import pandas as pd
grid = np.arange(TURNS, dtype=float).reshape(-1, 1)
keep = []
for value in (value for _at, value in np.ndenumerate(grid)):
    keep.append(value)
out = pd.DataFrame({'v': keep[:5]})
""", {6, 7}),
}

# Loops the native steps leave to the Python steps (a helper's loop while its caller's statement, which
# handed it a table, is pending; a store into a dict item), and loops whose turns change what an answered
# event rests on part-way: each must come out as the Python steps record it.
CHANGING = {
    "numbers through yield from, a table yielded part-way": """
import pandas as pd
frame = pd.DataFrame({'a': [1.0, 2.0]})
def inner(n):
    for i in range(n):
        yield frame if i == 150 else i
def outer(n):
    yield from inner(n)
keep = []
for value in outer(TURNS):
    keep.append(value)
keep[150].iloc[0, 0] = 99.0
out = pd.DataFrame({'v': keep[149:152]})
""",
    "numbers sent into a generator": """
import pandas as pd
frame = pd.DataFrame({'a': [1.0, 2.0]})
def doubled():
    got = yield 0
    while True:
        got = yield got * 2
source = doubled()
next(source)
keep = []
for i in range(TURNS):
    keep.append(source.send(frame if i == 150 else i))
keep[150].iloc[0, 0] = 99.0
out = pd.DataFrame({'v': keep[149:152]})
""",
    "a generator function's numbers": """
import pandas as pd
frame = pd.DataFrame({'a': [1.0, 2.0]})
def numbers(n):
    for i in range(n):
        yield i * 3
keep = []
for value in numbers(TURNS):
    keep.append(value)
out = pd.DataFrame({'v': keep[:5]})
""",
    "a generator expression yields a table part-way": """
import pandas as pd
frame = pd.DataFrame({'a': [1.0, 2.0]})
keep = []
for value in (frame if i == 150 else i for i in range(TURNS)):
    keep.append(value)
keep[150].iloc[0, 0] = 99.0
out = pd.DataFrame({'v': keep[149:152]})
""",
    "a generator binds a table before a yield part-way": """
import pandas as pd
frame = pd.DataFrame({'a': [1.0, 2.0]})
def numbers(n):
    for i in range(n):
        held = frame if i == 150 else i; yield i
keep = []
for value in numbers(TURNS):
    keep.append(value)
    if value == 150:
        frame.iloc[0, 0] = 99.0
out = pd.DataFrame({'v': keep[:5]})
""",
    "a generator writes a table in place before a yield part-way": """
import pandas as pd
frame = pd.DataFrame({'a': [1.0, 2.0]})
def numbers(n):
    for i in range(n):
        if i == 150:
            frame.iloc[0, 0] = 99.0
        yield i
keep = []
for value in numbers(TURNS):
    keep.append(value)
out = frame * 2
""",
    "a generator's number is bound by a statement with a capture target": """
import pandas as pd
frame = pd.DataFrame({'a': [1.0, 2.0]})
def numbers(n):
    for i in range(n):
        yield i
source = numbers(TURNS)
keep = []
for _ in range(TURNS):
    X = next(source)
    keep.append(X)
    if _ == 150:
        X = frame
out = pd.DataFrame({'v': keep[:5]})
""",
    "a helper's loop over its table argument": """
import pandas as pd
def tally(table, n):
    total = 0
    for i in range(n):
        total = total + i
    return table.assign(t=total)
frame = pd.DataFrame({'a': [1.0, 2.0]})
out = tally(frame, TURNS)
""",
    "values kept as dict items and in a set": """
import pandas as pd
keep = {}
seen = set()
for at, value in enumerate(range(TURNS)):
    keep[at] = value
    seen.add(value % 7)
out = pd.DataFrame({'v': list(keep.values())[:5], 's': sorted(seen)[:5]})
""",
    "the table moves to another name": """
import pandas as pd
frame = pd.DataFrame({'a': [1.0, 2.0]})
other = None
total = 0
for i in range(TURNS):
    total = total + i
    if i == 150:
        other = frame
out = pd.DataFrame({'t': [total]})
""",
    "a new table appears in the loop's frame": """
import pandas as pd
frame = pd.DataFrame({'a': [1.0, 2.0]})
total = 0
for i in range(TURNS):
    total = total + i
    if i == 150:
        late = pd.DataFrame({'b': [total]})
out = pd.DataFrame({'t': [total]})
""",
    "the kept list becomes an array written in place": """
import numpy as np
import pandas as pd
base = np.arange(12.0)
keep = []
for i in range(TURNS):
    keep.append(i)
    if i == 150:
        keep = base[2:8]
        keep[0:1] = 999.0
        keep = []
out = pd.DataFrame({'b': base})
""",
    "the kept name is bound to a recorded table's list of columns": """
import pandas as pd
frame = pd.DataFrame({'a': [1.0, 2.0]})
keep = []
for i in range(TURNS):
    keep.append(i)
    if i == 150:
        keep = [frame]
out = pd.DataFrame({'n': [len(keep)]})
""",
    "a library's call returns a column part-way": """
import pandas as pd
frame = pd.DataFrame({'a': [1.0, 2.0]})
keep = []
for i in range(TURNS):
    keep.append(frame.get('a' if i == 150 else 'zz', 0))
keep[150].iloc[0] = 99.0
out = pd.DataFrame({'v': keep[149:152]})
""",
    "the quiet helper's result read by a table part-way": """
import pandas as pd
def score(i):
    return i * 3
keep = []
for value in range(TURNS):
    x = score(value)
    keep.append(x)
    if value == 150:
        late = pd.DataFrame({'x': [x]})
out = pd.DataFrame({'v': keep[:2], 'l': [int(late['x'][0])] * 2})
""",
    "the quiet helper is handed the table once": """
import pandas as pd
frame = pd.DataFrame({'a': [1.0, 2.0]})
def score(i):
    return i * 3
keep = []
for value in range(TURNS):
    keep.append(score(value))
    if value == 150:
        grown = score(frame)
out = pd.DataFrame({'v': keep[:2], 'g': grown['a']})
""",
}

RULES = ("native_hits", "native_storing", "plain_quiet_keeps_lines", "native_start_steps", "returns_keep_lines",
         "user_code_returns", "native_user_returns")


def _tracer(**settings):
    shared = shared_scanner()
    tracer = MonitoringScannerImplementation(skip_module_paths=shared.MODULE_PATHS_TO_SKIP,
                                             user_code_cache=dict(shared.user_code_cache))
    for name, value in settings.items():
        setattr(tracer, name, value)
    return tracer


def _python_steps():
    # Every line and return taken the whole way: the reference of all the quick steps.
    return _tracer(native_line_steps=False, quiet_line_steps=False, native_return_steps=False,
                   quick_user_returns=False, plain_quiet_calls=False)


SCAN_GLOBALS = {"__name__": "__main__", "__file__": "steady.py"}


@pytest.mark.parametrize("case", [*LOOPS, *CHANGING])
def test_a_loop_answered_natively_records_what_the_python_steps_record(tmp_path, monkeypatch, case):
    monkeypatch.chdir(tmp_path)
    text = (LOOPS[case][0] if case in LOOPS else CHANGING[case]).replace("TURNS", str(TURNS))
    reference = scan_outcome(_python_steps(), text, SCAN_GLOBALS)
    assert reference[2] is None
    assert scan_outcome(_tracer(), text, SCAN_GLOBALS) == reference
    for rule in RULES:
        assert scan_outcome(_tracer(**{rule: False}), text, SCAN_GLOBALS) == reference, rule


@pytest.mark.parametrize("case", LOOPS)
def test_a_steady_loop_reaches_the_python_steps_a_few_times_only(tmp_path, monkeypatch, case):
    monkeypatch.chdir(tmp_path)
    text, loop_lines = LOOPS[case]
    tracer = _tracer()
    reached = []
    quiet_line_steps = tracer._quiet_line_steps

    def counted(frame):
        if frame.f_code.co_filename == FrameConstants.STRING_MARKER and frame.f_lineno in loop_lines:
            reached.append(frame.f_lineno)
        return quiet_line_steps(frame)

    # Every line event the native steps hand on reaches the Python steps here first.
    tracer._quiet_line_steps = counted
    result = tracer.scan(text.replace("TURNS", str(TURNS)), scan_globals=dict(SCAN_GLOBALS))
    assert result.scan_errors is None
    assert len(reached) < TURNS // 10, len(reached)
    if "quiet helper" in case:
        # Its calls after the first few are started natively too.
        assert tracer.starts_answered > TURNS * 9 // 10
