"""FrameStackBuilder: function stacks of live frames, with call elements, loop elements and a per-position cache."""

import re
import sys
import textwrap

import pandas as pd
import pytest
from support.monitoring_harness import OWN_PATHS, MonitoringHarness, library_paths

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


@pytest.fixture
def scanner_tracer():
    from vexo_lanthor.engine.implementations.scanner.sys_monitoring_scanner import MonitoringScannerImplementation

    return MonitoringScannerImplementation(skip_module_paths=library_paths() | OWN_PATHS, user_code_cache={})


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


def test_two_calls_from_one_line_share_one_call_element_and_keep_their_tables():
    # A call element names the call site, not the call: the calls a loop makes from one line are one
    # stack, and the two tables they make are two states of it (two objects).
    source = """\
    import pandas as pd
    def load():
        return pd.DataFrame({"a": [1]})
    pair = [load() for _ in range(2)]
    """
    result = MonitoringHarness([FRAME]).run(source, clean_up=False)
    inside = [state for state in result.values if state.line_no == 3]
    assert len({state.func_stack for state in inside}) == 1
    assert len({id(state.value) for state in inside}) == 2


SOURCE = "import sys\ndef f():\n    return sys._getframe()\nframe = f()\n"


def builder_for(source):
    parsers = ParserRegistry()
    parsers["<string>"] = AstParser(source, run_isolated=True)
    functions = UserFunctionRegistry()
    return FrameStackBuilder(parsers=parsers, user_functions=functions, frame_registry=FrameRegistry()), functions


def test_a_kept_position_returns_the_same_tuple_until_the_cache_is_cleared():
    source = "def g():\n    probe()\ng()\n"
    builder, functions = builder_for(source)
    namespace = {"sys": sys}
    seen = {}

    def probe():
        frame = sys._getframe(1)  # g, suspended at this call
        seen["first"] = builder.create_func_stack(frame)
        functions.clear()
        seen["second"] = builder.create_func_stack(frame)
        builder.clear_cache()
        seen["after_clear"] = builder.create_func_stack(frame)
        seen["functions"] = functions.get_all()

    namespace["probe"] = probe
    exec(compile(source, "<string>", "exec"), namespace)
    assert re.fullmatch(f"main,g,{CALL}", ",".join(seen["first"]))
    assert seen["second"] is seen["first"]
    # Built afresh after the clear, which registers the functions again.
    assert seen["after_clear"] == seen["first"] and seen["after_clear"] is not seen["first"]
    assert seen["functions"] == {"g", "main"}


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


# Scripts whose every function stack is built both ways during one scan.
STACK_SCRIPTS = {
    "nested calls and loops": """
        import pandas as pd
        def leaf(frame, k):
            for j in range(2):
                while k < 2:
                    frame = frame.assign(c=k)
                    k += 1
            return frame
        def middle(frame):
            out = leaf(frame, 0)
            return leaf(out, 1)
        def main():
            return middle(pd.DataFrame({"a": [1]}))
        for i in range(2):
            result = main()
        """,
    "recursion": """
        import pandas as pd
        def grow(frame, depth):
            if depth == 0:
                return frame
            bigger = frame.assign(**{f"c{depth}": depth})
            return grow(bigger, depth - 1)
        def fib(n):
            return n if n < 2 else fib(n - 1) + fib(n - 2)
        tall = grow(pd.DataFrame({"a": [1]}), 40)
        number = fib(8)
        """,
    "generators resumed from two callers, library callbacks and exceptions": """
        import pandas as pd
        def frames():
            for k in range(4):
                yield pd.DataFrame({"k": [k]})
        source = frames()
        def first():
            return next(source)
        def second():
            taken = next(source)
            return taken
        a = first()
        b = second()
        c = first()
        def score(row):
            return row["a"] * 2
        applied = pd.DataFrame({"a": [1, 2]}).apply(score, axis=1)
        def fails(frame):
            copy = frame.copy()
            raise ValueError("no")
        for _ in range(2):
            try:
                fails(applied.to_frame())
            except ValueError:
                pass
        """,
    "a helper per row": """
        import pandas as pd
        rows = pd.DataFrame({"v": [1.0, -2.0, 3.0, -4.0], "flag": [0, 0, 0, 0]})
        def inner(frame, i):
            frame.at[i, "flag"] = 1 if frame.at[i, "v"] > 0 else -1
        def mark(frame, i):
            inner(frame, i)
        for i in range(len(rows)):
            mark(rows, i)
        done = [mark(rows, i) for i in range(len(rows))]
        """,
    # New frames of one helper per row take the positions an earlier frame reached from the same caller's
    # place: from two places of one loop, at two depths of a recursion, from a comprehension, and on threads.
    "a helper per row from several places": """
        import threading
        import pandas as pd
        rows = pd.DataFrame({"v": [1.0, -2.0, 3.0], "flag": [0, 0, 0]})
        def inner(frame, i):
            for j in range(2):
                frame.at[i, "flag"] = j if frame.at[i, "v"] > 0 else -j
        def mark(frame, i, depth=0):
            if depth:
                return mark(frame, i, depth - 1)
            inner(frame, i)
        for i in range(len(rows)):
            mark(rows, i)
            mark(rows, i, 2)
        for i in range(len(rows)):
            mark(rows, i, 1)
        done = [mark(rows, i) for i in range(len(rows))]
        def work():
            for i in range(len(rows)):
                mark(rows, i)
        workers = [threading.Thread(target=work) for _ in range(2)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        """,
    "threads and tasks": """
        import asyncio
        import threading
        import pandas as pd
        def work(n):
            made = pd.DataFrame({"n": [n]})
            return made
        workers = [threading.Thread(target=work, args=(n,)) for n in range(2)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        async def load(n):
            await asyncio.sleep(0)
            return pd.DataFrame({"n": [n]})
        async def gather_all():
            return await asyncio.gather(load(1), load(2))
        gathered = asyncio.run(gather_all())
        """,
}


@pytest.mark.slow
@pytest.mark.parametrize("source", STACK_SCRIPTS.values(), ids=STACK_SCRIPTS.keys())
def test_kept_stacks_equal_stacks_walked_afresh(scanner_tracer, source):
    tracer = scanner_tracer
    builder = tracer.frame_stack_builder
    kept = builder.create_func_stack
    compared = []

    def both_ways(frame):
        stack = kept(frame)
        # Walked with every line looked up in its tree again and every call site hashed again, not taken
        # from what earlier frames found.
        parts, builder._own_parts = builder._own_parts, {}
        elements, builder._call_elements = builder._call_elements, {}
        try:
            compared.append((stack, builder.walk_func_stack(frame)))
        finally:
            builder._own_parts = parts
            builder._call_elements = elements
        return stack

    builder.create_func_stack = both_ways
    result = tracer.scan(textwrap.dedent(source) + "\npass\n", scan_globals={"__name__": "__main__"})
    assert result.scan_errors is None
    assert len(compared) > 10
    assert [kept for kept, _walked in compared] == [walked for _kept, walked in compared]
    assert max(len(stack) for stack, _walked in compared) >= 2


def test_a_deep_recursion_keeps_one_call_element_per_level():
    # The frame type comes in through the globals: no import for the parser to infer.
    source = """
    import sys
    sys.setrecursionlimit(5000)
    def down(depth):
        if depth == 0:
            made = pd.DataFrame({"a": [1]})
            return 0
        return down(depth - 1) + 1
    total = down(1500)
    """
    result = MonitoringHarness([FRAME]).run(source, clean_up=False, scan_globals={"__name__": "__main__", "pd": pd})
    assert result.scan_errors is None
    deepest = max((state.func_stack for state in result.values), key=len)
    assert deepest[0] == "main" and len(deepest) == 1 + 1501
    assert all(re.fullmatch(f"down,{CALL}", element) for element in deepest[1:])
    # One element per call site: the module's call, then the function's own line at every level.
    assert len(set(deepest[1:])) == 2 and deepest[1] != deepest[2]


def test_frames_left_by_a_return_or_an_exception_are_not_kept_alive(scanner_tracer):
    source = """
    import gc
    import weakref
    import pandas as pd
    class Marker:
        pass
    refs = []
    def fails(frame):
        marker = Marker()
        refs.append(weakref.ref(marker))
        copy = frame.copy()
        raise ValueError("no")
    def works(frame):
        marker = Marker()
        refs.append(weakref.ref(marker))
        copy = frame.copy()
        return copy
    for _ in range(3):
        try:
            fails(pd.DataFrame({"a": [1]}))
        except ValueError:
            pass
        kept = works(pd.DataFrame({"a": [1]}))
    gc.collect()
    alive = sum(ref() is not None for ref in refs)
    """
    namespace = {"__name__": "__main__"}
    result = scanner_tracer.scan(textwrap.dedent(source) + "\npass\n", scan_globals=namespace)
    assert result.scan_errors is None
    assert len(namespace["refs"]) == 6 and namespace["alive"] == 0


@pytest.mark.parametrize("calls", ["sum(map(helper, [frame] * 40, range(40)))",
                                   "sorted(range(40), key=lambda i: helper(frame, i))[0]",
                                   "[helper(frame, i) for i in range(40)][0]", "helper(frame, 1) + helper(frame, 2)"])
def test_a_function_s_frame_is_let_go_when_it_returns_whatever_called_its_callees(scanner_tracer, calls):
    # The positions of a call site's callees are kept for the next frame of the same call: never its frame.
    source = f"""
    import gc
    import weakref
    import pandas as pd
    class Marker:
        pass
    refs = []
    def helper(frame, i):
        return float(frame.at[0, "a"]) - i
    def shape(frame):
        marker = Marker()
        refs.append(weakref.ref(marker))
        total = {calls}
        return frame.assign(total=total)
    for _ in range(3):
        kept = shape(pd.DataFrame({{"a": [1]}}))
        again = kept + 1
    gc.collect()
    alive = sum(ref() is not None for ref in refs)
    """
    namespace = {"__name__": "__main__"}
    result = scanner_tracer.scan(textwrap.dedent(source) + "\npass\n", scan_globals=namespace)
    assert result.scan_errors is None
    assert len(namespace["refs"]) == 3 and namespace["alive"] == 0
