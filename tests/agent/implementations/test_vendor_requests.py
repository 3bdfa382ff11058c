"""Vendor endpoints that misbehave: one that accepts requests and never answers (each request is bounded and
retried once), and one that answers with what is no answer of its API (the error names the vendor)."""

import asyncio
import json
import socket
import threading

import pydantic_ai.models
import pytest
from pydantic_ai import Agent
from support.loopback_llm import PROXY_VARIABLES, ChatReply, serve_llm_loopback

from vexo_lanthor.agent.implementations import _vendors


@pytest.fixture
def silent_endpoint():
    """A loopback port that accepts connections, reads what comes and never answers; counts the connections."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    accepted = []
    stop = threading.Event()

    def serve():
        listener.settimeout(0.1)
        while not stop.is_set():
            try:
                connection, _ = listener.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            accepted.append(connection)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{listener.getsockname()[1]}/v1", accepted
    stop.set()
    thread.join(5)
    for connection in accepted:
        connection.close()
    listener.close()


def test_a_silent_vendor_gets_one_retry_and_then_an_error(silent_endpoint, monkeypatch):
    url, accepted = silent_endpoint
    monkeypatch.setattr(pydantic_ai.models, "ALLOW_MODEL_REQUESTS", True)  # to the loopback port only
    monkeypatch.setattr(_vendors, "REQUEST_TIMEOUT_SECONDS", 0.5)
    monkeypatch.setenv("OPENAI_BASE_URL", url)
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
        monkeypatch.delenv(name, raising=False)
    model = _vendors.vendor_model("openai", api_key="sk-test", model_name="gpt-4")
    with pytest.raises(Exception, match="[Tt]imed? ?out"):
        # Bounded here too: an unbounded client would otherwise hold the test for ten minutes.
        asyncio.run(asyncio.wait_for(Agent(model).run("hello"), 30))
    assert len(accepted) == 2


@pytest.mark.parametrize("vendor", ["openai", "anthropic"])
@pytest.mark.parametrize(("content_type", "detail"), [
    ("application/json", "it is not JSON: Expecting value: line 1 column 1 (char 0)"),
    ("text/html", None),
])
def test_an_answer_that_is_no_answer_names_the_vendor(monkeypatch, vendor, content_type, detail):
    monkeypatch.setattr(pydantic_ai.models, "ALLOW_MODEL_REQUESTS", True)  # to the loopback port only
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    with serve_llm_loopback(ChatReply(raw_body=b"<html>busy</html>", raw_content_type=content_type)) as loopback:
        monkeypatch.setenv("OPENAI_BASE_URL", f"{loopback.url}/v1")
        monkeypatch.setenv("ANTHROPIC_BASE_URL", loopback.url)
        model = _vendors.vendor_model(vendor, api_key="sk-test", model_name="m")
        with pytest.raises(Exception) as raised:
            asyncio.run(asyncio.wait_for(Agent(model).run("hello"), 30))
    text = getattr(raised.value, "message", str(raised.value))
    assert text.startswith(f"The {vendor} service's answer was not understood (") or (
        # OpenAI's own reading already names the vendor and what it expected.
        vendor == "openai" and detail is None and "openai" in text and "expected JSON" in text), text
    if detail is not None:
        assert text == f"The {vendor} service's answer was not understood ({detail})"


OPENAI_FRAME = {"id": "c1", "object": "chat.completion", "created": 0, "model": "m",
                "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}
ANTHROPIC_FRAME = {"id": "msg_1", "type": "message", "role": "assistant", "model": "m", "stop_reason": "end_turn",
                   "stop_sequence": None, "usage": {"input_tokens": 1, "output_tokens": 1}}


NESTED = b"[" * 200_000 + b"]" * 200_000  # deeper than any reader's recursion limit


@pytest.mark.parametrize(("vendor", "answer", "detail"), [
    ("openai", {**OPENAI_FRAME, "choices": 5}, "TypeError: 'int' object is not subscriptable"),
    ("openai", {**OPENAI_FRAME, "choices": []}, "IndexError: list index out of range"),
    ("openai", {**OPENAI_FRAME, "choices": None}, "Invalid response from openai chat completions endpoint: 1 "
                                                  "validation error for ChatCompletion"),
    ("anthropic", {**ANTHROPIC_FRAME, "content": 5}, "TypeError: 'int' object is not iterable"),
    ("anthropic", {**ANTHROPIC_FRAME, "content": [5]}, "AssertionError: unexpected item type <class 'int'>"),
    ("anthropic", {**ANTHROPIC_FRAME, "content": [{"type": "text", "text": "a"}, {"type": "hologram", "data": "x"}]},
     "its part 2 has no text: a block of no known kind, or one lacking its text"),
    ("anthropic", {**ANTHROPIC_FRAME, "content": [{"type": "text"}]},
     "its part 1 has no text: a block of no known kind, or one lacking its text"),
    ("anthropic", {**ANTHROPIC_FRAME, "content": [{"type": "thinking", "signature": "s"}]},
     "its part 1 has no text: a block of no known kind, or one lacking its text"),
    ("anthropic", {**ANTHROPIC_FRAME, "content": [{"type": "tool_use", "id": "t1", "input": {}}]},
     "its part 1 calls a tool without naming it"),
    ("openai", NESTED, "it is nested too deeply to be read"),
    ("anthropic", NESTED, "it is nested too deeply to be read"),
    ("openai", b'{"id": "c1", "choices": ' + NESTED + b"}", "it is nested too deeply to be read"),
    ("anthropic", b'{"id": "msg_1", "content": ' + NESTED + b"}", "it is nested too deeply to be read"),
], ids=["openai choices 5", "openai no choices", "openai null choices", "anthropic content 5",
        "anthropic content of numbers", "anthropic block of no known kind", "anthropic text block without text",
        "anthropic thinking without text", "anthropic tool call without a name", "openai nested", "anthropic nested", "openai nested member",
        "anthropic nested member"])
def test_an_answer_of_the_wrong_shape_names_the_vendor(monkeypatch, vendor, answer, detail):
    monkeypatch.setattr(pydantic_ai.models, "ALLOW_MODEL_REQUESTS", True)  # to the loopback port only
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    body = answer if isinstance(answer, bytes) else json.dumps(answer).encode()
    with serve_llm_loopback(ChatReply(raw_body=body)) as loopback:
        monkeypatch.setenv("OPENAI_BASE_URL", f"{loopback.url}/v1")
        monkeypatch.setenv("ANTHROPIC_BASE_URL", loopback.url)
        model = _vendors.vendor_model(vendor, api_key="sk-test", model_name="m")
        with pytest.raises(_vendors.VendorAnswerError) as raised:
            asyncio.run(asyncio.wait_for(Agent(model).run("hello"), 30))
    assert raised.value.message == f"The {vendor} service's answer was not understood ({detail})"
