"""A daemon child among things a local machine holds: a parent that dies, paths that are no scripts, scripts that
change the process, stale recommendations, wrong-typed requests and a peer that floods the reply port.

One daemon serves the module; the parent-death and exit tests start their own.
"""

import json
import os
import re
import sys
import time

import pytest
import zmq
from support.daemon_launch import LaunchedDaemonChild
from support.listeners import ours_listening

from vexo_lanthor.engine.daemons._extension_stand_in import EXAMPLE, DaemonChild, scan_request

STALE = "The recommendation belongs to an earlier scan: scan again."


@pytest.fixture(scope="module")
def workspace(tmp_path_factory):
    folder = tmp_path_factory.mktemp("workspace")
    os.mkfifo(folder / "pipe.py")
    (folder / "asks.py").write_text("answer = input('name? ')\n", encoding="utf-8")
    (folder / "folder.py").mkdir()
    return folder


# ----------------------------------------------------------------------------- the extension goes away

def test_the_daemon_ends_when_its_parent_is_killed(tmp_path):
    child = LaunchedDaemonChild(tmp_path)
    try:
        child.start()
        killed = child.kill_starter()
        ended = child.wait_for(".status", 30)
        assert ended is not None, child.stdout
        assert ended["status"] == 0
        assert ended["at"] - killed < 5.0
        assert not ours_listening(child.publish_port, child.folder)
    finally:
        child.close()
    assert child.stdout.rstrip().endswith("The process that started the daemon has ended: exiting.")


def test_exit_ends_the_process_whatever_threads_a_script_left(tmp_path):
    script = tmp_path / "threads.py"
    script.write_text("import threading\nthreading.Thread(target=threading.Event().wait).start()\n",
                      encoding="utf-8")
    child = DaemonChild(tmp_path / "daemon")
    try:
        child.start()
        child.ask(scan_request(script), "recommendations", 300)
        assert child.exit() == 0
    finally:
        child.close()
    assert child.stdout.rstrip().endswith("BYE!")


# ----------------------------------------------------------------------------- what a scan reads


@pytest.mark.parametrize(("name", "absolute"), [
    ("pipe.py", True),
    ("/dev/zero", False),
    ("/dev/stdin", False),
    ("folder.py", True),
])
def test_only_regular_files_are_read(daemon, workspace, name, absolute):
    path = str(workspace / name) if absolute else name
    # A device lies outside any workspace (refused as such): sent without one, it is looked at itself.
    reply = daemon.ask(scan_request(path, workspace if absolute else None), "scan_failure", 120)
    assert reply["filename"] == path
    assert reply["result"] == f"{path} is not a regular file: only regular files are read"
    daemon.ping()


@pytest.mark.parametrize("name", ["this.py", "pandas/core/frame.py", "missing.py"])
def test_a_relative_path_is_looked_up_in_the_workspace_only(daemon, workspace, name):
    # Not found there, it is not found at all: never a module of the import path scanned in its place.
    failure = daemon.ask(scan_request(name, workspace), "scan_failure", 300, filename=name)
    assert failure["result"] == f"{workspace / name} no longer exists"


def test_a_script_reading_its_input_sees_an_end_of_file(daemon, workspace):
    path = str(workspace / "asks.py")
    lineage = daemon.ask(scan_request(path, workspace), "df_lineage", 300, filename=path)
    assert "EOFError" in json.dumps(lineage["scan_error"])
    daemon.reply("recommendations", 120, filename=path)


# ----------------------------------------------------------------------------- a scan leaves the daemon as it was

MEDDLING = """\
import os, sys, warnings
warnings.simplefilter("error")
sys.stdout = open("user_log.txt", "w", buffering=1)
sys.stderr = sys.stdout
os.chdir(os.path.dirname(os.path.abspath(__file__)) + "/elsewhere")
print("the script's own line")
"""

WARNS = """\
import warnings
warnings.warn("just a note", UserWarning)
value = 1
"""


def test_a_script_that_changes_the_process_leaves_no_trace(daemon, tmp_path):
    (tmp_path / "elsewhere").mkdir()
    meddling, warns = tmp_path / "meddling.py", tmp_path / "warns.py"
    meddling.write_text(MEDDLING, encoding="utf-8")
    warns.write_text(WARNS, encoding="utf-8")
    daemon.ask(scan_request(meddling, tmp_path), "recommendations", 300, filename=str(meddling))
    lineage = daemon.ask(scan_request(warns, tmp_path), "df_lineage", 300, filename=str(warns))
    assert lineage["scan_error"] is None
    daemon.reply("recommendations", 120, filename=str(warns))
    assert (tmp_path / "user_log.txt").read_text() == "the script's own line\n"
    meddling_lines = daemon.stdout.split(f"Scanning Python File: {meddling}\n", 1)[1]
    assert "Completed scan.\n" in meddling_lines.split(f"Scanning Python File: {warns}\n", 1)[0]
    # Relative paths of later scans are still taken against the daemon's own folder.
    failure = daemon.ask(scan_request("never-there.py"), "scan_failure", 120, filename="never-there.py")
    assert failure["result"] == f"{daemon.folder / 'never-there.py'} no longer exists"


# ----------------------------------------------------------------------------- requests of the wrong shape


def test_a_test_from_an_earlier_scan_is_refused_by_name(daemon):
    first = daemon.ask(scan_request(EXAMPLE), "recommendations", 600, filename=str(EXAMPLE))["result"]
    daemon.ask(scan_request(EXAMPLE), "recommendations", 600, filename=str(EXAMPLE))
    stale = next(r for r in first if "dataset" in r["content"]["parameters"])
    request = {"test_id": stale["test_id"], "path": str(EXAMPLE), "line_no": stale["line_no"],
               "test_config": stale["content"]}
    assert daemon.ask({"action": "test", **request}, "test_failure")["result"] == STALE
    rca = daemon.ask({"action": "rca", **request, "rca_config": {}}, "rca_failure")
    assert rca["result"]["result"] == STALE


@pytest.mark.parametrize(("request_", "kind", "text"), [
    ({"action": "scan", "path": {"file": ["a.py"]}}, "scan_failure",
     "The 'scan' request's path.file must be a text, not a list"),
    ({"action": "test", "test_id": "t", "path": ["a.py"], "line_no": 1, "test_config": {}}, "test_failure",
     "The 'test' request's path must be a text, not a list"),
    ({"action": "test", "test_id": "t", "path": str(EXAMPLE), "line_no": [3], "test_config": {}}, "test_failure",
     "The 'test' request's line_no must be a whole number, not a list"),
    ({"action": "test", "test_id": "t", "path": str(EXAMPLE), "line_no": 3, "test_config": "x"}, "test_failure",
     "The 'test' request's test_config must be an object, not a text"),
    ({"action": "test", "test_id": 7, "path": "a.py"}, "test_failure",
     "The 'test' request's test_id must be a text, not a number"),
    ({"action": "rca", "test_id": "t", "path": {"file": "a.py"}}, "rca_failure",
     "The 'rca' request's path must be a text, not an object"),
    ({"action": "scan_cell", "cellId": "c", "code": ["x = 1"], "filename": "n.ipynb"}, "scan_cell_failure",
     "The 'scan_cell' request's code must be a text, not a list"),
    # A workspace of another kind is no workspace left out: the file's inside-the-workspace check would go.
    ({"action": "scan", "path": {"file": str(EXAMPLE), "workspace": 5}}, "scan_failure",
     "The 'scan' request's path.workspace must be a text, not a number"),
    ({"action": "scan", "path": {"file": str(EXAMPLE), "workspace": [str(EXAMPLE.parent)]}}, "scan_failure",
     "The 'scan' request's path.workspace must be a text, not a list"),
    ({"action": "scan", "path": {"file": str(EXAMPLE), "workspace": {"folder": "/"}}}, "scan_failure",
     "The 'scan' request's path.workspace must be a text, not an object"),
    ({"action": "scan_cell", "cellId": "c", "code": "x = 1", "filename": "n.ipynb", "workspace": True},
     "scan_cell_failure", "The 'scan_cell' request's workspace must be a text, not a boolean"),
])
def test_a_wrong_typed_member_is_named_with_its_request(daemon, request_, kind, text):
    reply = daemon.ask(request_, kind)
    result = reply["result"]
    if isinstance(result, dict):
        result = result["result"]
    assert result == text


DEEP = "a/" * 100_000


@pytest.mark.parametrize("member", ["path.file", "path.workspace"])
def test_a_path_too_long_to_open_is_refused_by_name_and_a_ping_after_it_answered(daemon, workspace, member):
    file, folder = (DEEP + "job.py", workspace) if member == "path.file" else (str(EXAMPLE), f"/{DEEP}")
    daemon.send(scan_request(file, folder))
    daemon.send({"action": "ping"})
    failure = daemon.reply("scan_failure", 120, filename=file)
    assert re.fullmatch(rf"The 'scan' request's {re.escape(member)} is \d+ characters long: the system opens no "
                        r"path of \d+ bytes or more", failure["result"]), failure["result"]
    daemon.reply("pong", 30)


# ----------------------------------------------------------------------------- the reply port


def resident_bytes(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        line = next(line for line in status if line.startswith("VmRSS:"))
    return int(line.split()[1]) * 1024


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the process's memory from /proc")
def test_what_a_peer_sends_up_the_reply_port_is_dropped(daemon):
    daemon.ping()
    before = resident_bytes(daemon.process.pid)
    piece = b"\x07" + os.urandom(32 * 1024 - 1)
    for _peer in range(4):
        context = zmq.Context()
        peer = context.socket(zmq.XSUB)
        peer.setsockopt(zmq.LINGER, 0)
        peer.connect(f"tcp://127.0.0.1:{daemon.publish_port}")
        try:
            for _ in range(50 * 32):  # 50 MB a peer
                peer.send(piece)
            peer.send(b"\x07" + bytes(1024 * 1024))  # too large for a subscription: the peer is dropped
            time.sleep(0.5)
            daemon.ping()
        finally:
            context.destroy(linger=0)
    # 200 MB sent: a daemon that kept any of it would grow with it. What the allocator and the socket's
    # buffers keep after a flood (up to about 40 MB, whatever was sent) is not what was sent.
    assert resident_bytes(daemon.process.pid) - before < 64 * 1024 * 1024
