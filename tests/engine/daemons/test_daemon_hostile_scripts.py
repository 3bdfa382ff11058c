"""A daemon child against what can stop, hang or steer it: an extension that ends during start-up or while an
endless script runs, scripts that close its streams, change its environment, NumPy's error handling or pandas'
options or replace `json.dumps`, requests carrying NaN, requests missing a member and relative paths that leave
the workspace.

One daemon serves the module; the tests of an ending extension start their own.
"""

import json
import os
import signal
import time

import pytest
from support.daemon_launch import LaunchedDaemonChild, wait_until_busy
from support.listeners import ours_listening

from vexo_lanthor.engine.daemons._extension_stand_in import DaemonChild, scan_request

PARENT_GONE = "The process that started the daemon has ended: exiting."

def test_a_daemon_whose_parent_ends_during_start_up_ends_too(tmp_path):
    child = LaunchedDaemonChild(tmp_path, lifetime=1.0)
    try:
        # Nobody subscribes: the daemon is importing, or waiting for its first subscriber, when its parent ends.
        child.launch_on_a_free_port()
        child.pids()
        middle_ended = child.wait_for(".middle", 30)["at"]
        ended = child.wait_for(".status", 30)
        assert ended is not None, child.stdout
        assert ended["status"] == 0
        assert ended["at"] - middle_ended < 10.0
        assert not ours_listening(child.publish_port, child.folder)
        print(f"the daemon ended {ended['at'] - middle_ended:.2f} s after its parent, during start-up")
    finally:
        child.kill_daemon_if_left()
        child.close()
    assert child.stdout.rstrip().endswith(PARENT_GONE)


def test_an_endless_script_does_not_keep_a_daemon_whose_parent_is_gone(tmp_path):
    script = tmp_path / "endless.py"
    script.write_text("while True:\n    pass\n", encoding="utf-8")
    child = LaunchedDaemonChild(tmp_path / "daemon")
    try:
        child.start()
        pids = child.pids()
        child.send(scan_request(script, tmp_path))
        deadline = time.monotonic() + 300
        while f"Scanning Python File: {script}" not in child.stdout and time.monotonic() < deadline:
            time.sleep(0.1)
        wait_until_busy(pids["daemon"])  # the script is running
        child.subscriber.close(linger=0)
        child.publisher.close(linger=0)
        os.kill(pids["middle"], signal.SIGKILL)
        killed = time.monotonic()
        ended = child.wait_for(".status", 30)
        assert ended is not None, child.stdout
        assert ended["status"] == 0
        assert ended["at"] - killed < 10.0
        assert not ours_listening(child.publish_port, child.folder)
        print(f"the daemon ended {ended['at'] - killed:.2f} s after its parent, under an endless script")
    finally:
        child.kill_daemon_if_left()
        child.close()
    assert child.stdout.rstrip().endswith(PARENT_GONE)


# ----------------------------------------------------------------------------- scripts that meddle

CLOSES_STDOUT = "import sys\nprint('bye')\nsys.stdout.close()\nsys.stderr.close()\n"
SETS_KEYS = "import os\nos.environ['OPENAI_API_KEY'] = 'sk-script'\nos.environ['VEXO_LLM_ENABLED'] = '1'\n" \
            "os.environ.pop('HOME', None)\n"
RAISES_ON_FLOATS = "import numpy as np\nnp.seterr(all='raise')\n"
SETS_PANDAS = "import pandas as pd\npd.set_option('display.max_rows', 3)\npd.set_option('mode.chained_assignment', " \
              "'raise')\n"
PATCHES_JSON = "import json\njson.dumps = lambda *a, **k: 'patched'\njson.loads = lambda *a, **k: 'patched'\n"
# Fails (as a scan error) when an earlier script's settings leaked into this one.
CHECKS = """\
import os
import numpy as np
import pandas as pd
assert 'OPENAI_API_KEY' not in os.environ and 'HOME' in os.environ
assert np.geterr()['divide'] == 'warn', np.geterr()
ratio = np.float64(1.0) / np.float64(0.0)
assert pd.get_option('display.max_rows') == 60 and pd.get_option('mode.chained_assignment') == 'warn'
frame = pd.DataFrame({'a': [1.0, 2.0], 'b': ['x', 'y']})
"""


@pytest.fixture(scope="module")
def daemon_and_folder(hostile_daemon):
    return hostile_daemon


def scan(child, folder, name, text):
    path = folder / name
    path.write_text(text, encoding="utf-8")
    lineage = child.ask(scan_request(path, folder), "df_lineage", 300, filename=str(path))
    child.reply("recommendations", 120, filename=str(path))
    return lineage


@pytest.mark.parametrize(("name", "meddling"), [
    ("closes.py", CLOSES_STDOUT),
    ("keys.py", SETS_KEYS),
    ("floats.py", RAISES_ON_FLOATS),
    ("options.py", SETS_PANDAS),
    ("json_patch.py", PATCHES_JSON),
])
def test_a_script_leaves_the_daemon_as_it_found_it(daemon_and_folder, name, meddling):
    child, folder = daemon_and_folder
    status = child.ask({"action": "get_llm_status"}, "llm_enabled")
    lineage = scan(child, folder, name, meddling)
    assert lineage["scan_error"] is None
    child.ping()
    assert child.ask({"action": "get_llm_status"}, "llm_enabled") == status
    checked = scan(child, folder, f"checks_after_{name}", CHECKS)
    assert checked["scan_error"] is None, checked["scan_error"]["message"]
    assert json.loads(checked["result"])["objects"]
    # Progress lines still reach the daemon's output (the ping's line comes before its answer).
    child.ping()
    assert child.stdout.rstrip().endswith("Received Ping: {'action': 'ping'}")


# ----------------------------------------------------------------------------- requests a strict peer reads

def strict(frame):
    def refuse(constant):
        raise ValueError(f"{constant} is no JSON")

    return json.loads(frame, parse_constant=refuse)


def test_every_reply_is_strict_json(daemon_and_folder):
    child, _folder = daemon_and_folder
    child.drain()
    child.send_raw(b'{"action": "test", "test_id": NaN, "path": Infinity, "line_no": -Infinity}')
    child.send_raw(b'{"action": "rca", "test_id": [NaN, {"x": Infinity}]}')
    frames = []
    for _ in range(2):
        assert child.subscriber.poll(120_000)
        frames.append(strict(child.subscriber.recv()))
    assert frames[0]["type"] == "test_failure" and frames[0]["test_id"] is None
    assert frames[1]["result"]["test_id"] == [None, {"x": None}]


@pytest.mark.parametrize(("request_", "kind", "text"), [
    ({"action": "test"}, "test_failure", "The 'test' request has no 'test_id'"),
    ({"action": "test", "test_id": "t"}, "test_failure", "The 'test' request has no 'path'"),
    ({"action": "test", "test_id": "t", "path": "never-scanned.py"}, "test_failure",
     "never-scanned.py has not been scanned (scan it again)"),
    ({"action": "rca", "test_id": "t"}, "rca_failure", "The 'rca' request has no 'path'"),
    ({"action": "rca", "test_id": "t", "path": "never-scanned.py"}, "rca_failure",
     "never-scanned.py has not been scanned (scan it again)"),
    ({"action": "get_logs"}, "test_logs", "The 'get_logs' request has no 'query_args'"),
    ({"action": "get_logs", "query_args": ["test_name"]}, "test_logs",
     "The 'get_logs' request's query_args must be an object, not a list"),
    ({"action": "get_logs", "query_args": {"colour": "red"}}, "test_logs",
     "get() got unexpected keyword argument 'colour'"),
    ({"action": "update_LLM_config", "provider": "openai"}, "llm_enabled",
     "The 'update_LLM_config' request has no 'enableLLMIntegration'"),
])
def test_a_missing_member_is_named_with_its_request(daemon_and_folder, request_, kind, text):
    child, _folder = daemon_and_folder
    reply = child.ask(request_, kind)
    result = reply.get("error", reply.get("result"))
    if isinstance(result, dict):
        result = result["result"]
    assert result == text


def test_a_relative_path_is_resolved_once_against_the_workspace(daemon_and_folder):
    child, folder = daemon_and_folder
    workspace = folder / "project" / "src"
    workspace.mkdir(parents=True)
    (workspace / "inside.py").write_text("import pandas as pd\nframe = pd.DataFrame({'a': [1, 2]})\n",
                                         encoding="utf-8")
    outside = folder / "outside"
    outside.mkdir()
    (outside / "secret.py").write_text("import pandas as pd\nframe = pd.DataFrame({'a': [1, 2]})\n",
                                       encoding="utf-8")
    name = "../src/inside.py"
    lineage = child.ask(scan_request(name, workspace), "df_lineage", 300, filename=name)
    assert json.loads(lineage["result"])["objects"]
    child.reply("recommendations", 120, filename=name)
    # A file outside the workspace is refused, there or not.
    for outside_name in ("../../outside/secret.py", "../../outside/none.py"):
        failure = child.ask(scan_request(outside_name, workspace), "scan_failure", 300, filename=outside_name)
        assert failure["result"] == (f"{outside_name} lies outside the workspace {workspace}: only files inside "
                                     "it are scanned")
    missing = "none.py"
    failure = child.ask(scan_request(missing, workspace), "scan_failure", 300, filename=missing)
    assert failure["result"] == f"{workspace / 'none.py'} no longer exists"
