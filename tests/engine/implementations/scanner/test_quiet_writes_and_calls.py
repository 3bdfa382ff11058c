"""The monitoring scanner's quiet line steps on a line that only hands values to the user's own function
(``mark(rows, i)``) and on a statement run again that writes through its own targets (``frame.at[i, "flag"]
= 1``), against `_line_steps` for those lines (`quiet_handing_lines` off): the states a scan records, their
names, values, lines, lineage and the guard's warnings are the same, for a generated table of write forms x
the kinds they write x where the per-row call is made x what happens after the loop (a write in place the
scan sees, one it does not see, the helper's name bound to another function part-way)."""

import itertools

import pytest
from support.code_scanner import shared_scanner
from support.scan_records import scan_outcome

from vexo_lanthor.engine.implementations.scanner.sys_monitoring_scanner import MonitoringScannerImplementation

# The helper's write, by the kind of what it writes: (the table's making, the write of row ``i``).
WRITES = {
    "frame .at": ('pd.DataFrame({"v": np.arange(N) - N / 2, "flag": np.zeros(N, dtype=int)})',
                  'frame.at[i, "flag"] = 1 if frame.at[i, "v"] > 0 else -1'),
    "frame .loc augmented": ('pd.DataFrame({"v": np.arange(N) - N / 2, "flag": np.zeros(N)})',
                             'frame.loc[i, "flag"] += frame.loc[i, "v"]'),
    "frame column item": ('pd.DataFrame({"v": np.arange(N) - N / 2, "flag": np.zeros(N)})',
                          'frame["flag"].values[i] = i'),
    "series .iloc": ("pd.Series(np.arange(N) - N / 2)", "frame.iloc[i] = -frame.iloc[i]"),
    "array item": ("np.arange(N * 2.0).reshape(N, 2)", "frame[i, 1] = frame[i, 0] * 2"),
}

# Where the per-row call is made.
CALLERS = {
    "module loop": "for i in range(N):\n    mark(rows, i)\n",
    "a function's loop": "def run(table):\n    for i in range(N):\n        mark(table, i)\nrun(rows)\n",
    "while loop": "i = 0\nwhile i < N:\n    mark(rows, i)\n    i += 1\n",
}

# After the per-row calls.
AFTER = {
    "nothing": "",
    "a write the scan sees": "rows[:2] *= 1000\nmark(rows, 1)\n",
    "a write it does not see": "view = rows if isinstance(rows, np.ndarray) else rows.to_numpy()\n"
                               "np.multiply.at(view, [0], 1000)\n",
    "the name bound to another function part-way": "",
}


def script(write, caller, after):
    making, statement = WRITES[write]
    helper = f"def mark(frame, i):\n    {statement}\n"
    calls = CALLERS[caller]
    if after == "the name bound to another function part-way":
        # Half the rows through the user's helper, then the same statement calls a function that is not the
        # user's (its result is not bound).
        for handed in ("rows", "table"):
            indent = "        " if handed == "table" else "    "
            calls = calls.replace(f"mark({handed}, i)\n",
                                  f"mark({handed}, i)\n{indent}if i == N // 2:\n{indent}    mark = np.add\n")
        calls = calls.replace("def run(table):\n", "def run(table):\n    global mark\n")
    return (f"import numpy as np\nimport pandas as pd\nN = 12\nrows = {making}\n{helper}{calls}{AFTER[after]}"
            "total = float(np.asarray(rows, dtype=float).sum())\n")


CASES = list(itertools.product(WRITES, CALLERS, AFTER))


# Each fast path against its switch turned off: the quiet steps of a line that only hands values to the user's
# function and of a rerun write through the statement's own targets (`quiet_handing_lines`), and the row's
# number a quiet line of the helper held back, kept held at the helper's return of nothing and at its next
# call when the call capture only names the callee's own states again (`quick_held_values`: the value taken
# at each return and call).
SWITCHES = ("quiet_handing_lines", "quick_held_values")


@pytest.mark.parametrize("switch", SWITCHES)
@pytest.mark.parametrize("write, caller, after", CASES)
def test_quiet_calls_and_held_values_record_as_the_full_steps(tmp_path, monkeypatch, write, caller, after, switch):
    monkeypatch.chdir(tmp_path)
    text = script(write, caller, after)
    scan_globals = {"__name__": "__main__", "__file__": "helper_rows.py"}
    scanner = shared_scanner()
    tracer = MonitoringScannerImplementation(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP,
                                             user_code_cache=dict(scanner.user_code_cache))
    quick = scan_outcome(tracer, text, scan_globals), sorted(tracer.scan_results.warnings)
    assert getattr(tracer, switch) is True
    setattr(tracer, switch, False)
    plain = scan_outcome(tracer, text, scan_globals), sorted(tracer.scan_results.warnings)
    assert quick[0][2] is None, quick[0][2]
    assert quick[0][0], "the script records states"
    assert quick == plain
