"""The editor extension's side of the daemon, for the main job, the benchmark and the tests.

`DaemonChild` starts ``python -P -m vexo_lanthor.engine.daemons.full.daemon`` as the extension does and talks
to it over real ZeroMQ sockets: it binds its publisher at a port the system picks (S) and connects its
subscriber to a port found free (P); the child binds P and connects to S. A taken P (another process won
the race) is retried on a new port, at most three times. The child imports the same copy of the package as
this process and runs in the given temporary folder as its per-user folders, seeded with the capture-target
list, without dashboard or LLM settings unless the caller adds them; its output goes to files. The child is
told this process's id as its starter's.
"""

from __future__ import annotations

import json
import os
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import yaml
import zmq

import vexo_lanthor
from vexo_lanthor import settings
from vexo_lanthor.engine.daemons.full.parent_watch import STARTER_SETTING

DAEMON_MODULE = "vexo_lanthor.engine.daemons.full.daemon"
EXAMPLE = Path(vexo_lanthor.__file__).resolve().parent / "data" / "examples" / "credit_pipeline.py"
# Settings that must not reach a child unless a test sets them itself.
OUTSIDE_SETTINGS = ("DASHBOARD_BASE_URL", "DASHBOARD_LOGIN_EMAIL", "DASHBOARD_LOGIN_PASSWORD", "VEXO_TOKEN",
                    "VEXO_LLM_ENABLED", "AGENT_API_KEY", "GOOGLE_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY",
                    "OPENAI_BASE_URL", "VEXO_TELEMETRY_ENABLED")
START_TIMEOUT = 120.0
# Ending takes a moment on a loaded machine; a daemon that never ends still fails the wait.
EXIT_TIMEOUT = 60.0


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def port_is_free(port: int) -> bool:
    """Whether no process listens on `port` on the loopback address (a daemon that ended has let its ports go).

    Asked with a bind that reuses the address: a connection closed a moment ago sits in TIME-WAIT, held by
    the kernel and by no process, and a plain bind would fail on it.
    """
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def seed_capture_targets(data_folder: Path) -> None:
    """Copy this run's capture-target list into the child's data folder (worked out here if there is none yet).

    Without it the child's first scan first infers the targets of every registered state type.
    """
    target = data_folder / "vexo_lanthor" / "capture_targets.yml"
    target.parent.mkdir(parents=True, exist_ok=True)
    mine = settings.user_data_path() / "capture_targets.yml"
    if mine.is_file() and mine.stat().st_size:
        shutil.copyfile(mine, target)
        return
    from vexo_lanthor.engine.implementations.scanner.helpers.astroid_utils import get_default_qnames

    target.write_text(yaml.safe_dump(sorted(get_default_qnames())), encoding="utf-8")


def child_env(folder: Path, extra: dict[str, str] | None = None) -> dict[str, str]:
    env = {name: value for name, value in os.environ.items() if name not in (*OUTSIDE_SETTINGS, STARTER_SETTING)}
    env.update(HOME=str(folder / "home"), XDG_DATA_HOME=str(folder / "data"), XDG_CONFIG_HOME=str(folder / "config"),
               XDG_CACHE_HOME=str(folder / "cache"), MPLCONFIGDIR=str(folder / "matplotlib"),
               VEXO_DSN=f"sqlite:///{folder / 'engine.db'}", VEXO_LANTHOR_DSN=f"sqlite:///{folder / 'core.db'}")
    # "-P" keeps the working directory off the import path; the package comes from where this one did, by
    # the same path (not with links resolved: the child's libraries would then load from files outside the
    # library folders its scanner skips, and it would scan them as the user's code).
    package_root = str(Path(vexo_lanthor.__file__).absolute().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, os.environ.get("PYTHONPATH")]))
    env.update(extra or {})
    return env


class DaemonChild:
    """One daemon process and the client's two sockets; `close` always ends the process."""

    def __init__(self, folder: Path, extra_env: dict[str, str] | None = None, args: list[str] | None = None,
                 publish_port: int | None = None, ipc_folder: Path | None = None) -> None:
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "home").mkdir(exist_ok=True)
        seed_capture_targets(folder / "data")
        self.env = child_env(folder, extra_env)
        self.args = args or []
        self.fixed_port = publish_port
        self.context = zmq.Context()
        self.publisher = self.context.socket(zmq.XPUB)
        self.publisher.setsockopt(zmq.LINGER, 0)
        # With an ipc folder the two sockets are socket files in it (made 0700 here when missing), which
        # no other local user can reach; else loopback ports, which every local user can.
        self.ipc_folder = ipc_folder
        if ipc_folder is not None:
            ipc_folder.mkdir(mode=0o700, parents=True, exist_ok=True)
            self.subscribe_endpoint = f"ipc://{ipc_folder / 'requests'}"
            self.publish_endpoint = f"ipc://{ipc_folder / 'replies'}"
            self.publisher.bind(self.subscribe_endpoint)
            self.subscribe_port = 0
        else:
            self.publisher.bind("tcp://127.0.0.1:*")
            self.subscribe_port = int(self.publisher.getsockopt_string(zmq.LAST_ENDPOINT).rsplit(":", 1)[1])
        self.subscriber: zmq.Socket | None = None
        self.process: subprocess.Popen | None = None
        self.publish_port = 0
        self.pending: list[dict[str, Any]] = []
        self.first_reply: dict[str, Any] | None = None

    # -- start and end

    def command(self, publish_port: int) -> list[str]:
        if self.ipc_folder is not None:
            return [sys.executable, "-P", "-m", DAEMON_MODULE, "--publish-endpoint", self.publish_endpoint,
                    "--subscribe-endpoint", self.subscribe_endpoint, *self.args]
        return [sys.executable, "-P", "-m", DAEMON_MODULE, "--publish-port", str(publish_port),
                "--subscribe-port", str(self.subscribe_port), *self.args]

    def launch(self, publish_port: int) -> None:
        """Start the process only (no waiting); the output files of an earlier attempt are closed first."""
        self.publish_port = publish_port
        self._close_output()
        self._out = open(self.folder / "stdout.txt", "wb")
        self._err = open(self.folder / "stderr.txt", "wb")
        # Named as the starter: a daemon handed to another parent before its first statement ends at once.
        env = {**self.env, STARTER_SETTING: str(os.getpid())}
        self.process = subprocess.Popen(self.command(publish_port), cwd=self.folder, env=env,
                                        stdout=self._out, stderr=self._err)

    def start(self) -> DaemonChild:
        """Start the daemon, wait for its pong and its subscription; retry on a new port if P was taken."""
        for _attempt in range(3):
            port = 0 if self.ipc_folder is not None else self.fixed_port or free_port()
            self.subscriber = self.context.socket(zmq.SUB)
            self.subscriber.setsockopt(zmq.LINGER, 0)
            self.subscriber.setsockopt(zmq.SUBSCRIBE, b"")
            self.subscriber.connect(self.publish_endpoint if self.ipc_folder is not None
                                    else f"tcp://127.0.0.1:{port}")
            self.launch(port)
            first = self.receive(timeout=START_TIMEOUT, allow_exit=True)
            if first is not None:
                self.first_reply = first
                if first != {"type": "pong", "result": None}:
                    raise AssertionError(f"the daemon's first reply is no pong: {first}")
                self._await_subscription()
                return self
            self.process.wait(5)
            self.subscriber.close()
            self._close_output()
            if self.fixed_port or self.ipc_folder is not None or "ZMQ Error" not in self.stdout:
                break
        raise AssertionError(f"the daemon did not start:\n{self.stdout}\n{self.stderr}")

    def _await_subscription(self) -> None:
        poller = zmq.Poller()
        poller.register(self.publisher, zmq.POLLIN)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if poller.poll(200) and self.publisher.recv() == b"\x01":
                return
        raise AssertionError("the daemon never subscribed")

    def exit(self) -> int:
        """Ask the daemon to end; its exit status (killed after EXIT_TIMEOUT seconds)."""
        self.send({"action": "exit"})
        try:
            return self.process.wait(EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(5)
            raise

    def close(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)
        self._close_output()
        self.context.destroy(linger=0)

    def _close_output(self) -> None:
        for handle in (getattr(self, "_out", None), getattr(self, "_err", None)):
            if handle is not None:
                handle.close()

    # -- messages

    def send(self, request: Any) -> None:
        self.publisher.send_json(request)

    def send_raw(self, *frames: bytes) -> None:
        self.publisher.send_multipart(list(frames))

    def receive(self, timeout: float = 60.0, allow_exit: bool = False) -> dict[str, Any] | None:
        """The next reply; None when the process has ended (if allowed) — else a time-out fails."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.subscriber.poll(100):
                return self.subscriber.recv_json()
            if self.process.poll() is not None:
                if allow_exit:
                    return None
                raise AssertionError(f"the daemon ended ({self.process.returncode}):\n{self.stderr[-3000:]}")
        raise AssertionError(f"no reply within {timeout} s")

    def reply(self, kind: str, timeout: float = 120.0, **match: Any) -> dict[str, Any]:
        """The next reply of type `kind` (with the given members); replies of other kinds are kept in `pending`."""
        for index, earlier in enumerate(self.pending):
            if earlier["type"] == kind and all(earlier.get(k) == v for k, v in match.items()):
                return self.pending.pop(index)
        deadline = time.monotonic() + timeout
        while True:
            try:
                found = self.receive(max(deadline - time.monotonic(), 0.1))
            except AssertionError as error:
                # Say what did come meanwhile, and what the daemon last wrote: a reply of another kind or
                # for another file is told apart from silence.
                seen = [(earlier.get("type"), earlier.get("filename")) for earlier in self.pending[-10:]]
                raise AssertionError(f"{error}, waiting for {kind!r} {match}; replies kept: {seen}; "
                                     f"the daemon's output ends:\n{self.stdout[-3000:]}") from None
            if found["type"] == kind and all(found.get(k) == v for k, v in match.items()):
                return found
            self.pending.append(found)

    def ask(self, request: Any, kind: str, timeout: float = 120.0, **match: Any) -> dict[str, Any]:
        self.send(request)
        return self.reply(kind, timeout, **match)

    def ping(self, timeout: float = 30.0) -> None:
        self.ask({"action": "ping"}, "pong", timeout)

    def drain(self, quiet: float = 0.3) -> list[dict[str, Any]]:
        """Every reply that arrives until none comes for `quiet` seconds (pending ones first)."""
        found, self.pending = self.pending, []
        while self.subscriber.poll(int(quiet * 1000)):
            found.append(self.subscriber.recv_json())
        return found

    # -- output

    @property
    def stdout(self) -> str:
        return (self.folder / "stdout.txt").read_text(encoding="utf-8", errors="replace")

    @property
    def stderr(self) -> str:
        return (self.folder / "stderr.txt").read_text(encoding="utf-8", errors="replace")

    def dotenv(self) -> dict[str, str | None]:
        from dotenv import dotenv_values

        return dotenv_values(self.folder / "data" / "vexo_lanthor" / ".env", interpolate=False)


def scan_request(path: str | Path, workspace: str | Path | None = None) -> dict[str, Any]:
    target: dict[str, Any] = {"file": str(path)}
    if workspace is not None:
        target["workspace"] = str(workspace)
    return {"action": "scan", "path": target}


def as_json(value: Any) -> str:
    return json.dumps(value, sort_keys=True)
