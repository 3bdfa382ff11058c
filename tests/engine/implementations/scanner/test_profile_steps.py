"""The profile hook's library events answered natively (`ProfileSteps`) against its Python profile function
(`ProfilerScannerImplementation.profiler`): a scan records the same states, names, values, releases, links
and lineage either way, on every script of tests/support/scripts and the hostile ones a test process can
run, and the events the native steps must hand on still reach the scanner's handlers."""

import pytest
from support.code_scanner import shared_scanner
from support.scan_records import SCRIPTS, comparable, scan_outcome, script_scan

from vexo_lanthor.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation


def _profiler(native):
    scanner = shared_scanner()
    profiler = ProfilerScannerImplementation(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP,
                                             user_code_cache=dict(scanner.user_code_cache))
    profiler.native_profile_steps = native
    return profiler


def scan_both_ways(text, scan_globals, values=True):
    """(recorded states, lineage, error type, ending) of a profile-hook scan with the native steps, then
    with the Python profile function alone."""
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
