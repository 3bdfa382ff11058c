"""A statement run again is one state on both scanners, also when a helper runs it once per call: the calls
a loop or one library call makes from one place share their stack, so a helper's write into the caller's
table at every row is one state per statement and caller's variable, however many calls there are (never
a state and a copy of the table per call)."""

import collections
import itertools

import pytest
from support.code_scanner import SCANNERS, scan_with

HEAD = """import numpy as np
import pandas as pd
rows = pd.DataFrame({"v": np.arange(NNN, dtype=float) - NNN / 2, "flag": np.zeros(NNN, dtype=int)})
other = rows.copy()
"""
MARK = """def mark(frame, i):
    if frame.at[i, "v"] > 0:
        frame.at[i, "flag"] = 1
    else:
        frame.at[i, "flag"] = -1
"""
# A helper that hands the row on to a helper of its own, with a plain number of its own beside it.
NESTED = """def inner(frame, i, limit):
    if frame.at[i, "v"] > limit:
        frame.at[i, "flag"] = 1
    else:
        frame.at[i, "flag"] = -1
def mark(frame, i):
    inner(frame, i, 0)
"""
# The loop's own statements, a helper called per row (from a loop, a comprehension or a library's map), a
# helper of a helper (called from a loop or a comprehension), two callers' variables (each keeps its state:
# the two splits of a script), and a key function a library calls.

SHAPES = {
    "direct": """for i in range(NNN):
    if rows.at[i, "v"] > 0:
        rows.at[i, "flag"] = 1
    else:
        rows.at[i, "flag"] = -1
""",
    "helper": MARK + "for i in range(NNN):\n    mark(rows, i)\n",
    "two callers": MARK + "for i in range(NNN):\n    mark(rows, i)\nfor i in range(NNN):\n    mark(other, i)\n",
    "comprehension": MARK + "done = [mark(rows, i) for i in range(NNN)]\n",
    "map": MARK + "done = list(map(lambda i: mark(rows, i), range(NNN)))\n",
    "helper of a helper": NESTED + "for i in range(NNN):\n    mark(rows, i)\n",
    "helper of a helper in a comprehension": NESTED + "done = [mark(rows, i) for i in range(NNN)]\n",
    "key function": """def key(i):
    rows.at[i, "flag"] = 1
    return -i
order = sorted(range(NNN), key=key)
""",
}
TAIL = "total = int(rows['flag'].sum()) + int(other['flag'].sum())\n"


def states_by_statement(scanner, shape, calls):
    text = (HEAD + SHAPES[shape] + TAIL).replace("NNN", str(calls))
    result = scan_with(scanner, text, {"__name__": "__main__", "__file__": "per_row.py"})
    assert result.scan_errors is None
    return result, collections.Counter((state.line_no, frozenset(state.names)) for state in result.values)


@pytest.mark.parametrize(("scanner", "shape"), list(itertools.product(SCANNERS, SHAPES)))
def test_the_states_of_a_loop_do_not_grow_with_its_calls(scanner, shape):
    _result, few = states_by_statement(scanner, shape, 300)
    result, many = states_by_statement(scanner, shape, 900)
    assert many == few
    # The helper's writes are states of the caller's table, one per statement and caller's variable.
    text = HEAD + SHAPES[shape]
    writes = [number for number, line in enumerate(text.splitlines(), 1) if 'flag"] = ' in line]
    callers = 2 if shape == "two callers" else 1
    for line in writes:
        tables = [state for state in result.values if state.line_no == line]
        assert len(tables) <= callers, (line, many)
    # The last value stands for every call: the table as the script left it.
    flags = next(state.value for state in reversed(result.values) if "rows" in state.names and state.value_held)
    assert (flags["flag"] != 0).all()


@pytest.mark.parametrize("scanner", SCANNERS)
def test_the_two_callers_of_a_helper_keep_a_state_each(scanner):
    result, _counts = states_by_statement(scanner, "two callers", 300)
    lines = [number for number, line in enumerate((HEAD + SHAPES["two callers"]).splitlines(), 1)
             if 'flag"] = 1' in line]
    [line] = lines
    named = sorted(sorted(state.names) for state in result.values if state.line_no == line)
    assert named == [["frame", "other"], ["frame", "rows"]]
