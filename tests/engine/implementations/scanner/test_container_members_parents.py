"""A statement that reads a list, tuple or dict of recorded tables (or hands one, built in the statement, to a
library call) makes its value from those tables: `pd.concat(parts)` has each part as a parent, whether the
parts came from a loop, `map`, a comprehension or the threads of a `ThreadPoolExecutor`, on both scanners,
as the same concatenation of tables read by name."""

import pytest
from support.code_scanner import SCANNERS, scan_with

from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState

HEAD = """import pandas as pd
from concurrent.futures import ThreadPoolExecutor
src = pd.DataFrame({"a": [3.0, 1.0, None, 4.0, 5.0, None], "b": [1, 2, 3, 4, 5, 6]})
one = src.iloc[:3].copy()
two = src.iloc[3:].copy()
def part(frame):
    return frame.dropna()
"""
RETURN_LINE = 7

# How the helper's results are gathered (`parts`, or inline in the call as PARTS), and whether the helper
# runs on the scanning thread (both scanners record the threads the script starts as that thread).
GATHERED = {
    "list of map": ("parts = list(map(part, [one, two]))", True),
    "comprehension": ("parts = [part(frame) for frame in (one, two)]", True),
    "loop appends": ("parts = []\nfor frame in (one, two):\n    parts.append(part(frame))", True),
    "tuple": ("parts = (part(one), part(two))", True),
    "thread pool map": ("with ThreadPoolExecutor(2) as pool:\n    parts = list(pool.map(part, [one, two]))", False),
    "inline list of map": (None, True),
    "inline comprehension": (None, True),
    "inline thread pool map": (None, False),
    "dict of parts": ('parts = {"first": part(one), "second": part(two)}', True),
    "thread pool submit": ("with ThreadPoolExecutor(2) as pool:\n"
                           "    parts = [pool.submit(part, frame).result() for frame in (one, two)]", False),
}
INLINE = {
    "inline list of map": "whole = pd.concat(list(map(part, [one, two])))",
    "inline comprehension": "whole = pd.concat([part(frame) for frame in (one, two)])",
    "inline thread pool map": "with ThreadPoolExecutor(2) as pool:\n    whole = pd.concat(list(pool.map(part, [one, two])))",
}


def script(form):
    gathered, _main = GATHERED[form]
    return HEAD + (INLINE[form] if gathered is None else gathered + "\nwhole = pd.concat(parts)") + "\n"


def data_ancestors(state):
    found, pending, seen = [], list(state.parent), set()
    while pending:
        parent = pending.pop()
        if id(parent) in seen:
            continue
        seen.add(id(parent))
        if isinstance(parent, AbstractDataState):
            found.append(parent)
        pending.extend(parent.parent)
    return found


def nearest_data_parents(state):
    """The data parents, passing over the plain states (the list itself) between them."""
    found, pending, seen = [], list(state.parent), set()
    while pending:
        parent = pending.pop()
        if id(parent) in seen:
            continue
        seen.add(id(parent))
        if isinstance(parent, AbstractDataState):
            found.append(parent)
        else:
            pending.extend(parent.parent)
    return found


def whole_of(scanner, text):
    result = scan_with(scanner, text, {"__name__": "__main__", "__file__": "parts.py"})
    assert result.scan_errors is None
    [whole] = [state for state in result.values if "whole" in state.names]
    return whole


@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("form", list(GATHERED))
def test_a_concatenation_of_gathered_parts_comes_from_each_part(scanner, form):
    whole = whole_of(scanner, script(form))
    # The helper's two results, as when the concatenation names them, on whichever thread it ran.
    returned = [parent for parent in nearest_data_parents(whole) if parent.line_no == RETURN_LINE]
    assert len({id(parent.value) for parent in returned}) == 2, \
        [(parent.line_no, parent.names) for parent in whole.parent]
    # Every form reaches both inputs of the helper and the table they were cut from.
    reached = {name for ancestor in data_ancestors(whole) for name in ancestor.names}
    assert {"one", "two", "src"} <= reached, reached


@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("form", ["comprehension", "thread pool map", "thread pool submit"])
def test_gathered_parts_give_the_parents_of_the_parts_named_one_by_one(scanner, form):
    named = whole_of(scanner, HEAD + "first = part(one)\nsecond = part(two)\nwhole = pd.concat([first, second])\n")
    gathered = whole_of(scanner, script(form))

    # The same parts (by their rows) as the concatenation of the two results named one by one.
    named_parts = sorted(len(parent.value) for parent in nearest_data_parents(named))
    assert named_parts == sorted(len(parent.value) for parent in nearest_data_parents(gathered)
                                 if parent.line_no == RETURN_LINE)
