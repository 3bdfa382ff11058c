"""Lineage graph drawing (DOT and JSON) and data-state metadata on large inputs.

Prints sizes, times and peak memory; never fails on a time.  Run from the
repository root: ``.venv/bin/python benchmarks/bench_lineage.py``.
"""

import time
import tracemalloc
import uuid

import numpy as np
import pandas as pd

from vexo_lanthor.engine.entities.scanner import DataframeState, FunctionMapping
from vexo_lanthor.engine.utils.lineage_utils import create_lineage_graph_from_nodes


def lineage_states(n_states: int, n_functions: int) -> set:
    """A chain of states spread over function clusters, each made by a call of the next function."""
    shared = pd.DataFrame()
    mappings = [FunctionMapping(function_name=f"step{f}") for f in range(n_functions)]
    states = []
    for i in range(n_states):
        f = i % n_functions
        state = DataframeState(
            state_id=uuid.UUID(int=i + 1),
            line_no=i,
            # Distinct objects so the set keeps every state.
            value=shared.copy(deep=False),
            state_name=f"df{i % 97}",
            func_stack=("main", f"step{f},{1000 + f}"),
        )
        if states:
            parent = states[-1]
            state.parent.add(parent)
            parent.children.add(state)
            state.parent_func_mapping = mappings[(f + 1) % n_functions]
        states.append(state)
    return set(states)


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def bench_lineage(n_states: int = 5_000, n_functions: int = 50) -> None:
    states = lineage_states(n_states, n_functions)
    print(f"\nlineage graph: {n_states:,} states in {n_functions} function clusters")
    for fmt in ("dot", "json"):
        seconds, text = timed(lambda: create_lineage_graph_from_nodes(states, fmt))
        print(f"  {fmt:>4}: {seconds:8.3f} s, {len(text):,} characters")


def bench_metadata(rows: int = 1_000_000, cols: int = 50) -> None:
    rng = np.random.default_rng(0)
    data = {f"num{c}": rng.normal(size=rows) for c in range(cols - 10)}
    data.update({f"cat{c}": rng.integers(0, 20, rows) for c in range(5)})
    data.update({f"txt{c}": rng.choice(np.array(["a", "b", "c"], dtype=object), rows) for c in range(4)})
    data["row_id"] = np.arange(rows)
    frame = pd.DataFrame(data)
    state = DataframeState(line_no=1, value=frame)
    print(f"\nmetadata_json: {rows:,} x {cols} frame ({frame.memory_usage(deep=True).sum() / 2**20:,.0f} MiB)")
    tracemalloc.start()
    seconds, summary = timed(state.metadata_json)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    print(f"  {seconds:8.3f} s, peak traced memory {peak / 2**20:,.0f} MiB, {len(summary['columns'])} columns")


if __name__ == "__main__":
    bench_lineage()
    bench_metadata()
