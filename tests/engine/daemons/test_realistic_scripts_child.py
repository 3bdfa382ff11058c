"""Root-cause analysis and single fixes on realistic scripts through a daemon child, its model a loopback
stand-in of OpenAI's chat completions (no vendor is called)."""

import html
import json
import re
import shutil

import pytest
from support import scripts
from support.loopback_llm import ChatReply, daemon_child_on, serve_llm_loopback

from vexo_lanthor.engine.daemons._extension_stand_in import scan_request

SNIPPET = re.compile(r"<dataset_id>(\d+)</dataset_id>\s*<code>(.*?)</code>", re.DOTALL)
LOST_NAME = "no longer assigns"


def fixes_of(body):
    """Each snippet's own code as its fix; a first answer that assigns none of their names."""
    said = json.dumps(body["messages"])
    instructions = " ".join(str(message.get("content")) for message in body["messages"])
    snippets = {int(object_id): html.unescape(code) for object_id, code in SNIPPET.findall(instructions)}
    retried = LOST_NAME in said
    fixes = [{"object_id": object_id, "code_fix": code if retried else "checked = True",
              "code_fix_description": "as written"} for object_id, code in snippets.items()]
    return ChatReply(tool_calls=[{"name": "final_result", "arguments": {"code_fixes": fixes}}])


@pytest.fixture(scope="module")
def scripts_daemon(tmp_path_factory):
    folder = tmp_path_factory.mktemp("scripts-daemon")
    work = folder / "work"
    work.mkdir()
    for name in ("iris_species", "sensor_readings", "loan_pipeline"):
        shutil.copy(scripts.path_of(name), work / f"{name}.py")
    with serve_llm_loopback() as loopback:
        loopback.chat = fixes_of
        child = daemon_child_on(loopback, folder / "daemon")
        try:
            child.start()
            yield child, loopback, work
            child.exit()
        finally:
            child.close()


def failed_z_score(child, work, name, line):
    """Scan the script, run its z-score recommendation of `line`; the request fields for a root-cause run."""
    path = str(work / f"{name}.py")
    recommendations = child.ask(scan_request(path, workspace=work), "recommendations", 600, filename=path)
    [record] = [r for r in recommendations["result"] if r["line_no"] == line and r["alias"] == "z_score"]
    reply = child.ask({"action": "test", "test_id": record["test_id"], "path": path, "line_no": line,
                       "test_config": record["content"]}, "test_result", 600)
    assert reply["result"]["result"]["issues"], "the planted outlier is found"
    return {"test_id": record["test_id"], "path": path, "test_config": record["content"],
            "rca_config": reply["result"]["rca_config"]}


@pytest.mark.parametrize("name, line, root", [
    ("iris_species", 6, "flowers"),
    ("sensor_readings", 17, "raw"),
    ("loan_pipeline", 28, "applicants"),
])
def test_root_cause_runs_past_objects_without_columns(scripts_daemon, name, line, root):
    child, _loopback, work = scripts_daemon
    request = failed_z_score(child, work, name, line)
    reply = child.ask({"action": "rca", **request}, "rca_result", 600)
    assert reply["result"]["state"] == "completed"
    assert f'Tested : Dataset with variable names "{root}"' in reply["result"]["interpretation"]


def test_a_single_fix_replaces_whole_statements_and_keeps_their_names(scripts_daemon):
    child, loopback, work = scripts_daemon
    request = failed_z_score(child, work, "sensor_readings", 17)
    loopback.requests.clear()
    reply = child.ask({"action": "run_vaz", **request}, "vaz_result", 600)
    result = reply["result"]
    lines = (work / "sensor_readings.py").read_text(encoding="utf-8").split("\n")
    start, end = result["originalStartLine"], result["originalEndLine"]
    # The region is a whole statement, columns end-exclusive plus one as the editor takes them.
    text = "\n".join([lines[start - 1][result["originalStartColumn"]:], *lines[start:end - 1],
                      lines[end - 1][:result["originalEndColumn"] - 1]]) if start != end else (
        lines[start - 1][result["originalStartColumn"]:result["originalEndColumn"] - 1])
    assert text == result["original"] == result["result"]
    # The first answer assigned none of the statements' names and was sent back, naming them.
    said = [json.dumps(body["messages"]) for _path, _headers, body in loopback.requests]
    assert len(said) == 2 and LOST_NAME not in said[0] and LOST_NAME in said[1]
    assert re.search(r"no longer assigns '(raw|doubled|X|X_test)'", said[1])
    # The root causes include the chained statement over three lines, offered whole.
    assert 'doubled = (raw\\n' in said[0]
