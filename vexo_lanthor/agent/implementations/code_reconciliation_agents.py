"""The reconciliation agents of the three LLM vendors and `PydanticCodeReconciliationAgentProvider`.

The provider chooses the vendor exactly as the code-fix provider does, but keeps its own agent.
"""

from __future__ import annotations

from typing import ClassVar

from vexo_lanthor.agent.code_reconciliation_base_agent import AbstractCodeFixReconciliationAgent
from vexo_lanthor.agent.implementations._vendors import AnthropicVendor, GoogleVendor, OpenAIVendor, shared_agent


class PydanticCodeReconciliationAgentProvider:
    """Hands out the process's reconciliation agent, or None while LLM use is off or no key is set."""

    _instance: ClassVar[AbstractCodeFixReconciliationAgent | None] = None

    @classmethod
    def get_instance(cls) -> AbstractCodeFixReconciliationAgent | None:
        return shared_agent(cls, _AGENT_TYPES)

    @classmethod
    def reset(cls) -> None:
        """Forget the kept agent: the next `get_instance` builds one from the settings as they then are."""
        cls._instance = None


class PydanticOpenAICodeReconciliationAgent(OpenAIVendor, AbstractCodeFixReconciliationAgent):
    """Reconciliation agent on OpenAI's chat models (default "gpt-4o")."""


class PydanticGoogleCodeReconciliationAgent(GoogleVendor, AbstractCodeFixReconciliationAgent):
    """Reconciliation agent on Google's Gemini models (default "gemini-2.5-pro")."""


class PydanticAnthropicCodeReconciliationAgent(AnthropicVendor, AbstractCodeFixReconciliationAgent):
    """Reconciliation agent on Anthropic's Claude models (default "claude-sonnet-4-5")."""


_AGENT_TYPES = {
    "openai": PydanticOpenAICodeReconciliationAgent,
    "google": PydanticGoogleCodeReconciliationAgent,
    "anthropic": PydanticAnthropicCodeReconciliationAgent,
}
