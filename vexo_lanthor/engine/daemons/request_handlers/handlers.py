"""The daemon's request handlers, one per action of the editor's wire protocol (the chat has a module of its own).

The dispatcher of `vexo_lanthor.engine.daemons.full.daemon` calls each with the members of the
`DaemonContext` it needs. Every handler answers on the reply socket; the scan, test, root-cause, single-fix
and assessment handlers turn the errors of their work into their failure replies. A failure path reads a
member the request lacks as null, so a malformed request still gets its failure reply.
"""

from __future__ import annotations

import importlib.metadata
import os
import platform
import sys
import traceback
from typing import TYPE_CHECKING, Any

from vexo_lanthor import settings
from vexo_lanthor.engine.daemons.utils import (
    chdir_project_workspace,
    error_message,
    format_rca_results,
    generate_recommendations,
    get_file_source,
    get_or_create_dotenv,
    get_value_from_json,
    json_kind,
    log_error_to_dashboard,
    longest_path_refusal,
    output,
    load_settings_file,
    edit_settings_file,
    make_settings_file_private,
    publish_json,
    resolved_inside,
    run_rca,
    run_test,
    run_user_script,
    scan_file,
    script_isolation,
    workspace_file,
    workspace_reader,
)

if TYPE_CHECKING:
    from vexo_lanthor.engine.daemons.utils import DaemonContext, SendJsonProtocol
    from vexo_lanthor.engine.entities.results import RCAResults
    from vexo_lanthor.engine.implementations.test_recommenders import RecommenderRepository
    from vexo_lanthor.engine.interfaces.rca import AbstractRCARecommender
    from vexo_lanthor.engine.interfaces.scanner.code_scanner import AbstractCodeScanner
    from vexo_lanthor.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult
    from vexo_lanthor.engine.telemetry.base_telemetry import BaseTelemetry
    from vexo_lanthor.engine.utils.code_utils import CodeFixRegion

try:
    from IPython.core.getipython import get_ipython
except ImportError:

    def get_ipython() -> Any:
        """No IPython here: there is never an interactive shell."""
        return None


__all__ = [
    "handle_authenticate",
    "handle_code_assessment",
    "handle_get_authentication_status",
    "handle_logout",
    "handle_run_rca",
    "handle_run_test",
    "handle_run_vaz",
    "handle_scan",
    "handle_scan_cell",
    "handle_support_info",
    "handle_update_llm_config",
]

NO_AGENT = "LLM agent not available"
NO_SCAN_RESULT = "Scan results not found for file"
NOT_SCANNED = "{file} has not been scanned (scan it again)"
FILE_CHANGED = "File changed since the last scan: scan it again."
STALE_RECOMMENDATION = "The recommendation belongs to an earlier scan: scan again."
# The test parameters that hold the object id of a scanned state.
STATE_PARAMETERS = ("dataset", "comparison_dataset", "comparison_dataset_label", "dataset_label", "model")

# The keys of the LLM vendors, removed by every settings update in this order; AGENT_API_KEY is never written.
PROVIDER_KEYS = ("OPENAI_API_KEY", "GOOGLE_API_KEY", "ANTHROPIC_API_KEY", "AGENT_API_KEY")
# What a key may not hold, by name: the environment cannot take a NUL, and a vendor's request header no line
# break, carriage return or non-ASCII character (every request with the key would fail).
# Every ASCII control character (0-31 and DEL) is refused: the .env file, the environment or the vendor's
# HTTP header would carry it as something else, and every request would fail as a connection error.
KEY_REFUSALS = {"\x00": "a NUL character", "\n": "a line break", "\r": "a carriage return", "\t": "a tab",
                "\x0b": "a vertical tab", "\x0c": "a form feed", "\x1b": "an escape character (ESC)",
                "\x7f": "a delete character (DEL)"}
KEY_NOT_ASCII = "The API key was refused: it holds non-ASCII characters"
KEY_OF_PROVIDER = {"openai": "OPENAI_API_KEY", "google": "GOOGLE_API_KEY", "anthropic": "ANTHROPIC_API_KEY"}


class VAZAgentNotFoundError(Exception):
    """No code-fix agent: LLM use is switched off or no API key is set."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


def _member(value: Any, key: str) -> Any:
    """`value[key]` of a JSON object, else None: failure paths must answer requests of any shape."""
    return value.get(key) if isinstance(value, dict) else None


def _error_text(error: BaseException) -> str:
    """The error's message text, or its representation when the text is empty."""
    return str(error) or repr(error)


def _report(telemetry: BaseTelemetry | None, error: BaseException, event_type: str, label: str | None) -> None:
    if telemetry is not None:
        log_error_to_dashboard(telemetry=telemetry, error_msg=f"{type(error).__name__}: {error}",
                               event_type=event_type, label=label)


class RequestFieldError(TypeError):
    """A request member of the wrong kind: the failure names the member and the request."""


class RequestMemberMissing(KeyError):
    """A request without a member its action needs: the failure names the member and the request."""

    def __str__(self) -> str:
        return str(self.args[0])


def required_member(action_json: dict[str, Any], name: str) -> Any:
    """The request's member `name`; `RequestMemberMissing` ("The 'test' request has no 'test_id'") without it."""
    try:
        return action_json[name]
    except KeyError:
        raise RequestMemberMissing(f"The '{action_json.get('action')}' request has no '{name}'") from None


class StaleRecommendationError(ValueError):
    """A test configuration bound to states of a scan that is no longer the stored one."""


_KIND_NAMES = {str: "a text", int: "a whole number", dict: "an object"}


def _is_kind(value: Any, kind: type) -> bool:
    # JSON's true and false are no numbers here.
    return isinstance(value, kind) and not (kind is int and isinstance(value, bool))


def _field(action_json: dict[str, Any], name: str, kind: type) -> Any:
    """The request's member `name` (a missing one raises `RequestMemberMissing`), which must be of `kind`."""
    value = required_member(action_json, name)
    if not _is_kind(value, kind):
        raise RequestFieldError(f"The '{action_json.get('action')}' request's {name} must be {_KIND_NAMES[kind]}, "
                                f"not {json_kind(value)}")
    return value


def required_object(action_json: dict[str, Any], name: str) -> dict[str, Any]:
    """The request's member `name`, which must be a JSON object (a missing one raises `RequestMemberMissing`)."""
    return _field(action_json, name, dict)


def _check_members(action_json: dict[str, Any], **kinds: type) -> None:
    """Check the kind of each of these members that the request has, before any of them is used."""
    for name, kind in kinds.items():
        if name in action_json:
            _field(action_json, name, kind)


def _check_current(scan: AbstractCodeScannerResult, test_config: dict[str, Any]) -> None:
    """Refuse a test configuration whose bound states are not those of the stored scan of its file.

    Recommendations carry the object id of each bound state and, in their metadata, the state's own id; a
    rescan makes new states, so a configuration from earlier recommendations names states that are gone.
    """
    parameters = test_config.get("parameters")
    if not isinstance(parameters, dict):
        return
    records = _member(test_config.get("metadata"), "parameters")
    for name in STATE_PARAMETERS:
        object_id = parameters.get(name)
        if not _is_kind(object_id, int):
            continue
        many = getattr(scan, "get_states_by_object_id", None)
        if many is not None:
            states = list(many(object_id))
        else:
            state = scan.get_state_by_object_id(object_id)
            states = [] if state is None else [state]
        state_id = _member(_member(records, name), "state_id")
        if not states or (isinstance(state_id, str)
                          and all(str(getattr(s, "state_id", "")) != state_id for s in states)):
            raise StaleRecommendationError(STALE_RECOMMENDATION)


class NotScannedError(KeyError):
    """A request on a file whose scan the daemon does not hold (never scanned, or scanned before a restart)."""

    def __str__(self) -> str:
        return str(self.args[0])


def _scan_entry(scan_results_dict: dict[str, AbstractCodeScannerResult], file: str) -> AbstractCodeScannerResult | None:
    """The entry of `file` in the map of stored scans; `NotScannedError` when it has none."""
    try:
        return scan_results_dict[file]
    except KeyError:
        raise NotScannedError(NOT_SCANNED.format(file=file)) from None


def _stored_scan(scan_results_dict: dict[str, AbstractCodeScannerResult], file: str) -> AbstractCodeScannerResult:
    """The stored scan of `file`; a file never scanned raises `NotScannedError`, an empty entry its own error."""
    scan = _scan_entry(scan_results_dict, file)
    if scan is None:
        raise Exception(NO_SCAN_RESULT)
    return scan


# ----------------------------------------------------------------------------- scans


def handle_scan(
    *,
    action_json: dict[str, Any],
    code_scanner: AbstractCodeScanner,
    recommender_repository: RecommenderRepository,
    scan_results_dict: dict[str, AbstractCodeScannerResult],
    publisher_socket: SendJsonProtocol,
    produce_recommendations: bool = True,
    telemetry: BaseTelemetry | None = None,
    scan_workspaces: dict[str, str] | None = None,
) -> None:
    """Scan one script or notebook, keep its result by file name, publish its lineage and recommended tests.

    The script runs inside `script_isolation`; the folder it ran in is kept in `scan_workspaces` by file name.
    """
    file = get_value_from_json(action_json, "path", "file")
    workspace = get_value_from_json(action_json, "path", "workspace")
    if file is None:
        publish_json({"type": "scan_failure", "result": "No file provided", "filename": None}, publisher_socket)
        return
    if not isinstance(file, str):
        publish_json({"type": "scan_failure", "result": f"The 'scan' request's path.file must be a text, not "
                      f"{json_kind(file)}", "filename": None}, publisher_socket)
        return
    # Only a text names a folder (a number would be taken for an open file descriptor); a workspace of another
    # kind is refused, not taken for none sent, which would skip the check that the file lies inside it.
    if workspace is not None and not isinstance(workspace, str):
        publish_json({"type": "scan_failure", "result": f"The 'scan' request's path.workspace must be a text, "
                      f"not {json_kind(workspace)}", "filename": file}, publisher_socket)
        return
    sent_workspace = workspace
    if workspace is None:
        workspace = os.getcwd()
    output(f"Workspace: {workspace}")
    output(f"Scanning Python File: {file}")
    # A relative path is taken against the workspace once, here: the scan then runs in a folder of its own.
    source_path = os.path.abspath(os.path.join(workspace, file))
    too_long = longest_path_refusal("scan", {"path.file": source_path, "path.workspace": sent_workspace})
    if too_long is not None:
        publish_json({"type": "scan_failure", "result": too_long, "filename": file}, publisher_socket)
        return
    # One answer for one file, however it is named (`..`, a link, /proc/<pid>/root): the file, links
    # resolved, lies inside the workspace the extension sent, or it is not scanned (its text would reach a
    # vendor through the assessment and the chat).
    if sent_workspace is not None and not resolved_inside(source_path, sent_workspace):
        publish_json({"type": "scan_failure", "result": f"{file} lies outside the workspace {sent_workspace}: only "
                      "files inside it are scanned", "filename": file}, publisher_socket)
        return
    # The file's earlier scan lets its tables and copies go before the new one runs (the two would otherwise
    # be held at once); its states stay, so that a failed scan still answers later requests on the file.
    earlier = scan_results_dict.get(file)
    release = getattr(earlier, "release_held_values", None)
    if release is not None:
        release()
    try:
        with script_isolation() as left, chdir_project_workspace(source_path, workspace):
            folder = os.getcwd()
            scan_results_dict[file] = run_user_script(scan_file, code_scanner, source_path)
        if scan_workspaces is not None:
            scan_workspaces[file] = folder
        output("Completed scan.")
    except Exception as error:
        output(f"Scan Exception: {file}")
        publish_json({"type": "scan_failure", "result": _error_text(error), "filename": file,
                      "traceback": traceback.format_exception(error)}, publisher_socket)
        _report(telemetry, error, "scan", "")
        output(f"Exception: {error}")
        return
    result = scan_results_dict[file]
    output(f"Scan produced {len(result.values)} objects.")
    # The scanner's warnings so far; the recommendations add theirs after these.
    warned = list(getattr(result, "warnings", None) or ())
    warnings = scan_warnings(result, left)
    for warning in warnings:
        output(f"Scan warning: {warning}")
    try:
        if result.scan_errors:
            result.scan_errors["filename"] = file
        publish_json({"type": "df_lineage", "result": result.create_full_lineage_graph(graph_format="json"),
                      "filename": file, "scan_error": result.scan_errors, "warnings": warnings}, publisher_socket)
    except Exception as error:
        publish_json({"type": "lineage_failure", "result": str(error), "filename": file}, publisher_socket)
        _report(telemetry, error, "scan", "lineage")
        return
    if not produce_recommendations:
        return
    try:
        output("Getting recommendations from scan...")
        recommendations = generate_recommendations(recommender_repository=recommender_repository, scan_results=result)
        publish_json({"type": "recommendations", "msg": f"Scanned {file}", "result": recommendations,
                      "filename": file}, publisher_socket)
        output(f"Scan produced {len(recommendations)} recommendations.")
        # The states whose values no recommender could read.
        for warning in (getattr(result, "warnings", None) or ())[len(warned):]:
            output(f"Scan warning: {warning}")
    except Exception as error:
        publish_json({"type": "recommendation_failure", "result": str(error), "filename": file}, publisher_socket)
        _report(telemetry, error, "scan", "recommendation")


def scan_warnings(result: Any, left: list[str]) -> list[str]:
    """The scan's warnings for its reply: the scanner's, then what the daemon's isolation could not put back
    (`script_isolation`), each once in the order first given."""
    return list(dict.fromkeys([*(getattr(result, "warnings", None) or ()), *left]))


def handle_scan_cell(action_json: dict[str, Any], context: DaemonContext) -> None:
    """Scan one notebook cell in the running IPython shell's namespace and publish its lineage; nothing is kept."""
    cell = action_json.get("cellId")
    code = action_json.get("code")
    filename = action_json.get("filename")
    workspace = action_json.get("workspace")
    if not cell or not code or not filename:
        publish_json({"type": "scan_cell_failure", "result": "Bad request"}, context.publisher)
        return
    members = [("code", code), ("filename", filename)]
    if workspace is not None:
        members.append(("workspace", workspace))
    for name, value in members:
        if not isinstance(value, str):
            publish_json({"type": "scan_cell_failure", "result": f"The 'scan_cell' request's {name} must be a text, "
                          f"not {json_kind(value)}"}, context.publisher)
            return
    try:
        shell = get_ipython()
        if shell is None:
            raise Exception("Ipython not found")
        scanner = context.code_scanner
        with script_isolation() as left, chdir_project_workspace(filename, workspace):
            result = run_user_script(lambda: scanner.scan_code(code, scan_globals={"__file__": filename},
                                                               scan_locals=shell.user_ns))
        publish_json({"type": "df_lineage_cell", "result": result.create_full_lineage_graph(graph_format="json"),
                      "filename": cell, "scan_error": result.scan_errors,
                      "warnings": scan_warnings(result, left)}, context.publisher)
        output("Completed scan.")
    except Exception as error:
        output(f"Scan Exception: {filename}")
        publish_json({"type": "scan_failure", "result": _error_text(error), "filename": filename,
                      "traceback": traceback.format_exception(error)}, context.publisher)


# ----------------------------------------------------------------------------- tests and root causes


def handle_run_test(
    action_json: dict[str, Any],
    scan_results_dict: dict[str, AbstractCodeScannerResult],
    test_results_dict: dict[str, dict[str, Any]],
    rca_recommender: AbstractRCARecommender,
    telemetry: BaseTelemetry,
    publisher_socket: SendJsonProtocol,
) -> None:
    """Run one recommended test on a file's stored scan; publish and keep its result under its test id."""
    try:
        _check_members(action_json, test_id=str, path=str, line_no=int, test_config=dict)
        test_id = _field(action_json, "test_id", str)
        output(f"Test started: {test_id}")
        file = _field(action_json, "path", str)
        output(f"Using scan results for {file}")
        scan = _scan_entry(scan_results_dict, file)
        if scan is None:
            return
        line_no = _field(action_json, "line_no", int)
        test_config = _field(action_json, "test_config", dict)
        _check_current(scan, test_config)
        result = run_test(scan_results=scan, rca_recommender=rca_recommender, line_number=line_no,
                          test_config=test_config, telemetry=telemetry)
        result["test_id"] = test_id
        publish_json({"type": "test_result", "result": result, "filename": file}, publisher_socket)
        output(f"Test finished: {test_id}")
        test_results_dict[test_id] = result
    except Exception as error:
        test_id = action_json.get("test_id")
        output(f"Test Exception: {test_id}")
        publish_json({"type": "test_failure", "result": str(error), "test_id": test_id,
                      "filename": action_json.get("path")}, publisher_socket)
        _report(telemetry, error, "test", _member(action_json.get("test_config"), "alias"))
        output(f"Exception: {error}")
        # No earlier result of this test id survives a failed run (an id that is no key was never stored).
        try:
            test_results_dict.pop(test_id, None)
        except TypeError:
            pass


def _analyse(action_json: dict[str, Any], scan: AbstractCodeScannerResult, test_id: Any, file: Any,
             publisher_socket: SendJsonProtocol) -> RCAResults:
    """Run the request's root-cause analysis on `scan` and publish its "rca_result" with the progress lines."""
    rca_results = run_rca(scan_results=scan, test_config=required_member(action_json, "test_config"),
                          rca_config=required_member(action_json, "rca_config"))
    formatted, interpretation = format_rca_results(rca_results)
    output(f"RCA finished on failed test : {test_id}")
    formatted.update(state="completed", test_id=test_id, interpretation=interpretation,
                     rca_subgraph=rca_results.get_rca_data_lineage_subgraph(lineage_format="json"))
    publish_json({"type": "rca_result", "result": formatted, "filename": file}, publisher_socket)
    output(f"RCA published on failed test : {test_id}")
    return rca_results


def handle_run_rca(
    action_json: dict[str, Any],
    scan_results_dict: dict[str, AbstractCodeScannerResult],
    publisher_socket: SendJsonProtocol,
    telemetry: BaseTelemetry,
) -> None:
    """Run the root-cause analysis of a failed test on its file's stored scan and publish it."""
    try:
        _check_members(action_json, test_id=str, path=str, test_config=dict, rca_config=dict)
        test_id = _field(action_json, "test_id", str)
        output(f"RCA started on failed test : {test_id}")
        file = _field(action_json, "path", str)
        scan = _scan_entry(scan_results_dict, file)
        if scan is None:
            return
        _check_current(scan, _field(action_json, "test_config", dict))
        _field(action_json, "rca_config", dict)
        _analyse(action_json, scan, test_id, file, publisher_socket)
    except Exception as error:
        test_id = action_json.get("test_id")
        output(f"RCA Exception on : {test_id}")
        publish_json({"type": "rca_failure", "result": {"state": "error", "result": str(error), "test_id": test_id,
                                                        "filename": action_json.get("path")}}, publisher_socket)
        _report(telemetry, error, "rca", _member(action_json.get("test_config"), "alias"))
        output(f"Exception: {error}")


def _checked_region(node: Any, source: str) -> CodeFixRegion:
    """The region of a scanned statement (the whole statement, in character columns) in the current `source`.

    The region's text in the current source must be the statement's text as it was scanned; otherwise
    the file has changed since its scan and a fix would land in the wrong place.
    """
    from vexo_lanthor.engine.utils.code_utils import region_holds, statement_region

    region = statement_region(node)
    if not region_holds(region, source):
        raise ValueError(FILE_CHANGED)
    return region


async def handle_run_vaz(
    action_json: dict[str, Any],
    scan_results_dict: dict[str, AbstractCodeScannerResult],
    publisher_socket: SendJsonProtocol,
    scan_workspaces: dict[str, str] | None = None,
) -> None:
    """Analyse a failed test's root causes, then ask the code-fix agent for one fix of the code that made them.

    The fix's prompt holds statements of the file: it is read only inside the folder its stored scan ran in
    (`scan_workspaces`, by file name), links resolved.
    """
    from vexo_lanthor.agent.agent_utils import StatementFileError, StatementSources, left_out_message, no_region_message
    from vexo_lanthor.agent.code_fix_base_agent import FullCodeContext, unknown_dataset_detail
    from vexo_lanthor.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider
    from vexo_lanthor.agent.prompts.pydantic_prompt import PydanticPrompt
    from vexo_lanthor.engine.entities.scanner import AbstractDataState

    try:
        agent = PydanticCodeFixAgentProvider.get_instance()
        if agent is None:
            raise VAZAgentNotFoundError("VAZ agent instance not available.")
    except VAZAgentNotFoundError:
        output(f"VAZ Exception on : {action_json.get('test_id')}")
        publish_json({"type": "vaz_failure", "result": {"state": "error", "result": NO_AGENT,
                                                        "test_id": action_json.get("test_id"),
                                                        "filename": action_json.get("path")}}, publisher_socket)
        return
    try:
        _check_members(action_json, test_id=str, path=str, test_config=dict, rca_config=dict)
        test_id = _field(action_json, "test_id", str)
        output(f"RCA started on failed test : {test_id}")
        file = _field(action_json, "path", str)
        scan = _stored_scan(scan_results_dict, file)
        workspace = (scan_workspaces or {}).get(file)
        path = workspace_file(file, workspace, "the code fix")
        _check_current(scan, _field(action_json, "test_config", dict))
        _field(action_json, "rca_config", dict)
        rca_results = _analyse(action_json, scan, test_id, file, publisher_socket)
        output("Preparing prompt")
        states: dict[int, Any] = {}
        test_result_metadata: dict[int, dict[str, Any]] = {}
        dataset_metadata: dict[int, dict[str, Any]] = {}
        without_region = []
        for context, test_result, features in rca_results.get_terminal_node_context():
            state = scan.get_state_by_object_id(context.dataset.object_id)
            # A root cause with no statement of its own (data made inside a library) has nothing to fix.
            if not isinstance(state, AbstractDataState) or state.node is None:
                without_region.append(state)
                continue
            states[state.object_id] = state
            test_result_metadata[state.object_id] = test_result.get_test_results_summary(
                terminal_features_set=features)
            dataset_metadata[state.object_id] = state.metadata_json()
        if not states:
            # Where the walk stopped short of a root, the answer says at which state and why.
            stops = rca_results.interpret_stops()
            raise ValueError(" ".join(filter(None, [no_region_message(without_region), stops])))
        prompt = PydanticPrompt(imports=scan.imports)
        # Each statement is read in the file it is in (the script, or a helper module it imports inside the
        # workspace) and must still stand where the scan found it; nothing else reaches the vendor.
        sources = StatementSources(get_file_source(path), scan, read=workspace_reader(workspace, "the code fix"),
                                   script_path=os.path.abspath(path))
        regions: dict[int, CodeFixRegion] = {}
        region_sources: dict[int, str] = {}
        region_files: dict[int, str | None] = {}
        left_out: dict[int, str] = {}
        for object_id, state in states.items():
            try:
                region_files[object_id], text, regions[object_id] = sources.region_of(state)
            except StatementFileError as refusal:
                left_out[object_id] = str(refusal)
                continue
            if region_files[object_id] is not None:
                region_sources[object_id] = text
        if not regions:
            raise ValueError(left_out_message(left_out))
        test_result_metadata = {key: value for key, value in test_result_metadata.items() if key in regions}
        dataset_metadata = {key: value for key, value in dataset_metadata.items() if key in regions}
        output("Making query to Pydantic Agent")
        code_context = FullCodeContext(original_code=sources.script_text, code_fix_regions=regions,
                                       code_scan_results=scan, test_result_metadata=test_result_metadata,
                                       dataset_metadata=dataset_metadata, region_sources=region_sources)
        answer = await agent.query_async(prompt, code_context=code_context)
        output("Response from agent received")
        fix = answer.output.code_fixes[0]
        # The agent's own check retries such an answer; one that still names a dataset the request did not
        # hold is the vendor's error, never a lookup failure of ours.
        unknown = unknown_dataset_detail((each.object_id for each in answer.output.code_fixes), regions)
        if unknown is not None:
            from vexo_lanthor.agent.implementations._vendors import VendorAnswerError

            raise VendorAnswerError(agent.get_provider_name(), unknown)
        region = regions[fix.object_id]
        usage = answer.usage
        publish_json({"type": "vaz_result", "result": {
            "state": "completed", "test_id": test_id, "result": fix.code_fix, "original": region.code,
            # The file the fix is for, whose lines and columns the original's place counts.
            "file": sources.path_of(region_files[fix.object_id]),
            "originalLine": region.start_line, "originalStartLine": region.start_line,
            "originalStartColumn": region.start_column, "originalEndLine": region.end_line,
            "originalEndColumn": region.end_column + 1, "description": fix.code_fix_description,
            "inputTokens": usage.input_tokens, "outputTokens": usage.output_tokens,
        }, "filename": file}, publisher_socket)
    except Exception as error:
        output(f"VAZ Exception on : {action_json.get('test_id')}")
        publish_json({"type": "vaz_failure", "result": {"state": "error", "result": error_message(error),
                                                        "test_id": action_json.get("test_id")},
                      "filename": action_json.get("path")}, publisher_socket)
        output(f"Exception: {error}")


# ----------------------------------------------------------------------------- code assessment


async def handle_code_assessment(
    action_json: dict[str, Any],
    scan_results_dict: dict[str, AbstractCodeScannerResult],
    publisher_socket: SendJsonProtocol,
    scan_workspaces: dict[str, str] | None = None,
) -> None:
    """Have the code-assessment agent review a scanned file's current text; publish its six-section report.

    The text is read only inside the folder the file's stored scan ran in (`scan_workspaces`, by file name),
    links resolved, as the chat reads it. The review is awaited on the daemon's event loop, where every LLM
    call of the daemon runs: the agents are kept between requests, and their HTTP clients work on the loop
    they were first used on only.
    """
    file = action_json.get("path")
    try:
        from vexo_lanthor.agent.providers import CodeAssessmentProvider

        agent = CodeAssessmentProvider.get_instance()
        if agent is None:
            output(f"Assessment exception on : {file}")
            publish_json({"type": "assessment_error", "result": {"state": "error", "result": NO_AGENT},
                          "filename": file}, publisher_socket)
            return
        if not isinstance(file, str):
            raise RequestFieldError(f"The 'run_assessment_agent' request's path must be a text, not {json_kind(file)}")
        scan = _stored_scan(scan_results_dict, file)
        source = get_file_source(workspace_file(file, (scan_workspaces or {}).get(file), "the assessment"))
        output("Making query to Assessment Agent")
        answer = await agent.query_async(source, scan)
        report = answer.output.model_dump()
        output("Response from agent received")
        publish_json({"type": "assessment_result", "result": {
            "state": "completed", "test_id": file,
            "result": [{"title": title, "body": body} for title, body in report.items()],
        }, "filename": file}, publisher_socket)
    except Exception as error:
        output(f"Assessment Exception on : {file}")
        # The error's own line ("VendorAnswerError: The openai service's answer was not understood (...)"),
        # not the framework's stack of some fifty lines.
        publish_json({"type": "assessment_error", "result": {"state": "error",
                                                             "result": traceback.format_exception_only(error)},
                      "filename": file}, publisher_socket)
        output(f"Exception: {error}")


# ----------------------------------------------------------------------------- sign-in


def _authenticated(user: Any) -> dict[str, Any]:
    return {"type": "authenticated", "user": None if user is None else user.model_dump(by_alias=False)}


def handle_authenticate(context: DaemonContext) -> None:
    """Publish the signed-in user, or open the sign-in page and poll each loop turn until a user is stored.

    When the sign-in port is held by another process, or the sign-in's files cannot be used (a `session` that
    is a folder, a FIFO or another user's), nothing is opened: the reply says so, with no user.
    """
    from vexo_lanthor.authenticate import authenticate, get_current_user

    try:
        user = authenticate()
    except (OSError, ValueError) as refusal:
        output(str(refusal))
        publish_json({**_authenticated(None), "error": str(refusal)}, context.publisher)
        return
    if user is not None:
        publish_json(_authenticated(user), context.publisher)
        return

    def await_user_login(ctx: DaemonContext) -> None:
        try:
            found = get_current_user()
        except Exception:
            # A sign-in file that cannot be read would fail every turn: this callback stops polling.
            ctx.remove_polling_callback(await_user_login)
            raise
        if found is None:
            return
        ctx.remove_polling_callback(await_user_login)
        publish_json(_authenticated(found), ctx.publisher)

    context.add_polling_callback(await_user_login)


def handle_get_authentication_status(publisher_socket: SendJsonProtocol) -> None:
    """Publish the signed-in user; with no user and why, when the sign-in file cannot be read."""
    from vexo_lanthor.authenticate import get_current_user

    try:
        user = get_current_user()
    except (OSError, ValueError) as refusal:
        publish_json({**_authenticated(None), "error": str(refusal)}, publisher_socket)
        return
    publish_json(_authenticated(user), publisher_socket)


def handle_logout(publisher_socket: SendJsonProtocol) -> None:
    from vexo_lanthor.authenticate import logout

    logout()
    publish_json(_authenticated(None), publisher_socket)


# ----------------------------------------------------------------------------- LLM settings and support text


def _switch_on(value: Any) -> bool:
    """The settings page's LLM switch: a text is off when blank or an off word ("false", "0", ...)."""
    if isinstance(value, str):
        return bool(value.strip()) and settings.is_on_text(value)
    return bool(value)


def _check_key(api_key: str) -> None:
    """Refuse, naming what it holds, a key that the .env file, the environment or a vendor cannot take as it is."""
    for character in api_key:
        if character < " " or character == "\x7f":
            name = KEY_REFUSALS.get(character, f"the control character U+{ord(character):04X}")
            raise ValueError(f"The API key was refused: it holds {name}")
    if not api_key.isascii():
        raise ValueError(KEY_NOT_ASCII)


def handle_update_llm_config(action_json: dict[str, Any]) -> None:
    """Keep the LLM switch and the chosen vendor's key in the `.env` file and in this process's environment.

    Every vendor key is removed first; the chosen vendor's key is written ("openai", "google" or
    "anthropic", exactly), none for any other name. Every kept agent (code fix, reconciliation, assessment,
    documentation, the chat's model choice) is dropped. A refused request changes nothing and raises: a key
    that is no text, or that holds an ASCII control character (NUL, a line break, a tab, ESC, DEL, ...) or a
    non-ASCII character, is refused by what it holds.
    """
    from dotenv import dotenv_values, set_key, unset_key

    from vexo_lanthor.agent.implementations._vendors import forget_agents

    path = get_or_create_dotenv()
    enabled = _switch_on(required_member(action_json, "enableLLMIntegration"))
    api_key = required_member(action_json, "apiKey")
    provider = required_member(action_json, "provider")
    key_name = KEY_OF_PROVIDER.get(provider) if isinstance(provider, str) else None
    # Refused before the file changes.
    if key_name is not None and not isinstance(api_key, str):
        raise RequestFieldError(f"The API key was refused: it must be a text, not {json_kind(api_key)}")
    if key_name is not None:
        _check_key(api_key)
    make_settings_file_private(path)

    def change(copy: Path) -> None:
        set_key(copy, "VEXO_LLM_ENABLED", "1" if enabled else "0")
        present = dotenv_values(copy, interpolate=False)
        for name in PROVIDER_KEYS:
            if name in present:
                unset_key(copy, name)
        if key_name is not None:
            set_key(copy, key_name, api_key)

    edit_settings_file(path, change)
    for name in PROVIDER_KEYS:
        os.environ.pop(name, None)
    output(f"LLM Key saved in: {path}")
    # The settings the daemon holds: every key removed, then what the file now says.
    settings.update_held_settings({name: None for name in PROVIDER_KEYS})
    load_settings_file(path)
    # Every kept agent and vendor client, not only the code fix's: a removed key is never sent again.
    forget_agents()


def _distribution_version(name: str) -> str | None:
    try:
        return importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        return None


def handle_support_info(publisher_socket: SendJsonProtocol) -> None:
    """Publish the host's description for support requests: platform, interpreter, environment, versions, user id."""
    from vexo_lanthor.engine.telemetry.utils import get_anonymous_user_id

    version = _distribution_version("vexo_lanthor") or "vexo_lanthor not found"
    text = (
        f"Platform: {platform.uname()}\n"
        f"Python Executable: {sys.executable}\n"
        f"Python Version: {sys.version}\n"
        f"Current Env: {sys.prefix}\n"
        f"In VEnv?: {sys.prefix != sys.base_prefix}\n"
        f"Vexo Version: {version}\n"
        f"User ID: {get_anonymous_user_id()}\n"
    )
    jupyter = _distribution_version("jupyterlab")
    if jupyter is not None:
        text += f"Jupyter Version: {jupyter}"
    publish_json({"type": "getSupportInfo", "supportText": text}, publisher_socket)
