"""Scans in one process leave no setting behind, a script ending past `Exception` fails its scan by name,
deep recursion passing data stays linear, and the profile-hook scanner's kept stacks equal a fresh walk."""

import json
import logging
import os
import sys
import textwrap
import threading

import pytest

from vexo_lanthor.engine.implementations.scanner.scan_results import CodeScannerResult
import sklearn
from support.code_scanner import EVERY_SCAN, monitoring_scan, profile_hook_scan, shared_scanner
from support.scripts import hostile

from vexo_lanthor.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation
from vexo_lanthor.engine.interfaces.scanner.code_scanner import ScriptEndedError, exception_title


SCANS = EVERY_SCAN

SETTINGS_SCRIPT = """\
import sys
import threading
import sklearn
import pandas as pd
df = pd.DataFrame({"a": [1, 2]})
sklearn.set_config(assume_finite=True, working_memory=64)
def hook(frame, event, arg):
    return None
sys.settrace(hook)
threading.settrace(hook)
sys.setprofile(hook)
threading.setprofile(hook)
"""


@pytest.fixture
def settings_before():
    before = (sys.gettrace(), threading.gettrace(), sys.getprofile(), threading.getprofile(), sklearn.get_config())
    yield before
    sys.settrace(before[0])
    threading.settrace(before[1])
    sys.setprofile(before[2])
    threading.setprofile(before[3])
    sklearn.set_config(**before[4])


@pytest.mark.parametrize("scan", SCANS, ids=lambda scan: scan.__name__)
def test_a_scan_puts_back_the_trace_and_profile_functions_and_the_sklearn_configuration(scan, settings_before):
    result = scan(SETTINGS_SCRIPT, {"__name__": "__main__", "__file__": "settings.py"})
    assert result.scan_errors is None
    assert "df" in result.list_dataframes()
    trace, thread_trace, profile, thread_profile, config = settings_before
    assert sys.gettrace() is trace and threading.gettrace() is thread_trace
    assert sys.getprofile() is profile and threading.getprofile() is thread_profile
    assert sklearn.get_config() == config
    # The next scan of the process starts from the same settings.
    probe = {"__name__": "__main__"}
    scan(textwrap.dedent("""\
        import sklearn
        import sys
        seen = (sklearn.get_config()["working_memory"], [getattr(hook, "__name__", None)
                                                         for hook in (sys.gettrace(), sys.getprofile())])
        """), probe)
    assert probe["seen"][0] == config["working_memory"] and "hook" not in probe["seen"][1]


@pytest.mark.parametrize("name", hostile.ENDINGS)
@pytest.mark.parametrize("scan", SCANS, ids=lambda scan: scan.__name__)
def test_a_script_ending_past_exception_fails_the_scan_naming_it(scan, name, settings_before):
    # Left as it is, a cancellation or a skip would pass for the caller's own (this test would be skipped).
    with pytest.raises(ScriptEndedError) as raised:
        scan(hostile.source_of(name), {"__name__": "__main__", "__file__": f"{name}.py"})
    assert str(raised.value) == hostile.ENDINGS[name]
    assert exception_title(raised.value.__cause__) == hostile.ENDINGS[name]
    assert (sys.gettrace(), sys.getprofile()) == settings_before[0:4:2]


MEDDLING_SCRIPT = """\
import json
import os
import sys
import zmq
import pandas as pd
df = pd.DataFrame({"a": [1, 2]})
os.environ["VEXO_SCRIPT_SETTING"] = "set"
sys.setswitchinterval(50)
sys.setrecursionlimit(4321)
json.JSONEncoder.iterencode = lambda self, o, _one_shot=False: iter(["not json"])
json.JSONDecoder.decode = lambda self, s, *args, **kwargs: {"action": "exit"}
json.dumps = lambda *args, **kwargs: "not json"
zmq.Poller.poll = lambda self, timeout=None: []
zmq.Socket.recv = lambda self, *args, **kwargs: b""
"""


@pytest.mark.parametrize("scan", SCANS, ids=lambda scan: scan.__name__)
def test_a_scan_puts_back_the_interpreter_limits_the_environment_and_patched_classes(scan):
    import zmq

    before = (sys.getswitchinterval(), sys.getrecursionlimit(), dict(os.environ), json.dumps,
              vars(json.JSONEncoder).get("iterencode"), vars(json.JSONDecoder).get("decode"), zmq.Poller.poll)
    result = scan(MEDDLING_SCRIPT, {"__name__": "__main__", "__file__": "meddling.py"})
    assert result.scan_errors is None
    assert (sys.getswitchinterval(), sys.getrecursionlimit(), dict(os.environ), json.dumps,
            vars(json.JSONEncoder).get("iterencode"), vars(json.JSONDecoder).get("decode"), zmq.Poller.poll) == before
    assert "recv" not in vars(zmq.Socket)
    assert json.dumps({"a": [1]}) == '{"a": [1]}' and json.loads('{"a": [1]}') == {"a": [1]}


LEAVES_ITS_FOLDER_SCRIPT = """\
import json
import os
import shutil
import numpy as np
import pandas as pd
df = pd.DataFrame({"a": [1, 2]})
here = os.getcwd()
os.chdir("..")
shutil.rmtree(here)
os.environ["VEXO_SCRIPT_SETTING"] = "set"
np.seterr(all="raise")
pd.set_option("display.max_rows", 7)
json.JSONEncoder.iterencode = lambda self, o, _one_shot=False: iter(["not json"])
"""


class JsonLines(logging.Formatter):
    def format(self, record):
        return json.dumps({"level": record.levelname, "message": record.getMessage()})


@pytest.mark.parametrize("scan", SCANS, ids=lambda scan: scan.__name__)
def test_a_part_that_cannot_be_put_back_leaves_the_others_put_back(scan, tmp_path, monkeypatch, caplog):
    # The script removes the folder the scan started in: the working directory cannot be put back, and
    # what is kept after it (the environment, the JSON classes, NumPy's and pandas' settings) still is.
    import numpy as np
    import pandas as pd

    started = tmp_path / "work"
    started.mkdir()
    monkeypatch.chdir(started)
    # A handler writing JSON lines, as a host's may: the warning is written once the JSON classes are back.
    caplog.handler.setFormatter(JsonLines())
    before = (dict(os.environ), np.geterr(), pd.get_option("display.max_rows"), json.JSONEncoder.iterencode)
    result = scan(LEAVES_ITS_FOLDER_SCRIPT, {"__name__": "__main__", "__file__": "leaves.py"})
    assert result.scan_errors is None
    assert (dict(os.environ), np.geterr(), pd.get_option("display.max_rows"), json.JSONEncoder.iterencode) == before
    assert "Could not put back the working directory" in caplog.text
    os.chdir(tmp_path)


RECURSION_SCRIPT = """\
import sys
sys.setrecursionlimit(20000)
import pandas as pd
def walk(frame, depth):
    return frame if depth == 0 else walk(frame, depth - 1)
bottom = walk(pd.DataFrame({"a": [1, 2, 3]}), DEPTH)
"""


@pytest.mark.parametrize("scan", [monitoring_scan, profile_hook_scan], ids=lambda scan: scan.__name__)
def test_a_table_passed_down_a_recursion_keeps_one_linked_state_per_level(scan):
    # Within the bound of states one statement keeps (`CodeScannerResult.statement_objects`).
    depth = 20
    scan_globals = {"__name__": "__main__", "__file__": "deep.py"}
    result = scan(RECURSION_SCRIPT.replace("DEPTH", str(depth)), scan_globals)
    assert result.scan_errors is None
    bottom = scan_globals["bottom"]
    states = result.get_states_by_object_id(id(bottom))
    levels = sorted(states, key=lambda state: len(state.func_stack))
    # The table at the module level, then one copy per call, each the child of the level above.
    assert len(levels) == depth + 2
    assert [len(state.func_stack) for state in levels] == list(range(1, depth + 3))
    for outer, inner in zip(levels, levels[1:]):
        assert inner.parent == {outer} and inner.func_stack[:-1] == outer.func_stack
        assert inner.state_name == "frame"
        # Each level's stack is grown from the one above, not copied: the very object is its parent.
        assert inner.func_stack.parent is outer.func_stack


@pytest.mark.parametrize("scan", [monitoring_scan, profile_hook_scan], ids=lambda scan: scan.__name__)
def test_a_table_passed_down_a_recursion_deeper_than_the_bound_keeps_as_many_states_at_any_depth(scan):
    kept = []
    for depth in (100, 400):
        scan_globals = {"__name__": "__main__", "__file__": "deep.py"}
        result = scan(RECURSION_SCRIPT.replace("DEPTH", str(depth)), scan_globals)
        assert result.scan_errors is None
        states = result.get_states_by_object_id(id(scan_globals["bottom"]))
        # The levels the bound keeps, each the child of the level above; the bottom still reaches the top.
        levels = sorted((state for state in states if state.line_no == 4), key=lambda state: len(state.func_stack))
        assert len(levels) == CodeScannerResult.statement_objects + 1
        for outer, inner in zip(levels, levels[1:]):
            assert inner.parent == {outer}
        kept.append(len(result.values))
    assert kept[0] == kept[1]


NESTED_SCRIPT = """\
import pandas as pd
def inner(table):
    def deeper(part):
        return part.head(1)
    return [deeper(table) for _ in range(2)][0]
def outer(table):
    out = inner(table)
    gen = (inner(table) for _ in range(2))
    return out, next(gen), next(gen)
first, second, third = outer(pd.DataFrame({"a": [1, 2]}))
"""


def test_the_profile_hook_scanners_kept_stacks_equal_a_fresh_walk(monkeypatch):
    scanner = shared_scanner()
    profiler = ProfilerScannerImplementation(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP,
                                             user_code_cache=dict(scanner.user_code_cache))
    kept = ProfilerScannerImplementation._create_func_stack
    compared = []

    def both(self, frame):
        stack = kept(self, frame)
        saved, self._kept_stacks = self._kept_stacks, {}
        try:
            fresh = kept(self, frame)
        finally:
            self._kept_stacks = saved
        compared.append((stack, fresh))
        return stack

    monkeypatch.setattr(ProfilerScannerImplementation, "_create_func_stack", both)
    result = profiler.scan(textwrap.dedent(NESTED_SCRIPT), scan_globals={"__name__": "__main__"})
    assert result.scan_errors is None
    assert len(compared) > 10
    assert all(stack == fresh for stack, fresh in compared)
    assert {len(stack) for stack, _ in compared} >= {1, 2, 3}
