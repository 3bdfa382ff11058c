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

Run from the repository root: ``.venv/bin/python benchmarks/bench_call_shapes.py`` (``... slopes`` or
``... helper`` runs one section, ``... slopes WORD`` the shapes whose label holds WORD; the installed
package is used). Set PYTHONPATH to another copy of the package to measure it instead. Prints figures
only; never fails on one.
"""

from __future__ import annotations

import math
import sys

from bench_scan_memory import run_shape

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


def main() -> None:
    sections = sys.argv[1:] or ["slopes", "helper"]
    if "helper" in sections:
        helper()
    if "slopes" in sections:
        # ``slopes WORD`` runs the shapes whose label holds WORD.
        at = sections.index("slopes")
        slopes(sections[at + 1] if len(sections) > at + 1 else None)


if __name__ == "__main__":
    main()
