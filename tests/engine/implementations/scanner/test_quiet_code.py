"""Quiet keys (`is_quiet_key`): a function of the script that can record nothing and whose results only a
builtin reads (the key of ``sorted``, ``min`` or ``max``, the predicate of ``filter`` or of an `itertools`
filter) is taken as library code by both scanners, and a
scan records the same with that rule as without it. A generated table of function bodies x callers x kinds
of value x scanners, each cell scanned with the rule on and off and, with it on, with the native steps and
with their Python references; the bodies' code is checked to be quiet, and to be a quiet key exactly where
the caller uses it as nothing but a key. Code that is not quiet, or not only a key, is read as such."""

import itertools

import pytest
from support.code_scanner import SCANNERS, shared_scanner
from support.scan_records import SCRIPTS, _value_text, comparable, scan_outcome, script_scan

from vexo_lanthor.engine.implementations.scanner.helpers.quiet_code import (
    is_quiet_code,
    is_quiet_key,
    quiet_callee_guards,
    quiet_callees,
    quiet_callees_hold,
)
from vexo_lanthor.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation
from vexo_lanthor.engine.implementations.scanner.sys_monitoring_scanner import MonitoringScannerImplementation

# Bodies of a one-parameter function ``v``: (expression, whether it gives a plain number or truth that a
# key function may return).
BODIES = {
    "a negated item": ("-v[0]", True),
    "an item": ("v[1]", True),
    "a comparison": ("v[0] > 4.0", True),
    "a constant": ("3", True),
    "a slice": ("v[:2]", False),
    "a product": ("v * 2.0", False),
    "an attribute": ("v.T", False),
    "a tuple of views": ("(v, v[:1])", False),
    "a conditional": ("v[:1] if v is not None else v", False),
    "the parameter": ("v", False),
}

# The value every function is handed: an array, or a frame; its rows as a list, and a library's call of
# the function on each row.
KINDS = {
    "ndarray": ("X = np.arange(12.0).reshape(4, 3)", "list(X)", "np.apply_along_axis(f, 1, X)"),
    "DataFrame": ("X = pd.DataFrame(np.arange(12.0).reshape(4, 3))", "[X.iloc[i] for i in range(4)]",
                  "X.apply(f, axis=1)"),
    # Numbers handed to the function, an array written beside them.
    "numbers": ("X = np.arange(12.0).reshape(4, 3)", "list(range(40))", None),
}
# What the callers hand the function directly: (for arrays and frames, for numbers).
ARGUMENTS = {"ARG2": ("X[1:]", "8"), "ARG": ("X", "7")}

# Bodies of a function of a number (each a number, a text or a pair of numbers, which sort).
NUMBER_BODIES = {
    "a negation": "-v",
    "a remainder": "v % 7",
    "a pair": "(v, -v)",
    "a comparison of numbers": "v > 3",
    "a formatted text": "f'{v}'",
}

# How the function is called: each text defines ``f`` (the quiet function) from ``BODY`` and calls it; a
# write into the source after the calls is the planted change a state must not hold unmarked.
CALLERS = {
    "a sorted key": (True, """
def f(v):
    return BODY
rows = ROWS
order = sorted(rows, key=f)
first = order[0]
"""),
    "a lambda key of max": (True, """
top = max(ROWS, key=lambda v: BODY)
f = None
"""),
    "a filter predicate": (True, """
def f(v):
    return BODY
kept = list(filter(f, ROWS))
first = kept[:1]
"""),
    "a lambda predicate of takewhile": (True, """
import itertools
kept = list(itertools.takewhile(lambda v: BODY, ROWS))
f = None
"""),
    "a key and a call": (True, """
def f(v):
    return BODY
order = sorted(ROWS, key=f)
first = f(order[0])
"""),
    "a builtin map": (False, """
def f(v):
    return BODY
parts = list(map(f, ROWS))
first = parts[0]
"""),
    "a direct call binding the result": (False, """
def f(v):
    return BODY
b = f(ARG)
c, d = f(ARG), f(ARG2)
"""),
    "a call in a loop": (False, """
def f(v):
    return BODY
kept = []
for k in range(3):
    part = f(ARG)
    kept.append(part)
"""),
    "a loop binding a slice between calls": (False, """
def f(v):
    return BODY
kept = []
for k in range(3):
    y = X[k:k + 2]
    part = f(ARG)
    kept.append(y)
"""),
    "a method": (False, """
class Holder:
    def f(self, v):
        return BODY
holder = Holder()
b = holder.f(ARG)
"""),
    "a library's call per row": (False, """
def f(v):
    return BODY
out = APPLY
"""),
    "a lambda": (False, """
f = lambda v: BODY
b = f(ARG)
e = f(ARG2)
"""),
    "a call from a helper": (False, """
def f(v):
    return BODY
def outer(w):
    got = f(w)
    return got
b = outer(ARG)
"""),
}

HEADER = "import numpy as np\nimport pandas as pd\n"


_WRITES = {"ndarray": "X[0, 0] = 1000.0", "DataFrame": "X.iloc[0, 0] = 1000.0", "numbers": "X[0, 0] = 1000.0"}


def _script(body, caller, kind):
    make, rows, apply = KINDS[kind]
    write = _WRITES[kind]
    text = CALLERS[caller][1].replace("BODY", BODIES[body][0] if kind != "numbers" else NUMBER_BODIES[body])
    text = text.replace("ROWS", rows).replace("APPLY", str(apply))
    for placeholder, (data, number) in ARGUMENTS.items():
        text = text.replace(placeholder, number if kind == "numbers" else data)
    return f"{HEADER}{make}\n{text.lstrip()}{write}\nafter = X\n"


def _cells():
    for body, caller in itertools.product(NUMBER_BODIES, CALLERS):
        if caller != "a library's call per row":
            yield body, caller, "numbers"
    for body, caller, kind in itertools.product(BODIES, CALLERS, ("ndarray", "DataFrame")):
        if CALLERS[caller][0] and not BODIES[body][1]:
            continue  # a key function returns what sorting compares
        if kind == "DataFrame" and CALLERS[caller][0] and body != "a constant":
            continue  # a frame's row compares as a series: no order
        if kind == "ndarray" and caller == "a library's call per row" and body == "a tuple of views":
            continue  # the rows' results must stack into one array
        yield body, caller, kind


CELLS = list(_cells())


def _tracer(scanner):
    shared = shared_scanner()
    kind = MonitoringScannerImplementation if scanner == "monitoring" else ProfilerScannerImplementation
    return kind(skip_module_paths=shared.MODULE_PATHS_TO_SKIP, user_code_cache=dict(shared.user_code_cache))


def _with_and_without(scanner, text, scan_globals, values=True):
    tracer = _tracer(scanner)
    outcomes = []
    for quiet in (True, False):
        tracer.quiet_code_rule = quiet
        outcomes.append(scan_outcome(tracer, text, scan_globals, values))
    return outcomes


def _seen_outside(text, scan_globals, scanner):
    """What a scan of ``text`` tells of its names outside its quiet functions, with the rule on and off:
    name -> (the values its states hold, the sources they reach, each by kind and value), for every name
    (less the quiet functions' parameters) a state at a line of no quiet function bears; the scan's error;
    and its states. The plain scan also records what a quiet function's return statement hands back, at that
    statement, and names what it is handed by the parameter: those states are passed through to what they
    reach."""
    quiet = [code for code in _quiet_functions(text).values() if is_quiet_code(code)]
    inside = {line for code in quiet for _start, _end, line in code.co_lines() if line is not None}
    parameters = {name for code in quiet for name in code.co_varnames[:code.co_argcount]}
    tracer = _tracer(scanner)
    seen = []
    for rule in (True, False):
        tracer.quiet_code_rule = rule
        result = tracer.scan(text, scan_globals=dict(scan_globals))

        def sources(state, path=()):
            # The states outside with no parent that ``state`` descends from, by kind and value.
            found = set()
            for parent in state.parent:
                if id(parent) not in path:
                    found |= sources(parent, (*path, id(parent)))
            if not state.parent and state.line_no not in inside:
                found.add((type(state).__name__, _value_text(state.value)))
            return found

        summary: dict = {}
        for state in result.values:
            if state.line_no in inside:
                continue
            for name in set(state.names) - parameters:
                values, reached = summary.setdefault(name, (set(), set()))
                values.add(_value_text(state.value))
                reached |= sources(state)
        seen.append((summary, None if result.scan_errors is None else result.scan_errors["type"], result.values))
    return seen


@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize(("body", "caller", "kind"), CELLS)
def test_quiet_code_answered_natively_records_as_the_python_steps(tmp_path, monkeypatch, scanner, body, caller, kind):
    monkeypatch.chdir(tmp_path)
    text = _script(body, caller, kind)
    tracer = _tracer(scanner)
    outcomes = []
    for native in (True, False):
        if scanner == "monitoring":
            tracer.native_line_steps = tracer.native_return_steps = native
        else:
            tracer.native_profile_steps = native
        outcomes.append(scan_outcome(tracer, text, {"__name__": "__main__", "__file__": "quiet.py"}))
    assert outcomes[0] == outcomes[1]


def _planted_before(states, write_line):
    """The names of the states before the write that hold its value unmarked (the guard marks a state
    whose object changed after its line unseen)."""
    return {tuple(sorted(state.names)) for state in states
            if state.line_no < write_line and "1000.0" in _value_text(state.value) and not (
                state.release is not None and state.release.changed_unseen)}


def _quiet_functions(text):
    """The code objects of the functions ``text`` defines (a lambda and a class's methods among them)."""
    found, pending = [], [compile(text, "<string>", "exec")]
    while pending:
        code = pending.pop()
        for constant in code.co_consts:
            if hasattr(constant, "co_code"):
                found.append(constant)
                pending.append(constant)
    return {code.co_name: code for code in found}


@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize(("body", "caller", "kind"), CELLS)
def test_quiet_code_records_what_the_script_records_without_the_rule(tmp_path, monkeypatch, scanner, body, caller,
                                                                     kind):
    monkeypatch.chdir(tmp_path)
    text = _script(body, caller, kind)
    functions = _quiet_functions(text)
    quiet_name = "<lambda>" if caller in ("a lambda", "a lambda key of max", "a lambda predicate of takewhile") else "f"
    assert is_quiet_code(functions[quiet_name])
    # Taken as library code only where nothing but a builtin's key uses it.
    assert is_quiet_key(functions[quiet_name], text) is (caller in (
        "a sorted key", "a lambda key of max", "a filter predicate", "a lambda predicate of takewhile"))
    assert not any(is_quiet_code(code) for name, code in functions.items() if name not in (quiet_name, "Holder"))
    (ruled, ruled_error, states), (plain, plain_error, plain_states) = _seen_outside(
        text, {"__name__": "__main__", "__file__": "quiet.py"}, scanner)
    assert ruled_error == plain_error
    # Every name the plain scan gives a state has states with the rule too, holding every value the plain
    # scan's hold and reaching every source they reach (they may reach more).
    assert set(plain) <= set(ruled)
    for name, (values, reached) in plain.items():
        ruled_values, ruled_reached = ruled[name]
        assert values <= ruled_values, name
        assert reached <= ruled_reached, name
    # The write after the calls is recorded at its line where the plain scan records it (the profile hook
    # sees no write to an array that no event follows), and no state before it holds its value unmarked
    # but where the plain scan's of that name does too (a list of the script's holding the written frame).
    write_line = text.splitlines().index(_WRITES[kind]) + 1

    def written(recorded):
        return any(state.line_no == write_line and "X" in state.names for state in recorded)

    assert written(states) or not written(plain_states)
    assert _planted_before(states, write_line) <= _planted_before(plain_states, write_line)


def _states(scanner, text):
    tracer = _tracer(scanner)
    return tracer.scan(text, scan_globals={"__name__": "__main__", "__file__": "quiet.py"}).values


def _reaches(state, target, seen=None):
    seen = set() if seen is None else seen
    if state is target:
        return True
    if id(state) in seen:
        return False
    seen.add(id(state))
    return any(_reaches(parent, target, seen) for parent in state.parent)


# Bodies that hand back a new array or frame (the others hand back the parameter itself, or a tuple).
MADE = ("a slice", "a product", "an attribute", "a conditional")


@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("body", MADE)
@pytest.mark.parametrize("kind", ("ndarray", "DataFrame"))
def test_a_value_a_quiet_function_returns_is_bound_at_its_callers_line_from_the_source(tmp_path, monkeypatch, scanner,
                                                                                       body, kind):
    monkeypatch.chdir(tmp_path)
    text = _script(body, "a direct call binding the result", kind)
    states = _states(scanner, text)
    source = next(state for state in states if state.line_no == 3 and "X" in state.names)
    bound = [state for state in states if state.line_no == 6 and "b" in state.names]
    assert bound, [(state.line_no, sorted(state.names)) for state in states]
    assert any(_reaches(state, source) for state in bound)


# Code that is not quiet, each for one reason the reading finds.
NOT_QUIET = {
    "binds a name": "def f(v):\n    w = v\n    return w\n",
    "calls": "def f(v):\n    return len(v)\n",
    "reads a global": "def f(v):\n    return v + G\n",
    "reads a closure": "def g():\n    z = 1\n    def f(v):\n        return v + z\n    return f\n",
    "writes an item": "def f(v):\n    v[0] = 1\n",
    "writes an attribute": "def f(v):\n    v.a = 1\n",
    "deletes an item": "def f(v):\n    del v[0]\n",
    "an augmented assignment": "def f(v):\n    v += 1\n    return v\n",
    "a generator": "def f(v):\n    yield v\n",
    "a coroutine": "async def f(v):\n    return v\n",
    "a handler": "def f(v):\n    try:\n        return v[0]\n    except IndexError:\n        return None\n",
    "imports": "def f(v):\n    import os\n    return v\n",
    "a method called": "def f(v):\n    return v.copy()\n",
    "a loop": "def f(v):\n    while v:\n        pass\n",
    "raises": "def f(v):\n    raise v\n",
    "a comprehension": "def f(v):\n    return [w for w in v]\n",
    "a module": "v = 1\n",
}


@pytest.mark.parametrize("case", NOT_QUIET)
def test_code_that_may_record_is_not_quiet(case):
    code = compile(NOT_QUIET[case], "<string>", "exec")
    functions = _quiet_functions(NOT_QUIET[case])
    assert not is_quiet_code(code)
    assert not any(is_quiet_code(function) for function in functions.values())


# Functions quiet but for calls of module names (the names they call), and ones that are not for a reason
# beside their calls (None). Each runs beside ``score``, a quiet function, and ``G``, a number.
CALLING = {
    "a call of a module function": ("def f(v):\n    return score(v) < 5\n", ("score",)),
    "two calls of two names": ("def f(v):\n    return score(v) + other(v, 2)\n", ("score", "other")),
    "quiet": ("def f(v):\n    return v + 1\n", ()),
    "a global read, not called": ("def f(v):\n    return score\n", None),
    "a global read beside the call": ("def f(v):\n    return score(v) + G\n", None),
    "a keyword argument": ("def f(v):\n    return score(i=v)\n", None),
    "a method of the result called": ("def f(v):\n    return score(v).bit_length()\n", None),
    "the result called": ("def f(v):\n    return score(v)(1)\n", None),
    "a parameter called": ("def f(v, g):\n    return g(v)\n", None),
    "binds the result": ("def f(v):\n    w = score(v)\n    return w\n", None),
}

CALLING_MODULE = """
G = 3
def score(v):
    return v % 7
def other(v, w):
    return v * w
def reading(v):
    return len(v)
"""


@pytest.mark.parametrize("case", CALLING)
def test_a_function_quiet_but_for_calls_of_module_names_names_them(case):
    text, names = CALLING[case]
    assert quiet_callees(_quiet_functions(text)["f"]) == names
    assert is_quiet_code(_quiet_functions(text)["f"]) == (names == ())


def test_the_calls_of_a_quiet_caller_rest_on_each_name_holding_a_quiet_function_of_the_same_code():
    module: dict = {}
    exec(compile(CALLING_MODULE + CALLING["two calls of two names"][0], "<string>", "exec"), module)
    code = module["f"].__code__
    guards = quiet_callee_guards(code, module)
    assert [guard[1] for guard in guards] == ["score", "other"] and quiet_callees_hold(guards)
    module["other"] = module["reading"]
    assert not quiet_callees_hold(guards)
    # A function that is not quiet, a builtin, a name the module lacks: no guards at all.
    assert quiet_callee_guards(code, module) is None
    module["other"] = abs
    assert quiet_callee_guards(code, module) is None
    del module["other"]
    assert quiet_callee_guards(code, module) is None
    module["other"] = guards[1][2]
    guards[1][2].__code__ = module["reading"].__code__
    assert not quiet_callees_hold(guards) and quiet_callee_guards(code, module) is None


# Quiet functions that are not only a builtin's key, each for one reason the reading of the text finds.
NOT_ONLY_KEYS = {
    "called too": "def f(v):\n    return -v\nout = sorted([1, 2], key=f)\nb = f(3)\n",
    "mapped": "def f(v):\n    return -v\nout = list(map(f, [1, 2]))\n",
    "held in a list": "def f(v):\n    return -v\nfs = [f]\nout = sorted([1, 2], key=f)\n",
    "a key of a method": "def f(v):\n    return -v\nxs = [2, 1]\nxs.sort(key=f)\n",
    "sorted rebound": "def f(v):\n    return -v\nsorted = max\nout = sorted([1, 2], key=f)\n",
    "sorted imported": "from builtins import max as sorted\ndef f(v):\n    return -v\nout = sorted([1], key=f)\n",
    "read by name": "def f(v):\n    return -v\nout = sorted([1, 2], key=globals()['f'])\n",
    "decorated": "import functools\n@functools.cache\ndef f(v):\n    return -v\nout = sorted([1], key=f)\n",
    "defined twice": "def f(v):\n    return -v\ndef f(v):\n    return v\nout = sorted([1], key=f)\n",
    "rebound": "def f(v):\n    return -v\nout = sorted([1], key=f)\nf = 3\n",
    "a nested function": "def g():\n    def f(v):\n        return -v\n    return sorted([1], key=f)\nout = g()\n",
    "two lambdas on a line": "out = (sorted([1], key=lambda v: -v), list(map(lambda v: -v, [1])))\n",
    "a lambda bound first": "k = lambda v: -v\nout = sorted([1], key=k)\nb = k(2)\n",
    "a method's key": "class C:\n    def f(self, v):\n        return -v\nout = sorted([1], key=C().f)\n",
    "a key of another function": "def f(v):\n    return -v\nout = pd_like([1], key=f)\n",
    "filter rebound": "def f(v):\n    return v > 1\nfilter = map\nout = list(filter(f, [1, 2]))\n",
    "filter a parameter": "def f(v):\n    return v > 1\ndef g(filter):\n    return list(filter(f, [1]))\nout = g(map)\n",
    "a predicate's results mapped": "def f(v):\n    return v > 1\nout = list(filter(None, map(f, [1, 2])))\n",
    "itertools imported as another": "import itertools as it\nout = list(it.takewhile(lambda v: v < 2, [1, 3]))\n",
    "itertools rebound": ("import itertools\nimport functools as itertools\n"
                          "out = list(itertools.dropwhile(lambda v: v < 2, [1, 3]))\n"),
    "itertools a handler's name": ("import itertools\ntry:\n    pass\nexcept Exception as itertools:\n    pass\n"
                                   "out = list(itertools.filterfalse(lambda v: v < 2, [1, 3]))\n"),
    "an accumulate's function": "import itertools\nout = list(itertools.accumulate([1, 2], lambda a, b: a * 2))\n",
    "a groupby's key": "import itertools\nout = [k for k, _g in itertools.groupby([1, 2], key=lambda v: v % 2)]\n",
}


@pytest.mark.parametrize("case", NOT_ONLY_KEYS)
def test_a_quiet_function_used_other_than_as_a_builtins_key_is_the_scripts(case):
    text = NOT_ONLY_KEYS[case]
    functions = _quiet_functions(text)
    quiet = [code for code in functions.values() if is_quiet_code(code)]
    assert quiet
    assert not any(is_quiet_key(code, text) for code in quiet)


@pytest.mark.parametrize("text", [
    "def f(v):\n    return -v\nout = sorted([1, 2], key=f)\n",
    "out = max([1, 2], key=lambda v: (v % 2, -v))\n",
    "def f(v):\n    return v[0]\nlow = min([(1, 2)], key=f)\nhigh = max([(1, 2)], key=f)\n",
    "def f(v):\n    return v % 2\nodd = list(filter(f, range(5)))\n",
    "import itertools\nfrom itertools import chain\nhead = list(itertools.takewhile(lambda v: v < 3, range(5)))\n",
    "import itertools\nrest = list(itertools.dropwhile(lambda v: v < 3, range(5)))\n",
    "import itertools\neven = list(itertools.filterfalse(lambda v: v % 2, range(5)))\n",
])
def test_a_quiet_function_used_only_as_a_builtins_key_is_a_quiet_key(text):
    quiet = [code for code in _quiet_functions(text).values() if is_quiet_code(code)]
    assert quiet and all(is_quiet_key(code, text) for code in quiet)


# Scripts whose records depend on when a timer's signal lands, which differs from scan to scan.
TIMED = {"hostile/alarms_itself"}


@pytest.mark.slow
@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("name", [name for name in SCRIPTS if name not in TIMED])
def test_each_script_records_the_same_with_and_without_the_quiet_code_rule(tmp_path, monkeypatch, scanner, name):
    monkeypatch.chdir(tmp_path)
    text, scan_globals, values = script_scan(name)
    ruled, plain = _with_and_without(scanner, text, scan_globals, values=values)
    assert comparable(name, ruled[0], ruled[1:]) == comparable(name, plain[0], plain[1:])


def test_a_quiet_key_over_many_values_starts_and_returns_once_on_the_monitoring_scanner(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    tracer = _tracer("monitoring")
    calls = []
    started = tracer._started

    def counting(code, frame):
        if code.co_name == "key":
            calls.append(code)
        return started(code, frame)

    tracer._started = counting
    text = "def key(v):\n    return -v\norder = sorted(range(5000), key=key)\n"
    result = tracer.scan(text, scan_globals={"__name__": "__main__", "__file__": "quiet.py"})
    assert result.scan_errors is None
    # The first start switches the function's start off where it is.
    assert len(calls) == 1

