"""The daemon child's LLM actions against a loopback stand-in of OpenAI's chat completions (no vendor is called)."""

import json

import pytest
from support.loopback_llm import PROXY_VARIABLES, ChatReply, serve_llm_loopback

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
    with serve_llm_loopback() as loopback:
        child = DaemonChild(folder / "daemon", extra_env={
            "VEXO_LLM_ENABLED": "1", "OPENAI_API_KEY": "sk-loopback", "OPENAI_BASE_URL": f"{loopback.url}/v1"})
        for name in PROXY_VARIABLES:
            child.env.pop(name, None)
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
