"""FrameStackBuilder: function stacks of live frames, with call elements, loop elements and a per-position cache."""

import re
import sys

import pytest
from support.monitoring_harness import MonitoringHarness

from vexo_lanthor.engine.implementations.scanner.ast_parser import AstParser
from vexo_lanthor.engine.implementations.scanner.helpers import astroid_utils
from vexo_lanthor.engine.implementations.scanner.helpers.frame_registry import FrameRegistry
from vexo_lanthor.engine.implementations.scanner.helpers.frame_stack_builder import FrameStackBuilder
from vexo_lanthor.engine.implementations.scanner.helpers.parser_registry import ParserRegistry
from vexo_lanthor.engine.implementations.scanner.helpers.user_function_registry import UserFunctionRegistry

FRAME = "pandas.core.frame.DataFrame"
CALL = r"[0-9a-f]{16}"


@pytest.fixture(autouse=True)
def quick_defaults(monkeypatch, user_dirs):
    monkeypatch.setattr(astroid_utils, "_default_qnames", lambda: frozenset({FRAME}))


def states_by_line(result):
    return {state.line_no: state for state in result.values}


def test_the_six_element_stack_of_nested_calls_and_loops():
    source = """\
    import pandas as pd
    def inner():
        frames = []
        for j in range(1):
            k = 0
            while k < 1:
                made = pd.DataFrame({"a": [j]})
                k += 1
        return made
    def outer():
        return inner()
    for i in range(1):
        result = outer()
    """
    result = MonitoringHarness([FRAME]).run(source, clean_up=False)
    assert result.scan_errors is None
    stack = states_by_line(result)[7].func_stack
    assert len(stack) == 6
    assert stack[0] == "main" and stack[1] == "for i in range(1):,#12"
    assert re.fullmatch(f"outer,{CALL}", stack[2]) and re.fullmatch(f"inner,{CALL}", stack[3])
    assert stack[4:] == ("for j in range(1):,#4", "while k < 1:,#6")


def test_a_user_function_named_main_adds_no_digest():
    source = """\
    import pandas as pd
    def main():
        made = pd.DataFrame({"a": [1]})
        return made
    main()
    """
    result = MonitoringHarness([FRAME]).run(source, clean_up=False)
    assert states_by_line(result)[3].func_stack == ("main",)


def test_two_calls_from_one_line_get_different_call_elements():
    source = """\
    import pandas as pd
    def load():
        return pd.DataFrame({"a": [1]})
    pair = [load() for _ in range(2)]
    """
    result = MonitoringHarness([FRAME]).run(source, clean_up=False)
    inside = {state.func_stack for state in result.values if state.line_no == 3}
    assert len(inside) == 2


SOURCE = "import sys\ndef f():\n    return sys._getframe()\nframe = f()\n"


def builder_for(source):
    parsers = ParserRegistry()
    parsers["<string>"] = AstParser(source, run_isolated=True)
    functions = UserFunctionRegistry()
    return FrameStackBuilder(parsers=parsers, user_functions=functions, frame_registry=FrameRegistry()), functions


def test_a_cached_position_returns_the_same_tuple_and_registers_nothing():
    source = "def g():\n    probe()\ng()\n"
    builder, functions = builder_for(source)
    namespace = {"sys": sys}
    seen = {}

    def probe():
        frame = sys._getframe(1)  # g, suspended at this call
        seen["first"] = builder.create_func_stack(frame)
        functions.clear()
        seen["second"] = builder.create_func_stack(frame)

    namespace["probe"] = probe
    exec(compile(source, "<string>", "exec"), namespace)
    assert re.fullmatch(f"main,g,{CALL}", ",".join(seen["first"]))
    assert seen["second"] is seen["first"] and functions.get_all() == set()
    builder.clear_cache()
    assert builder._frame_stack_cache == {}


def test_a_frame_without_caller_gets_the_empty_stack_cached():
    builder, _functions = builder_for(SOURCE)

    def generator():
        yield

    suspended = generator()
    next(suspended)
    frame = suspended.gi_frame
    assert frame.f_back is None
    first = builder.create_func_stack(frame)
    assert first == () and builder.create_func_stack(frame) is first
