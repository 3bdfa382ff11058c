"""A daemon child with LLM use on and a loopback vendor, where the agent flows fail: a script Python cannot
decode, a script deleted after its scan, reconciliations of code fixes that fail in each way a vendor can
make them fail, and keys no vendor can take. Every failure is said as such, naming why; no source that
could not be read is sent to the vendor, and a saved key is sent as it was written.

One daemon serves the module; the vendor's answers are set per test.
"""

import html
import json
import re
import shutil

import pytest
from support.loopback_llm import ChatReply, schema_answer, serve_llm_loopback, started_daemon_child
from support.scripts import path_of

from vexo_lanthor.engine.daemons._extension_stand_in import scan_request

MENU = "What would you like to do?"
# A script whose planted fault (a column times 1000) fails its z-score tests, all traced back to `sales`.
PLANTED = "sales_scaled_column"
SNIPPET = re.compile(r"<dataset_id>(\d+)</dataset_id>\s*<code>([^<]*)</code>")


@pytest.fixture(scope="module")
def llm_daemon(tmp_path_factory):
    folder = tmp_path_factory.mktemp("agent-failures")
    with serve_llm_loopback(keep_alive=True) as loopback:
        with started_daemon_child(loopback, folder / "daemon") as child:
            yield child, loopback, folder


def texts_of(body):
    """The text of every message of an OpenAI-shaped request, as the model reads it."""
    found = []
    for message in body.get("messages", []):
        content = message.get("content")
        parts = content if isinstance(content, list) else [{"text": content}]
        found.extend(part.get("text") or "" for part in parts if isinstance(part, dict))
    return "\n".join(found)


def output_tool(body):
    tool = next(tool["function"] for tool in body.get("tools", []) if tool["function"]["name"].startswith("final_result"))
    return tool["name"], tool["parameters"]["properties"]


def call(name, **arguments):
    return ChatReply(tool_calls=[{"name": name, "arguments": arguments}])


def vendor(reconcile):
    """Answers a code-fix request with two different fixes of every statement it is shown, and a
    reconciliation request with `reconcile(name, object_id, code)`."""
    def answer(body):
        name, properties = output_tool(body)
        snippets = [(int(object_id), html.unescape(code)) for object_id, code in SNIPPET.findall(texts_of(body))]
        if "code_fixes" in properties:
            return call(name, code_fixes=[
                {"object_id": object_id, "code_fix": f"{code}  # proposal {number}", "code_fix_description": "scaled"}
                for object_id, code in snippets for number in (1, 2)])
        object_id = int(re.search(r"\(object ID (\d+)\)", texts_of(body)).group(1))
        code = re.search(r"<code>([^<]*)  # proposal 1</code>", texts_of(body)).group(1)
        return reconcile(name, object_id, html.unescape(code))
    return answer


def merged(code_fix, object_id=None):
    def reconcile(name, found_id, code):
        return call(name, object_id=found_id if object_id is None else object_id + found_id,
                    code_fix=code_fix.replace("CODE", code), code_fix_description="merged",
                    reconciliation_description="kept the first")
    return reconcile


def fixed(reply):
    return lambda name, object_id, code: reply


def scanned_copy(child, folder, name):
    """The planted script copied into the workspace and scanned there, as the chat's run needs."""
    script = folder / f"{name}.py"
    shutil.copyfile(path_of(name), script)
    child.ask(scan_request(script, folder), "recommendations", 300, filename=str(script))
    return script


def run_vaz_plus(child, path):
    """The chat's test-and-fix run: its progress texts, then its last reply (the menu, or the error)."""
    child.drain()
    child.send({"action": "llm_chat", "filename": str(path), "message": "test and fix", "option": "vaz_plus"})
    texts = []
    while True:
        reply = child.reply("llm_chat_response", 600)
        if "error" in reply or reply.get("message") == MENU:
            return texts, reply
        texts.append(reply["message"].rstrip("\n"))


FAILED_DATASET = re.compile(r"^- Dataset with variable names `\{'(\w+)'\}` at line (\d+): (.*)$")


@pytest.mark.parametrize(("reconcile", "reason"), [
    (fixed(ChatReply(error_status=500, error_message="The server had an error")),
     re.escape("the service of gpt-4o answered with HTTP status 500: The server had an error")),
    (fixed(ChatReply(raw_body=b"<html>busy</html>")), re.escape(
        "The openai service's answer was not understood (it is not JSON: Expecting value: line 1 column 1 (char 0))")),
    (merged("sales = ("), re.escape("Agent failed to produce valid Python code after multiple attempts.")),
    (merged("CODE  # merged", object_id=1),
     r"the merged fix names dataset \d+, not this one: it would replace another statement"),
    (merged(""), re.escape("The code fix is empty.")),
], ids=["vendor 500", "not JSON", "unparsable fix", "fix for another statement", "empty fix"])
def test_a_failed_reconciliation_is_said_with_its_datasets_and_why(llm_daemon, reconcile, reason):
    child, loopback, folder = llm_daemon
    script = scanned_copy(child, folder, PLANTED)
    loopback.chat = vendor(reconcile)
    texts, last = run_vaz_plus(child, script)
    assert last.get("message") == MENU, last.get("traceback")
    assert "## Reconciling fixes..." in texts and "Reconciliation complete!" not in texts
    failure = texts[texts.index("## Reconciling fixes...") + 1]
    head, blank, *lines = failure.split("\n")
    # Every dataset got two fixes, and no merge of them succeeds.
    assert re.fullmatch(r"Reconciliation failed for (\d+) of \1 datasets: their fixes are not applied\.", head), head
    assert blank == "" and int(head.split()[3]) == len(lines)
    found = [FAILED_DATASET.match(line) for line in lines]
    assert all(found), lines
    assert "sales" in {match.group(1) for match in found}
    assert all(re.fullmatch(reason, match.group(3)) for match in found), lines
    assert not any(text.startswith("## Applying") or "Code Comparison" in text for text in texts)


def test_a_reconciliation_that_succeeds_is_complete_and_applied(llm_daemon):
    child, loopback, folder = llm_daemon
    script = scanned_copy(child, folder, PLANTED)
    loopback.chat = vendor(merged("CODE  # merged"))
    texts, last = run_vaz_plus(child, script)
    assert last.get("message") == MENU, last.get("traceback")
    assert texts[texts.index("## Reconciling fixes...") + 1] == "Reconciliation complete!"
    assert "## Applying reconciled code fixes..." in texts and "Fixes applied!" in texts


@pytest.mark.parametrize("change", ["latin-1 comment", "deleted"])
def test_a_source_that_cannot_be_read_is_a_failure_and_never_sent(llm_daemon, change):
    child, loopback, folder = llm_daemon
    script = folder / f"unreadable_{change.replace(' ', '_').replace('-', '')}.py"
    script.write_text("import pandas as pd\nframe = pd.DataFrame({'a': [1, 2]})\n", encoding="utf-8")
    child.ask(scan_request(script, folder), "recommendations", 300, filename=str(script))
    # After its scan the user adds a comment saved as Latin-1, without a coding line; or deletes the file.
    if change == "deleted":
        script.unlink()
        reason = f"{script} no longer exists"
    else:
        script.write_bytes(b"# caf\xe9 au lait\nimport pandas as pd\nframe = pd.DataFrame({'a': [1, 2]})\n")
        reason = f"{script} cannot be decoded as UTF-8 (byte 0xe9, line 1): add a coding line"
    loopback.chat = ChatReply(content="documented")
    sent_before = len(loopback.requests)

    failure = child.ask(scan_request(script, folder), "scan_failure", 300, filename=str(script))
    assert failure["result"] == reason
    for option in ("generate_documentation:technical", "assess_quality"):
        child.drain()
        reply = child.ask({"action": "llm_chat", "filename": str(script), "message": "m", "option": option},
                          "llm_chat_response", 600)
        assert reply.get("error") == reason, reply
    _texts, last = run_vaz_plus(child, script)
    assert last.get("error") == reason
    assessment = child.ask({"action": "run_assessment_agent", "path": str(script)}, "assessment_error", 300)
    assert assessment["filename"] == str(script) and reason in "".join(assessment["result"]["result"])
    # Nothing went to the vendor: no documentation, assessment or fix of a text that could not be read.
    assert loopback.requests[sent_before:] == []


@pytest.mark.parametrize(("key", "refusal"), [
    ("sk-loop\nback", "a line break"), ("sk-loopback\r", "a carriage return"), ("sk-l\u00f6opback", "non-ASCII characters"),
    ("sk-loop\x0bback", "a vertical tab"), ("sk-loop\x1cback", "the control character U+001C"),
], ids=["line break", "carriage return", "non-ASCII", "vertical tab", "file separator"])
def test_a_key_no_vendor_can_take_is_refused_by_what_it_holds(llm_daemon, key, refusal):
    child, _loopback, _folder = llm_daemon
    before = child.dotenv()
    reply = child.ask({"action": "update_LLM_config", "enableLLMIntegration": True, "provider": "openai",
                       "apiKey": key}, "llm_enabled")
    assert reply["error"] == f"The API key was refused: it holds {refusal}"
    assert reply["llm_enabled"] is True and reply["llm_key"] == "*" * 7 + "back"
    assert child.dotenv() == before


def test_a_saved_key_is_sent_exactly_as_written(llm_daemon):
    child, loopback, folder = llm_daemon
    script = folder / "keyed.py"
    script.write_text("import pandas as pd\nframe = pd.DataFrame({'a': [1, 2]})\n", encoding="utf-8")
    child.ask(scan_request(script, folder), "recommendations", 300, filename=str(script))
    key = "sk-${HOME}-$USER-back"
    reply = child.ask({"action": "update_LLM_config", "enableLLMIntegration": True, "provider": "openai",
                       "apiKey": key}, "llm_enabled")
    assert reply["llm_key"] == "*" * (len(key) - 4) + "back" and "error" not in reply
    assert child.dotenv()["OPENAI_API_KEY"] == key
    loopback.chat = schema_answer
    child.ask({"action": "run_assessment_agent", "path": str(script)}, "assessment_result", 300)
    assert loopback.requests[-1][1]["authorization"] == f"Bearer {key}"


def mistyped(times):
    """Answers the first `times` code-fix requests with fixes naming dataset 987654321 (a mistyped long id:
    the request held none such), later ones with the statement it was shown; merges keep the first fix."""
    asked = []

    def answer(body):
        name, properties = output_tool(body)
        snippets = [(int(object_id), html.unescape(code)) for object_id, code in SNIPPET.findall(texts_of(body))]
        if "code_fixes" in properties:
            asked.append(name)
            return call(name, code_fixes=[
                {"object_id": 987654321 if len(asked) <= times else object_id, "code_fix": code,
                 "code_fix_description": "scaled"} for object_id, code in snippets])
        object_id = int(re.search(r"\(object ID (\d+)\)", texts_of(body)).group(1))
        code = re.search(r"<code>([^<]*)</code>", texts_of(body)).group(1)
        return call(name, object_id=object_id, code_fix=html.unescape(code), code_fix_description="merged",
                    reconciliation_description="kept the first")
    return answer


def test_fixes_naming_a_dataset_the_request_never_held_are_the_vendors_error(llm_daemon):
    child, loopback, folder = llm_daemon
    script = scanned_copy(child, folder, PLANTED)
    loopback.chat = mistyped(times=10_000)
    texts, last = run_vaz_plus(child, script)
    # Retried, then a failure naming the vendor: never "generated" and then an internal error.
    assert re.fullmatch(r"The openai service's answer was not understood \(a code fix names dataset 987654321, "
                        r"which the request did not hold \(it held [\d, ]+\)\)", last.get("error", "")), last
    assert "traceback" not in last or "same length" not in (last.get("traceback") or "")
    assert "Code fixes generated!" not in texts and "Reconciliation complete!" not in texts


def test_a_mistyped_dataset_id_answered_right_on_its_retry_is_fixed(llm_daemon):
    child, loopback, folder = llm_daemon
    script = scanned_copy(child, folder, PLANTED)
    requests_before = len(loopback.requests)
    loopback.chat = mistyped(times=1)
    texts, last = run_vaz_plus(child, script)
    assert last.get("message") == MENU, last
    assert "Code fixes generated!" in texts and "Fixes applied!" in texts
    retried = [json.dumps(body) for _path, _headers, body in loopback.requests[requests_before:]]
    assert any("Wrong dataset id: a code fix names dataset 987654321" in text for text in retried)
