"""Utilities for executing AI agents to generate code fixes for identified issues.

`run_agent_code_fix` turns the root-cause results of failed tests into concurrent code-fix queries and
groups the fixes by dataset; `run_agent_code_fix_reconciliations` merges each dataset's fixes into one;
`apply_reconciled_fixes` splices the merged fixes into the script at once. The chat assistant's
test-and-fix run calls the three in this order.
"""

from __future__ import annotations

import asyncio
import logging
from collections import defaultdict
from collections.abc import Callable, Iterable, Mapping
from typing import Any

from pydantic import ConfigDict
from pydantic_ai.agent import AgentRunResult

from vexo_lanthor._ordering import set_text
from vexo_lanthor.agent.code_fix_base_agent import AbstractCodeFixAgent, CodeFixOutput, FullCodeContext, SingleCodeFix
from vexo_lanthor.agent.code_reconciliation_base_agent import (
    AbstractCodeFixReconciliationAgent,
    CodeReconciliationContext,
    ReconciledSingleCodeFix,
)
from vexo_lanthor.agent.implementations.code_reconciliation_agents import PydanticCodeReconciliationAgentProvider
from vexo_lanthor.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider
from vexo_lanthor.agent.prompts import PydanticPrompt
from vexo_lanthor.engine.entities.results.entity_test_result import EntityTestResult
from vexo_lanthor.engine.entities.results.rca_result import RCAResults
from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState, State
from vexo_lanthor.engine.entities.test_config.entity_test import EntityTest
from vexo_lanthor.engine.implementations.scanner.scan_results import CodeScannerResult
from vexo_lanthor.engine.utils.code_utils import (
    CodeFixRegion,
    apply_multiline_code_fix,
    region_holds,
    statement_region,
)

logger = logging.getLogger(__name__)

CodeFixQuery = asyncio.Task[AgentRunResult[CodeFixOutput]]

NO_REGION_MESSAGE = "No code to fix: the root causes found lie in no statement of the script."


def no_region_message(states: Iterable[Any]) -> str:
    """`NO_REGION_MESSAGE`, naming the root-cause values that have no statement of their own."""
    named = sorted({_names_text(state.names) for state in states if isinstance(state, State) and state.names})
    if not named:
        return NO_REGION_MESSAGE
    return f"{NO_REGION_MESSAGE} Values without a statement of their own: {', '.join(named)}."


SCRIPT_CHANGED = "File changed since the last scan: scan it again."


class StatementFileError(ValueError):
    """A statement whose file a fix is not placed in: the reason names the file."""


class StatementSources:
    """The text of each file a fix is placed in: the scanned script's, and that of each module it imports
    in which a state was made (read once, on first use, by `read`).

    A state's statement lies in the script when its `file` is the scan's `script_file` (or it names none);
    any other file is read by `read`, which raises to refuse one whose text may not be sent to a vendor
    (the daemon's workspace rule). Without `read` no other file is read. Every region must still hold the
    statement the scan found there, else the file changed since the scan: a fix is placed only in the
    text of the file it was made for, where that statement is.
    """

    def __init__(self, script_text: str, scan_results: Any = None, read: Callable[[str], str] | None = None,
                 script_path: str | None = None) -> None:
        self.script_text = script_text
        self.script_file: str | None = getattr(scan_results, "script_file", None)
        # How the script is named in replies: the path it was read from.
        self.script_path = script_path or self.script_file
        self._read = read
        self._texts: dict[str, str] = {}
        self._refusals: dict[str, str] = {}

    def file_of(self, state: State) -> str | None:
        """The path of the file of the state's statement; None for the script's own."""
        file = getattr(state, "file", None)
        return None if file is None or file == self.script_file else file

    def path_of(self, file: str | None) -> str | None:
        """The path a reply names for `file` (None: the script)."""
        return self.script_path if file is None else file

    def text_of(self, file: str | None) -> str:
        """The text of `file` (None: the script); `StatementFileError` when it is not read."""
        if file is None:
            return self.script_text
        if file in self._texts:
            return self._texts[file]
        if file not in self._refusals:
            if self._read is None:
                self._refusals[file] = f"{file} is not the file being fixed: its statements are not read"
            else:
                try:
                    self._texts[file] = self._read(file)
                    return self._texts[file]
                except Exception as refusal:  # noqa: BLE001 - the reader's refusal is the reason given
                    self._refusals[file] = str(refusal) or type(refusal).__name__
        raise StatementFileError(self._refusals[file])

    def region_of(self, state: State) -> tuple[str | None, str, CodeFixRegion]:
        """(file, its text, the region of the state's whole statement there); `StatementFileError` when the
        file is not read or no longer holds the statement where the scan found it."""
        file = self.file_of(state)
        text = self.text_of(file)
        region = _get_codefix_region_for_state(state)
        if not region_holds(region, text):
            raise StatementFileError(SCRIPT_CHANGED if file is None else
                                     f"{file} changed since the last scan: scan it again.")
        return file, text, region


def left_out_message(left_out: Mapping[Any, str]) -> str:
    """Why no fix was asked for the root causes left out, each reason once, in sorted order."""
    return " ".join(sorted(set(left_out.values())))


class SingleCodeFixWithOrigin(SingleCodeFix):
    model_config = ConfigDict(arbitrary_types_allowed=True)

    originating_state: State
    originating_test: EntityTest


def _names_text(names: Iterable[str]) -> str:
    """A state's names as a set literal, sorted so messages read the same every run."""
    return set_text(names)


async def _cancel_and_wait(tasks: Iterable[asyncio.Task[Any]]) -> None:
    """Stop tasks already started by a run that fails before it awaits them."""
    tasks = list(tasks)
    for task in tasks:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)


class FixesByDataset(dict[int, list[SingleCodeFixWithOrigin]]):
    """The fixes of each dataset by object id, and in `left_out` the root-cause datasets no fix was asked
    for, with why (object id -> the reason: its file is not read, or changed since the scan)."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.left_out: dict[int, str] = {}


async def run_agent_code_fix(
    scan_results: CodeScannerResult,
    source_code: str,
    issues: Mapping[EntityTestResult, tuple[State, RCAResults]],
    agent: AbstractCodeFixAgent | None = None,
    sources: StatementSources | None = None,
) -> FixesByDataset:
    """Ask the agent, once per failed test with a locatable region and all at once, for fixes by dataset.

    A failed query is logged and skipped; when every query fails, the first one's error is raised.
    Failed tests whose root causes lie in no statement of the script (data made inside a library, with
    no statement of its own) leave nothing to ask: that is an error, not an empty answer.
    Repeated fixes of one dataset (the same text) are kept once, the later one at the earlier's place.

    Each region is taken from the text of the file its statement is in (`sources`; by default the script's
    `source_code` only): a root cause in a file that is not read, or that no longer holds the statement, is
    left out, with its reason in the result's `left_out`; when every one is left out, that is the error.
    """
    if sources is None:
        sources = StatementSources(source_code, scan_results)
    if agent is None:
        agent = PydanticCodeFixAgentProvider.get_instance()
    if agent is None:
        raise ValueError("Unable to get agent instance and none has been provided.")

    fixes_for_states: defaultdict[int, list[SingleCodeFixWithOrigin]] = defaultdict(list)
    entries = [(test_result, state, rca_results) for test_result, (state, rca_results) in issues.items()]
    queries: list[tuple[int, CodeFixQuery]] = []
    without_region: list[State] = []
    left_out: dict[int, str] = {}
    try:
        _start_code_fix_queries(
            agent=agent,
            source_code=source_code,
            scan_results=scan_results,
            rca_results_list=[rca_results for _, _, rca_results in entries],
            into=queries,
            without_region=without_region,
            sources=sources,
            left_out=left_out,
        )
    except BaseException:
        await _cancel_and_wait(task for _, task in queries)
        raise
    if not queries:
        if left_out:
            raise ValueError(left_out_message(left_out))
        if entries:
            raise ValueError(no_region_message(without_region))
        return FixesByDataset()

    responses = await asyncio.gather(*(task for _, task in queries), return_exceptions=True)
    failed_count = 0
    for (issue_index, _task), response in zip(queries, responses):
        if isinstance(response, BaseException):
            failed_count += 1
            logger.error("Agent query failed: %s", response)
            continue
        test_result, state, _rca_results = entries[issue_index]
        for fix in response.output.code_fixes:
            fixes_for_states[fix.object_id].append(
                SingleCodeFixWithOrigin(**fix.model_dump(), originating_test=test_result.test, originating_state=state)
            )
    if failed_count == len(responses):
        raise responses[0]

    fixes_for_states_without_duplicate_fixes = FixesByDataset()
    fixes_for_states_without_duplicate_fixes.left_out.update(left_out)
    for object_id, fixes in fixes_for_states.items():
        # Assigning to a key that exists keeps its position: a repeat replaces the earlier fix in place.
        by_text = {fix.code_fix: fix for fix in fixes}
        fixes_for_states_without_duplicate_fixes[object_id] = list(by_text.values())
    return fixes_for_states_without_duplicate_fixes


def _prepare_code_fix_agent_queries(
    agent: AbstractCodeFixAgent,
    source_code: str,
    scan_results: CodeScannerResult,
    rca_results_list: list[RCAResults],
) -> list[CodeFixQuery]:
    """One started query task per RCA result that yields at least one region, in the list's order.

    It creates the tasks on the running event loop, so it is called from within a coroutine.
    """
    queries: list[tuple[int, CodeFixQuery]] = []
    try:
        _start_code_fix_queries(
            agent=agent, source_code=source_code, scan_results=scan_results, rca_results_list=rca_results_list,
            into=queries,
        )
    except BaseException:
        for _, task in queries:
            task.cancel()
        raise
    return [task for _, task in queries]


def _start_code_fix_queries(
    agent: AbstractCodeFixAgent,
    source_code: str,
    scan_results: CodeScannerResult,
    rca_results_list: list[RCAResults],
    into: list[tuple[int, CodeFixQuery]],
    without_region: list[State] | None = None,
    sources: StatementSources | None = None,
    left_out: dict[int, str] | None = None,
) -> None:
    """Append (position in `rca_results_list`, started task) to `into`, so a caller can stop them on error;
    the root-cause states left out for lack of a statement go to `without_region`, those whose file is not
    read or no longer holds their statement to `left_out` (object id -> why)."""
    if sources is None:
        sources = StatementSources(source_code, scan_results)
    prompt = PydanticPrompt(imports=scan_results.imports)
    for position, rca_results in enumerate(rca_results_list):
        code_fix_regions: dict[int, CodeFixRegion] = {}
        region_sources: dict[int, str] = {}
        test_result_metadata: dict[int, dict[str, object]] = {}
        dataset_metadata: dict[int, dict[str, Any]] = {}
        for rca_test_context, rca_test_results, terminal_features_set in rca_results.get_terminal_node_context():
            datastate_id = rca_test_context.dataset.object_id
            if datastate_id is None:
                continue
            dataset_state = scan_results.get_state_by_object_id(datastate_id)
            if not isinstance(dataset_state, AbstractDataState) or dataset_state.node is None:
                if without_region is not None and dataset_state is not None:
                    without_region.append(dataset_state)
                continue
            try:
                # Nothing of a file that is not read (outside the workspace) reaches the vendor.
                file, text, _region = sources.region_of(dataset_state)
            except StatementFileError as refusal:
                if left_out is not None:
                    left_out[datastate_id] = str(refusal)
                continue
            region, test_summary, metadata = _extract_code_fix_regions_and_metadata(
                dataset_state=dataset_state,
                terminal_features_set=terminal_features_set,
                rca_test_results=rca_test_results,
            )
            code_fix_regions[datastate_id] = region
            if file is not None:
                region_sources[datastate_id] = text
            test_result_metadata[datastate_id] = test_summary
            dataset_metadata[datastate_id] = metadata
        if not code_fix_regions:
            continue
        code_context = FullCodeContext(
            original_code=source_code,
            code_fix_regions=code_fix_regions,
            code_scan_results=scan_results,
            test_result_metadata=test_result_metadata,
            dataset_metadata=dataset_metadata,
            region_sources=region_sources,
        )
        into.append((position, asyncio.create_task(agent.query_async(prompt=prompt, code_context=code_context))))


def _extract_code_fix_regions_and_metadata(
    dataset_state: AbstractDataState,
    terminal_features_set: set[str],
    rca_test_results: EntityTestResult,
) -> tuple[CodeFixRegion, dict[str, object], dict[str, Any]]:
    """The state's region, the test's result summary for the terminal features, and the state's metadata."""
    if dataset_state.node is None:
        raise ValueError(f"Unable to find node for {_names_text(dataset_state.names)}.")
    code_fix_region = _get_codefix_region_for_state(dataset_state)
    test_result_metadata = rca_test_results.get_test_results_summary(terminal_features_set=terminal_features_set)
    dataset_metadata = dataset_state.metadata_json()
    return code_fix_region, test_result_metadata, dataset_metadata


def _get_codefix_region_for_state(dataset_state: State) -> CodeFixRegion:
    """The region of the whole statement that produced the state, as it stands in the scanned text.

    A statement over several lines (a method chain, a backslash continuation) is replaced from its first
    line, and a tuple assignment as a whole: a fix of one part of it would leave the rest dangling.
    """
    node = dataset_state.node
    if node is None:
        raise ValueError(f"Unable to get CodeFixRegion for {_names_text(dataset_state.names)}")
    return statement_region(node)


class ReconciliationResult(dict[int, ReconciledSingleCodeFix]):
    """The one fix of each dataset by object id, and in `failures` why each dataset whose fixes could not
    be merged has none (object id -> the reason, a text)."""

    def __init__(self) -> None:
        super().__init__()
        self.failures: dict[int, str] = {}

    def fail(self, object_id: int, reason: str) -> None:
        logger.error("Reconciliation failed for dataset %s: %s", object_id, reason)
        self.failures[object_id] = reason


NOT_IN_SCAN = "its statement is not in the scan"


def failure_reason(error: BaseException) -> str:
    """What went wrong, in one line as the user reads it: the HTTP status a vendor answered with (and its
    message), an error's own message where it has one, else its text or its type's name."""
    status = getattr(error, "status_code", None)
    if isinstance(status, int):
        body = getattr(error, "body", None)
        said = body.get("message") if isinstance(body, dict) else None
        model = getattr(error, "model_name", None) or "the model"
        return f"the service of {model} answered with HTTP status {status}" + (f": {said}" if said else "")
    message = getattr(error, "message", None)
    text = message if isinstance(message, str) and message else str(error)
    return text.splitlines()[0] if text.strip() else type(error).__name__


async def run_agent_code_fix_reconciliations(
    scan_results: CodeScannerResult,
    source_code: str,
    code_fixes_by_state: Mapping[int, list[SingleCodeFix]],
    agent: AbstractCodeFixReconciliationAgent | None = None,
    sources: StatementSources | None = None,
) -> ReconciliationResult:
    """One fix per dataset: a single fix passes through, several are merged by the agent, all at once.

    A dataset whose fixes could not be merged gets no entry, and its reason in the result's `failures`
    (also logged): the merge failed (the vendor's error, an answer that is no fix), the merged fix names
    another dataset than the one asked for (it would land in another statement), or the dataset's
    statement is not in the scan, or its file is not read or no longer holds it (`sources`, as the code fix
    takes them): the merge is checked in the text of the file the dataset's statement is in.
    """
    if sources is None:
        sources = StatementSources(source_code, scan_results)
    if agent is None:
        agent = PydanticCodeReconciliationAgentProvider.get_instance()
    if agent is None:
        raise ValueError("Unable to create reconciliation agent and none and been provided.")

    reconciliations: list[tuple[int, asyncio.Task[AgentRunResult[ReconciledSingleCodeFix]]]] = []
    reconciled_fixes = ReconciliationResult()
    try:
        for state_id, fixes in code_fixes_by_state.items():
            if len(fixes) > 1:
                dataset_state = scan_results.get_state_by_object_id(state_id)
                if dataset_state is None or dataset_state.node is None:
                    reconciled_fixes.fail(state_id, NOT_IN_SCAN)
                    continue
                try:
                    _file, text, region = sources.region_of(dataset_state)
                except StatementFileError as refusal:
                    reconciled_fixes.fail(state_id, str(refusal))
                    continue
                reconciliation_context = CodeReconciliationContext(
                    original_code=text,
                    code_fix_region=region,
                    single_code_fixes=fixes,
                    dataset_metadata=dataset_state.metadata_json(),
                    code_scan_results=scan_results,
                )
                task = asyncio.create_task(agent.run(code_context=reconciliation_context))
                reconciliations.append((state_id, task))
            elif len(fixes) == 1:
                (fix,) = fixes
                reconciled_fixes[state_id] = ReconciledSingleCodeFix(
                    object_id=state_id,
                    code_fix=fix.code_fix,
                    code_fix_description=fix.code_fix_description,
                    reconciliation_description="None needed for single fix",
                )
            else:
                dataset_state = scan_results.get_state_by_object_id(state_id)
                if dataset_state is not None:
                    raise ValueError(f"No code fixes found for {_names_text(dataset_state.names)}")
                raise ValueError(f"Unknown dataset with id {state_id}.")
    except BaseException:
        await _cancel_and_wait(task for _, task in reconciliations)
        raise

    if reconciliations:
        responses = await asyncio.gather(*(task for _, task in reconciliations), return_exceptions=True)
        for (state_id, _task), response in zip(reconciliations, responses):
            if isinstance(response, BaseException):
                reconciled_fixes.fail(state_id, failure_reason(response))
            elif response.output.object_id != state_id:
                reconciled_fixes.fail(state_id, f"the merged fix names dataset {response.output.object_id}, "
                                                "not this one: it would replace another statement")
            else:
                reconciled_fixes[state_id] = response.output
    return reconciled_fixes


def fixed_files(
    sources: StatementSources,
    scan_results: CodeScannerResult,
    reconciled_code_fixes: Mapping[int, ReconciledSingleCodeFix],
) -> dict[str | None, tuple[str, str]]:
    """For each file a fix is for (None: the script), its text before and after its fixes, spliced at once.

    A fix goes only into the text of the file its dataset's statement is in, at the statement's region,
    which must still hold that statement (`StatementSources.region_of`, which raises otherwise). The
    script comes first, then the other files in sorted order.
    """
    regions: dict[str | None, dict[int, CodeFixRegion]] = {}
    texts: dict[str | None, str] = {}
    fixes: dict[str | None, dict[int, str]] = {}
    for object_id, fix in reconciled_code_fixes.items():
        dataset_state = scan_results.get_state_by_object_id(object_id)
        file: str | None = None
        if dataset_state is not None:
            file, text, region = sources.region_of(dataset_state)
            texts[file] = text
            regions.setdefault(file, {})[object_id] = region
        # A fix without a dataset's statement goes to the script, whose splice refuses it.
        texts.setdefault(file, sources.text_of(file))
        regions.setdefault(file, {})
        fixes.setdefault(file, {})[object_id] = fix.code_fix
    order = sorted(fixes, key=lambda name: (name is not None, name or ""))
    return {file: (texts[file], apply_multiline_code_fix(full_original_code=texts[file], code_fixes=fixes[file],
                                                         code_fix_regions=regions[file]))
            for file in order}


def apply_reconciled_fixes(
    src_code: str,
    scan_results: CodeScannerResult,
    reconciled_code_fixes: Mapping[int, ReconciledSingleCodeFix],
) -> str:
    """`src_code` with every reconciled fix in its dataset's region, all spliced at once.

    Every fix must be for a statement of this script: one for a statement of another file (a helper
    module the script imports) is refused (`StatementFileError`), never spliced at that file's lines here.
    """
    sources = StatementSources(src_code, scan_results)
    return fixed_files(sources, scan_results, reconciled_code_fixes).get(None, (src_code, src_code))[1]
