"""The daemon child's LLM actions against a loopback stand-in of OpenAI's chat completions (no vendor is called)."""

import json

import pytest
from support.loopback_llm import ChatReply, daemon_child_on, serve_llm_loopback

from vexo_lanthor.engine.daemons._extension_stand_in import DaemonChild, scan_request

SECTIONS = ["summary", "immediate_fixes", "lineage_review", "code_quality_and_maintain", "model_and_analysis",
            "efficiency"]


def final_result(**arguments):
    return ChatReply(tool_calls=[{"name": "final_result", "arguments": arguments}])


@pytest.fixture(scope="module")
def openai_daemon(tmp_path_factory):
    folder = tmp_path_factory.mktemp("openai-daemon")
    script = folder / "job.py"
    script.write_text("import pandas as pd\nframe = pd.DataFrame({'a': [1, 2]})\n", encoding="utf-8")
    with serve_llm_loopback(keep_alive=True) as loopback:
        child = daemon_child_on(loopback, folder / "daemon")
        try:
            child.start()
            child.ask(scan_request(script), "recommendations", 600)
            yield child, loopback, str(script)
            child.exit()
        finally:
            child.close()


def test_code_assessment(openai_daemon):
    child, loopback, script = openai_daemon
    loopback.chat = final_result(**{name: f"about {name}" for name in SECTIONS})
    reply = child.ask({"action": "run_assessment_agent", "path": script}, "assessment_result", 300)
    assert reply["result"]["state"] == "completed" and reply["result"]["test_id"] == script
    assert [(s["title"], s["body"]) for s in reply["result"]["result"]] == [(n, f"about {n}") for n in SECTIONS]
    assert loopback.requests[-1][1]["authorization"] == "Bearer sk-loopback"


def test_a_workspace_link_to_a_file_outside_is_not_scanned_nor_read_by_the_assessment_or_the_chat(openai_daemon, tmp_path):
    child, loopback, _script = openai_daemon
    loopback.chat = final_result(**{name: f"about {name}" for name in SECTIONS})
    workspace = tmp_path / "ws"
    workspace.mkdir()
    (tmp_path / "private.py").write_text("token = 'Sekr3t-outside'\n", encoding="utf-8")
    link = workspace / "link.py"
    link.symlink_to(tmp_path / "private.py")
    # Not scanned, so never read for a vendor: one answer for the file however it is reached.
    scanned = child.ask(scan_request(link, workspace), "scan_failure", 300, filename=str(link))
    assert scanned["result"] == f"{link} lies outside the workspace {workspace}: only files inside it are scanned"
    asked = len(loopback.requests)
    assessment = child.ask({"action": "run_assessment_agent", "path": str(link)}, "assessment_error", 300)
    assert assessment["result"]["state"] == "error"
    assert assessment["result"]["result"][-1].endswith(f"NotScannedError: {link} has not been scanned (scan it again)\n")
    chat = child.ask({"action": "llm_chat", "filename": str(link), "message": "m", "option": "assess_quality"},
                     "llm_chat_response", 300)
    assert chat["message"] == "Scan file first!"
    # The chat's closing reply (its options) for the unscanned file.
    child.drain(1.0)
    # Nothing of the file went to the vendor.
    assert len(loopback.requests) == asked
    assert "Sekr3t-outside" not in json.dumps(loopback.requests)


def test_free_chat_resends_the_first_turn_once(openai_daemon):
    child, loopback, script = openai_daemon
    loopback.chat = final_result(message="**Hello**", options=[{"id": "next", "text": "Go on"}])
    first = child.ask({"action": "llm_chat", "filename": script, "message": "first question"}, "llm_chat_response",
                      300)
    assert list(first)[3:] == ["message", "suggested_changes", "options"]
    assert first["message"] == "**Hello**" and first["suggested_changes"] is None
    assert first["options"] == [{"id": "next", "text": "Go on"}]
    child.ask({"action": "llm_chat", "filename": script, "message": "second question", "option": "general_chat"},
              "llm_chat_response", 300)
    body = loopback.requests[-1][2]
    assert body["model"] == "gpt-4"
    said = [json.dumps(message.get("content")) for message in body["messages"] if message["role"] == "user"]
    assert sum("first question" in text for text in said) == 1
    assert "second question" in said[-1]


def test_assessments_by_handler_and_chat_interleaved_all_succeed(openai_daemon):
    child, loopback, script = openai_daemon
    loopback.chat = final_result(**{name: f"about {name}" for name in SECTIONS})
    child.drain()
    for _round in range(3):
        child.send({"action": "run_assessment_agent", "path": script})
        reply = child.receive(300)
        assert reply["type"] == "assessment_result", reply
        child.send({"action": "llm_chat", "filename": script, "message": "m", "option": "assess_quality"})
        chat, menu = child.receive(300), child.receive(60)
        assert "error" not in chat, chat.get("traceback")
        assert chat["message"].startswith("# Code quality Report\n\n## Summary\n\nabout summary")
        assert menu["message"] == "What would you like to do?"


def test_a_key_holding_a_nul_is_refused_before_the_file_changes(openai_daemon):
    child, _loopback, _script = openai_daemon
    before = child.dotenv()
    reply = child.ask({"action": "update_LLM_config", "enableLLMIntegration": True, "provider": "openai",
                       "apiKey": "sk-\x00bad"}, "llm_enabled")
    # The status stays as it was, and the reply says why the key was not saved.
    assert reply["llm_enabled"] is True and reply["llm_key"].endswith("back")
    assert reply["error"] == "The API key was refused: it holds a NUL character"
    assert child.dotenv() == before
    child.ping()
    assert '{"error": "ValueError: The API key was refused: it holds a NUL character"}' in child.stdout


def test_start_up_goes_on_without_a_settings_file_it_cannot_read(tmp_path):
    dotenv = tmp_path / "data" / "vexo_lanthor" / ".env"
    dotenv.parent.mkdir(parents=True)
    dotenv.write_bytes(b"VEXO_LLM_ENABLED=1\nOPENAI_API_KEY=sk-\x00x\n")
    child = DaemonChild(tmp_path)
    try:
        child.start()
        # Left out means left out: no setting of the file counts, LLM use is off and no key is shown.
        status = child.ask({"action": "get_llm_status"}, "llm_enabled")
        assert status == {"type": "llm_enabled", "llm_enabled": False, "llm_provider": False, "llm_key": False}
        assert child.exit() == 0
    finally:
        child.close()
    assert (f"The settings file {dotenv} cannot be read (the setting OPENAI_API_KEY holds a NUL character): "
            "going on without it") in child.stdout
