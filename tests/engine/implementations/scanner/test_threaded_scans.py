"""Scripts whose threads run user code at once: the monitoring scanner records the same states on every scan,
however the threads interleave, and a thread's lineage never runs through another thread's states by way
of a plain value both happen to hold (a small number is one object for the whole interpreter)."""

import collections
import sys
import threading

import pytest
from support import scripts
from support.code_scanner import SCANNERS, profile_hook_scan, scan_with, shared_scanner

from vexo_lanthor.engine.entities.scanner import UnstructuredState
from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState

from vexo_lanthor.engine.implementations.scanner.helpers.frame_registry import FrameRegistry
from vexo_lanthor.engine.implementations.scanner.helpers.frame_stack_builder import FrameStackBuilder
from vexo_lanthor.engine.implementations.scanner.helpers.parser_registry import ParserRegistry
from vexo_lanthor.engine.implementations.scanner.helpers.user_function_registry import UserFunctionRegistry
from vexo_lanthor.engine.implementations.scanner.scan_results import CodeScannerResult, user_function_stack

SCANS = 5
# The batches script with fewer steps: each thread still meets every number another thread meets.
STEPS = 120
BATCHES = scripts.source_of("sensors_threaded_batches").replace("range(2000)", f"range({STEPS})")
assert f"range({STEPS})" in BATCHES

# One thread hands numbers to another through a queue; both name them.
HANDED_NUMBERS = """import queue
import threading

import numpy as np
import pandas as pd


def reading(sensor, step):
    frame = pd.DataFrame({"sensor": [sensor] * 4, "value": np.arange(4, dtype=float) + step})
    return frame


def produce(sensor, steps, parts):
    for step in range(1000, 1000 + 150):
        part = reading(sensor, step)
        parts.append(part)
        steps.put(step)
    steps.put(None)


def consume(sensor, steps, parts):
    while True:
        step = steps.get()
        if step is None:
            break
        part = reading(sensor, step)
        parts.append(part)


steps = queue.Queue(maxsize=8)
produced, consumed = [], []
workers = [threading.Thread(target=produce, args=(0, steps, produced)),
           threading.Thread(target=consume, args=(1, steps, consumed))]
for worker in workers:
    worker.start()
for worker in workers:
    worker.join()
combined = pd.concat(produced[-5:] + consumed[-5:])
"""

# Each thread takes a copy of what its helper returns: the copy's parent is found by the helper's name.
HELPER_COPIES = """import threading

import pandas as pd


def helper(sensor):
    frame = pd.DataFrame({"sensor": [sensor] * 3})
    return frame


def collect(sensor, results):
    parts = []
    for step in range(100):
        part = helper(sensor).copy()
        parts.append(part)
    results[sensor] = parts[-1]


results = {}
threads = [threading.Thread(target=collect, args=(sensor, results)) for sensor in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
"""

THREADED = {"batches": BATCHES, "handed numbers": HANDED_NUMBERS, "helper copies": HELPER_COPIES}


def described(state):
    """A state as two scans can compare it: no identities, no call-site digests."""
    return (type(state).__name__, state.state_name, tuple(sorted(state.names)), state.line_no,
            user_function_stack(state.func_stack))


def scan_shape(result):
    """Every state with its parents, and the candidates for tests.

    Whether a state still holds its value is left out: the passes that let values go read the values'
    references, and whether a thread still holds its last one when a pass runs is up to the
    interleaving (a run may end with one more of a thread's values held than another).
    """
    states = collections.Counter(
        (described(state), tuple(sorted((described(parent) for parent in state.parent), key=repr)))
        for state in result.values)
    candidates = sorted((described(state) for state in result.candidate_test_states), key=repr)
    return states, candidates


def scan_of(source):
    result = shared_scanner().scan_code(source, scan_globals={"__file__": "threaded.py"})
    assert result.scan_errors is None
    return result


@pytest.mark.parametrize("name", THREADED)
def test_every_scan_of_a_threaded_script_records_the_same_states(name):
    shapes = [scan_shape(scan_of(THREADED[name])) for _scan in range(SCANS)]
    first = shapes[0]
    assert sum(first[0].values()) > 0
    for shape in shapes[1:]:
        assert shape == first


@pytest.mark.parametrize("name", THREADED)
def test_the_lineage_of_a_thread_stays_in_that_thread(name):
    result = scan_of(THREADED[name])
    inside = [state for state in result.values if len(state.func_stack) > 1]
    assert inside and all(state.parent for state in inside if state.state_name in ("part", "step"))
    for state in inside:
        # A thread's states lie below its call of the function it runs.
        assert all(parent.func_stack[:2] == state.func_stack[:2] for parent in state.parent)


def test_each_thread_records_the_numbers_it_holds_under_its_own_states():
    result = scan_of(BATCHES)
    sensors = [state for state in result.values if state.state_name == "sensor"]
    steps = [state for state in result.values if state.state_name == "step"]
    # One sensor state per thread, named only "sensor": the loop's `step` holding the same small int at one
    # iteration is another variable, not a name of it.
    assert len(sensors) == 4 and all(state.names == {"sensor"} for state in sensors)
    # The helper's step is one state per thread across the calls of its loop, holding the last call's.
    assert len(steps) == 4 and sorted(state.value for state in steps) == [STEPS - 1] * 4
    assert all(len(state.parent) == 1 and next(iter(state.parent)) in sensors for state in steps)


def test_a_thread_handed_numbers_records_them_under_its_own_states():
    """The consumer's numbers are the producer's very objects, recorded by the producer first; the helper's
    statement is one state of the consumer's across its calls, holding the last number handed over."""
    result = scan_of(HANDED_NUMBERS)
    consumed = [state for state in result.values if state.state_name == "step"
                and user_function_stack(state.func_stack)[1] == "consume"]
    assert [state.value for state in consumed] == [1149]


def test_calls_from_one_site_share_an_element_on_a_thread_and_differ_between_threads():
    """Calls from one place are one element on one thread (a loop's calls are one stack); threads that run
    one helper at once keep elements of their own, so their states never meet."""
    first, second, back = sys._getframe(), sys._getframe(1), sys._getframe(2)
    builder = FrameStackBuilder(parsers=ParserRegistry(), user_functions=UserFunctionRegistry(),
                                frame_registry=FrameRegistry())
    here = builder._call_element(first, back, "reading")
    assert builder._call_element(second, back, "reading") == here
    elsewhere = []
    worker = threading.Thread(target=lambda: elsewhere.append(builder._call_element(first, back, "reading")))
    worker.start()
    worker.join()
    assert elsewhere and elsewhere[0] != here


@pytest.mark.parametrize("scanner", SCANNERS)
def test_the_combined_table_comes_from_each_threads_result(scanner):
    """Each thread stores its table under a key of a shared dict (``results[sensor] = pd.concat(...)``):
    the stored table has its state at that statement in its thread's stack, and the table combined from
    the dict has each thread's state as a parent."""
    result = scan_with(scanner, BATCHES, {"__file__": "threaded.py"})
    assert result.scan_errors is None
    [combined] = [state for state in result.values if "combined" in state.names]
    stored_line = next(number for number, line in enumerate(BATCHES.splitlines(), 1) if "results[sensor] =" in line)
    assert {parent.line_no for parent in combined.parent} == {stored_line}
    assert all("results[sensor]" in parent.names for parent in combined.parent)
    # One parent per thread, each recorded under its own thread's call of the function it runs.
    assert len(combined.parent) == 4
    assert all(user_function_stack(parent.func_stack)[:2] == ("main", "collect") for parent in combined.parent)
    assert len({parent.func_stack[:2] for parent in combined.parent}) == 4


def without_loops(state):
    """`described` with the functions of its stack only: the profile hook sees no loop."""
    kind, name, names, line, stack = described(state)
    return kind, name, names, line, tuple(element for element in stack if ",#" not in element)


def data_shape(result):
    """The data states with their data parents, as two scanners can compare them."""
    return collections.Counter(
        (without_loops(state), tuple(sorted((without_loops(parent) for parent in state.parent
                                             if isinstance(parent, AbstractDataState)), key=repr)))
        for state in result.values if isinstance(state, AbstractDataState))


@pytest.mark.parametrize("name", THREADED)
def test_the_profile_hook_records_inside_the_threads_as_the_monitoring_scanner(name):
    """Its hook is installed in every thread the script starts: the same data states, lines, helpers' stacks
    and parents as the monitoring scanner's, on every scan."""
    shapes = []
    for _scan in range(2):
        result = profile_hook_scan(THREADED[name], {"__file__": "threaded.py"})
        assert result.scan_errors is None
        shapes.append(data_shape(result))
    assert shapes[0] == shapes[1]
    # The threads' helpers are recorded in their own stacks.
    assert any(len(state[4]) > 1 for state, _parents in shapes[0])
    assert shapes[0] == data_shape(scan_of(THREADED[name]))


def test_a_thread_left_running_records_nothing_once_the_profile_hook_scan_ended():
    """The scan's profile function leaves with the scan: a thread the script left running takes its own off at
    its next event, and the next scan records only its own script."""
    left = """import threading
import pandas as pd
go = threading.Event()
def later():
    go.wait()
    frame = pd.DataFrame({"a": [1.0]})
    return frame.copy()
worker = threading.Thread(target=later, name="left-running")
worker.start()
"""
    before = (sys.getprofile(), threading.getprofile())
    first = profile_hook_scan(left, {"__file__": "left.py"})
    assert (sys.getprofile(), threading.getprofile()) == before
    recorded = len(first.values)
    [worker] = [thread for thread in threading.enumerate() if thread.name == "left-running"]
    second = profile_hook_scan("import pandas as pd\nother = pd.DataFrame({'b': [2.0]})\n", {"__file__": "next.py"})
    worker._target.__globals__["go"].set()
    worker.join(30)
    assert len(first.values) == recorded
    assert [sorted(state.names) for state in second.values] == [["other"]]


def test_a_threads_view_of_known_objects_leaves_out_what_other_threads_record_later():
    """A line event holds its view of the known objects while other threads record: the view taken
    before any thread recorded a state must not show another thread's plain values."""
    store = CodeScannerResult()
    store.scanning_thread = threading.get_ident()
    number = 7
    views, found = {}, {}

    def take_view():
        views["first"] = store.known_object_ids()

    def record():
        store.add_result(UnstructuredState(value=number, func_stack=("main", "record,1"), names={"step"},
                                           line_no=1))
        found["own"] = id(number) in store.known_object_ids()

    for target in (take_view, record):
        thread = threading.Thread(target=target)
        thread.start()
        thread.join()
    assert found["own"]
    assert id(number) not in views["first"]
    # The scanning thread finds every state.
    assert id(number) in store.known_object_ids()
