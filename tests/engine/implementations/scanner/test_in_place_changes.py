"""Statements that change a recorded table or array in place are states at their lines, on both scanners:
each holds the value after its statement, its parent the value before."""

import gc
import logging

import numpy as np
import pandas as pd
import pytest
import astroid
from support.code_scanner import shared_scanner

from vexo_lanthor.engine.implementations.scanner.helpers.in_place import (
    SnapshotBudget,
    changed_in_place,
    statements_ahead,
)
from vexo_lanthor.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation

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
    scan_globals = {"__name__": "__main__", "__file__": "in_place.py"}
    if scanner == "monitoring":
        tracer = shared_scanner().tracer_scanner
        if budget is None:
            return shared_scanner().scan_code(code, scan_globals=scan_globals)
        tracer.snapshots = SnapshotBudget(budget)
        try:
            return shared_scanner().scan_code(code, scan_globals=scan_globals)
        finally:
            tracer.snapshots = SnapshotBudget()
    monitoring = shared_scanner()
    profiler = ProfilerScannerImplementation(skip_module_paths=monitoring.MODULE_PATHS_TO_SKIP,
                                             user_code_cache=dict(monitoring.user_code_cache))
    if budget is not None:
        profiler.snapshots = SnapshotBudget(budget)
    return profiler.scan(code + "pass\n", scan_globals=scan_globals)


def named_states(result, name):
    return {state.line_no: state for state in result.get_dataframes() if name in state.names}


@pytest.mark.parametrize("scanner", ["monitoring", "profile hook"])
def test_each_change_in_place_is_a_state_holding_the_value_after_it(scanner, caplog):
    caplog.set_level(logging.WARNING)
    result = scanned(scanner)
    assert result.scan_errors is None
    assert not [record for record in caplog.records if "Scanner fault" in record.getMessage()]
    for variable in ("frame", "arr"):
        states = named_states(result, variable)
        lines = sorted(line for line, (name, _check) in AFTER.items() if name == variable)
        assert sorted(states) == lines, variable
        for before, after in zip(lines, lines[1:]):
            # Each change is a child of the state before it, and the two hold different objects.
            assert states[after].parent == {states[before]}, (variable, after)
            assert states[before] in states[after].parent and states[after] in states[before].children
            assert states[after].value is not states[before].value
        for line in lines:
            assert AFTER[line][1](states[line].value), (variable, line)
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
