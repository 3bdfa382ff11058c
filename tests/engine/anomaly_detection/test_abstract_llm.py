"""Language-model back ends and the provider, against recording fakes and loopback stand-ins."""

import subprocess
import sys
import threading
import time

import pytest
from langchain_core.language_models.fake_chat_models import FakeListChatModel
from support.agents import unset
from support.loopback_llm import PROXY_VARIABLES, serve_llm_loopback

from vexo_lanthor.engine.anomaly_detection.detectors.llm_data_profiler import abstract_llm
from vexo_lanthor.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm import (
    LLM,
    ChatGPT4oLLM,
    GoogleLLM,
    LLMLoadingError,
    LLMProvider,
    LocalOllama,
)

MODULE = abstract_llm.__name__


class Recorder:
    """Stands in for a LangChain client class: records each construction and answers ``invoke``."""

    def __init__(self, log, name, reply="  ok\n"):
        self.log, self.name, self.reply = log, name, reply

    def __call__(self, **kwargs):
        self.log.append((self.name, kwargs))
        recorder = self

        class Client:
            def invoke(self, message):
                recorder.log.append((recorder.name + ".invoke", message))
                if isinstance(recorder.reply, Exception):
                    raise recorder.reply
                return recorder.reply

        return Client()


class Reply:
    def __init__(self, content):
        self.content = content


@pytest.fixture
def clients(monkeypatch):
    """All three integrations present, each replaced by a recorder; the provider starts empty."""
    log = []
    monkeypatch.setattr(LLMProvider, "_instance", None)
    for flag in ("langchain_chat_openai_present", "langchain_chat_google_present", "langchain_chat_ollama_present"):
        monkeypatch.setattr(abstract_llm, flag, True)
    monkeypatch.setattr(abstract_llm, "ChatOpenAI", Recorder(log, "openai", Reply("  ok\n")))
    monkeypatch.setattr(abstract_llm, "ChatGoogleGenerativeAI", Recorder(log, "google", Reply("  ok\n")))
    monkeypatch.setattr(abstract_llm, "OllamaLLM", Recorder(log, "ollama", "  ok\n"))
    unset(monkeypatch, "VEXO_LLM_ENABLED", "OPENAI_API_KEY", "GOOGLE_API_KEY")
    return log


@pytest.mark.parametrize("switch", [None, "", "0", "false", "FALSE", "no", "off", " Off "])
def test_switched_off_gives_no_back_end_and_builds_nothing(clients, monkeypatch, switch):
    if switch is not None:
        monkeypatch.setenv("VEXO_LLM_ENABLED", switch)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    monkeypatch.setenv("GOOGLE_API_KEY", "g-test")
    assert LLMProvider.get_instance() is None
    assert clients == []


@pytest.mark.parametrize("openai_key, google_key, chosen, kwargs", [
    ("sk-test", "g-test", ChatGPT4oLLM, ("openai", {"model": "gpt-4o", "temperature": 0.0, "api_key": "sk-test"})),
    ("", "g-test", GoogleLLM, ("google", {"model": "gemini-2.0-flash-001", "temperature": 0.0, "max_tokens": None,
                                          "max_retries": 2, "google_api_key": "g-test"})),
    (None, None, LocalOllama, ("ollama", {"model": "llama3.1"})),
])
def test_provider_order(clients, monkeypatch, openai_key, google_key, chosen, kwargs):
    monkeypatch.setenv("VEXO_LLM_ENABLED", "1")
    for name, value in (("OPENAI_API_KEY", openai_key), ("GOOGLE_API_KEY", google_key)):
        if value is not None:
            monkeypatch.setenv(name, value)
    backend = LLMProvider.get_instance()
    assert type(backend) is chosen
    assert clients == [kwargs]
    assert LLMProvider.get_instance() is backend


def test_key_without_its_integration_is_skipped(clients, monkeypatch):
    monkeypatch.setenv("VEXO_LLM_ENABLED", "true")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    monkeypatch.setattr(abstract_llm, "langchain_chat_openai_present", False)
    assert type(LLMProvider.get_instance()) is LocalOllama


def test_nothing_usable_then_a_key_appears(clients, monkeypatch):
    monkeypatch.setenv("VEXO_LLM_ENABLED", "yes")
    monkeypatch.setattr(abstract_llm, "langchain_chat_ollama_present", False)
    assert LLMProvider.get_instance() is None
    monkeypatch.setenv("OPENAI_API_KEY", "sk-later")
    assert type(LLMProvider.get_instance()) is ChatGPT4oLLM


def test_cached_back_end_hidden_while_switched_off(clients, monkeypatch):
    monkeypatch.setenv("VEXO_LLM_ENABLED", "1")
    backend = LLMProvider.get_instance()
    monkeypatch.setenv("VEXO_LLM_ENABLED", "0")
    assert LLMProvider.get_instance() is None
    monkeypatch.setenv("VEXO_LLM_ENABLED", "on")
    assert LLMProvider.get_instance() is backend


def test_switch_and_keys_from_the_per_user_dotenv(clients, user_dirs):
    data_dir, _ = user_dirs
    data_dir.mkdir(parents=True)
    (data_dir / ".env").write_text("VEXO_LLM_ENABLED=1\nOPENAI_API_KEY=\nGOOGLE_API_KEY=g-file\n")
    assert type(LLMProvider.get_instance()) is GoogleLLM
    assert clients[0][1]["google_api_key"] == "g-file"


def test_dotenv_false_keeps_rules_away_from_vendors(clients, user_dirs, monkeypatch):
    data_dir, _ = user_dirs
    data_dir.mkdir(parents=True)
    (data_dir / ".env").write_text("VEXO_LLM_ENABLED=false\nOPENAI_API_KEY=sk-file\n")
    assert LLMProvider.get_instance() is None and clients == []


def test_concurrent_first_callers_share_one_back_end(clients, monkeypatch):
    monkeypatch.setenv("VEXO_LLM_ENABLED", "1")
    built = []

    class Slow(LocalOllama):
        def __init__(self):
            time.sleep(0.05)
            built.append(self)

    monkeypatch.setattr(abstract_llm, "LocalOllama", Slow)
    results = []
    threads = [threading.Thread(target=lambda: results.append(LLMProvider.get_instance())) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(built) == 1 and all(r is built[0] for r in results)


def test_constructor_error_reaches_the_caller_and_nothing_is_cached(clients, monkeypatch):
    monkeypatch.setenv("VEXO_LLM_ENABLED", "1")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")

    def broken(**kwargs):
        raise RuntimeError("no client")

    monkeypatch.setattr(abstract_llm, "ChatOpenAI", broken)
    with pytest.raises(ValueError, match="^Error loading ChatGPT4o model$") as caught:
        LLMProvider.get_instance()
    assert isinstance(caught.value.__cause__, RuntimeError)
    assert LLMProvider._instance is None


def test_missing_integrations(clients, monkeypatch, caplog):
    caplog.set_level("INFO", MODULE)
    monkeypatch.setattr(abstract_llm, "langchain_chat_openai_present", False)
    monkeypatch.setattr(abstract_llm, "langchain_chat_google_present", False)
    with pytest.raises(ImportError, match="^LangChain's ChatOpenAI integration is not installed\\.$"):
        ChatGPT4oLLM(openai_api_key="sk")
    assert caplog.messages == ["Loading ChatGPT4o model 'gpt-4o' using LangChain's ChatOpenAI..."]
    with pytest.raises(ImportError, match="^LangChain's ChatGoogleGenerativeAI integration is not installed\\.$"):
        GoogleLLM(google_api_key="g")
    monkeypatch.delattr(abstract_llm, "OllamaLLM")
    with pytest.raises(LLMLoadingError, match="^Error loading Ollama model\\.$"):
        LocalOllama()
    assert clients == []


@pytest.mark.slow
def test_module_imports_without_the_integrations():
    code = (
        "import sys\n"
        "for name in ('langchain_openai', 'langchain_google_genai', 'langchain_ollama', 'langchain_ollama.llms'):\n"
        "    sys.modules[name] = None\n"
        f"import {MODULE} as m\n"
        "print(m.langchain_chat_openai_present, m.langchain_chat_google_present, m.langchain_chat_ollama_present)\n"
        "print(m.LLMProvider.get_instance())\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                            env={**__import__("os").environ, "VEXO_LLM_ENABLED": "1", "OPENAI_API_KEY": "sk"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["False False False", "None"]


def test_replies_and_names(clients):
    assert ChatGPT4oLLM(openai_api_key="sk").send_prompt("hi") == "ok"
    assert GoogleLLM(google_api_key="g").send_prompt("hi") == "ok"
    assert LocalOllama().send_prompt("hi") == "  ok\n"
    invoked = [entry for entry in clients if entry[0].endswith(".invoke")]
    assert [type(m) for m in invoked[0][1]] == [abstract_llm.HumanMessage] and invoked[0][1][0].content == "hi"
    assert invoked[2] == ("ollama.invoke", "hi")
    assert ChatGPT4oLLM(openai_api_key="sk", model="m1").name == 'ChatGPT4o running ("m1")'
    assert GoogleLLM(google_api_key="g", model="m2").name == 'ChatGoogleGenerativeAI running ("m2")'
    assert LocalOllama("m3").name == 'Local Ollama running ("m3")'


@pytest.mark.parametrize("backend, reply, message", [
    (lambda: ChatGPT4oLLM(openai_api_key="sk"), RuntimeError("boom"), "^Error during ChatGPT4o prompt generation: boom$"),
    (lambda: ChatGPT4oLLM(openai_api_key="sk"), Reply(["not", "text"]), "^Error during ChatGPT4o prompt generation: "),
    (lambda: GoogleLLM(google_api_key="g"), RuntimeError("boom"),
     "^Error during ChatGoogleGenerativeAI gemini-2.0-flash-001 prompt generation$"),
    (lambda: LocalOllama(), RuntimeError("boom"), "^Error during Ollama prompt generation\\.$"),
])
def test_request_failures(clients, monkeypatch, backend, reply, message):
    for name in ("ChatOpenAI", "ChatGoogleGenerativeAI", "OllamaLLM"):
        getattr(abstract_llm, name).reply = reply
    with pytest.raises(ValueError, match=message) as caught:
        backend().send_prompt("hi")
    assert caught.value.__cause__ is not None


def test_langchain_fake_chat_model(monkeypatch):
    monkeypatch.setattr(abstract_llm, "ChatOpenAI", lambda **kwargs: FakeListChatModel(responses=["  ok\n"]))
    assert ChatGPT4oLLM(openai_api_key="sk").send_prompt("hi") == "ok"


def test_abstract_back_end_needs_both_members():
    class OnlyPrompt(LLM):
        def send_prompt(self, prompt):
            return prompt

    with pytest.raises(TypeError):
        OnlyPrompt()


# ---------------------------------------------------------------- loopback stand-ins of the services


@pytest.fixture
def loopback(monkeypatch):
    """OpenAI chat completions and Ollama generate on 127.0.0.1, reached without proxies."""
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    with serve_llm_loopback() as server:
        yield server


def test_openai_and_ollama_clients_against_loopback(loopback, monkeypatch):
    monkeypatch.setenv("OPENAI_BASE_URL", loopback.url + "/v1")
    monkeypatch.setenv("OLLAMA_HOST", loopback.url)
    assert ChatGPT4oLLM(openai_api_key="sk-loopback").send_prompt("Rule 1: x") == "ok"
    assert LocalOllama().send_prompt("Rule 1: x") == "  ok\n"
    (chat_path, _, chat), (generate_path, _, generate) = loopback.requests
    assert chat_path == "/v1/chat/completions" and chat["model"] == "gpt-4o"
    assert chat["messages"] == [{"role": "user", "content": "Rule 1: x"}]
    assert generate_path == "/api/generate" and generate["prompt"] == "Rule 1: x"
    assert generate["model"] == "llama3.1"
