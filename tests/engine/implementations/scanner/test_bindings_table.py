"""Every binding of a data value has its state at its line: a generated table of binding forms x value forms
x kinds x places, scanned by both scanners. In each cell the bound name has a state at the binding's line
whose parents reach the source table's state, and a write planted after it is a state at its own line; in the
cells of `MARKED_RULES` alone, what the scan cannot place is marked instead (the walk stops there)."""

from __future__ import annotations

import itertools
import textwrap

import pytest
from support.code_scanner import SCANNERS, scan_with

# The binding's statement; ``{v}`` is the value form, bound to ``a``. The forms of the grammar's nodes that bind
# a name to a value: assignments of every target shape, ``:=`` wherever an expression runs (comprehensions
# included, where it binds in the scope around them), loop, ``with`` and comprehension targets, ``match``
# captures of every pattern, parameters and their defaults (a lambda's too), class bodies, ``global`` and ``nonlocal``, a
# name bound again after ``del``, the body of a generic function. (An ``except`` target and an import bind
# an exception or what a module made, a type alias a lazily made alias: none binds a value made here.)
BINDINGS = {
    "assign": "a = {v}",
    "tuple": "a, b = {v}, {v}",
    "list target": "[a, b] = [{v}, {v}]",
    "unpacking": "a, b = [{v}, {v}]",
    "starred": "a, *rest = {v}, {v}, {v}",
    "chained": "a = b = {v}",
    "annotated": "a: object = {v}",
    "walrus": "flag = (a := {v}) is None",
    "for target": "for a in [{v}]:\n    pass",
    "with target": "with nullcontext({v}) as a:\n    pass",
    "augmented": "a = 0\na += {v}",
    "walrus in a list comprehension": "flags = [(a := {v}) is None for _ in range(1)]",
    "walrus in a set comprehension": "flags = {{(a := {v}) is None for _ in range(1)}}",
    "walrus in a generator": "flag = any((a := {v}) is None for _ in range(1))",
    "walrus in a condition": "if (a := {v}) is not None:\n    pass",
    "walrus in a loop condition": "while [(a := {v})] is None:\n    pass",
    "walrus in an assert": "assert [(a := {v})]",
    "walrus in a raise": "try:\n    raise ValueError((a := {v}))\nexcept ValueError:\n    pass",
    "walrus in a call": "key = id((a := {v}))",
    "comprehension target": "a = [a for a in [{v}]][0]",
    "match sequence": "match [{v}, {v}]:\n    case [a, b]:\n        pass",
    "match star": "match ({v}, {v}, {v}):\n    case (a, *rest):\n        pass",
    "match mapping": 'match {{"k": {v}}}:\n    case {{"k": a}}:\n        pass',
    "match mapping rest and guard": 'match {{"k": {v}}}:\n    case {{**held}} if (a := held["k"]) is not None:\n        pass',
    "match class": "match Named({v}, {v}):\n    case Named(a, b):\n        pass",
    "match class keyword": "match Held({v}, {v}):\n    case Held(b=a):\n        pass",
    "match as": "match {v}:\n    case object() as a:\n        pass",
    "match capture": "match {v}:\n    case a:\n        pass",
    "match or": "match ({v}, 1):\n    case (a, 2) | (a, 1):\n        pass",
    "parameter default": "def pick(a={v}):\n    return a\na = pick()",
    "lambda parameter": "a = (lambda a: a)({v})",
    "walrus in a lambda default": "pick = lambda x=(a := {v}): x",
    "class body": "class K:\n    a = {v}\na = K.a",
    "global": "def put():\n    global a\n    a = {v}\nput()",
    "nonlocal": "a = None\ndef put():\n    nonlocal a\n    a = {v}\nput()",
    "after del": "a = 0\ndel a\na = {v}",
    "generic function body": "def put[Kind]() -> None:\n    global a\n    a = {v}\nput()",
    "async with": ("async def run():\n    async with nullcontext({v}) as a:\n        pass\n    return a\n"
                   "a = asyncio.run(run())"),
}
# The line of the binding within its form, where it is not the first.
BINDING_LINES = {"augmented": 1, "global": 2, "nonlocal": 3, "after del": 2, "generic function body": 2,
                 "class body": 1, "async with": 1, "walrus in a raise": 1,
                 **{form: 1 for form in BINDINGS if form.startswith("match ")}}
# The forms only a function's body can hold.
FUNCTION_FORMS = ("nonlocal",)
# The value forms per kind, ``S`` the source as the place reads it; None where the form has no meaning.
VALUES = {
    "subscript": {"ndarray": "S[2]", "DataFrame": 'S["v"]', "Series": "S[[1, 2]]"},
    "slice": {"ndarray": "S[1:4]", "DataFrame": "S[1:4]", "Series": "S[1:4]"},
    "fancy index": {"ndarray": "S[[1, 2, 5]]", "DataFrame": 'S[["v", "w"]]', "Series": "S[[1, 2, 5]]"},
    "boolean mask": {"ndarray": "S[S[:, 0] > 2]", "DataFrame": 'S[S["v"] > 2]', "Series": "S[S > 2]"},
    ".loc": {"ndarray": None, "DataFrame": 'S.loc[1:4, ["v"]]', "Series": "S.loc[1:4]"},
    ".iloc": {"ndarray": None, "DataFrame": "S.iloc[[1, 2]]", "Series": "S.iloc[[1, 2]]"},
    ".copy()": {"ndarray": "S.copy()", "DataFrame": "S.copy()", "Series": "S.copy()"},
    "method": {"ndarray": "S.round(1)", "DataFrame": "S.round(1)", "Series": "S.round(1)"},
    "library function": {"ndarray": "np.asfortranarray(S)", "DataFrame": "np.abs(S)", "Series": "np.abs(S)"},
    "operator": {"ndarray": "S * 2", "DataFrame": "S * 2", "Series": "S * 2"},
}
SOURCES = {
    "ndarray": "np.arange(24.0).reshape(8, 3)",
    "DataFrame": 'pd.DataFrame({"v": np.arange(8.0), "w": np.arange(8.0) * 2})',
    "Series": "pd.Series(np.arange(8.0))",
}
PLACES = ("module level", "function reading a global", "function reading a parameter",
          "function reading a closure", "loop body", "thread")
HEADER = ("import asyncio\nimport collections\nimport dataclasses\nimport threading\nfrom contextlib import nullcontext\n"
          "import numpy as np\nimport pandas as pd\nNamed = collections.namedtuple('Named', 'a b')\n"
          "@dataclasses.dataclass\nclass Held:\n    a: object\n    b: object\n")
# The source's line (after HEADER).
SOURCE_LINE = len(HEADER.splitlines()) + 1


def planted(kind: str, value_form: str) -> str:
    """A write into the bound value, by the form its kind takes."""
    if kind == "ndarray":
        return "a[0] = 1000.0"
    return "a.iloc[0] = 1000.0"


# Runs of the binding's statement in a loop of its own whose first runs bind no value of a recorded kind
# and whose last binds the value form: ``{v}`` is the value form, ``{none}`` what the first runs bind.
LATER_RUNS = {
    "later run": "({v} if j == 2 else {none})",
    "later run of a call": "(lambda x: x if j == 2 else {none})({v})",
}


def script(binding: str, value_form: str, kind: str, place: str, runs: str | None = None) -> tuple[str, int, int]:
    """(the text, the binding's line, the planted write's line); ``runs``, one of `LATER_RUNS`, runs the
    binding in a loop whose last run alone binds the value, the write planted after the loop."""
    reads = "inner" if place == "function reading a closure" else "src"
    value = VALUES[value_form][kind].replace("S", reads)
    binding_offset = BINDING_LINES.get(binding, 0)
    plant_offset = len(BINDINGS[binding].splitlines())
    if runs is None:
        body = BINDINGS[binding].format(v=value) + "\n" + planted(kind, value_form) + "\n"
    else:
        # ``a += None`` fails: an augmented assignment's first runs add a number.
        value = LATER_RUNS[runs].format(v=value, none="j" if binding == "augmented" else "None")
        body = ("for j in range(3):\n" + textwrap.indent(BINDINGS[binding].format(v=value), "    ") + "\n"
                + planted(kind, value_form) + "\n")
        binding_offset, plant_offset = binding_offset + 1, plant_offset + 1
    lines = HEADER + f"src = {SOURCES[kind]}\n"
    start = SOURCE_LINE + 1
    if place == "module level":
        text, first = lines + body, start
    elif place == "loop body":
        text, first = lines + "for k in range(2):\n" + textwrap.indent(body, "    "), start + 1
    elif place == "function reading a global":
        text = lines + "def f():\n" + textwrap.indent(body, "    ") + "    return a\nout = f()\n"
        first = start + 1
    elif place == "function reading a parameter":
        text = lines + "def f(src):\n" + textwrap.indent(body, "    ") + "    return a\nout = f(src)\n"
        first = start + 1
    elif place == "function reading a closure":
        text = (lines + "def make(inner):\n    def f():\n" + textwrap.indent(body, "        ")
                + "        return a\n    return f\nout = make(src)()\n")
        first = start + 2
    else:
        text = (lines + "box = [None]\ndef f():\n" + textwrap.indent(body, "    ") + "    box[0] = a\n"
                "worker = threading.Thread(target=f)\nworker.start()\nworker.join()\nout = box[0]\n")
        first = start + 2
    return text, first + binding_offset, first + plant_offset


# The value forms are crossed in full with the assignment and loop forms; every other binding form takes a view
# and a new table of each kind at every place: the value form changes what the statement reads, not how it
# binds. (The full product of every form would be some 34,000 scans.)
FULL_VALUE_FORMS = ("assign", "tuple", "list target", "unpacking", "starred", "chained", "annotated", "walrus",
                    "for target", "with target", "augmented")
SOME_VALUE_FORMS = ("slice", "method")


def _holds(binding: str, value_form: str, kind: str, place: str) -> bool:
    return (VALUES[value_form][kind] is not None and (binding not in FUNCTION_FORMS or place.startswith("function"))
            and (binding in FULL_VALUE_FORMS or value_form in SOME_VALUE_FORMS))


def _cells() -> list[tuple[str, str, str, str]]:
    return [cell for cell in itertools.product(BINDINGS, VALUES, SOURCES, PLACES) if _holds(*cell)]


CELLS = _cells()
# The quick loop's sample: every binding form, value form, kind and place at least once, each at its own
# step through the other three so that no two of them always meet.
SAMPLE = {(binding, value_form, kind, place)
          for index, (binding, value_form, kind, place) in enumerate(itertools.product(
              BINDINGS, VALUES, SOURCES, PLACES))
          if _holds(binding, value_form, kind, place) and index % 29 == 0}
SAMPLE |= {cell for cell in CELLS if cell[0] in ("tuple", "starred") and cell[2] == "ndarray"
           and cell[3] == "module level"}
# A binding form the step passes over: its first cell.
SAMPLE |= {min(cell for cell in CELLS if cell[0] == form) for form in BINDINGS
           if not any(cell[0] == form for cell in SAMPLE)}


LATER_CELLS = [(*cell, runs) for cell in CELLS for runs in LATER_RUNS]
# Every binding form, value form, kind, place and run at least once, as `SAMPLE` takes them.
LATER_SAMPLE = {cell for index, cell in enumerate(LATER_CELLS) if index % 31 == 0}


def ancestors(state):
    seen, pending = set(), [state]
    while pending:
        current = pending.pop()
        for parent in current.parent:
            if id(parent) not in seen:
                seen.add(id(parent))
                pending.append(parent)
                yield parent


# Cells the profile hook answers by a mark rather than by placing: (scanner, binding forms, places, runs
# (None: one run), why). Such a cell holds either the placed answer (`_check_cell`) or the marked one
# (`_check_marked`); every other cell, the placed one.
_UNSEEN_TURN = ("the loop's first turn has its last event at the binding's line (the call of the generator or "
                "lambda that binds), and the write after it and the next turn's binding call nothing: the write "
                "through the view is not placed, and the array it reached is marked as changed after its line")
MARKED_RULES = (
    ("profile hook", ("walrus in a generator",), ("loop body",), (None,), _UNSEEN_TURN),
    ("profile hook", ("walrus in a list comprehension", "walrus in a set comprehension", "after del", "class body",
                      "generic function body", "global"), ("loop body",), ("later run of a call",), _UNSEEN_TURN),
)


def marked_rule(scanner: str, binding: str, place: str, runs: str | None) -> str | None:
    return next((why for where, forms, places, run_kinds, why in MARKED_RULES
                 if scanner == where and binding in forms and place in places and runs in run_kinds), None)


def check_cell(scanner: str, binding: str, value_form: str, kind: str, place: str, runs: str | None = None) -> None:
    try:
        _check_cell(scanner, binding, value_form, kind, place, runs)
    except AssertionError:
        if marked_rule(scanner, binding, place, runs) is None:
            raise
        _check_marked(scanner, binding, value_form, kind, place, runs)


def _changed_unseen(state) -> bool:
    return state.release is not None and state.release.changed_unseen


def _check_marked(scanner: str, binding: str, value_form: str, kind: str, place: str, runs: str | None) -> None:
    """The marked answer: every state of the bound name reaches the source or says why its origin cannot be
    read, and the write is placed or marked on a state it reached (the bound value's, or one it came from)."""
    text, _binding_line, plant_line = script(binding, value_form, kind, place, runs)
    result = scan_with(scanner, text, {"__name__": "__main__", "__file__": "bindings.py"})
    assert result.scan_errors is None, result.scan_errors
    states = result.get_dataframes()
    held = [state for state in states if "a" in state.names]
    assert held, (scanner, text, sorted((state.line_no, sorted(map(str, state.names))) for state in states))
    for state in held:
        assert (any(parent.line_no == SOURCE_LINE for parent in ancestors(state))
                or state.origin_unseen_text() is not None or _changed_unseen(state)), (
            scanner, text, state.line_no, [(parent.line_no, sorted(map(str, parent.names)))
                                           for parent in ancestors(state)])
    placed = any(state.line_no == plant_line for state in held)
    reached = [state for state in held if state.line_no != plant_line]
    reached += [parent for state in reached for parent in ancestors(state)]
    assert placed or any(_changed_unseen(state) for state in reached), (
        scanner, text, sorted((state.line_no, sorted(map(str, state.names)), _changed_unseen(state))
                              for state in states))


def _check_cell(scanner: str, binding: str, value_form: str, kind: str, place: str, runs: str | None = None) -> None:
    text, binding_line, plant_line = script(binding, value_form, kind, place, runs)
    assert text.splitlines()[SOURCE_LINE - 1].startswith("src = ")
    result = scan_with(scanner, text, {"__name__": "__main__", "__file__": "bindings.py"})
    assert result.scan_errors is None, result.scan_errors
    states = result.get_dataframes()
    # A capture's value that a call of the match's subject returned has its state at the match's line, where
    # the subject made it; one the subject made with no call, at the case's.
    lines = {binding_line, binding_line - 1} if binding.startswith("match ") else {binding_line}
    bound = [state for state in states if state.line_no in lines and "a" in state.names]
    assert bound, (scanner, text, sorted((state.line_no, sorted(map(str, state.names))) for state in states))
    sources = [state for state in states if state.line_no == SOURCE_LINE]
    assert sources, (scanner, text)
    for state in bound:
        assert state.origin_unseen_text() is None, (scanner, text, state.origin_unseen_text())
        assert any(parent.line_no == SOURCE_LINE for parent in ancestors(state)), (
            scanner, text, [(parent.line_no, sorted(map(str, parent.names))) for parent in ancestors(state)])
    # The write is a state at its own line, or (where the scan cannot place it) the bound value's state says
    # it changed after its line unseen (in a loop, the first run's: a later run's view may hold the values an
    # earlier run wrote at its own line).
    placed = [state for state in states if state.line_no == plant_line and "a" in state.names]
    guarded = any(state.release is not None and state.release.changed_unseen for state in bound)
    assert placed or guarded, (
        scanner, text, sorted((state.line_no, sorted(map(str, state.names))) for state in states))


def _params(cells):
    return [pytest.param(*cell, id="-".join(cell)) for cell in sorted(cells)]


@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize(("binding", "value_form", "kind", "place"), _params(SAMPLE))
def test_a_sample_of_bindings_has_its_state_at_its_line(user_dirs, scanner, binding, value_form, kind, place):
    check_cell(scanner, binding, value_form, kind, place)


@pytest.mark.slow
@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize(("binding", "value_form", "kind", "place"), _params(set(CELLS) - SAMPLE))
def test_every_binding_has_its_state_at_its_line(user_dirs, scanner, binding, value_form, kind, place):
    check_cell(scanner, binding, value_form, kind, place)


@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize(("binding", "value_form", "kind", "place", "runs"), _params(LATER_SAMPLE))
def test_a_sample_of_later_runs_binding_a_value_has_its_state_at_its_line(
        user_dirs, scanner, binding, value_form, kind, place, runs):
    check_cell(scanner, binding, value_form, kind, place, runs)


@pytest.mark.slow
@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize(("binding", "value_form", "kind", "place", "runs"), _params(set(LATER_CELLS) - LATER_SAMPLE))
def test_every_later_run_binding_a_value_has_its_state_at_its_line(
        user_dirs, scanner, binding, value_form, kind, place, runs):
    check_cell(scanner, binding, value_form, kind, place, runs)
