"""The scanners' native callbacks as the interpreter calls them (their `callback` builtins): a library's
return into library code is answered without the scanner, whether its frame has a frame object or not, and
every other event reaches the Python step unchanged, its answer and its errors with it."""

import abc
import sys
import threading
import types

import pytest

from vexo_lanthor.kernels.scanner_steps import ProfileSteps, ReturnSteps, frame_locals_readable

ASYNC_FLAGS = 0x80 | 0x100 | 0x200


class Builder:
    def __init__(self):
        self._slots = {}


def return_steps(verdicts, fallback, scanning_thread=None, scan_id=1):
    """(the builtin, its kept stacks, its last lines) over maps of the test's own."""
    thread_scans = threading.local()
    builder, previous_lines = Builder(), {}
    steps = ReturnSteps(fallback, [False, None], lambda: None, thread_scans, scan_id, {}, verdicts, builder,
                        previous_lines, ASYNC_FLAGS,
                        threading.get_ident() if scanning_thread is None else scanning_thread)
    return steps.callback, builder._slots, previous_lines


def returning(callback, with_frame_object, value="value"):
    """The callback called as a return event of `returning_frame`, called from `caller_frame`."""

    def returning_frame():
        if with_frame_object:
            keys.append(id(sys._getframe()))
        return callback(returning_frame.__code__, 0, value)

    def caller_frame():
        return returning_frame()

    keys: list[int] = []
    return caller_frame, returning_frame, keys


@pytest.mark.parametrize("with_frame_object", [False, True], ids=["no frame object", "frame object"])
def test_a_return_into_known_library_code_only_drops_the_frames_kept_stacks(with_frame_object):
    handed_on = []
    verdicts = {}
    callback, slots, previous_lines = return_steps(verdicts, lambda *event: handed_on.append(event))
    caller, _returning_frame, keys = returning(callback, with_frame_object)
    verdicts[id(caller.__code__)] = (caller.__code__, False)
    # Kept stacks of the frame (known by its frame object's identity) and of another.
    slots[12345] = previous_lines[12345] = "another frame's"
    assert caller() is None
    if with_frame_object:
        slots[keys[0]] = previous_lines[keys[0]] = "kept"
        assert caller() is None
        assert keys[1] not in slots and keys[1] not in previous_lines
    assert handed_on == [] and slots[12345] == previous_lines[12345] == "another frame's"


@pytest.mark.parametrize("case", ["user caller", "another thread", "a caller's verdict for another code"])
@pytest.mark.parametrize("with_frame_object", [False, True], ids=["no frame object", "frame object"])
def test_every_other_return_reaches_the_python_step_with_its_answer(case, with_frame_object):
    handed_on = []

    def fallback(frame, code, value):
        handed_on.append((frame.f_code, code, value))
        return sys.monitoring.DISABLE

    verdicts = {}
    other_thread = threading.get_ident() + 1 if case == "another thread" else None
    callback, _slots, _lines = return_steps(verdicts, fallback, scanning_thread=other_thread)
    caller, returning_frame, _keys = returning(callback, with_frame_object)
    if case == "user caller":
        verdicts[id(caller.__code__)] = (caller.__code__, True)
    elif case == "another thread":
        verdicts[id(caller.__code__)] = (caller.__code__, False)
    else:
        # The code object a verdict was given for, gone and its identity taken by the caller's.
        verdicts[id(caller.__code__)] = (compile("pass", "<other>", "exec"), False)
    assert caller() is sys.monitoring.DISABLE
    assert handed_on == [(returning_frame.__code__, returning_frame.__code__, "value")]


def test_the_builtins_raise_the_python_steps_errors_and_check_their_arguments():
    def failing(*_event):
        raise LookupError("from the Python step")

    callback, _slots, _lines = return_steps({}, failing)
    caller, _returning_frame, _keys = returning(callback, False)
    with pytest.raises(LookupError, match="from the Python step"):
        caller()
    with pytest.raises(TypeError, match="3 arguments"):
        callback(caller.__code__, 0)

    profile = ProfileSteps(failing, types.SimpleNamespace(skip_module_paths=None, profiler_handlers={}), {}, {}, {},
                           {}).callback
    with pytest.raises(LookupError, match="from the Python step"):
        profile(sys._getframe(), "call", None)
    with pytest.raises(TypeError, match="3 arguments"):
        profile(sys._getframe(), "call")


def test_the_profile_function_answers_library_events_and_hands_on_the_others():
    handed_on = []
    verdicts, kept_stacks = {}, {}
    scanner = types.SimpleNamespace(skip_module_paths={"site-packages"}, profiler_handlers={"call": None})

    def fallback(frame, event, arg):
        handed_on.append((frame.f_code.co_name, event))
        return "handed on"

    profile = ProfileSteps(fallback, scanner, verdicts, {}, {}, kept_stacks).callback

    def library_frame():
        frame = sys._getframe()
        kept_stacks[id(frame)] = "kept"
        return profile(frame, "return", None), id(frame)

    def library_caller():
        return library_frame()

    def user_caller():
        return library_frame()

    for function, user in ((library_frame, False), (library_caller, False), (user_caller, True)):
        verdicts[id(function.__code__)] = (function.__code__, user)
    answer, key = library_caller()
    assert answer is None and key not in kept_stacks and handed_on == []
    # A user caller, and an event with no handler.
    assert user_caller()[0] == "handed on"
    assert profile(sys._getframe(), "c_call", len) is None
    assert handed_on == [("library_frame", "return")]


class Indexer:
    """A library's helper object handed to user code (as ``frame.at`` is)."""


class Plain:
    pass


def user_return_steps(case):
    """A return of ``library`` into ``user`` through native steps answering returns into user code, set up as
    ``case`` says, with (the builtin, what reached the Python step, the kept stacks, the frame keys)."""
    handed_on = []
    thread_scans = threading.local()
    thread_scans.scan_id = 2 if case == "another scan's thread" else 1
    builder, previous_lines, verdicts = Builder(), {}, {}
    steps = ReturnSteps(lambda *event: handed_on.append(event[2]), [False, None], lambda: None, thread_scans, 1, {},
                        verdicts, builder, previous_lines, ASYNC_FLAGS, threading.get_ident())
    scanner = types.SimpleNamespace(_held_later=("held",) if case == "a value held back" else None)
    kept = (("fit", "predict"), Indexer.__mro__, (vars(Indexer),), abc.get_cache_token())
    unless = {Indexer: kept}
    walk_kinds = {int: 0, str: 0, list: 1, tuple: 1, Indexer: 0, Plain: 0}
    plans = {}
    steps.answer_user_returns(scanner, {int, str, tuple, list, type(None), Plain}, unless, walk_kinds, (0, 2),
                              plans, abc.get_cache_token, ("__class__", "__getattribute__"))
    targets = {"scope": {("x", None)}} if case == "the scope gained a target" else {}
    plan = types.SimpleNamespace(node=object(), scope="scope", parser=types.SimpleNamespace(locals_to_capture=targets),
                                 assigns_target=(0, case == "a line with a capture target"),
                                 steps_after={"a line reading out of the call's result": ((".", "frame"),),
                                              "a line not yet known to read nothing out of it": None}.get(case, ()))

    def library(value, self=None):
        caller = sys._getframe(1)
        plan.code, plan.globals = caller.f_code, caller.f_globals
        if case != "no plan of the line":
            plans[(id(caller.f_code), caller.f_lasti)] = plan
        keys.append(id(sys._getframe()))
        builder._slots[keys[-1]] = previous_lines[keys[-1]] = "kept"
        return steps.callback(library.__code__, 0, value)

    def user(value, self=None):
        return library(value, self)

    keys: list[int] = []
    verdicts[id(user.__code__)] = (user.__code__, True)
    verdicts[id(library.__code__)] = (library.__code__, False)
    return user, steps, handed_on, builder._slots, keys


# (case, the value returned, the returning frame's "self", whether the native steps answer it)
USER_RETURNS = [
    ("a number", 3, None, True),
    ("a tuple of plain values", (1, "a", None), None, True),
    ("a list holding another kind", [1, object()], None, False),
    ("an indexer", Indexer(), None, True),
    ("an indexer with attributes of its own", "fit", None, False),
    ("None of a method of an indexer", None, Indexer(), True),
    ("None of a method of a kind not found yet", None, object(), False),
    ("a kind not found yet", object(), None, False),
    ("a line with a capture target", 3, None, False),
    ("a line reading out of the call's result", Indexer(), None, False),
    ("a line not yet known to read nothing out of it", Indexer(), None, False),
    ("the scope gained a target", 3, None, False),
    ("no plan of the line", 3, None, False),
    ("a value held back", 3, None, False),
    ("another scan's thread", 3, None, False),
    ("a class that gained a name the tests read", Indexer(), None, False),
]


@pytest.mark.parametrize(("case", "value", "own", "answered"), USER_RETURNS, ids=[case[0] for case in USER_RETURNS])
def test_a_return_into_user_code_is_answered_where_the_scanners_caches_answer_it(case, value, own, answered):
    user, steps, handed_on, slots, keys = user_return_steps(case)
    if case == "an indexer with attributes of its own":
        value = Indexer()
        value.fit = None
    if case == "a class that gained a name the tests read":
        Indexer.predict = None
    try:
        assert user(value, own) is None
    finally:
        if case == "a class that gained a name the tests read":
            del Indexer.predict
    assert steps.user_returns_answered == int(answered)
    assert (handed_on == []) is answered
    # An answered return drops the frame's kept stacks; the scanner's steps drop them otherwise.
    assert (keys[0] not in slots) is answered


def test_user_returns_take_only_the_scanners_maps():
    steps = ReturnSteps(lambda *event: None, [False, None], lambda: None, threading.local(), 1, {}, {}, Builder(), {},
                        ASYNC_FLAGS, threading.get_ident())
    with pytest.raises(TypeError, match="set and dicts"):
        steps.answer_user_returns(object(), [], {}, {}, (0, 2), {}, abc.get_cache_token, ())


class Changes:
    """A frame's entry of the profile hook's frame changes: its frame, its steady line, whether it binds."""

    def __init__(self, frame, line, binds=False):
        self.frame, self.line, self.binds = frame, line, binds


class State:
    def __init__(self, name, names):
        self.state_name, self.names = name, set(names)


# (what the test changes before the return, whether the return is answered natively).
USER_EVENT_CASES = {
    "steady, a number returned": ({}, True),
    "a text returned (not walked)": ({"value": "text"}, True),
    "the frame's last event on another line": ({"read_line": -1}, False),
    "the frame's changes kept for another line": ({"changes_line": -1}, False),
    "a statement that binds a name": ({"binds": True}, False),
    "a value of a type not found uncaptured": ({"value": 2.5}, False),
    "a list returned (walked into)": ({"value": [1, 2]}, False),
    "a local holding a recorded value under a name its state lacks": ({"recorded": ("other", {"other"})}, False),
    "locals naming every state of their recorded value": ({"recorded": ("held", {"held", "table"})}, True),
    "a recorded value's state with no state name": ({"recorded": (None, {"held", "table"})}, False),
}


def test_retired_profile_steps_hand_every_event_on():
    # A thread still running once its scan ended: its events reach the profile function, which takes itself off.
    handed_on = []
    verdicts, kept_stacks = {}, {}
    scanner = types.SimpleNamespace(skip_module_paths={"site-packages"}, profiler_handlers={"call": None})
    steps = ProfileSteps(lambda frame, event, arg: handed_on.append((frame.f_code.co_name, event)), scanner,
                         verdicts, {}, {}, kept_stacks)
    profile = steps.callback

    def library_frame():
        frame = sys._getframe()
        kept_stacks[id(frame)] = "kept"
        return profile(frame, "return", None), id(frame)

    def library_caller():
        return library_frame()

    for function in (library_frame, library_caller):
        verdicts[id(function.__code__)] = (function.__code__, False)
    assert library_caller()[1] not in kept_stacks and handed_on == []
    steps.retire()
    answer, key = library_caller()
    assert answer is None and kept_stacks.pop(key) == "kept"
    assert profile(sys._getframe(), "c_call", len) is None
    assert handed_on == [("library_frame", "return"),
                         ("test_retired_profile_steps_hand_every_event_on", "c_call")]


@pytest.mark.parametrize("case", USER_EVENT_CASES)
def test_the_profile_function_answers_returns_into_a_steady_user_statement(case):
    change, answered = USER_EVENT_CASES[case]
    handed_on, verdicts, read_lines, kept_stacks, frame_changes = [], {}, {}, {}, {}
    table = object()
    results = types.SimpleNamespace(_scanning_thread=None, _states_by_object_id={}, _state_names={"held", "table"})
    scanner = types.SimpleNamespace(skip_module_paths={"site-packages"}, profiler_handlers={"call": None},
                                    scan_results=results, types_to_capture=(object,))
    steps = ProfileSteps(lambda frame, event, arg: handed_on.append(event), scanner, verdicts, {}, read_lines,
                         kept_stacks)
    steps.answer_user_events(frame_changes, {int, str, list}, {}, abc.get_cache_token, ("__class__",), (str,),
                             (list, tuple, set), ASYNC_FLAGS)
    profile = steps.callback
    if "recorded" in change:
        state_name, names = change["recorded"]
        results._states_by_object_id[id(table)] = [State(state_name, names)]

    def library(value):
        frame, user = sys._getframe(), sys._getframe(1)
        read_lines[id(user)] = (user, user.f_lineno + change.get("read_line", 0))
        frame_changes[id(user)] = Changes(user, user.f_lineno + change.get("changes_line", 0), change.get("binds", False))
        kept_stacks[id(user)] = (user, {user.f_lineno: "kept"})
        kept_stacks[id(frame)] = "kept"
        return profile(frame, "return", value), id(frame)

    def user():
        held = table  # noqa: F841 - a local the naming looks at (beside the free variable)
        return library(change.get("value", 3))

    verdicts[id(library.__code__)] = (library.__code__, False)
    verdicts[id(user.__code__)] = (user.__code__, True)
    try:
        answer, key = user()
        assert (handed_on == [], key not in kept_stacks, steps.user_events_answered) == (
            (True, True, 1) if answered else (False, False, 0))
        assert answer is None
    finally:
        # The maps hold frames, whose callers hold the steps.
        read_lines.clear(), frame_changes.clear(), kept_stacks.clear()


def test_the_profile_function_takes_its_user_event_caches_of_the_right_kinds():
    steps = ProfileSteps(lambda *arguments: None, types.SimpleNamespace(skip_module_paths=None, profiler_handlers={}), {},
                         {}, {}, {})
    with pytest.raises(TypeError, match="frame_changes must be a dict"):
        steps.answer_user_events([], set(), {}, abc.get_cache_token, (), (str,), (list,), 0)
    with pytest.raises(TypeError, match="type caches"):
        steps.answer_user_events({}, [], {}, abc.get_cache_token, (), (str,), (list,), 0)


class DataState:
    """A state of the store the write lines' test looks at: its statement and stack."""

    def __init__(self, node, func_stack):
        self.node, self.func_stack = node, func_stack


# (what the test changes before the call, whether it is answered natively). The note is the scanner's full
# one unless "short" ((statement, binds): moves back only); "reading" is the last line before the noted one
# that reads a value out of a variable, relative to it; "writes" notes a statement writing into `table`
# through `table.at[...]`, whose store entry the test sets as "state" says.
INERT_SWITCH_CASES = {
    "back to a noted line": ({}, True),
    "back to a noted line, short note": ({"short": True}, True),
    "back to the statement it has": ({"same_statement": True}, True),
    "a change pending": ({"pending": True}, False),
    "moved on, no read on the way": ({"last": -1}, True),
    "moved on, short note": ({"last": -1, "short": True}, False),
    "moved on past a line that reads": ({"last": -1, "reading": -1}, False),
    "moved on from before a line that reads": ({"last": -1, "reading": -3}, True),
    "no last line of its own": ({"no_last": True}, True),
    "no note for the line": ({"noted_line": 1}, False),
    "quick statement steps off": ({"quick": False}, False),
    "a write into its own state": ({"writes": True}, True),
    "a write, the state of another statement": ({"writes": True, "state": "other node"}, False),
    "a write, the state guarded": ({"writes": True, "state": "guarded"}, False),
    "a write, the state not its last run": ({"writes": True, "state": "first run"}, False),
    "a write, no state under the stack": ({"writes": True, "state": None}, False),
    "a write into a view's kind": ({"writes": True, "value": "array"}, False),
    "a write through an attribute the object holds": ({"writes": True, "value": "own at"}, False),
    "a write, no stack kept for the frame": ({"writes": True, "stacks": "none"}, False),
    "a write, the stack of another function": ({"writes": True, "stacks": "other function"}, False),
    "a write back at the statement it has": ({"writes": True, "same_statement": True, "state": None}, True),
}


class _Table:
    pass


@pytest.mark.parametrize("case", INERT_SWITCH_CASES)
def test_the_profile_function_answers_a_call_from_a_frame_moving_to_a_noted_line(case):
    change, answered = INERT_SWITCH_CASES[case]
    handed_on, verdicts, read_lines, kept_stacks, frame_changes, inert_lines = [], {}, {}, {}, {}, {}
    stack, mapping, waiting, digests = object(), {}, {}, {}
    results = types.SimpleNamespace(_scanning_thread=None, _states_by_object_id={}, _state_names=set(),
                                    _stack_index=types.SimpleNamespace(_mapping=mapping), _regard_later=waiting,
                                    _line_digests=digests)
    scanner = types.SimpleNamespace(skip_module_paths={"site-packages"}, profiler_handlers={"call": None},
                                    scan_results=results, types_to_capture=(object,),
                                    quick_statement_steps=change.get("quick", True), quick_stack_entries=True)
    steps = ProfileSteps(lambda frame, event, arg: handed_on.append(event), scanner, verdicts, {}, read_lines,
                         kept_stacks)
    steps.answer_user_events(frame_changes, set(), {}, abc.get_cache_token, ("__class__",), (str,), (list,), 0)
    steps.answer_inert_switches(inert_lines, DataState, (list,))
    statement, other = object(), object()
    seen = {}
    table = {"array": [1.0], "own at": _Table()}.get(change.get("value"), _Table())
    if change.get("value") == "own at":
        table.at = "a plain value the chain would go on into"

    def library():
        frame, user = sys._getframe(), sys._getframe(1)
        line = user.f_lineno
        if not change.get("no_last"):
            read_lines[id(user)] = (user, line + 2 + change.get("last", 0) * 4)
        entry = frame_changes[id(user)] = Changes(user, line + 2, binds=True)
        entry.statement = statement if change.get("same_statement") else other
        entry.pending = {"key": "copy"} if change.get("pending") else {}
        writes = (("table",), (("table", "at"),)) if change.get("writes") else None
        function = ("user", False) if change.get("stacks") != "other function" else ("other", False)
        plan = (statement, False) if change.get("short") else (
            statement, False, line + change.get("reading", -10), function, writes)
        inert_lines[id(user.f_code)] = (user.f_code, {line + change.get("noted_line", 0): plan})
        if change.get("stacks") != "none":
            kept_stacks[id(user)] = (user, {line - 1: (stack, "user,0123")})
        kind = change.get("state", "own")
        if kind is not None:
            state = DataState(other if kind == "other node" else statement, stack)
            mapping[(id(table), stack)] = state
            if kind != "first run":
                waiting[id(state)] = state
            if kind == "guarded":
                digests[id(state)] = (state, id(table), "digest")
        answer = profile(frame, "call", None)
        seen.update(answer=answer, line=line, entry=(entry.statement, entry.binds, entry.line),
                    read=read_lines.get(id(user), (None, None))[1],
                    stack=kept_stacks.get(id(user), (None, {}))[1].get(line))

    def user():
        held = table  # noqa: F841 - the variable the noted statement writes into
        library()

    profile = steps.callback
    verdicts[id(library.__code__)] = (library.__code__, False)
    verdicts[id(user.__code__)] = (user.__code__, True)
    try:
        user()
    finally:
        read_lines.clear(), frame_changes.clear(), kept_stacks.clear(), inert_lines.clear()
    line = seen["line"]
    if not answered:
        assert handed_on == ["call"] and steps.user_events_answered == 0
        return
    assert handed_on == [] and steps.user_events_answered == 1 and seen["read"] == line
    # The entry takes the noted statement, its binds and the line, unless it has that statement already.
    assert seen["entry"] == ((statement, True, line + 2) if change.get("same_statement") else (statement, False, line))
    # The frame's stack kept for another line of its function is kept for this one too (a full note only).
    assert seen["stack"] == (None if change.get("short") else (stack, "user,0123"))


def test_a_frames_locals_are_readable_but_those_of_a_generator_let_go_while_suspended():
    frames = {}

    def rows(tag):
        held = [tag]
        frames[tag] = sys._getframe()
        yield held
        later = 2
        yield later

    def helper():
        frames["a function's"] = sys._getframe()
        return 3

    helper()
    suspended = rows("a suspended generator's")
    next(suspended)
    list(rows("a finished generator's"))
    let_go = rows("a generator's let go while suspended")
    next(let_go)
    del let_go
    readable = {tag: frame_locals_readable(frame) for tag, frame in frames.items()}
    assert readable == {"a function's": True, "a suspended generator's": True, "a finished generator's": True,
                        "a generator's let go while suspended": False}
    assert dict(frames["a finished generator's"].f_locals)["later"] == 2
    with pytest.raises(TypeError):
        frame_locals_readable(suspended)

