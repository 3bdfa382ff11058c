"""Capture engine cost: per-line time against the store's size, and a vectorised pandas script under monitoring.

(a) A loop of 100,000 iterations at module level, with 100 module-level names,
    run under the monitoring harness with 1,000 and then 10,000 states already
    stored: the per-line time at 10,000 should stay within 1.2x of 1,000.  The
    share of a line event spent naming locals is printed beside it.
(b) A vectorised pandas script on 1e6 rows, plain and under the harness, timed
    from claiming the monitoring slot to freeing it; the script's parse is
    printed apart.  Target: at most 1.5x.  The same under `DebuggerCodeScanner`,
    and under the profile-hook scanner (the code scanner's skip paths, a copy
    of its user-code cache), its scan less the parse.  Target: at most 2x.
(c) Recursion under `DebuggerCodeScanner` and under the profile-hook scanner: a
    recursive function handed a DataFrame at every level, and the same with two
    DataFrames swapped at each level, at depth 1,000, 3,000 and 6,000 (target:
    depth 3,000 under 2 s; depth 6,000 within 3x of twice depth 3,000, and a
    log-log slope of at most 1.2 from 1,000 to 6,000), and ``fib(18)`` (8,361
    calls), each against its plain run.  ``bench_capture.py depth`` runs this
    section alone.
(d) Loop-heavy scripts: 200,000 iterations of small function calls, plain and
    scanned.  Target: under 20x.  Printed beside them: the same script under
    monitoring callbacks that only read the frame and its locals, the floor of
    any callback written in Python; and the profile-hook scanner's ratio.
(e) 4,000 reassignments ``df = df.assign(...)`` in a loop, under both scanners,
    against the plain run.  Target: the profile-hook scanner within 2x of the
    monitoring one.
(f) Calls that hand one object around, at 1,000, 2,000, 4,000 and 8,000 calls,
    under both scanners: a loop handing one DataFrame to a helper
    (``total += mean_of(df)``), recursion through a decorator (two calls a
    level: 8,000 calls are 4,000 levels, as deep as the profile hook's C stack
    allows), and a chain of ``yield from`` generators.  Target: a log-log slope of at most 1.2 from
    1,000 to 8,000 calls on each scanner, and the monitoring scanner within 2x
    of the profile hook at every size.  ``bench_capture.py calls`` runs this
    section alone (``bench_capture.py calls 1000 2000`` at the counts given); run
    it on two cores (``taskset -c a,b``).
(g) A running total (``s = s + i`` and ``s += i``) at 12,500, 25,000, 50,000 and 100,000 iterations, under
    both scanners, against the plain run.  Target: within 20x at 100,000 and a log-log slope of at most
    1.1.  Printed beside the monitoring scanner's: the script under callbacks that only read the frame
    and its locals, and the scan with the native line steps off (their Python reference, the quiet line
    steps, taking every event).  ``bench_capture.py totals`` runs this section alone.

Run from the repository root: ``.venv/bin/python benchmarks/bench_capture.py``.
Prints times and ratios only; never fails on one.  Per-user folders are pointed
at a temporary folder first.
"""

from __future__ import annotations

import math
import os
import sys
import tempfile
import time
from pathlib import Path

_SCRATCH = tempfile.mkdtemp(prefix="vexo-bench-capture-")
os.environ["XDG_DATA_HOME"] = os.path.join(_SCRATCH, "data")
os.environ["XDG_CONFIG_HOME"] = os.path.join(_SCRATCH, "config")
os.environ["XDG_CACHE_HOME"] = os.path.join(_SCRATCH, "cache")
ROOT = Path(__file__).resolve().parent.parent
from harness import checkout_when_built  # noqa: E402

checkout_when_built(ROOT)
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


class TimedScanner:
    """One `DebuggerCodeScanner` whose parse and monitored run are timed apart."""

    def __init__(self) -> None:
        self.scanner = DebuggerCodeScanner()
        tracer = self.scanner.tracer_scanner
        self.timings: dict[str, float] = {}
        prepare, run = tracer._prepare_scan, tracer.run

        def timed_prepare(cmd: str, path: str | None = None) -> None:
            started = time.perf_counter()
            prepare(cmd, path)
            self.timings["parse"] = time.perf_counter() - started

        def timed_run(**arguments) -> None:
            started, started_cpu = time.perf_counter(), time.process_time()
            run(**arguments)
            self.timings["monitored"] = time.perf_counter() - started
            self.timings["monitored_cpu"] = time.process_time() - started_cpu

        tracer._prepare_scan = timed_prepare
        tracer.run = timed_run

    def scan(self, source: str) -> tuple[float, float, int]:
        """(monitored seconds, parse seconds, states kept) of one scan."""
        result = self.scanner.scan_code(source, scan_globals={"__file__": "bench.py"})
        assert result.scan_errors is None, result.scan_errors
        return self.timings["monitored"], self.timings["parse"], len(result.values)


def plain_time(source: str, repeats: int, clock=time.perf_counter) -> float:
    code = compile(source, "<string>", "exec")
    best = float("inf")
    for _ in range(repeats):
        started = clock()
        exec(code, {"__name__": "__main__"})
        best = min(best, clock() - started)
    return best


def scanned_time(timed: TimedScanner, source: str, repeats: int) -> tuple[float, float, int]:
    """Best monitored time, best parse time and states kept over ``repeats`` scans after a warming one."""
    timed.scan(source)  # the first scan warms the per-file user-code answers and astroid
    runs = [timed.scan(source) for _ in range(repeats)]
    return min(run[0] for run in runs), min(run[1] for run in runs), runs[-1][2]


def floor_time(source: str, repeats: int) -> float:
    """The script under monitoring callbacks that only read the frame and copy its locals."""
    monitoring = sys.monitoring
    events = monitoring.events
    code = compile(source, "<string>", "exec")
    user_codes = {code}

    def on_start(started_code, _offset):
        frame = sys._getframe(1)
        dict(frame.f_locals)
        if started_code.co_filename == "<string>" and started_code not in user_codes:
            user_codes.add(started_code)
            monitoring.set_local_events(monitoring.DEBUGGER_ID, started_code, events.LINE)

    def on_line(_code, _line):
        list(sys._getframe(1).f_locals.items())

    def on_return(_code, _offset, _value):
        sys._getframe(1).f_back  # noqa: B018 - the caller test every return makes

    best = float("inf")
    monitoring.use_tool_id(monitoring.DEBUGGER_ID, "bench-floor")
    try:
        monitoring.register_callback(monitoring.DEBUGGER_ID, events.PY_START, on_start)
        monitoring.register_callback(monitoring.DEBUGGER_ID, events.LINE, on_line)
        monitoring.register_callback(monitoring.DEBUGGER_ID, events.PY_RETURN, on_return)
        for _ in range(repeats):
            monitoring.set_events(monitoring.DEBUGGER_ID, events.PY_START | events.PY_RETURN)
            monitoring.set_local_events(monitoring.DEBUGGER_ID, code, events.LINE)
            started = time.perf_counter()
            exec(code, {"__name__": "__main__"})
            best = min(best, time.perf_counter() - started)
            monitoring.set_events(monitoring.DEBUGGER_ID, 0)
            for user_code in user_codes:
                monitoring.set_local_events(monitoring.DEBUGGER_ID, user_code, 0)
    finally:
        for event in (events.PY_START, events.LINE, events.PY_RETURN):
            monitoring.register_callback(monitoring.DEBUGGER_ID, event, None)
        monitoring.free_tool_id(monitoring.DEBUGGER_ID)
    return best


RECURSION_SCRIPT = """\
import sys
sys.setrecursionlimit(20_000)
import pandas as pd
def walk(frame, depth):
    return frame if depth == 0 else walk(frame, depth - 1)
bottom = walk(pd.DataFrame({{"a": [1, 2, 3]}}), {depth})
"""

SWAP_SCRIPT = """\
import sys
sys.setrecursionlimit(20_000)
import pandas as pd
def walk(first, second, depth):
    return first if depth == 0 else walk(second, first, depth - 1)
bottom = walk(pd.DataFrame({{"a": [1, 2, 3]}}), pd.DataFrame({{"b": [4, 5]}}), {depth})
"""
DEPTHS = (1_000, 3_000, 6_000)

REASSIGNMENTS = 4_000
REASSIGN_SCRIPT = f"""\
import pandas as pd
df = pd.DataFrame({{"a": [1, 2, 3]}})
for i in range({REASSIGNMENTS}):
    df = df.assign(b=i)
"""

FIB_SCRIPT = """\
def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)
number = fib(18)
"""

LOOP_ITERATIONS = 200_000
LOOP_SCRIPTS = {
    "arithmetic helpers": f"""\
def add(a, b):
    return a + b
def scale(v):
    w = v * 2
    return w
total = 0
for i in range({LOOP_ITERATIONS}):
    total = add(total, scale(i))
""",
    "record parsing": f"""\
def parse(record):
    key, value = record.split("=")
    return key.strip(), float(value)
def keep(key, value):
    return value > 0.5 and not key.startswith("x")
totals = {{}}
for i in range({LOOP_ITERATIONS}):
    key, value = parse(f"k{{i % 10}} = {{i % 7 / 7}}")
    if keep(key, value):
        totals[key] = totals.get(key, 0.0) + value
""",
}


def scanned_pandas(timed: TimedScanner, label: str) -> None:
    """The vectorised pandas script plain and under the scanner, on one line after ``label``."""
    plain = plain_time(PANDAS_SCRIPT, 3)
    scanned, parse, states = scanned_time(timed, PANDAS_SCRIPT, 3)
    print(f"{label}: plain {plain:.3f} s, scanned {scanned:.3f} s, ratio {scanned / plain:.2f} "
          f"(target <= 1.5); parse {parse:.3f} s apart; {states} states kept")


class TimedProfiler:
    """One profile-hook scanner built as the main job builds it, its run timed apart from the parse."""

    def __init__(self, code_scanner: DebuggerCodeScanner) -> None:
        self.profiler = ProfilerScannerImplementation(skip_module_paths=code_scanner.MODULE_PATHS_TO_SKIP,
                                                      user_code_cache=dict(code_scanner.user_code_cache))
        self.timings: dict[str, float] = {}
        run = self.profiler.run

        def timed_run(**arguments) -> None:
            started, started_cpu = time.perf_counter(), time.process_time()
            try:
                run(**arguments)
            finally:
                self.timings["monitored"] = time.perf_counter() - started
                self.timings["monitored_cpu"] = time.process_time() - started_cpu

        self.profiler.run = timed_run

    def scan(self, source: str) -> tuple[float, float, int]:
        result = self.profiler.scan(source, scan_globals={"__name__": "__main__", "__file__": "bench.py"})
        assert result.scan_errors is None, result.scan_errors
        return self.timings["monitored"], 0.0, len(result.values)


def best_of(scanner: TimedScanner | TimedProfiler, source: str, repeats: int) -> tuple[float, float, int]:
    """Best wall and best processor seconds of ``repeats`` scans after a warming one, and the states kept."""
    scanner.scan(source)
    wall, cpu, states = float("inf"), float("inf"), 0
    for _ in range(repeats):
        seconds, _parse, states = scanner.scan(source)
        wall, cpu = min(wall, seconds), min(cpu, scanner.timings["monitored_cpu"])
    return wall, cpu, states


def slope(by_depth: dict[int, float]) -> tuple[float, float]:
    """(depth 6,000 against twice depth 3,000, log-log slope from 1,000 to 6,000)."""
    low, middle, high = DEPTHS
    return by_depth[high] / (2 * by_depth[middle]), math.log(by_depth[high] / by_depth[low]) / math.log(high / low)


def recursion(timed: TimedScanner, profiled: TimedProfiler) -> None:
    scanners = {"monitoring": timed, "profile hook": profiled}
    for label, script in (("one DataFrame", RECURSION_SCRIPT), ("two DataFrames swapped", SWAP_SCRIPT)):
        walls: dict[str, dict[int, float]] = {name: {} for name in scanners}
        cpus: dict[str, dict[int, float]] = {name: {} for name in scanners}
        for depth in DEPTHS:
            source = script.format(depth=depth)
            plain = plain_time(source, 3)
            shown = []
            for name, scanner in scanners.items():
                # The best of three: a single deep run wanders with the machine's load.
                wall, cpu, states = best_of(scanner, source, 3)
                walls[name][depth], cpus[name][depth] = wall, cpu
                shown.append(f"{name} {wall:.3f} s (processor {cpu:.3f} s), ratio {wall / plain:.0f} ({states} states)")
            print(f"(c) recursion handing {label} down, depth {depth:,}: plain {plain * 1e3:.2f} ms; " + "; ".join(shown))
        for name in scanners:
            growth, rise = slope(walls[name])
            cpu_growth, cpu_rise = slope(cpus[name])
            print(f"    {label}, {name}: depth 6,000 against twice depth 3,000: {growth:.2f} (processor time "
                  f"{cpu_growth:.2f}; target <= 3); slope 1,000 to 6,000: {rise:.2f} (processor time {cpu_rise:.2f}; "
                  "target <= 1.2)")
    plain = plain_time(FIB_SCRIPT, 3)
    scanned, _parse, _states = scanned_time(timed, FIB_SCRIPT, 1)
    hooked, _parse, _states = scanned_time(profiled, FIB_SCRIPT, 1)
    print(f"    fib(18), 8,361 calls: plain {plain * 1e3:.2f} ms, monitoring {scanned:.3f} s "
          f"({scanned / 8_361 * 1e6:.1f} us per call), profile hook {hooked:.3f} s ({hooked / 8_361 * 1e6:.1f} us per call)")


def loops(timed: TimedScanner, profiled: TimedProfiler) -> None:
    # Processor time beside wall time: on a busy machine the wall ratio wanders.
    for name, source in LOOP_SCRIPTS.items():
        plain = plain_time(source, 3)
        plain_cpu = plain_time(source, 3, clock=time.process_time)
        scanned, _parse, _states = scanned_time(timed, source, 1)
        scanned_cpu = timed.timings["monitored_cpu"]
        hooked, _parse, _states = scanned_time(profiled, source, 1)
        hooked_cpu = profiled.timings["monitored_cpu"]
        floor = floor_time(source, 2)
        print(f"(d) {name}, {LOOP_ITERATIONS:,} iterations: plain {plain:.3f} s, scanned {scanned:.3f} s, "
              f"ratio {scanned / plain:.1f} (target under 20), processor-time ratio {scanned_cpu / plain_cpu:.1f}; "
              f"bare callbacks {floor:.3f} s, ratio {floor / plain:.1f}; profile hook {hooked:.3f} s, "
              f"ratio {hooked / plain:.1f}, processor-time ratio {hooked_cpu / plain_cpu:.1f}")


def reassignments(timed: TimedScanner, profiled: TimedProfiler) -> None:
    plain = plain_time(REASSIGN_SCRIPT, 3)
    scanned, _parse, states = scanned_time(timed, REASSIGN_SCRIPT, 1)
    hooked, _parse, hooked_states = scanned_time(profiled, REASSIGN_SCRIPT, 1)
    print(f"(e) {REASSIGNMENTS:,} reassignments df = df.assign(...): plain {plain:.3f} s; monitoring {scanned:.3f} s, "
          f"ratio {scanned / plain:.1f} ({states} states); profile hook {hooked:.3f} s, ratio {hooked / plain:.1f} "
          f"({hooked_states} states); profile hook to monitoring {hooked / scanned:.2f} (target <= 2)")


HELPER_LOOP_SCRIPT = """\
import pandas as pd
def mean_of(frame):
    return frame["a"].mean()
df = pd.DataFrame({{"a": [1.0, 2.0, 3.0]}})
total = 0.0
for i in range({calls}):
    total += mean_of(df)
"""

DECORATED_RECURSION_SCRIPT = """\
import functools
import sys
sys.setrecursionlimit(100_000)
import pandas as pd
def traced(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)
    return wrapper
@traced
def walk(frame, depth):
    return frame if depth == 0 else walk(frame, depth - 1)
bottom = walk(pd.DataFrame({{"a": [1, 2, 3]}}), {calls} // 2)
"""

YIELD_FROM_SCRIPT = """\
import sys
sys.setrecursionlimit(100_000)
import pandas as pd
def chain(frame, depth):
    if depth == 0:
        yield frame
    else:
        yield from chain(frame, depth - 1)
bottom = next(chain(pd.DataFrame({{"a": [1, 2, 3]}}), {calls}))
"""

CALL_SHAPES = {
    "helper loop (total += mean_of(df))": HELPER_LOOP_SCRIPT,
    "recursion through a decorator": DECORATED_RECURSION_SCRIPT,
    "yield from chain": YIELD_FROM_SCRIPT,
}
CALL_COUNTS = (1_000, 2_000, 4_000, 8_000)


def calls(timed: TimedScanner, profiled: TimedProfiler, counts: tuple[int, ...] = CALL_COUNTS) -> None:
    scanners = {"monitoring": timed, "profile hook": profiled}
    low, high = counts[0], counts[-1]
    for label, script in CALL_SHAPES.items():
        walls: dict[str, dict[int, float]] = {name: {} for name in scanners}
        for count in counts:
            source = script.format(calls=count)
            plain = plain_time(source, 3)
            shown = []
            for name, scanner in scanners.items():
                wall, cpu, states = best_of(scanner, source, 3)
                walls[name][count] = wall
                shown.append(f"{name} {wall:.3f} s (processor {cpu:.3f} s, {states} states)")
            ratio = walls["monitoring"][count] / walls["profile hook"][count]
            print(f"(f) {label}, {count:,} calls: plain {plain * 1e3:.1f} ms; " + "; ".join(shown)
                  + f"; monitoring / profile hook {ratio:.2f} (target <= 2)")
        if high == low:
            # One count given: no slope to show.
            continue
        rises = {name: math.log(by_count[high] / by_count[low]) / math.log(high / low) for name, by_count in walls.items()}
        print(f"    {label}: slope {low:,} to {high:,} calls, monitoring {rises['monitoring']:.2f}, "
              f"profile hook {rises['profile hook']:.2f} (target <= 1.2)")


TOTAL_COUNTS = (12_500, 25_000, 50_000, 100_000)
TOTAL_FORMS = {"s = s + i": "    s = s + i\n", "s += i": "    s += i\n"}


def total_script(form: str, count: int) -> str:
    return (f"import pandas as pd\ns = 0\nfor i in range({count}):\n{TOTAL_FORMS[form]}"
            "df = pd.DataFrame({'a': [s]})\n")


def running_totals(timed: TimedScanner, profiled: TimedProfiler, counts: tuple[int, ...] = TOTAL_COUNTS) -> None:
    """(g) A running total over N iterations in both forms: the scan's time against the plain run, and the
    log-log slope from the first count to the last (targets: within 20x at 100,000, slope at most 1.1)."""
    for form in TOTAL_FORMS:
        for label, scanner in (("monitoring", timed), ("profile hook", profiled)):
            seconds: dict[int, float] = {}
            line = []
            for count in counts:
                source = total_script(form, count)
                plain = plain_time(source, 3)
                seconds[count], _parse, states = best_of(scanner, source, 1)
                line.append(f"{count:,}: {seconds[count]:.2f} s ({seconds[count] / plain:.0f}x, {states} states)")
            first, last = counts[0], counts[-1]
            fitted = math.log(seconds[last] / seconds[first]) / math.log(last / first)
            floor = ""
            if label == "monitoring":
                # Two line events an iteration: callbacks that only read the frame already cost this much.
                source = total_script(form, last)
                plain = plain_time(source, 3)
                floor = f"; bare callbacks at {last:,}: {floor_time(source, 2) / plain:.0f}x"
                # The same scan with every line event taken by the Python steps, the native ones' reference.
                scanner.scanner.tracer_scanner.native_line_steps = False
                try:
                    python_steps = best_of(scanner, source, 1)[0]
                finally:
                    scanner.scanner.tracer_scanner.native_line_steps = True
                floor += (f"; Python line steps alone at {last:,}: {python_steps:.2f} s ({python_steps / plain:.0f}x, "
                          f"native {python_steps / seconds[last]:.1f}x faster)")
            print(f"(g) running total `{form}`, {label}: " + "; ".join(line)
                  + f"; slope {fitted:.2f} (targets: within 20x at {last:,}, slope <= 1.1){floor}")


def main() -> None:
    if sys.argv[1:] == ["totals"]:
        timed = TimedScanner()
        running_totals(timed, TimedProfiler(timed.scanner))
        return
    if sys.argv[1:] == ["depth"]:
        timed = TimedScanner()
        recursion(timed, TimedProfiler(timed.scanner))
        return
    if sys.argv[1:2] == ["calls"]:
        timed = TimedScanner()
        calls(timed, TimedProfiler(timed.scanner), tuple(int(count) for count in sys.argv[2:]) or CALL_COUNTS)
        return
    small, small_count = per_line(1_000)
    large, large_count = per_line(10_000)
    print(f"(a) {ITERATIONS:,} iterations, {NAMES} module-level names: per line {small * 1e6:.2f} us with "
          f"{small_count:,} stored states, {large * 1e6:.2f} us with {large_count:,}; ratio {large / small:.2f} "
          "(target <= 1.2)")
    naming = naming_time()
    print(f"    naming pass over the locals: {naming * 1e6:.2f} us, {naming / small:.2f} of a line event "
          "(a native core is worth it only above 0.33)")
    pandas_script()
    timed = TimedScanner()
    scanned_pandas(timed, "    under DebuggerCodeScanner")
    profiled = TimedProfiler(timed.scanner)
    recursion(timed, profiled)
    loops(timed, profiled)
    reassignments(timed, profiled)
    calls(timed, profiled)
    running_totals(timed, profiled)


if __name__ == "__main__":
    main()
