"""A statement run again is one state on both scanners, also when a helper runs it once per call: the calls
a loop or one library call makes from one place share their stack, so a helper's write into the caller's
table at every row is one state per statement and caller's variable, however many calls there are (never
a state and a copy of the table per call)."""

import collections
import itertools
import re

import pytest
from support.code_scanner import SCANNERS, scan_with

from vexo_lanthor.engine.implementations.scanner.scan_results import CodeScannerResult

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
    "key function calling the helper": MARK + "order = sorted(range(NNN), key=lambda i: (mark(rows, i), -i)[1])\n",
    "builtin map of the helper": MARK + "done = list(map(mark, [rows] * NNN, range(NNN)))\n",
    # The loop's body writes the table, and so does the manager's exit: the object the manager hands back
    # at each entry is the one the body and the exit changed since the entry before.
    "context manager writing on exit": """import contextlib
@contextlib.contextmanager
def marking(frame, i):
    yield frame
    frame.at[i, "flag"] = 1
for i in range(NNN):
    with marking(rows, i):
        rows.at[i, "flag"] = -1
""",
    "class-based manager writing on exit": """class Marking:
    def __init__(self, frame, i):
        self.frame, self.i = frame, i
    def __enter__(self):
        return self.frame
    def __exit__(self, *exc):
        self.frame.at[self.i, "flag"] = 1
for i in range(NNN):
    with Marking(rows, i) as marked:
        marked.at[i, "flag"] = -1
""",
}
ENTERED_AGAIN = ("context manager writing on exit", "class-based manager writing on exit")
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
    if shape in ENTERED_AGAIN:
        # The statement that enters the manager was first recorded after the body's and the exit's writes
        # (the entry before it found the table's state unchanged): the exit's write holds the table as left.
        held = [state.value for state in result.values if "rows" in state.names and state.value_held]
        assert any((flags["flag"] != 0).all() for flags in held if hasattr(flags, "columns"))
    else:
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


# A write at every level of a recursion, and of a mutual one: a state per level, each the child of the
# level above, whatever the depth.
RECURSIONS = {
    "recursion": """import sys
import pandas as pd
sys.setrecursionlimit(5000)
def walk(frame, depth):
    if depth == 0:
        return frame
    frame.loc[0, "a"] += 1
    return walk(frame, depth - 1)
out = walk(pd.DataFrame({"a": [1, 2, 3]}), NNN)
""",
    "mutual recursion": """import sys
import pandas as pd
sys.setrecursionlimit(5000)
def down(frame, depth):
    if depth == 0:
        return frame
    frame.loc[0, "a"] += 1
    return up(frame, depth - 1)
def up(frame, depth):
    if depth == 0:
        return frame
    frame.loc[1, "a"] += 1
    return down(frame, depth - 1)
out = down(pd.DataFrame({"a": [1, 2, 3]}), NNN)
""",
}


def described(result):
    """Each state in store order: its line, names, stack, value and its parents' lines and stacks."""
    def value_of(state):
        value = state.value
        return value.to_dict() if hasattr(value, "to_dict") else repr(value)

    def stack_of(state):
        # A call element's digest of its call site differs from scan to scan: its depth and function stay.
        return tuple(re.sub(r",[0-9a-f]{16}$", "", element) for element in state.func_stack)
    return [(state.line_no, sorted(state.names), stack_of(state), value_of(state),
             sorted((parent.line_no, stack_of(parent)) for parent in state.parent))
            for state in result.values]


@pytest.mark.parametrize(("scanner", "shape"), list(itertools.product(SCANNERS, RECURSIONS)))
def test_a_write_at_every_level_of_a_recursion_is_a_state_per_level_linked_to_the_level_above(scanner, shape):
    # Within the bound of objects one statement keeps states of: each statement here writes at most 30 levels.
    depth = 30 if shape == "recursion" else 60
    scan_globals = {"__name__": "__main__", "__file__": "levels.py"}
    result = scan_with(scanner, RECURSIONS[shape].replace("NNN", str(depth)), scan_globals)
    assert result.scan_errors is None
    writes = [number for number, line in enumerate(RECURSIONS[shape].splitlines(), 1) if '"a"] += 1' in line]
    changes = sorted((state for state in result.values if state.line_no in writes), key=lambda s: len(s.func_stack))
    assert len(changes) == depth
    # Each level's change comes from the level above's: the walk up the parents reaches the one before.
    for outer, inner in zip(changes, changes[1:]):
        assert id(outer) in ancestors(inner)
    # The deepest write holds the table as the script left it.
    assert changes[-1].value.equals(scan_globals["out"])


def ancestors(state):
    pending, seen = list(state.parent), set()
    while pending:
        state = pending.pop()
        if id(state) not in seen:
            seen.add(id(state))
            pending.extend(state.parent)
    return seen


@pytest.mark.parametrize(("scanner", "shape"), list(itertools.product(SCANNERS, RECURSIONS)))
def test_a_recursion_deeper_than_the_bound_keeps_the_bound_and_one_marked_state_for_the_rest(scanner, shape):
    kept = []
    for depth in (100, 400):
        result = scan_with(scanner, RECURSIONS[shape].replace("NNN", str(depth)),
                           {"__name__": "__main__", "__file__": "levels.py"})
        assert result.scan_errors is None
        writes = [number for number, line in enumerate(RECURSIONS[shape].splitlines(), 1) if '"a"] += 1' in line]
        changes = sorted((state for state in result.values if state.line_no in writes),
                         key=lambda s: len(s.func_stack))
        marked = [state for state in changes if state.release is not None and state.release.changed_unseen]
        # A marked state, the deepest a writing statement kept, linked below the levels above it (past the
        # first statement's bound the levels below hand the other one a table the scan no longer follows).
        assert 1 <= len(marked) <= len(writes)
        assert all(not state.release.kept for state in marked)
        for state in marked:
            assert id(changes[0]) in ancestors(state) or state is changes[0]
        assert any("stands for the rest" in warning for warning in result.warnings)
        kept.append(len(result.values))
    assert kept[0] == kept[1]


@pytest.mark.parametrize(("scanner", "shape"), list(itertools.product(
    SCANNERS, ["recursion", "mutual recursion", "context manager writing on exit"])))
def test_states_keyed_anew_out_of_place_give_the_store_its_reference_answer(scanner, shape, monkeypatch):
    text = RECURSIONS[shape] if shape in RECURSIONS else HEAD + SHAPES[shape] + TAIL
    text = text.replace("NNN", "30")
    answers = []
    for out_of_place in (True, False):
        monkeypatch.setattr(CodeScannerResult, "rekey_out_of_place", out_of_place)
        result = scan_with(scanner, text, {"__name__": "__main__", "__file__": "levels.py"})
        assert result.scan_errors is None
        answers.append(described(result))
    assert answers[0] == answers[1]
