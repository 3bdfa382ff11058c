"""The root-cause walk from a model's input array across the statement that made it from a table: a
transformer that keeps the columns in order (scalers, an imputer, a ufunc, `.to_numpy()`, `.values`) leads
from the array's column to the table's column at the same position; one that does not (principal
components, reversed columns) stops the walk there, which says so and names no root at the array. Both
scanners, through the functions the daemon's handlers call (`TRANSFORMER_SHAPES` of the people script,
tests/support/scripts)."""

import asyncio
import re

import pytest
from support import scripts
from support.agents import agent_answering_first
from support.code_scanner import SCANNERS, RecordingTelemetry, scan_with

from vexo_lanthor.engine.daemons import utils
from vexo_lanthor.engine.daemons.request_handlers import handlers
from vexo_lanthor.engine.implementations.rca import VexoRCARecommender

pytestmark = pytest.mark.slow
SHAPES = list(scripts.TRANSFORMER_SHAPES)
STOPPED = re.compile(r'The walk stopped at Dataset with variable names "(.*?)" \(created on line (\d+)\)'
                     r'(?: for feature "(.*?)")?: (.+)\.')


def scan(text, scanner):
    result = scan_with(scanner, text, {"__name__": "__main__",
                                       "__file__": str(scripts.path_of("people_scaled_scores"))})
    assert result.scan_errors is None
    return result


def failed_walks(result, line):
    """(test record, outcome, walk) of each z-score test of a state made on `line` that found issues."""
    found = []
    for record in utils.generate_recommendations(utils.default_test_recommender_repo_factory(), result):
        if record["alias"] != "z_score" or record["line_no"] != line:
            continue
        outcome = utils.run_test(result, VexoRCARecommender(), line, record["content"], RecordingTelemetry())
        if outcome["result"] and len(outcome["result"]["issues"]) and outcome["rca_config"]:
            found.append((record, outcome, utils.run_rca(result, record["content"], outcome["rca_config"])))
    return found


def terminal_of(rca):
    return {(context.dataset.state.line_no, feature)
            for context, _result, features in rca.get_terminal_node_context() for feature in features}


@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("shape", SHAPES)
def test_the_walk_from_a_model_input_crosses_a_transformer_that_keeps_columns(fresh_engine_store, shape, scanner):
    keeps, _made, _form = scripts.TRANSFORMER_SHAPES[shape]
    walk_crosses_exactly_where_columns_are_kept(shape, scanner, keeps)


@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("shape", list(scripts.TRANSFORMER_TABLE))
def test_a_column_keeping_transformer_crosses_by_position_whatever_it_is_given(fresh_engine_store, shape, scanner):
    """Transformers x the forms of their input (a frame, its `.to_numpy()`, its `.values`): a frame handed
    back with the table's own names (`FunctionTransformer(np.log1p)` of a frame, `set_output("pandas")`)
    crosses by position as an array does, never matched by name to values it no longer holds."""
    keeps, _made, _form = scripts.TRANSFORMER_TABLE[shape]
    walk_crosses_exactly_where_columns_are_kept(shape, scanner, keeps)


@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("shape", list(scripts.CROSSING_TABLE))
def test_the_walk_crosses_exactly_where_each_column_keeps_its_order(fresh_engine_store, shape, scanner):
    """Transformers (rising, falling, mixing) x what they hand back (an array; a frame of names of their
    own) x the columns the script then scores (all, reversed, reordered, two of three) x tied or distinct
    values: a result whose columns are no order-keeping function of the table's at their positions stops
    the walk with its sentence, whatever its columns are called; a falling function of tied values crosses."""
    keeps, _made, _form, _tied = scripts.CROSSING_TABLE[shape]
    walk_crosses_exactly_where_columns_are_kept(shape, scanner, keeps)


def walk_crosses_exactly_where_columns_are_kept(shape, scanner, keeps):
    text, fault, score = scripts.transformer_variant(shape)
    walks = failed_walks(scan(text, scanner), score)
    assert walks, "the planted ages are flagged on the scored array"
    for _record, _outcome, rca in walks:
        terminal, interpretation = terminal_of(rca), rca.interpret()
        # The statement that made the array is never the root: the change was written into the table.
        assert not any(line == score for line, _feature in terminal), interpretation
        stops = STOPPED.findall(interpretation)
        if keeps:
            assert (fault, "age") in terminal, interpretation
            assert ('for feature "age" is at Dataset with variable names "X_test" '
                    f"(created on line {fault})") in interpretation
            assert not stops, interpretation
        else:
            assert stops and {int(line) for _names, line, _feature, _reason in stops} == {score}
            assert all("cannot be matched" in reason and f'"X_test" (line {fault})' in reason
                       for _names, _line, _feature, reason in stops), interpretation
            assert [stop.context.dataset.state.line_no for stop in rca.walk_stops()] == [score] * len(stops)


@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("shape", ["standard scaler", "imputer", "principal components"])
def test_the_code_fix_request_offers_the_table_s_change_and_never_the_array_s_statement(
        offline_llm, fresh_engine_store, monkeypatch, publisher, tmp_path, shape, scanner):
    from vexo_lanthor.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider

    keeps, _made, _form = scripts.TRANSFORMER_SHAPES[shape]
    text, fault, score = scripts.transformer_variant(shape)
    lines = text.split("\n")
    agent, offered = agent_answering_first(lines[fault - 1])
    monkeypatch.setenv("VEXO_LLM_ENABLED", "1")
    monkeypatch.setattr(PydanticCodeFixAgentProvider, "_instance", agent)
    path = tmp_path / "people_scaled_scores.py"
    path.write_text(text, encoding="utf-8")
    result = scan(text, scanner)
    record, outcome, _rca = failed_walks(result, score)[0]
    request = {"action": "run_vaz", "test_id": record["test_id"], "path": str(path),
               "test_config": record["content"], "rca_config": outcome["rca_config"]}
    asyncio.run(handlers.handle_run_vaz(request, {str(path): result}, publisher, {str(path): str(tmp_path)}))
    _rca_message, answer = publisher.sent
    assert lines[score - 1] not in offered
    if keeps:
        assert answer["type"] == "vaz_result", answer
        assert offered == [lines[fault - 1]]
        assert answer["result"]["originalStartLine"] == fault
    else:
        # No root to offer: the answer says where the walk stopped and why.
        assert answer["type"] == "vaz_failure" and not offered, answer
