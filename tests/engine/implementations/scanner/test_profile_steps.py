"""The profile hook's library events answered natively (`ProfileSteps`) against its Python profile function
(`ProfilerScannerImplementation.profiler`): a scan records the same states, names, values, releases, links
and lineage either way, on every script of tests/support/scripts and the hostile ones a test process can
run, and the events the native steps must hand on still reach the scanner's handlers. The library calls
from and returns into a user frame's steady statement that the native steps answer are checked against
the profile function taking them (`native_profile_user_events` off)."""

import pytest
from support.code_scanner import ALTERNATING_WRITES, ALTERNATING_WRITES_IN_A_HELPER, shared_scanner
from support.scan_records import SCRIPTS, comparable, scan_outcome, script_scan

from vexo_lanthor.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation
from vexo_lanthor.engine.implementations.scanner.sys_monitoring_scanner import MonitoringScannerImplementation


def _profiler(native):
    scanner = shared_scanner()
    profiler = ProfilerScannerImplementation(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP,
                                             user_code_cache=dict(scanner.user_code_cache))
    profiler.native_profile_steps = profiler.quick_statement_steps = native
    return profiler


def scan_both_ways(text, scan_globals, values=True):
    """(recorded states, lineage, error type, ending) of a profile-hook scan with the native steps and the
    quick statement steps, then with the Python profile function taking every step."""
    return [scan_outcome(_profiler(native), text, scan_globals, values) for native in (True, False)]


# The script's alarm rings while some callback runs, and the profile hook absorbs what its handler raises
# there: with the Python profile function taking every event, the alarm lands in a callback more often, so
# the two scans record different things by the timing of the alarm alone.
_TIMED_BY_AN_ALARM = {"hostile/alarms_itself"}


@pytest.mark.slow
@pytest.mark.parametrize("name", [name for name in SCRIPTS if name not in _TIMED_BY_AN_ALARM])
def test_each_script_records_the_same_with_native_and_python_profile_steps(tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    native, python = scan_both_ways(*script_scan(name))
    assert comparable(name, native[0], native[1:]) == comparable(name, python[0], python[1:])


# A model fitted and scored inside a pipeline (library code calling `fit` and `predict` on library code),
# a table changed in place between library calls, and a generator of the script's resumed by a library.
SHAPES = {
    "a pipeline's model": """
import numpy as np
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
rng = np.random.default_rng(4)
X = rng.normal(size=(120, 3))
y = (X[:, 0] > 0).astype(int)
model = make_pipeline(StandardScaler(), LogisticRegression()).fit(X, y)
score = model.score(X, y)
""",
    "changes between library calls": """
import numpy as np
import pandas as pd
frame = pd.DataFrame({"a": np.arange(50.0), "b": np.ones(50)})
for k in range(50):
    if frame.at[k, "a"] > 20:
        frame.at[k, "b"] = 2.0
    else:
        frame.loc[k, "b"] = 0.5
total = frame.sum()
""",
    "a generator resumed by a library": """
import pandas as pd
def rows(n):
    for k in range(n):
        yield {"k": k, "square": k * k}
frame = pd.DataFrame(list(rows(30)))
parts = [part for _, part in frame.groupby(frame["k"] % 3)]
""",
}


@pytest.mark.parametrize("shape", SHAPES)
def test_library_heavy_shapes_record_the_same_both_ways(tmp_path, monkeypatch, shape):
    monkeypatch.chdir(tmp_path)
    native, python = scan_both_ways(SHAPES[shape], {"__name__": "__main__", "__file__": str(tmp_path / "shape.py")})
    assert native[0], "the shape records states"
    assert native == python


def test_an_event_with_a_handler_of_its_own_reaches_it(tmp_path, monkeypatch):
    # The native steps answer a C function's events only while no handler is registered for them.
    monkeypatch.chdir(tmp_path)
    seen = {}
    for native in (True, False):
        profiler = _profiler(native)
        calls = []
        profiler.profiler_handlers["c_call"] = lambda frame, function, calls=calls: calls.append(function.__name__)
        profiler.scan("import math\nvalues = [math.sqrt(k) for k in range(5)]\n",
                      scan_globals={"__name__": "__main__", "__file__": str(tmp_path / "c_calls.py")})
        seen[native] = calls
    assert seen[True].count("sqrt") == 5
    assert seen[True] == seen[False]


# Loops whose library calls and returns at one statement need nothing, next to what makes such an event
# need something: a name bound to a recorded table with no event in between, a table made or changed by
# the call, a statement binding what a call returns, a helper's frame (its locals a proxy), a generator
# resumed by a library, a method of a captured object returning None.
STEADY_STATEMENTS = {
    "alternating writes": ALTERNATING_WRITES,
    "a name bound with no event": """
import numpy as np
import pandas as pd
rows = pd.DataFrame({"amount": np.arange(30.0), "flag": np.zeros(30, dtype=int)})
for k in range(30):
    if k == 12:
        alias = rows
    if k > 12 and alias.at[k, "amount"] > 20:
        alias.at[k, "flag"] = 2
    else:
        rows.at[k, "flag"] = 0
total = rows["flag"].sum()
""",
    "a loop in a helper": ALTERNATING_WRITES_IN_A_HELPER,
    "values bound from calls": """
import numpy as np
import pandas as pd
rows = pd.DataFrame({"amount": np.arange(30.0), "flag": np.zeros(30, dtype=int)})
seen = []
for k in range(30):
    value = rows.at[k, "amount"]
    part = rows.iloc[k:k + 2]
    first, second = rows.iloc[k, 0], rows.iloc[k, 1]
    seen.append(value + first + second)
    rows.fillna(0, inplace=True)
frame = pd.DataFrame({"seen": seen})
""",
    "a generator and a comprehension": """
import pandas as pd
rows = pd.DataFrame({"k": range(20), "v": [k * 0.5 for k in range(20)]})
def pick(frame):
    for k in range(len(frame)):
        yield frame.at[k, "v"]
total = sum(pick(rows))
halves = [rows.at[k, "v"] / 2 for k in range(len(rows))]
frame = pd.DataFrame({"h": halves})
""",
}

# Writes in a loop whose statements reach values the quick statement steps leave to the whole way: through
# a view read out of a table, through a holder's attribute, through a row of an array the loop walks.
WRITES_IN_A_LOOP = {
    "a view's writes": """
import numpy as np
import pandas as pd
table = pd.DataFrame({"price": np.arange(20.0), "units": np.ones(20)})
prices = table["price"].to_numpy()
for k in range(3):
    prices[:4] *= 10
    table.at[k, "units"] = 2.0
total = float(table["price"].sum())
""",
    "a holder's frame": """
import numpy as np
import pandas as pd
class Batch:
    def __init__(self, frame):
        self.frame = frame
batch = Batch(pd.DataFrame({"price": np.arange(20.0)}))
for k in range(3):
    batch.frame.at[k, "price"] = -1.0
    batch.frame.loc[batch.frame.index[:2], "price"] *= 100
total = float(batch.frame["price"].sum())
""",
    "rows of an array": """
import numpy as np
import pandas as pd
values = pd.DataFrame({"a": np.arange(12.0), "b": np.ones(12)}).to_numpy()
for row in values:
    row[1] = row[0] * 2
frame = pd.DataFrame(values)
""",
}
STEADY_STATEMENTS.update(WRITES_IN_A_LOOP)


@pytest.mark.parametrize("shape", STEADY_STATEMENTS)
def test_steady_statements_and_quick_statement_steps_record_as_every_step_taken(tmp_path, monkeypatch, shape):
    monkeypatch.chdir(tmp_path)
    scan_globals = {"__name__": "__main__", "__file__": str(tmp_path / "steady.py")}
    profiler = _profiler(True)
    natively = scan_outcome(profiler, STEADY_STATEMENTS[shape], scan_globals)
    answered = profiler.profile_user_events_answered
    profiler.native_profile_user_events = False
    assert natively == scan_outcome(profiler, STEADY_STATEMENTS[shape], scan_globals)
    assert profiler.profile_user_events_answered == 0
    # The quick statement steps against every copy step taken.
    profiler.quick_statement_steps = False
    assert natively == scan_outcome(profiler, STEADY_STATEMENTS[shape], scan_globals)
    assert natively[0], "the shape records states"
    if shape not in WRITES_IN_A_LOOP:
        assert answered > 0


# A helper's returns answered by the states under its own stack: one helper called from several call sites
# (in a loop, from another helper, on two tables), and helpers whose locals change kind between calls (a
# table, then an array or a number, under the same parameter; a local bound to a new table per call).
_HELPER = """
import numpy as np
import pandas as pd
def mark(frame, i):
    if frame.at[i, "bmi"] > 0:
        frame.at[i, "flag"] = 1
    else:
        frame.at[i, "flag"] = -1
"""
_HELPER_CALLS = {
    "one call site in a loop": """
rows = pd.DataFrame({"bmi": np.arange(8.0) - 4, "flag": np.zeros(8, dtype=int)})
for i in range(len(rows)):
    mark(rows, i)
""",
    "two call sites on two tables": """
rows = pd.DataFrame({"bmi": np.arange(6.0) - 3, "flag": np.zeros(6, dtype=int)})
more = rows.copy()
for i in range(3):
    mark(rows, i)
    mark(more, i + 3)
mark(rows, 5)
""",
    "called from another helper": """
def mark_all(table):
    for k in range(len(table)):
        mark(table, k)
    return table
rows = pd.DataFrame({"bmi": np.arange(6.0) - 3, "flag": np.zeros(6, dtype=int)})
marked = mark_all(rows)
for i in range(2):
    mark(rows, i)
""",
    "a parameter that changes kind": """
def peek(value, i):
    first = value[i] if isinstance(value, list) else value.iloc[i]
    return first
rows = pd.DataFrame({"bmi": np.arange(6.0) - 3, "flag": np.zeros(6, dtype=int)})
for i in range(4):
    got = peek(rows["bmi"] if i % 2 else [i, i + 1], 0)
    mark(rows, i)
""",
    "a local bound anew per call": """
def scaled(frame, i):
    part = frame.head(i + 1)
    part.at[0, "bmi"] = 10.0
    return float(part["bmi"].sum())
rows = pd.DataFrame({"bmi": np.arange(6.0) - 3, "flag": np.zeros(6, dtype=int)})
for i in range(4):
    total = scaled(rows, i)
    mark(rows, i)
""",
    "a helper binding counts between library calls": """
def spread(frame, i):
    n = len(frame)
    frame.at[i, "bmi"] = frame.at[i, "bmi"] * 2
    rng = np.random.default_rng(i)
    frame.at[(i + 1) % n, "flag"] = int(rng.integers(0, 3))
    k = n - i
    frame.at[k - 1, "bmi"] = 1.0
rows = pd.DataFrame({"bmi": np.arange(6.0) - 3, "flag": np.zeros(6, dtype=int)})
for i in range(4):
    spread(rows, i)
    mark(rows, i)
""",
}


@pytest.mark.parametrize("reference", ["every state named", "Python profile function"])
@pytest.mark.parametrize("shape", _HELPER_CALLS)
def test_returns_answered_by_the_states_under_the_frames_stack_record_as_the_reference(
        tmp_path, monkeypatch, shape, reference):
    monkeypatch.chdir(tmp_path)
    scan_globals = {"__name__": "__main__", "__file__": str(tmp_path / "helper_calls.py")}
    text = _HELPER + _HELPER_CALLS[shape]
    profiler = _profiler(True)
    by_stack = scan_outcome(profiler, text, scan_globals)
    answered = profiler.profile_user_events_answered
    profiler.settled_naming_by_stack = False
    if reference == "Python profile function":
        profiler.native_profile_user_events = False
    assert by_stack == scan_outcome(profiler, text, scan_globals)
    assert by_stack[0], "the shape records states"
    if reference == "every state named":
        # The helper's returns are what the states under its stack let the native steps answer.
        assert answered > profiler.profile_user_events_answered


# The per-call quick paths of the profile hook (naming a frame's locals skipped where the native test finds
# every state named, a frame's stack at a new line of its function taken from another line's), each off
# against all on, over the helper shapes above, a generator resumed at one line by callers of their own, a
# helper with a nested function and a lambda, and writes in place after a skipped step: the same states,
# names, lines, values, parents, lineage, candidates and warnings.
_QUICK_PATHS = ("quick_local_naming", "quick_stack_entries")
_PER_CALL_SHAPES = {
    **{f"helper: {name}": _HELPER + text for name, text in _HELPER_CALLS.items()},
    "a generator resumed by two callers": """
import numpy as np
import pandas as pd
def halves(frame):
    for k in range(len(frame)):
        frame.at[k, "v"] = frame.at[k, "v"] / 2
        yield frame
rows = pd.DataFrame({"v": np.arange(6.0)})
walk = halves(rows)
first = next(walk)
def pull(source):
    got = next(source)
    got.at[0, "v"] = -1.0
    return got
second = pull(walk)
rest = [part.shape for part in walk]
""",
    "a helper with a nested function and a lambda": """
import numpy as np
import pandas as pd
def shift(frame, i):
    def bump(table):
        table.at[i, "v"] = table.at[i, "v"] + 1
        return table
    scale = lambda table: table.at[i, "v"] * 2
    bump(frame)
    frame.at[i, "w"] = scale(frame)
rows = pd.DataFrame({"v": np.arange(5.0), "w": np.zeros(5)})
for i in range(5):
    shift(rows, i)
""",
    "in-place writes after a skipped step": """
import numpy as np
import pandas as pd
def mark(frame, i):
    frame.at[i, "flag"] = 1 if frame.at[i, "bmi"] > 0 else -1
rows = pd.DataFrame({"bmi": np.arange(8.0) - 4, "flag": np.zeros(8, dtype=int)})
for i in range(len(rows)):
    mark(rows, i)
rows["bmi"] *= 10
rows.loc[rows.index[:2], "flag"] = 7
mark(rows, 3)
view = rows["bmi"].to_numpy()
view[:3] += 1000
mark(rows, 0)
total = float(rows["bmi"].sum())
""",
}


def _per_call_outcome(profiler, text, scan_globals):
    outcome = scan_outcome(profiler, text, scan_globals)
    results = profiler.scan_results
    candidates = sorted((state.line_no, state.state_name or "", tuple(sorted(state.names)))
                        for state in results.candidate_test_states)
    return outcome, candidates, sorted(results.warnings)


@pytest.mark.parametrize("quick_path", _QUICK_PATHS)
@pytest.mark.parametrize("shape", _PER_CALL_SHAPES)
def test_per_call_quick_paths_record_as_their_reference(tmp_path, monkeypatch, shape, quick_path):
    monkeypatch.chdir(tmp_path)
    scan_globals = {"__name__": "__main__", "__file__": str(tmp_path / "per_call.py")}
    text = _PER_CALL_SHAPES[shape]
    profiler = _profiler(True)
    quick = _per_call_outcome(profiler, text, scan_globals)
    setattr(profiler, quick_path, False)
    assert quick == _per_call_outcome(profiler, text, scan_globals)
    assert quick[0][0], "the shape records states"


# Loops whose library calls from a line the frame moves to are answered natively when the steps would only
# move the frame there: an inert line, or a statement writing only through its own target into a value
# whose state is the statement's own from an earlier run. A generated table of write forms (and a read
# alone) crossed with where they run (the loop's body, a helper called per row, a helper writing in one of
# two branches) and with what the script does between the turns (nothing, a write in place of its own, a
# name bound to another table halfway, a view of the table written through): the native steps, the Python
# profile function and every copy step taken record the same states, values and lineage, and the
# monitoring scanner its native steps as its Python ones.
_WRITE_FORMS = {
    "an .at write": 'TABLE.at[i, "flag"] = 1',
    "a .loc write": 'TABLE.loc[i, "flag"] = 2',
    "an .iat write": "TABLE.iat[i, 1] = 3",
    "an augmented column write": 'TABLE["amount"] *= 1.5',
    "a read alone": 'seen.append(TABLE.at[i, "amount"])',
}
_WHERE = {
    "loop body": "for i in range(8):\n    BEFORE\n    FORM\n",
    "helper per row": "def step(table, i):\n    FORM\nfor i in range(8):\n    BEFORE\n    step(rows, i)\n",
    # The branches alternate: each write line is moved to again once both are noted.
    "loop body, two branches": ("for i in range(8):\n    BEFORE\n    if i % 2 == 0:\n        FORM\n    else:\n"
                                "        rows.at[i, \"flag\"] = -1\n"),
    "helper with two branches": ("def step(table, i):\n    if i % 2 == 0:\n        FORM\n"
                                 "    else:\n        table.at[i, \"flag\"] = -1\nfor i in range(8):\n    BEFORE\n"
                                 "    step(rows, i)\n"),
    # A function of the script called by a builtin, writing the module's table, whose arguments hold nothing
    # recorded.
    "key function of sorted": ("def key(i):\n    global rows\n    BEFORE\n    FORM\n    return -i\n"
                               "order = sorted(range(8), key=key)\n"),
    "builtin map of a function": ("def key(i):\n    global rows\n    BEFORE\n    FORM\n    return -i\n"
                                "order = list(map(key, range(8)))\n"),
}
_BETWEEN = {
    "nothing between": "pass",
    "an in-place write between turns": 'if i % 3 == 2:\n        rows["amount"] += 100.0',
    "another table bound halfway": "if i == 4:\n        rows = rows.copy()",
    "a view written through": "if i == 5:\n        view = rows[\"amount\"].to_numpy()\n        view[:2] *= 10",
}


def _loop_script(form, where, between):
    body = _WHERE[where].replace("BEFORE", _BETWEEN[between])
    body = body.replace("FORM", _WRITE_FORMS[form].replace("TABLE", "table" if "helper" in where else "rows"))
    return ("import numpy as np\nimport pandas as pd\nseen = []\n"
            "rows = pd.DataFrame({\"amount\": np.arange(8.0), \"flag\": np.zeros(8, dtype=int)})\n"
            f"{body}total = float(rows[\"amount\"].sum()) + float(rows[\"flag\"].sum())\n")


@pytest.mark.parametrize("between", _BETWEEN)
@pytest.mark.parametrize("where", _WHERE)
@pytest.mark.parametrize("form", _WRITE_FORMS)
def test_calls_from_lines_a_frame_moves_to_record_as_every_step_taken(tmp_path, monkeypatch, form, where, between):
    monkeypatch.chdir(tmp_path)
    text = _loop_script(form, where, between)
    scan_globals = {"__name__": "__main__", "__file__": str(tmp_path / "moves.py")}
    profiler = _profiler(True)
    natively = _per_call_outcome(profiler, text, scan_globals)
    assert natively[0][0], "the shape records states"
    assert profiler.profile_user_events_answered > 0
    profiler.native_profile_user_events = False
    assert natively == _per_call_outcome(profiler, text, scan_globals)
    profiler.quick_statement_steps = False
    assert natively == _per_call_outcome(profiler, text, scan_globals)
    # The monitoring scanner's native steps against its Python ones, on the same script.
    scanner = shared_scanner()
    tracer = MonitoringScannerImplementation(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP,
                                             user_code_cache=dict(scanner.user_code_cache))
    monitoring = []
    for native in (True, False):
        tracer.native_line_steps = tracer.native_return_steps = tracer.quick_user_returns = native
        monitoring.append((scan_outcome(tracer, text, scan_globals), sorted(tracer.scan_results.warnings)))
    assert monitoring[0] == monitoring[1]


# A helper or a key function writing a row of a table per call, through its own target: once the write's state
# stands for its last run, the library calls of its lines are answered natively, so the Python profile function
# is handed as many of them at 32 rows as at 8 (the first rows' only), and the scan records what the Python
# profile function taking every event records.
_PER_ROW_TABLE = 'rows = pd.DataFrame({"bmi": np.arange(N) - N / 2, "flag": np.zeros(N, dtype=int)})\n'
_PER_ROW_KEY = ('def key(i):\n    if rows.at[i, "bmi"] > 0:\n        rows.at[i, "flag"] = 1\n    else:\n'
                '        rows.at[i, "flag"] = -1\n    return -i\n')
_PER_ROW_WRITERS = {
    "helper per row": _HELPER + _PER_ROW_TABLE + "for i in range(len(rows)):\n    mark(rows, i)\n",
    "key function of sorted": "import numpy as np\nimport pandas as pd\n" + _PER_ROW_TABLE + _PER_ROW_KEY
                              + "order = sorted(range(N), key=key)\n",
    "builtin map of a function": "import numpy as np\nimport pandas as pd\n" + _PER_ROW_TABLE + _PER_ROW_KEY
                                 + "order = list(map(key, range(N)))\n",
}


@pytest.mark.parametrize("shape", _PER_ROW_WRITERS)
def test_per_row_writes_through_own_targets_are_answered_natively_whatever_the_rows(tmp_path, monkeypatch, shape):
    monkeypatch.chdir(tmp_path)
    scan_globals = {"__name__": "__main__", "__file__": str(tmp_path / "per_row.py")}
    handed = {}
    for rows in (8, 32):
        text = _PER_ROW_WRITERS[shape].replace("N", str(rows))
        profiler = _profiler(True)
        python_steps = profiler.profiler
        seen = []

        def counting(frame, event, arg, python_steps=python_steps, seen=seen):
            back = frame.f_back
            if event == "call" and back is not None and back.f_code.co_name in ("mark", "key") and (
                    frame.f_code.co_name not in ("mark", "key")):
                seen.append(back.f_lineno)
            return python_steps(frame, event, arg)

        profiler.profiler = counting
        natively = _per_call_outcome(profiler, text, scan_globals)
        assert natively[0][0], "the shape records states"
        handed[rows] = len(seen)
        profiler = _profiler(True)
        profiler.native_profile_user_events = False
        assert natively == _per_call_outcome(profiler, text, scan_globals)
    assert handed[32] == handed[8], handed
