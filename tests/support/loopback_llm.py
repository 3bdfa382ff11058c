"""Loopback stand-ins of LLM services: OpenAI chat completions, Anthropic messages and Ollama generate on
127.0.0.1.

`serve_llm_loopback` runs the server on a free port and yields its base URL and the list of recorded
requests (path, headers, body). The reply of chat completions and of messages is configurable: a content
text, a list of tool calls, an HTTP error status with a message, a raw body that is no JSON (a garbage
answer), or a function of the request body giving one (`schema_answer` fills any agent's output tool).
"""

from __future__ import annotations

import contextlib
import html
import json
import re
import threading
from collections.abc import Iterator
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

PROXY_VARIABLES = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy", "OPENAI_API_BASE")


@dataclass
class ChatReply:
    """What the chat-completions endpoint answers; the first of `error_status`, `tool_calls`, `content` set."""

    content: str = "  ok\n"
    tool_calls: list[dict[str, Any]] = field(default_factory=list)
    error_status: int | None = None
    error_message: str = "The request failed."
    # Sent as it is, with `raw_content_type`, in place of any answer.
    raw_body: bytes | None = None
    raw_content_type: str = "application/json"


@dataclass
class Loopback:
    url: str
    requests: list[tuple[str, dict[str, str], dict[str, Any]]]
    chat: ChatReply


def _chat_body(reply: ChatReply, model: str) -> dict[str, Any]:
    message: dict[str, Any] = {"role": "assistant", "content": reply.content}
    finish = "stop"
    if reply.tool_calls:
        message = {"role": "assistant", "content": None, "tool_calls": [
            {"id": f"call_{index}", "type": "function",
             "function": {"name": call["name"], "arguments": json.dumps(call["arguments"])}}
            for index, call in enumerate(reply.tool_calls)
        ]}
        finish = "tool_calls"
    return {
        "id": "c1", "object": "chat.completion", "created": 0, "model": model,
        "choices": [{"index": 0, "finish_reason": finish, "message": message}],
        "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
    }


def _messages_body(reply: ChatReply, model: str) -> dict[str, Any]:
    """The Anthropic messages answer of `reply`."""
    if reply.tool_calls:
        content = [{"type": "tool_use", "id": f"toolu_{index}", "name": call["name"], "input": call["arguments"]}
                   for index, call in enumerate(reply.tool_calls)]
        stop = "tool_use"
    else:
        content, stop = [{"type": "text", "text": reply.content}], "end_turn"
    return {"id": "msg_1", "type": "message", "role": "assistant", "model": model, "content": content,
            "stop_reason": stop, "stop_sequence": None, "usage": {"input_tokens": 1, "output_tokens": 1}}


def _value_of(schema: dict[str, Any], definitions: dict[str, Any]) -> Any:
    if "$ref" in schema:
        return _value_of(definitions[schema["$ref"].rsplit("/", 1)[1]], definitions)
    for choice in ("anyOf", "oneOf"):
        if choice in schema:
            options = [option for option in schema[choice] if option.get("type") != "null"]
            return _value_of(options[0], definitions) if options else None
    kind = schema.get("type")
    if kind == "object":
        return {name: _value_of(part, definitions) for name, part in schema.get("properties", {}).items()
                if name in schema.get("required", [])}
    return {"string": "about it", "array": [], "integer": 0, "number": 0, "boolean": False}.get(kind)


def schema_answer(body: dict[str, Any]) -> ChatReply:
    """A call of the request's output tool ("final_result..."), its required members filled from its schema.

    Works for the OpenAI and the Anthropic request shapes.
    """
    for tool in body.get("tools", []):
        name = tool.get("name") or tool.get("function", {}).get("name", "")
        schema = tool.get("input_schema") or tool.get("function", {}).get("parameters", {})
        if name.startswith("final_result"):
            return ChatReply(tool_calls=[{"name": name, "arguments": _value_of(schema, schema.get("$defs", {}))}])
    return ChatReply()


@contextlib.contextmanager
def serve_llm_loopback(chat: ChatReply | None = None, keep_alive: bool = False) -> Iterator[Loopback]:
    """`keep_alive` answers in HTTP/1.1 and keeps connections open between requests, as the vendors do."""
    loopback = Loopback(url="", requests=[], chat=chat or ChatReply())

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1" if keep_alive else "HTTP/1.0"

        def log_message(self, *args):
            pass

        def _send(self, status: int, body: bytes, content_type: str) -> None:
            self.send_response(status)
            self.send_header("content-type", content_type)
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            body = json.loads(self.rfile.read(int(self.headers.get("content-length") or 0)))
            loopback.requests.append((self.path, dict(self.headers), body))
            # A function of the request body answers each request on its own.
            reply = loopback.chat(body) if callable(loopback.chat) else loopback.chat
            answered = self.path.endswith("/chat/completions") or self.path.split("?")[0].endswith("/messages")
            if answered and reply.raw_body is not None:
                self._send(200, reply.raw_body, reply.raw_content_type)
            elif self.path.split("?")[0].endswith("/messages"):
                if reply.error_status is not None:
                    error = {"type": "error", "error": {"type": "invalid_request_error", "message": reply.error_message}}
                    self._send(reply.error_status, json.dumps(error).encode(), "application/json")
                else:
                    self._send(200, json.dumps(_messages_body(reply, body["model"])).encode(), "application/json")
            elif self.path.endswith("/chat/completions"):
                if reply.error_status is not None:
                    error = {"error": {"message": reply.error_message, "type": "invalid_request_error"}}
                    self._send(reply.error_status, json.dumps(error).encode(), "application/json")
                else:
                    self._send(200, json.dumps(_chat_body(reply, body["model"])).encode(), "application/json")
            elif self.path == "/api/generate":
                chunks = [{"model": body["model"], "created_at": "2026-01-01T00:00:00Z", "response": "  ok\n",
                           "done": False},
                          {"model": body["model"], "created_at": "2026-01-01T00:00:00Z", "response": "",
                           "done": True, "done_reason": "stop"}]
                self._send(200, b"".join(json.dumps(c).encode() + b"\n" for c in chunks), "application/x-ndjson")
            else:
                self._send(404, b"", "text/plain")

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    loopback.url = f"http://127.0.0.1:{server.server_address[1]}"
    try:
        yield loopback
    finally:
        server.shutdown()
        server.server_close()


def daemon_child_on(loopback, folder):
    """A daemon child (not started) whose LLM is switched on and whose OpenAI-shaped vendor is ``loopback``."""
    from vexo_lanthor.engine.daemons._extension_stand_in import DaemonChild

    child = DaemonChild(folder, extra_env={
        "VEXO_LLM_ENABLED": "1", "OPENAI_API_KEY": "sk-loopback", "OPENAI_BASE_URL": f"{loopback.url}/v1"})
    for name in PROXY_VARIABLES:
        child.env.pop(name, None)
    return child


@contextlib.contextmanager
def started_daemon_child(loopback, folder) -> Iterator[Any]:
    """``daemon_child_on(loopback, folder)``, started; it exits when the block ends (closed even if it fails)."""
    child = daemon_child_on(loopback, folder)
    try:
        child.start()
        yield child
        child.exit()
    finally:
        child.close()


SNIPPET = re.compile(r"<dataset_id>(\d+)</dataset_id>\s*<code>(.*?)</code>", re.DOTALL)


class FirstFixOf:
    """A model that answers every snippet with its own code, the snippet of `statement` first."""

    def __init__(self) -> None:
        self.statement = None
        self.offered = []

    def __call__(self, body: dict[str, Any]) -> ChatReply:
        instructions = " ".join(str(message.get("content")) for message in body["messages"])
        snippets = [(int(object_id), html.unescape(code)) for object_id, code in SNIPPET.findall(instructions)]
        self.offered.extend(code for _object_id, code in snippets)
        snippets.sort(key=lambda pair: pair[1] != self.statement)
        fixes = [{"object_id": object_id, "code_fix": code, "code_fix_description": "as written"}
                 for object_id, code in snippets]
        return ChatReply(tool_calls=[{"name": "final_result", "arguments": {"code_fixes": fixes}}])
