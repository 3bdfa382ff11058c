"""The RCA decisions' correlation reading and the lineage RCA walk.

1. `DetailedComparisonLogic.evaluate_corr` on a 1000 x 1000 correlation difference (10% NaN): the
   upper triangle read at once against the cell-by-cell label loop (the reference); the two lists must
   be equal.
2. The lineage RCA runner with the self-loop configuration of "z_score" (failure edge to itself, up the
   lineage, filtered by the failing features) on a ladder lineage of 10 levels: every state has the two
   states of the level above as parents, and the top two share one grandparent, so 2^10 paths lead from
   the bottom to the top. The walk as first written (no visited pairs: every path is walked) against
   the walk that runs each (node, context) pair once: test runs and time.

Run from the repository root: ``.venv/bin/python benchmarks/bench_rca.py``. Prints; never fails on a
time.
"""

from __future__ import annotations

import time

import numpy as np
import pandas as pd
from harness import best_time

from vexo_lanthor.engine.entities.rca_config import RCAConfig, VexoDataset, VexoTestContext
from vexo_lanthor.engine.entities.rca_config.rca_config import TERMINAL_NODE
from vexo_lanthor.engine.entities.results import RCAResults
from vexo_lanthor.engine.entities.scanner import DataframeState
from vexo_lanthor.engine.implementations.rca import VexoLineageRCARunner, vexo_rca_runner
from vexo_lanthor.engine.implementations.rca.rca_runner_helpers import get_candidate_transitions
from vexo_lanthor.engine.implementations.runners import VexoV1ContextAwareRunner
from vexo_lanthor.engine.rca import RCAConfigTestPool
from vexo_lanthor.engine.rca.data_diff.detailed_comparison_logic import (
    DetailedComparisonLogic,
    _upper_triangle_by_labels,
)
from vexo_lanthor.engine.test_pool import ConfigTestPool

CORR_SIZE = 1000
CORR_THRESHOLD = 0.2
LEVELS = 10


def correlation_difference(size: int) -> pd.DataFrame:
    rng = np.random.default_rng(0)
    values = rng.uniform(-0.3, 0.3, (size, size))
    values[rng.random((size, size)) < 0.1] = np.nan
    labels = [f"f{k}" for k in range(size)]
    return pd.DataFrame(values, index=labels, columns=labels)


def bench_evaluate_corr() -> None:
    table = correlation_difference(CORR_SIZE)
    logic = DetailedComparisonLogic({})
    reference = _upper_triangle_by_labels(table, CORR_THRESHOLD)
    triggered, details = logic.evaluate_corr(table, CORR_THRESHOLD)
    assert triggered and details == reference, "the two readings differ"
    t_ref = best_time(lambda: _upper_triangle_by_labels(table, CORR_THRESHOLD), repeat=1)
    t_fast = best_time(lambda: logic.evaluate_corr(table, CORR_THRESHOLD))
    print(f"\nevaluate_corr on {CORR_SIZE} x {CORR_SIZE} ({len(details):,} pairs above {CORR_THRESHOLD}): "
          f"label loop {t_ref:.3f} s, upper triangle at once {t_fast:.4f} s, ratio {t_ref / t_fast:.0f}x")


class Scan:
    """The look-up the test runner's built-in road needs."""

    def __init__(self, states: list[DataframeState]) -> None:
        self.by_id = {state.object_id: state for state in states}

    def get_dataframe_state_by_object_id(self, object_id: int) -> DataframeState | None:
        return self.by_id.get(object_id)


def ladder() -> tuple[DataframeState, list[DataframeState]]:
    """The bottom state and all states; each holds an outlier in column "a"."""
    line = iter(range(1, 10**6))

    def state(name: str) -> DataframeState:
        frame = pd.DataFrame({"a": [0.0] * 20 + [100.0], "b": np.arange(21.0)})
        return DataframeState(line_no=next(line), value=frame, names={name})

    root = state("root")
    above = [state(f"L{LEVELS}"), state(f"R{LEVELS}")]
    for made in above:
        made.parent.add(root)
    states = [root, *above]
    for level in range(LEVELS - 1, 0, -1):
        pair = [state(f"L{level}"), state(f"R{level}")]
        for made in pair:
            made.parent.update(above)
        states.extend(pair)
        above = pair
    bottom = state("bottom")
    bottom.parent.update(above)
    states.append(bottom)
    return bottom, states


def walk_every_path(rca_config: RCAConfig, test_context: VexoTestContext, scan: Scan) -> RCAResults:
    """The walk as first written: no visited pairs, every candidate pushed and linked."""
    runner = VexoV1ContextAwareRunner(code_scan_results=scan)
    lookup = {test.alias: test for test in ConfigTestPool().list_all_configs}
    graph = rca_config.rca_networkx_graph
    stack = [(rca_config.rca.default_entrypoint, test_context)]
    results = {}
    while stack:
        node, context = stack.pop()
        flags, features = [], set()
        for name in rca_config.tests.nodes[node]:
            result, found, blamed = vexo_rca_runner.run_test_with_context(
                test_name=name, test_config=lookup[name], rca_config=rca_config, current_context=context,
                current_node=node, test_runner=runner, logger=vexo_rca_runner.logger, logs_storage=None)
            features |= blamed
            flags.append(found)
            results[(node, context)] = result
        candidates = get_candidate_transitions(rca_graph=graph, node=node, context=context,
                                               issue_features=features, node_issues_stack=flags)
        stack.extend(candidate for candidate in candidates if candidate[0] != TERMINAL_NODE)
        for target, candidate in candidates:
            if target != TERMINAL_NODE and candidate != context:
                context.parent_contexts.add(candidate)
    return RCAResults(results=results)


def bench_walk() -> None:
    config = RCAConfigTestPool()["z_score"].rca_config
    counted = []
    real = vexo_rca_runner.run_test_with_context

    def counting(**kwargs):
        counted.append(kwargs["current_context"].dataset.name)
        return real(**kwargs)

    vexo_rca_runner.run_test_with_context = counting
    try:
        print(f"\nLineage RCA of z_score on a {LEVELS}-level ladder ({2**LEVELS:,} paths bottom to top):")
        print(f"{'walk':<26} {'test runs':>10} {'pairs':>7} {'seconds':>9}")
        rows = []
        for label, walk in (("every path (as written)", walk_every_path), ("each pair once", None)):
            bottom, states = ladder()
            context = VexoTestContext(dataset=VexoDataset.from_scanned_state(bottom))
            counted.clear()
            start = time.perf_counter()
            if walk is None:
                results = VexoLineageRCARunner.run(rca_config=config, test_context=context,
                                                   code_scanner_result=Scan(states))
            else:
                results = walk(config, context, Scan(states))
            elapsed = time.perf_counter() - start
            rows.append((len(counted), elapsed))
            print(f"{label:<26} {len(counted):>10,} {len(results.results):>7} {elapsed:>9.3f}")
        print(f"ratio: {rows[0][0] / rows[1][0]:.0f}x fewer test runs, {rows[0][1] / rows[1][1]:.0f}x less time")
    finally:
        vexo_rca_runner.run_test_with_context = real


if __name__ == "__main__":
    bench_evaluate_corr()
    bench_walk()
