"""A dataset made in a helper module the script imports (``from prep import load``), in process: every state
and recommendation names the file its statement is in; the single fix and the chat's test-and-fix place a
fix only in the text of the file it was made for, once that text still holds the statement; a helper outside
the workspace has nothing read for the vendor."""

import asyncio
import itertools
import re
from pathlib import Path
from uuid import uuid4

import pandas as pd
import pytest
from pydantic_ai.messages import ModelResponse, ToolCallPart
from pydantic_ai.models.function import FunctionModel
from support.agents import offline_agent
from support.code_scanner import shared_scanner

from vexo_lanthor.agent.agent_utils import (
    StatementSources,
    fixed_files,
    run_agent_code_fix,
    run_agent_code_fix_reconciliations,
)
from vexo_lanthor.agent.code_fix_base_agent import AbstractCodeFixAgent
from vexo_lanthor.agent.code_reconciliation_base_agent import AbstractCodeFixReconciliationAgent
from vexo_lanthor.engine.daemons.request_handlers import handlers
from vexo_lanthor.engine.daemons.utils import (
    default_test_recommender_repo_factory,
    generate_recommendations,
    workspace_reader,
    working_directory,
)
from vexo_lanthor.engine.entities.rca_config import VexoDataset, VexoTestContext
from vexo_lanthor.engine.entities.results import EntityTestResult, RCAResults
from vexo_lanthor.engine.entities.test_config import EntityTest

HELPER_LINE = 37
_numbers = itertools.count()


def helper_text():
    """A helper module whose table is made at line 37."""
    lines = ["import pandas as pd", *["# filler"] * (HELPER_LINE - 3), "def load():",
             "    sales = pd.DataFrame({'price': [1.0, 2.0, 3.0, 4.0, 100.0], 'qty': [1, 2, 3, 4, 5]})",
             "    return sales", ""]
    return "\n".join(lines)


MAIN = """import sys
import pandas as pd
sys.path.insert(0, {folder!r})
from {module} import load

sales = load()
small = pd.DataFrame({{'qty': [1, 2, 3, 4, 50]}})
print(len(small), len(sales))
"""
MAIN_LINE = 7


@pytest.fixture
def project(tmp_path, request):
    """(workspace, main script, helper module) with the helper where the case puts it."""
    place = request.param
    workspace = tmp_path / "ws"
    workspace.mkdir()
    module = f"prep_{next(_numbers)}"
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    if place == "inside":
        helper = workspace / f"{module}.py"
        helper.write_text(helper_text(), encoding="utf-8")
        folder = workspace
    elif place == "outside":
        helper = outside / f"{module}.py"
        helper.write_text(helper_text(), encoding="utf-8")
        folder = outside
    else:  # a link in the workspace to a file outside it
        (outside / f"{module}.py").write_text(helper_text(), encoding="utf-8")
        helper = workspace / f"{module}.py"
        helper.symlink_to(outside / f"{module}.py")
        folder = workspace
    main = workspace / "main.py"
    main.write_text(MAIN.format(folder=str(folder), module=module), encoding="utf-8")
    return workspace, main, helper, place


def scan_of(main, workspace):
    with working_directory(workspace):
        return shared_scanner().scan_code(main.read_text(encoding="utf-8"), scan_globals={"__file__": str(main)})


def states_of(scan):
    frames = {state.line_no: state for state in scan.get_dataframes() if state.names}
    return frames[HELPER_LINE], frames[MAIN_LINE]


def catalogue_test():
    return EntityTest.model_validate({
        "name": "z_score", "category": "univariate", "description": "z_score check", "parameters": {},
        "number_of_datasets_required": 1, "number_of_models_required": 0, "feature_type": ["numerical"],
        "version": "2.0.0", "active": True})


def failed(feature):
    issues = pd.DataFrame({"name": ["outliers"], "feature": [feature], "value": [3.5], "threshold": [(0.0, 3.0)]})
    summary = pd.DataFrame({"name": ["outliers"], "features": [[feature]], "measure": ["z"]})
    return EntityTestResult(uuid4(), "z_score", {}, None, result=(None, issues, summary), test=catalogue_test())


def blaming(states):
    """Root-cause results whose terminal contexts blame each of `states` (by its first column), and the
    failed test."""
    contexts = {(f"node{position}", VexoTestContext(dataset=VexoDataset.from_scanned_state(state))):
                failed(state.features[0]) for position, state in enumerate(states)}
    return next(iter(contexts.values())), RCAResults(results=contexts)


SNIPPET = re.compile(r"<dataset_id>(\d+)</dataset_id>\s*<code>(.*?)</code>", re.DOTALL)


class Vendor:
    """Fixes every statement it is shown by a comment after it, and keeps every text it was sent."""

    def __init__(self):
        self.__name__ = "vendor"
        self.seen = []

    def __call__(self, messages, info):
        import html

        text = "\n".join(str(getattr(part, "content", "")) for message in messages for part in message.parts)
        text += "\n" + (info.instructions or "")
        self.seen.append(text)
        found = [(int(object_id), html.unescape(code)) for object_id, code in SNIPPET.findall(text)]
        return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, {"code_fixes": [
            {"object_id": object_id, "code_fix": f"{code}  # fixed", "code_fix_description": "marked"}
            for object_id, code in found]})])


def fix_agent(vendor):
    return offline_agent(AbstractCodeFixAgent, FunctionModel(vendor.__call__))(api_key="offline")


def unused_reconciler():
    def never(messages, info):
        raise AssertionError("one fix per dataset needs no merge")

    return offline_agent(AbstractCodeFixReconciliationAgent, FunctionModel(never))(api_key="offline")


def expected(project, blamed, changed):
    """(file -> why no fix is asked for its statement, or None when one is) for the blamed files."""
    workspace, main, helper, place = project
    reasons = {}
    for which in blamed:
        path = str(main) if which == "main" else str(helper)
        if which == "helper" and place != "inside":
            reasons[path] = (f"{helper} lies outside the workspace {workspace}: {{reader}} reads files inside it "
                             "only")
        elif changed:
            reasons[path] = ("File changed since the last scan: scan it again." if which == "main"
                             else f"{helper} changed since the last scan: scan it again.")
        else:
            reasons[path] = None
    return reasons


def edit(project, blamed):
    """Each blamed file (inside the workspace) gets a new first line after the scan."""
    _workspace, main, helper, place = project
    for which in blamed:
        path = main if which == "main" else helper
        if which == "helper" and place != "inside":
            continue
        path.write_text("# edited\n" + path.read_text(encoding="utf-8"), encoding="utf-8")


def statement_at(path, region_start, region_end, start_column, end_column):
    lines = Path(path).read_text(encoding="utf-8").split("\n")
    if region_start == region_end:
        return lines[region_start - 1][start_column:end_column]
    return "\n".join([lines[region_start - 1][start_column:], *lines[region_start:region_end - 1],
                      lines[region_end - 1][:end_column]])


PLACES = ["inside", "outside", "link to outside"]
BLAMED = [("main",), ("helper",), ("main", "helper")]


@pytest.mark.parametrize("project", PLACES, indirect=True)
def test_every_state_and_recommendation_names_the_file_of_its_line(project):
    workspace, main, helper, _place = project
    scan = scan_of(main, workspace)
    at_helper, at_main = states_of(scan)
    assert (at_helper.file, at_main.file, scan.script_file) == (str(helper), str(main), str(main))
    records = generate_recommendations(default_test_recommender_repo_factory(), scan)
    assert {(record["file"], record["line_no"]) for record in records} >= {(str(helper), HELPER_LINE),
                                                                          (str(main), MAIN_LINE)}
    for record in records:
        # The code line is the statement at that line of that file.
        code = record["code_line"].split(": ", 1)[1]
        assert Path(record["file"]).read_text(encoding="utf-8").split("\n")[record["line_no"] - 1].strip() == code


CASES = [(place, blamed, changed) for place in PLACES for blamed in BLAMED for changed in (False, True)
         if not (place != "inside" and blamed == ("helper",) and changed)]


@pytest.mark.parametrize(("project", "blamed", "changed"), CASES, indirect=["project"])
def test_the_single_fix_is_for_the_file_its_statement_is_in(project, blamed, changed, offline_llm, monkeypatch,
                                                              publisher):
    from vexo_lanthor.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider

    workspace, main, helper, _place = project
    scan = scan_of(main, workspace)
    at_helper, at_main = states_of(scan)
    _result, rca = blaming([at_main if which == "main" else at_helper for which in blamed])
    vendor = Vendor()
    monkeypatch.setenv("VEXO_LLM_ENABLED", "1")
    monkeypatch.setattr(PydanticCodeFixAgentProvider, "_instance", fix_agent(vendor))
    monkeypatch.setattr(handlers, "_analyse", lambda *args: rca)
    helper_before = helper.read_text(encoding="utf-8")
    edit(project, blamed if changed else ())
    request = {"action": "run_vaz", "test_id": "t1", "path": str(main), "test_config": {}, "rca_config": {}}
    asyncio.run(handlers.handle_run_vaz(request, {str(main): scan}, publisher, {str(main): str(workspace)}))
    [reply] = publisher.sent
    reasons = expected(project, blamed, changed)
    asked = [path for path, reason in reasons.items() if reason is None]
    if not asked:
        assert reply["type"] == "vaz_failure" and vendor.seen == []
        assert reply["result"]["result"] == " ".join(sorted(reason.format(reader="the code fix")
                                                            for reason in reasons.values()))
        return
    assert reply["type"] == "vaz_result" and reply["filename"] == str(main), reply
    result = reply["result"]
    assert result["file"] in asked
    # The place the reply gives holds, in that file, the statement the fix replaces.
    assert statement_at(result["file"], result["originalStartLine"], result["originalEndLine"],
                        result["originalStartColumn"], result["originalEndColumn"] - 1) == result["original"]
    assert result["result"] == result["original"] + "  # fixed"
    expected_line = MAIN_LINE if result["file"] == str(main) else HELPER_LINE
    assert result["originalStartLine"] == expected_line
    # Nothing of a file that is not read reached the vendor.
    if str(helper) not in asked:
        assert not any("100.0" in text for text in vendor.seen)
    assert helper.read_text(encoding="utf-8") == helper_before if not changed else True


@pytest.mark.parametrize(("project", "blamed", "changed"), CASES, indirect=["project"])
def test_the_chats_fixes_are_placed_in_the_text_of_their_own_file(project, blamed, changed):
    workspace, main, helper, _place = project
    scan = scan_of(main, workspace)
    at_helper, at_main = states_of(scan)
    result, rca = blaming([at_main if which == "main" else at_helper for which in blamed])
    vendor = Vendor()
    main_text = main.read_text(encoding="utf-8")
    edit(project, blamed if changed else ())
    sources = StatementSources(main.read_text(encoding="utf-8"), scan, read=workspace_reader(str(workspace), "the chat"),
                               script_path=str(main))
    reasons = expected(project, blamed, changed)
    asked = [path for path, reason in reasons.items() if reason is None]

    async def run():
        fixes = await run_agent_code_fix(scan, sources.script_text, {result: (at_main, rca)}, agent=fix_agent(vendor),
                                         sources=sources)
        reconciled = await run_agent_code_fix_reconciliations(scan, sources.script_text, fixes,
                                                              agent=unused_reconciler(), sources=sources)
        return fixes, reconciled

    if not asked:
        with pytest.raises(ValueError) as refused:
            asyncio.run(run())
        assert str(refused.value) == " ".join(sorted(reason.format(reader="the chat") for reason in reasons.values()))
        assert vendor.seen == []
        return
    fixes, reconciled = asyncio.run(run())
    assert sorted(fixes.left_out.values()) == sorted(reason.format(reader="the chat")
                                                     for reason in reasons.values() if reason is not None)
    fixed = fixed_files(sources, scan, reconciled)
    named = {sources.path_of(file) for file in fixed}
    assert named == set(asked)
    for file, (original, text) in fixed.items():
        path = sources.path_of(file)
        assert original == Path(path).read_text(encoding="utf-8")
        line = MAIN_LINE if path == str(main) else HELPER_LINE
        # The fix sits at its statement's line of its own file, and the rest of the file is as it was.
        changed_lines = [(number, new) for number, (old, new) in
                         enumerate(zip(original.split("\n"), text.split("\n")), start=1) if old != new]
        assert [(number, new.endswith("  # fixed")) for number, new in changed_lines] == [(line, True)]
    if str(main) not in asked:
        assert main.read_text(encoding="utf-8") == main_text
    if str(helper) not in asked:
        assert not any("100.0" in text for text in vendor.seen)


@pytest.mark.parametrize("project", ["inside"], indirect=True)
def test_the_assessment_reads_the_helpers_states_at_no_line_of_the_script(project):
    from vexo_lanthor.agent.implementations.code_assessment_agents.code_looping_agents import _metadata

    workspace, main, _helper, _place = project
    scan = scan_of(main, workspace)
    at_helper, at_main = states_of(scan)
    # Every line of a script as long as the helper: the helper's line 37 is none of them.
    described = {entry["id"] for entry in _metadata(scan, 1, 2 * HELPER_LINE)}
    assert str(at_main.state_id) in described and str(at_helper.state_id) not in described
