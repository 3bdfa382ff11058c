"""A daemon child started through a middle process, the starter, that the test ends in one of several ways.

A launcher process (a child subreaper, as ``systemd --user`` is for a desktop session) starts the starter,
which starts the daemon. The launcher reaps the orphaned daemon itself and writes down, as small JSON files
beside ``launch.json``, when the starter ended and when the daemon ended with which status. How the starter
behaves is its ``mode``:

- "lives": it sleeps ``lifetime`` seconds (or until the test kills it), then exits;
- "main-thread-ends": its main thread starts the daemon and, once the daemon is past its first statement,
  ends; another thread keeps the process running (the kernel then shows the process as a zombie) until the
  test kills it;
- "ends-first": it forks; the fork waits until the starter has ended and only then becomes the daemon, so
  the starter is gone before the daemon's first statement.

With ``named`` the starter names itself to the daemon (as the extension stand-in does); without, it does not.
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time

from vexo_lanthor.engine.daemons._extension_stand_in import START_TIMEOUT, DaemonChild, free_port
from vexo_lanthor.engine.daemons.full.parent_watch import STARTER_SETTING

LAUNCHER = r"""
import ctypes, json, os, subprocess, sys, time
ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
record, starter_code, arguments = sys.argv[1], sys.argv[2], sys.argv[3:]
middle = subprocess.Popen([sys.executable, "-c", starter_code, *arguments], stdout=subprocess.PIPE)
daemon_pid = int(middle.stdout.readline())

def note(path, value):  # whole at once: the test polls for the file
    with open(path + ".part", "w") as handle:
        json.dump(value, handle)
    os.replace(path + ".part", path)

note(record, {"middle": middle.pid, "daemon": daemon_pid})
middle.wait()
note(record + ".middle", {"at": time.monotonic()})
while True:
    pid, status = os.waitpid(-1, 0)
    if pid == daemon_pid:
        note(record + ".status", {"status": os.waitstatus_to_exitcode(status), "at": time.monotonic()})
        break
"""

# Each starter's argv: out, err, "named" or "unnamed", lifetime, the daemon's command...; it prints the
# daemon's process id first. A named starter puts its own id in the daemon's environment.
LIVES = r"""
import os, subprocess, sys, time
if sys.argv[3] == "named":
    os.environ["%(setting)s"] = str(os.getpid())
with open(sys.argv[1], "ab") as out, open(sys.argv[2], "ab") as err:
    daemon = subprocess.Popen(sys.argv[5:], stdout=out, stderr=err)
print(daemon.pid, flush=True)
time.sleep(float(sys.argv[4]))
"""

MAIN_THREAD_ENDS = r"""
import ctypes, os, subprocess, sys, threading, time
if sys.argv[3] == "named":
    os.environ["%(setting)s"] = str(os.getpid())
threading.Thread(target=threading.Event().wait, name="runs-on").start()
with open(sys.argv[1], "ab") as out, open(sys.argv[2], "ab") as err:
    daemon = subprocess.Popen(sys.argv[5:], stdout=out, stderr=err)
print(daemon.pid, flush=True)
# Once the daemon has taken its guards (it then binds its socket), the main thread alone ends; ctypes has let
# go of the interpreter's lock for the call, so the other thread runs on.
while b"Waiting for subscribers" not in open(sys.argv[1], "rb").read():
    time.sleep(0.01)
ctypes.CDLL(None).pthread_exit(None)
"""

ENDS_FIRST = r"""
import os, sys, time
out, err, command = sys.argv[1], sys.argv[2], sys.argv[5:]
starter = os.getpid()
if sys.argv[3] == "named":
    os.environ["%(setting)s"] = str(starter)
child = os.fork()
if child == 0:
    while os.getppid() == starter:
        time.sleep(0.002)
    os.dup2(os.open(out, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600), 1)
    os.dup2(os.open(err, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600), 2)
    os.execv(command[0], command)
print(child, flush=True)
os._exit(0)
"""

STARTERS = {mode: code % {"setting": STARTER_SETTING} for mode, code in
            (("lives", LIVES), ("main-thread-ends", MAIN_THREAD_ENDS), ("ends-first", ENDS_FIRST))}


class LaunchedDaemonChild(DaemonChild):
    """A daemon started by a starter process of the given `mode` (see the module's text)."""

    def __init__(self, folder, mode="lives", lifetime=3600.0, named=True, **options):
        super().__init__(folder, **options)
        self.mode = mode
        self.lifetime = lifetime
        self.named = named
        self.record = folder / "launch.json"

    def launch(self, publish_port):
        """Start the launcher only (no waiting); what an earlier attempt wrote down is gone first."""
        self.publish_port = publish_port
        self._close_output()
        # The starters append to the daemon's output, and a stale record would pass for this attempt's.
        for path in (self.record, *(self.record.with_name(self.record.name + suffix)
                                    for suffix in (".middle", ".status")),
                     self.folder / "stdout.txt", self.folder / "stderr.txt"):
            path.unlink(missing_ok=True)
        self._out = open(self.folder / "launcher-out.txt", "wb")
        self._err = open(self.folder / "launcher-err.txt", "wb")
        self.process = subprocess.Popen(
            [sys.executable, "-c", LAUNCHER, str(self.record), STARTERS[self.mode], str(self.folder / "stdout.txt"),
             str(self.folder / "stderr.txt"), "named" if self.named else "unnamed", str(self.lifetime),
             *self.command(publish_port)],
            cwd=self.folder, env=self.env, stdout=self._out, stderr=self._err)

    def launch_on_a_free_port(self, attempts=3):
        """`launch` with nobody subscribing, on a port found free; on a new one while the daemon says another
        process took it in the meantime (many test workers bind loopback ports at once).

        Returns once the daemon has bound its port or ended without failing to bind.
        """
        for _attempt in range(attempts):
            self.launch(free_port())
            status = self.record.with_name(self.record.name + ".status")
            out = self.folder / "stdout.txt"
            deadline = time.monotonic() + START_TIMEOUT
            while time.monotonic() < deadline:
                text = self.stdout if out.exists() else ""
                if "Waiting for subscribers" in text:
                    return
                if "ZMQ Error" in text:
                    break
                if status.exists():
                    return  # ended before its bind (its starter went first)
                time.sleep(0.05)
            else:
                return  # neither: the test's own waits say what went wrong
            # The daemon ends by itself; a starter still sleeping is ended so the launcher can finish.
            try:
                os.kill(self.pids()["middle"], signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait(60)
        raise AssertionError(f"the daemon found no free port in {attempts} attempts:\n{self.stdout}")

    def pids(self):
        while not self.record.exists():
            time.sleep(0.05)
        return json.loads(self.record.read_text())

    def wait_for(self, suffix, timeout):
        path = self.record.with_name(self.record.name + suffix)
        deadline = time.monotonic() + timeout
        while not path.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        return json.loads(path.read_text()) if path.exists() else None

    def kill_starter(self):
        """Kill the starter as the test's stand-in for a crashing editor; the monotonic time it was done."""
        # The extension's sockets go away with its process.
        self.subscriber.close(linger=0)
        self.publisher.close(linger=0)
        os.kill(self.pids()["middle"], signal.SIGKILL)
        return time.monotonic()

    def kill_daemon_if_left(self):
        if self.record.exists() and not self.record.with_name(self.record.name + ".status").exists():
            try:
                os.kill(self.pids()["daemon"], signal.SIGKILL)
            except ProcessLookupError:
                pass

    def close(self):
        self.kill_daemon_if_left()
        if self.record.exists() and self.process is not None and self.process.poll() is None:
            try:
                os.kill(self.pids()["middle"], signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait(30)
        super().close()


def cpu_seconds(pid):
    """The processor time `pid` has used (user and system), from /proc."""
    with open(f"/proc/{pid}/stat", "rb") as status:
        fields = status.read().rpartition(b")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_until_busy(pid, seconds=1.0, timeout=300):
    """Until `pid` has used `seconds` more of processor time: its script runs, however loaded the machine."""
    start = cpu_seconds(pid)
    deadline = time.monotonic() + timeout
    while cpu_seconds(pid) - start < seconds and time.monotonic() < deadline:
        time.sleep(0.05)
    assert cpu_seconds(pid) - start >= seconds
