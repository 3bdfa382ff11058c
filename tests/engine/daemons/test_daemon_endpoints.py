"""A daemon child's endpoints: ``ipc://`` socket files in a folder of its user's own (made 0700, refused by
name when the folder is another user's, a link, or open to others), which a second local user (uid 65534)
cannot reach; and the daemon's sockets, which a script's double-forked grandchild does not keep."""

import contextlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest
from support.listeners import listening_pids, ours_listening

from vexo_lanthor.engine.daemons._extension_stand_in import DaemonChild, scan_request

# Slow as a whole: the file is among the daemon-child files of tests/conftest.py.

SECOND_USER = 65534
SYSTEM_PYTHON = "/usr/bin/python3"
AS_ROOT = pytest.mark.skipif(not (hasattr(os, "geteuid") and os.geteuid() == 0),
                             reason="handing a folder to another user needs root")


@pytest.fixture
def short_folder():
    # A socket file's path is limited to about 100 bytes: a short folder of its own, not the test's.
    folder = Path(tempfile.mkdtemp(prefix="vx-"))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


# Short scripts without data: the scan's recommendations are not what these tests look at.
SCRIPT = "import os\nnames = sorted(os.listdir('.'))\n"


def test_ipc_endpoints_serve_in_a_folder_made_for_the_user_alone(tmp_path, short_folder):
    ipc = short_folder / "ipc"
    child = DaemonChild(tmp_path / "daemon", ipc_folder=ipc)
    script = tmp_path / "daemon" / "home" / "script.py"
    try:
        child.start()
        script.write_text(SCRIPT, encoding="utf-8")
        reply = child.ask(scan_request(script, script.parent), "recommendations", 600, filename=str(script))
        assert reply["type"] == "recommendations"
        assert child.ask({"action": "get_llm_status"}, "llm_enabled")["llm_enabled"] is False
        child.ping()
        assert oct(ipc.stat().st_mode & 0o777) == "0o700"
        assert sorted(entry.name for entry in ipc.iterdir()) == ["replies", "requests"]
        assert f"Waiting for subscribers to join on ipc://{ipc / 'replies'}" in child.stdout
        assert child.exit() == 0
    finally:
        child.close()


REACH = r"""
import socket, sys
for path in sys.argv[1:]:
    probe = socket.socket(socket.AF_UNIX)
    try:
        probe.connect(path)
        print("connected", flush=True)
    except OSError as error:
        print(type(error).__name__, flush=True)
"""


@AS_ROOT
@pytest.mark.skipif(not os.path.exists(SYSTEM_PYTHON), reason="needs a system Python the second user can run")
def test_a_second_user_cannot_reach_the_ipc_endpoints(tmp_path, short_folder):
    ipc = short_folder / "ipc"
    short_folder.chmod(0o755)
    child = DaemonChild(tmp_path / "daemon", ipc_folder=ipc)
    try:
        child.start()
        probe = subprocess.run([SYSTEM_PYTHON, "-I", "-c", REACH, str(ipc / "replies"), str(ipc / "requests")],
                               user=SECOND_USER, group=SECOND_USER, extra_groups=[], cwd="/", capture_output=True,
                               text=True, timeout=60)
        assert probe.stdout.split() == ["PermissionError", "PermissionError"], probe
        child.ping()
        assert child.exit() == 0
    finally:
        child.close()


def _shaped(folder, shape):
    if shape == "link":
        target = folder.parent / "elsewhere"
        target.mkdir(mode=0o700)
        folder.symlink_to(target)
        return "it is a link"
    folder.mkdir()
    if shape == "another user's":
        os.chown(folder, SECOND_USER, SECOND_USER)
        folder.chmod(0o700)
        return f"it belongs to user id {SECOND_USER}"
    mode = {"open to others": 0o755, "writable by others": 0o777}[shape]
    folder.chmod(mode)
    return f"others may enter it (mode {mode:04o})" if shape == "open to others" else \
        f"others may write to it (mode {mode:04o})"


@pytest.mark.parametrize("shape", ["open to others", "writable by others", "link",
                                   pytest.param("another user's", marks=AS_ROOT)])
def test_an_ipc_folder_not_the_users_own_is_refused_by_name(tmp_path, short_folder, shape):
    ipc = short_folder / "ipc"
    reason = _shaped(ipc, shape)
    child = DaemonChild(tmp_path / "daemon", ipc_folder=ipc)
    try:
        child.launch(0)
        assert child.process.wait(120) == 2
    finally:
        child.close()
    lines = child.stdout.splitlines()
    endpoint = f"ipc://{ipc / 'replies'}"
    assert f"{ipc} is not a folder of this user's own ({reason}): the endpoint {endpoint} is refused. Give a " \
           "folder of your own that others cannot enter (chmod 700)" in lines, child.stdout
    assert not any(line.startswith("Waiting for subscribers") for line in lines)


# Forks a child that forks the grandchild and ends: the grandchild, re-parented, outlives the scan and the
# daemon, as a script's detached helper does.
DOUBLE_FORK = """
import os, sys, time
child = os.fork()
if child == 0:
    if os.fork() == 0:
        with open(sys.argv[0] + '.pid', 'w') as handle:
            handle.write(str(os.getpid()))
        time.sleep(120)
    os._exit(0)
os.waitpid(child, 0)
while not os.path.exists(__file__ + '.pid'):
    time.sleep(0.01)
"""


def test_a_double_forked_grandchild_of_a_script_does_not_keep_the_port(tmp_path):
    child = DaemonChild(tmp_path / "daemon")
    script = tmp_path / "daemon" / "home" / "forks.py"
    script.write_text(DOUBLE_FORK.replace("sys.argv[0]", "__file__"), encoding="utf-8")
    pid_file = Path(f"{script}.pid")
    grandchild = None
    try:
        child.start()
        child.ask(scan_request(script, script.parent), "recommendations", 600, filename=str(script))
        grandchild = int(pid_file.read_text())
        os.kill(grandchild, 0)  # still running
        assert child.exit() == 0
        # The daemon has gone; its grandchild-by-script runs on and holds none of its sockets.
        deadline = time.monotonic() + 30
        while ours_listening(child.publish_port, child.folder) and time.monotonic() < deadline:
            time.sleep(0.2)
        assert not ours_listening(child.publish_port, child.folder)
        os.kill(grandchild, 0)
        # A new daemon takes the same port, unless a process of another test took it meanwhile.
        again = DaemonChild(tmp_path / "again", publish_port=child.publish_port)
        try:
            try:
                again.start()
            except AssertionError:
                others = listening_pids(child.publish_port) - ours_listening(child.publish_port, child.folder)
                if "ZMQ Error" not in again.stdout or not others:
                    raise
            else:
                again.ping()
                assert again.exit() == 0
        finally:
            again.close()
    finally:
        child.close()
        if grandchild is not None:
            try:
                os.kill(grandchild, signal.SIGKILL)
            except ProcessLookupError:
                pass


def _late_subscriber(context, endpoint):
    import zmq

    late = context.socket(zmq.SUB)
    late.setsockopt(zmq.LINGER, 0)
    late.setsockopt(zmq.SUBSCRIBE, b"")
    late.connect(endpoint)
    return late


def _socket_inodes(pid):
    """The inodes of the sockets process `pid` holds."""
    found = set()
    for name in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):
            target = os.readlink(f"/proc/{pid}/fd/{name}")
            if target.startswith("socket:["):
                found.add(target)
    return found


def _pongs_heard(daemon, late, tries=20):
    """Ping until the late subscriber hears a pong (its subscription takes a moment to arrive): how many it heard."""
    heard = 0
    for _ in range(tries):
        daemon.ping()
        if late.poll(500):
            late.recv_json()
            heard += 1
            if heard == 3:
                break
    return heard


@pytest.mark.parametrize("endpoints", ["ports", "ipc"])
def test_a_subscriber_joining_later_is_not_kept_by_a_scripts_double_forked_grandchild(tmp_path, short_folder,
                                                                                       endpoints):
    import zmq

    ipc = short_folder / "ipc" if endpoints == "ipc" else None
    child = DaemonChild(tmp_path / "daemon", ipc_folder=ipc)
    script = tmp_path / "daemon" / "home" / "forks.py"
    script.write_text(DOUBLE_FORK.replace("sys.argv[0]", "__file__"), encoding="utf-8")
    pid_file = Path(f"{script}.pid")
    context = zmq.Context()
    grandchild = None
    try:
        child.start()
        endpoint = child.publish_endpoint if ipc is not None else f"tcp://127.0.0.1:{child.publish_port}"
        # A second subscriber joins after start-up, before the script forks.
        late = _late_subscriber(context, endpoint)
        assert _pongs_heard(child, late) > 0
        child.ask(scan_request(script, script.parent), "recommendations", 600, filename=str(script))
        grandchild = int(pid_file.read_text())
        os.kill(grandchild, 0)  # still running
        assert not _socket_inodes(grandchild) & _socket_inodes(child.process.pid)
        assert child.exit() == 0
        child.close()
        # The daemon has gone; its grandchild-by-script holds no connection of it: the late subscriber's is
        # closed, and it hears a daemon started again on the same endpoint.
        again = DaemonChild(tmp_path / "again", ipc_folder=ipc,
                            publish_port=None if ipc is not None else child.publish_port)
        try:
            again.start()
            late.recv_json() if late.poll(0) else None
            assert _pongs_heard(again, late) > 0
            assert again.exit() == 0
        finally:
            again.close()
        os.kill(grandchild, 0)
    finally:
        child.close()
        context.destroy(linger=0)
        if grandchild is not None:
            try:
                os.kill(grandchild, signal.SIGKILL)
            except ProcessLookupError:
                pass


def _ipc_endpoints_refused(tmp_path, ipc):
    """Start a daemon on ipc endpoints in `ipc` that it must refuse: (status, its output's lines)."""
    from vexo_lanthor.engine.daemons._extension_stand_in import DAEMON_MODULE, child_env
    from vexo_lanthor.engine.daemons.full.parent_watch import STARTER_SETTING

    folder = tmp_path / "daemon"
    (folder / "home").mkdir(parents=True)
    env = {**child_env(folder), STARTER_SETTING: str(os.getpid())}
    done = subprocess.run([sys.executable, "-P", "-m", DAEMON_MODULE, "--publish-endpoint", f"ipc://{ipc / 'replies'}",
                           "--subscribe-endpoint", f"ipc://{ipc / 'requests'}"], cwd=folder, env=env,
                          capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout.splitlines()


def _ipc_shaped(short_folder, shape):
    """An ipc folder (not made) of the given shape, and the line the daemon must refuse it with."""
    if shape == "long path":
        ipc = short_folder / ("x" * (108 - len(str(short_folder)) - len("/replies")))
        endpoint = f"ipc://{ipc / 'replies'}"
        length = len(str(ipc / "replies"))
        return ipc, (f"The endpoint {endpoint} is refused: its socket file's path is {length} bytes long, and a "
                     "socket file's path may be at most 107 bytes. Give a shorter path")
    parent = short_folder / "shared"
    parent.mkdir()
    if shape == "in a folder others write":
        parent.chmod(0o777)
        reason = "others may write to it without the sticky bit (mode 0777)"
    else:
        os.chown(parent, SECOND_USER, SECOND_USER)
        parent.chmod(0o755)
        reason = f"it belongs to user id {SECOND_USER}"
    ipc = parent / "ipc"
    return ipc, (f"The folder {ipc} of the endpoint ipc://{ipc / 'replies'} lies in {parent}, where others may "
                 f"replace it ({reason}): the endpoint is refused. Give a folder of your own whose parent folders "
                 "are yours or the system's and closed to others' writes (or have the sticky bit, as /tmp has)")


@pytest.mark.parametrize("shape", ["long path", "in a folder others write",
                                   pytest.param("in another user's folder", marks=AS_ROOT)])
def test_ipc_endpoints_others_could_replace_or_that_cannot_be_bound_are_refused_by_name(tmp_path, short_folder,
                                                                                        shape):
    ipc, refusal = _ipc_shaped(short_folder, shape)
    status, lines = _ipc_endpoints_refused(tmp_path, ipc)
    assert status == 2
    assert refusal in lines, lines
    # Refused before anything is made or bound.
    assert not ipc.exists()
    assert not any(line.startswith(("Waiting for subscribers", "ZMQ Error")) for line in lines)
