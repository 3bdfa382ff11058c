"""A value a statement makes of what its calls returned by no Python call of its own (an operator, a numpy
function, a slice of an array): it descends from the states of those returned values, as from what the
statement read, on both scanners, on one line or several. No event shows such an operation; without the
link, ``b = f(src) * 2`` descended from ``src`` alone and a write inside ``f`` was out of its lineage."""

from __future__ import annotations

import itertools
import textwrap

import pytest
from support.code_scanner import SCANNERS, scan_with

SOURCES = {
    "ndarray": "np.arange(24.0).reshape(8, 3)",
    "DataFrame": "pd.DataFrame({'v': np.arange(8.0), 'w': np.arange(8.0) * 2})",
    "Series": "pd.Series(np.arange(8.0))",
}
# The helpers: ``f`` writes into a copy of what it is handed, ``g`` into a copy of the global ``src``.
HELPERS = ("def f(t):\n    r = t.copy()\n    r *= 1000\n    return r\n"
           "def g():\n    r = src.copy()\n    r *= 100\n    return r\n")
# Each helper's write: its line and its text.
WRITES = ((6, "r *= 1000"), (10, "r *= 100"))
# Each: the binding statement, and which helper's write the bound value comes from.
FORMS = {
    "an operator": ("b = f(src) * 2", 0),
    "a comparison": ("b = f(src) > 3", 0),
    "a numpy function": ("b = np.log1p(f(src))", 0),
    "a negation": ("b = -f(src)", 0),
    "a helper of no parameter": ("b = g() * 2", 1),
    "two helpers' results": ("b = f(src) - g()", 1),
    "a tuple target": ("b, n = f(src) * 2, 0", 0),
    # A statement of several lines: the call's events are at a line that continues it.
    "a call on the statement's next line": ("b = np.log1p(\n    f(src))", 0),
    "an operator on the statement's next line": ("b = (f(src)\n     * 2)", 0),
}
PLACES = {
    "module level": ("{binding}", 0),
    "function body": ("def run():\n{binding}\n    return b\nout = run()\n", 1),
    "loop body": ("for k in range(2):\n{binding}\n", 1),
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


@pytest.mark.parametrize(("scanner", "form", "kind", "place"),
                         list(itertools.product(SCANNERS, FORMS, SOURCES, PLACES)))
def test_a_value_made_of_a_calls_result_descends_from_it(scanner, form, kind, place):
    binding, helper = FORMS[form]
    text, offset = PLACES[place]
    script = HEADER + f"src = {SOURCES[kind]}\n" + HELPERS + text.format(
        binding=textwrap.indent(binding, "    ") if offset else binding) + "\n"
    line = SOURCE_LINE + len(HELPERS.splitlines()) + 1 + offset
    assert script.splitlines()[line - 1].strip() == binding.splitlines()[0]
    result = scan_with(scanner, script, {"__name__": "__main__", "__file__": "call_results.py"})
    assert result.scan_errors is None
    bound = [state for state in result.values if state.line_no == line and "b" in state.names]
    assert bound, [(state.line_no, sorted(state.names)) for state in result.values]
    writes = {WRITES[helper][0]}
    assert any(ancestor.line_no in writes for state in bound for ancestor in _ancestors(state)), (
        textwrap.indent(script, "  "), [(state.line_no, sorted(state.names), sorted(p.line_no for p in state.parent))
                                        for state in result.values])


# Two tuple splits in a row, each piece of the first made by two library calls (a selection, then a cast):
# each piece of the second descends from what it reads, never from what a piece of the first read.
PIECES = {
    "ndarray": ("part[:, :2].astype(float)", "part[:, 0]"),
    "DataFrame": ("part[['v', 'w']].astype(float)", "part['v']"),
    "Series": ("part[:3].astype(float)", "part[:2]"),
}


@pytest.mark.parametrize(("scanner", "kind", "place"), list(itertools.product(SCANNERS, SOURCES, PLACES)))
def test_each_piece_of_a_tuple_split_descends_from_its_own_reads(scanner, kind, place):
    first, second = PIECES[kind]
    binding = (f"left, right = src[:4], src[4:]\n"
               f"a, b = {first.replace('part', 'left')}, {second.replace('part', 'left')}\n"
               f"c, d = {first.replace('part', 'right')}, {second.replace('part', 'right')}")
    text, offset = PLACES[place]
    script = HEADER + f"src = {SOURCES[kind]}\n" + text.format(
        binding=textwrap.indent(binding, "    ") if offset else binding) + "\n"
    result = scan_with(scanner, script, {"__name__": "__main__", "__file__": "tuple_pieces.py"})
    assert result.scan_errors is None
    sides = {name: {parent_name for state in result.values if name in state.names
                    for parent in state.parent for parent_name in parent.names}
             for name in "abcd"}
    assert sides == {"a": {"left"}, "b": {"left"}, "c": {"right"}, "d": {"right"}}, textwrap.indent(script, "  ")


# A helper hands back a recorded value (a global, one held in a dict): what the statement makes of it by
# no Python call of its own (an array's slice, a builtin, a numpy function) descends from its state.
HANDERS = ("keep = {'t': src}\ndef f():\n    return src\ndef g():\n    return keep['t']\n"
           "class Box:\n    pass\nbox = Box()\nbox.frame = src\ndef h():\n    return box\n"
           "outer = Box()\nouter.box = box\ndef h2():\n    return outer\n"
           "def d():\n    return keep\ndef listed():\n    return [0, src]\n"
           "import collections\nPair = collections.namedtuple('Pair', 'frame n')\ndef nt():\n    return Pair(src, 1)\n"
           "class Slotted:\n    __slots__ = ('frame',)\nslotted = Slotted()\nslotted.frame = src\n"
           "def sl():\n    return slotted\n")
HANDED_FORMS = {
    "a slice": "b = f()[1:4]",
    "a slice of a value held in a dict": "b = g()[1:4]",
    "a method's result": "b = f().astype(float)",
    "a slice of a method's result": "b = f().copy()[1:4]",
    "a builtin": "b = abs(f())",
    "a numpy function": "b = np.sqrt(f())",
    "an operator on a slice": "b = f()[1:4] * 2",
    "a tuple target": "b, n = f()[1:4], 0",
    "a tuple of two helpers": "b, c = f()[1:4], g()[2:5]",
    # No call returns the table: the helper hands back a plain object holding it.
    "a slice of an attribute of a helper's result": "b = h().frame[1:4]",
    # Read out of a plain object, a dict or a list a helper returns, by steps written after the call.
    "an operator on an attribute of a helper's result": "b = h().frame * 2",
    "a numpy function of an attribute of a helper's result": "b = np.sqrt(h().frame)",
    "an attribute of an attribute of a helper's result": "b = h2().box.frame * 2",
    "an item of a dict a helper returns": "b = d()['t'] * 2",
    "an item of a list a helper returns": "b = listed()[1] * 2",
    "a named tuple's field": "b = nt().frame * 2",
    "a slot of a helper's result": "b = sl().frame * 2",
    "getattr of a helper's result": "b = getattr(h(), 'frame') * 2",
    "an attribute of a lambda's result": "b = (lambda: box)().frame * 2",
    "a tuple target of an attribute of a helper's result": "b, n = h().frame * 2, 0",
    # A statement whose only reads are in a lambda's body.
    "a lambda's result": "b = (lambda: src)() * 2",
    "a slice of a lambda's result": "b = (lambda: src)()[1:4]",
}
# An array that owns its memory: a view of one made in C (``h().frame[1:4]``) tells it by its base. (A view
# of a view names the memory's owner as its base, an array no state holds.)
HANDED_SOURCES = {**SOURCES, "ndarray": "np.ones((8, 3)) * np.arange(3.0)"}


@pytest.mark.parametrize(("scanner", "form", "kind", "place"),
                         list(itertools.product(SCANNERS, HANDED_FORMS, HANDED_SOURCES, PLACES)))
def test_a_value_made_of_a_recorded_value_a_call_hands_back_descends_from_it(scanner, form, kind, place):
    binding = HANDED_FORMS[form]
    text, offset = PLACES[place]
    script = HEADER + f"src = {HANDED_SOURCES[kind]}\n" + HANDERS + text.format(
        binding=textwrap.indent(binding, "    ") if offset else binding) + "\n"
    result = scan_with(scanner, script, {"__name__": "__main__", "__file__": "handed_back.py"})
    assert result.scan_errors is None
    bound = [state for state in result.values if "b" in state.names]
    assert bound and all(any(ancestor.line_no == SOURCE_LINE for ancestor in _ancestors(state)) for state in bound), (
        textwrap.indent(script, "  "), [(state.line_no, sorted(state.names), sorted(p.line_no for p in state.parent))
                                        for state in result.values])
    # The other helper's piece holds a value of its own; the count stays out of the lineage.
    assert not any("n" in state.names for state in result.values)


# Objects whose reading runs the script's code: a property, a ``__getattr__``, a ``__getitem__``.
CODE_RUNNING_HOLDERS = """\
import numpy as np
src = np.ones((8, 3)) * np.arange(3.0)
calls = []
class Lazy:
    __slots__ = ("frame",)
    def __getattr__(self, name):
        calls.append(name)
        raise AttributeError(name)
class Prop:
    @property
    def frame(self):
        calls.append("property")
        return src
class Items(dict):
    def __getitem__(self, key):
        calls.append(key)
        return dict.__getitem__(self, key)
lazy = Lazy()
lazy.frame = src
def a():
    return lazy
def p():
    return Prop()
def i():
    return Items(t=src)
b1 = a().frame * 2
b2 = p().frame * 2
b3 = i()['t'] * 2
"""


@pytest.mark.parametrize("scanner", SCANNERS)
def test_reading_out_of_a_calls_result_runs_none_of_the_scripts_code(scanner):
    plain: dict = {"__name__": "__main__"}
    exec(compile(CODE_RUNNING_HOLDERS, "holders.py", "exec"), plain)
    scanned = {"__name__": "__main__", "__file__": "holders.py"}
    result = scan_with(scanner, CODE_RUNNING_HOLDERS, scanned)
    assert result.scan_errors is None
    # The scan read the slot, and ran no property, ``__getattr__`` or ``__getitem__`` the script did not.
    assert scanned["calls"] == plain["calls"] == ["property", "t"]
    for name in ("b1", "b2", "b3"):
        bound = [state for state in result.values if name in state.names]
        assert bound and all(any(ancestor.line_no == 2 for ancestor in _ancestors(state)) for state in bound), name
