"""A binding whose frame leaves on the binding's own line (a ``return`` or ``yield`` after it, joined by
``;``, a walrus inside the return or in a lambda, the one run of a loop that binds a table): the bound name
has its state at that line, a child of the source's state, on both scanners, as a binding followed by
another line has. No line event comes after such a binding in its frame; the frame's leaving names what
the statement bound."""

from __future__ import annotations

import itertools

import pytest
from support.code_scanner import SCANNERS, scan_with

SOURCES = {
    "DataFrame": ("pd.DataFrame({'v': np.arange(8.0), 'w': np.arange(8.0) * 2})", "src[1:4]", "src.round(1)"),
    "ndarray": ("np.arange(24.0).reshape(8, 3)", "src[1:4]", "src.round(1)"),
    "Series": ("pd.Series(np.arange(8.0))", "src[1:4]", "src.round(1)"),
}

# Each: the function and its call (``{view}`` and ``{made}`` the value forms), and the binding's line in it.
FORMS = {
    "then its return": ("def f():\n    a = {view}; return a\nout = f()\n", 0),
    "then a return of another value": ("def f():\n    a = {made}; return 5\nf()\n", 0),
    "then a yield": ("def g():\n    a = {made}; yield 1\nfirst = next(g())\n", 0),
    "unpacked, then a return": ("def f():\n    a, b = {view}, 0; return b\nf()\n", 0),
    "a walrus in the return": ("def f():\n    return (a := {view}) is None\nf()\n", 0),
    "in the one run of many that binds a table": (
        "def f(i):\n    a = {made} if i == 5 else i; return i\nkeep = [f(i) for i in range(10)]\n", 0),
    "a parameter's view, then its return": ("def f(table):\n    a = table[1:4]; return a\nout = f(src)\n", 0),
    # A lambda's ``:=`` binds in the lambda's own scope, which its one line leaves.
    "a walrus in a lambda": ("f = lambda: (a := {view}) is None\nf()\n", -1),
    "a walrus in a lambda called on its line": ("flag = (lambda: (a := {made}) is None)()\n", -1),
    "a walrus in a lambda a builtin calls": ("flags = list(map(lambda i: (a := {view}) is None, range(3)))\n", -1),
    "a walrus in a comprehension in a lambda": ("f = lambda: [(a := {made}) is None for _ in range(2)]\nf()\n", -1),
    "a walrus in the second lambda of a line": ("fs = [lambda: 0, lambda: (a := {view}) is None]\nfs[1]()\n", -1),
    "a walrus in a lambda inside a lambda": ("f = lambda: (lambda: (a := {made}) is None)()\nf()\n", -1),
}

HEADER = "import numpy as np\nimport pandas as pd\n"
SOURCE_LINE = 3


def _ancestors(state):
    seen, pending = set(), [state]
    while pending:
        for parent in pending.pop().parent:
            if id(parent) not in seen:
                seen.add(id(parent))
                pending.append(parent)
                yield parent


@pytest.mark.parametrize(("scanner", "form", "kind"), list(itertools.product(SCANNERS, FORMS, SOURCES)))
def test_the_name_bound_before_its_frame_leaves_has_its_state(scanner, form, kind):
    source, view, made = SOURCES[kind]
    text, offset = FORMS[form]
    script = HEADER + f"src = {source}\n" + text.format(view=view, made=made)
    line = SOURCE_LINE + 2 + offset
    result = scan_with(scanner, script, {"__name__": "__main__", "__file__": "left_on_line.py"})
    assert result.scan_errors is None
    sources = [state for state in result.values if state.line_no == SOURCE_LINE and "src" in state.names]
    bound = [state for state in result.values if state.line_no == line and "a" in state.names]
    assert sources and bound, [(state.line_no, sorted(state.names)) for state in result.values]
    assert any(source_state in _ancestors(state) for state in bound for source_state in sources)
