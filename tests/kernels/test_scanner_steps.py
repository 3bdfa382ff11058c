"""The scanners' native callbacks as the interpreter calls them (their `callback` builtins): a library's
return into library code is answered without the scanner, whether its frame has a frame object or not, and
every other event reaches the Python step unchanged, its answer and its errors with it."""

import sys
import threading
import types

import pytest

from vexo_lanthor.kernels.scanner_steps import ProfileSteps, ReturnSteps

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
