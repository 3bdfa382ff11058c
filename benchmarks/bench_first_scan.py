"""First scan on a fresh per-user folder: the bundled example script, against a warm folder.

Each row is a new interpreter with its own per-user folders; the example's
libraries (pandas, scikit-learn) are imported before the clock starts, so
every row pays the same imports and only the scan is timed.

(a) fresh folders: the first scan (the capture-target list is written into
    the new data folder from the defaults the package ships) and a second scan
    in the same process;
(b) the same folders again in a new process: the first scan of a warm folder;
(c) fresh folders with the shipped defaults hidden and an empty cache: every
    default capture target is worked out by astroid, as for library versions
    the package was not built against (and as every fresh folder paid before
    the defaults were kept);
(d) a fresh data folder with the cache (c) left: those versions are not
    worked out again.

Target: (a) first scan at most 3 s more than (b).  Each row is run
``REPEATS`` times on folders of its own and the best time printed: on a
shared machine single runs wander by seconds.
Run from the repository root: ``.venv/bin/python benchmarks/bench_first_scan.py``.
Prints times only; never fails on one.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from harness import absolute_pythonpath, built_in_place

ROOT = Path(__file__).resolve().parent.parent
REPEATS = 3

CHILD = """
import json, sys, time
from pathlib import Path
from importlib.resources import files
sys.path[{at}:{at}] = {checkout!r}
import pandas, sklearn.ensemble, sklearn.model_selection  # the example's imports, paid before the clock
from vexo_lanthor.engine.implementations.scanner import DebuggerCodeScanner
from vexo_lanthor.engine.implementations.scanner.helpers import astroid_utils
if {hide_shipped!r}:
    astroid_utils._shipped_defaults_path = lambda: Path("/nonexistent") / astroid_utils.DEFAULTS_FILE
script = files("vexo_lanthor.data") / "examples" / "credit_pipeline.py"
source = script.read_text(encoding="utf-8")
times = []
for _ in range({scans}):
    started = time.perf_counter()
    result = DebuggerCodeScanner().scan_code(source, scan_globals={{"__file__": str(script)}})
    times.append(time.perf_counter() - started)
    assert result.scan_errors is None, result.scan_errors
print(json.dumps({{"times": times, "states": len(result.values)}}))
"""


def scan_in_child(home: Path, data: str, *, scans: int = 1, hide_shipped: bool = False) -> dict:
    environment = dict(os.environ)
    environment.update(
        XDG_DATA_HOME=str(home / data),
        XDG_CONFIG_HOME=str(home / "config"),
        XDG_CACHE_HOME=str(home / "cache"),
        VEXO_DSN=f"sqlite:///{home / 'engine.db'}",
        VEXO_LANTHOR_DSN=f"sqlite:///{home / 'core.db'}",
        MPLBACKEND="Agg",
    )
    # The checkout when its native core is built in place, else the installed package (or the checkout
    # PYTHONPATH names): run in another folder, the child would otherwise find the checkout's sources first.
    environment["PYTHONPATH"] = absolute_pythonpath()
    checkout = [str(ROOT)] if built_in_place(ROOT) else []
    # Right after PYTHONPATH's entries, which follow the child's own folder.
    at = 1 + len([entry for entry in environment["PYTHONPATH"].split(os.pathsep) if entry])
    code = CHILD.format(at=at, checkout=checkout, hide_shipped=hide_shipped, scans=scans)
    done = subprocess.run([sys.executable, "-c", code], env=environment, cwd=tempfile.gettempdir(),
                          capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise SystemExit(f"child scan failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def best_of_rows(scratch: Path) -> tuple[list[float], float, float, float, int]:
    """Best times of rows (a) to (d) over ``REPEATS`` rounds, each round on folders of its own."""
    rows: dict[str, list[float]] = {"first": [], "second": [], "warm": [], "cold": [], "cached": []}
    states = 0
    for round_number in range(REPEATS):
        shipped, inferred = scratch / f"shipped-{round_number}", scratch / f"inferred-{round_number}"
        fresh = scan_in_child(shipped, "data", scans=2)
        rows["first"].append(fresh["times"][0])
        rows["second"].append(fresh["times"][1])
        rows["warm"].append(scan_in_child(shipped, "data")["times"][0])
        rows["cold"].append(scan_in_child(inferred, "data", hide_shipped=True)["times"][0])
        rows["cached"].append(scan_in_child(inferred, "other-data", hide_shipped=True)["times"][0])
        states = fresh["states"]
    best = {name: min(times) for name, times in rows.items()}
    return [best["first"], best["second"]], best["warm"], best["cold"], best["cached"], states


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="vexo-bench-first-scan-") as scratch:
        (first, second), warm_first, cold, cached, states = best_of_rows(Path(scratch))
    print(f"bundled example credit_pipeline.py, {states} states kept; best of {REPEATS} rounds")
    print(f"(a) fresh folders, shipped defaults: first scan {first:.2f} s, second scan {second:.2f} s")
    print(f"(b) warm folders, new process: first scan {warm_first:.2f} s; "
          f"fresh minus warm {first - warm_first:+.2f} s (target <= 3 s)")
    print(f"(c) fresh folders, every default worked out by astroid: first scan {cold:.2f} s, "
          f"{cold - warm_first:+.2f} s over (b)")
    print(f"(d) fresh data folder, defaults from the per-user cache of (c): first scan {cached:.2f} s, "
          f"{cached - warm_first:+.2f} s over (b)")

if __name__ == "__main__":
    main()
