"""The documentation agents of the three LLM vendors and `PydanticDocumentationAgentProvider`, the process's one."""

from __future__ import annotations

from typing import ClassVar

from vexo_lanthor.agent.documentation_base_agent import AbstractDocumentationAgent
from vexo_lanthor.agent.implementations._vendors import AnthropicVendor, GoogleVendor, OpenAIVendor, shared_agent


class PydanticDocumentationAgentProvider:
    """Hands out the process's documentation agent, or None while LLM use is off or no key is set."""

    _instance: ClassVar[AbstractDocumentationAgent | None] = None

    @classmethod
    def get_instance(cls) -> AbstractDocumentationAgent | None:
        return shared_agent(cls, _AGENT_TYPES)

    @classmethod
    def reset(cls) -> None:
        """Forget the kept agent: the next `get_instance` builds one from the settings as they then are."""
        cls._instance = None


class PydanticOpenAIDocumentationAgent(OpenAIVendor, AbstractDocumentationAgent):
    """Documentation agent on OpenAI's chat models (default "gpt-4o")."""


class PydanticGoogleDocumentationAgent(GoogleVendor, AbstractDocumentationAgent):
    """Documentation agent on Google's Gemini models (default "gemini-2.5-pro")."""


class PydanticAnthropicDocumentationAgent(AnthropicVendor, AbstractDocumentationAgent):
    """Documentation agent on Anthropic's Claude models (default "claude-sonnet-4-5")."""


_AGENT_TYPES = {
    "openai": PydanticOpenAIDocumentationAgent,
    "google": PydanticGoogleDocumentationAgent,
    "anthropic": PydanticAnthropicDocumentationAgent,
}
