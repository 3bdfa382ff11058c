"""Root-cause analysis and single fixes on realistic scripts through a daemon child, its model a loopback
stand-in of OpenAI's chat completions (no vendor is called)."""

import html
import json
import re
import shutil

import pytest
from support import scripts
from support.loopback_llm import ChatReply, serve_llm_loopback, started_daemon_child

from vexo_lanthor.engine.daemons._extension_stand_in import scan_request

SNIPPET = re.compile(r"<dataset_id>(\d+)</dataset_id>\s*<code>(.*?)</code>", re.DOTALL)
LOST_NAME = "no longer assigns"


def answering_first(first_fix):
    """A model that first answers ``first_fix`` for each snippet and, once told a name was lost, each
    snippet's own code."""
    def fixes_of(body):
        said = json.dumps(body["messages"])
        instructions = " ".join(str(message.get("content")) for message in body["messages"])
        snippets = {int(object_id): html.unescape(code) for object_id, code in SNIPPET.findall(instructions)}
        retried = LOST_NAME in said
        fixes = [{"object_id": object_id, "code_fix": code if retried else first_fix,
                  "code_fix_description": "as written"} for object_id, code in snippets.items()]
        return ChatReply(tool_calls=[{"name": "final_result", "arguments": {"code_fixes": fixes}}])

    return fixes_of


# Each snippet's own code as its fix, after a first answer that assigns none of their names.
fixes_of = answering_first("checked = True")


@pytest.fixture(scope="module")
def scripts_daemon(tmp_path_factory):
    folder = tmp_path_factory.mktemp("scripts-daemon")
    work = folder / "work"
    work.mkdir()
    for name in ("iris_species", "sensor_readings", "loan_pipeline"):
        shutil.copy(scripts.path_of(name), work / f"{name}.py")
    with serve_llm_loopback() as loopback:
        loopback.chat = fixes_of
        with started_daemon_child(loopback, folder / "daemon") as child:
            yield child, loopback, work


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


# sensor_readings with its outlier moved into the tuple assignment of two expressions (line numbers unchanged):
# the root cause is then the tuple statement itself.
TUPLE_STATEMENT = ("X_test, y_test = pd.concat([X.iloc[train_rows:], X.iloc[[5]] * 100]), "
                   "pd.concat([y.iloc[train_rows:], y.iloc[[5]]])")


def tuple_fault_variant():
    text = scripts.source_of("sensor_readings")
    for fault, variant in [('raw.loc[95, "amount"] = 40.0', 'raw.loc[95, "amount"] = 0.0'),
                           ("X_test, y_test = X.iloc[train_rows:], y.iloc[train_rows:]", TUPLE_STATEMENT)]:
        assert text.count(fault) == 1
        text = text.replace(fault, variant)
    return text


# First the natural fix of the tuple's first name alone, then each snippet's own code.
first_name_only = answering_first("X_test = X_test")


def test_a_single_fix_of_a_tuple_assignment_replaces_it_whole(scripts_daemon):
    child, loopback, work = scripts_daemon
    (work / "sensor_tuple.py").write_text(tuple_fault_variant(), encoding="utf-8")
    request = failed_z_score(child, work, "sensor_tuple", 17)
    loopback.requests.clear()
    loopback.chat = first_name_only
    try:
        reply = child.ask({"action": "run_vaz", **request}, "vaz_result", 600)
    finally:
        loopback.chat = fixes_of
    result = reply["result"]
    # The region is the whole statement, both names and both expressions, as the model was shown it.
    assert (result["originalStartLine"], result["originalStartColumn"], result["originalEndLine"]) == (17, 0, 17)
    assert result["original"] == result["result"] == TUPLE_STATEMENT
    said = [json.dumps(body["messages"]) for _path, _headers, body in loopback.requests]
    assert json.dumps(html.escape(TUPLE_STATEMENT, quote=False))[1:-1] in said[0]
    # Taking the first name alone would have made X_test a tuple: that answer was sent back, naming y_test.
    assert len(said) == 2 and "no longer assigns 'y_test'" in said[1]
