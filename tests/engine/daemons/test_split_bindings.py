"""The common ways to split arrays record each part at the split's line, on both scanners, through the
functions the daemon's handlers call: a planted write after the split is named at its line or the walk says
why it stops, the lines that only use the parts (the model's ``fit`` and ``score``, the ``return`` of a
function handing out the rows its default holds) are never a root, for the planted values or for natural
outliers of the clean script, and the code fix is never asked for them."""

import asyncio
import re

import pytest
from support.agents import agent_answering_first
from support.code_scanner import SCANNERS, RecordingTelemetry, scan_with

from vexo_lanthor.engine.daemons import utils
from vexo_lanthor.engine.daemons.request_handlers import handlers
from vexo_lanthor.engine.implementations.rca import VexoRCARecommender

HEAD = """import numpy as np
from sklearn.datasets import load_diabetes
from sklearn.linear_model import Ridge
from sklearn.model_selection import KFold
X, y = load_diabetes(return_X_y=True)
"""
PLANT = "X_test[:6, 2] *= 1000\n"
USES = "model = Ridge(alpha=1.0).fit(X_train, y_train)\nprint(model.score(X_test, y_test))\n"
# The split's statements, by form.
SPLITS = {
    "tuple of slices": "X_train, X_test = X[:350], X[350:]\ny_train, y_test = y[:350], y[350:]\n",
    "copies in the tuple": "X_train, X_test = X[:350].copy(), X[350:].copy()\ny_train, y_test = y[:350], y[350:]\n",
    "fancy indexing": ("idx = np.arange(len(X))\nX_train, X_test = X[idx[:350]], X[idx[350:]]\n"
                       "y_train, y_test = y[idx[:350]], y[idx[350:]]\n"),
    "a library function in the tuple": ("X_train, X_test = X[:350], np.asfortranarray(X[350:])\n"
                                        "y_train, y_test = y[:350], y[350:]\n"),
    "unpacking a list": "X_train, X_test = [X[:350], X[350:]]\ny_train, y_test = y[:350], y[350:]\n",
    "match captures": ("match [X[:350], X[350:]]:\n    case [X_train, X_test]:\n        pass\n"
                       "y_train, y_test = y[:350], y[350:]\n"),
    "a walrus in a comprehension": ("X_train = X[:350]\nheld = [(X_test := X[cut:]) for cut in (350,)]\n"
                                    "y_train, y_test = y[:350], y[350:]\n"),
}
# Parts held before the model takes them, written where they are held (at ``{plant}``): the rows a function's
# default holds, which every call that leaves the parameter out returns; the fields of a dataclass and of a
# record in a list, written through the holder and unpacked after. (the text, the planted write, the lines
# that only hand the parts on.)
HELD_OUT = {
    "a mutated default": ("def held_out(rows=X[350:]):\n{plant}    return rows\n"
                          "X_train, y_train, y_test = X[:350], y[:350], y[350:]\nX_test = held_out()\n",
                          "    rows[:6, 2] *= 1000\n", ("return rows",)),
    "a dataclass holder unpacked later": (
        "import dataclasses\n@dataclasses.dataclass\nclass Split:\n    train: object\n    test: object\n"
        "split = Split(X[:350], X[350:])\n{plant}X_train, X_test = split.train, split.test\n"
        "y_train, y_test = y[:350], y[350:]\n",
        "split.test[:6, 2] *= 1000\n", ("X_train, X_test = split.train, split.test",)),
    "a record field written through a holder": (
        'records = [{{"test": X[350:], "train": X[:350]}}]\nbox = records[0]\n{plant}'
        'X_train, X_test = records[0]["train"], records[0]["test"]\ny_train, y_test = y[:350], y[350:]\n',
        'box["test"][:6, 2] *= 1000\n', ('X_train, X_test = records[0]["train"], records[0]["test"]',)),
}
FORMS = {**SPLITS, **{form: body for form, (body, _plant, _taken) in HELD_OUT.items()}}
_SCANS = {}


def script(form, clean=False):
    """(the text, the planted line, the lines that only use the parts or hand them on)."""
    body, plant, taken = FORMS[form], "" if clean else PLANT, ()
    if form in HELD_OUT:
        _body, held_plant, taken = HELD_OUT[form]
        body, plant = body.format(plant="" if clean else held_plant), ""
    text = HEAD + body + plant + USES
    lines = text.splitlines()
    uses = {number for number, line in enumerate(lines, 1)
            if ".fit(" in line or ".score(" in line or line.strip() in taken}
    planted = None if clean else next(number for number, line in enumerate(lines, 1) if "*= 1000" in line)
    return text, planted, uses


def binding_line(text, name):
    """The line of the statement that first binds ``name`` (a target, a capture or a ``:=``)."""
    bound = re.compile(rf"\b{name}\b\s*(:=|=(?!=)|,|\])")
    return next(number for number, line in enumerate(text.splitlines(), 1) if bound.search(line))


def scan(text, scanner):
    key = (text, scanner)
    if key not in _SCANS:
        result = scan_with(scanner, text, {"__name__": "__main__", "__file__": "split.py"})
        assert result.scan_errors is None, result.scan_errors
        _SCANS[key] = result
    return _SCANS[key]


def failing_z_scores(result):
    found = []
    for record in utils.generate_recommendations(utils.default_test_recommender_repo_factory(), result):
        if record["alias"] != "z_score":
            continue
        outcome = utils.run_test(result, VexoRCARecommender(), record["line_no"], record["content"],
                                 RecordingTelemetry())
        if outcome["result"] and len(outcome["result"]["issues"]) and outcome["rca_config"]:
            found.append((record, outcome))
    return found


def walks(result):
    """(the lines the walk names as roots, its interpretation) of each failing z-score test's walk."""
    answers = []
    for record, outcome in failing_z_scores(result):
        rca = utils.run_rca(result, record["content"], outcome["rca_config"])
        roots = {context.dataset.state.line_no for context, _result, _features in rca.get_terminal_node_context()}
        answers.append((roots, rca.interpret()))
    return answers


@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("form", list(SPLITS))
def test_the_parts_of_a_split_are_states_at_its_line(user_dirs, form, scanner):
    text, _planted, _uses = script(form)
    result = scan(text, scanner)
    loaded = {state.line_no for state in result.get_dataframes() if "X" in state.names}
    for name in ("X_train", "X_test"):
        split_line = binding_line(text, name)
        # A capture's part is made by the match's subject, a line above it.
        [state] = [state for state in result.get_dataframes()
                   if state.line_no in (split_line, split_line - 1) and name in state.names]
        lines_up, pending = set(), list(state.parent)
        while pending:
            parent = pending.pop()
            lines_up.add(parent.line_no)
            pending.extend(parent.parent)
        assert lines_up & loaded, (name, lines_up)


@pytest.mark.slow
@pytest.mark.parametrize("clean", [False, True], ids=["planted", "clean"])
@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("form", list(FORMS))
def test_the_walk_never_roots_a_line_that_only_used_the_parts(fresh_engine_store, form, scanner, clean):
    text, planted, uses = script(form, clean)
    answers = walks(scan(text, scanner))
    assert answers
    for roots, interpretation in answers:
        assert not roots & uses, (roots, interpretation)
    if not clean:
        # The planted write is named at its line, or the walk says where it stopped and why.
        assert any(planted in roots or "The walk stopped at" in interpretation for roots, interpretation in answers)


@pytest.mark.slow
@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("form", ["tuple of slices", "fancy indexing", "match captures", "a mutated default",
                                  "a dataclass holder unpacked later"])
def test_the_code_fix_is_never_asked_for_a_line_that_only_used_the_parts(
        offline_llm, fresh_engine_store, monkeypatch, publisher, tmp_path, form, scanner):
    from vexo_lanthor.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider

    text, planted, uses = script(form)
    lines = text.splitlines()
    agent, offered = agent_answering_first(lines[planted - 1])
    monkeypatch.setenv("VEXO_LLM_ENABLED", "1")
    monkeypatch.setattr(PydanticCodeFixAgentProvider, "_instance", agent)
    path = tmp_path / "split.py"
    path.write_text(text, encoding="utf-8")
    result = scan(text, scanner)
    asked = 0
    for record, outcome in failing_z_scores(result):
        request = {"action": "run_vaz", "test_id": record["test_id"], "path": str(path),
                   "test_config": record["content"], "rca_config": outcome["rca_config"]}
        asyncio.run(handlers.handle_run_vaz(request, {str(path): result}, publisher, {str(path): str(tmp_path)}))
        asked += 1
    assert asked
    assert not {lines[number - 1] for number in uses} & {code.strip() for code in offered}, offered
    if scanner == "monitoring":
        # The monitoring scanner places the planted write: the fix is asked for it.
        assert lines[planted - 1].strip() in offered, offered


# The parts bound by a call the scan does not read as a binding: first seen where the model takes them.
UNSEEN = HEAD + """globals().update(X_train=X[:350] * 1.0, y_train=y[:350] * 1.0)
X_train[:6, 2] *= 1000
model = Ridge(alpha=1.0).fit(X_train, y_train)
"""


@pytest.mark.parametrize("scanner", SCANNERS)
def test_a_part_first_seen_where_a_model_takes_it_stops_the_walk_there(fresh_engine_store, scanner):
    result = scan(UNSEEN, scanner)
    fit_line = len(UNSEEN.splitlines())
    [state] = [state for state in result.get_dataframes() if "X_train" in state.names]
    assert state.line_no == fit_line and not state.parent
    assert state.origin_unseen_text() == (f"'X_train' is first seen at line {fit_line}, which only uses it: the "
                                          "statement that made its values was not seen")
    answers = walks(result)
    assert answers
    for roots, interpretation in answers:
        assert fit_line not in roots, interpretation
    assert any(f"'X_train' is first seen at line {fit_line}, which only uses it" in interpretation
               for _roots, interpretation in answers)


# A split of a table bound by such a call: the split reads values no state holds.
READS_UNSEEN = HEAD + """globals().update(Z=X * 1.0)
X_train, X_test = Z[:350], Z[350:]
y_train, y_test = y[:350], y[350:]
model = Ridge(alpha=1.0).fit(X_train, y_train)
print(model.score(X_test, y_test))
"""


@pytest.mark.parametrize("scanner", SCANNERS)
def test_a_split_of_values_no_state_holds_says_so_and_the_walk_stops_there(fresh_engine_store, scanner):
    result = scan(READS_UNSEEN, scanner)
    split_line = READS_UNSEEN.splitlines().index("X_train, X_test = Z[:350], Z[350:]") + 1
    for name in ("X_train", "X_test"):
        [state] = [state for state in result.get_dataframes() if name in state.names]
        assert state.line_no == split_line and not state.parent
        assert state.origin_unseen_text() == (
            f"'{name}' at line {split_line} was made from values the scan holds no state of, so where its values "
            "come from cannot be read")
    answers = walks(result)
    assert answers
    for roots, interpretation in answers:
        assert split_line not in roots and not roots & {split_line + 2, split_line + 3}, interpretation


# Batches a generator of the user's yields, each fitted to one model in turn.
BATCHES = HEAD + """from sklearn.linear_model import SGDRegressor
def batches(n):
    for start in range(0, len(X), n):
        yield X[start:start + n], y[start:start + n]
model = SGDRegressor(random_state=0)
for xb, yb in batches(100):
    model.partial_fit(xb, yb)
print(model.score(X, y))
"""


@pytest.mark.parametrize("scanner", SCANNERS)
def test_the_batches_a_generator_yields_descend_from_what_it_reads_never_from_the_model(user_dirs, scanner):
    from vexo_lanthor.engine.entities.scanner.base_state_objects import ModelState

    result = scan(BATCHES, scanner)
    loaded = {state.line_no for state in result.get_dataframes() if {"X", "y"} & state.names}
    batches = [state for state in result.get_dataframes() if {"xb", "yb"} & state.names]
    assert batches
    for state in batches:
        lines_up, kinds, pending = set(), set(), list(state.parent)
        while pending:
            parent = pending.pop()
            lines_up.add(parent.line_no)
            kinds.add(type(parent))
            pending.extend(parent.parent)
        assert ModelState not in kinds, (sorted(state.names), lines_up)
        assert lines_up & loaded or state.origin_unseen_text() is not None, (sorted(state.names), lines_up)
