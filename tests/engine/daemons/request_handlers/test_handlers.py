"""Request handlers in process: the LLM settings update, the fix region check, sign-in polling, the dispatch, and
the files that requests send to a vendor."""

import asyncio
import json
import os
import stat
from types import SimpleNamespace

import astroid
import pytest
from dotenv import dotenv_values

from vexo_lanthor.engine.daemons.full import daemon
from vexo_lanthor.engine.daemons.request_handlers import handlers
from vexo_lanthor.engine.daemons.utils import (
    DaemonContext,
    EventLoopStartError,
    get_or_create_dotenv,
    run_outside_event_loop,
    run_user_script,
)


@pytest.mark.parametrize(("switch", "written"), [
    (True, "1"), ("yes", "1"), ("false", "0"), ("  ", "0"), ("Off", "0"), (0, "0"), ([], "0"), ([0], "1")])
def test_llm_switch(offline_llm, switch, written):
    handlers.handle_update_llm_config({"enableLLMIntegration": switch, "apiKey": "K", "provider": "google"})
    assert dotenv_values(get_or_create_dotenv())["VEXO_LLM_ENABLED"] == written


def test_settings_update_keeps_one_vendor_key(offline_llm, monkeypatch, capsys):
    path = get_or_create_dotenv()
    path.write_text("AGENT_API_KEY=old\nOTHER=kept\n", encoding="utf-8")
    monkeypatch.setenv("ANTHROPIC_API_KEY", "from-env")
    monkeypatch.setenv("OTHER", "changed")
    handlers.handle_update_llm_config({"enableLLMIntegration": True, "apiKey": "K", "provider": "openai"})
    assert dotenv_values(path) == {"OTHER": "kept", "VEXO_LLM_ENABLED": "1", "OPENAI_API_KEY": "K"}
    assert os.environ["OPENAI_API_KEY"] == "K" and os.environ["OTHER"] == "kept"
    assert "ANTHROPIC_API_KEY" not in os.environ and "AGENT_API_KEY" not in os.environ
    handlers.handle_update_llm_config({"enableLLMIntegration": True, "apiKey": "K", "provider": "Google"})
    assert dotenv_values(path) == {"OTHER": "kept", "VEXO_LLM_ENABLED": "1"}
    assert capsys.readouterr().out.count(f"LLM Key saved in: {path}\n") == 2


@pytest.mark.parametrize(("key", "error", "refusal"), [
    (5, TypeError, "it must be a text, not a number"),
    ("sk-\x00x", ValueError, "it holds a NUL character"),
    ("sk-\nx", ValueError, "it holds a line break"),
    ("sk-x\r", ValueError, "it holds a carriage return"),
    ("sk-\tx", ValueError, "it holds a tab"),
    ("sk-\x0bx", ValueError, "it holds a vertical tab"),
    ("sk-\x0cx", ValueError, "it holds a form feed"),
    ("\x1b[0msk-x", ValueError, "it holds an escape character (ESC)"),
    ("sk-x\x7f", ValueError, "it holds a delete character (DEL)"),
    ("sk-\x1cx", ValueError, "it holds the control character U+001C"),
    ("sk-\x01x\n", ValueError, "it holds the control character U+0001"),  # the first one is named
    ("sk-caf\u00e9", ValueError, "it holds non-ASCII characters"),
    ("sk-\u2028x", ValueError, "it holds non-ASCII characters"),
])
def test_a_key_that_is_no_text_changes_nothing(offline_llm, key, error, refusal):
    path = get_or_create_dotenv()
    path.write_text("OPENAI_API_KEY=old\n", encoding="utf-8")
    with pytest.raises(error) as raised:
        handlers.handle_update_llm_config({"enableLLMIntegration": True, "apiKey": key, "provider": "openai"})
    assert str(raised.value) == f"The API key was refused: {refusal}"
    assert dotenv_values(path) == {"OPENAI_API_KEY": "old"}


def test_a_saved_key_reads_back_exactly(offline_llm):
    from vexo_lanthor import settings

    key = "sk-${HOME}-$USER-\\'x\"y"
    handlers.handle_update_llm_config({"enableLLMIntegration": True, "apiKey": key, "provider": "openai"})
    assert settings.read_dotenv(get_or_create_dotenv())["OPENAI_API_KEY"] == key
    assert settings.get_setting("OPENAI_API_KEY") == key


def test_a_settings_change_drops_every_kept_agent_and_the_chats_model(offline_llm, monkeypatch):
    from vexo_lanthor.agent.implementations.code_reconciliation_agents import PydanticCodeReconciliationAgentProvider
    from vexo_lanthor.agent.implementations.documentation_looping_agent import PydanticAIAgentProvider
    from vexo_lanthor.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider
    from vexo_lanthor.agent.implementations.pydantic_documentation_agents import PydanticDocumentationAgentProvider
    from vexo_lanthor.agent.providers import CodeAssessmentProvider
    from vexo_lanthor.engine.daemons.request_handlers import chat_handler

    providers = [PydanticCodeFixAgentProvider, PydanticCodeReconciliationAgentProvider, CodeAssessmentProvider,
                 PydanticDocumentationAgentProvider]
    for provider in (*providers, PydanticAIAgentProvider):
        monkeypatch.setattr(provider, "_instance", None)
    for member in ("dotenv_path", "model_name", "key_name", "model"):
        monkeypatch.setattr(chat_handler._model_config, member, None)
    monkeypatch.setattr(chat_handler._model_config, "dotenv_updated", 0)
    earlier = []
    for vendor, model in (("google", "google-gla:gemini-2.5-pro"), ("anthropic", "anthropic:claude-sonnet-4-5"),
                          ("openai", "openai:gpt-4")):
        handlers.handle_update_llm_config({"enableLLMIntegration": True, "apiKey": f"sk-{vendor}", "provider": vendor})
        assert all(vendor in type(provider.get_instance()).__name__.lower() for provider in providers)
        # The looping documentation agent works with a Google key only.
        assert (PydanticAIAgentProvider.get_instance() is not None) == (vendor == "google")
        assert chat_handler._model_config.get_model_name() == model
        assert chat_handler._model_config.build_model().system == vendor
        # The chat's turns share one model (and its client's connections) until the vendor or key changes.
        chat_model = chat_handler._model_config.build_model()
        assert chat_handler._model_config.build_model() is chat_model
        assert all(chat_model is not before for before in earlier)
        earlier.append(chat_model)


def test_writing_a_key_makes_the_settings_file_private_first(offline_llm):
    path = get_or_create_dotenv()
    os.chmod(path, 0o644)
    os.chmod(path.parent, 0o755)
    handlers.handle_update_llm_config({"enableLLMIntegration": True, "apiKey": "sk-new", "provider": "openai"})
    assert dotenv_values(path)["OPENAI_API_KEY"] == "sk-new"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600 and stat.S_IMODE(path.parent.stat().st_mode) == 0o700


SCANNED = 'def clean(frame):\n    größe = frame.rename(columns={"ä": "a"})\n    return größe\n'


def statement(source, line):
    return next(node for node in astroid.parse(source).nodes_of_class(astroid.nodes.Assign) if node.lineno == line)


def test_fix_region_in_characters_and_checked_against_the_current_file():
    node = statement(SCANNED, 2)
    region = handlers._checked_region(node, SCANNED)
    line = SCANNED.splitlines()[1]
    assert (region.start_column, region.end_column) == (4, len(line))
    # The code is the statement as the file writes it, not a rendering of its syntax tree.
    assert region.code == line[region.start_column:region.end_column] == 'größe = frame.rename(columns={"ä": "a"})'
    for edited in (SCANNED.replace('"a"', '"b"'), "\n" + SCANNED, "x = 1\n"):
        with pytest.raises(ValueError, match="File changed since the last scan: scan it again."):
            handlers._checked_region(node, edited)


def test_a_failing_sign_in_poll_removes_itself(publisher, monkeypatch, capsys):
    import vexo_lanthor.authenticate as auth

    monkeypatch.setattr(auth, "authenticate", lambda: None)

    def unreadable():
        raise ValueError("damaged sign-in file")

    monkeypatch.setattr(auth, "get_current_user", unreadable)
    context = DaemonContext(publisher=publisher, telemetry=None)
    handlers.handle_authenticate(context)
    with pytest.raises(ValueError):
        context.run_polling_callbacks()
    context.run_polling_callbacks()  # nothing left to run
    assert publisher.sent == []


def test_a_sign_in_port_held_elsewhere_is_answered_and_opens_nothing(publisher, monkeypatch, user_dirs, capsys):
    import socket

    import vexo_lanthor.authenticate as auth

    monkeypatch.setattr(auth, "_authentication_thread", None)
    monkeypatch.setattr(auth.webbrowser, "open", lambda *a, **k: pytest.fail("the other user's page was opened"))
    auth.get_current_user.cache_clear()
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        monkeypatch.setattr(auth.AuthenticationThread, "PORT", port)
        context = DaemonContext(publisher=publisher, telemetry=None)
        handlers.handle_authenticate(context)
    text = f"Port {port} is already in use: the sign-in page cannot be served"
    assert publisher.sent == [{"type": "authenticated", "user": None, "error": text}]
    assert capsys.readouterr().out == text + "\n"
    context.run_polling_callbacks()
    assert len(publisher.sent) == 1


def test_dispatch_serves_ping_and_exit(publisher, capsys):
    context = DaemonContext(publisher=publisher, telemetry=None)
    asyncio.run(daemon.handle_message({"action": "ping", "x": 1}, context))
    asyncio.run(daemon.handle_message({"action": ""}, context))
    with pytest.raises(daemon.ExitProgram):
        asyncio.run(daemon.handle_message({"action": "exit"}, context))
    assert publisher.sent == [{"type": "pong", "result": None}]
    assert capsys.readouterr().out == ("Received Message 'ping'\nReceived Ping: {'action': 'ping', 'x': 1}\n"
                                       "Received Message ''\nUnknown action: \nReceived Message 'exit'\nBYE!\n")


def test_default_options():
    assert daemon.parse_ports([]) == (5555, 5556)
    assert daemon.parse_ports(["--publish-port", "7000", "--other", "x"]) == (7000, 5556)
    assert [daemon.loopback_address(port) for port in daemon.parse_ports([])] == ["tcp://127.0.0.1:5555",
                                                                                   "tcp://127.0.0.1:5556"]


def test_work_outside_a_running_loop():
    def nested():
        return asyncio.run(asyncio.sleep(0, result="inner"))

    async def outer():
        return run_outside_event_loop(nested)

    assert asyncio.run(outer()) == "inner"
    assert run_outside_event_loop(lambda: "direct") == "direct"

    async def stopping():
        run_outside_event_loop(lambda: exec("raise SystemExit(4)"))

    with pytest.raises(SystemExit):
        asyncio.run(stopping())


class NoLoops(asyncio.DefaultEventLoopPolicy):
    def new_event_loop(self):
        raise RuntimeError("this policy makes no loops")


@pytest.mark.parametrize("run", [run_outside_event_loop, run_user_script], ids=lambda run: run.__name__)
def test_a_policy_that_cannot_make_loops_fails_the_run_naming_it(run):
    # A script's thread left it in force: the run fails by name, never outside the request's error guard.
    ran = []

    async def outer():
        asyncio.set_event_loop_policy(NoLoops())
        try:
            return run(lambda: ran.append(1))
        finally:
            asyncio.set_event_loop_policy(None)

    with pytest.raises(EventLoopStartError) as failure:
        asyncio.run(outer())
    assert str(failure.value) == (f"The event-loop policy {__name__}.NoLoops could not start an event loop: "
                                  "RuntimeError: this policy makes no loops")
    assert not ran


def code_fix_agent(code_fix):
    """A code-fix agent over an offline model that fixes the first dataset its instructions name."""
    import re

    from pydantic_ai.messages import ModelResponse, ToolCallPart
    from pydantic_ai.models.function import FunctionModel
    from support.agents import offline_agent

    from vexo_lanthor.agent.code_fix_base_agent import AbstractCodeFixAgent

    def propose(messages, info):
        object_id = int(re.search(r"<dataset_id>(\d+)</dataset_id>", info.instructions).group(1))
        return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, {"code_fixes": [
            {"object_id": object_id, "code_fix": code_fix, "code_fix_description": "kept as it is"}]})])

    return offline_agent(AbstractCodeFixAgent, FunctionModel(propose))(api_key="offline")


def test_single_fix_of_a_failed_test(offline_llm, fresh_engine_store, tmp_path, monkeypatch, publisher, capsys):
    from support.rca_scan import SCRIPT, scan_pipeline

    from vexo_lanthor.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider
    from vexo_lanthor.engine.implementations.rca import VexoRCARecommender
    from vexo_lanthor.engine.implementations.test_recommenders import UnivariateTestRecommender
    from vexo_lanthor.engine.test_pool import ConfigTestPool

    script = tmp_path / "job.py"
    script.write_text(SCRIPT, encoding="utf-8")
    scan = scan_pipeline()
    model = scan.get_models()[0]
    [test] = [t for t in UnivariateTestRecommender(ConfigTestPool()).recommend(model.training_dataset)
              if t.alias == "z_score"]
    test.parameters["threshold"] = 2.5
    config = json.loads(test.model_copy().model_dump_json(exclude={"version"}))
    rca_config = VexoRCARecommender().rca_config_pool["z_score"].rca_config.model_dump(mode="json")
    monkeypatch.setenv("VEXO_LLM_ENABLED", "1")
    monkeypatch.setattr(PydanticCodeFixAgentProvider, "_instance", code_fix_agent("raw = pd.DataFrame(source)"))
    request = {"action": "run_vaz", "test_id": "t1", "path": str(script), "test_config": config,
               "rca_config": rca_config}
    asyncio.run(handlers.handle_run_vaz(request, {str(script): scan}, publisher, {str(script): str(tmp_path)}))
    rca, fix = publisher.sent
    assert rca["type"] == "rca_result" and fix["type"] == "vaz_result" and fix["filename"] == str(script)
    result = fix["result"]
    line = SCRIPT.splitlines()[result["originalLine"] - 1]
    assert result["originalLine"] == result["originalStartLine"] == result["originalEndLine"]
    assert line[result["originalStartColumn"]:result["originalEndColumn"] - 1] == result["original"]
    assert result["result"] == "raw = pd.DataFrame(source)" and result["inputTokens"] > 0
    assert capsys.readouterr().out.splitlines()[-3:] == ["Preparing prompt", "Making query to Pydantic Agent",
                                                         "Response from agent received"]
    # Edited since its scan: no fix is asked for regions that moved.
    script.write_text("# a new first line\n" + SCRIPT, encoding="utf-8")
    publisher.calls.clear()
    asyncio.run(handlers.handle_run_vaz(request, {str(script): scan}, publisher, {str(script): str(tmp_path)}))
    assert [reply["type"] for reply in publisher.sent] == ["rca_result", "vaz_failure"]
    assert publisher.sent[1]["result"] == {"state": "error", "result": handlers.FILE_CHANGED, "test_id": "t1"}


# ----------------------------------------------------------------------------- files sent to a vendor


class RecordingAssessor:
    """An assessment agent that keeps every text it is given and reports one section."""

    def __init__(self):
        self.sources = []

    async def query_async(self, source, scan):
        self.sources.append(source)
        return SimpleNamespace(output=SimpleNamespace(model_dump=lambda: {"summary": "fine"}))


@pytest.fixture
def vendor_files(tmp_path):
    workspace = tmp_path / "ws"
    workspace.mkdir()
    (workspace / "job.py").write_text("x = 1\n", encoding="utf-8")
    (tmp_path / "secret.py").write_text("token = 'outside'\n", encoding="utf-8")
    (workspace / "link.py").symlink_to(tmp_path / "secret.py")
    return workspace


VENDOR_FILE_CASES = [
    ("job.py", "scan and workspace", None),
    ("link.py", "scan and workspace", "{path} lies outside the workspace {ws}: {reader} reads files inside it only"),
    ("job.py", "scan only", "{path} has not been scanned: {reader} reads files of a scanned workspace only"),
    ("job.py", "nothing", "{path} has not been scanned (scan it again)"),
]


# A fix of a file inside its workspace is the single-fix test's.
@pytest.mark.parametrize(("action", "name", "stored", "refusal"), [
    (action, *case) for action in ("run_assessment_agent", "run_vaz") for case in VENDOR_FILE_CASES
    if action == "run_assessment_agent" or case[2] is not None])
def test_a_request_sends_files_of_the_workspace_of_their_scan_only(offline_llm, monkeypatch, publisher, vendor_files,
                                                                   action, name, stored, refusal):
    from vexo_lanthor.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider
    from vexo_lanthor.agent.providers import CodeAssessmentProvider

    monkeypatch.setenv("VEXO_LLM_ENABLED", "1")
    assessor = RecordingAssessor()
    monkeypatch.setattr(CodeAssessmentProvider, "_instance", assessor)
    monkeypatch.setattr(PydanticCodeFixAgentProvider, "_instance", code_fix_agent("x = 1"))
    path = str(vendor_files / name)
    scans = {} if stored == "nothing" else {path: SimpleNamespace(get_states_by_object_id=lambda object_id: [])}
    workspaces = {path: str(vendor_files)} if stored == "scan and workspace" else {}
    if action == "run_assessment_agent":
        asyncio.run(handlers.handle_code_assessment({"action": action, "path": path}, scans, publisher, workspaces))
        [reply] = publisher.sent
        if refusal is None:
            assert reply["type"] == "assessment_result" and assessor.sources == ["x = 1\n"]
            return
        assert reply["type"] == "assessment_error" and assessor.sources == []
        text = reply["result"]["result"][-1].rstrip("\n").split(": ", 1)[1]
        reader = "the assessment"
    else:
        request = {"action": action, "test_id": "t1", "path": path, "test_config": {}, "rca_config": {}}
        asyncio.run(handlers.handle_run_vaz(request, scans, publisher, workspaces))
        [reply] = publisher.sent
        assert reply["type"] == "vaz_failure"
        text = reply["result"]["result"]
        reader = "the code fix"
    assert text == refusal.format(path=path, ws=vendor_files, reader=reader)
