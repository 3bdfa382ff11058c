"""Scan memory: peak resident memory and time of a scan against the plain run, on shapes that keep copies
or every call's frame, and a daemon child's memory over many scans of one script.

(a) Each shape runs in a process of its own, plainly and under each scanner (after a small warming scan,
    so that the parse of pandas is not counted), and its peak resident memory (the process's high-water
    mark) and run time are printed with their ratios to the plain run:
    - 30 in-place writes to a 160 MB frame in a loop, and the 8,000-row loop writing a flag with ``.at`` in
      two alternating branches (targets: peak at most 3x plain; the alternating loop within 5x in time);
    - a helper building a 480 KB frame called 1,200 times, the same with a table of 20,000 texts called 600
      times, and ``df = df.assign(...)`` 15 times on a 40 MB frame (targets: peak at most 2x plain, time
      within 5x, on both scanners).
    The states kept and how many let their values go are printed beside; for the shapes with a time target,
    also the scan's time with the events the scanners answer natively taken by their Python steps.
(b) A daemon child scans one small pandas script 500 times over ZeroMQ; its resident memory after 50 and
    after 500 scans is printed (target: within 50 MB).
(c) The helper building a 480 KB frame at 1,200 and 4,800 calls: the slope of each scan's time over the
    calls (1.0: in proportion; each call's table lets its value go, so the passes that let them go must
    cost what the store holds, not all it stored).

(d) The helper building a 480 KB frame, 1,200 calls: what any scan of it must do, whatever its code, against
    the plain run. The events a scan listens to (returns everywhere, lines of the script), each answered by
    a C function that does nothing; then also the three states of a call (the argument, the table inside
    the helper and at its caller), kept either as new states at every call with the table of the call
    before let go (its digest and empty stand-in, taken while it is still in the cache), or as one state
    per statement that takes each run's value. A floor, not a scan: it shows what the time target leaves
    for the scan's own steps.

(e) In the benchmark's process, no daemon: 500 scans of one small script (a table split for a model) and of a
    pipeline fitted on it, on each scanner (the monitoring scanner kept, a new profile-hook scanner per scan,
    as the tests make them), the result dropped after each; resident memory after 50 and after 500 scans and
    the mean time of a scan are printed (target: within 10 MB of each other for the small script; the
    pipeline's syntax trees reach the oldest generation in its own run and wait for the full collection the
    interpreter's pace sets, a quarter of the heap's objects, after which it stays flat too).

Run from the repository root: ``.venv/bin/python benchmarks/bench_scan_memory.py`` (``... a``, ``... b``,
``... c``, ``... d`` or ``... e`` runs one section; the installed package is used). Prints figures only; never fails on one.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

from harness import absolute_pythonpath

ROOT = Path(__file__).resolve().parent.parent

SHAPES = {
    "30 writes, 160 MB frame": ("""\
import numpy as np
import pandas as pd
frame = pd.DataFrame(np.ones((2_000_000, 10)), columns=[f"c{k}" for k in range(10)])
for step in range(30):
    frame["c0"] *= 1.001
total = float(frame["c0"].sum())
""", 3.0, None),
    "alternating .at loop, 8,000 rows": ("""\
import numpy as np
import pandas as pd
rng = np.random.default_rng(3)
rows = pd.DataFrame({"amount": rng.gamma(2.0, 50.0, 8000), "flag": np.zeros(8000, dtype=int)})
for k in range(8000):
    if rows.at[k, "amount"] > 120:
        rows.at[k, "flag"] = 1
    else:
        rows.at[k, "flag"] = 0
total = rows["flag"].sum()
""", 3.0, 5.0),
    "helper frame of 480 KB x 1,200": ("""\
import numpy as np
import pandas as pd
def build(seed):
    frame = pd.DataFrame(np.full((6000, 10), float(seed)))
    return frame
total = 0.0
for k in range(1200):
    part = build(k)
    total += float(part.iloc[0, 0])
""", 2.0, 5.0),
    # The helper's table of texts: its buffers are pointers, most of what it keeps alive is its texts.
    "helper table of 20,000 texts x 600": ("""\
import pandas as pd
def build(seed):
    frame = pd.DataFrame({f"t{c}": [f"customer-{seed}-{r}-{c}" for r in range(2000)] for c in range(10)})
    return frame
total = 0
for k in range(600):
    part = build(k)
    total += len(part.iloc[0, 0])
""", 2.0, 5.0),
    "df = df.assign(...) x 15, 40 MB": ("""\
import numpy as np
import pandas as pd
df = pd.DataFrame(np.ones((500_000, 10)), columns=[f"c{i}" for i in range(10)])
for k in range(15):
    df = df.assign(**{f"c{k % 10}": df[f"c{k % 10}"] + 1.0})
""", 2.0, 5.0),
}

WARM = """\
import numpy as np
import pandas as pd
def f(a):
    b = a.assign(x=1)
    return b
df = pd.DataFrame(np.ones((3, 2)))
df = f(df)
df.loc[0, 0] = 2
df.at[1, 0] = 3
"""

# Run in a fresh interpreter: prints one JSON line of (seconds, peak MB, states, released).
_RUNNER = """\
import json, os, resource, sys, time
mode, source, warm = sys.argv[1], sys.stdin.read(), sys.argv[2]
import numpy, pandas  # noqa: F401
from vexo_lanthor.engine.implementations.scanner import DebuggerCodeScanner
from vexo_lanthor.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation
code_scanner = DebuggerCodeScanner()
# "... (Python steps)": the scanner with its natively answered events taken by their Python references.
native = not mode.endswith("(Python steps)")
mode = mode.removesuffix(" (Python steps)")
tracer = code_scanner.tracer_scanner
tracer.native_line_steps = tracer.native_return_steps = native
def scan(text):
    if mode == "monitoring":
        return code_scanner.scan_code(text, scan_globals={"__file__": "bench.py"})
    profiler = ProfilerScannerImplementation(skip_module_paths=code_scanner.MODULE_PATHS_TO_SKIP)
    profiler.native_profile_steps = native
    return profiler.scan(text, scan_globals={"__name__": "__main__", "__file__": "bench.py"})
if mode != "plain":
    scan(warm)
started = time.perf_counter()
if mode == "plain":
    exec(compile(source, "<string>", "exec"), {"__name__": "__main__"})
    result = None
else:
    result = scan(source)
seconds = time.perf_counter() - started
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
states = len(result.values) if result is not None else 0
released = sum(1 for state in result.values if not state.value_held) if result is not None else 0
print(json.dumps([seconds, peak, states, released]))
"""


def _in_fresh_process(runner: str, source: str, *arguments: str, timeout: float) -> Any:
    """What ``runner`` prints last (a JSON line), run with ``source`` on its input in a fresh interpreter,
    in a scratch folder (not the checkout: its folder would come first on the import path) with data
    folders of its own."""
    scratch = tempfile.mkdtemp(prefix="vexo-bench-memory-")
    environment = dict(os.environ, PYTHONPATH=absolute_pythonpath())
    for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
        environment[name] = os.path.join(scratch, name.lower())
    done = subprocess.run([sys.executable, "-c", runner, *arguments], input=source, capture_output=True, text=True,
                          env=environment, timeout=timeout, check=False, cwd=tempfile.gettempdir())
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def run_shape(mode: str, source: str) -> tuple[float, float, int, int]:
    return tuple(_in_fresh_process(_RUNNER, source, mode, WARM, timeout=1800))  # type: ignore[return-value]


def shapes() -> None:
    for label, (source, peak_target, time_target) in SHAPES.items():
        plain_seconds, plain_peak, _states, _released = run_shape("plain", source)
        print(f"(a) {label}: plain {plain_seconds:.2f} s, peak {plain_peak:.0f} MB")
        for mode in ("monitoring", "profile hook"):
            seconds, peak, states, released = run_shape(mode, source)
            timing = f"time {seconds:.2f} s, {seconds / plain_seconds:.1f}x"
            if time_target is not None:
                timing += f" (target <= {time_target:g}x)"
            print(f"    {mode:<12}: peak {peak:.0f} MB, {peak / plain_peak:.2f}x (target <= {peak_target:g}x); "
                  f"{timing}; {states} states, {released} let their values go")
            if time_target is not None:
                python_seconds = run_shape(f"{mode} (Python steps)", source)[0]
                print(f"    {'':<12}  its events' Python steps alone: {python_seconds:.2f} s, "
                      f"{python_seconds / plain_seconds:.1f}x (native {python_seconds / seconds:.2f}x faster)")


DAEMON_SCRIPT = """\
import numpy as np
import pandas as pd
rng = np.random.default_rng(5)
sales = pd.DataFrame({"price": rng.gamma(2.0, 30.0, 2000), "units": rng.integers(1, 9, 2000)})
sales["revenue"] = sales["price"] * sales["units"]
weekly = sales.groupby(sales.index // 100).sum()
share = weekly["revenue"] / weekly["revenue"].sum()
"""


def _resident_mb(pid: int) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def daemon(scans: int = 500, early: int = 50) -> None:
    from vexo_lanthor.engine.daemons._extension_stand_in import DaemonChild, scan_request

    with tempfile.TemporaryDirectory(prefix="bench-scan-memory-") as folder:
        script = Path(folder) / "weekly_sales.py"
        script.write_text(DAEMON_SCRIPT)
        child = DaemonChild(Path(folder))
        try:
            child.start()
            pid = child.process.pid
            started = time.perf_counter()
            after_early = float("nan")
            for count in range(1, scans + 1):
                child.send(scan_request(script, folder))
                child.reply("recommendations", 300)
                if count == early:
                    after_early = _resident_mb(pid)
            after_all = _resident_mb(pid)
            print(f"(b) daemon child, {scans} scans of one script in {time.perf_counter() - started:.1f} s: "
                  f"{after_early:.0f} MB after {early}, {after_all:.0f} MB after {scans}, "
                  f"+{after_all - after_early:.1f} MB (target <= 50 MB)")
            child.exit()
        finally:
            child.close()


def slopes(low: int = 1_200, high: int = 4_800) -> None:
    import math

    source = SHAPES["helper frame of 480 KB x 1,200"][0]
    for mode in ("plain", "monitoring", "profile hook"):
        seconds = [run_shape(mode, source.replace("range(1200)", f"range({calls})"))[0] for calls in (low, high)]
        slope = math.log(seconds[1] / seconds[0]) / math.log(high / low)
        print(f"(c) helper frame of 480 KB, {mode:<12}: {seconds[0]:.2f} s at {low:,} calls, {seconds[1]:.2f} s at "
              f"{high:,}: slope {slope:.2f}")


# Run in a fresh interpreter: prints one JSON line of the seconds of (plain, events, a state per run, a state
# per statement), the least of five runs each, taken in turn.
_FLOOR_RUNNER = """\
import gc, json, sys, time
import numpy as np
import pandas as pd
from vexo_lanthor.engine.entities.scanner.base_state_objects import UnstructuredState
from vexo_lanthor.engine.entities.scanner.datastate_objects import DataframeState
from vexo_lanthor.engine.implementations.scanner.helpers.value_release import content_digest, released_stand_in
source = sys.stdin.read()
kept = []
def states_of(seed, frame):
    return (UnstructuredState(line_no=3, value=seed, func_stack=("main",)),
            DataframeState(line_no=4, value=frame, func_stack=("main", "build")),
            DataframeState(line_no=8, value=frame, func_stack=("main",)))
def keep_each_run(seed, frame):
    kept.append(states_of(seed, frame))
    if len(kept) > 1:
        before = kept[-2]
        table = before[1].value
        content_digest(table)
        stand_in = released_stand_in(table)
        for state in before[1:]:
            state.value = stand_in
def keep_each_statement(seed, frame):
    if not kept:
        kept.append(states_of(seed, frame))
        return
    for state, value in zip(kept[0], (seed, frame, frame)):
        state.value = value
# As a scan does: what was there before the run stays out of the collections.
gc.freeze()
plain = compile(source, "<floor>", "exec")
recording = compile(source.replace("    part = build(k)\\n", "    part = build(k)\\n    keep(k, part)\\n"), "<floor>",
                    "exec")
def run(code, events, keep=None):
    monitoring = sys.monitoring
    if events:
        monitoring.use_tool_id(5, "floor")
        monitoring.register_callback(5, monitoring.events.PY_RETURN, slice)
        monitoring.register_callback(5, monitoring.events.LINE, slice)
        monitoring.set_events(5, monitoring.events.PY_RETURN)
        codes = [code, *(constant for constant in code.co_consts if hasattr(constant, "co_code"))]
        for each in codes:
            monitoring.set_local_events(5, each, monitoring.events.LINE)
    kept.clear()
    started = time.perf_counter()
    exec(code, {"__name__": "__main__", "keep": keep})
    seconds = time.perf_counter() - started
    if events:
        monitoring.set_events(5, 0)
        for each in codes:
            monitoring.set_local_events(5, each, 0)
        monitoring.free_tool_id(5)
    return seconds
runs = [(plain, False, None), (plain, True, None), (recording, True, keep_each_run),
        (recording, True, keep_each_statement)]
for arguments in runs:
    run(*arguments)
times = [[run(*arguments) for arguments in runs] for _ in range(5)]
print(json.dumps([min(column) for column in zip(*times)]))
"""


def floor() -> None:
    plain, events, each_run, each_statement = _in_fresh_process(
        _FLOOR_RUNNER, SHAPES["helper frame of 480 KB x 1,200"][0], timeout=600)
    calls = 1_200
    print(f"(d) helper frame of 480 KB x 1,200, what any scan must do: plain {plain:.3f} s; its events answered "
          f"by C {events:.3f} s, {events / plain:.1f}x")
    for label, seconds in (("a state per run, the table of the call before let go", each_run),
                           ("a state per statement, each taking the run's value", each_statement)):
        left = max(0.0, 5 * plain - seconds) / calls * 1e6
        print(f"    and {label}: {seconds:.3f} s, {seconds / plain:.1f}x; left for the scan's own steps "
              f"within 5x: {left:.0f} us a call")


REPEATED_SCRIPTS = {
    "split": """\
import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split
df = pd.DataFrame({"a": np.arange(200.0), "b": np.arange(200) % 3, "y": np.arange(200) % 2})
X_train, X_test, y_train, y_test = train_test_split(df[["a", "b"]], df["y"], test_size=0.25, random_state=0)
m = X_train.mean()
""",
    "pipeline": """\
import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
rng = np.random.default_rng(3)
loans = pd.DataFrame({"income": rng.gamma(2.0, 20.0, 400), "debt": rng.gamma(1.5, 9.0, 400)})
loans["late"] = (loans["debt"] / loans["income"] > 0.4).astype(int)
X_train, X_test, y_train, y_test = train_test_split(loans[["income", "debt"]], loans["late"], random_state=0)
model = make_pipeline(StandardScaler(), LogisticRegression()).fit(X_train, y_train)
score = model.score(X_test, y_test)
""",
}

# Run in a fresh interpreter: prints one JSON line of (MB after the early scans, MB after all, seconds a scan).
_REPEAT_RUNNER = """\
import json, os, sys, time
mode, scans, early, source = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.stdin.read()
from vexo_lanthor.engine.implementations.scanner import DebuggerCodeScanner
from vexo_lanthor.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation
code_scanner = DebuggerCodeScanner()
def resident():
    return int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20
def scan(number):
    scan_globals = {"__name__": "__main__", "__file__": f"repeated_{number}.py"}
    if mode == "monitoring":
        return code_scanner.scan_code(source, scan_globals=scan_globals)
    profiler = ProfilerScannerImplementation(skip_module_paths=code_scanner.MODULE_PATHS_TO_SKIP,
                                             user_code_cache=dict(code_scanner.user_code_cache))
    return profiler.scan(source, scan_globals=scan_globals)
started = time.perf_counter()
for number in range(1, scans + 1):
    result = scan(number)
    assert result.scan_errors is None, result.scan_errors
    del result
    if number == early:
        after_early = resident()
print(json.dumps([after_early, resident(), (time.perf_counter() - started) / scans]))
"""


def repeated(scans: int = 500, early: int = 50) -> None:
    for label, source in REPEATED_SCRIPTS.items():
        for mode in ("monitoring", "profile hook"):
            after_early, after_all, seconds = _in_fresh_process(_REPEAT_RUNNER, source, mode, str(scans), str(early),
                                                                timeout=3600)
            print(f"(e) {label}, {mode:<12}: {after_early:.0f} MB after {early} scans, {after_all:.0f} MB after "
                  f"{scans}, +{after_all - after_early:.1f} MB ({(after_all - after_early) * 1024 / (scans - early):.1f}"
                  f" KB a scan); {seconds * 1000:.1f} ms a scan")


def main() -> None:
    sections = sys.argv[1:] or ["a", "b", "c", "d", "e"]
    if "a" in sections:
        shapes()
    if "b" in sections:
        daemon()
    if "c" in sections:
        slopes()
    if "d" in sections:
        floor()
    if "e" in sections:
        repeated()


if __name__ == "__main__":
    main()
