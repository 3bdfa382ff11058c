"""Every agent test runs offline: no model request may leave, no key or switch of the machine applies,
and every provider starts empty."""

import pydantic_ai.models
import pytest
from support.agents import KEY_VARIABLES, unset

from vexo_lanthor.agent.implementations.code_reconciliation_agents import PydanticCodeReconciliationAgentProvider
from vexo_lanthor.agent.implementations.documentation_looping_agent import PydanticAIAgentProvider
from vexo_lanthor.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider
from vexo_lanthor.agent.implementations.pydantic_documentation_agents import PydanticDocumentationAgentProvider
from vexo_lanthor.agent.providers import CodeAssessmentProvider

PROVIDERS = (PydanticCodeFixAgentProvider, PydanticCodeReconciliationAgentProvider, PydanticDocumentationAgentProvider,
             CodeAssessmentProvider, PydanticAIAgentProvider)


@pytest.fixture(autouse=True)
def offline(monkeypatch, user_dirs):
    monkeypatch.setattr(pydantic_ai.models, "ALLOW_MODEL_REQUESTS", False)
    unset(monkeypatch, *KEY_VARIABLES, "VEXO_LLM_ENABLED", "OPENAI_BASE_URL")
    for provider in PROVIDERS:
        monkeypatch.setattr(provider, "_instance", None)
