"""Code scanner cost: the capture benchmark's vectorised pandas script under `DebuggerCodeScanner`, and a row-level
`apply` script.

(b) The vectorised pandas script of ``bench_capture.py`` on 1e6 rows, plain and
    scanned; the scanned time runs from claiming the monitoring slot to the
    teardown (the second scan of one scanner, so the user-code answers are
    warm), and the script's parse is printed apart.  Target: at most 1.5x.
(c) A row-level ``apply`` with a user function, reported without a target:
    every row starts a user function, whose arguments and lines are captured.

Run from the repository root: ``.venv/bin/python benchmarks/bench_code_scanner.py``.
Prints times and ratios only; never fails on one.
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

# Points the per-user folders at a scratch folder before the package loads.
from bench_capture import PANDAS_SCRIPT, ROWS  # noqa: E402

from vexo_lanthor.engine.implementations.scanner import DebuggerCodeScanner  # noqa: E402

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


class TimedScanner:
    """One `DebuggerCodeScanner` whose parse and monitored run are timed apart."""

    def __init__(self) -> None:
        self.scanner = DebuggerCodeScanner()
        tracer = self.scanner.tracer_scanner
        self.timings: dict[str, float] = {}
        prepare, run = tracer._prepare_scan, tracer.run

        def timed_prepare(cmd: str) -> None:
            started = time.perf_counter()
            prepare(cmd)
            self.timings["parse"] = time.perf_counter() - started

        def timed_run(**arguments) -> None:
            started = time.perf_counter()
            run(**arguments)
            self.timings["monitored"] = time.perf_counter() - started

        tracer._prepare_scan = timed_prepare
        tracer.run = timed_run

    def scan(self, source: str) -> tuple[float, float, int]:
        result = self.scanner.scan_code(source, scan_globals={"__file__": "bench.py"})
        assert result.scan_errors is None, result.scan_errors
        return self.timings["monitored"], self.timings["parse"], len(result.values)


def plain_time(source: str, repeats: int) -> float:
    code = compile(source, "<string>", "exec")
    best = float("inf")
    for _ in range(repeats):
        started = time.perf_counter()
        exec(code, {"__name__": "__main__"})
        best = min(best, time.perf_counter() - started)
    return best


def scanned_time(timed: TimedScanner, source: str, repeats: int) -> tuple[float, float, int]:
    timed.scan(source)  # the first scan warms the per-file user-code answers and astroid
    runs = [timed.scan(source) for _ in range(repeats)]
    return min(run[0] for run in runs), min(run[1] for run in runs), runs[-1][2]


def main() -> None:
    timed = TimedScanner()
    plain = plain_time(PANDAS_SCRIPT, 3)
    scanned, parse, states = scanned_time(timed, PANDAS_SCRIPT, 3)
    print(f"(b) pandas script on {ROWS:,} rows under DebuggerCodeScanner: plain {plain:.3f} s, scanned {scanned:.3f} s, "
          f"ratio {scanned / plain:.2f} (target <= 1.5); parse {parse:.3f} s apart; {states} states kept")
    plain = plain_time(APPLY_SCRIPT, 1)
    scanned, parse, states = scanned_time(timed, APPLY_SCRIPT, 1)
    print(f"(c) row-level apply on {APPLY_ROWS:,} rows: plain {plain:.3f} s, scanned {scanned:.3f} s, "
          f"ratio {scanned / plain:.2f} (no target); parse {parse:.3f} s apart; {states} states kept")


if __name__ == "__main__":
    main()
