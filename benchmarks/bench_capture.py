"""Capture engine cost: per-line time against the store's size, and a vectorised pandas script under monitoring.

(a) A loop of 100,000 iterations at module level, with 100 module-level names,
    run under the monitoring harness with 1,000 and then 10,000 states already
    stored: the per-line time at 10,000 should stay within 1.2x of 1,000.  The
    share of a line event spent naming locals is printed beside it.
(b) A vectorised pandas script on 1e6 rows, plain and under the harness, timed
    from claiming the monitoring slot to freeing it; the script's parse is
    printed apart.  Target: at most 1.5x.  Beside it the profile-hook scanner
    (the code scanner's skip paths, a copy of its user-code cache), its scan
    less the parse.  Target: at most 2x.

Run from the repository root: ``.venv/bin/python benchmarks/bench_capture.py``.
Prints times and ratios only; never fails on one.  Per-user folders are pointed
at a temporary folder first.
"""

from __future__ import annotations

import os
import sys
import tempfile
import time
from pathlib import Path

_SCRATCH = tempfile.mkdtemp(prefix="vexo-bench-capture-")
os.environ["XDG_DATA_HOME"] = os.path.join(_SCRATCH, "data")
os.environ["XDG_CONFIG_HOME"] = os.path.join(_SCRATCH, "config")
ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests"))

import numpy as np  # noqa: E402
from support.monitoring_harness import MonitoringHarness  # noqa: E402

from vexo_lanthor.engine.entities.scanner.datastate_objects import NumpyArrayState  # noqa: E402
from vexo_lanthor.engine.implementations.scanner.helpers.capture_utils import (  # noqa: E402
    CaptureConfig,
    capture_local_variable_names,
)
from vexo_lanthor.engine.implementations.scanner import AstParser, DebuggerCodeScanner  # noqa: E402
from vexo_lanthor.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation  # noqa: E402
from vexo_lanthor.engine.implementations.scanner.scan_results import CodeScannerResult  # noqa: E402

FRAME = "pandas.core.frame.DataFrame"
ITERATIONS = 100_000
NAMES = 100
ROWS = 1_000_000


def names_script() -> str:
    lines = ["import pandas as pd"]
    lines += [f"v{index} = pd.DataFrame({{'a': [{index}]}})" if index < 10 else f"v{index} = {index}" for index in range(NAMES)]
    lines += [f"for it in range({ITERATIONS}):", "    total = it"]
    return "\n".join(lines) + "\n"


def prefilled(count: int) -> tuple[CodeScannerResult, list]:
    store = CodeScannerResult()
    keep = []
    for index in range(count):
        value = np.arange(1)
        keep.append(value)
        store.add_result(NumpyArrayState(value=value, line_no=index, names={f"s{index % 50}"}, func_stack=("main",)))
    return store, keep


def per_line(count: int) -> tuple[float, float]:
    harness = MonitoringHarness([FRAME])
    store, _keep = prefilled(count)
    lines_per_iteration = 2
    harness.run(names_script(), clean_up=False, scan_results=store)
    monitored = harness.timings["monitored"]
    return monitored / (ITERATIONS * lines_per_iteration), len(store.values)


def naming_time() -> float:
    """Seconds of one naming pass over the 100 module-level locals (the locals copy included)."""
    harness = MonitoringHarness([FRAME])
    store, _keep = prefilled(1_000)
    namespace: dict = {}
    source = names_script().replace(
        f"for it in range({ITERATIONS}):\n    total = it\n", "import sys\nframe = sys._getframe()\nend = 1\n"
    )
    harness.run(source, clean_up=False, scan_globals=namespace, scan_results=store)
    frame = namespace["frame"]
    config = CaptureConfig(
        scan_results=store,
        parser_registry=harness.parser_registry,
        user_function_registry=harness.user_functions,
        loop_var_registry=harness.loop_registry,
        types_to_capture=harness.types_to_capture,
    )
    stack = ("main",)
    rounds = 20_000
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(rounds):
            items = list(namespace.items())
            capture_local_variable_names(frame=frame, locals_items=items, func_stack=stack, capture_config=config)
        best = min(best, (time.perf_counter() - start) / rounds)
    return best


PANDAS_SCRIPT = f"""\
import numpy as np
import pandas as pd
rng = np.random.default_rng(0)
df = pd.DataFrame({{"a": rng.normal(size={ROWS}), "b": rng.integers(0, 10, size={ROWS}), "c": rng.normal(size={ROWS})}})
df["d"] = df["a"] * 2 + df["c"]
clean = df[df["b"] > 2]
grouped = clean.groupby("b")["d"].mean()
merged = clean.merge(grouped.rename("m"), left_on="b", right_index=True)
merged["z"] = (merged["d"] - merged["m"]) / merged["d"].std()
summary = merged.describe()
"""


def pandas_script() -> None:
    code = compile(PANDAS_SCRIPT, "<string>", "exec")
    plain = []
    for _ in range(3):
        start = time.perf_counter()
        exec(code, {"__name__": "__main__"})
        plain.append(time.perf_counter() - start)
    harness = MonitoringHarness()
    monitored, parse = [], []
    for _ in range(3):
        result = harness.run(PANDAS_SCRIPT)
        monitored.append(harness.timings["monitored"])
        parse.append(harness.timings["parse"])
    assert result.scan_errors is None, result.scan_errors
    print(f"(b) pandas script on {ROWS:,} rows: plain {min(plain):.3f} s, monitored {min(monitored):.3f} s, "
          f"ratio {min(monitored) / min(plain):.2f} (target <= 1.5); parse {min(parse):.3f} s apart; "
          f"{len(result.values)} states kept")
    code_scanner = DebuggerCodeScanner()
    profiled = []
    for _ in range(3):
        profiler = ProfilerScannerImplementation(skip_module_paths=code_scanner.MODULE_PATHS_TO_SKIP,
                                                 user_code_cache=dict(code_scanner.user_code_cache))
        start = time.perf_counter()
        AstParser(PANDAS_SCRIPT)
        parsed = time.perf_counter() - start
        start = time.perf_counter()
        profile_result = profiler.scan(PANDAS_SCRIPT, scan_globals={"__name__": "__main__"})
        profiled.append(time.perf_counter() - start - parsed)
    print(f"    profile hook {min(profiled):.3f} s, ratio {min(profiled) / min(plain):.2f} (target <= 2), beside "
          f"monitoring {min(monitored) / min(plain):.2f}; {len(profile_result.values)} states kept")


def main() -> None:
    small, small_count = per_line(1_000)
    large, large_count = per_line(10_000)
    print(f"(a) {ITERATIONS:,} iterations, {NAMES} module-level names: per line {small * 1e6:.2f} us with "
          f"{small_count:,} stored states, {large * 1e6:.2f} us with {large_count:,}; ratio {large / small:.2f} "
          "(target <= 1.2)")
    naming = naming_time()
    print(f"    naming pass over the locals: {naming * 1e6:.2f} us, {naming / small:.2f} of a line event "
          "(a native core is worth it only above 0.33)")
    pandas_script()


if __name__ == "__main__":
    main()
