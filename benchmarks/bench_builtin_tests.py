"""The two built-in tests on large tables, against bare references.

`ZScore` on 1e6 x 20 float columns against plain numpy (mean, ddof-1 std, |z| > t); `PandasLogicTest`
on 1e6 rows with 1e3, 1e4 and 1e5 failing rows (time and peak memory), per failing row against one
``repr`` of its row Series.  Prints; never fails on a time.  Run from the repository root:
``.venv/bin/python benchmarks/bench_builtin_tests.py``.
"""

import logging
import time
import tracemalloc

import numpy as np
import pandas as pd
from harness import best_time

from vexo_lanthor.engine.entities.scanner import DataframeState
from vexo_lanthor.engine.implementations.vexo_tests.python.data_patterns_logic import PandasLogicTest
from vexo_lanthor.engine.implementations.vexo_tests.python.univariate import ZScore


def numpy_zscore(columns: list[np.ndarray], threshold: float = 3.0) -> list[np.ndarray]:
    outliers = []
    for values in columns:
        z = (values - values.mean()) / values.std(ddof=1)
        outliers.append(values[np.abs(z) > threshold])
    return outliers


def bench_zscore(rows: int = 1_000_000, cols: int = 20) -> None:
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({f"c{k}": rng.standard_normal(rows) for k in range(cols)})
    state = DataframeState(line_no=1, value=frame)
    columns = [frame[c].to_numpy() for c in frame.columns]
    test = ZScore()
    t_numpy = best_time(lambda: numpy_zscore(columns), repeat=3)
    t_zscore = best_time(lambda: test(dataset=state), repeat=3)
    # The state's table view is a copy of the user's frame; time it apart from the test itself.
    t_view = best_time(lambda: state.dataframe, repeat=3)
    print(f"\nZScore on {rows:,} x {cols} float columns")
    print(f"  numpy reference {t_numpy:8.3f} s")
    print(f"  ZScore          {t_zscore:8.3f} s   ratio {t_zscore / t_numpy:5.2f}x "
          f"({(t_zscore - t_view) / t_numpy:5.2f}x without the {t_view:.3f} s table copy)")


def bench_logic(rows: int = 1_000_000) -> None:
    logging.getLogger("vexo_lanthor").setLevel(logging.WARNING)
    rng = np.random.default_rng(1)
    test = PandasLogicTest()
    print(f"\nPandasLogicTest on {rows:,} rows (rule 'a >= 0 and b < 2')")
    print(f"{'failing':>10} {'time s':>9} {'peak MiB':>9} {'per row us':>11} {'repr us':>9} {'ratio':>7}")
    for failing in (1_000, 10_000, 100_000):
        a = rng.random(rows)
        a[rng.choice(rows, failing, replace=False)] = -1.0
        frame = pd.DataFrame({"a": a, "b": rng.integers(0, 2, rows), "c": rng.choice(["x", "y"], rows)})
        state = DataframeState(line_no=1, value=frame)
        tracemalloc.start()
        start = time.perf_counter()
        _, issues, _ = test(dataset=state, rule_logic="a >= 0 and b < 2")
        elapsed = time.perf_counter() - start
        _, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        assert len(issues) == failing
        # Untraced run for the per-row figure (tracemalloc slows allocation-heavy code).
        start = time.perf_counter()
        test(dataset=state, rule_logic="a >= 0 and b < 2")
        per_row = (time.perf_counter() - start) / failing
        sample = frame.iloc[:200]
        start = time.perf_counter()
        for _, row in sample.iterrows():
            repr(row)
        per_repr = (time.perf_counter() - start) / len(sample)
        print(f"{failing:>10,} {elapsed:>9.3f} {peak / 2**20:>9.1f} {per_row * 1e6:>11.1f} "
              f"{per_repr * 1e6:>9.1f} {per_row / per_repr:>6.2f}x")


if __name__ == "__main__":
    bench_zscore()
    bench_logic()
