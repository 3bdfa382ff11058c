"""A daemon child whose user changes LLM vendor and key from the settings page, against one loopback server that
answers as OpenAI's chat completions and as Anthropic's messages: every LLM path then sends the new key to the
new vendor, and the old key never again. A vendor's answer that is no JSON is named as the vendor's.
"""

import json

import pytest
from support.loopback_llm import PROXY_VARIABLES, ChatReply, schema_answer, serve_llm_loopback

from vexo_lanthor.engine.daemons._extension_stand_in import DaemonChild, scan_request

SCRIPT = "import pandas as pd\nframe = pd.DataFrame({'a': [1, 2], 'b': ['x', 'y']})\n"


@pytest.fixture(scope="module")
def switching_daemon(tmp_path_factory):
    folder = tmp_path_factory.mktemp("vendor-switch")
    script = folder / "job.py"
    script.write_text(SCRIPT, encoding="utf-8")
    with serve_llm_loopback(chat=schema_answer, keep_alive=True) as loopback:
        child = DaemonChild(folder / "daemon", extra_env={
            "VEXO_LLM_ENABLED": "1", "OPENAI_API_KEY": "sk-AAAA", "OPENAI_BASE_URL": f"{loopback.url}/v1",
            "ANTHROPIC_BASE_URL": loopback.url})
        for name in PROXY_VARIABLES:
            child.env.pop(name, None)
        try:
            child.start()
            child.ask(scan_request(script, folder), "recommendations", 600)
            yield child, loopback, str(script)
            child.exit()
        finally:
            child.close()


def use_every_llm_path(child, script):
    """The handler's assessment, the chat's assessment, documentation and free chat; each must succeed."""
    child.drain()
    assessment = child.ask({"action": "run_assessment_agent", "path": script}, "assessment_result", 300)
    assert assessment["result"]["state"] == "completed"
    for option in ("assess_quality", "generate_documentation:technical"):
        child.send({"action": "llm_chat", "filename": script, "message": "m", "option": option})
        answer, menu = child.receive(300), child.receive(60)
        assert "error" not in answer, answer.get("traceback")
        assert answer["export"] is True and menu["message"] == "What would you like to do?"
    chat = child.ask({"action": "llm_chat", "filename": script, "message": "hello"}, "llm_chat_response", 300)
    assert "error" not in chat, chat.get("traceback")
    return {"run_assessment_agent", "assess_quality", "generate_documentation", "free chat"}


def sent_keys(requests):
    """(vendor, key) of each recorded request, by the endpoint it reached and the header that carried it."""
    found = []
    for path, headers, _body in requests:
        headers = {name.lower(): value for name, value in headers.items()}
        if path.endswith("/chat/completions"):
            found.append(("openai", headers["authorization"].removeprefix("Bearer ")))
        else:
            found.append(("anthropic", headers["x-api-key"]))
    return found


def switch(child, provider, key):
    return child.ask({"action": "update_LLM_config", "enableLLMIntegration": True, "provider": provider,
                      "apiKey": key}, "llm_enabled")


def test_every_llm_path_follows_a_change_of_vendor_and_key(switching_daemon):
    child, loopback, script = switching_daemon
    use_every_llm_path(child, script)
    assert set(sent_keys(loopback.requests)) == {("openai", "sk-AAAA")}
    for provider, key in (("anthropic", "sk-ZZZZ"), ("openai", "sk-BBBB")):
        status = switch(child, provider, key)
        assert (status["llm_enabled"], status["llm_provider"], status["llm_key"]) == (True, provider, "***" + key[-4:])
        start = len(loopback.requests)
        use_every_llm_path(child, script)
        after = loopback.requests[start:]
        # Assessment (1), chat assessment (1), documentation (at least 1) and free chat (1).
        assert len(after) >= 4
        assert set(sent_keys(after)) == {(provider, key)}
    assert not any("sk-AAAA" in json.dumps(headers) or "sk-ZZZZ" in json.dumps(headers)
                   for _path, headers, _body in loopback.requests[start:])


# 200,000 brackets deep: deeper than any reader's recursion limit.
NESTED = b"[" * 200_000 + b"]" * 200_000


# An answer of the Anthropic API's frame whose one content block is of a kind its client does not know.
UNKNOWN_BLOCK = json.dumps({
    "id": "msg_1", "type": "message", "role": "assistant", "model": "m", "stop_reason": "end_turn",
    "stop_sequence": None, "usage": {"input_tokens": 1, "output_tokens": 1},
    "content": [{"type": "hologram", "data": "x"}]}).encode()


@pytest.mark.parametrize(("body", "detail"), [
    (b"<html>busy</html>", "it is not JSON: Expecting value: line 1 column 1 (char 0)"),
    (NESTED, "it is nested too deeply to be read"),
    (UNKNOWN_BLOCK, "its part 1 has no text: a block of no known kind, or one lacking its text"),
], ids=["not JSON", "nested", "block of no known kind"])
def test_an_answer_it_cannot_read_is_named_as_the_vendors(switching_daemon, body, detail):
    child, loopback, script = switching_daemon
    vendor = switch(child, "anthropic", "sk-GARB")["llm_provider"]
    loopback.chat = ChatReply(raw_body=body)
    try:
        child.drain()
        chat = child.ask({"action": "llm_chat", "filename": script, "message": "hello"}, "llm_chat_response", 300)
        documentation = child.ask({"action": "llm_chat", "filename": script, "message": "m",
                                   "option": "generate_documentation:technical"}, "llm_chat_response", 300)
        assessment = child.ask({"action": "run_assessment_agent", "path": script}, "assessment_error", 300)
    finally:
        loopback.chat = schema_answer
    expected = f"The {vendor} service's answer was not understood ({detail})"
    assert chat["error"] == expected
    assert documentation["error"] == expected
    assert assessment["result"]["result"][-1].rstrip().endswith(expected)
    child.ping()


# Answers of the API's own shape whose content is not what the request asked for, every time: a plain text
# where a structured answer was asked for, and the answer's tool called with none of its members.
@pytest.mark.parametrize(("reply", "lacked"), [
    (ChatReply(content="just words"), "it is no JSON object of the members asked for"),
    (ChatReply(tool_calls=[{"name": "final_result", "arguments": {}}]), "it lacks "),
], ids=["text", "no members"])
def test_an_answer_lacking_what_was_asked_for_is_named_as_the_vendors_in_one_line(switching_daemon, reply, lacked):
    child, loopback, script = switching_daemon
    vendor = switch(child, "openai", "sk-SHAP")["llm_provider"]
    loopback.chat = reply
    try:
        child.drain()
        chat = child.ask({"action": "llm_chat", "filename": script, "message": "hello"}, "llm_chat_response", 300)
        documentation = child.ask({"action": "llm_chat", "filename": script, "message": "m",
                                   "option": "generate_documentation:technical"}, "llm_chat_response", 300)
        assessment = child.ask({"action": "run_assessment_agent", "path": script}, "assessment_error", 300)
    finally:
        loopback.chat = schema_answer
    start = f"The {vendor} service's answer was not understood ({lacked}"
    for error in (chat["error"], documentation["error"]):
        assert error.startswith(start) and error.endswith(")") and "\n" not in error, error
    [line] = assessment["result"]["result"]
    assert line.endswith(")\n") and f"VendorAnswerError: {start}" in line, line
    child.ping()
