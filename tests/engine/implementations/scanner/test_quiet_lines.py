"""The quiet line steps of the monitoring scanner (`CaptureSteps._quiet_line_steps`) against `_line_steps`
for every event, the native line steps that answer a steady loop's events against both, and the native
return steps against the Python return callback: the states a scan records, their names, values, lines and
lineage, are the same each way, for the scripts of tests/support/scripts and the hostile ones a test process
can run."""

import pandas as pd
import pytest
from support.code_scanner import ALTERNATING_WRITES, shared_scanner
from support.scan_records import SCRIPTS, comparable, scan_outcome, script_scan

from vexo_lanthor.engine.implementations.scanner.scan_results import CodeScannerResult
from vexo_lanthor.engine.implementations.scanner.sys_monitoring_scanner import MonitoringScannerImplementation

# (native line steps, quiet line steps, native return steps): all, the quiet line steps alone with native
# returns (the native line steps' reference), none (the Python return callback, the native returns' reference,
# with every return into user code taken the whole way, the reference of `_returns_nothing`).
EACH_WAY = ((True, True, True), (False, True, True), (False, False, False))


def scan_each_way(text, scan_globals, values=True, ways=EACH_WAY):
    """(recorded states, lineage, error type, ending) of a scan each way of ``ways``."""
    scanner = shared_scanner()
    tracer = MonitoringScannerImplementation(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP,
                                             user_code_cache=dict(scanner.user_code_cache))
    outcomes = []
    for native, quiet, returns in ways:
        tracer.native_line_steps, tracer.quiet_line_steps, tracer.native_return_steps = native, quiet, returns
        tracer.quick_user_returns = returns
        outcomes.append(scan_outcome(tracer, text, scan_globals, values))
    return outcomes


RUNNING_TOTALS = {
    "a total and a count": """
import pandas as pd
s = 0
count = 0
for i in range(400):
    s = s + i
    count += 1
frame = pd.DataFrame({'a': [s, count]})
""",
    "a total that meets another name's value": """
import pandas as pd
limit = 300
s = 0
for i in range(30):
    s += i
    held = s
    if s == 45:
        kept = s
frame = pd.DataFrame({'a': [s, held, kept, limit]})
""",
    "a total in a helper, read by a table in the loop": """
import pandas as pd
def tally(n):
    total = 0.0
    for step in range(n):
        total = total + step * 0.5
        if step % 7 == 0:
            frame = pd.DataFrame({'t': [total]})
    return total, frame
out, last = tally(50)
again = tally(5)
""",
    "a total of texts and of a list": """
import pandas as pd
text = ''
rows = []
for i in range(60):
    text = text + str(i % 3)
    rows = rows + [i]
frame = pd.DataFrame({'r': rows, 't': list(text)})
""",
    "an augmented total that turns into an array, and a list grown in place": """
import numpy as np
import pandas as pd
acc = 0
rows = []
for i in range(8):
    acc += i
    rows += [acc]
    if i == 3:
        acc = np.zeros(2) + acc
frame = pd.DataFrame({'a': acc, 'b': rows[:2]})
""",
    "totals of tuples and texts, both forms": """
import pandas as pd
pair = ()
word = ''
for i in range(12):
    pair = pair + (i,)
    word += 'ab'[i % 2]
frame = pd.DataFrame({'p': list(pair), 'w': list(word)})
""",
    "a total that becomes a frame, then grows as one": """
import pandas as pd
s = 0
for i in range(10):
    s = s + i
    if i == 6:
        s = pd.DataFrame({'a': [s]})
total = s
for i in range(3):
    s = s + 1
    s += 1
out = s
""",
    "a total read by a helper at each step": """
import pandas as pd
def show(value):
    return pd.DataFrame({'v': [value]})
s = 0
for i in range(6):
    s += i
    seen = show(s)
    s = s + 1
frame = pd.DataFrame({'a': [s]})
""",
    "totals in nested functions": """
import pandas as pd
def outer(n):
    acc = 0
    def inner(k):
        part = 0
        for j in range(k):
            part += j
            part = part * 1
        return part
    for i in range(n):
        acc = acc + inner(i)
        acc += 1
    return pd.DataFrame({'a': [acc]})
first = outer(5)
second = outer(3)
""",
    "totals over the rows of frames": """
import pandas as pd
frames = [pd.DataFrame({'a': [i, i + 1]}) for i in range(4)]
s = 0
count = 0
for piece in frames:
    s = s + piece['a'].sum()
    count += 1
    last = piece
for index, row in frames[0].iterrows():
    s += row['a']
frame = pd.DataFrame({'s': [s], 'c': [count]})
""",
    "a total that passes through another name's small number": """
import pandas as pd
marker = 10
other = 3
s = 0
for i in range(6):
    s += i
    s = s + 0
frame = pd.DataFrame({'a': [s, marker, other]})
""",
    "a total kept aside under another name, and a while loop": """
import pandas as pd
s = 0.5
previous = None
n = 0
while n < 20:
    previous = s
    s = s * 1.5 + n
    n += 1
frame = pd.DataFrame({'s': [s], 'p': [previous]})
""",
    # The native line steps take a steady loop's events: each shape below leaves it, or comes back to it.
    "two statements binding the total in turn": """
import pandas as pd
s = 0
for i in range(300):
    if i % 3:
        s = s + i
    else:
        s = s - 1
frame = pd.DataFrame({'a': [s]})
""",
    "a total that stops being a plain number and a break": """
import numpy as np
import pandas as pd
s = 0
for i in range(300):
    s += i
    if i == 150:
        s = np.int64(s)
    if s > 30000:
        break
frame = pd.DataFrame({'a': [s]})
""",
    "a generator's total, resumed between its yields": """
import pandas as pd
def totals(n):
    s = 0
    for i in range(n):
        s = s + i
        if i % 50 == 49:
            yield s
kept = list(totals(400))
frame = pd.DataFrame({'a': kept})
""",
    "a closure's total and a global bumped by a helper": """
import pandas as pd
g = 0
def bump():
    global g
    g = g + 1000
def outer():
    total = 0
    def read():
        return total
    for i in range(200):
        total = total + i
        if i % 40 == 0:
            bump()
    return pd.DataFrame({'a': [total, read(), g]})
for i in range(100):
    g = g + 1
out = outer()
""",
    "a thread started in the loop": """
import threading
import pandas as pd
s = 0
for i in range(300):
    s = s + i
    if i == 150:
        worker = threading.Thread(target=lambda: None)
        worker.start()
        worker.join()
frame = pd.DataFrame({'a': [s]})
""",
    "totals of each kind of number and text, plain or not": """
import decimal
import fractions
import numpy as np
import pandas as pd
class Label(str):
    pass
big = 2**63
f = 0.0
b = b""
c = 0j
d = decimal.Decimal("0.1")
q = fractions.Fraction(1, 3)
n = np.float64(0.5)
t = Label("a")
for i in range(60):
    big = big + 2**53 + i
    f = f + (float("inf") if i == 30 else 0.5)
    b = b + b"x"
    c = c + 1j
    d = d + decimal.Decimal(i)
    q = q + i
    n = n + i
    t = t + "b"
frame = pd.DataFrame({"a": [big, f, len(b), c.imag, float(d), float(q), n, len(t)]})
""",
    "a recursive helper's loops, one frame inside another": """
import pandas as pd
def walk(depth):
    s = 0
    for i in range(50):
        s = s + i * depth
    if depth:
        s = s + walk(depth - 1)['a'][0]
    return pd.DataFrame({'a': [s]})
out = walk(4)
""",
}


def test_a_running_total_is_one_state_holding_its_last_value(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    native, quiet, plain = scan_each_way(RUNNING_TOTALS["a total and a count"],
                                  {"__name__": "__main__", "__file__": "totals.py"})
    assert native == quiet == plain
    # Inside the loop: one state of the total, holding its value after the last iteration.
    totals = [entry for entry in quiet[0] if entry[0][2] == "s" and len(entry[0][5]) == 2]
    assert [entry[1] for entry in totals] == [repr(sum(range(400)))]


# Returns of library code into user code that the return capture leaves (an indexer, a number, None from a
# method of an object not recorded) beside ones it takes, on lines with and without capture targets.
USER_RETURNS = {
    "an alternating .at loop": ALTERNATING_WRITES,
    "indexers and values kept by names, in a helper": """
import pandas as pd
def mark(table, k):
    at = table.at
    before = at[k, "a"]
    table.loc[k, "a"] = before * 2
    table.fillna(0, inplace=True)
    return table
rows = pd.DataFrame({"a": [1.0, None, 3.0, 4.0]})
for k in range(4):
    rows = mark(rows, k)
    cell = rows.at[k, "a"]
kept = [rows.at, cell]
""",
    "an indexer's class gaining a model's names, and a class registered, in the loop": """
import abc
import pandas as pd
class Marker(abc.ABC):
    pass
class Other:
    pass
rows = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]})
indexer = type(rows.at)
try:
    for k in range(6):
        rows.at[k, "a"] = rows.at[k, "a"] * 2
        if k == 1:
            Marker.register(Other)
        if k == 3:
            indexer.fit = lambda self, *args: self
            indexer.predict = lambda self, data: data
        cell = rows.at[k, "a"]
finally:
    for name in ("fit", "predict"):
        if name in vars(indexer):
            delattr(indexer, name)
total = rows["a"].sum()
""",
}


@pytest.mark.parametrize("script", [*RUNNING_TOTALS, *USER_RETURNS])
def test_running_totals_and_returns_record_the_same_each_way(tmp_path, monkeypatch, script):
    monkeypatch.chdir(tmp_path)
    text = RUNNING_TOTALS[script] if script in RUNNING_TOTALS else USER_RETURNS[script]
    native, quiet, plain = scan_each_way(text, {"__name__": "__main__", "__file__": "loops.py"})
    assert quiet[2] is None
    assert native == quiet == plain


@pytest.mark.parametrize("script", [*RUNNING_TOTALS, *USER_RETURNS])
def test_locals_named_throughout_are_skipped_with_the_same_records(tmp_path, monkeypatch, script):
    monkeypatch.chdir(tmp_path)
    text = RUNNING_TOTALS[script] if script in RUNNING_TOTALS else USER_RETURNS[script]
    scan_globals = {"__name__": "__main__", "__file__": "loops.py"}
    answers = []
    named_throughout = CodeScannerResult.named_throughout

    def noted(self, object_id, name):
        answers.append(named_throughout(self, object_id, name))
        return answers[-1]

    monkeypatch.setattr(CodeScannerResult, "named_throughout", noted)
    skipping = scan_each_way(text, scan_globals, ways=EACH_WAY[:1])
    monkeypatch.setattr(CodeScannerResult, "named_throughout", lambda self, object_id, name: False)
    assert skipping == scan_each_way(text, scan_globals, ways=EACH_WAY[:1])
    if script == "an alternating .at loop":
        assert any(answers)


# A variable bound again by another statement: the value it holds at a line is the statement's that last
# bound it. (script, the variable, {line of a statement binding it: the value its state holds}, the line
# whose state the table descends from, the lines the looping statement's state descends from.)
REBOUND = {
    "straight on": ("""
import pandas as pd
x = 1000
y = x + 1
x = 2000
frame = pd.DataFrame({'a': [x, y]})
""", "x", {3: 1000, 5: 2000}, 5, None),
    "a loop's total": ("""
import pandas as pd
s = 1000
for i in range(1000, 1400):
    s = s + i
frame = pd.DataFrame({'a': [s]})
""", "s", {3: 1000, 5: 1000 + sum(range(1000, 1400))}, 5, {3}),
    "a helper's while": ("""
import pandas as pd
def grow(limit):
    total = 1000.5
    while total < limit:
        total += 1000.5
    frame = pd.DataFrame({'t': [total]})
    return frame
out = grow(50000.0)
""", "total", {6: 50025.0}, 6, None),
}


@pytest.mark.parametrize("case", REBOUND)
def test_a_variable_bound_again_is_the_state_of_the_statement_that_bound_it(tmp_path, monkeypatch, case):
    monkeypatch.chdir(tmp_path)
    text, name, values, table_from, loop_from = REBOUND[case]
    native, quiet, plain = scan_each_way(text, {"__name__": "__main__", "__file__": "rebound.py"})
    assert native == quiet == plain
    result = shared_scanner().scan_code(text, scan_globals={"__name__": "__main__", "__file__": "rebound.py"})
    assert result.scan_errors is None
    bound = {state.line_no: state for state in result.values if state.state_name == name}
    # Each statement's state holds what that statement gave the variable, never a later statement's value.
    assert {line: state.value for line, state in bound.items()} == values
    table = [state for state in result.values if isinstance(state.value, pd.DataFrame)][0]
    assert {parent.line_no for parent in table.parent if parent.state_name == name} == {table_from}
    if loop_from is not None:
        # The looping statement read the value before it: linked to the state of that value.
        last = max(values)
        assert {parent.line_no for parent in bound[last].parent if parent.state_name == name} == loop_from


@pytest.mark.slow
@pytest.mark.parametrize("name", SCRIPTS)
def test_each_script_records_the_same_with_and_without_quiet_lines(tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    text, scan_globals, values = script_scan(name)
    # The scanner as it runs against one with no line steps and the Python return callback: a scan of the
    # threaded script takes a minute or more.
    quiet, plain = scan_each_way(text, scan_globals, values=values, ways=EACH_WAY[::2])
    assert comparable(name, quiet[0], quiet[1:]) == comparable(name, plain[0], plain[1:])


@pytest.mark.parametrize("script", [*RUNNING_TOTALS, *USER_RETURNS])
def test_returns_into_user_code_answered_natively_record_as_the_python_steps(tmp_path, monkeypatch, script):
    monkeypatch.chdir(tmp_path)
    text = RUNNING_TOTALS[script] if script in RUNNING_TOTALS else USER_RETURNS[script]
    scan_globals = {"__name__": "__main__", "__file__": "loops.py"}
    scanner = shared_scanner()
    tracer = MonitoringScannerImplementation(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP,
                                             user_code_cache=dict(scanner.user_code_cache))
    natively = scan_outcome(tracer, text, scan_globals)
    answered = tracer.user_returns_answered
    tracer.native_user_returns = False
    assert natively == scan_outcome(tracer, text, scan_globals)
    assert tracer.user_returns_answered == 0
    if script in USER_RETURNS:
        assert answered > 0


# A helper called per row whose plain parameter (the row's number) a quiet line holds back: the library returns
# into the helper that need nothing leave it held back. Against the store taking it at each such return, and
# against every return taken the whole way: helpers reading and writing cells, a parameter read after the
# returns (a count kept, a value handed on), a helper changing its table in place after the held value, and
# writes in place after the loop.
HELD_PARAMETERS = {
    "a helper per row": """
import numpy as np
import pandas as pd
def mark(frame, i):
    if frame.at[i, "bmi"] > 0:
        frame.at[i, "flag"] = 1
    else:
        frame.at[i, "flag"] = -1
rows = pd.DataFrame({"bmi": np.arange(12.0) - 6, "flag": np.zeros(12, dtype=int)})
for i in range(len(rows)):
    mark(rows, i)
total = int(rows["flag"].sum())
""",
    "the parameter read after the returns": """
import numpy as np
import pandas as pd
seen = []
def mark(frame, i):
    value = frame.at[i, "bmi"]
    k = i * 2
    seen.append(k + value)
    frame.at[i, "flag"] = k
    return k
rows = pd.DataFrame({"bmi": np.arange(10.0), "flag": np.zeros(10, dtype=int)})
last = 0
for i in range(len(rows)):
    last = mark(rows, i)
frame = pd.DataFrame({"seen": seen})
""",
    "writes in place after the loop": """
import numpy as np
import pandas as pd
def mark(frame, i, scale):
    frame.at[i, "flag"] = 1 if frame.at[i, "bmi"] > 0 else -1
    frame.loc[frame.index[:1], "bmi"] *= scale
rows = pd.DataFrame({"bmi": np.arange(8.0) - 4, "flag": np.zeros(8, dtype=int)})
for i in range(len(rows)):
    mark(rows, i, 1.0)
rows["bmi"] *= 10
view = rows["bmi"].to_numpy()
view[:3] += 1000
mark(rows, 2, 3.0)
total = float(rows["bmi"].sum())
""",
}


def _helper_rows_scan(tmp_path, monkeypatch, script):
    """The text of a script of `HELD_PARAMETERS`, its globals and a scanner of its own, run in ``tmp_path``."""
    monkeypatch.chdir(tmp_path)
    text = HELD_PARAMETERS[script]
    scan_globals = {"__name__": "__main__", "__file__": "helper_rows.py"}
    scanner = shared_scanner()
    tracer = MonitoringScannerImplementation(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP,
                                             user_code_cache=dict(scanner.user_code_cache))
    return text, scan_globals, tracer


@pytest.mark.parametrize("reference", ["held values taken at each return", "every return the whole way"])
@pytest.mark.parametrize("script", HELD_PARAMETERS)
def test_held_values_left_held_at_returns_record_as_the_reference(tmp_path, monkeypatch, script, reference):
    text, scan_globals, tracer = _helper_rows_scan(tmp_path, monkeypatch, script)
    quick = scan_outcome(tracer, text, scan_globals), sorted(tracer.scan_results.warnings)
    answered = tracer.user_returns_answered
    if reference == "held values taken at each return":
        tracer.quick_held_values = False
    else:
        tracer.quick_user_returns = tracer.native_return_steps = False
    assert quick == (scan_outcome(tracer, text, scan_globals), sorted(tracer.scan_results.warnings))
    assert quick[0][0], "the script records states"
    if reference == "held values taken at each return" and script == "a helper per row":
        # The helper's first return at each row, with the row's number held back, is answered natively.
        assert answered > tracer.user_returns_answered


@pytest.mark.parametrize("script", HELD_PARAMETERS)
def test_a_return_whose_quick_answer_fails_takes_the_held_value_on_the_long_way(tmp_path, monkeypatch, script):
    # The quick answer at a return into user code fails (a check of the returned value raises): the return is
    # taken the whole way, whose steps take a held value first, and records as every return taken that way.
    text, scan_globals, tracer = _helper_rows_scan(tmp_path, monkeypatch, script)
    tracer.native_user_returns = False
    failed, inside = [], []
    answer, plain, worked_on = tracer._returns_nothing, tracer._is_plain, tracer._worked_on_object

    def answering(*arguments):
        inside.append(True)
        try:
            return answer(*arguments)
        finally:
            inside.pop()

    def failing(check):
        def checked(value):
            if inside:
                failed.append(check)
                raise RuntimeError("the check failed")
            return check(value)
        return checked

    tracer._returns_nothing = answering
    tracer._is_plain, tracer._worked_on_object = failing(plain), failing(worked_on)
    quick = scan_outcome(tracer, text, scan_globals), sorted(tracer.scan_results.warnings)
    assert failed
    for name in ("_returns_nothing", "_is_plain", "_worked_on_object"):
        del tracer.__dict__[name]
    tracer.quick_user_returns = tracer.native_return_steps = False
    assert quick == (scan_outcome(tracer, text, scan_globals), sorted(tracer.scan_results.warnings))
    assert quick[0][0], "the script records states"
