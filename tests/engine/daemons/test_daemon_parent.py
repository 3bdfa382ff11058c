"""A daemon child and the process that started it: gone with its starter also while a script holds the
interpreter's lock in C code, gone when a named starter ended before the daemon's first statement (under a
child subreaper), and kept while a starter whose main thread ended runs on."""

import os
import signal
import sys
import time

import pytest
from support.daemon_launch import LaunchedDaemonChild, wait_until_busy
from support.listeners import ours_listening

from vexo_lanthor.engine.daemons._extension_stand_in import scan_request
from vexo_lanthor.engine.daemons.full.parent_watch import PARENT_GONE, STARTER_SETTING, ParentWatch

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="child subreapers, pthread_exit of a main thread and /proc are Linux's")

# The kernel's parent-death signal ends the daemon at once (a daemon that waited for its script would never
# end); the bound leaves a loaded machine, 15 test workers on it, the seconds its scheduling and the
# process's teardown may take.
GONE_WITHIN = 10.0


def wait_for_line(child, text, timeout=300):
    deadline = time.monotonic() + timeout
    while text not in child.stdout and time.monotonic() < deadline:
        time.sleep(0.1)
    assert text in child.stdout, child.stdout[-3000:]


def process_state(pid):
    with open(f"/proc/{pid}/stat", "rb") as status:
        return status.read().rpartition(b")")[2].split()[0].decode()


def test_a_script_holding_the_interpreter_does_not_keep_a_daemon_whose_starter_is_killed(tmp_path):
    script = tmp_path / "busy.py"
    # One call in C that never lets go of the interpreter's lock: no Python thread runs meanwhile.
    script.write_text("total = sum(range(10**13))\n", encoding="utf-8")
    child = LaunchedDaemonChild(tmp_path / "daemon")
    try:
        child.start()
        child.send(scan_request(script, tmp_path))
        wait_for_line(child, f"Scanning Python File: {script}")
        wait_until_busy(child.pids()["daemon"])  # the sum is running
        killed = child.kill_starter()
        ended = child.wait_for(".status", 30)
        assert ended is not None, child.stdout[-3000:]
        assert ended["status"] == 0
        assert ended["at"] - killed < GONE_WITHIN
        assert not ours_listening(child.publish_port, child.folder)
    finally:
        child.close()
    assert child.stdout.rstrip().endswith(PARENT_GONE)


def test_a_named_starter_that_ended_before_the_first_statement_leaves_no_daemon(tmp_path):
    # The launcher is a child subreaper: the orphaned daemon's parent is a live process, never init.
    child = LaunchedDaemonChild(tmp_path, mode="ends-first")
    try:
        child.launch_on_a_free_port()
        child.pids()
        starter_ended = child.wait_for(".middle", 30)["at"]
        ended = child.wait_for(".status", 30)
        assert ended is not None, child.stdout
        assert ended["status"] == 0
        assert ended["at"] - starter_ended < GONE_WITHIN
        assert not ours_listening(child.publish_port, child.folder)
    finally:
        child.close()
    assert child.stdout.rstrip().endswith(PARENT_GONE)


def test_a_starter_whose_main_thread_ended_keeps_its_daemon(tmp_path):
    child = LaunchedDaemonChild(tmp_path / "daemon", mode="main-thread-ends")
    try:
        child.start()
        starter = child.pids()["middle"]
        deadline = time.monotonic() + 30
        while process_state(starter) != "Z" and time.monotonic() < deadline:
            time.sleep(0.05)
        # Its main thread has ended (the kernel shows the process as a zombie); its other thread runs on, and
        # the kernel has sent the daemon its parent-death signal for the thread that started it.
        assert process_state(starter) == "Z"
        time.sleep(1.5)
        child.ping()
        assert PARENT_GONE not in child.stdout
        # Killed for good, the starter takes the daemon with it.
        killed = child.kill_starter()
        ended = child.wait_for(".status", 30)
        assert ended is not None and ended["status"] == 0
        assert ended["at"] - killed < GONE_WITHIN
    finally:
        child.close()
    assert child.stdout.rstrip().endswith(PARENT_GONE)


@pytest.mark.parametrize(("value", "starter"), [
    (None, None), ("", None), ("  ", None), ("abc", None), ("-4", None), ("0", None), ("12.5", None),
    ("\u0663", None), ("4321", 4321), (" 4321\n", 4321),
])
def test_the_starter_names_itself_by_its_process_id(monkeypatch, value, starter):
    if value is None:
        monkeypatch.delenv(STARTER_SETTING, raising=False)
    else:
        monkeypatch.setenv(STARTER_SETTING, value)
    watch = ParentWatch.from_environment()
    assert watch.starter == starter
    # Taken out, so the scripts the daemon runs (and what they start) do not inherit it.
    assert STARTER_SETTING not in os.environ
    # Another parent than the named one at start reads as a starter already gone.
    assert watch.gone_at_start() is (starter is not None and starter != os.getppid())


def test_a_launch_whose_port_another_process_took_is_made_again_on_a_new_port(tmp_path, monkeypatch):
    import socket

    import support.daemon_launch
    from support.listeners import listening_pids

    from vexo_lanthor.engine.daemons._extension_stand_in import free_port

    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        taken = holder.getsockname()[1]
        ports = iter([taken, free_port()])
        monkeypatch.setattr(support.daemon_launch, "free_port", lambda: next(ports))
        # A starter that lives on: the daemon gets as far as its bind however slowly it imports.
        child = LaunchedDaemonChild(tmp_path, lifetime=600.0)
        try:
            child.launch_on_a_free_port()
            assert child.publish_port != taken
            assert f"Waiting for subscribers to join on port {child.publish_port}" in child.stdout
            os.kill(child.pids()["middle"], signal.SIGKILL)
            ended = child.wait_for(".status", 60)
            assert ended is not None and ended["status"] == 0, child.stdout
            # A listener that is not the daemon's (this process's) is told apart from one of the daemon's.
            assert os.getpid() in listening_pids(taken)
            assert not ours_listening(taken, child.folder)
        finally:
            child.close()
    assert "ZMQ Error" not in child.stdout  # the failed attempt's output went with it
    assert child.stdout.rstrip().endswith(PARENT_GONE)
