"""The editor daemon: start-up (`main`), the message loop (`driver`) and the dispatch of requests (`handle_message`).

The editor extension starts ``python -m vexo_lanthor.engine.daemons.full.daemon --publish-port P
--subscribe-port S``, connects a subscriber to P and binds a publisher on S; both sockets are on the
loopback interface, where every local user can connect. On a shared machine it gives
``--publish-endpoint ipc:///F/replies --subscribe-endpoint ipc:///F/requests`` instead, F a folder of the
user's own that others cannot enter. One request is served at a time on the process's one event loop; while
a script runs, pings are answered from the waiting main thread and other requests wait for the script's end.
"""

from __future__ import annotations

# The parent is taken, and guarded, before anything slow is imported: the engine's imports take seconds.
from vexo_lanthor.engine.daemons.full.parent_watch import ParentWatch, announce_parent_gone, guard_this_process

STARTED_BY = guard_this_process() if __name__ == "__main__" else ParentWatch()

import argparse
import asyncio
import contextlib
import importlib
import inspect
import logging
import os
import stat
import sys
import threading
import time
import uuid
from collections import deque
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any

import zmq

from vexo_lanthor import settings
from vexo_lanthor.engine.daemons import request_handlers as rh
from vexo_lanthor.engine.daemons.request_handlers.handlers import required_object
from vexo_lanthor.engine.daemons.utils import (
    DaemonContext,
    ReceiveJsonProtocol,
    decode_request,
    flush_own_streams,
    get_or_create_dotenv,
    keep_own_streams,
    load_settings_file,
    log_error_to_dashboard,
    output,
    publish_json,
    publish_llm_info,
    publish_logs,
    publish_pong_message,
    send_stored_telemetry_to_dashboard,
    strict_json_bytes,
    while_scripts_run,
)

DEFAULT_PUBLISH_PORT = 5555
DEFAULT_SUBSCRIBE_PORT = 5556
POLL_TIMEOUT_MS = 1000
# How long a failed start-up waits for its dashboard report before the process ends.
REPORT_JOIN_SECONDS = 12.0
# How long closing a socket at shutdown may wait for replies still queued.
CLOSE_LINGER_MS = 1000
# The largest message the reply socket takes from its subscribers: a subscription is a few bytes.
MAX_UPSTREAM_BYTES = 64 * 1024


# Bound at start-up, like the reply encoder: a script cannot replace what sends replies or reads requests.
_send_frame = zmq.Socket.send
_receive_frame = zmq.Socket.recv


class ReplySocket(zmq.Socket):
    """The reply socket: every reply is strict JSON (NaN and infinities as null), encoded by what the
    daemon bound at start-up."""

    def send_json(self, obj: Any, flags: int = 0, **kwargs: Any) -> None:
        _send_frame(self, strict_json_bytes(obj), flags)


class RequestSocket(zmq.Socket):
    """The request socket, whose requests are decoded by what the daemon bound at start-up."""

    def recv_json(self, flags: int = 0, **kwargs: Any) -> Any:
        return decode_request(_receive_frame(self, flags))


class RequestPoller(zmq.Poller):
    """The message loop's poller, with the methods `zmq.Poller` had at start-up as its own: a script that
    replaces them on `zmq.Poller` (also from a thread it leaves running) never stops the loop."""

    register = zmq.Poller.register
    poll = zmq.Poller.poll


class ExitProgram(Exception):
    """The "exit" request: the message loop ends and the daemon shuts down."""


class ParentGone(Exception):
    """The extension's process ended before the daemon was ready."""


def _print_error(text: str) -> None:
    output(strict_json_bytes({"error": text}).decode("utf-8"))


# ----------------------------------------------------------------------------- dispatch


def _ping(action_json: dict[str, Any], context: DaemonContext) -> None:
    output(f"Received Ping: {action_json}")
    publish_pong_message(publisher=context.publisher)


def _update_llm_config(action_json: dict[str, Any], context: DaemonContext) -> None:
    try:
        rh.handle_update_llm_config(action_json=action_json)
    except Exception as refusal:
        # A refused update is answered too: with the settings as they still are, and why it was refused.
        publish_llm_info(publisher=context.publisher, error=str(refusal))
        raise
    publish_llm_info(publisher=context.publisher)


def _get_logs(action_json: dict[str, Any], context: DaemonContext) -> None:
    try:
        publish_logs(required_object(action_json, "query_args"), context.publisher)
    except Exception as refusal:
        # Answered too: no rows, and why (a missing or wrong-typed member, a filter the store refuses).
        publish_json({"type": "test_logs", "result": [], "error": str(refusal)}, context.publisher)


def _exit(action_json: dict[str, Any], context: DaemonContext) -> None:
    output("BYE!")
    raise ExitProgram


def _scan(action_json: dict[str, Any], context: DaemonContext) -> None:
    """Serve a scan; afterwards the garbage that scans leave is collected when due (`ScanGarbage`)."""
    started = time.perf_counter()
    try:
        rh.handle_scan(
            action_json=action_json, code_scanner=context.code_scanner,
            recommender_repository=context.recommender_repository, scan_results_dict=context.scan_results,
            publisher_socket=context.publisher, telemetry=context.telemetry,
            scan_workspaces=context.scan_workspaces)
    finally:
        context.scan_garbage.after_scan(time.perf_counter() - started)


# Action name -> how it is served; each entry reads the context members it hands on, in the order listed.
ACTIONS: dict[str, Callable[[dict[str, Any], DaemonContext], Any]] = {
    "scan": _scan,
    "scan_cell": lambda a, c: rh.handle_scan_cell(action_json=a, context=c),
    "test": lambda a, c: rh.handle_run_test(
        action_json=a, scan_results_dict=c.scan_results, test_results_dict=c.test_results,
        rca_recommender=c.rca_recommender, telemetry=c.telemetry, publisher_socket=c.publisher),
    "rca": lambda a, c: rh.handle_run_rca(
        action_json=a, scan_results_dict=c.scan_results, publisher_socket=c.publisher, telemetry=c.telemetry),
    "run_vaz": lambda a, c: rh.handle_run_vaz(
        action_json=a, scan_results_dict=c.scan_results, publisher_socket=c.publisher,
        scan_workspaces=c.scan_workspaces),
    "ping": _ping,
    "get_logs": _get_logs,
    "get_llm_status": lambda a, c: publish_llm_info(publisher=c.publisher),
    "update_LLM_config": _update_llm_config,
    "run_assessment_agent": lambda a, c: rh.handle_code_assessment(
        action_json=a, scan_results_dict=c.scan_results, publisher_socket=c.publisher,
        scan_workspaces=c.scan_workspaces),
    "llm_chat": lambda a, c: rh.handle_run_llm_chat(
        action_json=a, scan_results_dict=c.scan_results, publisher_socket=c.publisher,
        scan_workspaces=c.scan_workspaces),
    "getSupportInfo": lambda a, c: rh.handle_support_info(publisher_socket=c.publisher),
    "authenticate": lambda a, c: rh.handle_authenticate(context=c),
    "getAuthenticationState": lambda a, c: rh.handle_get_authentication_status(publisher_socket=c.publisher),
    "logout": lambda a, c: rh.handle_logout(publisher_socket=c.publisher),
    "exit": _exit,
}


# Actions that touch no per-user file: served also while the data folder is refused.
SERVED_WHEN_REFUSED = frozenset({"ping", "exit"})


def refusal_reply(action: str, action_json: dict[str, Any], refusal: str) -> dict[str, Any]:
    """The reply to `action` while the data folder is refused: the kind of reply the extension awaits for it,
    carrying why and what to do; a "refused" reply for the others."""
    if action in ("authenticate", "getAuthenticationState", "logout"):
        return {"type": "authenticated", "user": None, "error": refusal}
    if action in ("update_LLM_config", "get_llm_status"):
        return {"type": "llm_enabled", "llm_enabled": False, "llm_provider": False, "llm_key": False,
                "error": refusal}
    if action in ("scan", "scan_cell"):
        path = action_json.get("path")
        file = path.get("file") if isinstance(path, dict) else None
        return {"type": "scan_failure", "result": refusal, "filename": file if isinstance(file, str) else None}
    return {"type": "refused", "action": action, "error": refusal}


async def handle_message(action_json: Any, context: DaemonContext) -> None:
    """Serve one decoded request: check its form, echo its action, run what serves it (awaited to its end).

    Raises `ExitProgram` for "exit"; any other error comes from what serves the action.
    """
    if not isinstance(action_json, dict):
        _print_error("JSON message expected to be a dictionary")
        return
    action = action_json.get("action")
    if not isinstance(action, str):
        _print_error("Expecting string action name in the message")
        return
    output(f"Received Message '{action}'")
    refusal = getattr(context, "refusal", None)
    if refusal is not None and action not in SERVED_WHEN_REFUSED:
        publish_json(refusal_reply(action, action_json, refusal), context.publisher)
        return
    served = ACTIONS.get(action)
    if served is None:
        output(f"Unknown action: {action}")
        return
    outcome = served(action_json, context)
    if inspect.isawaitable(outcome):
        await outcome


# ----------------------------------------------------------------------------- message loop


def _print_escaped(error: BaseException) -> None:
    # No reply: the extension's protocol has no reply for an error outside a handler.
    _print_error(f"{type(error).__name__}: {error}")


def parent_watch() -> Callable[[], bool]:
    """A test of whether the process that started this one still runs (from the parent it has now)."""
    return ParentWatch()


def drop_upstream(publisher: Any) -> None:
    """Read and drop what subscribers sent on the reply socket; the socket keeps their subscriptions itself.

    Nothing else is ever expected there: unread, it would pile up in the daemon's memory.
    """
    while True:
        try:
            _receive_frame(publisher, zmq.NOBLOCK, copy=False)
        except zmq.Again:
            return


async def driver(context: DaemonContext, subscriber: ReceiveJsonProtocol,
                 parent_alive: Callable[[], bool] | None = None) -> None:
    """Announce readiness, then serve one request per turn and run the polling callbacks, until "exit".

    The loop also ends, as if on "exit", once `parent_alive` says the extension's process is gone.
    """
    publish_pong_message(publisher=context.publisher)
    output("Daemon ready. Waiting")
    poller = RequestPoller()
    poller.register(subscriber, zmq.POLLIN)
    upstream = context.publisher if isinstance(context.publisher, zmq.Socket) else None
    if upstream is not None:
        poller.register(upstream, zmq.POLLIN)
    # Requests that came while a script ran, served in their order once it has ended.
    waiting: deque[Any] = deque()
    with while_scripts_run(lambda: answer_pings(subscriber, context, waiting)):
        while True:
            if parent_alive is not None and not parent_alive():
                announce_parent_gone()
                return
            if waiting:
                action_json = waiting.popleft()
            else:
                # The poll blocks the loop's thread: nothing else runs while the daemon waits for a request.
                ready = dict(poller.poll(POLL_TIMEOUT_MS))
                if upstream is not None and upstream in ready:
                    drop_upstream(upstream)
                action_json = _NOTHING
                if subscriber in ready:
                    try:
                        action_json = subscriber.recv_json()
                    except Exception as error:
                        # An undecodable frame is consumed and dropped.
                        _print_escaped(error)
            if action_json is not _NOTHING:
                try:
                    await handle_message(action_json, context)
                except ExitProgram:
                    return
                except Exception as error:
                    _print_escaped(error)
            try:
                context.run_polling_callbacks()
            except Exception as error:
                _print_escaped(error)


_NOTHING = object()


def answer_pings(subscriber: ReceiveJsonProtocol, context: DaemonContext, waiting: deque[Any]) -> None:
    """While a script runs: answer each ping that came, and keep every other request for after the script.

    The extension learns the daemon is alive during a long scan; the requests keep their order.
    """
    poll = getattr(subscriber, "poll", None)
    while poll is not None and poll(0):
        try:
            action_json = subscriber.recv_json()
        except Exception as error:
            _print_escaped(error)
            continue
        if isinstance(action_json, dict) and action_json.get("action") == "ping":
            # Echoed as the message loop echoes every request.
            output("Received Message 'ping'")
            _ping(action_json, context)
        else:
            waiting.append(action_json)


# ----------------------------------------------------------------------------- start-up


def parse_ports(argv: Sequence[str]) -> tuple[int, int]:
    """(publish port, subscribe port) from the command line; arguments the daemon does not define are ignored."""
    parser = argparse.ArgumentParser(prog="python -m vexo_lanthor.engine.daemons.full.daemon")
    parser.add_argument("--publish-port", type=int, default=DEFAULT_PUBLISH_PORT)
    parser.add_argument("--subscribe-port", type=int, default=DEFAULT_SUBSCRIBE_PORT)
    options, _ignored = parser.parse_known_args(list(argv))
    return options.publish_port, options.subscribe_port


def loopback_address(port: int) -> str:
    return f"tcp://127.0.0.1:{port}"


IPC_SCHEME = "ipc://"


def parse_endpoints(argv: Sequence[str]) -> tuple[str, str]:
    """(publish endpoint, subscribe endpoint): the ``ipc://`` endpoints given with ``--publish-endpoint`` and
    ``--subscribe-endpoint``, else the loopback addresses of the ports (`parse_ports`).

    Over the loopback ports every local user can connect: read every reply, and read or send requests. An
    ``ipc://`` endpoint is a socket file in a folder of the user's own, closed to others (`endpoint_refusal`).
    """
    parser = argparse.ArgumentParser(prog="python -m vexo_lanthor.engine.daemons.full.daemon")
    parser.add_argument("--publish-endpoint", default=None)
    parser.add_argument("--subscribe-endpoint", default=None)
    options, _ignored = parser.parse_known_args(list(argv))
    publish_port, subscribe_port = parse_ports(argv)
    return (options.publish_endpoint or loopback_address(publish_port),
            options.subscribe_endpoint or loopback_address(subscribe_port))


def endpoint_refusal(endpoint: str) -> str | None:
    """Why the daemon will not use `endpoint`; None for a loopback address, or for an ``ipc://`` socket file
    whose folder is the user's own and closed to others (made with mode 0700 when missing).

    The folder is checked as the data folder is (the user's, no link, not writable by others) and, as the
    replies and requests pass through it, no other user may enter it either.
    """
    if endpoint.startswith("tcp://127.0.0.1:"):
        return None
    if not endpoint.startswith(IPC_SCHEME):
        return f"The endpoint {endpoint} is refused: give an ipc:// endpoint (a socket file) or a port"
    path = Path(endpoint[len(IPC_SCHEME):])
    if not path.is_absolute() or path.name in ("", ".", ".."):
        return f"The endpoint {endpoint} is refused: give the absolute path of a socket file after ipc://"
    length = len(os.fsencode(str(path)))
    if length > MAX_SOCKET_PATH_BYTES:
        return (f"The endpoint {endpoint} is refused: its socket file's path is {length} bytes long, and a socket "
                f"file's path may be at most {MAX_SOCKET_PATH_BYTES} bytes. Give a shorter path")
    folder = path.parent
    unsafe = _replaceable_by_others(folder)
    if unsafe is not None:
        return (f"The folder {folder} of the endpoint {endpoint} lies in {unsafe[0]}, where others may replace it "
                f"({unsafe[1]}): the endpoint is refused. Give a folder of your own whose parent folders are "
                "yours or the system's and closed to others' writes (or have the sticky bit, as /tmp has)")
    try:
        folder.mkdir(mode=0o700)
    except FileExistsError:
        pass
    except OSError as error:
        return f"The folder {folder} of the endpoint {endpoint} cannot be made ({error})"
    try:
        descriptor = settings.open_own_folder(folder)
    except settings.NotUsersOwnError as error:
        return (f"{error} ({error.reason}): the endpoint {endpoint} is refused. Give a folder of your own that "
                "others cannot enter (chmod 700)")
    except OSError as error:
        return f"The folder {folder} of the endpoint {endpoint} cannot be used ({error})"
    try:
        mode = stat.S_IMODE(os.fstat(descriptor).st_mode)
    finally:
        os.close(descriptor)
    if mode & 0o077:
        return (f"{folder} is not a folder of this user's own (others may enter it (mode {mode:04o})): the "
                f"endpoint {endpoint} is refused. Give a folder of your own that others cannot enter (chmod 700)")
    return None


# The longest path a socket file may have: the address's 108 bytes hold it and a closing NUL.
MAX_SOCKET_PATH_BYTES = 107


def _replaceable_by_others(folder: Path) -> tuple[Path, str] | None:
    """The first folder above `folder` in which another user could rename, remove or replace it, and why;
    None when every one is this user's or the system's (root's) and others cannot write to it, or it has the
    sticky bit (where only an entry's owner may rename or remove it)."""
    owner = settings.owner_uid()
    for parent in folder.parents:
        try:
            status = parent.stat()
        except OSError:
            # A missing parent is made by nobody here: the folder's own making fails, by name.
            continue
        mode = stat.S_IMODE(status.st_mode)
        if owner is not None and status.st_uid not in (owner, 0):
            return parent, f"it belongs to user id {status.st_uid}"
        group_writes = mode & stat.S_IWGRP and hasattr(os, "getegid") and status.st_gid != os.getegid()
        if (mode & stat.S_IWOTH or group_writes) and not mode & stat.S_ISVTX:
            return parent, f"others may write to it without the sticky bit (mode {mode:04o})"
    return None


def _where(endpoint: str) -> str:
    # The loopback ports are named as before ("port 5555"): the extension reads these lines.
    if endpoint.startswith("tcp://127.0.0.1:"):
        return f"port {endpoint.rsplit(':', 1)[1]}"
    return endpoint


class DaemonSockets:
    """The daemon's own sockets, closed in every child a fork makes, whenever it is made: a script's forked (or
    double-forked) process never keeps the daemon's listener, nor a connection of a subscriber that joined at
    any time, nor the daemon's connection to its requests.

    Two kinds are told apart: the sockets the daemon opened while it started (`record`: ZeroMQ's and the
    event loop's own), by descriptor and inode; and the connections a ZeroMQ socket accepts or makes again
    later, in its own thread, by their addresses, read in the child at the fork: a socket whose own address
    is the published endpoint (the listener and every connection it accepted), or whose peer is the
    endpoint the daemon reads requests from. A socket of the script's own (a pool's pipe, a connection of
    its) is left alone.
    """

    def __init__(self, publish_endpoint: str, subscribe_endpoint: str) -> None:
        self.own_address = _socket_address(publish_endpoint)
        self.peer_address = _socket_address(subscribe_endpoint)
        self.before = self._open_descriptors()
        self.started: dict[int, int] = {}

    @staticmethod
    def _open_descriptors() -> set[int]:
        try:
            return {int(name) for name in os.listdir("/proc/self/fd")}
        except OSError:
            return set()

    def record(self) -> None:
        """Take the sockets opened since this object was made as the daemon's own (call once they are up)."""
        for descriptor in self._open_descriptors() - self.before:
            with contextlib.suppress(OSError):
                status = os.fstat(descriptor)
                if stat.S_ISSOCK(status.st_mode):
                    self.started[descriptor] = status.st_ino
                    os.set_inheritable(descriptor, False)

    def close_in_child(self) -> None:
        for descriptor in self._open_descriptors():
            if self._is_own(descriptor):
                with contextlib.suppress(OSError):
                    os.close(descriptor)

    def _is_own(self, descriptor: int) -> bool:
        import socket as sockets

        try:
            status = os.fstat(descriptor)
            if not stat.S_ISSOCK(status.st_mode):
                return False
            if self.started.get(descriptor) == status.st_ino:
                return True
            probe = sockets.socket(fileno=descriptor)
        except (OSError, ValueError):
            return False
        try:
            with contextlib.suppress(OSError):
                if _same_address(probe.getsockname(), self.own_address):
                    return True
            with contextlib.suppress(OSError):
                if _same_address(probe.getpeername(), self.peer_address):
                    return True
            return False
        finally:
            # The descriptor stays open: only the look was borrowed.
            probe.detach()


def _socket_address(endpoint: str) -> Any:
    """The address a socket of `endpoint` has: (host, port) for a loopback port, the socket file's path for ipc."""
    if endpoint.startswith(IPC_SCHEME):
        return endpoint[len(IPC_SCHEME):]
    host, _, port = endpoint[len("tcp://"):].rpartition(":")
    return host, int(port)


def _same_address(address: Any, wanted: Any) -> bool:
    if isinstance(wanted, tuple):
        return isinstance(address, tuple) and tuple(address[:2]) == wanted
    if isinstance(address, bytes):
        address = os.fsdecode(address)
    return isinstance(address, str) and address == wanted


def _report_start_failure(telemetry: Any, error: BaseException) -> None:
    """Report a failed start-up to the dashboard, waiting a bounded time for the report before the exit."""
    sender = log_error_to_dashboard(telemetry=telemetry, error_msg=f"{type(error).__name__}: {error}",
                                    event_type="main", label="")
    if isinstance(sender, threading.Thread):
        sender.join(REPORT_JOIN_SECONDS)


def _guarded_socket_step(step: Callable[[], Any], where: str, telemetry: Any) -> Any:
    try:
        return step()
    except zmq.ZMQError as error:
        output(f"ZMQ Error {error} raised while trying to bind to {where}")
        _report_start_failure(telemetry, error)
        raise


def use_this_python_for_spark() -> None:
    """Spark's workers and driver run this interpreter unless the user (environment or .env) chose another."""
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)


def main() -> None:
    """Start the daemon: settings, telemetry, the two sockets, then the message loop until "exit"."""
    from vexo_lanthor.engine.telemetry.telemetry import Telemetry
    from vexo_lanthor.engine.telemetry.utils import get_anonymous_user_id

    parent_alive = STARTED_BY
    # The daemon's lines and log go to streams of its own, which no user's script can close or replace.
    _output, own_errors = keep_own_streams()
    logging.basicConfig(level=logging.INFO, stream=own_errors)
    logging.getLogger().setLevel(logging.INFO)
    _empty_standard_input()
    # The scripts' lines reach the extension as they are written; a text that cannot be encoded is escaped.
    sys.stdout.reconfigure(line_buffering=True, errors="backslashreplace")  # type: ignore[union-attr]

    # Nothing of a data folder (or a file in it) that is not the user's own is read or written: another local
    # user could have made it first, with settings of theirs (a vendor address the keys would go to).
    refusal = settings.data_folder_refusal()
    if refusal is None:
        load_settings_file(get_or_create_dotenv())
    else:
        output(refusal)
    # From here on the LLM settings are the daemon's own copy: a script changing the environment (also from
    # a thread it leaves running) never switches LLM use or changes a key; "update_LLM_config" does.
    settings.hold_settings(settings.LLM_SETTINGS)
    use_this_python_for_spark()
    publish_endpoint, subscribe_endpoint = parse_endpoints(sys.argv[1:])
    for endpoint in (publish_endpoint, subscribe_endpoint):
        endpoint_refused = endpoint_refusal(endpoint)
        if endpoint_refused is not None:
            output(endpoint_refused)
            raise SystemExit(2)
    telemetry = Telemetry(vexo_token=os.environ.get("VEXO_TOKEN") or "", user_id=get_anonymous_user_id(),
                          session_id=uuid.uuid4())
    # From the first socket on, a child a script forks closes every socket of the daemon's at once.
    own_sockets = DaemonSockets(publish_endpoint, subscribe_endpoint)
    os.register_at_fork(after_in_child=own_sockets.close_in_child)
    zmq_context = zmq.Context()

    def bind_publisher() -> zmq.Socket:
        socket = zmq_context.socket(zmq.XPUB, socket_class=ReplySocket)
        # A peer sending more than a subscription is disconnected instead of buffered.
        socket.setsockopt(zmq.MAXMSGSIZE, MAX_UPSTREAM_BYTES)
        socket.bind(publish_endpoint)
        output(f"Waiting for subscribers to join on {_where(publish_endpoint)}")
        while not socket.poll(POLL_TIMEOUT_MS):
            if not parent_alive():
                socket.close(linger=0)
                raise ParentGone
        socket.recv()  # the first subscriber's subscription
        return socket

    def connect_subscriber() -> zmq.Socket:
        socket = zmq_context.socket(zmq.SUB, socket_class=RequestSocket)
        socket.connect(subscribe_endpoint)
        socket.setsockopt(zmq.SUBSCRIBE, b"")
        return socket

    try:
        publisher = _guarded_socket_step(bind_publisher, _where(publish_endpoint), telemetry)
        output(f"Listening on {_where(subscribe_endpoint)}")
        subscriber = _guarded_socket_step(connect_subscriber, _where(subscribe_endpoint), telemetry)
        # Before any thread of the daemon's can first import them; the sockets are up already.
        _import_shared_modules()
        if refusal is None:
            # The upload of earlier runs' events never delays the sockets or the requests.
            threading.Thread(target=send_stored_telemetry_to_dashboard, kwargs={"telemetry": telemetry},
                             name="vexo-telemetry-upload", daemon=True).start()
        try:
            context = DaemonContext(publisher=publisher, telemetry=telemetry)
            context.refusal = refusal
        except Exception as error:
            _report_start_failure(telemetry, error)
            raise
        loop = asyncio.new_event_loop()
        # The sockets are up, and the loop's own: a child a script forks closes them at once.
        own_sockets.record()
        try:
            loop.run_until_complete(driver(context, subscriber, parent_alive))
        finally:
            loop.close()
            subscriber.close(linger=0)
            publisher.close(linger=CLOSE_LINGER_MS)
    except ParentGone:
        announce_parent_gone()
    finally:
        # Also closes a socket whose set-up failed, which would keep a plain term() waiting for ever.
        zmq_context.destroy(linger=0)


# The modules the daemon's threads import on first use: the telemetry upload, the error reports, the requests'
# workers and the telemetry of each request all read the store (its driver and dialect, its migrations) or
# call the dashboard (the HTTP client, the session key's cipher). Two threads importing one package for the
# first time can each be handed the other's module half made ("cannot import name ... from partially
# initialized module"), so the main thread imports them before it starts any of those threads.
_SHARED_MODULES = (
    "sqlite3", "sqlalchemy", "sqlalchemy.orm", "sqlalchemy.dialects.sqlite", "requests", "netrc", "dotenv",
    "cryptography.fernet", "encodings.ascii", "vexo_lanthor._sqlstore", "vexo_lanthor.engine.db.db",
    "vexo_lanthor.engine.db.models.config", "vexo_lanthor.engine.db.models.telemetry_event",
    "vexo_lanthor.engine.utils.get_sample_data_path", "vexo_lanthor.engine.client.http_client",
    # The tests and root-cause walks of a chat run import it from a worker thread (its compiled parts
    # raced another thread: "cannot import name ... from partially initialized module").
    "scipy.optimize",
)


def _import_shared_modules() -> None:
    for name in _SHARED_MODULES:
        try:
            importlib.import_module(name)
        except Exception as error:
            # The thread that needs it reports the failure where it is used.
            logging.getLogger(__name__).info("Could not import %s ahead: %s", name, error)


def _empty_standard_input() -> None:
    """Standard input reads as empty: the extension never writes it, and a script reading it would wait for ever."""
    try:
        empty = os.open(os.devnull, os.O_RDONLY)
    except OSError:
        return
    try:
        os.dup2(empty, 0)
    except OSError:
        pass
    finally:
        os.close(empty)


def end_process() -> None:
    """End the process now that the sockets are closed, with status 0.

    Threads a user's script left running would keep the interpreter alive after "exit", and the clean-up of
    the interpreter's objects after a large scan takes seconds; neither holds anything of the daemon's. The
    processes the daemon's scans left (a resource tracker, a pool's workers, a Spark session's Java process)
    are ended first, so none outlives it, and the pending output and log lines are written.
    """
    from vexo_lanthor.engine.implementations.scanner.helpers.process_children import descendants, end_processes

    with contextlib.suppress(Exception):
        end_processes(descendants())
    logging.shutdown()
    flush_own_streams()
    for stream in (sys.stdout, sys.stderr, sys.__stdout__, sys.__stderr__):
        try:
            if stream is not None:
                stream.flush()
        except Exception:
            pass
    os._exit(0)


if __name__ == "__main__":
    main()
    end_process()
