"""Code scanner cost: the capture benchmark's vectorised pandas script under `DebuggerCodeScanner`, and a row-level
`apply` script.

(b) The vectorised pandas script of ``bench_capture.py`` on 1e6 rows, plain and
    scanned; the scanned time runs from claiming the monitoring slot to the
    teardown (the second scan of one scanner, so the user-code answers are
    warm), and the script's parse is printed apart.  Target: at most 1.5x.
(c) A row-level ``apply`` with a user function, reported without a target:
    every row starts a user function, whose arguments and lines are captured.
(d) The script of (b) with its two column assignments recorded as changes in
    place (a copy of the table before each) beside the same scan with no copy
    allowed (the changes then leave no state), in back-to-back pairs.
(e) A script that hands its recorded table and arrays to calls (a split, a fit
    and a score of scikit-learn, which may write into what they are handed and
    so are copied and compared; numpy reductions and a ufunc without ``out``,
    which are not), plain and scanned, on both tracers.

Run from the repository root: ``.venv/bin/python benchmarks/bench_code_scanner.py``.
Prints times and ratios only; never fails on one.
"""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

# Points the per-user folders at a scratch folder before the package loads.
from bench_capture import (  # noqa: E402
    PANDAS_SCRIPT,
    ROWS,
    TimedScanner,
    plain_time,
    scanned_pandas,
    scanned_time,
)

from vexo_lanthor.engine.implementations.scanner.helpers.in_place import SnapshotBudget  # noqa: E402

PAIRS = 3

APPLY_ROWS = 100_000
APPLY_SCRIPT = f"""\
import numpy as np
import pandas as pd
def score(row):
    return row["a"] * 2 + row["b"]
rng = np.random.default_rng(0)
df = pd.DataFrame({{"a": rng.normal(size={APPLY_ROWS}), "b": rng.integers(0, 10, size={APPLY_ROWS})}})
df["s"] = df.apply(score, axis=1)
top = df[df["s"] > 1]
"""


CALLS_SCRIPT = f"""\
import numpy as np
import pandas as pd
from sklearn.linear_model import LinearRegression
from sklearn.model_selection import train_test_split
rng = np.random.default_rng(0)
X = pd.DataFrame({{"a": rng.normal(size={ROWS}), "b": rng.normal(size={ROWS}), "c": rng.normal(size={ROWS})}})
y = X["a"] * 2 + rng.normal(size={ROWS})
X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=0)
model = LinearRegression().fit(X_train, y_train)
r2 = model.score(X_test, y_test)
logged = np.log1p(np.abs(X_test["a"]))
top = np.percentile(X_test["c"], 99) + np.mean(X_train.to_numpy())
"""


def profiled_time(scanner, script: str, runs: int) -> float:
    """The best of ``runs`` scans of ``script`` by the profile hook, with ``scanner``'s library folders."""
    import time

    from vexo_lanthor.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation

    best = float("inf")
    for _run in range(runs):
        profiler = ProfilerScannerImplementation(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP,
                                                 user_code_cache=dict(scanner.user_code_cache))
        start = time.perf_counter()
        profiler.scan(script, scan_globals={"__name__": "__main__"})
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    timed = TimedScanner()
    scanned_pandas(timed, f"(b) pandas script on {ROWS:,} rows under DebuggerCodeScanner")
    plain = plain_time(APPLY_SCRIPT, 1)
    scanned, parse, states = scanned_time(timed, APPLY_SCRIPT, 1)
    print(f"(c) row-level apply on {APPLY_ROWS:,} rows: plain {plain:.3f} s, scanned {scanned:.3f} s, "
          f"ratio {scanned / plain:.2f} (no target); parse {parse:.3f} s apart; {states} states kept")
    tracer = timed.scanner.tracer_scanner
    for pair in range(1, PAIRS + 1):
        tracer.snapshots = SnapshotBudget(0)
        without, _parse, without_states = scanned_time(timed, PANDAS_SCRIPT, 3)
        tracer.snapshots = SnapshotBudget()
        with_copies, _parse, with_states = scanned_time(timed, PANDAS_SCRIPT, 3)
        print(f"(d) pair {pair}: changes in place recorded {with_copies:.3f} s ({with_states} states), not "
              f"recorded {without:.3f} s ({without_states} states), ratio {with_copies / without:.2f}")
    plain = plain_time(CALLS_SCRIPT, 3)
    scanned, _parse, states = scanned_time(timed, CALLS_SCRIPT, 3)
    profiled = profiled_time(timed.scanner, CALLS_SCRIPT, 3)
    print(f"(e) calls handed a table of {ROWS:,} rows: plain {plain:.3f} s, monitoring {scanned:.3f} s "
          f"(ratio {scanned / plain:.2f}, {states} states), profile hook {profiled:.3f} s "
          f"(ratio {profiled / plain:.2f})")


if __name__ == "__main__":
    main()
