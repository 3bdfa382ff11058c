"""Every binding of a data value has its state at its line: a generated table of binding forms x value forms
x kinds x places, scanned by both scanners. In each cell the bound name has a state at the binding's line
whose parents reach the source table's state, and a write planted after it is a state at its own line."""

from __future__ import annotations

import itertools
import textwrap

import pytest
from support.code_scanner import SCANNERS, scan_with

# The binding's statement; ``{v}`` is the value form, bound to ``a``.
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
}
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
HEADER = "import threading\nfrom contextlib import nullcontext\nimport numpy as np\nimport pandas as pd\n"
# The source's line (after HEADER).
SOURCE_LINE = 5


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
    binding_offset = 1 if binding == "augmented" else 0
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


def _cells() -> list[tuple[str, str, str, str]]:
    return [(binding, value_form, kind, place)
            for binding, value_form, kind, place in itertools.product(BINDINGS, VALUES, SOURCES, PLACES)
            if VALUES[value_form][kind] is not None]


CELLS = _cells()
# The quick loop's sample: every binding form, value form, kind and place at least once, each at its own
# step through the other three so that no two of them always meet.
SAMPLE = {(binding, value_form, kind, place)
          for index, (binding, value_form, kind, place) in enumerate(itertools.product(
              BINDINGS, VALUES, SOURCES, PLACES))
          if VALUES[value_form][kind] is not None and index % 29 == 0}
SAMPLE |= {cell for cell in CELLS if cell[0] in ("tuple", "starred") and cell[2] == "ndarray"
           and cell[3] == "module level"}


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


def check_cell(scanner: str, binding: str, value_form: str, kind: str, place: str, runs: str | None = None) -> None:
    text, binding_line, plant_line = script(binding, value_form, kind, place, runs)
    assert text.splitlines()[SOURCE_LINE - 1].startswith("src = ")
    result = scan_with(scanner, text, {"__name__": "__main__", "__file__": "bindings.py"})
    assert result.scan_errors is None, result.scan_errors
    states = result.get_dataframes()
    bound = [state for state in states if state.line_no == binding_line and "a" in state.names]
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
