"""The code-fix and reconciliation providers, their vendor agents, and one query through a loopback server."""

import asyncio
import logging
import subprocess
import sys

import pydantic_ai.models
import pytest
from pydantic_ai.models.anthropic import AnthropicModel
from pydantic_ai.models.google import GoogleModel
from pydantic_ai.models.openai import OpenAIChatModel
from pydantic_ai.models.test import TestModel
from support.agents import KEY_VARIABLES, fix, fixes
from support.loopback_llm import PROXY_VARIABLES, ChatReply, serve_llm_loopback

from vexo_lanthor.agent import implementations
from vexo_lanthor.agent.code_fix_base_agent import FullCodeContext
from vexo_lanthor.agent.implementations import _vendors
from vexo_lanthor.agent.implementations.code_reconciliation_agents import (
    PydanticAnthropicCodeReconciliationAgent,
    PydanticCodeReconciliationAgentProvider,
    PydanticGoogleCodeReconciliationAgent,
    PydanticOpenAICodeReconciliationAgent,
)
from vexo_lanthor.agent.implementations.pydantic_agent import (
    PydanticAnthropicCodeFixAgent,
    PydanticCodeFixAgentProvider,
    PydanticGoogleCodeFixAgent,
    PydanticOpenAICodeFixAgent,
)
from vexo_lanthor.agent.prompts import PydanticPrompt, prompt_store
from vexo_lanthor.engine.utils.code_utils import CodeFixRegion

PROVIDERS = [PydanticCodeFixAgentProvider, PydanticCodeReconciliationAgentProvider]
VENDOR_CLASSES = {
    PydanticCodeFixAgentProvider: {"openai": PydanticOpenAICodeFixAgent, "google": PydanticGoogleCodeFixAgent,
                                   "anthropic": PydanticAnthropicCodeFixAgent},
    PydanticCodeReconciliationAgentProvider: {"openai": PydanticOpenAICodeReconciliationAgent,
                                              "google": PydanticGoogleCodeReconciliationAgent,
                                              "anthropic": PydanticAnthropicCodeReconciliationAgent},
}
MODEL_TYPES = {"openai": (OpenAIChatModel, "gpt-4o"), "google": (GoogleModel, "gemini-2.5-pro"),
               "anthropic": (AnthropicModel, "claude-sonnet-4-5")}


def setenv(monkeypatch, **values):
    for name, value in values.items():
        monkeypatch.setenv(name, value)


def test_package_offers_the_code_fix_provider_only():
    assert implementations.__all__ == ["PydanticCodeFixAgentProvider"]
    assert implementations.PydanticCodeFixAgentProvider is PydanticCodeFixAgentProvider


@pytest.mark.parametrize("provider", PROVIDERS)
@pytest.mark.parametrize("switch, built", [
    (None, False), ("", False), ("  ", False), ("0", False), ("false", False), ("No", False), (" OFF ", False),
    ("1", True), ("true", True), ("yes", True), ("on", True), ("2", True),
])
def test_switch(monkeypatch, provider, switch, built):
    if switch is not None:
        monkeypatch.setenv("VEXO_LLM_ENABLED", switch)
    setenv(monkeypatch, **{name: "k" for name in KEY_VARIABLES})
    agent = provider.get_instance()
    assert (agent is not None) is built and (provider._instance is not None) is built


@pytest.mark.parametrize("provider", PROVIDERS)
@pytest.mark.parametrize("keys, vendor, key", [
    ({"AGENT_API_KEY": "a", "OPENAI_API_KEY": "o"}, "google", "a"),
    ({"AGENT_API_KEY": "a", "ANTHROPIC_API_KEY": "n"}, "google", "a"),
    ({"GOOGLE_API_KEY": "g", "OPENAI_API_KEY": "o"}, "google", "g"),
    ({"GOOGLE_API_KEY": "", "ANTHROPIC_API_KEY": "n"}, "anthropic", "n"),
    ({"AGENT_API_KEY": "   ", "OPENAI_API_KEY": " o "}, "openai", " o "),
    ({"ANTHROPIC_API_KEY": "n"}, "anthropic", "n"),
])
def test_first_key_chooses_the_vendor(monkeypatch, provider, keys, vendor, key):
    built = []
    monkeypatch.setattr(_vendors, "vendor_model",
                        lambda name, **kwargs: built.append((name, kwargs["api_key"])) or TestModel())
    setenv(monkeypatch, VEXO_LLM_ENABLED="1", **keys)
    agent = provider.get_instance()
    assert type(agent) is VENDOR_CLASSES[provider][vendor]
    assert built == [(vendor, key)] and agent.get_provider_name() == vendor
    assert agent.get_default_model_name() == MODEL_TYPES[vendor][1]
    assert provider.get_instance() is agent and built == [(vendor, key)]


@pytest.mark.slow
@pytest.mark.parametrize("provider", PROVIDERS)
@pytest.mark.parametrize("vendor", ["openai", "google", "anthropic"])
def test_vendor_models_build_offline(provider, vendor):
    agent = VENDOR_CLASSES[provider][vendor](api_key="dummy")
    model_type, name = MODEL_TYPES[vendor]
    assert type(agent.agent.model) is model_type
    assert agent.agent.model.model_name == name and agent.agent.model.settings == {"temperature": 0.0}
    assert VENDOR_CLASSES[provider][vendor](api_key="dummy", model_name="custom-2").agent.model.model_name == "custom-2"
    settings = {"temperature": 0.3}
    first = agent.get_model(api_key="dummy", model_name="m", settings=settings)
    second = agent.get_model(api_key="dummy", model_name="m", settings=settings)
    assert first is not second and first.settings == settings


def test_lifecycle(monkeypatch):
    provider = PydanticCodeFixAgentProvider
    monkeypatch.setenv("VEXO_LLM_ENABLED", "1")
    assert provider.get_instance() is None and provider._instance is None
    monkeypatch.setenv("OPENAI_API_KEY", "o")
    openai_agent = provider.get_instance()
    assert type(openai_agent) is PydanticOpenAICodeFixAgent
    monkeypatch.setenv("VEXO_LLM_ENABLED", "0")
    assert provider.get_instance() is None and provider._instance is openai_agent
    monkeypatch.setenv("VEXO_LLM_ENABLED", "on")
    assert provider.get_instance() is openai_agent
    monkeypatch.delenv("OPENAI_API_KEY")
    monkeypatch.setenv("ANTHROPIC_API_KEY", "n")
    assert provider.get_instance() is openai_agent
    reconciliation = PydanticCodeReconciliationAgentProvider.get_instance()
    assert type(reconciliation) is PydanticAnthropicCodeReconciliationAgent
    provider.reset()
    assert type(provider.get_instance()) is PydanticAnthropicCodeFixAgent
    # Each provider is emptied by its own reset only.
    assert PydanticCodeReconciliationAgentProvider.get_instance() is reconciliation
    PydanticCodeReconciliationAgentProvider.reset()
    assert PydanticCodeReconciliationAgentProvider.get_instance() is not reconciliation


def test_same_key_gives_two_separate_agents(monkeypatch):
    setenv(monkeypatch, VEXO_LLM_ENABLED="1", AGENT_API_KEY="k", OPENAI_API_KEY="o")
    agent = PydanticCodeFixAgentProvider.get_instance()
    assert type(agent) is PydanticGoogleCodeFixAgent and agent.get_provider_name() == "google"
    assert PydanticCodeFixAgentProvider.get_instance() is agent
    reconciliation = PydanticCodeReconciliationAgentProvider.get_instance()
    assert type(reconciliation) is PydanticGoogleCodeReconciliationAgent and reconciliation is not agent


@pytest.mark.parametrize("provider", PROVIDERS)
def test_failed_build_keeps_nothing(monkeypatch, tmp_path, provider):
    setenv(monkeypatch, VEXO_LLM_ENABLED="1", OPENAI_API_KEY="o")
    broken = tmp_path / "broken"
    broken.mkdir()
    (broken / "system_prompt.yml").write_text("[", encoding="utf-8")
    (broken / "reconciliation_prompts.yml").write_text("[", encoding="utf-8")
    from vexo_lanthor.agent.prompts import utils as loader_module

    with monkeypatch.context() as patched:
        patched.setattr(prompt_store, "files", lambda package: broken)
        patched.setattr(loader_module, "files", lambda package: broken)
        with pytest.raises(Exception):
            provider.get_instance()
        assert provider._instance is None
    assert provider.get_instance() is not None


def test_switch_and_key_from_the_per_user_dotenv(user_dirs):
    data_dir, _ = user_dirs
    data_dir.mkdir(parents=True)
    (data_dir / ".env").write_text("VEXO_LLM_ENABLED=1\nGOOGLE_API_KEY=\nANTHROPIC_API_KEY=from-file\n")
    assert type(PydanticCodeFixAgentProvider.get_instance()) is PydanticAnthropicCodeFixAgent


@pytest.mark.slow
def test_modules_load_no_vendor_library():
    code = ("import sys\n"
            "import vexo_lanthor.agent.agent_utils\n"
            "vendors = [m for m in ('openai', 'anthropic', 'google.genai', 'pydantic_ai.models.openai',\n"
            "           'pydantic_ai.models.google', 'pydantic_ai.models.anthropic') if m in sys.modules]\n"
            "print(vendors)\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"


# ---------------------------------------------------------------- a real client against a loopback server

SENTINEL = "sk-SENTINEL-4f1c9a"
REGION = CodeFixRegion(code="f(1)", start_line=1, start_column=4, end_line=1, end_column=8)


def test_openai_agent_against_loopback_keeps_its_key_private(monkeypatch, caplog):
    caplog.set_level(logging.DEBUG)
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    answer = fixes(fix(5, "g(1)", "calls g"))
    with serve_llm_loopback(ChatReply(tool_calls=[{"name": "final_result", "arguments": answer}])) as server:
        setenv(monkeypatch, VEXO_LLM_ENABLED="1", OPENAI_API_KEY=SENTINEL, OPENAI_BASE_URL=server.url + "/v1")
        monkeypatch.setattr(pydantic_ai.models, "ALLOW_MODEL_REQUESTS", True)
        agent = PydanticCodeFixAgentProvider.get_instance()
        reconciliation = PydanticCodeReconciliationAgentProvider.get_instance()
        assert type(agent) is PydanticOpenAICodeFixAgent
        code_context = FullCodeContext(original_code="y = f(1) + 2\n", code_fix_regions={5: REGION},
                                       test_result_metadata={5: {"test_name": "z_score"}}, dataset_metadata={5: {}},
                                       code_scan_results=None)

        async def answered_then_refused():
            result = await agent.query_async(PydanticPrompt(imports="import pandas as pd"), code_context=code_context)
            server.chat.error_status, server.chat.error_message = 401, "Incorrect API key provided."
            with pytest.raises(Exception) as caught:
                await agent.query_async(PydanticPrompt(), code_context=code_context)
            return result, caught.value

        result, failure = asyncio.run(answered_then_refused())

    assert result.output.model_dump() == answer
    path, headers, body = server.requests[0]
    assert path == "/v1/chat/completions" and body["model"] == "gpt-4o" and body["temperature"] == 0.0
    # The key reaches the vendor, and only the vendor.
    assert {k.lower(): v for k, v in headers.items()}["authorization"] == f"Bearer {SENTINEL}"
    assert "z_score" in body["messages"][0]["content"] + body["messages"][1]["content"]
    texts = [str(failure), repr(failure), repr(agent), repr(agent.agent), repr(agent.agent.model),
             repr(reconciliation), repr(reconciliation.agent), repr(vars(agent)), repr(vars(reconciliation))]
    cause = failure.__cause__ or failure.__context__
    while cause is not None:
        texts += [str(cause), repr(cause)]
        cause = cause.__cause__ or cause.__context__
    texts += [record.getMessage() for record in caplog.records]
    texts += [str(record.args) for record in caplog.records]
    assert not [text for text in texts if SENTINEL in text]
    assert "401" in str(failure)
