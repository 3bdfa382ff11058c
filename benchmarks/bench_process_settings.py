"""What putting a script's process back costs per scan: the sweep of the loaded modules' bindings against
the other rows of the process's settings, and both against a scan of a small script.

The process first loads what the daemon has loaded by its first scan (numpy, pandas, scikit-learn,
matplotlib, the scanner), so the sweep walks as many modules as it does there. Timed, each the best of a
few rounds:

(a) the sweep alone (`ModuleBindings`: taken, then put back with nothing changed);
(b) every row of the process's settings, the sweep among them (`KeptProcessSettings` without children);
(c) the same rows without the sweep;
(d) the daemon's path for one scan: its isolation around a monitoring scan of a small script (two sweeps,
    the isolation's and the scanner's), against (e) the same scan with both takes of the sweep left out;
(f) the sweep and (g) the daemon's path with every namespace copied again and compared entry by entry
    (`module_bindings.reuse_kept_copies = False`, the kept copies' reference);
(h) the daemon's path for the script registering a library class with an ABC, which is taken back (every
    ABC's cache emptied), against (d).

Run from the repository root: ``.venv/bin/python benchmarks/bench_process_settings.py``. Prints times and
ratios only; never fails on one.
"""

from __future__ import annotations

import sys
import types
from pathlib import Path

from harness import best_time, checkout_when_built

checkout_when_built(Path(__file__).resolve().parent.parent)

import matplotlib  # noqa: E402,F401 - loaded as the daemon has them loaded
import numpy  # noqa: E402,F401
import pandas  # noqa: E402,F401
import sklearn.ensemble  # noqa: E402,F401

from vexo_lanthor.engine.daemons.utils import script_isolation  # noqa: E402
from vexo_lanthor.engine.implementations.scanner import DebuggerCodeScanner  # noqa: E402
from vexo_lanthor.engine.implementations.scanner.helpers import module_bindings, process_settings  # noqa: E402
from vexo_lanthor.engine.implementations.scanner.helpers.module_bindings import ModuleBindings  # noqa: E402

SCRIPT = ("import pandas as pd\nframe = pd.DataFrame({'a': range(50), 'b': range(50)})\n"
          "frame['c'] = frame['a'] * 2\ntotal = frame['c'].sum()\n")
REGISTERS = SCRIPT + "import collections.abc\ncollections.abc.Sequence.register(pd.Series)\n"


def sweep() -> None:
    ModuleBindings().restore()


def rows() -> None:
    process_settings.KeptProcessSettings(children=False).restore()


def daemon_scan(scanner: DebuggerCodeScanner, script: str = SCRIPT) -> None:
    with script_isolation():
        result = scanner.scan_code(script, scan_globals={"__name__": "__main__", "__file__": "bench.py"})
    assert result.scan_errors is None, result.scan_errors


def main() -> None:
    modules = sum(type(module) is types.ModuleType for module in list(sys.modules.values()))
    print(f"{modules} modules loaded")
    scanner = DebuggerCodeScanner()
    daemon_scan(scanner)
    swept = best_time(sweep, repeat=5)
    every_row = best_time(rows, repeat=5)
    table = process_settings.PROCESS_SETTINGS
    without = tuple(row for row in table if row[1] is not process_settings._module_bindings)
    process_settings.PROCESS_SETTINGS = without
    other_rows = best_time(rows, repeat=5)
    plain_scan = best_time(lambda: daemon_scan(scanner), repeat=5, min_time=1.0)
    process_settings.PROCESS_SETTINGS = table
    full_scan = best_time(lambda: daemon_scan(scanner), repeat=5, min_time=1.0)
    module_bindings.reuse_kept_copies = False
    copied_sweep = best_time(sweep, repeat=5)
    copied_scan = best_time(lambda: daemon_scan(scanner), repeat=5, min_time=1.0)
    module_bindings.reuse_kept_copies = True
    registering_scan = best_time(lambda: daemon_scan(scanner, REGISTERS), repeat=5, min_time=1.0)
    print(f"(a) the sweep, taken and put back:        {swept * 1e3:8.2f} ms")
    print(f"(b) every row, the sweep among them:       {every_row * 1e3:8.2f} ms")
    print(f"(c) every row but the sweep:               {other_rows * 1e3:8.2f} ms  "
          f"(b)/(c) {every_row / other_rows:.2f}x")
    print(f"(d) the daemon's path for one scan:        {full_scan * 1e3:8.2f} ms")
    print(f"(e) the same without the sweep:            {plain_scan * 1e3:8.2f} ms  "
          f"(d)/(e) {full_scan / plain_scan:.2f}x, +{(full_scan - plain_scan) * 1e3:.1f} ms a scan")
    print(f"(f) the sweep, every namespace copied:     {copied_sweep * 1e3:8.2f} ms  (f)/(a) {copied_sweep / swept:.2f}x")
    print(f"(g) the daemon's path, every one copied:   {copied_scan * 1e3:8.2f} ms  (g)/(d) {copied_scan / full_scan:.2f}x")
    print(f"(h) the daemon's path, an ABC registration: {registering_scan * 1e3:7.2f} ms  "
          f"(h)/(d) {registering_scan / full_scan:.2f}x")


if __name__ == "__main__":
    main()
