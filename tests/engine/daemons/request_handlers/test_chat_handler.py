"""The chat request: its short answers and menus, free chat over an offline model, its failure reply, the model
choice from the `.env` file, and the Markdown summaries."""

import asyncio
import os
import time
import uuid
from types import SimpleNamespace

import pytest
from pydantic_ai.messages import ModelRequest, ModelResponse, TextPart, ToolCallPart, UserPromptPart
from pydantic_ai.models.function import AgentInfo, FunctionModel

from vexo_lanthor.engine.daemons.request_handlers import chat_handler as chat
from vexo_lanthor.engine.daemons.utils import get_or_create_dotenv


@pytest.fixture
def model_config(offline_llm, monkeypatch):
    """A fresh model choice over the test's own `.env` file."""
    config = chat.ModelConfig()
    monkeypatch.setattr(chat, "_model_config", config)
    monkeypatch.setattr(chat, "history", {})
    return config


def run_chat(request, publisher, scans=None, workspaces=None):
    asyncio.run(chat.handle_run_llm_chat(request, scans or {}, publisher, workspaces))
    return publisher.sent


class Answering:
    """A chat model that answers every turn with one structured result and keeps the messages it was sent."""

    def __init__(self):
        self.requests = []
        self.__name__ = "answering"

    def __call__(self, messages, info: AgentInfo):
        self.requests.append(messages)
        turn = len(self.requests)
        return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, {"message": f"answer {turn}"})])


def test_no_file_then_no_llm_then_the_intro_menu(model_config, publisher, monkeypatch):
    [reply] = run_chat({"action": "llm_chat", "message": "hi"}, publisher)
    assert list(reply) == ["id", "type", "filename", "message"] and uuid.UUID(reply["id"]).version == 4
    assert reply["filename"] == "???" and reply["message"] == chat.NO_FILE
    assert model_config.dotenv_path is None  # the .env file was not read
    publisher.calls.clear()
    [reply] = run_chat({"action": "llm_chat", "filename": "job.py", "option": "assess_quality"}, publisher)
    assert reply["message"] == "Failed to start LLM agent: did you set an API key in the settings?"
    # A key with the switch explicitly off stops the chat too; an unset switch leaves it to the key.
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    model_config.dotenv_updated = 0
    monkeypatch.setenv("VEXO_LLM_ENABLED", "off")
    publisher.calls.clear()
    assert run_chat({"action": "llm_chat", "filename": "job.py"}, publisher)[0]["message"] == chat.NO_LLM
    monkeypatch.delenv("VEXO_LLM_ENABLED")
    publisher.calls.clear()
    [intro] = run_chat({"action": "llm_chat", "filename": "job.py", "message": "???"}, publisher)
    assert intro["message"] == "Welcome to the Vexo Lanthor Base Chat!\n\nWhat would you like to do?"
    assert [option["id"] for option in intro["options"]] == ["vaz_plus", "generate_documentation", "assess_quality",
                                                              "general_chat"]


def test_option_flows(model_config, publisher, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    [menu] = run_chat({"action": "llm_chat", "filename": "job.py", "message": "m",
                       "option": "generate_documentation"}, publisher)
    assert menu["message"] == "## Generate Documentation\n\nWhat are you interested in?"
    assert [o["id"] for o in menu["options"]] == ["generate_documentation:technical", "generate_documentation:business"]
    publisher.calls.clear()
    result, intro = run_chat({"action": "llm_chat", "filename": "job.py", "message": "m", "option": "assess_quality"},
                             publisher)
    assert list(result)[3:] == ["message", "export", "exportName"]
    assert (result["message"], result["export"], result["exportName"]) == ("Scan file first!", True, "code-quality.md")
    assert intro["message"] == "What would you like to do?" and intro["id"] == result["id"]


def test_free_chat_resends_earlier_turns_once(model_config, publisher, monkeypatch):
    monkeypatch.setenv("AGENT_API_KEY", "generic-key")  # a generic key serves the chat's Google model
    model = Answering()
    with chat.base_agent.override(model=FunctionModel(model)):
        first = run_chat({"action": "llm_chat", "filename": "job.py", "message": "first"}, publisher)[-1]
        second = run_chat({"action": "llm_chat", "filename": "job.py", "message": "second",
                           "option": "made-up"}, publisher)[-1]
        run_chat({"action": "llm_chat", "filename": "other.py", "message": "elsewhere"}, publisher)
    assert model_config.model_name == "google-gla:gemini-2.5-pro"
    assert first["message"] == "answer 1" and first["suggested_changes"] is None and first["options"] is None
    assert list(first) == ["id", "type", "filename", "message", "suggested_changes", "options"]
    assert second["message"] == "answer 2"
    prompts = [[part.content for m in messages if isinstance(m, ModelRequest) for part in m.parts
                if isinstance(part, UserPromptPart)] for messages in model.requests]
    assert prompts == [["first"], ["first", "second"], ["elsewhere"]]


class CallingTestAndFix:
    """A chat model that asks for the test-and-fix tool in every answer (`calls` at a time), or answers once it
    has seen `rounds` tool returns; keeps the tool returns it was sent."""

    def __init__(self, calls=1, rounds=None):
        self.calls, self.rounds, self.returns, self.requests = calls, rounds, [], 0
        self.__name__ = "calling"

    def __call__(self, messages, info: AgentInfo):
        self.requests += 1
        self.returns = [part.content for m in messages if isinstance(m, ModelRequest) for part in m.parts
                        if part.part_kind == "tool-return"]
        if self.rounds is not None and len(self.returns) >= self.rounds:
            return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, {"message": "done"})])
        return ModelResponse(parts=[ToolCallPart("vaz_plus", {}, tool_call_id=f"call-{self.requests}-{n}")
                                    for n in range(self.calls)])


@pytest.fixture
def counted_runs(model_config, monkeypatch, tmp_path):
    """The chat's file in its scanned workspace, and the test-and-fix runs made, each a slow one."""
    runs = []

    async def slow_run(deps, log):
        runs.append(deps["filename"])
        await asyncio.sleep(0.05)  # calls made in one answer overlap
        log(f"report {len(runs)}")

    monkeypatch.setattr(chat, "run_vaz_plus", slow_run)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    script = tmp_path / "job.py"
    script.write_text("x = 1\n", encoding="utf-8")
    return runs, {"action": "llm_chat", "filename": str(script), "message": "test it"}, {str(script): str(tmp_path)}


def test_a_model_that_keeps_calling_test_and_fix_gets_one_run_and_the_turn_a_request_limit(counted_runs, publisher):
    runs, request, workspaces = counted_runs
    model = CallingTestAndFix()
    with chat.base_agent.override(model=FunctionModel(model)):
        [reply] = run_chat(request, publisher, workspaces=workspaces)
    assert runs == [request["filename"]]
    assert model.requests == chat.CHAT_REQUEST_LIMIT < 50
    assert "request_limit of 8" in reply["error"]
    assert model.returns == ["report 1"] + [chat.VAZ_PLUS_REPEATED + "report 1"] * (chat.CHAT_REQUEST_LIMIT - 2)
    # The next turn may test again.
    model = CallingTestAndFix(rounds=1)
    with chat.base_agent.override(model=FunctionModel(model)):
        [reply] = run_chat(request, publisher, workspaces=workspaces)[-1:]
    assert reply["message"] == "done" and len(runs) == 2 and model.returns == ["report 2"]


def test_calls_of_test_and_fix_in_one_answer_share_one_run(counted_runs, publisher):
    runs, request, workspaces = counted_runs
    model = CallingTestAndFix(calls=3, rounds=3)
    with chat.base_agent.override(model=FunctionModel(model)):
        reply = run_chat(request, publisher, workspaces=workspaces)[-1]
    assert reply["message"] == "done" and len(runs) == 1
    assert sorted(model.returns) == sorted(["report 1"] + [chat.VAZ_PLUS_REPEATED + "report 1"] * 2)


def test_history_keeps_the_last_twenty_whole_turns(monkeypatch):
    monkeypatch.setattr(chat, "history", {})
    for turn in range(25):
        chat._remember("job.py", [ModelRequest(parts=[UserPromptPart(f"q{turn}")]),
                                  ModelResponse(parts=[TextPart("tool please")]),
                                  ModelRequest(parts=[]), ModelResponse(parts=[TextPart(f"a{turn}")])])
    kept = chat.history["job.py"]
    assert len(kept) == 80 and kept[0].parts[0].content == "q5"


def test_failure_reply_has_no_id(model_config, publisher, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")

    async def broken(deps):
        raise RuntimeError("assessment broke")

    monkeypatch.setattr(chat, "assess_quality", broken)
    [reply] = run_chat({"action": "llm_chat", "filename": "job.py", "message": "m", "option": "assess_quality"},
                       publisher)
    assert list(reply) == ["type", "filename", "error", "traceback"]
    assert reply["error"] == "assessment broke" and "RuntimeError: assessment broke" in reply["traceback"]


@pytest.mark.parametrize(("keys", "expected"), [
    ({}, None),
    ({"OPENAI_API_KEY": "o", "ANTHROPIC_API_KEY": "a"}, "openai:gpt-4"),
    ({"GOOGLE_API_KEY": "", "ANTHROPIC_API_KEY": "a"}, "anthropic:claude-sonnet-4-5"),  # an empty key is unset
])
def test_model_choice(model_config, monkeypatch, keys, expected):
    for name, value in keys.items():
        monkeypatch.setenv(name, value)
    assert model_config.get_model_name() == expected


def test_model_choice_reloads_only_when_the_file_moves_forward(model_config, monkeypatch):
    path = get_or_create_dotenv()
    path.write_text("ANTHROPIC_API_KEY=a\n", encoding="utf-8")
    assert model_config.get_model_name() == "anthropic:claude-sonnet-4-5"
    monkeypatch.setenv("OPENAI_API_KEY", "o")
    assert model_config.get_model_name() == "anthropic:claude-sonnet-4-5"
    later = time.time() + 5
    os.utime(path, (later, later))
    assert model_config.get_model_name() == "openai:gpt-4"


class Spot:
    """A hashable stand-in for a recorded state."""

    def __init__(self, line_no, node=None, names=()):
        self.line_no, self.node, self.names = line_no, node, set(names)


def test_summaries():
    assert chat.summarize_pipeline_tests({}) == ("\n## Debug Pipeline Test Summary\n\n0 tests have been run on this "
                                                 "pipeline,\nwe identified **0** that have failed.\n\n")
    node = SimpleNamespace(as_string=lambda: "x = a < b & c")
    failing = SimpleNamespace(number_of_issues=lambda: 2, test=None)
    passing = SimpleNamespace(number_of_issues=lambda: 0, test=None)
    late, early = Spot(12, node), Spot(3)
    text = chat.summarize_pipeline_tests({late: [failing, passing], early: [failing]})
    assert text.endswith("3 tests have been run on this pipeline,\nwe identified **2** that have failed.\n\n"
                         "### Line 3: `Unknown`\n\n- **Unknown**: Unknown\n"
                         "### Line 12: `x = a < b & c`\n\n- **Unknown**: Unknown\n")
    assert chat.summarize_code_fixes(SimpleNamespace(get_state_by_object_id=lambda object_id: None),
                                     {5: ["fix"]}) == "\n## LLM Fixes for Failed Tests\n\n"
    context = SimpleNamespace(dataset=SimpleNamespace(object_id=1))
    rca = SimpleNamespace(get_terminal_node_context=lambda: [(context, SimpleNamespace(test_name="z_score"), set())])
    scan = SimpleNamespace(get_state_by_object_id=lambda object_id: Spot(4, node, "ba"))
    assert "Dataset with variable names `{'a', 'b'}` at line 4 has identified variables `set()` with issues " \
           "causing `z_score`\n" in chat.summarize_rca_analysis(scan, {late: (failing, rca)})


def test_pipeline_run_streams_its_stages_then_fails_without_a_fix_agent(model_config, publisher, monkeypatch,
                                                                          tmp_path):
    from support.code_scanner import shared_scanner

    import vexo_lanthor.engine.implementations.scanner as scanner_module

    monkeypatch.setattr(scanner_module, "DebuggerCodeScanner", shared_scanner)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")  # the chat has a model; the code-fix agent is switched off
    script = tmp_path / "job.py"
    script.write_text("x = 1\n", encoding="utf-8")
    replies = run_chat({"action": "llm_chat", "filename": str(script), "message": "m", "option": "vaz_plus"}, publisher,
                       workspaces={str(script): str(tmp_path)})
    *progress, failure = replies
    assert [reply["message"] for reply in progress] == [f"{text}\n\n" for text in (
        "# VAZ+ Analysis Report", "## Scanning code...", "Scan complete!", "## Running tests...", "Tests complete!",
        "## Performing root cause analysis...", "RCA complete!", "## Generating code fixes...")]
    assert {reply["exportName"] for reply in progress} == {"analyse-code.md"}
    assert failure["error"] == "Unable to get agent instance and none has been provided."
    assert os.getcwd() != str(tmp_path)


def test_a_pipeline_run_on_a_script_that_does_not_parse_says_why(model_config, publisher, monkeypatch, tmp_path):
    from support.code_scanner import shared_scanner

    import vexo_lanthor.engine.implementations.scanner as scanner_module

    monkeypatch.setattr(scanner_module, "DebuggerCodeScanner", shared_scanner)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    script = tmp_path / "job.py"
    script.write_text("import pandas as pd\nframe = pd.DataFrame({'a': [1, 2]}\n", encoding="utf-8")
    replies = run_chat({"action": "llm_chat", "filename": str(script), "message": "m", "option": "vaz_plus"}, publisher,
                       workspaces={str(script): str(tmp_path)})
    # Never the parser's template with its reason left out ("Parsing Python code failed:\n{error}").
    assert replies[-1]["error"] == "Parsing Python code failed:\n'(' was never closed (<unknown>, line 2)"


@pytest.fixture
def chat_files(tmp_path):
    workspace = tmp_path / "ws"
    workspace.mkdir()
    (workspace / "job.py").write_text("x = 1\n", encoding="utf-8")
    (tmp_path / "secret.txt").write_text("not for the vendor\n", encoding="utf-8")
    (workspace / "link.py").symlink_to(tmp_path / "secret.txt")
    os.mkfifo(workspace / "pipe.py")
    return workspace


@pytest.mark.parametrize(("name", "scanned", "answer"), [
    ("job.py", True, "x = 1\n"),
    ("../secret.txt", True, "The source code cannot be shown: {path} lies outside the workspace {ws}: the chat reads "
                            "files inside it only"),
    ("link.py", True, "The source code cannot be shown: {path} lies outside the workspace {ws}: the chat reads files "
                      "inside it only"),
    ("job.py", False, "The source code cannot be shown: {path} has not been scanned: the chat reads files of a "
                      "scanned workspace only"),
    ("pipe.py", True, "The source code cannot be shown: {path} is not a regular file: only regular files are read"),
])
def test_the_source_tool_reads_files_of_the_scanned_workspace_only(chat_files, name, scanned, answer):
    path = str(chat_files / name)
    deps = chat.AgentDeps(scan_results=None, filename=path, doc_type=None,
                          workspace=str(chat_files) if scanned else None)
    assert chat.get_source_code(SimpleNamespace(deps=deps)) == answer.format(path=path, ws=chat_files)


@pytest.mark.parametrize(("name", "scanned", "refusal"), [
    ("job.py", True, None),
    ("../secret.txt", True, "{path} lies outside the workspace {ws}: the chat reads files inside it only"),
    ("link.py", True, "{path} lies outside the workspace {ws}: the chat reads files inside it only"),
    ("job.py", False, "{path} has not been scanned: the chat reads files of a scanned workspace only"),
])
@pytest.mark.parametrize("via", ["tool", "option"])
def test_the_pipeline_run_runs_on_files_of_the_scanned_workspace_only(model_config, publisher, chat_files, monkeypatch,
                                                                       via, name, scanned, refusal):
    """The tool's report, the file's whole text among it, goes back to the model; the option's code fixes send
    statements of the file to a vendor."""
    runs = []

    async def recording(deps, log):
        runs.append(deps["filename"])
        log("report")

    monkeypatch.setattr(chat, "run_vaz_plus", recording)
    path = str(chat_files / name)
    workspace = str(chat_files) if scanned else None
    if via == "tool":
        deps = chat.AgentDeps(scan_results=None, filename=path, doc_type=None, workspace=workspace)
        answer = asyncio.run(chat.vaz_plus(SimpleNamespace(deps=deps)))
        expected = "report" if refusal is None else "The pipeline cannot be tested and fixed: " + refusal
    else:
        monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
        replies = run_chat({"action": "llm_chat", "filename": path, "message": "m", "option": "vaz_plus"}, publisher,
                           workspaces={path: workspace} if scanned else None)
        answer = replies[0]["message"].strip() if refusal is None else replies[-1]["error"]
        expected = "report" if refusal is None else refusal
    assert answer == expected.format(path=path, ws=chat_files)
    assert runs == ([] if refusal is not None else [path])
