"""`CodeAssessmentProvider`: the process's one code-assessment agent, of the vendor whose key is set."""

from __future__ import annotations

from typing import ClassVar

from vexo_lanthor.agent.implementations._vendors import shared_agent
from vexo_lanthor.agent.implementations.code_assessment_agents import (
    AbstractBaseCodeLoopingAgent,
    GoogleCodeLoopingAgent,
    OpenAICodeLoopingAgent,
)
from vexo_lanthor.agent.implementations.code_assessment_agents.code_looping_agents import AnthropicCodeLoopingAgent


class CodeAssessmentProvider:
    """Hands out the process's code-assessment agent, or None while LLM use is off or no key is set."""

    _instance: ClassVar[AbstractBaseCodeLoopingAgent | None] = None

    @classmethod
    def get_instance(cls) -> AbstractBaseCodeLoopingAgent | None:
        return shared_agent(cls, _AGENT_TYPES)

    @classmethod
    def reset(cls) -> None:
        """Forget the kept agent: the next `get_instance` builds one from the settings as they then are."""
        cls._instance = None


_AGENT_TYPES = {
    "google": GoogleCodeLoopingAgent,
    "openai": OpenAICodeLoopingAgent,
    "anthropic": AnthropicCodeLoopingAgent,
}
