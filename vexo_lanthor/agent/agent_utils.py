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
from collections.abc import Iterable, Mapping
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
from vexo_lanthor.engine.utils.code_utils import CodeFixRegion, apply_multiline_code_fix, statement_region

logger = logging.getLogger(__name__)

CodeFixQuery = asyncio.Task[AgentRunResult[CodeFixOutput]]

NO_REGION_MESSAGE = "No code to fix: the root causes found lie in no statement of the script."


def no_region_message(states: Iterable[Any]) -> str:
    """`NO_REGION_MESSAGE`, naming the root-cause values that have no statement of their own."""
    named = sorted({_names_text(state.names) for state in states if isinstance(state, State) and state.names})
    if not named:
        return NO_REGION_MESSAGE
    return f"{NO_REGION_MESSAGE} Values without a statement of their own: {', '.join(named)}."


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


async def run_agent_code_fix(
    scan_results: CodeScannerResult,
    source_code: str,
    issues: Mapping[EntityTestResult, tuple[State, RCAResults]],
    agent: AbstractCodeFixAgent | None = None,
) -> dict[int, list[SingleCodeFixWithOrigin]]:
    """Ask the agent, once per failed test with a locatable region and all at once, for fixes by dataset.

    A failed query is logged and skipped; when every query fails, the first one's error is raised.
    Failed tests whose root causes lie in no statement of the script (data made inside a library, with
    no statement of its own) leave nothing to ask: that is an error, not an empty answer.
    Repeated fixes of one dataset (the same text) are kept once, the later one at the earlier's place.
    """
    if agent is None:
        agent = PydanticCodeFixAgentProvider.get_instance()
    if agent is None:
        raise ValueError("Unable to get agent instance and none has been provided.")

    fixes_for_states: defaultdict[int, list[SingleCodeFixWithOrigin]] = defaultdict(list)
    entries = [(test_result, state, rca_results) for test_result, (state, rca_results) in issues.items()]
    queries: list[tuple[int, CodeFixQuery]] = []
    without_region: list[State] = []
    try:
        _start_code_fix_queries(
            agent=agent,
            source_code=source_code,
            scan_results=scan_results,
            rca_results_list=[rca_results for _, _, rca_results in entries],
            into=queries,
            without_region=without_region,
        )
    except BaseException:
        await _cancel_and_wait(task for _, task in queries)
        raise
    if not queries:
        if entries:
            raise ValueError(no_region_message(without_region))
        return {}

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

    fixes_for_states_without_duplicate_fixes: dict[int, list[SingleCodeFixWithOrigin]] = {}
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
) -> None:
    """Append (position in `rca_results_list`, started task) to `into`, so a caller can stop them on error;
    the root-cause states left out for lack of a statement go to `without_region`."""
    prompt = PydanticPrompt(imports=scan_results.imports)
    for position, rca_results in enumerate(rca_results_list):
        code_fix_regions: dict[int, CodeFixRegion] = {}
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
            region, test_summary, metadata = _extract_code_fix_regions_and_metadata(
                dataset_state=dataset_state,
                terminal_features_set=terminal_features_set,
                rca_test_results=rca_test_results,
            )
            code_fix_regions[datastate_id] = region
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
) -> ReconciliationResult:
    """One fix per dataset: a single fix passes through, several are merged by the agent, all at once.

    A dataset whose fixes could not be merged gets no entry, and its reason in the result's `failures`
    (also logged): the merge failed (the vendor's error, an answer that is no fix), the merged fix names
    another dataset than the one asked for (it would land in another statement), or the dataset's
    statement is not in the scan.
    """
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
                reconciliation_context = CodeReconciliationContext(
                    original_code=source_code,
                    code_fix_region=_get_codefix_region_for_state(dataset_state),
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


def apply_reconciled_fixes(
    src_code: str,
    scan_results: CodeScannerResult,
    reconciled_code_fixes: Mapping[int, ReconciledSingleCodeFix],
) -> str:
    """`src_code` with every reconciled fix in its dataset's region, all spliced at once."""
    code_fix_regions: dict[int, CodeFixRegion] = {}
    for object_id in reconciled_code_fixes:
        dataset_state = scan_results.get_state_by_object_id(object_id)
        if dataset_state is not None:
            code_fix_regions[object_id] = _get_codefix_region_for_state(dataset_state)
    code_fixes = {object_id: fix.code_fix for object_id, fix in reconciled_code_fixes.items()}
    return apply_multiline_code_fix(
        full_original_code=src_code, code_fixes=code_fixes, code_fix_regions=code_fix_regions
    )
