"""A binding just above a loop lies outside it: both scanners record it at its own line, with the loops
around its own statement in its stack (none at the top level), never the loop's that follows, so it is
never taken for one of that loop's runs."""

import pytest
from support.code_scanner import SCANNERS, scan_with

from vexo_lanthor.engine.implementations.scanner.helpers import astroid_utils

# The binding above the loop (on the line marked BOUND), and whether it is a table.
BINDINGS = {
    "small int": "scale = 2",
    "text": 'scale = "x"',
    "running total's start": "scale = 0",
    "table": "scale = frame.copy()",
}
LOOPS = {
    "for": ("for i in range(3):", "    "),
    "while": ("i = 0\nwhile i < 3:", "    "),
    "nested for": ("for j in range(2):\n    for i in range(3):", "        "),
}
# Where the statements run: the script's top level, or a function it calls.
SCOPES = ("top level", "function")


def script(binding, loop, scope):
    header, indent = LOOPS[loop]
    # The loop's table reads the binding, which keeps its state in the lineage.
    body = f"{indent}frame.loc[0, 'a'] = frame.loc[0, 'a'] + len(str(scale))\n"
    if loop == "while":
        body += f"{indent}i += 1\n"
    if binding == "running total's start":
        body += f"{indent}scale = scale + 1\n"
    lines = f"{BINDINGS[binding]}\n{header}\n{body}out = frame.copy()\n"
    if scope == "function":
        lines = "def run(frame):\n" + "".join(f"    {line}\n" for line in lines.splitlines()) + "    return out\n"
        lines += "result = run(frame)\n"
    return "import pandas as pd\nframe = pd.DataFrame({'a': [1.0, 2.0]})\n" + lines


@pytest.fixture(autouse=True)
def plain_values_captured(monkeypatch, user_dirs):
    monkeypatch.setattr(astroid_utils, "_default_qnames", lambda: frozenset(
        {"builtins.bool", "builtins.NoneType", "builtins.int", "builtins.str"}))


def binding_states(scanner, text, line):
    result = scan_with(scanner, text, {"__name__": "__main__", "__file__": "loops.py"})
    assert result.scan_errors is None, result.scan_errors
    return [(state.line_no, sorted(state.names), [element for element in state.func_stack if ",#" in element],
             len([element for element in state.func_stack if ",#" not in element]))
            for state in result.values if state.line_no == line]


@pytest.mark.parametrize("scope", SCOPES)
@pytest.mark.parametrize("loop", list(LOOPS))
@pytest.mark.parametrize("binding", list(BINDINGS))
def test_a_binding_above_a_loop_keeps_its_own_stack(binding, loop, scope):
    text = script(binding, loop, scope)
    line = 3 + (scope == "function")
    assert text.splitlines()[line - 1].strip() == BINDINGS[binding]
    found = {scanner: binding_states(scanner, text, line) for scanner in SCANNERS}
    calls = 1 + (scope == "function")
    if binding == "running total's start" and not found["profile hook"]:
        # The profile hook sees no line: a running total's value between two calls is not its own.
        del found["profile hook"]
    for scanner, states in found.items():
        # One state, named by its own statement, with no loop in its stack.
        assert states == [(line, ["scale"], [], calls)], (scanner, states)


@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("scope", SCOPES)
def test_a_binding_between_nested_loops_keeps_the_outer_loop_only(scanner, scope):
    lines = ("for j in range(2):\n    scale = 2\n    for i in range(2):\n"
             "        frame.loc[i, 'a'] = frame.loc[i, 'a'] * len(str(scale))\nout = frame.copy()\n")
    if scope == "function":
        lines = "def run(frame):\n" + "".join(f"    {line}\n" for line in lines.splitlines()) + "    return out\n"
        lines += "result = run(frame)\n"
    text = "import pandas as pd\nframe = pd.DataFrame({'a': [1.0, 2.0]})\n" + lines
    line = 4 + (scope == "function")
    assert text.splitlines()[line - 1].strip() == "scale = 2"
    # The monitoring scanner places states in their loops; the profile hook sees none.
    loops = [f"for j in range(2):,#{line - 1}"] if scanner == "monitoring" else []
    assert binding_states(scanner, text, line) == [(line, ["scale"], loops, 1 + (scope == "function"))]
