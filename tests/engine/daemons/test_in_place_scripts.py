"""Faults written in place after the split (tests/support/scripts, `IN_PLACE_SHAPES`), on both scanners,
through the functions the daemon's handlers call: the root-cause walk names the changing statement, the
same script without the fault names no root there, and the code-fix request offers that statement. Also
a user's model class under `cross_val_score` and regressors' tests."""

import asyncio
import re

import pytest
from support import scripts
from support.agents import agent_answering_first
from support.code_scanner import RecordingTelemetry, scan_with

from vexo_lanthor.engine.daemons import utils
from vexo_lanthor.engine.daemons.request_handlers import handlers
from vexo_lanthor.engine.entities.scanner.base_state_objects import ModelState
from vexo_lanthor.engine.implementations.rca import VexoRCARecommender

SCANNERS = ["monitoring", "profile hook"]
SHAPES = list(scripts.IN_PLACE_SHAPES)
_SCANS = {}


def scan(name, text, scanner):
    """The scan of `text` (a variant of script `name`) by one scanner, made once per test process."""
    key = (name, text, scanner)
    if key not in _SCANS:
        result = scan_with(scanner, text, {"__name__": "__main__", "__file__": str(scripts.path_of(name))})
        assert result.scan_errors is None, (name, scanner)
        _SCANS[key] = result
    return _SCANS[key]


def recommendations_of(result):
    return utils.generate_recommendations(utils.default_test_recommender_repo_factory(), result)


def changed_state(result, line):
    [changed] = [state for state in result.get_dataframes() if state.line_no == line and "X_test" in state.names]
    return changed


def failed_z_scores(result, line):
    """(record, test result) of the z-score recommendations of X_test changed at `line` that found issues."""
    found = []
    changed = changed_state(result, line).object_id
    for record in recommendations_of(result):
        if record["alias"] != "z_score" or record["content"]["parameters"]["dataset"] != changed:
            continue
        outcome = utils.run_test(result, VexoRCARecommender(), line, record["content"], RecordingTelemetry())
        if outcome["result"] and len(outcome["result"]["issues"]) and outcome["rca_config"]:
            found.append((record, outcome))
    return found


def walks(result, line):
    """(terminal (line, feature) pairs, interpretation) of each root-cause walk from `line`."""
    answers = []
    for record, outcome in failed_z_scores(result, line):
        rca = utils.run_rca(result, record["content"], outcome["rca_config"])
        terminal = {(context.dataset.state.line_no, feature)
                    for context, _result, features in rca.get_terminal_node_context() for feature in features}
        answers.append((terminal, rca.interpret()))
    return answers


ROOT_LINE = re.compile(r'for feature "(.*?)" is at .*?\(created on line (\d+)\)')


def named_roots(interpretation):
    """(line, feature) of each root cause the interpretation names for a feature."""
    return {(int(line), feature) for feature, line in ROOT_LINE.findall(interpretation)}


@pytest.mark.slow
@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("shape", SHAPES)
def test_a_fault_written_in_place_is_rooted_at_its_statement(fresh_engine_store, shape, scanner):
    name, text, line = scripts.in_place_variant(shape)
    feature = scripts.IN_PLACE_SHAPES[shape][1]
    variable = "X_test"
    answers = walks(scan(name, text, scanner), line)
    assert answers, "the planted values are flagged"
    for terminal, interpretation in answers:
        assert (line, feature) in terminal
        # The code fix is asked where the walk names each feature's root, and nowhere else.
        assert terminal == named_roots(interpretation)
        assert (f'for feature "{feature}" is at Dataset with variable names "{variable}" (created on line {line})'
                in interpretation)


@pytest.mark.slow
@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("shape", SHAPES)
def test_without_the_fault_no_root_is_found_at_that_statement(fresh_engine_store, shape, scanner):
    name, text, line = scripts.in_place_variant(shape, clean=True)
    result = scan(name, text, scanner)
    if shape in scripts.REACHED_SHAPES:
        # A call or a view that leaves the content as it was makes no state; the split's holds its values.
        assert not [state for state in result.get_dataframes() if state.line_no == line and "X_test" in state.names]
        [split] = {state.line_no: state for state in result.get_dataframes() if "X_test" in state.names}.values()
        feature = scripts.IN_PLACE_SHAPES[shape][1]
        assert split.dataframe[feature].max() < 1000
        return
    # The change is still a state of its own, a child of the table before it.
    changed = changed_state(result, line)
    assert changed.parent and all(parent.line_no < line and "X_test" in parent.names for parent in changed.parent)
    for terminal, interpretation in walks(result, line):
        assert all(found_line != line for found_line, _feature in terminal)
        assert f"(created on line {line})\n" not in interpretation.split(" \n\n", 1)[1] + "\n"


@pytest.mark.slow
@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("shape", SHAPES)
def test_the_code_fix_request_offers_the_statement_that_changed_the_table(
        offline_llm, fresh_engine_store, monkeypatch, publisher, tmp_path, shape, scanner):
    from vexo_lanthor.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider

    name, text, line = scripts.in_place_variant(shape)
    # A statement in a loop's body is offered and placed as written, without its indentation.
    statement = text.split("\n")[line - 1].strip()
    agent, offered = agent_answering_first(statement)
    monkeypatch.setenv("VEXO_LLM_ENABLED", "1")
    monkeypatch.setattr(PydanticCodeFixAgentProvider, "_instance", agent)
    path = tmp_path / f"{name}.py"
    path.write_text(text, encoding="utf-8")
    result = scan(name, text, scanner)
    [(record, outcome)] = failed_z_scores(result, line)[:1]
    request = {"action": "run_vaz", "test_id": record["test_id"], "path": str(path),
               "test_config": record["content"], "rca_config": outcome["rca_config"]}
    asyncio.run(handlers.handle_run_vaz(request, {str(path): result}, publisher, {str(path): str(tmp_path)}))
    _rca, answer = publisher.sent
    assert answer["type"] == "vaz_result", answer
    assert statement in offered
    reply = answer["result"]
    assert (reply["original"], reply["originalStartLine"], reply["originalEndLine"]) == (statement, line, line)


# ---------------------------------------------------------------- one candidate per user line


@pytest.mark.slow
@pytest.mark.parametrize("scanner", SCANNERS)
def test_folds_of_a_cross_validation_make_no_more_recommendations(scanner):
    name = "churn_user_model_folds"
    text = scripts.source_of(name)
    assert text.count("cv=10") == 1
    class_lines = range(text.split("\n").index("class ScaledLogistic(ClassifierMixin, BaseEstimator):") + 1,
                        text.split("\n").index("cancer = load_breast_cancer(as_frame=True)"))
    counts, in_class = [], []
    for folds in (10, 30):
        result = scan(name, text.replace("cv=10", f"cv={folds}"), scanner)
        records = recommendations_of(result)
        counts.append(len(records))
        in_class.append(sorted((record["line_no"], record["alias"]) for record in records
                               if record["line_no"] in class_lines))
        # One candidate per name and line of the user's class, whichever fold called its methods.
        keys = [(state.line_no, frozenset(state.names)) for state in result.candidate_test_states if state.names]
        assert len(keys) == len(set(keys))
        # A fold's labels, made by the library and handed to the inner model, sit on the user's line.
        assert {state.line_no for state in result.candidate_test_states} <= set(range(1, text.count("\n") + 2))
    assert in_class[0] == in_class[1] and in_class[0]
    if scanner == "monitoring":
        # The profile hook also keeps the nameless fold scores, whose tests depend on their values.
        assert counts[0] == counts[1]


@pytest.mark.slow
def test_per_group_values_of_an_apply_make_one_candidate():
    code = ("import numpy as np\n"
            "import pandas as pd\n"
            "rng = np.random.default_rng(3)\n"
            "orders = pd.DataFrame({'customer': rng.integers(0, {groups}, 2000),\n"
            "                       'amount': rng.gamma(2.0, 30.0, 2000)})\n"
            "shares = orders.groupby('customer').apply(\n"
            "    lambda g: g.assign(share=g['amount'] / g['amount'].sum()), include_groups=False)\n")
    for scanner in SCANNERS:
        per_line = []
        for groups in (20, 200):
            result = scan("groups", code.replace("{groups}", str(groups)), scanner)
            per_line.append(sum(1 for state in result.candidate_test_states if state.line_no in (6, 7)))
        # Past the statement's bound of per-group values the table the apply returns is still its own state
        # (the profile hook counts the lambda's values apart from the statement's own call).
        assert 1 <= per_line[0] == per_line[1] <= 2, (scanner, per_line)


# ---------------------------------------------------------------- model tests that fit the model


@pytest.mark.slow
@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("name, regressor", [
    ("shop_prices_loc_in_cents", True),   # LinearRegression
    ("sales_scaled_column", True),
    ("cancer_arrays_texture_unit", False),
    ("churn_shuffled_labels", False),
])
def test_regressors_get_no_classification_test(name, regressor, scanner):
    result = scan(name, scripts.source_of(name), scanner)
    models = {state.object_id for state in result.values if isinstance(state, ModelState)}
    model_tests = [record for record in recommendations_of(result)
                   if record["content"]["parameters"].get("model") in models]
    assert model_tests
    aliases = {record["alias"] for record in model_tests}
    assert ("accuracy_metrics" in aliases) is not regressor


# ---------------------------------------------------------------- a helper that changes its argument


def caller_variable(state):
    """The names of the caller's state a state inside a helper comes from (its first parent up the stack)."""
    current = state
    while current.parent and len(current.func_stack) >= len(state.func_stack):
        current = min(current.parent, key=lambda parent: (parent.line_no, str(parent.state_id)))
    return set(current.names)


@pytest.mark.slow
@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("clean", [False, True])
def test_a_helper_changing_each_split_gives_each_change_its_tests(fresh_engine_store, scanner, clean):
    name = "shop_prices_rescale_helper"
    text = scripts.clean_variant(name) if clean else scripts.source_of(name)
    line = text.split("\n").index('    df.loc[df.index[:6], "price"] *= factor') + 1
    result = scan(name, text, scanner)
    changes = {frozenset(caller_variable(state)): state for state in result.candidate_test_states
               if state.line_no == line and state.names}
    assert set(changes) == {frozenset({"X_train"}), frozenset({"X_test"})}
    # Each change bears the caller's variable beside the helper's own, on both scanners.
    assert all(split | {"df"} == state.names for split, state in changes.items())
    records = recommendations_of(result)
    for split, state in changes.items():
        [record] = [record for record in records if record["alias"] == "z_score"
                    and record["content"]["parameters"]["dataset"] == state.object_id]
        outcome = utils.run_test(result, VexoRCARecommender(), line, record["content"], RecordingTelemetry())
        issues = outcome["result"]["issues"] if outcome["result"] else []
        flagged = [value for issue in issues if issue.get("feature") == "price" for value in issue.get("value") or []]
        # Only the training prices were made 1000 times larger, and only with the fault.
        assert (max(flagged, default=0) > 1000) is (split == {"X_train"} and not clean), (split, flagged)
        if split == {"X_train"} and not clean:
            rca = utils.run_rca(result, record["content"], outcome["rca_config"])
            assert (line, "price") in {(context.dataset.state.line_no, feature)
                                       for context, _result, features in rca.get_terminal_node_context()
                                       for feature in features}


@pytest.mark.slow
@pytest.mark.parametrize("scanner", SCANNERS)
def test_a_change_whose_state_before_was_not_kept_is_never_named_as_the_root(
        fresh_engine_store, scanner, caplog, monkeypatch):
    from vexo_lanthor.engine.implementations.scanner.helpers.in_place import SnapshotBudget

    name, text, line = scripts.in_place_variant("loc assignment")
    # No copy fits: the split's state cannot be kept when the prices change.
    monkeypatch.setattr(SnapshotBudget, "take", lambda self, value: None)
    result = scan_with(scanner, text, {"__name__": "__main__", "__file__": str(scripts.path_of(name))})
    changed = changed_state(result, line)
    assert changed.parent and all(not parent.value_held and not parent.release.kept for parent in changed.parent)
    assert any(f"line {line}" in warning and "'X_test'" in warning for warning in result.warnings)
    answers = walks(result, line)
    assert answers, "the planted values are flagged"
    for terminal, interpretation in answers:
        # Neither the change nor a statement before it: the walk cannot tell which, and says where it stopped.
        assert not any(found_line <= line for found_line, _feature in terminal)
        assert (f'The walk stopped at Dataset with variable names "X_test" (created on line {line}) for feature '
                '"price": the values before it') in interpretation and "were not kept" in interpretation
    assert "cannot place the change seen at line" in caplog.text
