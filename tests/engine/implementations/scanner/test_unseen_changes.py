"""One guard for every change the scan does not see, on both scanners: a write of any form through any
holder of a recorded table leaves a state at its line (the forms the scanners place) or marks the state
before it as changed after its line; no state of an earlier line holds the values the write gave."""

import itertools

import numpy as np
import pandas as pd
import pytest
from support.code_scanner import SCANNERS, scan_with

from vexo_lanthor.engine.implementations.scanner.helpers.value_release import CHANGED_AFTER_LINE, changed_after_line
from vexo_lanthor.engine.implementations.scanner.scan_results import CodeScannerResult
from vexo_lanthor.engine.entities.scanner.datastate_factory import DataStateFactory

# The split every case starts from: every value of its tables lies in [0, 39]; every write plants values
# outside that range, so a state holding one holds a value its line never had.
PROLOGUE = """\
import numpy as np
import pandas as pd
class Box:
    pass
def split(frame):
    return frame.iloc[:20].copy(), frame.iloc[20:].copy()
df = pd.DataFrame({"price": np.arange(40.0), "size": np.arange(40.0) % 7})
X_train, X_test = split(df)
"""
SPLIT_LINE = PROLOGUE.count("\n")
LOW, HIGH = 0.0, 39.0
# Where the split is made: at module level, or inside a loop (a fold loop: the write comes after its last
# run, whose state must keep that run's digest and be checked as any other).
PLACES = {
    "module level": PROLOGUE,
    "a loop": PROLOGUE.replace("X_train, X_test = split(df)\n",
                               "for fold in range(3):\n    X_train, X_test = split(df)\n"),
}
assert PLACES["a loop"] != PROLOGUE

# Holder -> (the lines that make it, the expression that reaches the table or array, its kind).
HOLDERS = {
    "the name": ("", "X_test", "frame"),
    "an alias": ("alias = X_test\n", "alias", "frame"),
    "a view": ("view = X_test.to_numpy()\n", "view", "array"),
    "a view of a view": ("view = X_test.to_numpy()\nsub = view[:, :]\n", "sub", "array"),
    "a dict item": ('frames = {"train": X_train, "test": X_test}\n', 'frames["test"]', "frame"),
    "a list item": ("splits = [X_train, X_test]\n", "splits[1]", "frame"),
    "a tuple item": ("pair = (X_train, X_test)\n", "pair[1]", "frame"),
    "an attribute": ("box = Box()\nbox.frame = X_test\n", "box.frame", "frame"),
    "getattr": ("box = Box()\nbox.frame = X_test\n", 'getattr(box, "frame")', "frame"),
    "a dict's get": ('frames = {"train": X_train, "test": X_test}\n', 'frames.get("test")', "frame"),
    "a function's return": ("get = lambda: X_test\n", "get()", "frame"),
    "a strided view": ("view = X_test.to_numpy()\nsub = view[::2]\n", "sub", "array"),
    "a one-column view": ("view = X_test.to_numpy()\ncol = view[:, 1:]\n", "col", "array"),
    "a holder of a view": ('view = X_test.to_numpy()\nholder = {"p": view[:10]}\n', 'holder["p"]', "array"),
    "a comprehension element": ("view = X_test.to_numpy()\nrows = [view[i:i + 1] for i in range(6)]\n", "r",
                                "rows"),
}

# Write form -> (its statement on a table, its statement on an array); ``{E}`` is the holder's expression.
WRITES = {
    "augmented assignment": ('{E}["price"] *= 1000', "{E}[:1, 0] *= 1000"),
    ".loc block": ('{E}.loc[{E}.index[:6], "price"] *= 1000', "{E}[:1, 0] = {E}[:1, 0] * 1000"),
    ".iloc block": ("{E}.iloc[:6, 0] = 1000.0", "{E}[:1] = 1000.0"),
    ".at cell": ('{E}.at[{E}.index[0], "price"] = 1000.0', "{E}[0, 0] = 1000.0"),
    "out=": ("np.multiply({E}.values[:6, 0], 1000, out={E}.values[:6, 0])",
             "np.multiply({E}[:1, 0], 1000, out={E}[:1, 0])"),
    "ufunc .at": ("np.add.at({E}.values, (np.arange(6), 0), 1000.0)", "np.add.at({E}, (np.arange(1), 0), 1000.0)"),
    "copyto": ("np.copyto({E}.values, 1000.0, where={E}.values >= 0)", "np.copyto({E}, 1000.0, where={E} >= 0)"),
    "update": ('{E}.update(pd.DataFrame({{"price": [1000.0] * 6}}, index={E}.index[:6]))', "np.put({E}, [0], 1000.0)"),
    "in-place method": ("{E}.clip(lower=100.0, inplace=True)", "{E}.fill(-7.0)"),
    "memoryview": ("memoryview({E}.values)[0, 0] = 1000.0", "memoryview({E})[0, 0] = 1000.0"),
}
# Writes that are expressions: the ones a comprehension can make of its elements.
CALL_WRITES = {"out=", "ufunc .at", "copyto", "update", "in-place method"}


def _cases():
    for (write, (on_frame, on_array)), (holder, (setup, expression, kind)) in itertools.product(
            WRITES.items(), HOLDERS.items()):
        if kind == "rows":
            if write not in CALL_WRITES:
                continue
            statement = f"_ = [{on_array.format(E=expression)} for r in rows]"
        else:
            statement = (on_frame if kind == "frame" else on_array).format(E=expression)
        yield pytest.param(holder, setup, statement, id=f"{write} through {holder}")


# Holders whose chain the statement names (an attribute or item read directly or by `getattr` / `.get` with
# a constant): the write is placed at its line, not only caught by the guard.
PLACED_HOLDERS = {"the name", "an alias", "a dict item", "a list item", "a tuple item", "an attribute", "getattr",
                  "a dict's get"}


def _script(setup, statement, prologue=PROLOGUE):
    text = prologue + setup
    write_line = text.count("\n") + 1
    return text + statement + "\ntotal = float(X_test.to_numpy().sum())\n", write_line


def _numbers(value):
    if isinstance(value, pd.DataFrame):
        return value.select_dtypes("number").to_numpy(dtype=float)
    if isinstance(value, (pd.Series, np.ndarray)) and np.asarray(value).dtype.kind in "fiu":
        return np.asarray(value, dtype=float)
    return None


@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("holder, setup, statement", list(_cases()))
def test_a_write_of_any_form_through_any_holder_is_placed_or_guarded(scanner, holder, setup, statement, place):
    prologue = PLACES[place]
    split_line = prologue.count("\n")
    text, write_line = _script(setup, statement, prologue)
    scan_globals = {"__name__": "__main__", "__file__": "unseen.py"}
    result = scan_with(scanner, text, scan_globals)
    assert result.scan_errors is None, result.scan_errors
    changed = _numbers(scan_globals["X_test"])
    assert not ((changed >= LOW) & (changed <= HIGH)).all(), "the script plants a value"
    states = result.get_dataframes()
    # No state of an earlier line holds a value its line never had: the walk cannot name one for the write.
    for state in states:
        values = _numbers(state.value) if state.value_held else None
        if state.line_no < write_line and values is not None and values.size:
            assert ((values >= LOW) & (values <= HIGH)).all(), (state.line_no, sorted(state.names))
    placed = [state for state in states if state.line_no == write_line and state.value_held
              and (values := _numbers(state.value)) is not None and not ((values >= LOW) & (values <= HIGH)).all()]
    split = [state for state in states if state.line_no == split_line and "X_test" in state.names]
    guarded = [state for state in split if state.release is not None and state.release.reason == CHANGED_AFTER_LINE]
    # A state at its line, or the guard's mark on the split's state, with its sentence among the warnings.
    assert placed or guarded, [(state.line_no, sorted(state.names), state.release) for state in states]
    if holder in PLACED_HOLDERS:
        assert placed and not guarded, [(state.line_no, sorted(state.names), state.release) for state in states]
    for state in guarded:
        assert state.release.text == changed_after_line("X_test", split_line)
        assert any(warning.startswith(state.release.text) for warning in result.warnings)
        assert state not in result.candidate_test_states


@pytest.mark.parametrize("scanner", SCANNERS)
def test_a_script_that_writes_nothing_unseen_marks_nothing(scanner):
    # Recorded changes, rebinding and reading leave every state's line digest as it was.
    text = PROLOGUE + ('frames = {"test": X_test}\nX_test["price"] *= 2\nX_train = X_train.fillna(0)\n'
                       'scaled = X_test.to_numpy() / 2\nX_test.loc[X_test.index[:2], "size"] = 1.0\n'
                       'for k in range(3):\n    X_train.at[X_train.index[k], "size"] = 2.0\n'
                       'total = float(frames["test"]["price"].sum())\n')
    result = scan_with(scanner, text, {"__name__": "__main__", "__file__": "seen.py"})
    assert result.scan_errors is None
    assert not [state for state in result.values if state.release is not None
                and state.release.reason == CHANGED_AFTER_LINE]
    assert not [warning for warning in result.warnings if "did not see" in warning]


def _stored(frame, line, name):
    results = CodeScannerResult()
    state = DataStateFactory.create_datastate(line_no=line, value=frame)
    state.state_name = name
    results.add_result(state)
    results.add_state_name(state, name)
    return results, state


def test_the_guard_compares_once_per_object_and_marks_only_what_changed(monkeypatch):
    from vexo_lanthor.engine.implementations.scanner import scan_results as module

    frame = pd.DataFrame({"a": [1.0, 2.0], "b": ["x", "y"]})
    other = pd.DataFrame({"a": [5.0]})
    results, state = _stored(frame, 3, "frame")
    twin = DataStateFactory.create_datastate(line_no=4, value=frame, func_stack=("main", "helper,0"))
    twin.state_name = "table"
    results.add_result(twin)
    results.add_state_name(twin, "table")
    kept = DataStateFactory.create_datastate(line_no=5, value=other)
    results.add_result(kept)
    results.add_state_name(kept, "other")
    calls = []
    digest = module.content_digest
    monkeypatch.setattr(module, "content_digest", lambda value, objects=False: calls.append(id(value)) or digest(
        value, objects=objects))
    assert results.check_line_digests() == []
    # One digest of each object, though two states hold the first.
    assert sorted(calls) == sorted([id(frame), id(other)])
    frame.loc[1, "b"] = "z"
    calls.clear()
    assert {id(each) for each in results.check_line_digests()} == {id(state), id(twin)}
    assert sorted(calls) == sorted([id(frame), id(other)])
    # Marked: its values let go (the stand-in keeps the columns), its release and the store say so.
    assert not state.value_held and not state.release.kept and state.release.changed_unseen
    assert list(state.value.columns) == ["a", "b"] and len(state.value) == 0 and state.release.shape == (2, 2)
    assert results.changed_unseen(id(frame)) in (state, twin)
    assert kept.value_held and results.check_line_digests() == []


def test_a_copy_taken_before_a_recorded_change_shows_an_earlier_unseen_one():
    frame = pd.DataFrame({"a": [1.0, 2.0]})
    results, state = _stored(frame, 3, "frame")
    frame.iloc[0, 0] = 50.0  # unseen
    results.hold_snapshot(frame, frame.copy())
    assert state.release is not None and state.release.changed_unseen
    frame2 = pd.DataFrame({"a": [1.0, 2.0]})
    results2, state2 = _stored(frame2, 3, "frame")
    results2.hold_snapshot(frame2, frame2.copy())
    assert state2.value_held and state2.value["a"].tolist() == [1.0, 2.0]


def test_a_test_and_the_walk_say_so_instead_of_reading_later_values():
    from vexo_lanthor.engine.entities.results.rca_result import unplaceable_parents, unplaceable_reason
    from vexo_lanthor.engine.implementations.runners.vexo_test_runner import (
        ChangedAfterItsLineError,
        refuse_changed_after_line,
    )

    frame = pd.DataFrame({"price": [1.0, 2.0, 3.0]})
    results, state = _stored(frame, 6, "X_test")
    child = DataStateFactory.create_datastate(line_no=9, value=frame * 2)
    child.state_name = "scaled"
    child.parent.add(state)
    state.children.add(child)
    results.add_result(child)
    refuse_changed_after_line(results, {"dataset": id(frame)})
    frame.loc[0, "price"] = 1000.0  # a write no state records
    with pytest.raises(ChangedAfterItsLineError) as refused:
        refuse_changed_after_line(results, {"dataset": id(frame)})
    sentence = changed_after_line("X_test", 6)
    assert str(refused.value) == f"{sentence}: the test does not read its later values as that line's"
    # The walk from the child cannot go past the marked parent, and says why.

    class Context:
        dataset = type("Dataset", (), {"state": child})()

    assert unplaceable_parents(Context()) == [state]
    assert unplaceable_reason(state) == f"{sentence}, so the walk stops there and cannot place the change"


# A view read after a write it got with no event between: its earlier values come out of the copy of the
# array it views, laid out as that array is; they must be what the view held before the write.
VIEWED = {
    "C order": lambda: np.arange(24.0).reshape(4, 6),
    "F order": lambda: np.asfortranarray(np.arange(24.0).reshape(4, 6)),
    "a table's values": lambda: pd.DataFrame({"a": np.arange(6.0), "b": np.arange(6.0) * 2}).to_numpy(),
}
VIEWS = {
    "all": lambda a: a[:, :],
    "a block": lambda a: a[1:3, 1:],
    "a column": lambda a: a[:, 1],
    "reversed rows": lambda a: a[::-1],
    "every other": lambda a: a[::2, ::-2],
    "transposed": lambda a: a.T,
}


@pytest.mark.parametrize("view_of", VIEWS.values(), ids=VIEWS.keys())
@pytest.mark.parametrize("make", VIEWED.values(), ids=VIEWED.keys())
def test_a_view_read_out_of_a_copy_holds_what_it_held_before_the_write(make, view_of):
    from vexo_lanthor.engine.implementations.scanner.helpers.in_place import view_in_copy

    array = make()
    copy = array.copy()
    view = view_of(array)
    before = view.copy()
    array *= -1000
    earlier = view_in_copy(view, array, copy)
    assert earlier is not None and earlier.shape == before.shape
    np.testing.assert_array_equal(earlier, before)
    # Not a view of the array's memory: nothing to read.
    assert view_in_copy(view.copy(), array, copy) is None


VIEW_HOLDERS = [holder for holder, (_setup, _expression, kind) in HOLDERS.items() if kind == "array"]


@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("holder", VIEW_HOLDERS)
@pytest.mark.parametrize("write", list(WRITES))
def test_a_change_a_loop_repeats_keeps_its_last_run_s_digest(scanner, write, holder):
    """A statement a loop runs again on one object is one state standing for its last run, with that run's
    digest: a write after the loop through a view of the object is placed at its line or marks that state,
    which never holds the later values as its own; the loop's own runs mark nothing."""
    setup, expression, _kind = HOLDERS[holder]
    text = PROLOGUE + "for fold in range(3):\n    X_test += 1.0\n" + setup
    write_line = text.count("\n") + 1
    text += WRITES[write][1].format(E=expression) + "\ntotal = float(X_test.to_numpy().sum())\n"
    scan_globals = {"__name__": "__main__", "__file__": "repeated.py"}
    result = scan_with(scanner, text, scan_globals)
    assert result.scan_errors is None, result.scan_errors
    changed = _numbers(scan_globals["X_test"])
    assert not ((changed >= LOW) & (changed <= HIGH + 3)).all(), "the script plants a value"
    states = result.get_dataframes()
    [repeated] = [state for state in states if state.line_no == SPLIT_LINE + 2 and "X_test" in state.names]
    placed = [state for state in states if state.line_no == write_line and state.value_held
              and not ((_numbers(state.value) >= LOW) & (_numbers(state.value) <= HIGH + 3)).all()]
    marked = repeated.release is not None and repeated.release.reason == CHANGED_AFTER_LINE
    assert placed or marked, [(state.line_no, sorted(state.names), state.release) for state in states]
    for state in states:
        values = _numbers(state.value) if state.value_held else None
        if state.line_no < write_line and values is not None and values.size:
            assert ((values >= LOW) & (values <= HIGH + 3)).all(), (state.line_no, sorted(state.names))
    clean = scan_with(scanner, PROLOGUE + "for fold in range(3):\n    X_test += 1.0\n" + setup
                      + "total = float(X_test.to_numpy().sum())\n", {"__name__": "__main__", "__file__": "clean.py"})
    assert not [state for state in clean.values if state.release is not None
                and state.release.reason == CHANGED_AFTER_LINE]


ROW_HELPER = """\
import numpy as np
import pandas as pd
rows = pd.DataFrame({"bmi": np.arange(ROWS, dtype=float) - ROWS / 2, "flag": np.zeros(ROWS, dtype=int)})
def mark(frame, i):
    if frame.at[i, "bmi"] > 0:
        frame.at[i, "flag"] = 1
    else:
        frame.at[i, "flag"] = -1
for i in range(len(rows)):
    mark(rows, i)
get = lambda: rows
np.add.at(get()["bmi"].values, np.arange(3), 1000.0)
total = float(rows["bmi"].sum())
"""


@pytest.mark.parametrize("scanner", SCANNERS)
def test_a_helper_called_per_row_digests_its_table_as_often_whatever_the_rows(scanner, monkeypatch):
    # The helper's write stands for its last run: its digest is taken once its statement has ended and
    # something else reads the store, not again at every call that names its parameter (which digested the
    # whole table per row). The write after the loop is still placed or marked.
    from vexo_lanthor.engine.implementations.scanner import scan_results as module

    digest = module.content_digest
    counts = {}
    for rows in (20, 80):
        calls = []
        monkeypatch.setattr(module, "content_digest", lambda value, objects=False, calls=calls: calls.append(
            type(value)) or digest(value, objects=objects))
        scan_globals = {"__name__": "__main__", "__file__": "rows.py"}
        result = scan_with(scanner, ROW_HELPER.replace("ROWS", str(rows)), scan_globals)
        assert result.scan_errors is None, result.scan_errors
        counts[rows] = calls.count(pd.DataFrame)
        write_line = ROW_HELPER.count("\n") - 1
        states = result.get_dataframes()
        placed = [state for state in states if state.line_no == write_line]
        guarded = [state for state in states if state.release is not None
                   and state.release.reason == CHANGED_AFTER_LINE]
        assert placed or guarded, [(state.line_no, sorted(state.names), state.release) for state in states]
        # No state before the write holds its values.
        for state in states:
            if state.line_no < write_line and state.value_held:
                assert float(state.value["bmi"].max()) < 1000.0, (state.line_no, sorted(state.names))
    assert counts[20] == counts[80] and counts[20] < 20, counts


# A named view of a recorded array, put in a holder and written through it: the view's own state and the
# array's are states of lines before the write, which no event on the profile hook separates from it.
NAMED_VIEWS = {
    "a slice": ("grid = X_test.to_numpy()\n", "grid[:10]"),
    "a strided view": ("grid = X_test.to_numpy()\n", "grid[::2]"),
    "one column": ("grid = X_test.to_numpy()\n", "grid[:, 1]"),
    "a record field": ('grid = np.rec.fromarrays([X_test["price"].to_numpy(), X_test["size"].to_numpy()], '
                       'names="price,size")\n', 'grid["price"]'),
}
# Holder -> (the lines that put ``part`` in it, the expression that reaches ``part`` through it).
VIEW_HOLDERS_OF_PART = {
    "the name": ("", "part"),
    "a dict item": ('holder = {"p": part}\n', 'holder["p"]'),
    "a list item": ("holder = [part]\n", "holder[0]"),
    "a tuple item": ("holder = (X_train, part)\n", "holder[1]"),
    "an attribute": ("box = Box()\nbox.p = part\n", "box.p"),
}
# Write form -> (lines before the write, the write); ``{E}`` reaches the view.
VIEW_WRITES = {
    "augmented assignment on a slice": ("", "{E}[:4] *= 1000"),
    "ufunc .at": ("", "np.add.at({E}, np.arange(4), 1000.0)"),
    "ufunc out=": ("", "np.multiply({E}[:4], 1000, out={E}[:4])"),
    "item assignment": ("", "{E}[1] = 1000.0"),
    "memoryview": ("mv = memoryview({E})\n", "mv[(1,) * mv.ndim] = 1000.0"),
}


def _view_numbers(value):
    if isinstance(value, np.ndarray) and value.dtype.names:
        return np.column_stack([np.asarray(value[name], dtype=float) for name in value.dtype.names])
    return _numbers(value)


@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("looped", [False, True], ids=["once", "in a loop"])
@pytest.mark.parametrize("write", list(VIEW_WRITES))
@pytest.mark.parametrize("holder", list(VIEW_HOLDERS_OF_PART))
@pytest.mark.parametrize("view", list(NAMED_VIEWS))
def test_a_write_through_a_holder_of_a_named_view_is_placed_at_its_line_or_guarded(scanner, view, holder, write,
                                                                                   looped):
    """The write is a state at its own line (never at the line that made the view, the holder or the
    memoryview), or the guard marks the state before it; no state of an earlier line holds its values."""
    make, view_of = NAMED_VIEWS[view]
    hold, through = VIEW_HOLDERS_OF_PART[holder]
    before, statement = VIEW_WRITES[write]
    text = PROLOGUE + make + f"part = {view_of}\n" + hold + before.format(E=through)
    if looped:
        text += "for k in range(2):\n    "
    write_line = text.count("\n") + 1
    text += statement.format(E=through) + "\ntotal = float(X_test.to_numpy().sum())\n"
    scan_globals = {"__name__": "__main__", "__file__": "held_view.py"}
    result = scan_with(scanner, text, scan_globals)
    assert result.scan_errors is None, result.scan_errors
    planted = _view_numbers(scan_globals["part"])
    assert not ((planted >= LOW) & (planted <= HIGH)).all(), "the script plants a value"
    states = result.get_dataframes()

    def later_values(state):
        values = _view_numbers(state.value) if state.value_held else None
        return values is not None and values.size and not ((values >= LOW) & (values <= HIGH)).all()

    described = [(state.line_no, sorted(state.names), state.value_held, state.release) for state in states]
    assert not [state for state in states if state.line_no < write_line and later_values(state)], described
    placed = [state for state in states if state.line_no == write_line and later_values(state)]
    guarded = [state for state in states if state.line_no < write_line and state.release is not None
               and state.release.reason == CHANGED_AFTER_LINE]
    assert placed or guarded, described
    for state in guarded:
        assert any(warning.startswith(state.release.text) for warning in result.warnings)
        assert state not in result.candidate_test_states


@pytest.mark.parametrize("scanner", SCANNERS)
def test_storing_into_a_holder_of_a_view_writes_into_nothing_it_holds(scanner):
    # Items and attributes stored into a holder, and a slice's values copied into an array, leave the views
    # it holds as they were: no change recorded at those lines, none marked, every state holds its line's
    # values. A new view stored (``box.q = part[:2]``) is the one state there, of the stored value, a child
    # of the viewed part's. The stores lie past the statements the profile hook copies for ahead of the last
    # event.
    padding = "".join(f"pad{number} = {number}\n" for number in range(10))
    stores = ('grid = X_test.to_numpy()\n' + padding + 'part = grid[:10]\nholder = {"p": part}\nholder["q"] = 0\n'
              'box = Box()\nbox.p = part\nbox.q = part[:2]\nother = np.zeros((10, 2))\nother[:2] = part[:2]\n')
    text = PROLOGUE + stores + "total = float(X_test.to_numpy().sum() + other.sum())\n"
    result = scan_with(scanner, text, {"__name__": "__main__", "__file__": "stores.py"})
    assert result.scan_errors is None
    store_lines = {SPLIT_LINE + 10 + number for number in (4, 6, 7)}
    described = [(state.line_no, sorted(state.names)) for state in result.get_dataframes()]
    stored = [state for state in result.get_dataframes() if state.line_no in store_lines]
    assert [(state.line_no, sorted(state.names)) for state in stored] == [(SPLIT_LINE + 17, ["box.q"])], described
    assert any("part" in parent.names for parent in stored[0].parent), described
    assert not [state for state in result.values if state.release is not None
                and state.release.reason == CHANGED_AFTER_LINE]
    for state in result.get_dataframes():
        values = _numbers(state.value) if state.value_held else None
        if values is not None and values.size:
            assert ((values >= LOW) & (values <= HIGH)).all() or state.line_no > SPLIT_LINE + 18, described


# A loop whose turn hands a view of an array to a call and then writes through the view, with no event between
# the write and the next turn's call: the change found after a later turn is the write's (at its line) or
# marked on the array's state, never named at the call's line.
TURN_CALLS = {
    "lambda": "(lambda x: x)(src[1:4])",
    "user function": "keep(src[1:4])",
    "generator": "next(v for v in (src[1:4],))",
}


@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("call", TURN_CALLS)
def test_a_change_after_a_loop_s_unseen_turn_is_never_named_at_the_call(scanner, call):
    text = ("import numpy as np\ndef keep(x):\n    return x\nsrc = np.arange(24.0).reshape(8, 3)\n"
            f"for k in range(2):\n    for j in range(3):\n        a = {TURN_CALLS[call]}\n    a[0] = 1000.0\n")
    result = scan_with(scanner, text, {"__name__": "__main__", "__file__": "turns.py"})
    assert result.scan_errors is None
    states = result.get_dataframes()
    assert not [state for state in states if state.line_no == 7 and "src" in state.names], text
    [source] = [state for state in states if state.line_no == 4]
    assert any(state.line_no == 8 for state in states) or (
        source.release is not None and source.release.changed_unseen), text
