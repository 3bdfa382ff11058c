"""General chat with an agent using vexo tools.

The "llm_chat" action of the editor's chat panel: menus, the code-quality and documentation options, the
pipeline test-and-fix run with its Markdown progress, and free chat with `base_agent`, whose conversation
is kept per file. The model follows the vendor key configured in the daemon's `.env` file.
"""

from __future__ import annotations

import asyncio
import os
import traceback
import uuid
from dataclasses import dataclass
from enum import Enum
from pathlib import Path
from typing import TYPE_CHECKING, Any, NotRequired, TypeAlias, TypedDict

from jinja2 import Environment
from pydantic import BaseModel, Field
from pydantic_ai import Agent, RunContext, UsageLimits
from pydantic_ai.messages import ModelMessage, ModelRequest, UserPromptPart

from vexo_lanthor import settings
from vexo_lanthor._ordering import set_text
from vexo_lanthor.agent.implementations._vendors import answers_named, on_forget_agents
from vexo_lanthor.engine.daemons.runner_utils import run_rca_on_test_results, run_tests
from vexo_lanthor.engine.daemons.utils import (
    OutsideWorkspaceError,
    UnreadableSourceError,
    error_message,
    get_file_source,
    get_or_create_dotenv,
    json_kind,
    load_settings_file,
    publish_json,
    run_user_script,
    script_isolation,
    working_directory,
    workspace_file,
    workspace_reader,
)

if TYPE_CHECKING:
    from collections.abc import Callable

    from vexo_lanthor.agent.agent_utils import SingleCodeFixWithOrigin, StatementSources
    from vexo_lanthor.agent.code_reconciliation_base_agent import ReconciledSingleCodeFix
    from vexo_lanthor.engine.daemons.utils import SendJsonProtocol
    from vexo_lanthor.engine.entities.results import EntityTestResult, RCAResults
    from vexo_lanthor.engine.entities.scanner import State
    from vexo_lanthor.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult


class DocType(Enum):
    BUSINESS = 0
    TECHNICAL = 1


class AgentDeps(TypedDict):
    """Dependencies used by agent's tools"""

    scan_results: AbstractCodeScannerResult | None
    filename: str
    doc_type: DocType | None
    # The folder the file's stored scan ran in; the chat reads files inside it only.
    workspace: NotRequired[str | None]
    # The chat turn's one test-and-fix run, shared by every call of the tool in that turn.
    vaz_plus_run: NotRequired[asyncio.Future[str]]


class SuggestedChange(BaseModel):
    description: str = Field(description="Description of the change")
    old_code: str = Field(description="Original line(s) of code. Code only.")
    new_code: str = Field(description="Proposed replacement code. Code only.")


class ChatOption(BaseModel):
    id: str = Field(description="String field used internally to uniquely id option")
    text: str = Field(description="Text presented to user as option")


class AgentResult(BaseModel):
    message: str = Field(description="Markdown message shown back to the user")
    suggested_changes: list[SuggestedChange] | None = Field(
        default=None,
        description="Optional list of code changes to the file. These are\n"
                    "suggestions only and there is currently no mechanism by which we can apply them yet",
    )
    options: list[ChatOption] | None = Field(
        default=None, description="Optional list of possible responses for the user to take against your suggestion")


Fixes: TypeAlias = "dict[int, list[SingleCodeFixWithOrigin]]"
ReconciledFixes: TypeAlias = "dict[int, ReconciledSingleCodeFix]"

MISSING = "???"
NO_FILE = "No file selected. Open a file first to get recommendations."
NO_LLM = "Failed to start LLM agent: did you set an API key in the settings?"
WELCOME = "Welcome to the Vexo Lanthor Base Chat!"
# A file's free chat keeps this many whole turns: the model's context would overflow on an endless history.
MAX_HISTORY_TURNS = 20
# The most requests one chat turn sends to the vendor (the library allows 50): a model that keeps calling
# tools must not hold the daemon, whose other requests wait meanwhile.
CHAT_REQUEST_LIMIT = 8
VAZ_PLUS_REPEATED = "The pipeline was already tested and fixed in this turn; the report, as it was:\n\n"

INTRO_OPTIONS = [
    {"id": "vaz_plus", "text": "Test and fix my pipeline"},
    {"id": "generate_documentation", "text": "Document my code"},
    {"id": "assess_quality", "text": "Assess my code"},
    {"id": "general_chat", "text": "Something else..."},
]
DOCUMENTATION_MENU = "## Generate Documentation\n\nWhat are you interested in?"
DOCUMENTATION_OPTIONS = [
    {"id": "generate_documentation:technical", "text": "Generate technical documentation for this code"},
    {"id": "generate_documentation:business", "text": "Generate business documentation for this code"},
]

# ----------------------------------------------------------------------------- model selection

ENV_TO_NAMES = {
    "AGENT_API_KEY": "google-gla:gemini-2.5-pro",
    "GOOGLE_API_KEY": "google-gla:gemini-2.5-pro",
    "OPENAI_API_KEY": "openai:gpt-4",
    "ANTHROPIC_API_KEY": "anthropic:claude-sonnet-4-5",
}
_VENDOR_OF_PREFIX = {"google-gla": "google", "openai": "openai", "anthropic": "anthropic"}


@dataclass
class ModelConfig:
    """Manages model configuration with hot-reloading from .env file

    `key_name` is the setting whose key chose the model: the key itself is read when a run needs it and is
    never kept here.
    """

    dotenv_path: Path | None = None
    dotenv_updated: float = 0
    model_name: str | None = None
    key_name: str | None = None
    # The model the chat's turns share, with its vendor client and their connections (one a turn would keep
    # a client and its connections alive for every turn): made by the first turn, dropped with the choice.
    model: Any = None

    def get_model_name(self) -> str | None:
        """Get the full model name, reloading if the config has changed on disk"""
        reload = False
        if self.dotenv_path is None:
            self.dotenv_path = get_or_create_dotenv()
            reload = True
        updated = os.stat(self.dotenv_path).st_mtime
        if updated > self.dotenv_updated:
            self.dotenv_updated = updated
            reload = True
        if reload:
            load_settings_file(self.dotenv_path)
            self.model_name = self.key_name = self.model = None
            for key, name in ENV_TO_NAMES.items():
                # An empty key is no key; a key is read as the daemon holds it, never from what a script set.
                if settings.get_setting(key) is not None:
                    self.model_name, self.key_name = name, key
                    break
        return self.model_name

    def build_model(self) -> Any:
        """The chosen vendor's model over the key that chose it (so a generic AGENT_API_KEY works too)."""
        from vexo_lanthor.agent.implementations._vendors import vendor_model

        if self.model_name is None or self.key_name is None:
            raise ValueError(NO_LLM)
        key = (settings.get_setting(self.key_name) or "").strip()
        if not key:
            self.model = None
            raise ValueError(f"{self.key_name} is no longer set")
        if self.model is None:
            prefix, model_id = self.model_name.split(":", 1)
            self.model = vendor_model(_VENDOR_OF_PREFIX[prefix], api_key=key, model_name=model_id)
        return self.model


    def forget(self) -> None:
        """Choose the model afresh, from the settings file, on the next use."""
        self.dotenv_updated = 0
        self.model_name = self.key_name = self.model = None


_model_config = ModelConfig()
on_forget_agents(_model_config.forget)


def _llm_switched_off() -> bool:
    """Whether VEXO_LLM_ENABLED says off explicitly (unset leaves the chat to the key alone)."""
    value = settings.get_setting("VEXO_LLM_ENABLED")
    return value is not None and not settings.is_on_text(value)


# ----------------------------------------------------------------------------- the chat agent and its tools

base_agent: Agent[AgentDeps, AgentResult] = Agent(
    None,
    output_type=AgentResult,
    deps_type=AgentDeps,
    instructions=(
        "You are acting as a data scientist, assisting a user with their data script\n"
        "and or pipeline with a view to help them complete it or debug issues or check for code quality.\n"
        "\n"
        'Use the "options" field in the response to guide the user offering them next actions.\n'
    ),
)

history: dict[str, list[ModelMessage]] = {}


@base_agent.tool
async def assess_quality_tool(ctx: RunContext[AgentDeps]) -> str:
    """Assesses the quality of the user's code returning a markdown flavour report"""
    return await assess_quality(ctx.deps)


@base_agent.tool
async def generate_code_documentation_tool(ctx: RunContext[AgentDeps]) -> str:
    """Generate technical or business code documentation returning a markdown string"""
    return await generate_documentation(ctx.deps)


def check_workspace_file(deps: AgentDeps) -> str:
    """The path of the chat's file, which must lie inside the workspace of its stored scan (links resolved).

    Raises `OutsideWorkspaceError` otherwise: the rule of every request that sends a file's text to a vendor.
    """
    return workspace_file(deps["filename"], deps.get("workspace"), "the chat")


def workspace_source(deps: AgentDeps) -> str:
    """The chat file's source, read only when the file lies inside the workspace of its stored scan."""
    return get_file_source(check_workspace_file(deps))


@base_agent.tool
def get_source_code(ctx: RunContext[AgentDeps]) -> str:
    """Get the source code of the user's script as a plain string"""
    try:
        return workspace_source(ctx.deps)
    except (OutsideWorkspaceError, UnreadableSourceError) as refusal:
        return f"The source code cannot be shown: {refusal}"


@base_agent.tool
async def vaz_plus(ctx: RunContext[AgentDeps]) -> str:
    """Analyse Python code and generate AI powered fixes"""
    # The report goes back to the model and holds the file's whole text: the source tool's rule applies.
    try:
        path = check_workspace_file(ctx.deps)
    except OutsideWorkspaceError as refusal:
        return f"The pipeline cannot be tested and fixed: {refusal}"
    # One run per chat turn: a repeated call (also one made in the same answer) gets the first run's report.
    earlier = ctx.deps.get("vaz_plus_run")
    if earlier is not None:
        return VAZ_PLUS_REPEATED + await earlier
    run = asyncio.ensure_future(_vaz_plus_report(AgentDeps(**{**ctx.deps, "filename": path})))
    ctx.deps["vaz_plus_run"] = run
    return await run


async def _vaz_plus_report(deps: AgentDeps) -> str:
    texts: list[str] = []
    await run_vaz_plus(deps, texts.append)
    return "\n\n".join(texts)


# ----------------------------------------------------------------------------- assessment and documentation

SECTION_HEADINGS = {
    "summary": "Summary",
    "immediate_fixes": "Immediate Fixes",
    "lineage_review": "Analysis of Lineage",
    "code_quality_and_maintain": "Code Quality and Maintainability",
    "model_and_analysis": "Assessment of Models",
    "efficiency": "Analysis of Performance and Optimization Opportunities",
}


async def assess_quality(deps: AgentDeps) -> str:
    """The code-quality report of the chat's file as Markdown, or a sentence saying why there is none."""
    from vexo_lanthor.agent.providers import CodeAssessmentProvider

    if not deps["scan_results"]:
        return "Scan file first!"
    agent = CodeAssessmentProvider.get_instance()
    if agent is None:
        return "Failed to init code assessment agent"
    source = workspace_source(deps)
    answer = await agent.query_async(source, deps["scan_results"])
    if answer is None:
        return "Agent looked at file but produced no response"
    report = "# Code quality Report\n\n"
    for field, text in answer.output.model_dump().items():
        report += f"## {SECTION_HEADINGS.get(field, field)}\n\n{text}\n\n"
    return report


async def generate_documentation(deps: AgentDeps) -> str:
    """Technical or business documentation of the chat's file as Markdown, or a sentence saying why not."""
    from vexo_lanthor.agent.documentation_base_agent import DocumentationDeps
    from vexo_lanthor.agent.implementations.pydantic_documentation_agents import PydanticDocumentationAgentProvider

    agent = PydanticDocumentationAgentProvider.get_instance()
    if agent is None:
        return "Failed to init documentation agent"
    if not deps["scan_results"]:
        return "You need to scan the file first!"
    if deps["doc_type"] is None:
        return "Please specify documentation type: technical or business"
    documentation_deps = DocumentationDeps(code=workspace_source(deps), scan_results=deps["scan_results"])
    if deps["doc_type"] == DocType.TECHNICAL:
        answer = await agent.technical_query_tool(deps=documentation_deps)
    else:
        answer = await agent.business_query_tool(deps=documentation_deps)
    return answer.documentation


# ----------------------------------------------------------------------------- Markdown progress summaries


def _names(values: Any) -> str:
    """A set written as a set display, its elements in sorted order; `set()` when empty."""
    return set_text(values)


env = Environment(trim_blocks=True, lstrip_blocks=True)
env.filters["names"] = _names

PIPELINE_TESTS_TEMPLATE = """
## Debug Pipeline Test Summary

{{num_tests_run}} tests have been run on this pipeline,
we identified **{{num_failed_tests}}** that have failed.

{% for state, tests in failed_tests_dict.items() %}
### {{ where.Line(state) }}: `{{ state.node.as_string() if state.node else "Unknown" }}`

{% for test in tests %}
- **{{ test.test.name or "Unknown" }}**: {{ test.test.description or "Unknown" }}
{% endfor %}
{% endfor %}
"""

RCA_TEMPLATE = """
## Debug Pipeline Failed Tests RCA Summary

{% for section in summary %}
### Failed tests at {{ section.place }}: `{{ section.node_str }}`

{% for issue in section.issues %}
{{ issue }}
{% endfor %}
{% endfor %}
"""

CODE_FIXES_TEMPLATE = """
## LLM Fixes for Failed Tests

{% for state, state_fixes in code_fixes_indexed_by_origin.items() %}
### Fix for failed test(s) originating at {{ where.line(state) }} for variable {{ state.names | names }}

{% for sub_state, fix in state_fixes %}
#### Fix for test '{{ fix.originating_test.name }}' at {{ where.line(sub_state) }}

**Original code:**

```python
{{ sub_state.node.as_string() if sub_state.node else "Unknown" }}
```

**Fixed code:**

```python
{{ fix.code_fix }}
```

**Explanation:**

{{ fix.code_fix_description }}

{% endfor %}
{% endfor %}
"""

RECONCILED_FIXES_TEMPLATE = """
## Reconciled LLM Fixes for Failed Tests

{% for state, reconciled_code_fix in reconciled_fixes_by_state.items() %}
### Reconciled fix for failed test(s) with root cause at {{ where.line(state) }} for variable {{ state.names | names }}

**Original code:**

```python
{{ state.node.as_string() if state.node else "Unknown" }}
```

**Reconciled code:**

```python
{{ reconciled_code_fix.code_fix }}
```

**Code Explanation:**

{{reconciled_code_fix.code_fix_description}}

**Reconciliation Explanation:**

{{ reconciled_code_fix.reconciliation_description }}

{% endfor %}
"""


class Where:
    """How the report names the place of a state's statement: its line and, when the statement is not in
    the chat's file (a helper module the script imports), the file that line is in."""

    def __init__(self, sources: StatementSources | None = None, script_file: str | None = None) -> None:
        self.sources = sources
        self.script_file = script_file

    @classmethod
    def of_scan(cls, scan_results: Any) -> Where:
        """Where the scan's own script goes unnamed."""
        return cls(script_file=getattr(scan_results, "script_file", None))

    def line(self, state: State) -> str:
        if self.sources is not None:
            file = self.sources.file_of(state)
        else:
            file = getattr(state, "file", None)
            file = None if file == self.script_file else file
        return f"line {state.line_no}" if file is None else f"line {state.line_no} of {file}"

    def Line(self, state: State) -> str:  # noqa: N802 - the capitalised form, as a heading starts
        text = self.line(state)
        return text[:1].upper() + text[1:]


def summarize_pipeline_tests(test_run_dict: dict[State, list[EntityTestResult]], where: Where | None = None) -> str:
    """The tests run and, by line, the failed ones."""
    failed = [(state, [r for r in results if r.number_of_issues() > 0]) for state, results in test_run_dict.items()]
    failed_tests_dict = dict(sorted(((s, r) for s, r in failed if r), key=lambda item: item[0].line_no))
    return env.from_string(PIPELINE_TESTS_TEMPLATE).render(
        num_tests_run=sum(len(results) for results in test_run_dict.values()),
        num_failed_tests=sum(len(results) for results in failed_tests_dict.values()),
        failed_tests_dict=failed_tests_dict,
        where=where or Where(),
    )


@dataclass
class _RCASection:
    line_no: int
    node_str: str
    issues: list[str]
    place: str = ""


def summarize_rca_analysis(scan_results: AbstractCodeScannerResult,
                           rca_issue_dict_by_state: dict[State, tuple[EntityTestResult, RCAResults]],
                           where: Where | None = None) -> str:
    """One section per failed test's state, a sentence per dataset where its issues end."""
    where = where or Where.of_scan(scan_results)
    summary = []
    for astate, (_result, rca_results) in rca_issue_dict_by_state.items():
        section = _RCASection(astate.line_no, astate.node.as_string() if astate.node else "Unknown", [],
                              where.line(astate))
        for context, rca_test_results, terminal_features_set in rca_results.get_terminal_node_context():
            datastate_id = getattr(context.dataset, "object_id", None)
            if datastate_id is None:
                continue
            state_object = scan_results.get_state_by_object_id(datastate_id)
            if state_object is None or state_object.node is None:
                continue
            section.issues.append(
                f"Dataset with variable names `{_names(state_object.names)}` at {where.line(state_object)} has "
                f"identified variables `{_names(terminal_features_set)}` with issues causing "
                f"`{rca_test_results.test_name}`")
        summary.append(section)
    return env.from_string(RCA_TEMPLATE).render(summary=summary)


def summarize_code_fixes(scan_results: AbstractCodeScannerResult, code_fixes_with_state: Fixes,
                         where: Where | None = None) -> str:
    """The proposed fixes, grouped by the state whose test failed."""
    code_fixes_indexed_by_origin: dict[State, list[tuple[State, SingleCodeFixWithOrigin]]] = {}
    for object_id, fixes in code_fixes_with_state.items():
        fixed_state = scan_results.get_state_by_object_id(object_id=object_id)
        if fixed_state is None:
            continue
        for fix in fixes:
            code_fixes_indexed_by_origin.setdefault(fix.originating_state, []).append((fixed_state, fix))
    return env.from_string(CODE_FIXES_TEMPLATE).render(code_fixes_indexed_by_origin=code_fixes_indexed_by_origin,
                                                       where=where or Where.of_scan(scan_results))


def summarize_left_out(scan_results: AbstractCodeScannerResult, left_out: dict[int, str],
                       where: Where | None = None) -> str:
    """The root causes no fix was asked for, and why (a file outside the workspace, a file changed)."""
    return _datasets_with_reasons(scan_results, f"No fix was asked for {len(left_out)} datasets:", left_out, where)


def summarize_reconciled_code_fixes(scan_results: AbstractCodeScannerResult, reconciled_fixes: ReconciledFixes,
                                    where: Where | None = None) -> str:
    """The merged fix of each root-cause state."""
    reconciled_fixes_by_state = {}
    for object_id, fix in reconciled_fixes.items():
        state = scan_results.get_state_by_object_id(object_id=object_id)
        if state is not None:
            reconciled_fixes_by_state[state] = fix
    return env.from_string(RECONCILED_FIXES_TEMPLATE).render(reconciled_fixes_by_state=reconciled_fixes_by_state,
                                                             where=where or Where.of_scan(scan_results))


def summarize_reconciliation_failures(scan_results: AbstractCodeScannerResult, failures: dict[int, str],
                                      datasets: int, where: Where | None = None) -> str:
    """Which datasets' fixes could not be merged into one, and why; their fixes are not applied."""
    heading = f"Reconciliation failed for {len(failures)} of {datasets} datasets: their fixes are not applied."
    return _datasets_with_reasons(scan_results, heading, failures, where)


def _datasets_with_reasons(scan_results: AbstractCodeScannerResult, heading: str, reasons: dict[int, str],
                           where: Where | None) -> str:
    """``heading``, then one line per dataset (by the object id of its state) with its reason."""
    where = where or Where.of_scan(scan_results)
    lines = [heading, ""]
    for object_id, reason in reasons.items():
        state = scan_results.get_state_by_object_id(object_id=object_id)
        dataset = (f"Dataset with variable names `{_names(state.names)}` at {where.line(state)}" if state is not None
                   else f"Dataset with id {object_id}")
        lines.append(f"- {dataset}: {reason}")
    return "\n".join(lines)


# ----------------------------------------------------------------------------- the pipeline test-and-fix run


async def run_vaz_plus(deps: AgentDeps, log: Callable[[str], None]) -> None:
    """Rescan the chat's file, run its tests and root-cause analyses, have the failures fixed; log each stage.

    The fixed code is shown beside the original in the last fragments, one per file with fixes (the chat's
    file first, then each helper module the script imports, named), and written nowhere. A root cause in a
    file outside the workspace of the chat's file, or one that no longer holds its statement, gets no fix:
    the report says which and why.
    """
    from vexo_lanthor.agent.agent_utils import (
        StatementSources,
        fixed_files,
        run_agent_code_fix,
        run_agent_code_fix_reconciliations,
    )
    from vexo_lanthor.engine.implementations.scanner import DebuggerCodeScanner

    filename = deps["filename"]
    source_code = get_file_source(filename)
    file_path = Path(filename)
    log("# VAZ+ Analysis Report")
    with working_directory(file_path.parent):
        scanner = DebuggerCodeScanner()
        log("## Scanning code...")
        with script_isolation():
            scan_results = run_user_script(
                lambda: scanner.scan_code(code_str=source_code, scan_globals={"__file__": filename}))
        log("Scan complete!")
        # A statement of a helper module the script imports is read, fixed and shown in that module's own
        # text, when it lies inside the workspace of the chat's file (the rule of the file itself).
        sources = StatementSources(source_code, scan_results, script_path=os.path.abspath(filename),
                                   read=workspace_reader(deps.get("workspace"), "the chat"))
        where = Where(sources)
        log("## Running tests...")
        test_results_dict = run_tests(scan_results)
        log("Tests complete!")
        if test_results_dict:
            log(summarize_pipeline_tests(test_results_dict, where))
        log("## Performing root cause analysis...")
        rca_issues = run_rca_on_test_results(test_results_dict, scan_results)
        log("RCA complete!")
        if rca_issues:
            log(summarize_rca_analysis(scan_results, rca_issues, where))
        log("## Generating code fixes...")
        issues = {result: (state, rca) for state, (result, rca) in rca_issues.items()}
        fixes = await run_agent_code_fix(scan_results, source_code, issues, sources=sources)
        log("Code fixes generated!")
        left_out = getattr(fixes, "left_out", {})
        if left_out:
            log(summarize_left_out(scan_results, left_out, where))
        if fixes:
            log(summarize_code_fixes(scan_results, fixes, where))
        log("## Reconciling fixes...")
        reconciled = await run_agent_code_fix_reconciliations(scan_results, source_code, code_fixes_by_state=fixes,
                                                              sources=sources)
        failures = getattr(reconciled, "failures", {})
        log(summarize_reconciliation_failures(scan_results, failures, len(fixes), where) if failures
            else "Reconciliation complete!")
        if not reconciled:
            return
        log(summarize_reconciled_code_fixes(scan_results, reconciled, where))
        log("## Applying reconciled code fixes...")
        # Each file's fixes in that file's text only, each region checked to hold its statement still.
        fixed = fixed_files(sources, scan_results, reconciled)
        log("Fixes applied!")
        for file, (original, fixed_code) in fixed.items():
            if not fixed_code:
                continue
            heading = "## Code Comparison" if file is None else f"## Code Comparison of {file}"
            log(heading + "\n### Original Code\n\n```python\n" + original
                + "\n```\n\n### Fixed Code\n\n```python\n" + fixed_code + "\n```\n")


# ----------------------------------------------------------------------------- the chat request


def _turn_starts(messages: list[ModelMessage]) -> list[int]:
    """Where each turn begins: the requests that carry a user prompt (tool returns do not)."""
    return [index for index, message in enumerate(messages)
            if isinstance(message, ModelRequest) and any(isinstance(p, UserPromptPart) for p in message.parts)]


def _remember(filename: str, messages: list[ModelMessage]) -> None:
    kept = history.get(filename, []) + list(messages)
    starts = _turn_starts(kept)
    if len(starts) > MAX_HISTORY_TURNS:
        kept = kept[starts[-MAX_HISTORY_TURNS]:]
    history[filename] = kept


async def _handle_run_llm_chat(action_json: dict[str, Any], scan_results_dict: dict[str, AbstractCodeScannerResult],
                               publisher_socket: SendJsonProtocol, scan_workspaces: dict[str, str] | None) -> None:
    """Handle LLM Chat"""
    filename = action_json.get("filename", MISSING)
    message = action_json.get("message", MISSING)
    option = action_json.get("option", "")
    for name, value in (("filename", filename), ("message", message), ("option", option)):
        if value is not None and not isinstance(value, str):
            raise TypeError(f"The 'llm_chat' request's {name} must be a text, not {json_kind(value)}")
    deps = AgentDeps(scan_results=scan_results_dict.get(filename), filename=filename, doc_type=None,
                     workspace=(scan_workspaces or {}).get(filename))
    base_message = {"id": str(uuid.uuid4()), "type": "llm_chat_response", "filename": filename}

    def respond_json(**entries: Any) -> None:
        """Publish arbitrary json to the response"""
        publish_json({**base_message, **entries}, publisher_socket)

    def respond_intro_msg(intro: bool = False) -> None:
        """Initial helper showing what user can do"""
        text = "What would you like to do?"
        respond_json(message=f"{WELCOME}\n\n{text}" if intro else text, options=INTRO_OPTIONS)

    def log(msg: str) -> None:
        respond_json(message=f"{msg}\n\n", export=True, exportName="analyse-code.md")

    if filename == MISSING:
        respond_json(message=NO_FILE)
        return
    model_name = _model_config.get_model_name()
    if model_name is None or _llm_switched_off():
        respond_json(message=NO_LLM)
        return
    if message == MISSING:
        respond_intro_msg(intro=True)
        return
    if option == "generate_documentation":
        respond_json(message=DOCUMENTATION_MENU, options=DOCUMENTATION_OPTIONS)
    elif option == "assess_quality":
        respond_json(message=await assess_quality(deps), export=True, exportName="code-quality.md")
        respond_intro_msg()
    elif option in ("generate_documentation:technical", "generate_documentation:business"):
        kind = DocType.TECHNICAL if option.endswith("technical") else DocType.BUSINESS
        text = await generate_documentation(AgentDeps(**{**deps, "doc_type": kind}))
        respond_json(message=text, export=True, exportName=f"{kind.name.lower()}-documentation.md")
        respond_intro_msg()
    elif option == "vaz_plus":
        # Its code fixes send statements of the file to a vendor: the rule of the source tool applies.
        await run_vaz_plus(AgentDeps(**{**deps, "filename": check_workspace_file(deps)}), log)
        respond_intro_msg()
    else:
        model = _model_config.build_model()
        earlier = list(history.get(filename, []))
        # Awaited on the daemon's loop, as every LLM call: kept agents' HTTP clients serve one loop only.
        with answers_named(model):
            result = await base_agent.run(message, model=model, deps=deps, message_history=earlier,
                                          usage_limits=UsageLimits(request_limit=CHAT_REQUEST_LIMIT))
        _remember(filename, result.new_messages())
        respond_json(**result.output.model_dump())


async def handle_run_llm_chat(action_json: dict[str, Any], scan_results_dict: dict[str, AbstractCodeScannerResult],
                              publisher_socket: SendJsonProtocol, scan_workspaces: dict[str, str] | None = None) -> None:
    """Answer one chat turn; a failure is answered with the chat's failure reply.

    `scan_workspaces` holds the folder of each stored scan by file name: the chat reads its file only there.
    """
    try:
        await _handle_run_llm_chat(action_json, scan_results_dict, publisher_socket, scan_workspaces)
    except Exception as error:
        publish_json({
            "type": "llm_chat_response",
            "filename": action_json.get("filename", "unknown"),
            "error": error_message(error),
            "traceback": "\n".join(traceback.format_exception(error)),
        }, publisher_socket)
