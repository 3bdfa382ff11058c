"""Offline models for the LLM agents: scripted pydantic-ai `FunctionModel`s and agent classes over them.

`scripted(...)` answers each model request with the next scripted answer: a mapping is the structured
output's arguments, an exception is raised as the vendor's failure. `offline_agent(base, model)` makes a
concrete agent of the abstract `base` whose `get_model` returns `model` and records how it was called.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping
import html
import re
from typing import Any

from pydantic_ai.messages import ModelMessage, ModelRequest, ModelResponse, RetryPromptPart, ToolCallPart
from pydantic_ai.models.function import AgentInfo, FunctionModel

KEY_VARIABLES = ("AGENT_API_KEY", "GOOGLE_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY")


def unset(monkeypatch, *names: str) -> None:
    """Take `names` out of the environment for the test, and out again at its end: what the code under test
    sets there (a settings update loads its file into the environment) is gone when the test ends.
    `monkeypatch.delenv` of an absent name records nothing to undo."""
    for name in names:
        monkeypatch.setenv(name, "")
        monkeypatch.delenv(name)


def fix(object_id: int, code: str, description: str = "fixed") -> dict[str, Any]:
    return {"object_id": object_id, "code_fix": code, "code_fix_description": description}


def fixes(*items: dict[str, Any]) -> dict[str, Any]:
    """The code-fix agent's answer with these fixes."""
    return {"code_fixes": list(items)}


def structured(info: AgentInfo, arguments: Mapping[str, Any]) -> ModelResponse:
    return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, dict(arguments))])


class Script:
    """Answers in order, one per model request; keeps every request's messages."""

    def __init__(self, *answers: Any) -> None:
        self.__name__ = "scripted"  # FunctionModel names its model after the function
        self.answers = list(answers)
        self.requests: list[list[ModelMessage]] = []

    def __call__(self, messages: list[ModelMessage], info: AgentInfo) -> ModelResponse:
        self.requests.append(messages)
        answer = self.answers.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return structured(info, answer)

    @property
    def retry_texts(self) -> list[str]:
        """The retry messages the agent sent back, in order."""
        return [
            part.content
            for messages in self.requests
            for part in messages[-1].parts
            if isinstance(messages[-1], ModelRequest) and isinstance(part, RetryPromptPart)
        ]


def scripted(*answers: Any) -> tuple[FunctionModel, Script]:
    script = Script(*answers)
    return FunctionModel(script), script


def offline_agent(base: type, model: Any, calls: list[dict[str, Any]] | None = None) -> type:
    """A concrete `base` over `model`; each `get_model` call's keyword arguments go to `calls`."""

    class OfflineAgent(base):
        def get_model(self, api_key, model_name, settings):
            if calls is not None:
                calls.append({"api_key": api_key, "model_name": model_name, "settings": settings})
            return model

        def get_default_model_name(self):
            return "offline-default"

        def get_provider_name(self):
            return "offline"

    return OfflineAgent


def first_request(script_or_messages: Script | list[ModelMessage]) -> ModelRequest:
    messages = script_or_messages.requests[0] if isinstance(script_or_messages, Script) else script_or_messages
    return messages[0]


def part_contents(request: ModelRequest, kind: type) -> list[str]:
    return [part.content for part in request.parts if isinstance(part, kind)]


def agent_answering_first(statement: str) -> tuple[Any, list[str]]:
    """A code-fix agent over an offline model: every region's own code as its fix, `statement` first; the
    regions it was offered are kept."""
    from vexo_lanthor.agent.code_fix_base_agent import AbstractCodeFixAgent

    snippet = re.compile(r"<dataset_id>(\d+)</dataset_id>\s*<code>(.*?)</code>", re.DOTALL)
    offered = []

    def propose(messages, info):
        found = [(int(object_id), html.unescape(code)) for object_id, code in snippet.findall(info.instructions)]
        offered.extend(code for _object_id, code in found)
        found.sort(key=lambda pair: pair[1] != statement)
        fixes = [{"object_id": object_id, "code_fix": code, "code_fix_description": "as is"}
                 for object_id, code in found]
        return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, {"code_fixes": fixes})])

    return offline_agent(AbstractCodeFixAgent, FunctionModel(propose))(api_key="offline"), offered
