"""`VexoLineageRCARunner`: walks an RCA configuration's graph from its entry point over a scan's states,
running each node's tests in its context and moving the context up the data lineage where an edge asks.

Every (node, context) pair is run once. Contexts are kept one object per identity (the five datasets
and model, and the entry point): a context reached again along another path is the first one made,
which links it to every child it was reached from, and a link that would close a cycle of parent
contexts is not made. The walk therefore ends on any lineage, cycles included, and a diamond lineage
runs its shared ancestor once.
"""

from __future__ import annotations

import copy
import logging
from typing import TYPE_CHECKING, Any, Optional

from vexo_lanthor.engine.entities.rca_config.rca_config import TERMINAL_NODE
from vexo_lanthor.engine.entities.results import RCAResults
from vexo_lanthor.engine.implementations.rca.rca_runner_helpers import (
    get_candidate_transitions,
    update_config_with_context,
)
from vexo_lanthor.engine.implementations.runners import VexoV1ContextAwareRunner
from vexo_lanthor.engine.test_pool import ConfigTestPool
from vexo_lanthor.engine.utils._ordering import plain, set_text

if TYPE_CHECKING:
    from vexo_lanthor.engine.entities.rca_config import RCAConfig, VexoTestContext
    from vexo_lanthor.engine.entities.results import EntityTestResult
    from vexo_lanthor.engine.entities.test_config import EntityTest
    from vexo_lanthor.engine.interfaces.db import StorageTestLogs
    from vexo_lanthor.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult

logger = logging.getLogger(__name__)

# The fields that make a context's identity in the walk; `parent_contexts`, `child_context` and
# `base_features` are not part of it.
IDENTITY_FIELDS = (
    "dataset",
    "dataset_labels",
    "comparison_dataset",
    "comparison_dataset_labels",
    "model",
    "entrypoint",
)


class UnknownRCAEntryPointError(Exception):
    def __init__(self, entrypoint: str) -> None:
        super().__init__(f'The entry point "{entrypoint}" provided in the contextis not present in the RCA graph.')


class InvalidRCAContextError(Exception):
    def __init__(self, current_node: str) -> None:
        super().__init__(f"No valid context for node {current_node}.")


class UnknownTestError(Exception):
    def __init__(self, test_name: str) -> None:
        super().__init__(f"Unable to find test '{test_name}'")


def run_test_with_context(
    test_name: str,
    test_config: EntityTest,
    rca_config: RCAConfig,
    current_context: VexoTestContext,
    current_node: str,
    test_runner: VexoV1ContextAwareRunner,
    logger: logging.Logger,
    logs_storage: Optional[StorageTestLogs],
) -> tuple[EntityTestResult, bool, set[Any]]:
    """Run one test of a node in a context: (result, whether it found issues, the features blamed).

    The node's parameters for the test replace the same-named ones bound from the context. Issues that
    name no feature blame the context's base features.
    """
    features: set[Any] = set()
    config = update_config_with_context(test_config=test_config, current_context=current_context)
    node_parameters = rca_config.tests.config[current_node].get(test_name, {})
    config.parameters.update(copy.deepcopy(node_parameters))
    logger.debug("Test Parameters = %s", config.parameters)
    dataset_names = set_text(current_context.dataset.state.names)
    logger.info(
        'Running test at test node "%s" for features %s for dataset "%s"',
        current_node,
        set_text(current_context.base_features),
        dataset_names,
    )
    result = test_runner.run(test_config=config, logs_storage=logs_storage)
    logger.debug('\tCompleted test "%s"', test_name)
    if result.result is None:
        return result, False, features
    issues = result.result[1]
    if len(issues) == 0:
        logger.info('Found no issues at test node "%s"', current_node)
        return result, False, features
    # Only None is skipped: a NaN feature name is kept, as the issues table gives it.
    features = {plain(feature) for feature in issues["feature"] if feature is not None}
    if not features:
        features = set(current_context.base_features)
    logger.info(
        'Found %i issues at test node "%s" for features %s for dataset "%s"',
        len(issues),
        current_node,
        set_text(features),
        dataset_names,
    )
    return result, True, features


def _identity(context: VexoTestContext) -> tuple[Any, ...]:
    return tuple(getattr(context, field) for field in IDENTITY_FIELDS)


def _reaches(start: VexoTestContext, target: VexoTestContext) -> bool:
    """Whether `target` is `start` or lies above it along parent contexts (compared by object)."""
    stack, seen = [start], set()
    while stack:
        current = stack.pop()
        if current is target:
            return True
        if id(current) in seen:
            continue
        seen.add(id(current))
        stack.extend(current.parent_contexts)
    return False


def _candidates_text(candidates: list[tuple[str, VexoTestContext]]) -> str:
    return "[" + ", ".join(f"({node!r}, {context})" for node, context in candidates) + "]"


class VexoLineageRCARunner:
    @staticmethod
    def run(
        rca_config: RCAConfig,
        test_context: VexoTestContext,
        code_scanner_result: AbstractCodeScannerResult,
        logs_storage: Optional[StorageTestLogs] = None,
    ) -> RCAResults:
        """Walk the RCA graph depth first from the context's entry point (else the configuration's default)
        and answer every visited (node, context) pair with its last test's result.

        The caller's `test_context`, and every context visited, gain the contexts the walk moved to
        from them as `parent_contexts`.
        """
        logger.setLevel(logging.INFO)
        # A state whose object changed after its line, unseen, is marked before the walk reads any.
        check = getattr(code_scanner_result, "check_line_digests", None)
        if check is not None:
            check()
        test_runner = VexoV1ContextAwareRunner(code_scan_results=code_scanner_result)
        test_lookup: dict[str, EntityTest] = {}
        for test in ConfigTestPool().list_all_configs:
            test_lookup[test.alias] = copy.deepcopy(test)
        rca_graph = rca_config.rca_networkx_graph
        entrypoint = test_context.entrypoint
        if entrypoint is not None:
            if entrypoint not in rca_config.tests.nodes:
                raise UnknownRCAEntryPointError(entrypoint)
        else:
            entrypoint = rca_config.rca.default_entrypoint
        logger.debug("Started running RCA at entry point %s", entrypoint)

        # The one context object of each identity met so far, and the (node, identity) pairs already run.
        contexts: dict[tuple[Any, ...], VexoTestContext] = {_identity(test_context): test_context}
        visited: set[tuple[str, tuple[Any, ...]]] = set()
        node_and_context_stack: list[tuple[str, Optional[VexoTestContext]]] = [(entrypoint, test_context)]
        rca_test_results: dict[tuple[str, VexoTestContext], EntityTestResult] = {}
        while node_and_context_stack:
            node, context = node_and_context_stack.pop()
            if context is None:
                raise InvalidRCAContextError(node)
            pair = (node, _identity(context))
            if pair in visited:
                continue
            visited.add(pair)
            if logger.isEnabledFor(logging.DEBUG):
                logger.debug("Running tests at node %s with context %s", node, context)
            node_issues_stack: list[bool] = []
            node_issue_features: set[Any] = set()
            for test_name in rca_config.tests.nodes[node]:
                if logger.isEnabledFor(logging.DEBUG):
                    logger.debug('\tRunning test "%s" with context %s', test_name, context)
                if test_name not in test_lookup:
                    raise UnknownTestError(test_name)
                result, has_issues, features = run_test_with_context(
                    test_name=test_name,
                    test_config=test_lookup[test_name],
                    rca_config=rca_config,
                    current_context=context,
                    current_node=node,
                    test_runner=test_runner,
                    logger=logger,
                    logs_storage=logs_storage,
                )
                node_issue_features |= features
                node_issues_stack.append(has_issues)
                rca_test_results[(node, context)] = result
            candidate_transitions = get_candidate_transitions(
                rca_graph=rca_graph,
                node=node,
                context=context,
                issue_features=node_issue_features,
                node_issues_stack=node_issues_stack,
            )
            if logger.isEnabledFor(logging.DEBUG):
                if any(node_issues_stack):
                    logger.debug("Candidate test nodes/contexts indicated by test failure")
                else:
                    logger.debug("success = %s", _candidates_text(candidate_transitions))
            for target, candidate in candidate_transitions:
                if target == TERMINAL_NODE:
                    continue
                known = contexts.setdefault(_identity(candidate), candidate)
                if known is not context:
                    if _reaches(known, context):
                        # Linking would close a cycle of parent contexts: the lineage leads back here.
                        continue
                    context.parent_contexts.add(known)
                node_and_context_stack.append((target, known))
        return RCAResults(results=rca_test_results)
