"""Statements that change a recorded table or array in place are states at their lines, on both scanners:
each holds the value after its statement, its parent the value before."""

import collections
import gc
import importlib
import logging
import sys

import numpy as np
import pandas as pd
import pytest
import astroid
from support import column_kinds, scripts
from support.code_scanner import ALTERNATING_WRITES, shared_scanner
from support.scan_records import scan_outcome, script_scan

from vexo_lanthor.engine.implementations.scanner.helpers import in_place
from vexo_lanthor.engine.implementations.scanner.helpers.in_place import (
    SnapshotBudget,
    changed_in_place,
    statements_ahead,
)
from vexo_lanthor.engine.implementations.scanner.helpers import reached_objects
from vexo_lanthor.engine.implementations.scanner.helpers.reached_objects import (
    content_digest,
    reached_values,
    written_through_aliases,
)
from vexo_lanthor.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation
from vexo_lanthor.engine.implementations.scanner import scan_results as scan_results_module
from vexo_lanthor.engine.implementations.scanner.scan_results import CodeScannerResult
from vexo_lanthor.engine.implementations.scanner.sys_monitoring_scanner import MonitoringScannerImplementation

SCRIPT = """\
import numpy as np
import pandas as pd
frame = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": [4, 5, 9, 7], "c": [None, 1.0, None, 2.0]})
frame["a"] *= 1000
frame.loc[frame["b"] > 6, "b"] = -1
frame.fillna(0, inplace=True)
frame.insert(0, "d", [1, 2, 3, 4])
del frame["c"]
frame.columns = ["e", "a", "b"]
arr = frame[["a", "b"]].to_numpy()
arr[:2, 1] = arr[:2, 1] * 10
peak = np.max(arr)
arr *= 2
total = frame.sum()
"""

# Line -> (variable, what its state's value is after the statement).
AFTER = {
    3: ("frame", lambda v: v["a"].tolist() == [1.0, 2.0, 3.0, 4.0] and v["c"].isna().sum() == 2),
    4: ("frame", lambda v: v["a"].tolist() == [1000.0, 2000.0, 3000.0, 4000.0] and v["b"].tolist() == [4, 5, 9, 7]),
    5: ("frame", lambda v: v["b"].tolist() == [4, 5, -1, -1] and v["c"].isna().sum() == 2),
    6: ("frame", lambda v: v["c"].tolist() == [0.0, 1.0, 0.0, 2.0] and list(v.columns) == ["a", "b", "c"]),
    7: ("frame", lambda v: list(v.columns) == ["d", "a", "b", "c"]),
    8: ("frame", lambda v: list(v.columns) == ["d", "a", "b"]),
    9: ("frame", lambda v: list(v.columns) == ["e", "a", "b"]),
    10: ("arr", lambda v: v[:, 1].tolist() == [4.0, 5.0, -1.0, -1.0]),
    11: ("arr", lambda v: v[:, 1].tolist() == [40.0, 50.0, -1.0, -1.0] and v[0, 0] == 1000.0),
    13: ("arr", lambda v: v[:, 1].tolist() == [80.0, 100.0, -2.0, -2.0]),
}


def scanned(scanner, code=SCRIPT, budget=None):
    """The scan of ``code``; ``budget``: the copies' limit in bytes, or the budget itself to read afterwards."""
    scan_globals = {"__name__": "__main__", "__file__": "in_place.py"}
    if isinstance(budget, int):
        budget = SnapshotBudget(budget)
    if scanner == "monitoring":
        tracer = shared_scanner().tracer_scanner
        if budget is None:
            return shared_scanner().scan_code(code, scan_globals=scan_globals)
        tracer.snapshots = budget
        try:
            return shared_scanner().scan_code(code, scan_globals=scan_globals)
        finally:
            tracer.snapshots = SnapshotBudget()
    monitoring = shared_scanner()
    profiler = ProfilerScannerImplementation(skip_module_paths=monitoring.MODULE_PATHS_TO_SKIP,
                                             user_code_cache=dict(monitoring.user_code_cache))
    if budget is not None:
        profiler.snapshots = budget
    return profiler.scan(code + "pass\n", scan_globals=scan_globals)


def named_states(result, name):
    return {state.line_no: state for state in result.get_dataframes() if name in state.names}


def assert_each_state_holds_its_value(result, after, caplog):
    """The scan's states of "frame" and "arr" are those at the lines of ``after``, each the child of the one
    before it, each holding what ``after`` says; no scanner fault was logged."""
    assert result.scan_errors is None
    assert not [record for record in caplog.records if "Scanner fault" in record.getMessage()]
    for variable in ("frame", "arr"):
        states = named_states(result, variable)
        lines = sorted(line for line, (name, _check) in after.items() if name == variable)
        assert sorted(states) == lines, variable
        for earlier, later in zip(lines, lines[1:]):
            # Each change is a child of the state before it, and the two hold different objects.
            assert states[later].parent == {states[earlier]}, (variable, later)
            assert states[later] in states[earlier].children
            assert states[later].value is not states[earlier].value
        for line in lines:
            assert after[line][1](states[line].value), (variable, line)


@pytest.mark.parametrize("scanner", ["monitoring", "profile hook"])
def test_each_change_in_place_is_a_state_holding_the_value_after_it(scanner, caplog):
    caplog.set_level(logging.WARNING)
    result = scanned(scanner)
    assert_each_state_holds_its_value(result, AFTER, caplog)
    [total] = named_states(result, "total").values()
    assert total.parent == {named_states(result, "frame")[9]}


def test_a_change_repeated_by_a_loop_is_one_state_after_the_last_run():
    code = ("import pandas as pd\n"
            "frame = pd.DataFrame({'a': [1.0, 2.0, 3.0]})\n"
            "for step in range(3):\n"
            "    frame['a'] += 1\n"
            "total = frame['a'].sum()\n")
    result = scanned("monitoring", code)
    states = named_states(result, "frame")
    assert sorted(states) == [2, 4]
    assert states[2].value["a"].tolist() == [1.0, 2.0, 3.0] and states[4].value["a"].tolist() == [4.0, 5.0, 6.0]
    assert states[4].parent == {states[2]}


@pytest.mark.parametrize("scanner", ["monitoring", "profile hook"])
def test_a_change_inside_a_function_leaves_the_callers_table_as_it_was(scanner):
    code = ("import pandas as pd\n"
            "def clean(table):\n"
            "    table.fillna(0.0, inplace=True)\n"
            "    return table\n"
            "raw = pd.DataFrame({'a': [1.0, None, 3.0]})\n"
            "cleaned = clean(raw)\n")
    result = scanned(scanner, code)
    [raw] = [state for state in result.get_dataframes() if state.line_no == 5]
    [changed] = [state for state in result.get_dataframes() if state.line_no == 3]
    assert raw.value["a"].isna().sum() == 1 and changed.value["a"].isna().sum() == 0
    # The changed table descends from the argument's state, which descends from the caller's.
    ancestors, pending = set(), list(changed.parent)
    while pending:
        state = pending.pop()
        ancestors.add(id(state))
        pending.extend(state.parent)
    assert id(raw) in ancestors


@pytest.mark.parametrize("scanner", ["monitoring", "profile hook"])
def test_past_the_copy_budget_a_change_is_a_state_and_the_states_before_are_not_kept(scanner):
    code = ("import pandas as pd\n"
            "frame = pd.DataFrame({'c0': [1.0, 2.0, 3.0]})\n"
            "frame['c0'] *= 2\n"
            "frame['c0'] *= 3\n"
            "total = frame['c0'].sum()\n")
    # Room for one copy of the 24 bytes of values and the 128 of the index: the second does not fit.
    result = scanned(scanner, code, budget=200)
    states = named_states(result, "frame")
    assert sorted(states) == [2, 3, 4]
    assert states[2].value["c0"].tolist() == [1.0, 2.0, 3.0] and states[2].value_held
    # The state before the refused copy holds none of the values the later change gave.
    assert not states[3].value_held and not states[3].release.kept and len(states[3].value) == 0
    assert states[3].release.shape == (3, 1) and list(states[3].value.columns) == ["c0"]
    assert states[4].value["c0"].tolist() == [6.0, 12.0, 18.0] and states[4].parent == {states[3]}
    [warning] = result.warnings
    assert "'frame'" in warning and "line 4" in warning
    assert states[3] not in result.candidate_test_states


@pytest.mark.parametrize("scanner", ["monitoring", "profile hook"])
def test_statements_changing_an_object_in_turn_in_a_loop_are_one_state_each_holding_its_last_value(scanner):
    code = ("import pandas as pd\n"
            "rows = pd.DataFrame({'amount': [50.0, 150.0, 90.0, 200.0, 10.0], 'flag': [0, 0, 0, 0, 0]})\n"
            "for k in range(5):\n"
            "    if rows.at[k, 'amount'] > 100:\n"
            "        rows.at[k, 'flag'] = 1\n"
            "    else:\n"
            "        rows.at[k, 'flag'] = -1\n"
            "total = rows['flag'].sum()\n")
    result = scanned(scanner, code)
    states = named_states(result, "rows")
    assert sorted(states) == [2, 5, 7]
    assert states[2].value["flag"].tolist() == [0, 0, 0, 0, 0]
    # Line 5 last ran at k=3, line 7 at k=4; each state holds the frame just after that run.
    assert states[5].value["flag"].tolist() == [-1, 1, -1, 1, 0]
    assert states[7].value["flag"].tolist() == [-1, 1, -1, 1, -1] and states[7].value is not states[5].value
    # Linked as at their first runs: no cycle between the two statements.
    assert states[7].parent == {states[2]} and states[5].parent == {states[7]}


@pytest.mark.parametrize("statement, names", [
    ('frame.loc[mask, "price"] = frame.loc[mask, "price"] * 1000', ("frame",)),
    ('frame["a"] = 1', ("frame",)),
    ("frame.columns = names", ("frame",)),
    ('frame["a"] *= 1000', ("frame",)),
    ("arr *= 2", ("arr",)),
    ("arr[:8, 1] = 0; other = 1", ("arr",)),
    ("first[0], second.x = 1, 2", ("first", "second")),
    ('frame.fillna(0, inplace=True)', ("frame",)),
    ('frame["a"].fillna(0, inplace=True)', ("frame",)),
    ("frame.drop(columns=['a'], inplace=False)", ()),
    ("frame.insert(0, 'd', values)", ("frame",)),
    ("del frame['c'], frame.d", ("frame",)),
    # Rebinding, or a change of a new object made on the way, changes no variable's object.
    ("frame = frame.fillna(0)", ()),
    ("frame.head()['a'] = 1", ()),
    ("frame.dropna()", ()),
])
def test_statements_that_change_a_variables_object(statement, names):
    assert changed_in_place(astroid.parse(statement).body[0]) == names


def test_statements_ahead_stop_where_the_flow_may_branch():
    first = astroid.parse("a = f()\nb[0] = 1\nc = 2\nif c:\n    d = 3\ne = 4\n").body[0]
    assert [node.lineno for node in statements_ahead(first)] == [2, 3]
    function = astroid.parse("def g(x):\n    x[0] = 1\n    return x\n").body[0]
    assert [node.lineno for node in statements_ahead(function)] == [2]
    # Into a loop that comes next, to the first branch of its body; its header itself looks at nothing.
    looped = astroid.parse("a = f()\nfor k in r:\n    b[k] = 1\n    c = 2\n    if c:\n        d = 3\ne = 4\n")
    assert [node.lineno for node in statements_ahead(looped.body[0])] == [3, 4]
    assert statements_ahead(looped.body[1]) == ()
    function = astroid.parse("def g(x):\n    while x[0] < 9:\n        x[0] += 1\n    return x\n").body[0]
    assert [node.lineno for node in statements_ahead(function)] == [3]


def test_the_writes_through_aliases_kept_per_statement_are_those_worked_out_anew():
    # The kept answer is the worked-out one for every statement of the scripts with the statements after
    # it, asked twice, and is not given for other statements after it or another rule of what a statement
    # changes; on a script of views, each write through one names the variable viewed.
    sources = [scripts.source_of(name) for name in scripts.NAMES]
    sources.append("prices = frame['price'].to_numpy()\nv = a[:8, 1]\nv *= 1000\nprices[:6] *= 1000\n"
                   "holder = {'p': v}\nholder['p'][0] = 1\nbox.p = prices\nbox.p[0] = 2\nbox.q = prices[:2]\n"
                   "for row in a:\n    row[0] = 1\n")
    for source in sources:
        tree = astroid.parse(source)
        for statement in (node for node in tree.nodes_of_class(astroid.nodes.NodeNG) if node.is_statement):
            statements = (statement, *statements_ahead(statement))
            plain = reached_objects._written_through_aliases(statements, changed_in_place)
            assert written_through_aliases(statements, changed_in_place) == plain
            assert written_through_aliases(statements, changed_in_place) == plain
            # Other statements after it, or another rule for what a statement changes, are not the kept ones.
            assert written_through_aliases(statements[:1], changed_in_place) == (
                reached_objects._written_through_aliases(statements[:1], changed_in_place))
            assert written_through_aliases(statements, lambda node: ()) == (
                reached_objects._written_through_aliases(statements, lambda node: ()))
    views = astroid.parse(sources[-1]).body
    found = written_through_aliases((*views, views[-1].body[0]), changed_in_place)
    # A holder written out, or an object given an attribute, holds what it was given: a write through it
    # writes into that and into what that views.
    assert {node.lineno: names for node, names in found.items()} == {
        3: ("a",), 4: ("frame",), 6: ("v", "a"), 8: ("prices", "frame"), 11: ("a",)}


def _static_attribute_cases():
    class Holder:
        def append(self, value):
            return value

    class Slotted:
        __slots__ = ("append",)

    plain = Holder()
    own = Holder()
    own.append = len  # an instance's own attribute shadows its class's
    slotted = Slotted()
    slotted.append = len
    values = [[1], {"a": 1}, {1}, (1,), "text", 3, 2.5, np.ones(3), np.float64(1.0), np.nditer(np.ones(2)),
              pd.DataFrame({"a": [1]}), pd.Series([1.0]), plain, own, slotted, list, Holder, np, len,
              lambda: 0, iter([1]), memoryview(b"ab"), range(3), collections.deque([1])]
    names = ["append", "copy", "loc", "__call__", "shape", "missing", "__init__", "items", "start"]
    return Holder, plain, own, values, names


def _same_static_attributes(values, names):
    for value in values:
        for name in names:
            found = reached_objects._static_attribute(value, name)
            assert found is reached_objects._static_attribute_of(value, name), (value, name)


def test_an_attribute_found_without_running_code_is_the_one_looked_up_afresh():
    # Asked twice of every value and name, the second time with the type's answer kept: each is what
    # `inspect.getattr_static` finds now, also after a class of the script's and an instance's own
    # attributes change.
    holder, plain, own, values, names = _static_attribute_cases()
    _same_static_attributes(values, names)
    _same_static_attributes(values, names)
    holder.append = staticmethod(len)
    own.append = max
    _same_static_attributes(values, names)
    assert reached_objects._static_attribute(plain, "append") is len
    assert reached_objects._static_attribute(own, "append") is max
    del holder.append
    _same_static_attributes(values, names)
    assert reached_objects._static_attribute(plain, "append") is None

def test_the_budget_counts_the_copies_held_now():
    budget = SnapshotBudget(limit=200)
    array = np.zeros(20)
    copy = budget.take(array)
    assert copy is not array and np.array_equal(copy, array) and budget.left == 40
    assert budget.take(np.zeros(20)) is None and budget.take([1, 2]) is None
    # A copy let go gives its bytes back.
    del copy
    gc.collect()
    assert budget.left == budget.limit
    frame = pd.DataFrame({"a": [1.0]})
    copied = budget.take(frame)
    frame.loc[0, "a"] = 5.0
    assert copied.loc[0, "a"] == 1.0
    # The next scan starts with the whole budget; a copy of the last one freed later gives nothing back.
    budget.reset()
    del copied
    gc.collect()
    assert budget.left == budget.limit


# ---------------------------------------------------------------- calls, views and holders

REACHED = """\
import numpy as np
import pandas as pd
class Holder:
    def __init__(self, table):
        self.table = table
def rows(n):
    return pd.DataFrame({"a": np.arange(n, dtype=float), "b": np.ones(n)})
def grid(n):
    return np.arange(n * 3, dtype=float).reshape(n, 3)
frame = rows(6)
arr = grid(6)
np.multiply(arr[:2, 1], 1000, out=arr[:2, 1])
np.copyto(arr[:, 2], -1.0, where=arr[:, 2] > 10)
np.put(arr, [0], 7.0)
column = frame["a"].to_numpy()
column[:2] = 500.0
view = arr[3:, 0]
view *= 10
frame.update(pd.DataFrame({"b": [9.0, 9.0]}))
holder = Holder(frame)
holder.table.loc[5, "a"] = -5.0
summary = np.mean(arr) + len(frame) + frame.describe().shape[0] + np.percentile(arr, 99)
print(arr.shape, frame.shape)
"""

# Line -> (variable, what its state holds after the statement).
REACHED_AFTER = {
    10: ("frame", lambda v: v["a"].tolist() == [0, 1, 2, 3, 4, 5] and v["b"].tolist() == [1.0] * 6),
    11: ("arr", lambda v: v[:, 1].tolist() == [1, 4, 7, 10, 13, 16]),
    12: ("arr", lambda v: v[:2, 1].tolist() == [1000, 4000] and v[4, 2] == 14),
    13: ("arr", lambda v: v[:4, 2].tolist() == [2, 5, 8, -1] and v[0, 0] == 0),
    14: ("arr", lambda v: v[0, 0] == 7.0 and v[3, 0] == 9),
    16: ("frame", lambda v: v["a"].tolist() == [500, 500, 2, 3, 4, 5] and v["b"].tolist() == [1.0] * 6),
    18: ("arr", lambda v: v[3:, 0].tolist() == [90, 120, 150]),
    19: ("frame", lambda v: v["b"].tolist() == [9, 9, 1, 1, 1, 1] and v.loc[5, "a"] == 5),
    21: ("frame", lambda v: v.loc[5, "a"] == -5.0),
}


@pytest.mark.parametrize("scanner", ["monitoring", "profile hook"])
def test_changes_by_calls_views_and_holders_are_states_at_their_lines(scanner, caplog):
    caplog.set_level(logging.WARNING)
    result = scanned(scanner, REACHED)
    # Calls that only read (numpy's reductions, builtins, pandas' summaries) make no state.
    assert_each_state_holds_its_value(result, REACHED_AFTER, caplog)
    # The view's own change is a state of the view too, on both scanners: the profile hook sees the view
    # first at its next call, after the change, and reads its earlier values out of the copy of the array
    # it views, taken before the statements that ran without an event.
    assert sorted(named_states(result, "view")) == [17, 18]
    assert [state.value.tolist() for state in result.get_dataframes() if "view" in state.names
            and state.line_no == 17] == [[9.0, 12.0, 15.0]]


# Arrays written without a call, through an object holding them: one the script's class made (its call
# returns what `__init__` made), one a library's function returned; after a call handed the array to a
# library, which may have written it too (the write after it, with no event between, is the change).
HELD = """\
import argparse
import copy
import numpy as np
import pandas as pd
class Batch:
    def __init__(self, values):
        self.values = values
arr = pd.DataFrame({"a": np.arange(6.0), "b": np.ones(6)}).to_numpy()
batch = Batch(arr)
batch.values[:2, 0] *= 1000
holder = copy.copy(argparse.Namespace(values=arr))
holder.values[4:, 0] *= -1
for k in range(2):
    kept = copy.copy(argparse.Namespace(values=arr))
    kept.values[k, 1] = 7.0
summary = float(arr.sum())
"""

HELD_AFTER = {
    8: ("arr", lambda v: v[:, 0].tolist() == [0, 1, 2, 3, 4, 5] and v[:, 1].tolist() == [1.0] * 6),
    10: ("arr", lambda v: v[:, 0].tolist() == [0, 1000, 2, 3, 4, 5]),
    12: ("arr", lambda v: v[:, 0].tolist() == [0, 1000, 2, 3, -4, -5] and v[:, 1].tolist() == [1.0] * 6),
    15: ("arr", lambda v: v[:, 1].tolist() == [7.0, 7.0, 1, 1, 1, 1]),
}


@pytest.mark.parametrize("scanner", ["monitoring", "profile hook"])
def test_writes_through_holders_made_by_a_class_or_a_library_are_states_at_their_lines(scanner, caplog):
    # Before, the profile hook recorded no state at line 10 (the state before held its values) and placed
    # the changes of lines 12 and 15 at the lines before them, which handed the array to a library.
    caplog.set_level(logging.WARNING)
    assert_each_state_holds_its_value(scanned(scanner, HELD), HELD_AFTER, caplog)


THROUGH_CALLS = """\
import numpy as np
import pandas as pd
def rows(n):
    return pd.DataFrame({"a": np.arange(n, dtype=float), "b": np.ones(n)})
def grid(n):
    return np.arange(n * 3, dtype=float).reshape(n, 3)
frame = rows(6)
arr = grid(6)
frame.to_numpy()[0, 0] = 500.0
arr.reshape(-1)[:2] = -1.0
frame.apply(lambda column: column.clip(upper=4.0, inplace=True))
any(row.fill(3.0) for row in arr[4:])
summary = len(frame) + arr.shape[0]
"""

THROUGH_CALLS_AFTER = {
    7: ("frame", lambda v: v["a"].tolist() == [0, 1, 2, 3, 4, 5] and v["b"].tolist() == [1.0] * 6),
    8: ("arr", lambda v: v.ravel().tolist() == list(range(18))),
    9: ("frame", lambda v: v["a"].tolist() == [500, 1, 2, 3, 4, 5]),
    10: ("arr", lambda v: v[0].tolist() == [-1, -1, 2] and v[4:].ravel().tolist() == list(range(12, 18))),
    11: ("frame", lambda v: v["a"].tolist() == [4, 1, 2, 3, 4, 4] and v["b"].tolist() == [1.0] * 6),
    12: ("arr", lambda v: v[4:].ravel().tolist() == [3.0] * 6 and v[0].tolist() == [-1, -1, 2]),
}


@pytest.mark.parametrize("scanner", ["monitoring", "profile hook"])
def test_writes_into_what_calls_make_lambdas_and_comprehension_members_are_states_at_their_lines(scanner, caplog):
    # Before, none of these was a state and the state before each held the values after it.
    caplog.set_level(logging.WARNING)
    assert_each_state_holds_its_value(scanned(scanner, THROUGH_CALLS), THROUGH_CALLS_AFTER, caplog)


@pytest.mark.parametrize("scanner", ["monitoring", "profile hook"])
def test_a_loop_changing_an_array_is_a_state_at_its_statement_after_its_last_turn(scanner):
    # The profile hook sees no event inside these loops: it copies at the call before each loop.
    code = ("import numpy as np\n"
            "def grid(n):\n"
            "    return np.arange(n * 3, dtype=float).reshape(n, 3)\n"
            "arr = grid(4)\n"
            "for row in arr[:2]:\n"
            "    row.fill(7.0)\n"
            "other = grid(4)\n"
            "for k in range(2):\n"
            "    other[k] *= 10\n"
            "rows = grid(2)\n"
            "for row in rows:\n"
            "    row += 100\n"
            "total = arr.sum() + other.sum() + rows.sum()\n")
    result = scanned(scanner, code)
    for name, made, changed, before, after in (
            ("arr", 4, 6, list(range(6)), [7.0] * 6), ("other", 7, 9, list(range(6)), [0, 10, 20, 30, 40, 50]),
            ("rows", 10, 12, list(range(6)), list(range(100, 106)))):
        states = named_states(result, name)
        assert sorted(states) == [made, changed], name
        assert states[made].value[:2].ravel().tolist() == before, name
        assert states[changed].value[:2].ravel().tolist() == after and states[changed].parent == {states[made]}
        assert states[changed].value[2:].ravel().tolist() == list(range(6, 6 + states[changed].value[2:].size))


@pytest.mark.parametrize("scanner", ["monitoring", "profile hook"])
def test_a_call_that_leaves_the_content_as_it_was_gives_its_copy_back(scanner):
    code = ("import numpy as np\n"
            "def grid(n):\n"
            "    return np.arange(n * 3, dtype=float).reshape(n, 3)\n"
            "arr = grid(4)\n"
            "np.multiply(arr, 1, out=arr)\n"
            "np.copyto(arr, arr)\n"
            "np.add(arr, 0.0, out=arr)\n")
    budget = SnapshotBudget(limit=10_000)
    result = scanned(scanner, code, budget)
    assert sorted(named_states(result, "arr")) == [4]
    assert budget.left == budget.limit


def _reached(statement):
    copy_module = importlib.import_module("copy")  # a library the statements call

    arr = np.zeros((4, 3))
    other = np.ones(3)
    frame = pd.DataFrame({"x": [1.0, 2.0]})
    rng = np.random.default_rng(0)

    class Holder:
        def __init__(self, table):
            self.table = table

    holder = Holder(frame)
    parts, tables, seen, queue, mine = _containers_of(arr, frame)

    def helper(values):
        return values

    names = {id(value): name for name, value in locals().items()}
    found = reached_values(sys._getframe(), astroid.parse(statement).body[0],
                           is_user_code=lambda code: code.co_filename == __file__,
                           wanted=lambda value: isinstance(value, (np.ndarray, pd.DataFrame)))
    return sorted(names[id(value)] for value in found)


@pytest.mark.parametrize("statement, reached", [
    ("np.multiply(arr[:2], 2, out=arr[:2])", ["arr"]),
    ("np.add(arr, other, arr)", ["arr"]),
    ("total = np.multiply(arr, 2) + np.mean(arr)", []),
    ("np.copyto(arr, other)", ["arr"]),
    ("np.put(arr, [0], 1.0)", ["arr"]),
    ("rng.shuffle(arr)", ["arr"]),
    ("arr.sort(axis=0)", ["arr"]),
    ("arr.sum(axis=0)", []),
    ("frame.update(frame * 2)", ["frame"]),
    ("described = frame.describe()", []),
    ("print(arr, frame.shape, len(frame))", []),
    # The user's own function records its changes at its own lines.
    ("helper(arr)", []),
    # Any other library may write into what it is handed.
    ("copy_module.copy(arr)", ["arr"]),
    ("copied = copy_module.copy(frame).describe()", ["frame"]),
    ("holder.table.loc[0, 'x'] = 5.0", ["frame"]),
    ("holder.table['x'] *= 2", ["frame"]),
    # A write into what a call made of a value, which may view it.
    ("frame.to_numpy()[0, 0] = 5.0", ["frame"]),
    ("np.asarray(arr).reshape(-1)[:2] += 1", ["arr"]),
    ("arr.ravel().sort()", ["arr"]),
    ("np.multiply(other, 2, out=arr.reshape(-1, 3))", ["arr"]),
    ("total = frame.to_numpy().sum() + arr.ravel().max()", []),
    # A lambda handed to a call writes into what the call gives it only by a writing call of its own.
    ("frame.apply(lambda column: column.clip(0, 1, inplace=True))", ["frame"]),
    ("scaled = frame.apply(lambda column: column * 2)", []),
    # A comprehension's members are taken from what it iterates.
    ("any(row.fill(0) for row in arr[1:])", ["arr"]),
    ("[column.fillna(0, inplace=True) for column in (frame['x'], other)]", ["frame", "other"]),
    ("sums = [row.sum() for row in arr]", []),
])
def test_the_values_a_statement_may_change_through_calls_and_holders(statement, reached):
    assert _reached(statement) == reached


def _mixed_frame():
    return pd.DataFrame({
        "f": [1.0, np.nan, -0.0], "i": pd.array([1, None, 3], dtype="Int64"), "t": ["a", None, "c"],
        "d": pd.to_datetime(["2024-01-01", None, "2024-03-01"]), "s": pd.array(["x", "y", None], dtype="string"),
        "o": [1, "two", pd.NA], "params": [{"C": 1.0}, {"C": 10.0}, [1, 2]],
    }, index=[10, 20, 30])


@pytest.mark.parametrize("change", [
    lambda frame: frame.__setitem__("f", [1.0, 2.0, -0.0]),
    lambda frame: frame.loc.__setitem__((20, "i"), 7),
    lambda frame: frame.loc.__setitem__((30, "t"), "C"),
    lambda frame: frame.loc.__setitem__((10, "d"), pd.Timestamp("2020-01-01")),
    lambda frame: frame.loc.__setitem__((30, "s"), "z"),
    lambda frame: frame.rename(columns={"o": "p"}, inplace=True),
    lambda frame: setattr(frame, "index", [1, 2, 3]),
    lambda frame: frame.loc.__setitem__((10, "params"), [{"C": 2.0}]),
])
def test_the_content_digest_tells_a_copy_from_a_change(change):
    frame = _mixed_frame()
    copied = frame.copy(deep=True)
    assert content_digest(copied) == content_digest(frame)
    change(frame)
    assert content_digest(copied) != content_digest(frame)


def test_the_content_digest_of_arrays_and_series():
    values = np.array([[1.0, np.nan], [0.0, 3.0]])
    assert content_digest(values.copy()) == content_digest(values)
    assert content_digest(values.T.copy()) == content_digest(values.T)
    changed = values.copy()
    changed[1, 0] = -0.0
    assert content_digest(changed) != content_digest(values)
    texts = np.array(["a", None, 3], dtype=object)
    assert content_digest(texts.copy()) == content_digest(texts)
    series = pd.Series([1, None, 2], dtype="Int64", name="n")
    assert content_digest(series.copy()) == content_digest(series)
    assert content_digest(series.rename("m")) != content_digest(series)


# ---------------------------------------------------------------- the first change after a table is made


@pytest.mark.parametrize("made", [
    'frame = pd.DataFrame({"a": np.ones(1000), "b": np.zeros(1000)})',
    'frame = pd.DataFrame([[1.0, 0.0]] * 1000, columns=["a", "b"])',
    "frame = make()",
])
@pytest.mark.parametrize("change", [
    'frame["a"] *= 2.0',
    'frame.loc[:, "a"] *= 2.0',
    'frame["a"] = frame["a"] * 2.0',
    'total = frame.sum()\nframe["a"] *= 2.0',
])
def test_the_first_change_after_a_table_is_made_is_a_state_on_both_scanners(made, change):
    code = ("import numpy as np\n"
            "import pandas as pd\n"
            "def make():\n"
            "    return pd.DataFrame({'a': np.ones(1000), 'b': np.zeros(1000)})\n"
            f"{made}\n{change}\n"
            "final = frame['a'].sum()\n")
    changed_line = 5 + change.count("\n") + 1
    seen = {}
    for scanner in ("monitoring", "profile hook"):
        states = named_states(scanned(scanner, code), "frame")
        seen[scanner] = {line: state.value["a"].tolist()[:2] for line, state in states.items()}
        assert sorted(states) == [5, changed_line], scanner
        assert states[changed_line].parent == {states[5]}
    assert seen["monitoring"] == seen["profile hook"] == {5: [1.0, 1.0], changed_line: [2.0, 2.0]}


# ---------------------------------------------------------------- spare copies


def _numeric_frame():
    return pd.DataFrame({"a": np.arange(6.0), "b": np.arange(6), "c": np.ones(6)}, index=list("uvwxyz"))


def _set_column(frame):
    frame["a"] = frame["a"] * 2


def _new_index(frame):
    frame.index = range(10, 16)


def _name_index(frame):
    frame.index.name = "row"


def _name_columns(frame):
    frame.columns.name = "field"


def _add_row(frame):
    frame.loc["q"] = 1


def _new_dtype(frame):
    frame["b"] = frame["b"].astype(float)


def _set_attrs(frame):
    frame.attrs["source"] = ["kept"]


def _refuse_duplicates(frame):
    frame.flags.allows_duplicate_labels = False


def _write_cells(value):
    if isinstance(value, pd.DataFrame):
        value.iloc[1, 0] = 99 if value.dtypes.iloc[0].kind in "iuf" else value.iloc[2, 0]
    elif isinstance(value, pd.Series):
        value.iloc[1] = value.iloc[2]
    else:
        value[1] = value[2]


# (value, what happens to it between the two copies, whether the spare can take the second copy)
SPARES = {
    "a numeric frame written in place": (_numeric_frame, _write_cells, True),
    "a frame whose attributes are set": (_numeric_frame, _set_attrs, True),
    "a frame that refuses duplicate labels": (_numeric_frame, _refuse_duplicates, True),
    "a frame with a column set anew": (_numeric_frame, _set_column, False),
    "a frame given a new index": (_numeric_frame, _new_index, False),
    "a frame whose index is named in place": (_numeric_frame, _name_index, False),
    "a frame whose column labels are named in place": (_numeric_frame, _name_columns, False),
    "a frame given a row": (_numeric_frame, _add_row, False),
    "a frame whose column changes dtype": (_numeric_frame, _new_dtype, False),
    "the table of every column kind": (lambda: column_kinds.kinds_table(rows=12), _write_cells, False),
    "a named float series": (lambda: pd.Series(np.arange(5.0), name="s"), _write_cells, True),
    "a nullable series": (lambda: pd.Series(pd.array([1, None, 3], dtype="Int64"), name="n"), _write_cells, False),
    "a text series": (lambda: pd.Series(["a", None, "c"], name="t"), _write_cells, True),
    "a Fortran-ordered array": (lambda: np.asfortranarray(np.arange(12.0).reshape(4, 3)), _write_cells, True),
    "a view of an array": (lambda: np.arange(20.0)[::2], _write_cells, True),
    "a masked array": (lambda: np.ma.masked_array(np.arange(4.0), mask=[0, 1, 0, 0]), _write_cells, False),
}


def _same_copy(copy, value):
    fresh = value.copy(deep=True) if isinstance(value, (pd.DataFrame, pd.Series)) else value.copy()
    assert type(copy) is type(fresh)
    if isinstance(value, pd.DataFrame):
        pd.testing.assert_frame_equal(copy, fresh, check_exact=True, check_flags=True)
        assert copy.attrs == fresh.attrs and copy.index.names == fresh.index.names
        assert copy.columns.names == fresh.columns.names and copy.attrs is not value.attrs
    elif isinstance(value, pd.Series):
        pd.testing.assert_series_equal(copy, fresh, check_exact=True, check_flags=True)
    elif isinstance(value, np.ma.MaskedArray):
        assert np.ma.allequal(copy, fresh) and (copy.mask == fresh.mask).all()
    else:
        assert copy.dtype == fresh.dtype and np.array_equal(copy, fresh, equal_nan=True)


@pytest.mark.parametrize("case", SPARES)
def test_a_spare_copy_takes_the_next_copy_as_a_new_one_would_be(case):
    make, change, refilled = SPARES[case]
    budget = SnapshotBudget(limit=10**8)
    value = make()
    first = budget.take(value)
    _write_cells(value)
    change(value)
    budget.keep_spare(value, first)
    second = budget.take(value)
    assert (second is first) is refilled
    _same_copy(second, value)
    # A copy owns its memory: the value's next write leaves it as taken.
    taken = second.copy() if isinstance(second, (pd.DataFrame, pd.Series)) else np.array(second)
    _write_cells(value)
    if isinstance(value, pd.DataFrame):
        pd.testing.assert_frame_equal(second, taken)
    elif isinstance(value, pd.Series):
        pd.testing.assert_series_equal(second, taken)
    else:
        assert np.array_equal(second, taken, equal_nan=True)


def test_a_copy_something_else_holds_is_kept_as_no_spare():
    budget = SnapshotBudget(limit=10**6)
    value = np.arange(10.0)
    copy = budget.take(value)
    held_too = [copy]
    budget.keep_spare(value, copy)
    assert budget.take(value) is not copy
    del held_too
    # One a state of the store holds, or one this budget did not make.
    budget.keep_spare(value, copy, held={id(copy)})
    budget.keep_spare(value, value.copy())
    assert budget.take(value) is not copy
    budget.keep_spare(value, copy)
    assert budget.take(value) is copy


def test_spares_count_until_they_go_and_go_before_a_copy_is_refused():
    value = np.zeros(100)
    budget = SnapshotBudget(limit=int(value.nbytes * 2.5))
    copy = budget.take(value)
    budget.keep_spare(value, copy)
    del copy
    gc.collect()
    assert budget.left == budget.limit - value.nbytes
    # Twice the size does not fit beside the spare: the spare goes, and the copy is taken.
    wide = np.zeros(200)
    held = budget.take(wide)
    assert held is not None and budget.left == budget.limit - wide.nbytes
    assert budget.take(value) is None
    budget = SnapshotBudget(limit=10**6)
    budget.keep_spare(value, budget.take(value))
    budget.drop_spares()
    gc.collect()
    assert budget.left == budget.limit


# Two statements changing tables, arrays and series in turn, a row at a time; a layout change in the loop
# (a column set, an index named) and a table with a nullable column, which each take new copies.
ALTERNATING_KINDS = """
import numpy as np
import pandas as pd
rows = pd.DataFrame({"a": np.arange(30.0), "b": np.zeros(30, dtype=int)})
mixed = pd.DataFrame({"a": np.arange(30.0), "n": pd.array(range(30), dtype="Int64")})
arr = np.zeros((30, 2))
ser = pd.Series(np.arange(30.0), name="s")
for k in range(30):
    if k % 3:
        rows.at[k, "a"] = -1.0
        mixed.at[k, "n"] = 7
        arr[k, 0] = 1.0
        ser.iat[k] = 2.0
    else:
        rows.at[k, "b"] = 5
        mixed.at[k, "a"] = 0.5
        arr[k, 1] = 3.0
        ser.iat[k] = -2.0
    if k == 12:
        rows["c"] = rows["a"] * 2
        rows.index.name = "row"
total = rows["a"].sum() + arr.sum() + ser.sum() + mixed["a"].sum()
"""


# A helper's write and the caller's in turn: two states (the helper's and the caller's) hold the table the
# caller's statement takes back.
HELPER_AND_CALLER = """
import numpy as np
import pandas as pd
def mark(table, k, flag):
    table.at[k, "flag"] = flag
    return table
rows = pd.DataFrame({"a": np.arange(20.0), "flag": np.zeros(20, dtype=int)})
for k in range(20):
    if k % 2:
        rows.at[k, "flag"] = 1
    else:
        rows = mark(rows, k, 2)
total = rows["flag"].sum()
"""

# Several values received by one statement: the parts of one returned split, the values of two calls of one
# statement, those a library function hands out one call at a time (`map`) and a comprehension's, once and
# again in a loop; a model fitted on the split predicting its test part, whose labels are looked for among the
# split's states while the scan runs.
SPLIT_PARTS = """
import numpy as np
import pandas as pd
from sklearn.linear_model import LinearRegression
from sklearn.model_selection import train_test_split
rng = np.random.default_rng(4)
frame = pd.DataFrame({"a": rng.normal(size=60), "b": rng.normal(size=60)})
target = frame["a"] * 2 + rng.normal(size=60)
X_train, X_test, y_train, y_test = train_test_split(frame, target, test_size=0.25, random_state=0)
head, tail = frame.head(30), frame.tail(30)
low, high = map(pd.DataFrame.abs, (X_test, X_train))
parts = [part * 2 for part in (head, tail)]
model = LinearRegression().fit(X_train, y_train)
predicted = model.predict(X_test)
for k in range(3):
    part_a, part_b = train_test_split(frame, random_state=k)
    left, right = part_a.head(5), part_b.tail(5)
    total = float(part_a["a"].sum() + part_b["a"].sum())
"""


def _model_links(result):
    """Each model's training and validation links, by the keys of the states they point to."""
    def keys(states):
        return [None if state is None else (state.line_no, tuple(sorted(state.names))) for state in states]

    return [(model.line_no, keys([model.training_dataset, model.training_labels]), keys(model.validation_dataset),
             keys(model.validation_labels)) for model in result.get_models()]


def _scan_of(scanner, text, scan_globals, releases=True):
    """(records, store indexes, bytes of copies held) of a scan; without ``releases``, the records without
    their values and releases, and no bytes: which of a helper's earlier arguments let their values go
    differs from run to run on the monitoring scanner."""
    monitoring = shared_scanner()
    if scanner == "monitoring":
        tracer = MonitoringScannerImplementation(skip_module_paths=monitoring.MODULE_PATHS_TO_SKIP,
                                                 user_code_cache=dict(monitoring.user_code_cache))
    else:
        tracer = ProfilerScannerImplementation(skip_module_paths=monitoring.MODULE_PATHS_TO_SKIP,
                                               user_code_cache=dict(monitoring.user_code_cache))
    outcome = (*scan_outcome(tracer, text, scan_globals), _model_links(tracer.scan_results))
    result = tracer.scan_results
    order = {id(state): place for place, state in enumerate(result.values)}
    # The store's indexes: each object's states, and the state each one's own look-up finds.
    indexes = (sorted([order[id(state)] for state in states] for states in result._states_by_object_id.values()),
               [order.get(id(result.get_best_state_by_id_and_func_stack(id(state.value), state.func_stack)))
                for state in result.values])
    # Copies left in reference cycles count until a collection frees them.
    gc.collect()
    if not releases:
        records, *rest = outcome
        return ([(entry[0], *entry[5:]) for entry in records], *rest), indexes
    return outcome, indexes, tracer.snapshots.held


@pytest.mark.parametrize("scanner", ["monitoring", "profile hook"])
@pytest.mark.parametrize("script", ["alternating writes", "alternating kinds", "helper and caller", "in place",
                                    "orders_flag_loop", "split parts", "sales_scaled_column",
                                    "shop_prices_loc_in_cents", "visits_sentinel_in_place",
                                    "cancer_arrays_texture_unit"])
def test_spares_and_one_hand_over_record_as_new_copies_and_two_steps(tmp_path, monkeypatch, scanner, script):
    monkeypatch.chdir(tmp_path)
    texts = {"alternating writes": ALTERNATING_WRITES, "alternating kinds": ALTERNATING_KINDS,
             "helper and caller": HELPER_AND_CALLER, "in place": SCRIPT, "split parts": SPLIT_PARTS}
    if script in texts:
        text, scan_globals = texts[script], {"__name__": "__main__", "__file__": "turns.py"}
    else:
        text, scan_globals, _values = script_scan(script)
    refills = []

    def refill(copy, value):
        refills.append(refill_as_it_is(copy, value))
        return refills[-1]

    refill_as_it_is = in_place._refill
    monkeypatch.setattr(in_place, "_refill", refill)
    releases = script != "helper and caller"
    quick = _scan_of(scanner, text, scan_globals, releases)
    monkeypatch.setattr(SnapshotBudget, "keep_spares", False)
    monkeypatch.setattr(CodeScannerResult, "hand_over_at_once", False)
    monkeypatch.setattr(CodeScannerResult, "rekey_one_link", False)
    monkeypatch.setattr(CodeScannerResult, "leave_nameless_runs", False)
    monkeypatch.setattr(scan_results_module, "map_stacks_by_node", False)
    assert quick == _scan_of(scanner, text, scan_globals, releases)
    if script in ("alternating kinds", "orders_flag_loop"):
        assert any(refills)
    if script == "alternating kinds":
        assert not all(refills)


class _OwnList(list):
    pass


def _containers_of(arr, frame):
    """Plain containers holding the frame's values (a list of the parts a loop kept), and a list of the
    user's own class."""
    return [arr, frame], {"a": frame}, {1, 2}, collections.deque([arr]), _OwnList([arr])


def _reaches_nothing(statement):
    # The frame of `_reached`: the same values under the same names.
    copy_module = importlib.import_module("copy")  # noqa: F841 - a library the statements call
    arr = np.zeros((4, 3))
    other = np.ones(3)  # noqa: F841
    frame = pd.DataFrame({"x": [1.0, 2.0]})
    rng = np.random.default_rng(0)  # noqa: F841
    view = arr[1:]  # noqa: F841

    class Holder:
        def __init__(self, table):
            self.table = table

    holder = Holder(frame)  # noqa: F841
    parts, tables, seen, queue, mine = _containers_of(arr, frame)  # noqa: F841

    def helper(values, *rest):
        return values

    node = astroid.parse(statement).body[0]
    user_code = lambda code: code.co_filename == __file__  # noqa: E731
    return [reached_objects.reaches_nothing(sys._getframe(), node, changed_in_place, user_code, aliases=aliases)
            for aliases in (True, False)]


# A statement the quick check says reaches nothing, the whole way finds nothing for; the forms it settles at
# once (a write through the target's own chain, a call of the user's own function), and every other form it
# leaves to the whole way.
@pytest.mark.parametrize("statement, nothing", [
    ("frame.at[0, 'x'] = 5.0", True),
    ("frame.loc[0, 'x'] *= 2", True),
    ("arr[0, 1] = 3.0", True),
    ("helper(arr)", True),
    ("helper(frame, arr[:2], other)", True),
    ("helper(holder.table)", True),
    ("out = helper(frame)", True),
    ("view[0] = 1.0", False),
    ("holder.table.loc[0, 'x'] = 5.0", False),
    ("copy_module.copy(arr)", False),
    ("np.put(arr, [0], 1.0)", False),
    ("print(arr, frame.shape, len(frame))", False),
    ("frame.apply(lambda column: column.clip(0, 1, inplace=True))", False),
    ("any(helper(row) for row in arr[1:])", False),
    ("frame.to_numpy()[0, 0] = 5.0", False),
    # A plain container's own method storing, taking or reading members changes the container alone.
    ("parts.append(arr)", True),
    ("parts.insert(0, frame)", True),
    ("last = parts.pop()", True),
    ("tables.setdefault('b', frame)", True),
    ("got = tables.get('a')", True),
    ("seen.add(3)", True),
    ("queue.appendleft(other)", True),
    ("parts.extend(arr)", False),
    ("parts.sort(key=helper)", False),
    ("mine.append(frame)", False),
])
def test_a_statement_found_to_reach_nothing_at_once_reaches_nothing_the_whole_way(statement, nothing):
    assert _reaches_nothing(statement) == [nothing, nothing]
    if nothing:
        assert _reached(statement) == []


HELPER_PER_ROW = """\
import numpy as np
import pandas as pd
rows = pd.DataFrame({"v": np.arange(60, dtype=float) - 30, "flag": np.zeros(60, dtype=int)})
view = rows["v"].to_numpy()
def mark(frame, i):
    if frame.at[i, "v"] > 0:
        frame.at[i, "flag"] = 1
    else:
        frame.at[i, "flag"] = -1
def scale(values):
    values *= 2
for i in range(len(rows)):
    mark(rows, i)
scale(view)
done = [mark(rows, i) for i in range(5)]
part = view[:4]
part[0] = 99.0
total = int(rows["flag"].sum())
"""


@pytest.mark.parametrize("scanner", ["monitoring", "profile hook"])
@pytest.mark.parametrize("script", ["in place", "reached", "held", "through calls", "helper per row",
                                    "helper and caller", "orders_flag_loop", "shop_prices_loc_in_cents"])
def test_the_quick_statement_steps_record_as_the_whole_copy_steps(tmp_path, monkeypatch, scanner, script):
    monkeypatch.chdir(tmp_path)
    texts = {"in place": SCRIPT, "reached": REACHED, "held": HELD, "through calls": THROUGH_CALLS,
             "helper per row": HELPER_PER_ROW, "helper and caller": HELPER_AND_CALLER}
    if script in texts:
        text, scan_globals = texts[script], {"__name__": "__main__", "__file__": "quick.py"}
    else:
        text, scan_globals, _values = script_scan(script)
    base = shared_scanner()
    if scanner == "monitoring":
        tracer = MonitoringScannerImplementation(skip_module_paths=base.MODULE_PATHS_TO_SKIP,
                                                 user_code_cache=dict(base.user_code_cache))
    else:
        tracer = ProfilerScannerImplementation(skip_module_paths=base.MODULE_PATHS_TO_SKIP,
                                               user_code_cache=dict(base.user_code_cache))
        # The native steps answer some events the Python steps would take: both ways take them alike.
        tracer.native_profile_steps = False
    quick = scan_outcome(tracer, text, scan_globals)
    tracer.quick_statement_steps = False
    assert quick == scan_outcome(tracer, text, scan_globals)
    assert quick[0], "the script records states"
