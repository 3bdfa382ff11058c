"""A dataset made in a helper module the script imports, through a daemon child whose vendor is a loopback
stand-in of OpenAI's chat completions: the scan's recommendations name the file of their line, the single
fix and the chat's test-and-fix place a fix only in the text of the file it was made for, and a helper
outside the workspace has nothing read for the vendor."""

import html
import json
import re

import pytest
from support.loopback_llm import ChatReply, serve_llm_loopback, started_daemon_child

from vexo_lanthor.engine.daemons._extension_stand_in import scan_request

pytestmark = [pytest.mark.slow, pytest.mark.timeout(1800)]

HELPER_LINE = 37
# A mark no other text holds: whatever of the helper's statement reaches the vendor carries it.
HELPER_MARK = "977.5"
HELPER = "\n".join(["import pandas as pd", *["# filler"] * (HELPER_LINE - 3), "def load():",
                    "    sales = pd.DataFrame({'price': [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0, "
                    f"12.0, 13.0, 14.0, {HELPER_MARK}], 'qty': list(range(15))}})",
                    "    return sales", ""])
MAIN = """import sys
import pandas as pd
sys.path.insert(0, {folder!r})
from {module} import load

sales = load()
extra = pd.DataFrame({{'amount': [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0, 12.0, 13.0, 14.0, 5000.0]}})
print(len(sales), len(extra))
"""
MAIN_LINE = 7
SNIPPET = re.compile(r"<dataset_id>(\d+)</dataset_id>\s*<code>(.*?)</code>", re.DOTALL)
MENU = "What would you like to do?"


def texts_of(body):
    found = []
    for message in body.get("messages", []):
        content = message.get("content")
        parts = content if isinstance(content, list) else [{"text": content}]
        found.extend(part.get("text") or "" for part in parts if isinstance(part, dict))
    return "\n".join(found)


def marking_vendor(body):
    """A code fix is each statement shown with a comment after it; a merge takes the first fix proposed."""
    tool = next(tool["function"] for tool in body.get("tools", []) if tool["function"]["name"].startswith("final_result"))
    text = texts_of(body)
    if "code_fixes" in tool["parameters"]["properties"]:
        fixes = [{"object_id": int(object_id), "code_fix": html.unescape(code) + "  # fixed",
                  "code_fix_description": "marked"} for object_id, code in SNIPPET.findall(text)]
        return ChatReply(tool_calls=[{"name": tool["name"], "arguments": {"code_fixes": fixes}}])
    object_id = int(re.search(r"\(object ID (\d+)\)", text).group(1))
    code = html.unescape(re.search(r"<code>(.*?)</code>", text, re.DOTALL).group(1))
    return ChatReply(tool_calls=[{"name": tool["name"], "arguments": {
        "object_id": object_id, "code_fix": code, "code_fix_description": "marked",
        "reconciliation_description": "the first"}}])


@pytest.fixture(scope="module")
def child_on_loopback(tmp_path_factory):
    folder = tmp_path_factory.mktemp("helper-fixes")
    with serve_llm_loopback() as loopback:
        loopback.chat = marking_vendor
        with started_daemon_child(loopback, folder / "daemon") as child:
            yield child, loopback, folder


_count = iter(range(1000))


def project(folder, place):
    """(workspace, main script, helper module) of a new case, the helper inside the workspace or beside it."""
    case = folder / f"case{next(_count)}"
    workspace = case / "ws"
    workspace.mkdir(parents=True)
    module = f"prep_{case.name}"
    home = workspace if place == "inside" else case / "elsewhere"
    home.mkdir(exist_ok=True)
    helper = home / f"{module}.py"
    helper.write_text(HELPER, encoding="utf-8")
    main = workspace / "main.py"
    main.write_text(MAIN.format(folder=str(home), module=module), encoding="utf-8")
    return workspace, main, helper


def scan(child, main, workspace):
    child.drain()
    return child.ask(scan_request(main, workspace), "recommendations", 600, filename=str(main))["result"]


def region_text(path, result):
    lines = path.read_text(encoding="utf-8").split("\n")
    start, end = result["originalStartLine"], result["originalEndLine"]
    if start == end:
        return lines[start - 1][result["originalStartColumn"]:result["originalEndColumn"] - 1]
    return "\n".join([lines[start - 1][result["originalStartColumn"]:], *lines[start:end - 1],
                      lines[end - 1][:result["originalEndColumn"] - 1]])


@pytest.mark.parametrize("place", ["inside", "outside"])
@pytest.mark.parametrize("fixed", ["main", "helper"])
@pytest.mark.parametrize("changed", [False, True])
def test_the_single_fix_of_a_test_names_and_checks_the_file_of_its_statement(child_on_loopback, place, fixed, changed):
    child, loopback, folder = child_on_loopback
    workspace, main, helper = project(folder, place)
    records = scan(child, main, workspace)
    # Every recommendation names the file whose line it gives; the helper's are at its own line 37.
    assert {(r["file"], r["line_no"]) for r in records if r["alias"] == "z_score"} >= {
        (str(helper), HELPER_LINE), (str(main), MAIN_LINE)}
    assert all(r["line_no"] <= len(open(r["file"], encoding="utf-8").read().split("\n")) for r in records)
    path, line = (main, MAIN_LINE) if fixed == "main" else (helper, HELPER_LINE)
    [record] = [r for r in records if r["alias"] == "z_score" and (r["file"], r["line_no"]) == (str(path), line)]
    assert record["code_line"] == f"Line {line}: " + path.read_text(encoding="utf-8").split("\n")[line - 1].strip()
    outcome = child.ask({"action": "test", "test_id": record["test_id"], "path": str(main), "line_no": line,
                         "test_config": record["content"]}, "test_result", 600)["result"]
    assert outcome["result"]["issues"] and outcome["rca_config"]
    if changed:
        path.write_text("# edited\n" + path.read_text(encoding="utf-8"), encoding="utf-8")
    asked = len(loopback.requests)
    child.send({"action": "run_vaz", "test_id": record["test_id"], "path": str(main), "test_config": record["content"],
                "rca_config": outcome["rca_config"]})
    child.reply("rca_result", 600)
    if fixed == "helper" and place == "outside":
        failure = child.reply("vaz_failure", 600)["result"]
        assert failure["result"] == (f"{helper} lies outside the workspace {workspace}: the code fix reads files inside "
                                     "it only")
    elif changed:
        failure = child.reply("vaz_failure", 600)["result"]
        assert failure["result"] == ("File changed since the last scan: scan it again." if fixed == "main"
                                     else f"{helper} changed since the last scan: scan it again.")
    else:
        reply = child.reply("vaz_result", 600)
        result = reply["result"]
        assert reply["filename"] == str(main) and result["file"] == str(path)
        assert result["originalStartLine"] == line and region_text(path, result) == result["original"]
        assert result["result"] == result["original"] + "  # fixed"
        return
    # Nothing was asked of the vendor for a fix that would not be placed.
    assert len(loopback.requests) == asked


@pytest.mark.parametrize("place", ["inside", "outside"])
def test_the_chats_test_and_fix_shows_each_fix_in_its_own_file(child_on_loopback, place):
    child, loopback, folder = child_on_loopback
    workspace, main, helper = project(folder, place)
    scan(child, main, workspace)
    main_text, helper_text = main.read_text(encoding="utf-8"), helper.read_text(encoding="utf-8")
    asked = len(loopback.requests)
    child.drain()
    child.send({"action": "llm_chat", "filename": str(main), "message": "test and fix", "option": "vaz_plus"})
    texts = []
    while True:
        reply = child.reply("llm_chat_response", 600)
        assert "error" not in reply, reply.get("traceback")
        if reply.get("message") == MENU:
            break
        texts.append(reply["message"].rstrip("\n"))
    assert "Fixes applied!" in texts
    comparisons = {text.split("\n", 1)[0]: text for text in texts if text.startswith("## Code Comparison")}
    fixed_main = main_text.split("\n")
    fixed_main[MAIN_LINE - 1] += "  # fixed"
    assert comparisons["## Code Comparison"] == ("## Code Comparison\n### Original Code\n\n```python\n" + main_text
                                                 + "\n```\n\n### Fixed Code\n\n```python\n" + "\n".join(fixed_main)
                                                 + "\n```")
    sent = json.dumps([body for _path, _headers, body in loopback.requests[asked:]])
    if place == "inside":
        fixed_helper = helper_text.split("\n")
        fixed_helper[HELPER_LINE - 1] += "  # fixed"
        heading = f"## Code Comparison of {helper}"
        assert comparisons[heading] == (heading + "\n### Original Code\n\n```python\n" + helper_text
                                        + "\n```\n\n### Fixed Code\n\n```python\n" + "\n".join(fixed_helper) + "\n```")
        assert f"at line {HELPER_LINE} of {helper}" in "\n".join(texts)
        assert HELPER_MARK in sent
    else:
        assert set(comparisons) == {"## Code Comparison"}
        left_out = next(text for text in texts if text.startswith("No fix was asked for"))
        assert (f"at line {HELPER_LINE} of {helper}: {helper} lies outside the workspace {workspace}: the chat reads "
                "files inside it only") in left_out
        assert HELPER_MARK not in sent
    # The files themselves are left as they were: the fixes are shown, never written.
    assert (main.read_text(encoding="utf-8"), helper.read_text(encoding="utf-8")) == (main_text, helper_text)
