"""Capture engine: call, line and return captures and lineage linking, on live frames under the monitoring harness."""

import sys
from contextvars import ContextVar

import pandas as pd
import pytest
from support.monitoring_harness import MonitoringHarness, user_modules

from vexo_lanthor.engine.entities.scanner import DataframeState, FunctionMapping, StateFactory, UnstructuredState
from vexo_lanthor.engine.implementations.scanner.ast_parser import AstParser
from vexo_lanthor.engine.implementations.scanner.helpers import astroid_utils, capture_utils
from vexo_lanthor.engine.implementations.scanner.helpers.capture_utils import (
    MISSING,
    UnableToGetSourceError,
    _get_mapped_node_for_return,
    capture_from_call,
    link_state_to_parents,
)
from vexo_lanthor.engine.implementations.scanner.helpers.parser_registry import ParserRegistry
from vexo_lanthor.engine.implementations.scanner.helpers.user_function_registry import UserFunctionRegistry
from vexo_lanthor.engine.implementations.scanner.scan_results import CodeScannerResult

FRAME = "pandas.core.frame.DataFrame"


@pytest.fixture(autouse=True)
def quick_defaults(monkeypatch, user_dirs):
    monkeypatch.setattr(astroid_utils, "_default_qnames", lambda: frozenset({FRAME}))


@pytest.fixture
def scan():
    harness = MonitoringHarness([FRAME])

    def run(source, clean_up=False):
        result = harness.run(source, clean_up=clean_up)
        assert result.scan_errors is None, result.scan_errors
        return result

    return run


def named(result, name):
    found = [state for state in result.values if name in state.names]
    assert len(found) == 1, (name, [state.names for state in result.values])
    return found[0]


def node_text(state):
    return state.node.as_string()


# --------------------------------------------------------------------------
# Under the harness


@pytest.mark.slow
def test_a_frame_passed_into_a_user_function_is_copied_into_its_stack(scan):
    result = scan(
        """
        import pandas as pd
        def make():
            return pd.DataFrame({"a": [1, 2]})
        def clean(frame):
            return frame.dropna()
        df = make()
        out = clean(df)
        """,
        clean_up=True,
    )
    df, frame, out = named(result, "df"), named(result, "frame"), named(result, "out")
    assert df.func_stack == ("main",) and out.func_stack == ("main",)
    assert frame.func_stack[:1] == ("main",) and frame.func_stack[1].startswith("clean,")
    assert frame.parent == {df} and frame in df.children
    assert frame.parent_func_mapping.function_name == "Assign"
    assert frame.parent_func_mapping.function_arguments == {df.state_id}
    assert frame.state_name == "frame" and frame.names == {"frame"}


def test_a_tuple_assignment_gives_each_call_its_own_target_in_its_own_frame(scan):
    result = scan(
        """
        import pandas as pd
        def g(): return pd.DataFrame({"g": [1]})
        def h(): return pd.DataFrame({"h": [1]})
        def foo(a): return a.copy()
        def bar(b):
            p, q = g(), h()
            return b.copy()
        a = pd.DataFrame({"a": [1]})
        b = pd.DataFrame({"b": [1]})
        x, y = foo(a), bar(b)
        """
    )
    assert [node_text(named(result, name)) for name in ("x", "p", "q", "y")] == [
        "x = foo(a)",
        "p = g()",
        "q = h()",
        "y = bar(b)",
    ]


def test_without_positions_the_elements_are_handed_out_per_frame_and_statement(scan, monkeypatch):
    monkeypatch.setattr(capture_utils, "_split_holding_call", lambda frame, split: None)
    result = scan(
        """
        import pandas as pd
        def g(): return pd.DataFrame({"g": [1]})
        def h(): return pd.DataFrame({"h": [1]})
        def bar(b):
            p, q = g(), h()
            return b.copy()
        def foo(a): return a.copy()
        a = pd.DataFrame({"a": [1]})
        b = pd.DataFrame({"b": [1]})
        x, y = foo(a), bar(b)
        """
    )
    assert [node_text(named(result, name)) for name in ("x", "p", "q", "y")] == [
        "x = foo(a)",
        "p = g()",
        "q = h()",
        "y = bar(b)",
    ]


def test_a_call_that_raises_no_return_event_does_not_shift_the_tuple_elements(scan):
    result = scan(
        """
        import pandas as pd
        def load(): return pd.DataFrame({"a": [1]})
        a = pd.DataFrame({"a": [1]})
        n, df = len(a), load()
        n, df = len(a), load()
        """
    )
    assert {node_text(state) for state in result.values if "df" in state.names} == {"df = load()"}


def test_one_frame_passed_as_two_parameters_gives_one_copy_that_is_not_its_own_child(scan):
    result = scan(
        """
        import pandas as pd
        def both(a, b):
            return a
        df = pd.DataFrame({"a": [1]})
        both(df, df)
        """
    )
    copy = named(result, "a")
    assert copy.names == {"a", "b"} and copy.state_name == "a"
    assert copy not in copy.children and copy.parent == {named(result, "df")}


def test_a_call_named_after_a_user_function_that_recorded_nothing_links_what_it_reads(scan):
    result = scan(
        """
        import pandas as pd
        from pandas import concat
        class Tools:
            def concat(self, n):
                return n + 1
        Tools().concat(1)
        a = pd.DataFrame({"a": [1]})
        b = pd.DataFrame({"a": [2]})
        out = concat([a, b])
        """
    )
    out = named(result, "out")
    assert out.parent == {named(result, "a"), named(result, "b")}
    assert out.parent_func_mapping.function_name == "concat"


def test_a_user_function_result_hangs_under_its_last_state(scan):
    result = scan(
        """
        import pandas as pd
        def load(path):
            raw = pd.DataFrame({"a": [1, None]})
            return raw.dropna()
        data = load("x")
        """
    )
    data, inner = named(result, "data"), named(result, "raw.dropna()")
    assert data.parent == {inner} and data.parent_func_mapping.function_name == "Assign"
    assert inner.parent == {named(result, "raw")} and inner.parent_func_mapping.function_name == "raw.dropna"


def test_helper_module_functions_are_user_code(scan):
    with user_modules(
        vexo_capture_helpers="""
        import pandas as pd
        def widen(frame):
            wide = frame.assign(b=1)
            return wide
        """
    ):
        result = scan(
            """
            import pandas as pd
            from vexo_capture_helpers import widen
            df = pd.DataFrame({"a": [1]})
            out = widen(df)
            """
        )
    wide, frame = named(result, "wide"), named(result, "frame")
    assert wide.parent == {frame} and frame.parent == {named(result, "df")}
    assert named(result, "out").parent == {wide}


def test_loop_variables_are_recorded_and_iteration_states_cleaned(scan):
    result = scan(
        """
        import pandas as pd
        def parts():
            for i in range(3):
                yield pd.DataFrame({"a": [i]})
        for part in parts():
            doubled = part * 2
        """,
        clean_up=True,
    )
    kept = [state for state in result.values if state.state_name == "part"]
    assert len(kept) == 1 and kept[0].line_no == 6
    doubled = [state for state in result.values if state.state_name == "doubled"]
    assert len(doubled) == 3 and all(state.parent == {kept[0]} for state in doubled)


def test_unstructured_targets_take_the_source_of_their_value(scan):
    result = scan(
        """
        import pandas as pd
        df = pd.DataFrame({"a": [1, 2]})
        size = 1 if df is None else 2
        """
    )
    size = named(result, "size")
    assert isinstance(size, UnstructuredState) and size.value == 2 and size.line_no == 4
    assert size.parent == {named(result, "df")}
    assert size.parent_func_mapping.function_name == "1 if df is None else 2"


def test_a_value_without_a_state_class_fails_the_event_as_a_script_error():
    harness = MonitoringHarness([FRAME])
    harness.types_to_capture = (list,)
    harness.state_factory = StateFactory(data_types=(list,), agent_types=())
    result = harness.run(
        """
        def make():
            return [1]
        items = make()
        """
    )
    assert (result.scan_errors["type"], result.scan_errors["message"]) == (
        "ValueError",
        "Unable to create state from return value",
    )
    assert result.values == []


def test_the_same_object_returned_twice_into_one_stack_is_recorded_once(scan):
    result = scan(
        """
        import pandas as pd
        def same(frame):
            return frame
        df = pd.DataFrame({"a": [1]})
        first = same(df)
        second = same(df)
        """
    )
    module_states = [state for state in result.values if state.func_stack == ("main",)]
    assert len(module_states) == 1 and module_states[0].names == {"df", "first", "second"}


def test_a_script_error_is_kept_and_the_slot_is_freed():
    result = MonitoringHarness([FRAME]).run("x = 1\nraise ValueError('boom')\n")
    assert result.scan_errors["type"] == "ValueError" and result.scan_errors["line_number"] == 2
    assert sys.monitoring.get_tool(sys.monitoring.DEBUGGER_ID) is None


# --------------------------------------------------------------------------
# Direct calls


def frame_data(names=(), stack=("main",), value=None):
    return DataframeState(
        value=pd.DataFrame({"a": [1]}) if value is None else value, names=set(names), func_stack=stack, line_no=1
    )


def store_of(*states):
    store = CodeScannerResult()
    for state in states:
        store.add_result(state)
    return store


def linked(new_state, value, store, *, reads=(), local=None, functions=(), name="Anonymous"):
    mapping = FunctionMapping(function_name=name)
    registry = UserFunctionRegistry()
    for function in functions:
        registry.add(function)
    link_state_to_parents(
        new_state=new_state,
        value=value,
        unfiltered_parents={read: {"op"} for read in reads},
        function_mapping=mapping,
        scan_results=store,
        locals_snapshot=local or {},
        user_functions=registry,
    )
    return mapping


def test_rule_one_takes_the_shallowest_state_at_or_under_the_stack():
    value = pd.DataFrame({"a": [1]})
    deep = frame_data(("inside",), ("main", "f,1", "g,2"), value)
    shallow = frame_data(("ret",), ("main", "f,1"), value)
    other = frame_data(("a",))
    store = store_of(deep, shallow, other)
    new = frame_data(stack=("main",), value=value)
    mapping = linked(new, value, store, reads=["a"], local={"a": other.value})
    assert new.parent == {shallow} and mapping.function_name == "Assign"
    assert mapping.function_arguments == {shallow.state_id}


def test_rule_one_prefix_test_is_on_text():
    value = pd.DataFrame({"a": [1]})
    nested = frame_data(("x",), ("main", "for x in y:,#12"), value)
    store = store_of(nested)
    new = frame_data(stack=("main", "for x in y:,#1"), value=value)
    linked(new, value, store)
    assert new.parent == {nested}


def test_rule_two_links_each_distinct_state_once():
    a = frame_data(("a",))
    b = frame_data(("b",))
    store = store_of(a, b)
    new = frame_data()
    mapping = linked(new, new.value, store, reads=["a", "c", "b", "unbound"], local={"a": a.value, "c": a.value, "b": b.value})
    assert new.parent == {a, b} and mapping.function_arguments == {a.state_id, b.state_id}
    assert mapping.function_name == "Anonymous" and new in a.children


def test_rule_two_replaces_the_first_read_by_the_called_functions_last_state():
    a, b = frame_data(("a",)), frame_data(("b",))
    inside = frame_data(("r",), ("main", "f,1"))
    store = store_of(a, b, inside)
    new = frame_data()
    mapping = linked(new, new.value, store, reads=["a", "b"], local={"a": a.value, "b": b.value}, functions=["f"], name="f")
    assert new.parent == {inside, b} and mapping.function_name == "Assign"


def test_a_variable_no_stored_state_is_named_after_is_not_followed():
    a = frame_data()
    a.line_no = 3
    store = store_of(a)
    new = frame_data()
    new.line_no = 4
    linked(new, new.value, store, reads=["a"], local={"a": a.value})
    assert new.parent == set()


def test_a_variable_the_statement_before_on_the_same_line_assigned_is_followed():
    # both = a.join(b); clean = both.dropna(): `both` is named only at the next line event.
    both = frame_data()
    both.line_no = 4
    store = store_of(both)
    clean = frame_data()
    clean.line_no = 4
    linked(clean, clean.value, store, reads=["both"], local={"both": both.value})
    assert clean.parent == {both}


STRING_SOURCE = "import sys\ndef f(self, cls, a, b):\n    return sys._getframe()\n"


def string_frame(registry_source=STRING_SOURCE):
    namespace = {}
    exec(compile(STRING_SOURCE, "<string>", "exec"), namespace)
    registry = ParserRegistry()
    registry["<string>"] = AstParser(registry_source, run_isolated=True)
    return registry, namespace["f"]


def test_call_capture_skips_self_and_classes_and_arguments_of_sibling_stacks():
    registry, function = string_frame()
    df, sibling_only = pd.DataFrame({"a": [1]}), pd.DataFrame({"b": [1]})
    frame = function(df, DataframeState, df, sibling_only)
    module_state = frame_data(("df",), ("main",), df)
    sibling = frame_data(("s",), ("main", "other,9"), sibling_only)
    store = store_of(module_state, sibling)
    callee = ("main", "f,1")
    capture_from_call(
        frame=frame,
        parser_registry=registry,
        func_stack=callee,
        scan_results=store,
        locals_snapshot={"self": df, "cls": DataframeState, "a": df, "b": sibling_only},
    )
    copy = store.get_state_by_id_and_func_stack(id(df), callee)
    assert copy.names == {"a"} and copy.children == set() and module_state.children == {copy}
    assert store.get_state_by_id_and_func_stack(id(sibling_only), callee) is None
    assert copy.line_no == frame.f_lineno and copy.node is not None


def test_unmapped_receiving_line_raises_with_the_frame():
    registry, function = string_frame(registry_source="import sys\n")
    frame = function(None, None, None, None)
    with pytest.raises(UnableToGetSourceError) as raised:
        _get_mapped_node_for_return(frame, registry, ContextVar("return_tuple_var", default=None))
    assert raised.value.args == ("Unable to get AST node for return statement", frame)


def test_missing_is_no_real_value():
    assert MISSING is not None and MISSING != 0
