"""Batch runs over one scan: the recommended tests of every candidate state, then the root-cause analysis of
every failed test that has a root-cause configuration. The chat's pipeline test-and-fix run calls both."""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING

from vexo_lanthor.engine.daemons.utils import batch_test_tools, first_recommendations

if TYPE_CHECKING:
    from vexo_lanthor.engine.entities.results import EntityTestResult, RCAResults
    from vexo_lanthor.engine.entities.scanner import State
    from vexo_lanthor.engine.implementations.runners import VexoV1ContextAwareRunner
    from vexo_lanthor.engine.implementations.test_recommenders import RecommenderRepository
    from vexo_lanthor.engine.interfaces.rca import AbstractRCARecommender
    from vexo_lanthor.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult
    from vexo_lanthor.engine.telemetry.base_telemetry import BaseTelemetry

logger = logging.getLogger(__name__)


def run_tests(
    scan_results: AbstractCodeScannerResult,
    test_recommender_repository: RecommenderRepository | None = None,
    test_runner: VexoV1ContextAwareRunner | None = None,
    rca_repo: AbstractRCARecommender | None = None,
    max_tests: int = 15,
    telemetry: BaseTelemetry | None = None,
) -> dict[State, list[EntityTestResult]]:
    """Run the first `max_tests` recommendations of each state the pipeline run tests; results by state.

    No test-log row is written. A test that fails to run is logged with its error and left out; a state
    none of whose tests ran is absent.
    """
    repository, runner = batch_test_tools(scan_results, test_recommender_repository, test_runner, rca_repo, telemetry)
    results: dict[State, list[EntityTestResult]] = {}
    for state in scan_results.debug_candidate_test_states:
        for test in first_recommendations(repository, state, max_tests, scan_results):
            try:
                results.setdefault(state, []).append(runner.run(test))
            except Exception as error:
                logger.warning("Unhandled exception while running %s on variable with names %s: %s",
                               test.name, sorted(state.names), error)
    return {state: found for state, found in results.items() if found}


def run_rca_on_test_results(
    test_results_dict: dict[State, list[EntityTestResult]],
    scan_results: AbstractCodeScannerResult,
) -> dict[State, tuple[EntityTestResult, RCAResults]]:
    """Analyse the root causes of every failed test with a root-cause configuration; one pair per state.

    A later qualifying result of a state replaces the earlier pair (both analyses run). The map is ordered by
    the states' line numbers, ties in input order.
    """
    from vexo_lanthor.engine.entities.rca_config import VexoTestContext
    from vexo_lanthor.engine.implementations.rca import VexoLineageRCARunner

    issues: dict[State, tuple[EntityTestResult, RCAResults]] = {}
    for state, results in test_results_dict.items():
        for result in results:
            if result.rca_config is None or result.number_of_issues() <= 0 or result.test is None:
                continue
            context = VexoTestContext.from_test(test_config=result.test, scan_results=scan_results)
            rca = VexoLineageRCARunner.run(rca_config=result.rca_config, test_context=context,
                                           code_scanner_result=scan_results)
            issues[state] = (result, rca)
    return dict(sorted(issues.items(), key=lambda item: item[0].line_no))
