"""The code-fix run over root-cause results, the reconciliation run and the application of the fixes.

One small script is scanned once for the module; the agents answer from scripted offline models.
"""

import asyncio
import logging
import re
from types import SimpleNamespace
from uuid import uuid4

import astroid
import pandas as pd
import pytest
from pydantic_ai.models.function import FunctionModel
from support.agents import fix, fixes, offline_agent, scripted, structured
from support.code_scanner import shared_scanner
from support.scan_results import frame_state

from vexo_lanthor.agent import agent_utils
from vexo_lanthor.agent.agent_utils import (
    NOT_IN_SCAN,
    SingleCodeFixWithOrigin,
    _extract_code_fix_regions_and_metadata,
    _get_codefix_region_for_state,
    _prepare_code_fix_agent_queries,
    apply_reconciled_fixes,
    run_agent_code_fix,
    run_agent_code_fix_reconciliations,
)
from vexo_lanthor.agent.code_fix_base_agent import AbstractCodeFixAgent, InvalidPythonCodeError, SingleCodeFix
from vexo_lanthor.agent.code_reconciliation_base_agent import (
    AbstractCodeFixReconciliationAgent,
    ReconciledSingleCodeFix,
)
from vexo_lanthor.engine.entities.rca_config import VexoDataset, VexoTestContext
from vexo_lanthor.engine.entities.results import EntityTestResult, RCAResults
from vexo_lanthor.engine.entities.test_config import EntityTest

LOGGER = agent_utils.__name__
SOURCE = '''import pandas as pd

raw = pd.DataFrame({"income": [10.0, 20.0, None, 40.0], "city": ["é", "b", "a", "b"]})
clean = raw.fillna(0)
scaled = clean.assign(income=clean["income"] / 10)
'''


@pytest.fixture(scope="module")
def scan():
    result = shared_scanner().scan_code(SOURCE, scan_globals={"__file__": "pipeline.py"})
    states = {next(iter(state.names)): state for state in result.get_dataframes()}
    assert set(states) == {"raw", "clean", "scaled"}
    return SimpleNamespace(result=result, **states)


def catalogue_test(name):
    return EntityTest.model_validate({
        "name": name, "category": "univariate", "description": f"{name} check", "parameters": {},
        "number_of_datasets_required": 1, "number_of_models_required": 0, "feature_type": ["numerical"],
        "version": "2.0.0", "active": True})


def failed(name="z_score", feature="income"):
    issues = pd.DataFrame({"name": ["outliers"], "feature": [feature], "value": [3.5], "threshold": [(0.0, 3.0)]})
    summary = pd.DataFrame({"name": ["outliers"], "features": [[feature]], "measure": ["z"]})
    return EntityTestResult(uuid4(), name, {}, None, result=(None, issues, summary), test=catalogue_test(name))


def rca(*blamed):
    """Root-cause results whose terminal contexts blame each (state or VexoDataset, test result) in turn."""
    results = {}
    for position, (target, result) in enumerate(blamed):
        dataset = target if isinstance(target, VexoDataset) else VexoDataset.from_scanned_state(target)
        results[(f"node{position}", VexoTestContext(dataset=dataset))] = result
    return RCAResults(results=results)


def issue(state, *blamed):
    """One failed test on `state` whose RCA blames `blamed` (default: the state itself)."""
    result = failed()
    return result, (state, rca(*(blamed or [(state, result)])))


def region_ids(messages):
    """The dataset ids whose code regions one code-fix query carries."""
    snippets = messages[0].instructions.split("<code_snippets>")[1]
    return [int(found) for found in re.findall(r"<dataset_id>(\d+)</dataset_id>", snippets)]


class ByRegion:
    """Answers each query with the fixes scripted for its first region's dataset; an exception is raised."""

    def __init__(self, answers, barrier=None):
        self.__name__ = "by_region"
        self.answers, self.barrier, self.queries = answers, barrier, []

    async def __call__(self, messages, info):
        ids = region_ids(messages)
        self.queries.append(ids)
        if self.barrier is not None:
            # Both queries must be in flight at once to get past this point.
            await asyncio.wait_for(self.barrier.wait(), timeout=10)
        answer = self.answers[ids[0]]
        if isinstance(answer, BaseException):
            raise answer
        return structured(info, fixes(*answer))


def code_fix_agent(responder):
    return offline_agent(AbstractCodeFixAgent, FunctionModel(responder.__call__))(api_key="k")


def run_code_fix(scan, issues, agent):
    return asyncio.run(run_agent_code_fix(scan_results=scan.result, source_code=SOURCE, issues=issues, agent=agent))


# ---------------------------------------------------------------- the code-fix run


def test_no_agent_at_all():
    with pytest.raises(ValueError, match="^Unable to get agent instance and none has been provided\\.$"):
        asyncio.run(run_agent_code_fix(scan_results=None, source_code="", issues={}))


@pytest.mark.slow
def test_nothing_to_locate_asks_nothing_and_says_so(scan, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    responder = ByRegion({})
    unscanned = frame_state(pd.DataFrame({"a": [1]}), "elsewhere")
    without_id = VexoDataset(name="raw", object_id=None, state=scan.raw, base=False)
    issues = dict([issue(scan.raw, (unscanned, failed()), (without_id, failed()))])
    issues[failed()] = (scan.clean, RCAResults())
    assert run_code_fix(scan, {}, code_fix_agent(responder)) == {}
    with pytest.raises(ValueError, match="^No code to fix: the root causes found lie in no statement of the "
                                         "script\\.$"):
        run_code_fix(scan, issues, code_fix_agent(responder))
    assert responder.queries == [] and caplog.records == []


def test_one_query_per_failed_test_all_in_flight_together(scan):
    raw_id, clean_id = scan.raw.object_id, scan.clean.object_id
    responder = ByRegion({raw_id: [fix(raw_id, "raw = pd.DataFrame()")], clean_id: [fix(clean_id, "clean = raw")]},
                         barrier=None)
    issues = dict([issue(scan.raw), issue(scan.clean)])

    async def run():
        responder.barrier = asyncio.Barrier(2)
        return await run_agent_code_fix(scan_results=scan.result, source_code=SOURCE, issues=issues,
                                        agent=code_fix_agent(responder))

    found = asyncio.run(run())
    assert list(found) == [raw_id, clean_id] and sorted(responder.queries) == sorted([[raw_id], [clean_id]])
    (test_raw, (state_raw, _)), (test_clean, (state_clean, _)) = issues.items()
    (raw_fix,), (clean_fix,) = found.values()
    assert isinstance(raw_fix, SingleCodeFixWithOrigin) and raw_fix.code_fix == "raw = pd.DataFrame()"
    assert raw_fix.originating_state is state_raw and raw_fix.originating_test is test_raw.test
    assert clean_fix.originating_state is state_clean and clean_fix.originating_test is test_clean.test


def test_a_failed_query_is_logged_and_the_others_kept(scan, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    raw_id, clean_id, scaled_id = scan.raw.object_id, scan.clean.object_id, scan.scaled.object_id
    failure = InvalidPythonCodeError("Agent failed to produce valid Python code after multiple attempts.")
    responder = ByRegion({raw_id: [fix(raw_id, "raw = 1")], clean_id: failure,
                          scaled_id: [fix(scaled_id, "scaled = 1")]})
    found = run_code_fix(scan, dict([issue(scan.raw), issue(scan.clean), issue(scan.scaled)]),
                         code_fix_agent(responder))
    assert {key: [f.code_fix for f in value] for key, value in found.items()} == {raw_id: ["raw = 1"],
                                                                                scaled_id: ["scaled = 1"]}
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.ERROR, "Agent query failed: Agent failed to produce valid Python code after multiple attempts.")]


def test_every_query_failing_raises_the_first_error(scan, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    first, second = ConnectionError("down"), TimeoutError("slow")
    responder = ByRegion({scan.raw.object_id: first, scan.clean.object_id: second})
    with pytest.raises(ConnectionError) as caught:
        run_code_fix(scan, dict([issue(scan.raw), issue(scan.clean)]), code_fix_agent(responder))
    assert caught.value is first
    assert [r.getMessage() for r in caplog.records] == ["Agent query failed: down", "Agent query failed: slow"]


def test_repeated_fixes_of_a_dataset_are_kept_once(scan):
    raw_id = scan.raw.object_id
    first, later = failed("first_test"), failed("second_test")
    # Both tests blame the raw region; the second answer repeats "raw = 1" and adds a variant in whitespace.
    answers = {"first_test": [fix(raw_id, "raw = 1", "first"), fix(raw_id, "raw = 2", "first")],
               "second_test": [fix(raw_id, "raw = 1", "second"), fix(raw_id, "raw  =  1", "second")]}

    def respond(messages, info):
        name = re.search(r"The test \*\*(\w+)\*\* was executed", messages[0].instructions).group(1)
        return structured(info, fixes(*answers[name]))

    issues = {first: (scan.raw, rca((scan.raw, first))), later: (scan.raw, rca((scan.raw, later)))}
    found = run_code_fix(scan, issues, offline_agent(AbstractCodeFixAgent, FunctionModel(respond))(api_key="k"))
    kept = found[raw_id]
    assert [(f.code_fix, f.code_fix_description) for f in kept] == [("raw = 1", "second"), ("raw = 2", "first"),
                                                                     ("raw  =  1", "second")]
    assert kept[0].originating_test is later.test and kept[1].originating_test is first.test


def test_two_contexts_naming_one_dataset_make_one_region(scan):
    raw_id = scan.raw.object_id
    earlier, later = failed("first_test"), failed("second_test")
    seen = []

    def respond(messages, info):
        seen.append(messages[0].instructions)
        return structured(info, fixes(fix(raw_id, "raw = 1")))

    issues = {failed(): (scan.raw, rca((scan.raw, earlier), (scan.raw, later)))}
    run_code_fix(scan, issues, offline_agent(AbstractCodeFixAgent, FunctionModel(respond))(api_key="k"))
    (instructions,) = seen
    assert region_ids([SimpleNamespace(instructions=instructions)]) == [raw_id]
    assert "The test **second_test** was executed." in instructions and "first_test" not in instructions


def test_prepared_queries_are_started_tasks_in_order(scan):
    raw_id, clean_id = scan.raw.object_id, scan.clean.object_id
    responder = ByRegion({raw_id: [fix(raw_id, "raw = 1")], clean_id: [fix(clean_id, "clean = 1")]})

    async def prepare():
        tasks = _prepare_code_fix_agent_queries(
            agent=code_fix_agent(responder), source_code=SOURCE, scan_results=scan.result,
            rca_results_list=[RCAResults(), rca((scan.clean, failed())), rca((scan.raw, failed()))])
        assert all(isinstance(task, asyncio.Task) for task in tasks)
        return await asyncio.gather(*tasks)

    results = asyncio.run(prepare())
    assert [result.output.code_fixes[0].object_id for result in results] == [clean_id, raw_id]


def test_fix_origin_must_be_a_state_and_a_test(scan):
    with pytest.raises(ValueError):
        SingleCodeFixWithOrigin(**fix(1, "x"), originating_state=scan.raw, originating_test=None)


# ---------------------------------------------------------------- code regions of states


def parsed_state(source, statement, line_no=None, names=("df",)):
    node = astroid.parse(source).body[statement]
    return SimpleNamespace(node=node, line_no=node.lineno if line_no is None else line_no, names=set(names))


def test_region_columns_are_characters(scan):
    region = _get_codefix_region_for_state(scan.raw)
    line = SOURCE.splitlines()[2]
    assert (region.start_line, region.start_column, region.end_line, region.end_column) == (3, 0, 3, len(line))
    after_accent = parsed_state('x = "é"; y = 1\nz = 2\n', 1)
    region = _get_codefix_region_for_state(after_accent)
    assert (region.start_column, region.end_column, region.code) == (9, 14, "y = 1")


def test_region_of_a_state_and_its_edge_values():
    # The region is the statement's own span, whatever line the state was recorded on.
    state = parsed_state("x = 0\ndf = [\n    1]\n", 1, line_no=7)
    region = _get_codefix_region_for_state(state)
    assert (region.start_line, region.end_line, region.start_column) == (2, 3, 0)
    node = SimpleNamespace(col_offset=None, end_col_offset=None, end_lineno=None, as_string=lambda: "x")
    empty = _get_codefix_region_for_state(SimpleNamespace(node=node, line_no=None, names={"x"}))
    assert (empty.start_line, empty.start_column, empty.end_line, empty.end_column) == (0, 0, 0, 0)


def test_states_without_a_syntax_node():
    state = SimpleNamespace(node=None, names={"df", "b"})
    with pytest.raises(ValueError, match="^Unable to get CodeFixRegion for \\{'b', 'df'\\}$"):
        _get_codefix_region_for_state(state)
    with pytest.raises(ValueError, match="^Unable to find node for \\{'b', 'df'\\}\\.$"):
        _extract_code_fix_regions_and_metadata(dataset_state=state, terminal_features_set=set(),
                                               rca_test_results=failed())


# ---------------------------------------------------------------- the reconciliation run and the application


def single(object_id, code, description="one fix"):
    return SingleCodeFix(object_id=object_id, code_fix=code, code_fix_description=description)


def merged(object_id, code):
    return {"object_id": object_id, "code_fix": code, "code_fix_description": "merged fix",
            "reconciliation_description": "kept both"}


def reconcile(scan, code_fixes_by_state, agent):
    return asyncio.run(run_agent_code_fix_reconciliations(scan_results=scan.result, source_code=SOURCE,
                                                          code_fixes_by_state=code_fixes_by_state, agent=agent))


def reconciliation_agent(*answers):
    model, script = scripted(*answers)
    return offline_agent(AbstractCodeFixReconciliationAgent, model)(api_key="k"), script


def test_no_reconciliation_agent_at_all():
    with pytest.raises(ValueError, match="^Unable to create reconciliation agent and none and been provided\\.$"):
        asyncio.run(run_agent_code_fix_reconciliations(scan_results=None, source_code="", code_fixes_by_state={}))


def test_single_fixes_pass_through_without_the_model(scan):
    agent, script = reconciliation_agent()
    assert reconcile(scan, {}, agent) == {}
    assert reconcile(scan, {5: [single(5, "a = 1", "sets a")]}, agent) == {
        5: ReconciledSingleCodeFix(object_id=5, code_fix="a = 1", code_fix_description="sets a",
                                   reconciliation_description="None needed for single fix")}
    assert script.requests == []


def test_several_fixes_are_merged_together_and_failures_logged(scan, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    raw_id, clean_id, scaled_id = scan.raw.object_id, scan.clean.object_id, scan.scaled.object_id
    no_node = frame_state(pd.DataFrame({"a": [1]}), "unscanned")
    answers = {raw_id: merged(raw_id, 'raw = pd.DataFrame({"income": [1.0]})'), scaled_id: ConnectionError("down"),
               clean_id: merged(777, "clean = raw.fillna(1)")}

    barrier = asyncio.Barrier(3)

    async def respond(messages, info):
        # The three merges must be in flight at once to get past this point.
        await asyncio.wait_for(barrier.wait(), timeout=10)
        code_fixes = messages[0].instructions.split("<Code Fixes>")[1]
        target = next(key for key, state in ((raw_id, "raw"), (clean_id, "clean"), (scaled_id, "scaled"))
                      if f"<code>{state} =" in code_fixes)
        answer = answers[target]
        if isinstance(answer, BaseException):
            raise answer
        return structured(info, answer)

    agent = offline_agent(AbstractCodeFixReconciliationAgent, FunctionModel(respond))(api_key="k")
    found = reconcile(scan, {
        raw_id: [single(raw_id, "raw = pd.DataFrame()"), single(raw_id, "raw = pd.DataFrame({})")],
        scaled_id: [single(scaled_id, "scaled = clean"), single(scaled_id, "scaled = clean.copy()")],
        4: [single(4, "a = 1"), single(4, "a = 2")],
        clean_id: [single(clean_id, "clean = raw.fillna(0)"), single(clean_id, "clean = raw.dropna()")],
        no_node.object_id: [single(1, "x"), single(1, "y")],
        8: [single(8, "b = 1")],
    }, agent)
    # Single fixes first, then the merged ones in input order; a merged fix that names another dataset
    # would land in another statement: it is a failure of its own dataset, as is a dataset the scan lacks.
    assert list(found) == [8, raw_id]
    assert found[raw_id].code_fix == 'raw = pd.DataFrame({"income": [1.0]})'
    another = "the merged fix names dataset 777, not this one: it would replace another statement"
    assert found.failures == {4: NOT_IN_SCAN, no_node.object_id: NOT_IN_SCAN, scaled_id: "down", clean_id: another}
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.ERROR, f"Reconciliation failed for dataset {object_id}: {reason}")
        for object_id, reason in found.failures.items()]


@pytest.mark.parametrize("key, message", [
    ("clean", "No code fixes found for {'clean'}"),
    (5, "Unknown dataset with id 5."),
])
def test_a_dataset_without_fixes_stops_the_run(scan, key, message):
    agent, script = reconciliation_agent(merged(1, "x = 1"))
    object_id = getattr(scan, key).object_id if isinstance(key, str) else key
    raw_id = scan.raw.object_id
    with pytest.raises(ValueError) as caught:
        reconcile(scan, {raw_id: [single(raw_id, "a = 1"), single(raw_id, "a = 2")], object_id: []}, agent)
    assert str(caught.value) == message
    # The reconciliation started before the error was cancelled before it asked the model.
    assert script.requests == []


class ScanStandIn:
    def __init__(self, **states):
        self.states = states

    def get_state_by_object_id(self, object_id):
        return self.states.get(object_id)


def test_apply_reconciled_fixes():
    source = "x = 1\ny = 2\n"
    scan = ScanStandIn(**{"7": parsed_state(source, 1)})
    scan.states = {7: scan.states["7"]}
    assert apply_reconciled_fixes(src_code=source, scan_results=scan, reconciled_code_fixes={}) == source
    one = {7: ReconciledSingleCodeFix(**merged(7, "y = 3"))}
    assert apply_reconciled_fixes(src_code=source, scan_results=scan, reconciled_code_fixes=one) == "x = 1\ny = 3\n"
    with pytest.raises(ValueError, match="^code_fix_list and code_fix_regions must have same length$"):
        apply_reconciled_fixes(src_code=source, scan_results=scan,
                               reconciled_code_fixes={**one, 8: ReconciledSingleCodeFix(**merged(8, "z = 1"))})


def test_applied_fix_after_an_accented_line_keeps_the_line_end(scan):
    raw_id, scaled_id = scan.raw.object_id, scan.scaled.object_id
    fixed = apply_reconciled_fixes(src_code=SOURCE, scan_results=scan.result, reconciled_code_fixes={
        raw_id: ReconciledSingleCodeFix(**merged(raw_id, 'raw = pd.DataFrame({"city": ["é"]})')),
        scaled_id: ReconciledSingleCodeFix(**merged(scaled_id, "scaled = clean\nscaled.attrs['unit'] = 10"))})
    assert fixed.splitlines()[2:] == ['raw = pd.DataFrame({"city": ["é"]})', "clean = raw.fillna(0)",
                                      "scaled = clean", "scaled.attrs['unit'] = 10"]
