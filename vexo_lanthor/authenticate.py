"""Browser sign-in of the developer and the encrypted per-user sign-in file.

The daemon calls `authenticate`, polls `get_current_user` while a sign-in is
pending and calls `logout`.  A sign-in serves the page of ``data/auth`` on a
loopback HTTP endpoint that takes the signed-in user back from that page only.
"""

from __future__ import annotations

import contextlib
import errno
import hmac
import html
import io
import json
import logging
import os
import re
import secrets
import selectors
import socket
import sys
import threading
import time
import webbrowser
from collections.abc import Iterator
from http.cookies import CookieError, SimpleCookie
from http.server import BaseHTTPRequestHandler
from importlib.resources import files
from pathlib import Path
from socketserver import TCPServer, ThreadingMixIn
from typing import Any

from pydantic import BaseModel, Field, ValidationError

from vexo_lanthor import settings

logger = logging.getLogger(__name__)

SESSION_FILE = settings.SESSION_FILE
SESSION_KEY_SETTING = "VEXO_SESSION_KEY"
SESSION_KEY_FILE = settings.SESSION_KEY_FILE
MAX_PAYLOAD = 10000
# Seconds a connection has for its whole request (headers and body) and the
# answer: a client that sends a byte now and then cannot hold it any longer.
REQUEST_DEADLINE = 10.0
# Whole requests answered at once, each on a thread of its own; one more waits for a slot.
MAX_CONNECTIONS = 16
# Connections whose request is still arriving, read side by side by the serve
# loop without a thread or a slot each: an idle or slow client delays no other.
# Beyond this many the one connected longest is dropped.
MAX_PENDING = 128
# A request head longer than this (request line and headers) is handed on as
# it is, for the handler to refuse; http.server's own line limit is 64 KiB.
MAX_HEAD = 65536 + 1024
# The empty line that ends a request head (http.server also takes bare line feeds).
_HEAD_END = re.compile(rb"\r?\n\r?\n")
# Seconds the serve loop waits for news before it looks at its stop flag again.
SERVE_TURN = 1.0
# The one-time value of a sign-in server travels in this cookie; only the
# served sign-in page can send it back.
NONCE_COOKIE = "vexo_sign_in"
# The page is served only to an address carrying one of the server's page
# tokens, each good for one load: a local process that merely knows the port
# gets neither the page nor its cookie.
TOKEN_PARAMETER = "token"
# The browser is handed a file, never the token's address: a command line (the browser launcher's, a
# newly started browser's) is readable by every local user. The file is a small page that takes the
# browser on to the address; only its user can read it, and it is removed when the sign-in ends.
PAGE_FOLDER = "sign-in"
REDIRECT_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><meta http-equiv="refresh" content="0;url={address}">
<title>Vexo Lanthor sign-in</title></head>
<body><p><a href="{address}">Continue to the sign-in page</a></p>
<script>window.location.replace("{address}");</script></body></html>
"""


class SignInUnavailable(OSError):
    """No sign-in page can be opened: the endpoint's port is held by another process, or the folder of the
    page files is not the user's own."""


def __getattr__(name: str) -> Any:
    # STORE is resolved when read, never at import, so redirected per-user
    # folders (a test's, the daemon's .env) count.
    if name == "STORE":
        return _store_path()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _store_path() -> Path:
    return settings.user_data_path() / SESSION_FILE


def _cipher():
    from cryptography.fernet import Fernet

    return Fernet(settings.installation_key(SESSION_KEY_SETTING, SESSION_KEY_FILE))


class AuthData(BaseModel):
    """Authentication data from Firebase."""

    access_token: str = Field(alias="accessToken")
    uid: str = Field(alias="uid")
    email: str = Field(alias="email")
    refresh_token: str | None = Field(default=None, alias="refreshToken")
    display_name: str | None = Field(default=None, alias="displayName")
    provider_id: str | None = Field(default=None, alias="providerId")

    def store(self) -> None:
        """Store this auth data to disk

        Raises `settings.InvalidKeyError`, naming the key setting, when the
        sign-in key is malformed; nothing is written then.
        """
        token = _cipher().encrypt(self.model_dump_json(by_alias=True).encode("utf-8"))
        # Atomic and owner-only every time: a poller never reads half a file.
        settings.write_private_file(_store_path(), token)

    @classmethod
    def load(cls) -> AuthData | None:
        """Load auth data from disk"""
        from cryptography.fernet import InvalidToken

        try:
            # Not the user's own regular file (a folder, a FIFO, a link, another user's): refused by name.
            token = settings.read_own_file(_store_path())
        except FileNotFoundError:
            return None
        try:
            plain = _cipher().decrypt(token)
        except InvalidToken:
            # Written with another key or damaged: the user signs in again.
            logger.warning("The stored sign-in cannot be decrypted; signing in is needed again")
            return None
        except settings.InvalidKeyError as err:
            # A malformed key setting or a truncated key file reads the same
            # way; the message names the setting to fix.  The memo keeps the
            # result, so a polling daemon sees this warning once.
            logger.warning("%s; signing in is needed again", err)
            return None
        return cls.model_validate_json(plain)


class _CurrentUserMemo:
    """One remembered `AuthData.load` result for the process, safe to clear from another thread."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._generation = 0
        self._filled = False
        self._value: AuthData | None = None

    def get(self) -> AuthData | None:
        with self._lock:
            if self._filled:
                return self._value
            generation = self._generation
        value = AuthData.load()
        with self._lock:
            # A clear that came while the file was being read makes this result
            # stale: hand it out once, but do not remember it.
            if generation == self._generation:
                self._filled, self._value = True, value
        return value

    def clear(self) -> None:
        with self._lock:
            self._generation += 1
            self._filled, self._value = False, None


_current_user = _CurrentUserMemo()


def get_current_user() -> AuthData | None:
    """Get current User details if present"""
    return _current_user.get()


get_current_user.cache_clear = _current_user.clear  # type: ignore[attr-defined]


def logout() -> None:
    """Deauth current user"""
    path = _store_path()
    if path.is_file():
        path.unlink(missing_ok=True)
    _current_user.clear()


class _PendingRequest:
    """A connection whose request is still arriving, with what it has sent so far."""

    def __init__(self, connection: socket.socket, client_address: Any, deadline: float) -> None:
        self.connection = connection
        self.client_address = client_address
        self.deadline = deadline
        self.data = bytearray()

    def complete(self) -> bool:
        """Whether the whole request is here: its head and the body its length announces.

        A length that is missing, unreadable or beyond the limit is the handler's to refuse, as is a head
        beyond its limit: those requests are complete as they stand.
        """
        end = _HEAD_END.search(self.data)
        if end is None:
            return len(self.data) > MAX_HEAD
        length = _declared_length(_header_value(bytes(self.data[:end.start()]), b"content-length"))
        if length <= 0 or length > MAX_PAYLOAD:
            return True
        return len(self.data) - end.end() >= length

    # What the server's request hand-over calls on a request object.
    def shutdown(self, how: int) -> None:
        self.connection.shutdown(how)

    def close(self) -> None:
        self.connection.close()


def _header_value(head: bytes, name: bytes) -> str | None:
    """The first value of header `name` (lower case) in a request head, as http.server reads it."""
    for line in head.splitlines()[1:]:
        field, colon, value = line.partition(b":")
        if colon and field.strip().lower() == name:
            return value.strip().decode("latin-1")
    return None


class VexoAuthServer(ThreadingMixIn, TCPServer):
    """TCP Server with auth state tracking built-in

    The serve loop (in the sign-in thread) reads every connection's request
    side by side until it is whole, then hands it to a thread of its own: a
    client that connects and sends nothing, or a byte now and then, holds
    neither a thread nor a slot, and is dropped at its deadline.
    """

    daemon_threads = True
    # Connections waiting to be taken: a burst of them is taken at once, not retried by the clients later.
    request_queue_size = MAX_PENDING

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        self._selector = selectors.DefaultSelector()
        self._pending: dict[socket.socket, _PendingRequest] = {}
        super().__init__(*args, **kwargs)
        self.is_running = True
        self.allow_reuse_address = True
        self.auth_data: AuthData | None = None
        self.nonce = secrets.token_urlsafe(32)
        self._page_tokens: set[str] = set()
        self.request_deadline = REQUEST_DEADLINE
        self._slots = threading.BoundedSemaphore(MAX_CONNECTIONS)
        # Guards auth_data against two posts at once and against a post that
        # completes after the sign-in thread has taken the result.
        self._auth_lock = threading.Lock()
        self._result_taken = False

    @property
    def origin(self) -> str:
        """The only origin the sign-in page may post from."""
        host, port = self.server_address[:2]
        return f"http://{host}:{port}"

    def issue_page_token(self) -> str:
        """A new one-time token for the address of the sign-in page."""
        token = secrets.token_urlsafe(32)
        with self._auth_lock:
            self._page_tokens.add(token)
        return token

    def redeem_page_token(self, token: str) -> bool:
        """Whether `token` is an issued one not yet used; it is used up by this call."""
        with self._auth_lock:
            for issued in self._page_tokens:
                if hmac.compare_digest(issued.encode(), token.encode()):
                    self._page_tokens.discard(issued)
                    return True
        return False

    def shutdown_after_auth(self, auth_data: AuthData | None) -> None:
        """Signal that auth is complete and server should stop after current request"""
        with self._auth_lock:
            self.auth_data = auth_data
            self.is_running = False

    def accept_auth(self, auth_data: AuthData) -> bool:
        """Stop with ``auth_data`` unless a sign-in was already accepted or the result already taken."""
        with self._auth_lock:
            if self.auth_data is not None or self._result_taken:
                return False
            self.auth_data = auth_data
            self.is_running = False
            return True

    def take_auth_result(self) -> AuthData | None:
        """The accepted record, if any; no post is accepted after this."""
        with self._auth_lock:
            self._result_taken = True
            return self.auth_data

    def server_activate(self) -> None:
        super().server_activate()
        self.socket.setblocking(False)
        self._selector.register(self.socket, selectors.EVENT_READ, None)

    def server_close(self) -> None:
        for pending in list(self._pending.values()):
            self._drop(pending)
        try:
            self._selector.close()
        finally:
            super().server_close()

    def handle_request(self) -> None:
        """One turn of the serve loop: take new connections, read what pending ones sent, hand each whole
        request on, drop connections past their deadline. Waits a turn at most."""
        now = time.monotonic()
        wait = min([SERVE_TURN, *(max(0.0, p.deadline - now) for p in self._pending.values())])
        for key, _events in self._selector.select(wait):
            if key.data is None:
                self._accept_waiting()
            else:
                self._read(key.data)
        now = time.monotonic()
        for pending in [p for p in self._pending.values() if p.deadline <= now]:
            self._drop(pending)

    def _accept_waiting(self) -> None:
        while True:
            try:
                connection, client_address = self.socket.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                logger.debug("Accepting a sign-in connection failed", exc_info=True)
                return
            if len(self._pending) >= MAX_PENDING:
                self._drop(min(self._pending.values(), key=lambda p: p.deadline))
            connection.setblocking(False)
            pending = _PendingRequest(connection, client_address, time.monotonic() + self.request_deadline)
            self._pending[connection] = pending
            self._selector.register(connection, selectors.EVENT_READ, pending)

    def _read(self, pending: _PendingRequest) -> None:
        try:
            chunk = pending.connection.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            self._drop(pending)
            return
        if not chunk:
            self._drop(pending)
            return
        pending.data += chunk
        if not pending.complete():
            return
        self._forget(pending)
        # The answer is written by the request's thread, within the time left of its deadline.
        pending.connection.setblocking(True)
        try:
            self.process_request(pending, pending.client_address)
        except Exception:
            self.handle_error(pending, pending.client_address)
            self.shutdown_request(pending)

    def _forget(self, pending: _PendingRequest) -> None:
        self._pending.pop(pending.connection, None)
        try:
            self._selector.unregister(pending.connection)
        except (KeyError, ValueError):
            pass

    def _drop(self, pending: _PendingRequest) -> None:
        self._forget(pending)
        pending.connection.close()

    def process_request(self, request: Any, client_address: Any) -> None:
        # Bounded: a flood of connections queues here instead of starting a
        # thread per connection.  Every slot is freed about a deadline after
        # it was taken; waiting twice that only guards against a stuck handler.
        if not self._slots.acquire(timeout=2 * self.request_deadline):
            self.shutdown_request(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._slots.release()
            raise

    def process_request_thread(self, request: Any, client_address: Any) -> None:
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._slots.release()

    def handle_error(self, request: Any, client_address: Any) -> None:
        # Clients that hang up or run out of time are routine: a debug line,
        # never a traceback on standard error.  Anything else is our fault.
        error = sys.exc_info()[1]
        if isinstance(error, (ConnectionError, TimeoutError)):
            logger.debug("Sign-in connection from %s ended: %r", client_address, error)
        else:
            logger.error("Sign-in request from %s failed", client_address, exc_info=error)


class _DeadlineChannel(io.RawIOBase):
    """A connection's socket whose every read and write gets only the time left before one deadline."""

    def __init__(self, connection: socket.socket, deadline: float) -> None:
        super().__init__()
        self._connection = connection
        self._deadline = deadline

    def readable(self) -> bool:
        return True

    def writable(self) -> bool:
        return True

    def _arm(self) -> None:
        left = self._deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("the connection's deadline has passed")
        self._connection.settimeout(left)

    def readinto(self, buffer: Any) -> int:
        self._arm()
        return self._connection.recv_into(buffer)

    def write(self, data: Any) -> int:
        self._arm()
        self._connection.sendall(data)
        return len(data)


def _sign_in_page() -> bytes:
    return files("vexo_lanthor.data.auth").joinpath("index.html").read_bytes()


def _status_text(text: str) -> str:
    # A reason phrase is one latin-1 line; a validation message spans several
    # and echoes the posted values.
    return " ".join(text.split()).encode("latin-1", "replace").decode("latin-1")


def _declared_length(value: str | None) -> int:
    """The "content-length" as a number; 0 (an empty payload) when missing, negative or not a number."""
    text = (value or "").strip()
    if not (text.isascii() and text.isdigit()):
        return 0
    # A long run of digits is too large whatever it says (and int() refuses
    # texts beyond its digit limit, leading zeros included, so they go first).
    digits = text.lstrip("0") or "0"
    return int(digits) if len(digits) <= 9 else MAX_PAYLOAD + 1


class VexoAuthRequestHandler(BaseHTTPRequestHandler):
    """Minimal handler: serves the page that starts the OAuth sign-in and takes its answer by POST."""

    server: VexoAuthServer

    def setup(self) -> None:
        # The whole request has been read by the serve loop; the answer gets
        # what is left of the connection's one deadline, not a time-out per
        # write.  The framework treats TimeoutError as a request that timed
        # out and closes the connection.
        pending: _PendingRequest = self.request
        self.connection = pending.connection
        self.rfile = io.BytesIO(bytes(pending.data))
        self.wfile = _DeadlineChannel(self.connection, pending.deadline)

    def log_request(self, code: int | str = "-", size: int | str = "-") -> None:
        pass

    def log_error(self, format: str, *args: Any) -> None:  # noqa: A002 - the framework's name
        pass

    def do_GET(self) -> None:
        """Serve the page at / to an address with an unused page token only (the cookie comes with it)."""
        target, _mark, query = self.path.partition("?")
        if target != "/":
            self.send_error(404)
            return
        name, _equals, token = query.partition("=")
        if query and name != TOKEN_PARAMETER:
            self.send_error(404)
            return
        if not (token and self.server.redeem_page_token(token)):
            self.send_error(403, "Forbidden")
            return
        page = _sign_in_page()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-length", str(len(page)))
        self.send_header("Set-Cookie", f"{NONCE_COOKIE}={self.server.nonce}; Path=/; HttpOnly; SameSite=Strict")
        self.end_headers()
        self.wfile.write(page)

    def do_POST(self) -> None:
        """Get authentication from the login page

        If successful, validates the auth info and signals the server to shut down.
        """
        if self.path != "/auth":
            self.send_error(404)
            return
        length = _declared_length(self.headers.get("content-length"))
        if length <= 0:
            self.send_error(400, "Empty Payload")
            return
        if length > MAX_PAYLOAD:
            self.send_error(413, "Payload Too Large")
            return
        body = self.rfile.read(length)
        try:
            payload = json.loads(body)
        except ValueError:
            self.send_error(400, "Invalid JSON")
            return
        if not self._from_sign_in_page():
            self.send_error(403, "Forbidden")
            return
        try:
            auth_data = AuthData.model_validate(payload)
        except ValidationError as err:
            message = f"Invalid data: {err}"
            self.send_error(400, _status_text(message), message)
            return
        # Taken before answering: with connections served at once, only the
        # post whose record the sign-in thread stores may hear "Authenticated.".
        if not self.server.accept_auth(auth_data):
            self.send_error(409, "Sign-in Already Completed")
            return
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"Authenticated.")

    def _from_sign_in_page(self) -> bool:
        """Whether the post carries this server's cookie, a JSON body and (when sent) its own origin."""
        content_type = (self.headers.get("content-type") or "").split(";", 1)[0].strip().lower()
        if content_type != "application/json":
            return False
        # A page whose own host name was re-pointed at 127.0.0.1 (DNS
        # rebinding) gets a cookie of its own from GET "/", and a browser that
        # sends no Origin would let its post through; its Host still names it.
        if self.headers.get("host") != self.server.origin.removeprefix("http://"):
            return False
        origin = self.headers.get("origin")
        if origin is not None and origin != self.server.origin:
            return False
        try:
            cookies = SimpleCookie(self.headers.get("cookie") or "")
        except CookieError:
            return False
        morsel = cookies.get(NONCE_COOKIE)
        return morsel is not None and hmac.compare_digest(morsel.value.encode(), self.server.nonce.encode())


class AuthenticationThread(threading.Thread):
    """Serves the sign-in page until the page posts a signed-in user, then stores it."""

    PORT = 6060
    ADDRESS = "127.0.0.1"
    URL = f"http://{ADDRESS}:{PORT}/"

    def __init__(self, port: int | None = None) -> None:
        super().__init__(name="vexo-sign-in", daemon=True)
        # Not bound yet: run binds, so a taken port is reported by the thread.
        self.httpd = VexoAuthServer(
            (self.ADDRESS, self.PORT if port is None else port), VexoAuthRequestHandler, bind_and_activate=False
        )
        self.listening = threading.Event()
        self._page_files: list[Path] = []
        self._files_lock = threading.Lock()

    @property
    def url(self) -> str:
        """The sign-in page's address (the bound port once listening)."""
        return self.httpd.origin + "/"

    def page_url(self) -> str:
        """The address that opens the sign-in page once, with a new page token."""
        return f"{self.url}?{TOKEN_PARAMETER}={self.httpd.issue_page_token()}"

    def page_file(self) -> Path:
        """A new page file (mode 0600, in a folder of mode 0700) that takes the browser to a `page_url`.

        Removed with every other page file of this sign-in when the sign-in thread ends.
        """
        folder = _page_folder()
        path = folder / f"sign-in-{secrets.token_hex(8)}.html"
        address = html.escape(self.page_url(), quote=True)
        settings.write_private_file(path, REDIRECT_PAGE.format(address=address).encode("utf-8"))
        with self._files_lock:
            self._page_files.append(path)
        return path

    def remove_page_files(self) -> None:
        with self._files_lock:
            files_made, self._page_files = self._page_files, []
        for path in files_made:
            path.unlink(missing_ok=True)

    def stop(self) -> None:
        self.httpd.is_running = False

    def bind(self) -> None:
        """Take the port now, before the thread starts; an `OSError` when it cannot (nothing is then open)."""
        try:
            self.httpd.server_bind()
            self.httpd.server_activate()
        except OSError:
            self.httpd.server_close()
            raise
        self._bound = True

    def run(self) -> None:
        """Run a HTTP server until we recieve login information"""
        try:
            try:
                if not getattr(self, "_bound", False):
                    self.httpd.server_bind()
                    self.httpd.server_activate()
            except OSError as err:
                if err.errno == errno.EADDRINUSE:
                    logger.error(
                        "Port %s is already in use. Please close any existing auth servers.",
                        self.httpd.server_address[1],
                    )
                    return
                raise
            self.listening.set()
            while self.httpd.is_running:
                self.httpd.handle_request()
        finally:
            # Closed on every path, so the next sign-in can bind the port again.
            self.httpd.server_close()
            self.remove_page_files()
        auth_data = self.httpd.take_auth_result()
        if auth_data is not None:
            auth_data.store()
            _current_user.clear()


_authentication_thread: AuthenticationThread | None = None


def authenticate() -> AuthData | None:
    """Start async authentication, returning existing authentication if present

    The sign-in endpoint takes its port before the browser is sent there: a
    port another process holds raises `SignInUnavailable`, and no page is
    opened (it would be the other process's page).  Each opening carries a
    new one-time page token, in a page file only the user can read: the
    browser is handed the file, so no command line holds the token.
    """
    global _authentication_thread
    user = get_current_user()
    if user is not None:
        return user
    if _authentication_thread is None or not _authentication_thread.is_alive():
        # The folder before the port: a folder that is not the user's own is answered as such whatever holds
        # the port, and no endpoint is opened for a page that cannot be written.
        with _page_folder_refusals():
            _page_folder()
        thread = AuthenticationThread()
        try:
            thread.bind()
        except OSError as err:
            if err.errno == errno.EADDRINUSE:
                raise SignInUnavailable(
                    f"Port {thread.httpd.server_address[1]} is already in use: the sign-in page cannot be served"
                ) from err
            raise
        # The page file first: a folder that is not the user's own leaves no endpoint running.
        try:
            page = _page_file_of(thread)
        except SignInUnavailable:
            thread.httpd.server_close()
            raise
        _authentication_thread = thread
        thread.start()
    else:
        page = _page_file_of(_authentication_thread)
    webbrowser.open(page.as_uri(), new=1)
    return None


def _page_file_of(thread: AuthenticationThread) -> Path:
    """A new page file of `thread`; `SignInUnavailable` when the page folder cannot be the user's own."""
    with _page_folder_refusals():
        return thread.page_file()


@contextlib.contextmanager
def _page_folder_refusals() -> Iterator[None]:
    """The block's failure to make or use the page folder raised as `SignInUnavailable`, naming the folder."""
    try:
        yield
    except settings.NotUsersOwnError as err:
        raise SignInUnavailable(f"{err}: no sign-in page is written there") from err
    except OSError as err:
        raise SignInUnavailable(f"No sign-in page can be written in {_page_folder_path()}: {err}") from err


def _page_folder_path() -> Path:
    return settings.user_data_path() / PAGE_FOLDER


def _page_folder() -> Path:
    """The user's own folder of sign-in page files, mode 0700; refused (`settings.NotUsersOwnError`) when it is
    not the user's own folder: another user's, a file, a FIFO or a link (dangling or not)."""
    folder = _page_folder_path()
    if not settings.check_own_entry(folder, folder=True):
        settings.check_own_entry(folder.parent, folder=True)
        try:
            settings.ensure_private_dir(folder)
        except FileExistsError:
            pass
        # Made by someone else in between, or by this call: judged as it is now.
        settings.check_own_entry(folder, folder=True)
    os.chmod(folder, 0o700)
    return folder
