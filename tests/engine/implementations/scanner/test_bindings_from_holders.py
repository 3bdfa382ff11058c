"""A value bound out of a list, tuple, dict, plain object or iterator that the scan holds no state for: a
generated table of holders (a named tuple, a dataclass, a slotted object and subclasses of the containers
among them) x how the holder was filled x kinds x places, scanned by both scanners.

The tables come from files the way a user's reader reads them. In each cell the value bound at the
binding line (``first = parts[1]``) has the state of the statement that made it, where the scan recorded
that statement, or a state at the line that took it out (or stored it into its holder) that descends from
it or says its statement read values the scan did not record: such a line is never a root of values it
did not make, and a view of a recorded table descends from that table. A write planted after it is a
state at its own line (or, where the scan cannot place it, the bound value's state says it changed after
its line unseen)."""

from __future__ import annotations

import itertools
import textwrap
from pathlib import Path

import pytest
from support.code_scanner import SCANNERS, scan_with

# How a table of each kind is read from the file ``{p}`` names.
READERS = {
    "ndarray": 'np.loadtxt({p}, delimiter=",", skiprows=1)',
    "DataFrame": "pd.read_csv({p})",
    "Series": 'pd.read_csv({p})["v"]',
}
# How ``parts`` is filled (``{r}`` reads the file ``p``, ``{r0}`` the first file, ``{s}`` slices rows);
# None where the form does not take the kind.
FILLS = {
    "comprehension": {kind: "parts = [{r} for p in paths]" for kind in READERS},
    "append in a loop": {kind: "parts = []\nfor p in paths:\n    parts.append({r})" for kind in READERS},
    "list(map(...))": {kind: "parts = list(map(lambda p: {r}, paths))" for kind in READERS},
    "np.split": {"ndarray": "parts = np.split({r0}, 2)", "DataFrame": None, "Series": None},
    "np.array_split": {"ndarray": "parts = np.array_split({r0}, 3)", "DataFrame": None, "Series": None},
    "train_test_split": {kind: "parts = train_test_split({r0}, test_size=0.5, random_state=0)" for kind in READERS},
    # Members no call the scan sees returns: picks by a slice, a builtin's calls of a library's C function,
    # copies made by the values' own C code, an array's rows.
    "comprehension of slices": {kind: "whole = {r0}\nparts = [whole{s} for i in range(2)]" for kind in READERS},
    "append of slices in a loop": {
        kind: "whole = {r0}\nparts = []\nfor i in range(2):\n    parts.append(whole{s})" for kind in READERS},
    "list(map(np.asarray, ...))": {kind: "whole = {r0}\nparts = list(map(np.asarray, [whole[:4], whole[4:]]))"
                                   if kind == "ndarray" else None for kind in READERS},
    "copy.deepcopy": {kind: "parts = copy.deepcopy([{r0}, {r0}])" for kind in READERS},
    "rows of an array": {"ndarray": "parts = list({r0})", "DataFrame": None, "Series": None},
}
# A slice of every other row, by the form the kind takes.
SLICES = {"ndarray": "[i::2]", "DataFrame": ".iloc[i::2]", "Series": ".iloc[i::2]"}
# The holder the value is bound out of: the statements that make it from ``parts`` (none for the list
# itself), and the binding.
HOLDERS = {
    "list": ("", "first = parts[1]"),
    "tuple": ("held = tuple(parts)", "first = held[1]"),
    "dict": ('held = {"a": parts[0], "b": parts[1]}', 'first = held["b"]'),
    "nested": ('held = {"all": [parts, 0]}', 'first = held["all"][0][1]'),
    "attribute of a plain object": ("box = Box()\nbox.item = parts[1]", "first = box.item"),
    "iterator": ("", "first = next(iter(parts[1:]))"),
    # Holders read through their base type's own storage: no code of theirs runs.
    "named tuple": ("held = Pair(parts[0], parts[1])", "first = held.b"),
    "typed named tuple": ("held = TypedPair(parts[0], parts[1])", "first = held[1]"),
    "dataclass": ("held = Held(parts[0], parts[1])", "first = held.b"),
    "slotted object": ("box = Slotted()\nbox.item = parts[1]", "first = box.item"),
    "list subclass": ("held = Rows(parts)", "first = held[1]"),
    "dict subclass": ('held = Keyed(a=parts[0], b=parts[1])', 'first = held["b"]'),
    # What an exception was raised with, read back through the name its handler bound.
    "exception": ("try:\n    raise ValueError(parts[0], parts[1])\nexcept ValueError as err:\n    held = err",
                  "first = held.args[1]"),
}
# The holders' classes, each with a hook of its own that must never run while the scan reads it.
CLASSES = ("class Box:\n    pass\n"
           "Pair = collections.namedtuple('Pair', 'a b')\n"
           "class TypedPair(typing.NamedTuple):\n    a: object\n    b: object\n"
           "@dataclasses.dataclass\nclass Held:\n    a: object\n    b: object\n"
           "class Slotted:\n    __slots__ = ('item',)\n"
           "    def __getattr__(self, name):\n        raise RuntimeError(name)\n"
           "class Rows(list):\n    def __iter__(self):\n        raise RuntimeError('iterated')\n"
           "class Keyed(dict):\n    def values(self):\n        raise RuntimeError('read')\n")
# The fills whose ndarray members are views of the table the fill bound (``whole``): a value taken out of
# the holder descends from that table's state.
VIEW_FILLS = ("comprehension of slices", "append of slices in a loop", "list(map(np.asarray, ...))")
PLACES = ("module level", "function")
HEADER = ("import collections\nimport copy\nimport dataclasses\nimport typing\nimport numpy as np\n"
          "import pandas as pd\nfrom sklearn.model_selection import train_test_split\npd.options.mode.chained_assignment = None\n" + CLASSES)


def planted(kind: str) -> str:
    """A write into the bound value, by the form its kind takes."""
    return "first[0] = 1000.0" if kind == "ndarray" else "first.iloc[0] = 1000.0"


def script(fill: str, holder: str, kind: str, place: str, paths: list[str]) -> tuple[str, range, int, int]:
    """(the text, the lines that fill ``parts``, the binding's line, the planted write's line)."""
    reader = READERS[kind]
    filled = FILLS[fill][kind].format(r=reader.format(p="p"), r0=reader.format(p="paths[0]"), s=SLICES[kind])
    made, binding = HOLDERS[holder]
    body = "\n".join(part for part in (filled, made, binding, planted(kind)) if part) + "\n"
    lines = HEADER + f"paths = {paths!r}\n"
    start = len(lines.splitlines()) + 1
    if place == "module level":
        text = lines + body
    else:
        text = lines + "def f(paths):\n" + textwrap.indent(body, "    ") + "    return first\nout = f(paths)\n"
        start += 1
    fill_lines = range(start, start + len(filled.splitlines()))
    binding_line = fill_lines.stop + len(made.splitlines())
    return text, fill_lines, binding_line, binding_line + 1


def _cells() -> list[tuple[str, str, str, str]]:
    return [(fill, holder, kind, place)
            for fill, holder, kind, place in itertools.product(FILLS, HOLDERS, READERS, PLACES)
            if FILLS[fill][kind] is not None]


CELLS = _cells()
# The quick loop's sample: every fill, holder, kind and place at least once, each at its own step through
# the other three so that no two of them always meet.
SAMPLE = {cell for index, cell in enumerate(CELLS) if index % 5 == 0}


@pytest.fixture
def table_files(tmp_path: Path) -> list[str]:
    """Two small tables as CSV files, a column ``v`` of numbers and one ``w``."""
    paths = []
    for number in range(2):
        path = tmp_path / f"part{number}.csv"
        rows = "\n".join(f"{value + number * 10.0},{value * 2.0}" for value in range(8))
        path.write_text("v,w\n" + rows + "\n")
        paths.append(str(path))
    return paths


def ancestors(state):
    seen, pending = set(), [state]
    while pending:
        current = pending.pop()
        for parent in current.parent:
            if id(parent) not in seen:
                seen.add(id(parent))
                pending.append(parent)
                yield parent


def check_cell(scanner: str, fill: str, holder: str, kind: str, place: str, paths: list[str]) -> None:
    text, fill_lines, binding_line, plant_line = script(fill, holder, kind, place, paths)
    assert text.splitlines()[binding_line - 1].strip().startswith("first = "), text
    result = scan_with(scanner, text, {"__name__": "__main__", "__file__": "holders.py"})
    assert result.scan_errors is None, result.scan_errors
    states = result.get_dataframes()
    shown = sorted((state.line_no, sorted(map(str, state.names)), [parent.line_no for parent in state.parent],
                    state.origin_unseen) for state in states)
    # The lines that only took the value out of a holder or stored it into one (``box.item = parts[1]``):
    # a state there is never a root of values it did not make; a view of the table the fill bound
    # descends from that table's state.
    took = set(range(fill_lines.stop, binding_line + 1))
    for state in states:
        if state.line_no in took:
            reached = any(parent.line_no in fill_lines for parent in ancestors(state))
            if kind == "ndarray" and fill in VIEW_FILLS:
                assert reached and state.origin_unseen_text() is None, (scanner, text, shown)
            assert state.origin_unseen_text() is not None or reached, (scanner, text, shown)
    # The write is a state at its own line, taken from the value's state at the statement that made it or
    # at a line that took it out; where the scan cannot place it, that state says it changed after its
    # line unseen.
    placed = [state for state in states if state.line_no == plant_line and "first" in state.names]
    for state in placed:
        assert any(parent.line_no in fill_lines or parent.line_no in took
                   for parent in ancestors(state)), (scanner, text, shown)
    guarded = any(state.release is not None and state.release.changed_unseen for state in states
                  if state.line_no in fill_lines or state.line_no in took)
    assert placed or guarded, (scanner, text, shown)


def _params(cells):
    return [pytest.param(*cell, id="-".join(cell)) for cell in sorted(cells)]


@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize(("fill", "holder", "kind", "place"), _params(SAMPLE))
def test_a_sample_of_values_bound_out_of_holders(user_dirs, table_files, scanner, fill, holder, kind, place):
    check_cell(scanner, fill, holder, kind, place, table_files)


@pytest.mark.slow
@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize(("fill", "holder", "kind", "place"), _params(set(CELLS) - SAMPLE))
def test_every_value_bound_out_of_a_holder(user_dirs, table_files, scanner, fill, holder, kind, place):
    check_cell(scanner, fill, holder, kind, place, table_files)


# The walk over a model's data bound out of a holder: the loaded arrays, split by a fill form into parts
# (``parts`` of the features, ``labels`` of the targets), the test part bound out of a holder, a planted
# write into it, a model fitted on the first parts and scored on the bound one.
WALK_HEAD = ("import collections\nimport dataclasses\nimport typing\nimport numpy as np\n"
             "from sklearn.datasets import load_diabetes\nfrom sklearn.linear_model import Ridge\n" + CLASSES
             + "X, y = load_diabetes(return_X_y=True)\n")
WALK_FILLS = ("comprehension of slices", "append of slices in a loop", "list(map(np.asarray, ...))", "np.split",
              "np.array_split")


# How the model's scoring reaches the value: bound to a name out of the holder first, or read through the
# holder at each use (``held.b[:6, 2] *= 1000``, then ``model.score(held.b, ...)``).
WALK_USES = ("bound", "through the holder")


def walk_script(fill: str, holder: str, use: str = "bound") -> tuple[str, int, int, set[int]]:
    """(the text, the line that took the value out or put it in its holder, the planted write's line, the
    lines that only use the parts)."""
    features = FILLS[fill]["ndarray"].format(r0="X", s=SLICES["ndarray"])
    targets = FILLS[fill]["ndarray"].format(r0="y", s=SLICES["ndarray"]).replace("parts", "labels").replace(
        "whole", "whole_y")
    made, binding = HOLDERS[holder]
    value = "first"
    if use != "bound":
        value, binding = binding.split(" = ", 1)[1], ""
    body = "\n".join(part for part in (features, targets, made, binding) if part)
    plant = f"{value}[:6, 2] *= 1000"
    text = (WALK_HEAD + body + f"\n{plant}\nmodel = Ridge(alpha=1.0).fit(parts[0], labels[0])\n"
            f"print(model.score({value}, labels[1]))\n")
    lines = text.splitlines()
    planted = lines.index(plant) + 1
    uses = {number for number, line in enumerate(lines, 1) if ".fit(" in line or ".score(" in line}
    return text, planted - 1, planted, uses


WALK_CELLS = [(scanner, fill, holder, use) for scanner, fill, holder, use in itertools.product(
    SCANNERS, WALK_FILLS, HOLDERS, WALK_USES)
              if (holder != "iterator" or fill == "np.split") and (use == "bound" or HOLDERS[holder][0])]


@pytest.mark.slow
@pytest.mark.parametrize(("scanner", "fill", "holder", "use"),
                         [pytest.param(*cell, id="-".join(cell)) for cell in WALK_CELLS])
def test_the_walk_never_roots_the_line_that_took_the_value_out(fresh_engine_store, scanner, fill, holder, use):
    text, binding_line, planted, uses = walk_script(fill, holder, use)
    result = scan_with(scanner, text, {"__name__": "__main__", "__file__": "holders_walk.py"})
    assert result.scan_errors is None, result.scan_errors
    answers = walks_or_refusals(result)
    assert answers, text
    if use == "bound":
        # The bound value's state is its own line's, where the planted write is placed or guarded.
        assert all(not interpretation.endswith(REFUSED) for _roots, interpretation in answers), (text, answers)
    for roots, interpretation in answers:
        assert not roots & (uses | {binding_line}), (text, roots, interpretation)
    # The planted write is named at its line, or the walk says where it stopped and why, or the test
    # refuses values that changed after the line of their state.
    assert any(planted in roots or "The walk stopped at" in interpretation or interpretation.endswith(REFUSED)
               for roots, interpretation in answers), (text, answers)


REFUSED = "the test does not read its later values as that line's"


def walks_or_refusals(result):
    """(the lines the walk names as roots, its interpretation) of each failing z-score test's walk; a test
    refused because its state's values changed after its line gives no roots and the refusal's text."""
    from support.code_scanner import RecordingTelemetry

    from vexo_lanthor.engine.daemons import utils
    from vexo_lanthor.engine.implementations.rca import VexoRCARecommender
    from vexo_lanthor.engine.implementations.runners.vexo_test_runner import ChangedAfterItsLineError

    answers = []
    for record in utils.generate_recommendations(utils.default_test_recommender_repo_factory(), result):
        if record["alias"] != "z_score":
            continue
        try:
            outcome = utils.run_test(result, VexoRCARecommender(), record["line_no"], record["content"],
                                     RecordingTelemetry())
        except ChangedAfterItsLineError as refusal:
            answers.append((set(), str(refusal)))
            continue
        if outcome["result"] and len(outcome["result"]["issues"]) and outcome["rca_config"]:
            rca = utils.run_rca(result, record["content"], outcome["rca_config"])
            roots = {context.dataset.state.line_no for context, _result, _features in rca.get_terminal_node_context()}
            answers.append((roots, rca.interpret()))
    return answers


# A table stored into a holder (``results[key] = ...``) rather than bound to a name: the store's target,
# the holder's set-up before it, and how the stored table is read back.
STORES = {
    "dict item by a constant": ("held = {}", 'held["k"]', 'held["k"]'),
    "dict item by a variable": ('held = {}\nkey = "k"', "held[key]", 'held["k"]'),
    "nested dict item": ('held = {"all": {}}', 'held["all"]["k"]', 'held["all"]["k"]'),
    "list item": ("held = [None]", "held[0]", "held[0]"),
    "attribute of a plain object": ("held = Box()", "held.item", "held.item"),
    "slot of an object": ("held = Slotted()", "held.item", "held.item"),
    "dict subclass item": ("held = Keyed()", 'held["k"]', 'held["k"]'),
}
# What is stored: a table the statement makes of the loaded one, by kind.
STORED = {
    "ndarray": ("np.loadtxt({p}, delimiter=\",\", skiprows=1)", "source[::2] * 2"),
    "DataFrame": ("pd.read_csv({p})", "pd.concat([source, source])"),
    "Series": ('pd.read_csv({p})["v"]', "source.iloc[::2] * 2"),
}


@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("kind", list(STORED))
@pytest.mark.parametrize("store", list(STORES))
def test_a_table_stored_into_a_holder_has_its_state_at_the_store(user_dirs, table_files, store, kind, place, scanner):
    set_up, target, read_back = STORES[store]
    reader, made = STORED[kind]
    body = (f"source = {reader.format(p=repr(table_files[0]))}\n{set_up}\n{target} = {made}\n"
            f"combined = {'np.concatenate' if kind == 'ndarray' else 'pd.concat'}([{read_back}, source])\n")
    text = HEADER + (body if place == "module level" else
                     "def f():\n" + textwrap.indent(body, "    ") + "    return combined\nout = f()\n")
    lines = text.splitlines()
    store_line = next(number for number, line in enumerate(lines, 1) if line.strip().startswith(f"{target} = "))
    source_line = next(number for number, line in enumerate(lines, 1) if line.strip().startswith("source = "))
    result = scan_with(scanner, text, {"__name__": "__main__", "__file__": "stores.py"})
    assert result.scan_errors is None, result.scan_errors
    states = result.get_dataframes()
    shown = sorted((state.line_no, sorted(map(str, state.names)), [parent.line_no for parent in state.parent])
                   for state in states)
    # The stored table's state is at the store, under the target's text, a child of the loaded table's.
    [stored] = [state for state in states if state.line_no == store_line]
    assert target.replace('"', "'") in stored.names, shown
    assert source_line in {parent.line_no for parent in stored.parent}, shown
    # What is made of it read back from the holder descends from it.
    [combined] = [state for state in states if "combined" in state.names]
    assert stored in combined.parent, shown
