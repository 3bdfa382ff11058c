"""Call shapes: how a scan's time grows with the calls a script makes, on both scanners, and the per-row
helper against the plain run.

Each shape runs in a fresh process of its own at N and 4N calls, plainly and under each scanner (after a
small warming scan, as `bench_scan_memory.py` runs its shapes), and prints the seconds, the slope of the
scan's time over the calls (1.0: in proportion to the calls; target at most 1.15) and the states kept. The
shapes: a helper writing into its argument once per row, four threads calling a helper, a context manager
(``contextlib.contextmanager``) entered per row, a generator handing out a table per row, a frame handed
down a recursion, an async function awaited per row, a key function ``sorted`` calls (plain, and reading
and writing a row of a table, 25,000 to 100,000 values), the builtin ``map`` of such a helper, a context
manager (generator-based and class-based) whose exit writes the frame the loop's body writes too, and a
recursion and a mutual recursion writing the frame at every level (depth 3,000 to 12,000). Calls made
from one place share one state per statement and caller's variable, so the states printed stay the same
from N to 4N but for the recursions, which keep one per level.

Then, against the plain run, time and peak resident memory of the per-row helper at 4,000 rows (targets
within 6x and 2x), of the key function ``sorted`` calls over 100,000 values (5x and 2x) and of the key
function and the mapped helper writing a table of 100,000 rows, on both scanners.

Then the statements run many times at one line (the table the scanner's counting tests build: a Python
function a builtin, ``itertools`` or ``functools`` calls per value, the values a pandas or numpy iterator
or a generator hands out, a class's constructor or a metaclass's call in a loop), each value kept in a
list and a table built of them, at 10,000 and 40,000 values: the seconds of each mode, the slope of each
scan's time (target at most 1.15), its time and peak resident memory against the plain run at 40,000
(targets within 6x and 2x), and the time the values add from 10,000 to 40,000 against the plain run's (a
scan's fixed cost left out).

Last, a daemon child scanning those shapes at 100,000 values in one script: its peak resident memory
against a plain run of the script (target within 2x).

Run from the repository root: ``.venv/bin/python benchmarks/bench_call_shapes.py`` (``... slopes``,
``... helper``, ``... many`` or ``... daemon`` runs one section, ``... slopes WORD`` or ``... many WORD``
the shapes whose label holds WORD; the installed package is used). Set PYTHONPATH to another copy of the
package to measure it instead. Prints figures only; never fails on one.
"""

from __future__ import annotations

import math
import os
import sys
import tempfile
import time
from pathlib import Path

from bench_scan_memory import _in_fresh_process, run_shape

# The shapes of statements run many times, as the scanner's counting tests build them.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from support import many_calls  # noqa: E402

HELPER = """\
import numpy as np
import pandas as pd
rows = pd.DataFrame({"bmi": np.arange(N, dtype=float) - N / 2, "flag": np.zeros(N, dtype=int)})
def mark(frame, i):
    if frame.at[i, "bmi"] > 0:
        frame.at[i, "flag"] = 1
    else:
        frame.at[i, "flag"] = -1
for i in range(len(rows)):
    mark(rows, i)
total = int(rows["flag"].sum())
"""

# A key function (or a helper a builtin maps) that reads and writes a row of a table at every call.
KEYED = """\
import numpy as np
import pandas as pd
rows = pd.DataFrame({"bmi": np.arange(N, dtype=float) - N / 2, "flag": np.zeros(N, dtype=int)})
def key(i):
    if rows.at[i, "bmi"] > 0:
        rows.at[i, "flag"] = 1
    else:
        rows.at[i, "flag"] = -1
    return -i
order = CALLS
total = int(rows["flag"].sum())
"""

SHAPES = {
    "helper writing into its argument per row": (HELPER, 1000),
    "four threads calling a helper": ("""\
import threading
import pandas as pd
def mean_of(frame):
    return float(frame["a"].mean())
def work(frame, n, out, k):
    s = 0.0
    for i in range(n):
        s += mean_of(frame)
    out[k] = s
frame = pd.DataFrame({"a": [1.0, 2.0, 3.0]})
out = {}
ts = [threading.Thread(target=work, args=(frame, N // 4, out, k)) for k in range(4)]
for t in ts: t.start()
for t in ts: t.join()
""", 1000),
    "context manager per row": ("""\
import contextlib
import pandas as pd
@contextlib.contextmanager
def scaled(frame, k):
    yield frame * k
frame = pd.DataFrame({"a": [1.0, 2.0, 3.0]})
total = 0.0
for i in range(N):
    with scaled(frame, i % 7) as f:
        total += float(f["a"].sum())
""", 300),
    "generator of tables": ("""\
import pandas as pd
def scaled_all(frame, n):
    for i in range(n):
        yield frame * (i % 7)
frame = pd.DataFrame({"a": [1.0, 2.0, 3.0]})
total = 0.0
for f in scaled_all(frame, N):
    total += float(f["a"].sum())
""", 300),
    "a frame handed down a recursion": ("""\
import sys
import pandas as pd
sys.setrecursionlimit(40000)
def walk(frame, depth):
    if depth == 0:
        return frame
    return walk(frame, depth - 1)
out = walk(pd.DataFrame({"a": [1, 2, 3]}), N)
""", 1500),
    "async function awaited per row": ("""\
import asyncio
import pandas as pd
async def mean_of(frame):
    await asyncio.sleep(0)
    return float(frame["a"].mean())
async def run(frame):
    s = 0.0
    for i in range(N):
        s += await mean_of(frame)
    return s
total = asyncio.run(run(pd.DataFrame({"a": [1.0, 2.0, 3.0]})))
""", 500),
    "key function in sorted": ("""\
def key(v):
    return -v
order = sorted(range(N), key=key)
""", 25000),
    "key function in sorted writing a table": (KEYED.replace("CALLS", "sorted(range(N), key=key)"), 25000),
    "builtin map of a helper writing a table": (KEYED.replace("CALLS", "list(map(key, range(N)))"), 25000),
    "context manager writing on exit, per row": ("""\
import contextlib
import pandas as pd
frame = pd.DataFrame({"a": [1.0, 2.0, 3.0]})
@contextlib.contextmanager
def bumped(f):
    yield f
    f.loc[0, "a"] += 1
for i in range(N):
    with bumped(frame):
        frame.loc[1, "a"] += 1
""", 1000),
    "class-based manager writing on exit, per row": ("""\
import pandas as pd
frame = pd.DataFrame({"a": [1.0, 2.0, 3.0]})
class Bumped:
    def __init__(self, f):
        self.f = f
    def __enter__(self):
        return self.f
    def __exit__(self, *exc):
        self.f.loc[0, "a"] += 1
for i in range(N):
    with Bumped(frame) as f:
        frame.loc[1, "a"] += 1
""", 1000),
    "recursion writing at every level": ("""\
import sys
import pandas as pd
sys.setrecursionlimit(60000)
def walk(frame, depth):
    if depth == 0:
        return frame
    frame.loc[0, "a"] += 1
    return walk(frame, depth - 1)
out = walk(pd.DataFrame({"a": [1, 2, 3]}), N)
""", 3000),
    "mutual recursion writing at every level": ("""\
import sys
import pandas as pd
sys.setrecursionlimit(60000)
def down(frame, depth):
    if depth == 0:
        return frame
    frame.loc[0, "a"] += 1
    return up(frame, depth - 1)
def up(frame, depth):
    if depth == 0:
        return frame
    frame.loc[1, "a"] += 1
    return down(frame, depth - 1)
out = down(pd.DataFrame({"a": [1, 2, 3]}), N)
""", 3000),
}

MODES = ("plain", "monitoring", "profile hook")


def slopes(only: str | None = None) -> None:
    print(f"{'shape':<46} {'mode':<13} {'N':>6} {'s at N':>8} {'s at 4N':>8} {'slope':>6} {'states':>13}")
    for label, (source, calls) in SHAPES.items():
        if only is not None and only not in label:
            continue
        for mode in MODES:
            runs = [run_shape(mode, source.replace("N", str(n))) for n in (calls, 4 * calls)]
            slope = math.log(max(runs[1][0], 1e-3) / max(runs[0][0], 1e-3)) / math.log(4)
            print(f"{label:<46} {mode:<13} {calls:>6} {runs[0][0]:>8.2f} {runs[1][0]:>8.2f} {slope:>6.2f} "
                  f"{runs[0][2]:>6} {runs[1][2]:>6}", flush=True)


# Against the plain run: (label, source, time target, peak memory target).
RATIOS = (
    ("per-row helper, 4,000 rows", HELPER.replace("N", "4000"), 6.0, 2.0),
    ("key function in sorted, 100,000 values", SHAPES["key function in sorted"][0].replace("N", "100000"), 5.0, 2.0),
    ("key function in sorted writing a table, 100,000 rows",
     SHAPES["key function in sorted writing a table"][0].replace("N", "100000"), 6.0, 2.0),
    ("builtin map of a helper writing a table, 100,000 rows",
     SHAPES["builtin map of a helper writing a table"][0].replace("N", "100000"), 6.0, 2.0),
)


def helper() -> None:
    for label, source, time_target, peak_target in RATIOS:
        plain_seconds, plain_peak, _states, _released = run_shape("plain", source)
        print(f"{label}, plain: {plain_seconds:.2f} s, peak {plain_peak:.0f} MB")
        for mode in MODES[1:]:
            seconds, peak, states, _released = run_shape(mode, source)
            print(f"{label}, {mode}: {seconds:.2f} s ({seconds / plain_seconds:.1f}x, target <= {time_target:g}x), "
                  f"peak {peak:.0f} MB ({peak / plain_peak:.2f}x, target <= {peak_target:g}x), {states} states",
                  flush=True)


MANY = (10_000, 40_000)


def many(only: str | None = None) -> None:
    small, large = MANY
    print(f"{'statement run many times':<24} {'mode':<13} {'s at ' + str(small):>9} {'s at ' + str(large):>10} "
          f"{'slope':>6} {'x plain':>8} {'per value':>9} {'peak MB':>8} {'x plain':>8} {'states':>13}")
    for shape in many_calls.SHAPES:
        if only is not None and only not in shape:
            continue
        plain = None
        for mode in MODES:
            runs = [run_shape(mode, many_calls.script(shape, "list append", "a table", n)) for n in MANY]
            slope = math.log(max(runs[1][0], 1e-3) / max(runs[0][0], 1e-3)) / math.log(large / small)
            if plain is None:
                plain = runs
            # The time the values add, against the plain run's: a scan's fixed cost (its parse, its sweeps,
            # some 25 ms) left out.
            added = (runs[1][0] - runs[0][0]) / max(plain[1][0] - plain[0][0], 1e-3)
            print(f"{shape:<24} {mode:<13} {runs[0][0]:>9.2f} {runs[1][0]:>10.2f} {slope:>6.2f} "
                  f"{runs[1][0] / max(plain[1][0], 1e-3):>8.1f} {added:>9.1f} {runs[1][1]:>8.0f} "
                  f"{runs[1][1] / plain[1][1]:>8.2f} {runs[0][2]:>6} {runs[1][2]:>6}", flush=True)


DAEMON_VALUES = 100_000
_PLAIN_PEAK = """\
import json, resource, sys
exec(compile(sys.stdin.read(), "plain.py", "exec"), {"__name__": "__main__"})
print(json.dumps(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024))
"""


def _peak_mb(pid: int) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def daemon() -> None:
    from vexo_lanthor.engine.daemons._extension_stand_in import DaemonChild, scan_request

    shapes = ("sorted key", "list of map", "np.fromiter of map", "sum of map", "iterrows", "groupby",
              "read_csv chunks", "generator", "metaclass call")
    with tempfile.TemporaryDirectory(prefix="bench-call-shapes-") as folder:
        csv = os.path.join(folder, "many_calls.csv")
        # One script, each shape's statements in a function of its own (their names would clash).
        parts = []
        for k, shape in enumerate(shapes):
            text = many_calls.script(shape, "list append", "a table", DAEMON_VALUES, csv=csv)
            parts.append(f"def shape_{k}():\n" + "".join(f"    {line}\n" for line in text.splitlines()) + f"shape_{k}()\n")
        source = "\n".join(parts)
        plain_peak = _in_fresh_process(_PLAIN_PEAK, source, timeout=1800)
        script = Path(folder) / "many_calls_daemon.py"
        script.write_text(source, encoding="utf-8")
        child = DaemonChild(Path(folder))
        try:
            child.start()
            before = _peak_mb(child.process.pid)
            started = time.perf_counter()
            child.send(scan_request(script, folder))
            lineage = child.reply("df_lineage", 3600, filename=str(script))
            scanned, scan_peak = time.perf_counter() - started, _peak_mb(child.process.pid)
            child.reply("recommendations", 3600, filename=str(script))
            seconds = time.perf_counter() - started
            peak = _peak_mb(child.process.pid)
            error = lineage.get("scan_error")
            print(f"daemon child, item shapes at {DAEMON_VALUES:,} values ({', '.join(shapes)}), started at "
                  f"{before:.0f} MB: scanned in {scanned:.1f} s, peak {scan_peak:.0f} MB against {plain_peak:.0f} MB "
                  f"plain, {scan_peak / plain_peak:.2f}x (target <= 2x); with its recommendations {seconds:.1f} s, "
                  f"peak {peak:.0f} MB, {peak / plain_peak:.2f}x"
                  + (f"; scan error {error['type']}: {error['message'][:120]}" if error else ""))
            child.exit()
        finally:
            child.close()


def main() -> None:
    sections = sys.argv[1:] or ["slopes", "helper", "many", "daemon"]
    if "helper" in sections:
        helper()
    for name, section in (("slopes", slopes), ("many", many)):
        if name in sections:
            # ``slopes WORD`` and ``many WORD`` run the shapes whose label holds WORD.
            at = sections.index(name)
            word = sections[at + 1] if len(sections) > at + 1 and sections[at + 1] not in (
                "slopes", "helper", "many", "daemon") else None
            section(word)
    if "daemon" in sections:
        daemon()


if __name__ == "__main__":
    main()
