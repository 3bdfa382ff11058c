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


if __name__ == "__main__":
    main()
