"""The engine on scripts as data scientists write them (tests/support/scripts), through the functions the
daemon's handlers call: root-cause walks, code-fix regions, the lines states are recorded on, and
recommended tests that run on the tables they target and flag the planted faults."""

import ast
import asyncio
import os
import logging
from types import SimpleNamespace

import pytest
from pydantic_ai import ModelRetry
from support import scripts
from support.code_scanner import RecordingTelemetry, shared_scanner

from vexo_lanthor.agent.agent_utils import _get_codefix_region_for_state
from vexo_lanthor.agent.code_fix_base_agent import AbstractCodeFixAgent, CodeFixOutput, FullCodeContext, SingleCodeFix
from vexo_lanthor.engine.daemons import utils
from vexo_lanthor.engine.daemons.request_handlers import handlers
from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState
from vexo_lanthor.engine.implementations.rca import VexoRCARecommender
from vexo_lanthor.engine.implementations.runners import VexoV1ContextAwareRunner
from vexo_lanthor.engine.utils.code_utils import apply_code_fix

_SCANS = {}


def scan_of(name):
    """The scan of a script file, made once per test process; read it only."""
    if name not in _SCANS:
        _SCANS[name] = utils.scan_file(shared_scanner(), str(scripts.path_of(name)))
        assert _SCANS[name].scan_errors is None, name
    return _SCANS[name]


def recommendations_of(name):
    return utils.generate_recommendations(utils.default_test_recommender_repo_factory(), scan_of(name))


def state_named(scan, name):
    [state] = [state for state in scan.values if name in state.names]
    return state


# ---------------------------------------------------------------- root-cause walks


@pytest.mark.slow
@pytest.mark.parametrize("name, line, root", [
    ("iris_species", 6, "flowers"),      # its parent is the bundle load_iris returns
    ("sensor_readings", 17, "raw"),      # its parent is a random generator
    ("loan_pipeline", 28, "applicants"),  # its parent is the path text it was read from
])
def test_root_cause_walk_passes_over_objects_without_columns(fresh_engine_store, name, line, root):
    scan = scan_of(name)
    [record] = [r for r in recommendations_of(name) if r["line_no"] == line and r["alias"] == "z_score"]
    result = utils.run_test(scan, VexoRCARecommender(), line, record["content"], RecordingTelemetry())
    assert len(result["result"]["issues"]) > 0
    formatted, interpretation = utils.format_rca_results(utils.run_rca(scan, record["content"],
                                                                       result["rca_config"]))
    assert f'Tested : Dataset with variable names "{root}"' in interpretation
    assert formatted["result"]


# ---------------------------------------------------------------- code-fix regions


def statement_texts(source):
    """(first line, first column) -> the statement's text as the file writes it, for every statement; for a
    statement with a body (a loop, a function), its header up to the colon."""
    tree = ast.parse(source)
    lines = source.split("\n")

    def column(node):
        return len(lines[node.lineno - 1].encode()[:node.col_offset].decode())

    texts = {}
    for node in ast.walk(tree):
        if not isinstance(node, ast.stmt):
            continue
        segment = ast.get_source_segment(source, node)
        body = getattr(node, "body", None)
        if isinstance(body, list) and body:
            # From the keyword (after any decorators) to where the body starts, up to its last colon.
            first = body[0]
            head = "\n".join(lines[node.lineno - 1:first.lineno])
            head = head[column(node):len(head) - len(lines[first.lineno - 1]) + column(first)].rstrip()
            segment = head[:head.rindex(":") + 1]
        texts[(node.lineno, column(node))] = segment
    return texts


@pytest.mark.slow
@pytest.mark.parametrize("name", scripts.NAMES)
def test_every_region_is_a_whole_statement_that_splices_back_unchanged(name):
    source = scripts.source_of(name)
    texts = statement_texts(source)
    regions = 0
    for state in scan_of(name).values:
        if state.node is None:
            continue
        region = _get_codefix_region_for_state(state)
        assert texts[(region.start_line, region.start_column)] == region.code
        assert apply_code_fix(source, region.code, region.start_line, region.start_column, region.end_line,
                              region.end_column) == source
        # The daemon's check of an unchanged file finds the same region.
        assert handlers._checked_region(state.node, source) == region
        regions += 1
    assert regions


@pytest.mark.parametrize("state_name, span, code", [
    ("per_site", (9, 0, 10, 42), 'per_site = raw.groupby("site") \\\n    .agg(mean_reading=("reading", "mean"))'),
    ("doubled", (11, 0, 13, 34), None),
    ("X_train", (16, 17, 16, 46), "X_train = X.iloc[:train_rows]"),
    ("X_test", (17, 0, 17, 57), "X_test, y_test = X.iloc[train_rows:], y.iloc[train_rows:]"),
    ("y_test", (17, 0, 17, 57), "X_test, y_test = X.iloc[train_rows:], y.iloc[train_rows:]"),
])
def test_regions_of_continued_chained_shared_and_tuple_statements(state_name, span, code):
    region = _get_codefix_region_for_state(state_named(scan_of("sensor_readings"), state_name))
    assert (region.start_line, region.start_column, region.end_line, region.end_column) == span
    if code is not None:
        assert region.code == code


def validate(regions, fixes):
    """The code-fix agent's check of an answer, for fixes of the given regions of sensor_readings."""
    scan = scan_of("sensor_readings")
    context = FullCodeContext(original_code=scripts.source_of("sensor_readings"), code_fix_regions=regions,
                              test_result_metadata={}, dataset_metadata={}, code_scan_results=scan)
    output = CodeFixOutput(code_fixes=[SingleCodeFix(object_id=object_id, code_fix=fix, code_fix_description="")
                                       for object_id, fix in fixes.items()])
    return asyncio.run(AbstractCodeFixAgent.validate_output(SimpleNamespace(deps=context), output))


def test_a_fix_must_assign_every_name_of_the_statement_it_replaces():
    scan = scan_of("sensor_readings")
    tuple_state, chained = state_named(scan, "X_test"), state_named(scan, "per_site")
    regions = {tuple_state.object_id: _get_codefix_region_for_state(tuple_state),
               chained.object_id: _get_codefix_region_for_state(chained)}
    # Fixes of the whole statements, as the model is shown them, are taken.
    validate(regions, {tuple_state.object_id: "X_test, y_test = X.iloc[train_rows:].copy(), y.iloc[train_rows:]",
                       chained.object_id: 'per_site = raw.groupby("site").agg(mean_reading=("reading", "median"))'})
    # A fix that would leave the statement's other name unassigned is sent back, naming what it lost.
    with pytest.raises(ModelRetry, match="no longer assigns 'y_test'"):
        validate(regions, {tuple_state.object_id: "X_test = X_test",
                           chained.object_id: 'per_site = raw.groupby("site").agg(m=("reading", "mean"))'})


# ---------------------------------------------------------------- lines and statements of states


def test_states_take_the_statement_that_names_them():
    scan = scan_of("sensor_readings")
    # pandas hands back the column it cached while the statement before computed X.
    y = state_named(scan, "y")
    assert (y.line_no, y.node.as_string()) == (15, "y = doubled['site']")
    # The second statement of a shared line is recorded, and what follows it as well.
    x_train = state_named(scan, "X_train")
    assert isinstance(x_train, AbstractDataState)
    assert (x_train.line_no, x_train.node.as_string()) == (16, "X_train = X.iloc[:train_rows]")
    assert {parent_name for parent in x_train.parent for parent_name in parent.names} == {"X"}
    assert state_named(scan, "y_train").line_no == 18


@pytest.mark.parametrize("name", scripts.NAMES)
def test_recommendations_read_lines_of_their_own_script(name):
    """Every recommendation names a line of its script and the statement written there."""
    source = scripts.source_of(name)
    statements = [node for node in ast.walk(ast.parse(source)) if isinstance(node, ast.stmt)]
    for record in recommendations_of(name):
        number, text = record["code_line"].removeprefix("Line ").split(": ", 1)
        line = int(number)
        assert line == record["line_no"] and 1 <= line <= len(source.split("\n"))
        shown = ast.dump(ast.parse(text).body[0])
        assert any(node.lineno <= line <= node.end_lineno and ast.dump(node) == shown for node in statements), (
            record["code_line"])


def test_states_made_inside_a_pipeline_carry_the_users_statement():
    scan = scan_of("loan_pipeline")
    lines = scripts.source_of("loan_pipeline").split("\n")
    states = [state for state in scan.values if isinstance(state, AbstractDataState)]
    # The pipeline's inner estimator fits and predicts on data the pipeline made: none of it is recorded at a
    # line of the library, and a nameless state carries the user's statement.
    assert states and all(1 <= state.line_no <= len(lines) for state in states)
    for state in states:
        if not state.names:
            assert state.node is not None and state.node.lineno == state.line_no


@pytest.mark.slow
def test_an_unsupported_type_handed_to_a_model_is_one_warning_line(caplog):
    caplog.set_level(logging.WARNING)
    code = ("import pandas as pd\n"
            "from sklearn.linear_model import LogisticRegression\n"
            "from sklearn.preprocessing import OneHotEncoder\n"
            "df = pd.DataFrame({'region': ['n', 's', 'w'] * 10, 'y': [0, 1] * 15})\n"
            "encoded = OneHotEncoder().fit_transform(df[['region']])\n"
            "model = LogisticRegression().fit(encoded, df['y'])\n")
    result = shared_scanner().scan_code(code, scan_globals={"__file__": "sparse.py"})
    assert result.scan_errors is None
    faults = [record for record in caplog.records if "unsupported data type" in record.getMessage()]
    assert faults and all(record.exc_info is None for record in faults)
    assert all("\n" not in record.getMessage() for record in faults)


# ---------------------------------------------------------------- recommended tests on the tables they target


def test_recommended_tests_run_on_a_table_with_a_mixed_type_column(fresh_engine_store):
    scan = scan_of("codes_mixed_types")
    records = recommendations_of("codes_mixed_types")
    assert {"missing_data", "outliers", "duplicate_rows", "check_mixed_capitalisation"} <= {
        r["alias"] for r in records}
    flagged = set()
    for record in records:
        result = utils.run_test(scan, None, record["line_no"], record["content"], RecordingTelemetry())
        assert result["test_ran"] is True, record["alias"]
        if result["result"] and len(result["result"]["issues"]):
            flagged.add(record["alias"])
    # The number among the codes is reported by the test for mixed letter and digit codes.
    assert "check_mixed_capitalisation" in flagged


def test_a_target_among_the_features_is_named():
    result = shared_scanner().scan_code("import pandas as pd\n"
                                        "table = pd.DataFrame({'x': [1.0, 2.0, 3.0], 'label': [0, 1, 0]})\n"
                                        "label = table['label']\n", scan_globals={"__file__": "target.py"})
    table, label = state_named(result, "table"), state_named(result, "label")
    with pytest.raises(Exception) as caught:
        VexoV1ContextAwareRunner._construct_v1_dataset(result, "dataset", "dataset_label",
                                                       {"dataset": table.object_id, "dataset_label": label.object_id},
                                                       None)
    assert "The target column 'label' is also among the features" in str(caught.value)
    assert "Duplicate columns" not in str(caught.value)


def flagged_by(name, source, alias):
    """Whether a recommended test of `alias` finds issues in the scan of `source` (a variant of `name`)."""
    scan = shared_scanner().scan_code(source, scan_globals={"__file__": str(scripts.path_of(name))})
    records = utils.generate_recommendations(utils.default_test_recommender_repo_factory(), scan)
    runs = [utils.run_test(scan, None, r["line_no"], r["content"], RecordingTelemetry())
            for r in records if r["alias"] == alias]
    assert runs, f"no {alias} test is recommended for {name}"
    return any(run["result"] and len(run["result"]["issues"]) for run in runs)


@pytest.mark.slow
@pytest.mark.parametrize("name, alias", [
    ("visits_join_duplicates", "duplicate_rows"),
    ("sales_scaled_column", "distribution_change"),
    ("churn_shuffled_labels", "accuracy_metrics"),
])
def test_planted_faults_are_flagged_and_their_clean_variants_are_not(fresh_engine_store, name, alias):
    assert flagged_by(name, scripts.source_of(name), alias)
    assert not flagged_by(name, scripts.clean_variant(name), alias)


def unchanged_code_agent():
    """A code-fix agent over an offline model that answers every region with its own code."""
    import html
    import re

    from pydantic_ai.messages import ModelResponse, ToolCallPart
    from pydantic_ai.models.function import FunctionModel
    from support.agents import offline_agent

    snippet = re.compile(r"<dataset_id>(\d+)</dataset_id>\s*<code>(.*?)</code>", re.DOTALL)

    def propose(messages, info):
        fixes = [{"object_id": int(object_id), "code_fix": html.unescape(code), "code_fix_description": "as is"}
                 for object_id, code in snippet.findall(info.instructions)]
        return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, {"code_fixes": fixes})])

    return offline_agent(AbstractCodeFixAgent, FunctionModel(propose))(api_key="offline")


@pytest.mark.slow
# The zero-filled durations fail no recommended test: nothing to analyse there.
@pytest.mark.parametrize("name", ["churn_shuffled_labels", "loan_pipeline", "sales_scaled_column", "sensor_readings",
                                  "visits_join_duplicates"])
def test_every_failed_recommendation_gets_its_root_causes_and_a_fix(offline_llm, fresh_engine_store, monkeypatch,
                                                                      publisher, name):
    from vexo_lanthor.agent.agent_utils import NO_REGION_MESSAGE
    from vexo_lanthor.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider

    monkeypatch.setenv("VEXO_LLM_ENABLED", "1")
    monkeypatch.setattr(PydanticCodeFixAgentProvider, "_instance", unchanged_code_agent())
    scan, path = scan_of(name), str(scripts.path_of(name))
    analysed = 0
    for record in recommendations_of(name):
        result = utils.run_test(scan, VexoRCARecommender(), record["line_no"], record["content"], RecordingTelemetry())
        if not (result["result"] and len(result["result"]["issues"]) and result["rca_config"]):
            continue
        publisher.calls.clear()
        request = {"action": "run_vaz", "test_id": record["test_id"], "path": path, "test_config": record["content"],
                   "rca_config": result["rca_config"]}
        asyncio.run(handlers.handle_run_vaz(request, {path: scan}, publisher, {path: os.path.dirname(path)}))
        rca, answer = publisher.sent
        assert rca["type"] == "rca_result", record["code_line"]
        if answer["type"] == "vaz_failure":
            assert answer["result"]["result"].startswith(NO_REGION_MESSAGE), (record["alias"], answer)
            continue
        assert answer["result"]["result"] == answer["result"]["original"], record["alias"]
        analysed += 1
    assert analysed
