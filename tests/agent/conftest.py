"""Every agent test runs offline: no model request may leave, no key or switch of the machine applies,
and both providers start empty."""

import pydantic_ai.models
import pytest
from support.agents import KEY_VARIABLES

from vexo_lanthor.agent.implementations.code_reconciliation_agents import PydanticCodeReconciliationAgentProvider
from vexo_lanthor.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider


@pytest.fixture(autouse=True)
def offline(monkeypatch, user_dirs):
    monkeypatch.setattr(pydantic_ai.models, "ALLOW_MODEL_REQUESTS", False)
    for name in (*KEY_VARIABLES, "VEXO_LLM_ENABLED", "OPENAI_BASE_URL"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(PydanticCodeFixAgentProvider, "_instance", None)
    monkeypatch.setattr(PydanticCodeReconciliationAgentProvider, "_instance", None)
