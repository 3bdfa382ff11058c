"""The code-fix agents of the three LLM vendors and `PydanticCodeFixAgentProvider`, the process's one agent."""

from __future__ import annotations

from typing import ClassVar

from vexo_lanthor.agent.code_fix_base_agent import AbstractCodeFixAgent
from vexo_lanthor.agent.implementations._vendors import AnthropicVendor, GoogleVendor, OpenAIVendor, shared_agent


class PydanticCodeFixAgentProvider:
    """Hands out the process's code-fix agent, or None while LLM use is off or no key is set."""

    _instance: ClassVar[AbstractCodeFixAgent | None] = None

    @classmethod
    def get_instance(cls) -> AbstractCodeFixAgent | None:
        return shared_agent(cls, _AGENT_TYPES)

    @classmethod
    def reset(cls) -> None:
        """Forget the kept agent: the next `get_instance` builds one from the settings as they then are."""
        cls._instance = None


class PydanticOpenAICodeFixAgent(OpenAIVendor, AbstractCodeFixAgent):
    """Code-fix agent on OpenAI's chat models (default "gpt-4o")."""


class PydanticGoogleCodeFixAgent(GoogleVendor, AbstractCodeFixAgent):
    """Code-fix agent on Google's Gemini models (default "gemini-2.5-pro")."""


class PydanticAnthropicCodeFixAgent(AnthropicVendor, AbstractCodeFixAgent):
    """Code-fix agent on Anthropic's Claude models (default "claude-sonnet-4-5")."""


_AGENT_TYPES = {
    "openai": PydanticOpenAICodeFixAgent,
    "google": PydanticGoogleCodeFixAgent,
    "anthropic": PydanticAnthropicCodeFixAgent,
}
