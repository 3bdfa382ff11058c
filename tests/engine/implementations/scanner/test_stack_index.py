"""The store's stack index gives exactly the answers of the two stack rules walked over every state of an
object: on random stores of the scanners' element shapes (loops of one header at lines whose digits begin
one another, "main" beside calls whose names begin with it), after states leave the store, on stacks of
other shapes, and on every look-up the two scanners make while scanning scripts that hand one object
around (recursion, a decorator, generators with ``yield from``, loops handing one frame to a helper)."""

import collections

import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from support import scripts
from support.code_scanner import shared_scanner

from vexo_lanthor.engine.entities.scanner import DataframeState, UnstructuredState
from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState
from vexo_lanthor.engine.entities.scanner.func_stack import FuncStack
from vexo_lanthor.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation
from vexo_lanthor.engine.implementations.scanner.scan_results import CodeScannerResult
from vexo_lanthor.engine.implementations.scanner.stack_index import StackIndex
from vexo_lanthor.engine.interfaces.scanner.scan_results import plain_best_state, plain_state_inside

CALL_A, CALL_B = "load," + "0" * 15 + "a", "load," + "0" * 15 + "b"
# Elements the scanners make, chosen so that some begin others: the loop at line 1 begins those at 12 and
# 123, "main" begins the call of "main_step".
REGULAR = ["main", CALL_A, CALL_B, "main_step," + "f" * 16, "for i in range(3):,#1", "for i in range(3):,#12",
           "for i in range(3):,#123", "while rows - 1 > 0:,#4"]
# Hand-made elements: text that the joiners cut elsewhere than at an element's end.
OTHER = ["f,1", "f,12", "f", "main,1", "a-b", "a"]


def exact_of(states, func_stack):
    return next((state for state in states if state.func_stack == tuple(func_stack)), None)


def assert_rules_agree(store, values, queries):
    for value in values:
        states = store.get_states_by_object_id(id(value))
        for query in queries:
            exact = exact_of(states, query)
            assert store.get_best_state_by_id_and_func_stack(id(value), query) is plain_best_state(
                exact, states, query, None)
            assert store.get_dataframe_by_id_and_func_stack(id(value), query) is plain_best_state(
                exact, states, query, AbstractDataState)
            assert store.get_state_inside(id(value), query) is plain_state_inside(states, query)


def random_store(draw, elements):
    """A store of states of three values (data and unstructured, some nameless) under stacks grown from one
    root, as a scan makes them, and queries grown from it too, or given as tuples."""
    root = FuncStack.root()
    stack_of = st.lists(st.sampled_from(elements), max_size=4).map(lambda path: root.extended(path))
    values = [pd.DataFrame({"a": [index]}) for index in range(3)]
    store = CodeScannerResult()
    for _ in range(draw(st.integers(1, 14))):
        value = draw(st.sampled_from(values))
        names = draw(st.sampled_from([set(), {"df"}]))
        kind = draw(st.sampled_from([DataframeState, UnstructuredState]))
        store.add_result(kind(value=value, func_stack=draw(stack_of), names=names, line_no=1))
    queries = draw(st.lists(stack_of, min_size=1, max_size=6))
    queries += [tuple(query) for query in queries] + [()]
    return store, values, queries


@st.composite
def regular_stores(draw):
    return random_store(draw, REGULAR)


@st.composite
def mixed_stores(draw):
    return random_store(draw, REGULAR + OTHER)


@settings(max_examples=300, deadline=None)
@given(regular_stores())
def test_the_index_answers_as_the_walk_on_the_scanners_element_shapes(drawn):
    store, values, queries = drawn
    assert_rules_agree(store, values, queries)
    assert store._stack_index.regular  # the index answered, not the walk
    # States leave the store (nameless ones), and it is replaced (the loop clean-up): still the same answers.
    store.remove_nameless_states()
    assert_rules_agree(store, values, queries)
    store.clean_up_loop_vars({("df", 1)})
    assert_rules_agree(store, values, queries)


@settings(max_examples=150, deadline=None)
@given(mixed_stores())
def test_stacks_of_other_shapes_are_answered_as_the_walk_answers_them(drawn):
    store, values, queries = drawn
    assert_rules_agree(store, values, queries)


def test_a_loop_at_line_12_counts_as_inside_and_around_the_same_header_at_line_1():
    root = FuncStack.root()
    value = pd.DataFrame({"a": [1]})
    module = DataframeState(value=value, func_stack=root.extended(["main"]), line_no=1)
    at_12 = DataframeState(value=value, func_stack=root.extended(["main", "for i in range(3):,#12", CALL_A]),
                           line_no=2)
    store = CodeScannerResult()
    store.add_result(module)
    store.add_result(at_12)
    # The best-state rule reads "main,for i in range(3):,#1" as a beginning of the text at line 12 ...
    at_1 = DataframeState(value=value, func_stack=root.extended(["main", "for i in range(3):,#1"]), line_no=3)
    store.add_result(at_1)
    assert store.get_best_state_by_id_and_func_stack(id(value), root.extended(
        ["main", "for i in range(3):,#12"])) is at_1
    # ... and the rule of a value recorded inside reads the call under line 12 as inside line 1.
    assert store.get_state_inside(id(value), ("main", "for i in range(3):,#1")) is at_1
    store.remove_nameless_states()
    assert store.get_state_inside(id(value), ("main", "for i in range(3):,#1")) is None


# --------------------------------------------------------------------------
# Every look-up of a scan, against the walk


@pytest.fixture
def checked_lookups(monkeypatch):
    """Wrap the index's two rules: each answer is compared with the walk; counts how each was answered."""
    counts = collections.Counter()
    best, inside = StackIndex.best_state, StackIndex.state_inside

    def checked_best(self, object_id, func_stack, kind, states):
        answer = best(self, object_id, func_stack, kind, states)
        assert answer is plain_best_state(exact_of(states, func_stack), states, func_stack, kind)
        counts["indexed" if self.regular else "walked"] += 1
        return answer

    def checked_inside(self, object_id, func_stack, states):
        answer = inside(self, object_id, func_stack, states)
        assert answer is plain_state_inside(states, func_stack)
        counts["indexed" if self.regular else "walked"] += 1
        return answer

    monkeypatch.setattr(StackIndex, "best_state", checked_best)
    monkeypatch.setattr(StackIndex, "state_inside", checked_inside)
    return counts


# One table handed around the ways scripts do: reassigned in a loop, to a helper in a loop, down a
# recursion through a decorator, through generators with ``yield from``, to library code that calls back
# (``pipe``), under a second loop of the same header at line 57 (whose text the one at line 5 begins).
ORDERS_SCRIPT = '''\
import functools
import pandas as pd
orders = pd.DataFrame({"amount": [12.5, 3.0, 7.25, 40.0, 9.9, 18.0], "store": ["a", "b", "a", "c", "b", "c"]})
weekly = []
for step in range(3):
    orders = orders.assign(week=step)
    weekly.append(orders)


def logged(function):
    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        return function(*args, **kwargs)
    return wrapper


def mean_basket(frame):
    return frame["amount"].mean()


def main_basket(frame):
    return frame.pipe(mean_basket)


def with_tax(frame, rate):
    taxed = frame.assign(total=frame["amount"] * (1 + rate))
    return taxed


@logged
def trim(frame, depth):
    if depth == 0:
        return frame
    return trim(frame[frame["amount"] < frame["amount"].max()], depth - 1)


def chunks(frame, size):
    if len(frame) <= size:
        yield frame
    else:
        yield frame.iloc[:size]
        yield from chunks(frame.iloc[size:], size)


def by_store(frame):
    for store, part in frame.groupby("store"):
        yield store, part


total = 0.0
for _ in range(20):
    total += mean_basket(orders)
trimmed = trim(orders, 3)
parts = list(chunks(orders, 2))
stores = dict(by_store(orders))
summary = pd.concat(parts).groupby("store")["amount"].sum()
for step in range(3):
    taxed = orders.pipe(with_tax, step / 10)
    taxed_mean = main_basket(taxed)
report = taxed.merge(summary.rename("store_total"), left_on="store", right_index=True)
'''


def profile_hook_scan(source, scan_globals):
    monitoring = shared_scanner()
    profiler = ProfilerScannerImplementation(skip_module_paths=monitoring.MODULE_PATHS_TO_SKIP,
                                             user_code_cache=dict(monitoring.user_code_cache))
    return profiler.scan(source, scan_globals=scan_globals)


def monitoring_scan(source, scan_globals):
    return shared_scanner().scan_code(source, scan_globals=scan_globals)


@pytest.mark.parametrize("scan", [monitoring_scan, profile_hook_scan], ids=lambda scan: scan.__name__)
@pytest.mark.parametrize("name", ["orders", "sensor_readings", "diabetes_selection_loop", "wine_report_function",
                                  "loan_pipeline"])
def test_every_lookup_of_a_scan_is_the_walks_answer(checked_lookups, scan, name):
    source = ORDERS_SCRIPT if name == "orders" else scripts.source_of(name)
    result = scan(source, {"__name__": "__main__", "__file__": f"{name}.py"})
    assert result.scan_errors is None
    assert checked_lookups["indexed"] and not checked_lookups["walked"]
