"""Browser sign-in: the encrypted sign-in file, the memo, and the loopback sign-in endpoint."""

import http.client
import json
import logging
import os
import re
import select
import socket
import stat
import threading
import time
import urllib.parse
from pathlib import Path

import pytest
from cryptography.fernet import Fernet
from pydantic import ValidationError

from vexo_lanthor import authenticate as auth
from vexo_lanthor.authenticate import AuthData, AuthenticationThread, get_current_user, logout

USER = {"accessToken": "access-1", "uid": "u-1", "email": "dev@example.com"}


@pytest.fixture(autouse=True)
def signed_out(user_dirs, monkeypatch):
    monkeypatch.setattr(auth, "_authentication_thread", None)
    monkeypatch.setattr(auth.webbrowser, "open", lambda *a, **k: pytest.fail("no browser here"))
    get_current_user.cache_clear()
    yield user_dirs
    get_current_user.cache_clear()


def session_file(user_dirs):
    return user_dirs[0] / "session"


# --------------------------------------------------------------------------
# The sign-in file


def test_store_and_load(user_dirs):
    record = AuthData.model_validate(USER)
    record.store()
    path = session_file(user_dirs)
    assert auth.STORE == path
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    token = path.read_bytes()
    assert b"access-1" not in token and not token.endswith(b"\n")
    key = (user_dirs[1] / "session.key").read_bytes()
    assert stat.S_IMODE((user_dirs[1] / "session.key").stat().st_mode) == 0o600
    assert Fernet(key).decrypt(token) == (
        b'{"accessToken":"access-1","uid":"u-1","email":"dev@example.com",'
        b'"refreshToken":null,"displayName":null,"providerId":null}'
    )
    assert AuthData.load() == record


def test_store_is_private_every_time(user_dirs):
    path = session_file(user_dirs)
    path.parent.mkdir(parents=True)
    path.write_bytes(b"old")
    path.chmod(0o644)
    AuthData.model_validate({**USER, "displayName": "Dév"}).store()
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert AuthData.load().display_name == "Dév"


def test_key_setting(user_dirs, monkeypatch):
    key = Fernet.generate_key()
    monkeypatch.setenv("VEXO_SESSION_KEY", key.decode())
    AuthData.model_validate(USER).store()
    assert Fernet(key).decrypt(session_file(user_dirs).read_bytes())
    assert not (user_dirs[1] / "session.key").exists()


def test_a_file_the_key_cannot_decrypt_reads_as_signed_out(user_dirs, monkeypatch):
    AuthData.model_validate(USER).store()
    monkeypatch.setenv("VEXO_SESSION_KEY", Fernet.generate_key().decode())
    assert AuthData.load() is None
    assert get_current_user() is None


@pytest.mark.parametrize(
    "bad_key",
    [
        ("setting", "not-a-key"),
        ("setting", "é" * 44),
        ("setting", Fernet.generate_key().decode()[:40] + "===="),  # Base64, but not 32 bytes
        ("file", None),  # a key file cut short
    ],
)
def test_a_malformed_key_reads_as_signed_out_and_cannot_store(user_dirs, monkeypatch, caplog, bad_key):
    AuthData.model_validate(USER).store()
    stored = session_file(user_dirs).read_bytes()
    where, value = bad_key
    if where == "setting":
        monkeypatch.setenv("VEXO_SESSION_KEY", value)
    else:
        key_file = user_dirs[1] / "session.key"
        key_file.write_bytes(key_file.read_bytes()[:20])
    with caplog.at_level(logging.WARNING, logger="vexo_lanthor.authenticate"):
        for _ in range(3):  # the daemon's polls
            assert get_current_user() is None
    assert len(caplog.records) == 1 and "VEXO_SESSION_KEY" in caplog.messages[0]
    with pytest.raises(auth.settings.InvalidKeyError, match="VEXO_SESSION_KEY"):
        AuthData.model_validate(USER).store()
    assert session_file(user_dirs).read_bytes() == stored


def test_a_decrypted_file_that_is_no_record_raises_and_is_not_remembered(user_dirs):
    AuthData.model_validate(USER).store()
    cipher = auth._cipher()
    session_file(user_dirs).write_bytes(cipher.encrypt(b'{"access_token": "x", "uid": "u", "email": "e"}'))
    for _ in range(2):
        with pytest.raises(ValidationError):
            get_current_user()


@pytest.mark.parametrize("data", [{"uid": "u", "email": "e"}, {**USER, "uid": 7}, {**USER, "email": None}])
def test_invalid_records(data):
    with pytest.raises(ValidationError):
        AuthData.model_validate(data)


def test_memo_and_logout(user_dirs):
    assert get_current_user() is None
    AuthData.model_validate(USER).store()
    assert get_current_user() is None  # store alone does not clear the memo
    get_current_user.cache_clear()
    first = get_current_user()
    assert first is not None and get_current_user() is first
    session_file(user_dirs).unlink()
    assert get_current_user() is first
    logout()
    assert get_current_user() is None


def test_logout_deletes_only_a_file(user_dirs):
    logout()
    session_file(user_dirs).mkdir(parents=True)
    logout()
    assert session_file(user_dirs).is_dir()


def test_a_clear_during_a_load_is_not_lost(user_dirs, monkeypatch):
    real_load = AuthData.load.__func__
    calls = []

    def load_racing_a_sign_in(cls):
        calls.append(1)
        if len(calls) == 1:
            # The sign-in thread stores a user and clears the memo while this load runs.
            AuthData.model_validate(USER).store()
            get_current_user.cache_clear()
            return None
        return real_load(cls)

    monkeypatch.setattr(AuthData, "load", classmethod(load_racing_a_sign_in))
    assert get_current_user() is None
    assert get_current_user().uid == "u-1"


# --------------------------------------------------------------------------
# The sign-in endpoint


@pytest.fixture
def server():
    thread = AuthenticationThread(port=0)
    thread.start()
    assert thread.listening.wait(5)
    yield thread
    thread.stop()
    if thread.is_alive():
        # One more request wakes the serve loop, which then sees the stop at once.
        try:
            request(thread, "GET", "/")
        except OSError:
            pass
    thread.join(5)


def request(thread, method, path, body=None, headers=None):
    host, port = thread.httpd.server_address
    connection = http.client.HTTPConnection(host, port, timeout=5)
    connection.request(method, path, body=body, headers=headers or {})
    response = connection.getresponse()
    result = (response.status, response.reason, dict(response.getheaders()), response.read())
    connection.close()
    return result


def page_path(thread):
    return f"/?token={thread.httpd.issue_page_token()}"


def cookie_of(thread):
    _status, _reason, headers, _body = request(thread, "GET", page_path(thread))
    return headers["Set-Cookie"].split(";", 1)[0]


def post(thread, payload, *, cookie=True, origin=None, content_type="application/json", raw=None, host=None):
    headers = {"Content-Type": content_type}
    if cookie:
        headers["Cookie"] = cookie_of(thread)
    if origin is not None:
        headers["Origin"] = origin
    if host is not None:
        headers["Host"] = host
    body = raw if raw is not None else json.dumps(payload).encode()
    return request(thread, "POST", "/auth", body, headers)


def test_get_serves_the_page_with_a_strict_cookie(server):
    status, _reason, headers, body = request(server, "GET", page_path(server))
    page = (auth.files("vexo_lanthor.data.auth") / "index.html").read_bytes()
    assert (status, body) == (200, page)
    assert headers["Content-Type"] == "text/html; charset=utf-8"
    assert headers["Content-length"] == str(len(page))
    assert "SameSite=Strict" in headers["Set-Cookie"] and "HttpOnly" in headers["Set-Cookie"]


@pytest.mark.parametrize(("method", "path"), [("GET", "/index.html"), ("GET", "/?next=1"), ("POST", "/auth/"), ("POST", "/")])
def test_other_targets_are_not_found(server, method, path):
    assert request(server, method, path, b"{}" if method == "POST" else None)[0] == 404


def test_the_page_and_its_cookie_need_an_unused_page_token(server):
    path = page_path(server)
    for target in ("/", "/?token=", "/?token=made-up", path[:-1]):
        status, _reason, headers, _body = request(server, "GET", target)
        assert status == 403 and "Set-Cookie" not in headers
    assert request(server, "GET", path)[0] == 200
    assert request(server, "GET", path)[0] == 403  # used up
    # Without the page's cookie no post signs in.
    assert post(server, USER, cookie=False)[0] == 403


def post_with_length(thread, length):
    connection = http.client.HTTPConnection(*thread.httpd.server_address, timeout=5)
    connection.putrequest("POST", "/auth")
    if length is not None:
        connection.putheader("Content-Length", length)
    connection.endheaders()
    response = connection.getresponse()
    connection.close()
    return response.status, response.reason


@pytest.mark.parametrize("length", [None, "", "0", "-5", "abc", "+5", "1_0", "12abc", "\u00b2", "0" * 5000])
def test_empty_payload(server, length, capfd):
    assert post_with_length(server, length) == (400, "Empty Payload")
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("length", ["10001", "99999999999", "9" * 5000, "0" * 5000 + "10001"])
def test_oversized_length_is_refused_before_reading(server, length, capfd):
    assert post_with_length(server, length) == (413, "Payload Too Large")
    assert capfd.readouterr().err == ""


def test_a_length_with_leading_zeros_is_read(server):
    body = json.dumps(USER).encode()
    headers = {"Content-Type": "application/json", "Cookie": cookie_of(server),
               "Content-Length": str(len(body)).zfill(20)}
    assert request(server, "POST", "/auth", body, headers)[:2] == (200, "OK")


def test_oversized_payload_is_not_read(server):
    status, reason, _h, _b = post(server, None, raw=b"x" * 10001)
    assert (status, reason) == (413, "Payload Too Large")


def test_a_client_that_hangs_up_is_logged_at_debug_only(server, monkeypatch, capfd, caplog):
    def hung_up():
        raise BrokenPipeError(32, "Broken pipe")

    monkeypatch.setattr(auth, "_sign_in_page", hung_up)
    with caplog.at_level(logging.DEBUG, logger="vexo_lanthor.authenticate"):
        with pytest.raises(http.client.RemoteDisconnected):
            request(server, "GET", page_path(server))
        monkeypatch.undo()
        assert request(server, "GET", page_path(server))[0] == 200  # still serving
    assert capfd.readouterr().err == ""
    assert [r.levelno for r in caplog.records] == [logging.DEBUG]
    assert "Broken pipe" in caplog.text


def test_a_fault_of_our_own_is_logged_as_an_error(server, monkeypatch, caplog):
    def missing_page():
        raise FileNotFoundError("index.html")

    monkeypatch.setattr(auth, "_sign_in_page", missing_page)
    with caplog.at_level(logging.DEBUG, logger="vexo_lanthor.authenticate"):
        with pytest.raises(http.client.RemoteDisconnected):
            request(server, "GET", page_path(server))
        # The error line is written by the connection's thread after it hangs up.
        for _ in range(50):
            if caplog.records:
                break
            time.sleep(0.05)
    assert [r.levelno for r in caplog.records] == [logging.ERROR]
    assert caplog.records[0].exc_info[0] is FileNotFoundError


def drip(thread, connected, closed_at, index):
    """A client sending one byte of a request every 0.2 s; records when the server closed it."""
    start = time.monotonic()
    payload = b"POST /auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9\r\n\r\n{}"
    with socket.create_connection(thread.httpd.server_address, timeout=5) as client:
        for position, byte in enumerate(payload):  # about 12 s at most
            try:
                client.sendall(bytes([byte]))
                if position == 0:
                    connected.release()
                readable, _w, _x = select.select([client], [], [], 0.2)
                if readable and client.recv(4096) == b"":
                    break
            except OSError:
                break
        else:
            return  # never closed: closed_at[index] stays None
    closed_at[index] = time.monotonic() - start


def test_slow_clients_neither_hold_the_endpoint_nor_block_others(server):
    server.httpd.request_deadline = 3.0
    slow = 8
    connected = threading.Semaphore(0)
    closed_at = [None] * slow
    clients = [threading.Thread(target=drip, args=(server, connected, closed_at, i)) for i in range(slow)]
    for client in clients:
        client.start()
    for _ in range(slow):
        assert connected.acquire(timeout=5)
    # Served while every slow client is still connected.
    assert request(server, "GET", page_path(server))[0] == 200
    assert closed_at == [None] * slow
    for client in clients:
        client.join(20)
    # Each was cut off at its deadline, long before it finished sending.
    assert all(seconds is not None for seconds in closed_at), closed_at


def test_a_connection_still_sending_its_request_holds_no_slot(monkeypatch):
    monkeypatch.setattr(auth, "MAX_CONNECTIONS", 1)
    thread = AuthenticationThread(port=0)
    thread.httpd.request_deadline = 1.0
    thread.start()
    try:
        assert thread.listening.wait(5)
        with socket.create_connection(thread.httpd.server_address, timeout=5) as idle:
            idle.sendall(b"GET")  # a request that never ends: it waits beside the others, not in the only slot
            assert request(thread, "GET", page_path(thread))[0] == 200
            assert idle.recv(1) == b""  # cut off at its deadline
    finally:
        thread.stop()
        thread.join(5)
    assert not thread.is_alive()


@pytest.mark.parametrize("sent", [b"", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"])
def test_many_idle_connections_do_not_delay_the_page(server, sent):
    # More than the connections answered at once, each connected before the browser and silent after
    # `sent`; the browser gives up after 5 s.
    idle = [socket.create_connection(server.httpd.server_address, timeout=5) for _ in range(3 * auth.MAX_CONNECTIONS)]
    try:
        for connection in idle:
            connection.sendall(sent)
        assert request(server, "GET", page_path(server))[0] == 200
        # Served while every idle one is still connected (none was dropped to make room).
        assert select.select(idle, [], [], 0)[0] == []
    finally:
        for connection in idle:
            connection.close()


def test_beyond_the_pending_limit_the_longest_connected_is_dropped(server, monkeypatch):
    monkeypatch.setattr(auth, "MAX_PENDING", 4)
    idle = [socket.create_connection(server.httpd.server_address, timeout=5) for _ in range(5)]
    try:
        assert idle[0].recv(1) == b""  # closed by the server to make room for the fifth
        assert request(server, "GET", page_path(server))[0] == 200
        assert select.select(idle[2:], [], [], 0)[0] == []
    finally:
        for connection in idle:
            connection.close()


def test_one_sign_in_is_accepted_and_none_after_the_result_is_taken():
    first, second = (AuthData.model_validate({**USER, "uid": uid}) for uid in ("u-1", "u-2"))
    server = AuthenticationThread(port=0).httpd
    try:
        assert server.accept_auth(first) and not server.is_running
        assert not server.accept_auth(second)
        assert server.take_auth_result() is first
    finally:
        server.server_close()
    late = AuthenticationThread(port=0).httpd
    try:
        assert late.take_auth_result() is None
        assert not late.accept_auth(first)  # the sign-in thread has already finished
    finally:
        late.server_close()


def test_invalid_json(server):
    assert post(server, None, raw=b"{not json")[:2] == (400, "Invalid JSON")


@pytest.mark.parametrize(
    "kwargs",
    [
        {"cookie": False},
        {"origin": "http://evil.example"},
        {"origin": "null"},
        {"content_type": "text/plain"},
        # A re-bound host name posting without an Origin, with the cookie it got from GET "/".
        {"host": "rebound.example:6060"},
    ],
)
def test_posts_not_from_the_sign_in_page_are_forbidden(server, kwargs):
    assert post(server, USER, **kwargs)[0] == 403
    assert post(server, USER, origin=server.httpd.origin)[:2] == (200, "OK")


def test_a_cookie_of_another_server_is_forbidden(server):
    other = AuthenticationThread(port=0)
    headers = {"Content-Type": "application/json", "Cookie": f"{auth.NONCE_COOKIE}={other.httpd.nonce}"}
    other.httpd.server_close()
    assert request(server, "POST", "/auth", json.dumps(USER).encode(), headers)[0] == 403


@pytest.mark.parametrize("payload", [[], {"access_token": "a", "uid": "u", "email": "e"}])
def test_invalid_data(server, payload):
    status, reason, _h, body = post(server, payload)
    assert status == 400 and reason.startswith("Invalid data: ") and "\n" not in reason
    assert b"Invalid data: " in body


def test_a_payload_of_exactly_the_limit_signs_in(server, user_dirs):
    body = json.dumps({**USER, "padding": ""}).encode()
    body = json.dumps({**USER, "padding": "x" * (10000 - len(body))}).encode()
    assert len(body) == 10000
    assert post(server, None, raw=body)[0] == 200


def test_sign_in_completes_through_the_pages_cookie(server, user_dirs):
    assert post(server, None, raw=b"[broken")[0] == 400  # a refused post leaves it serving
    status, _reason, headers, body = post(server, {**USER, "extra": 1}, origin=server.httpd.origin)
    assert (status, body) == (200, b"Authenticated.")
    server.join(5)
    assert not server.is_alive()
    assert server.httpd.socket.fileno() == -1
    assert get_current_user() == AuthData.model_validate(USER)


def test_stop_ends_the_thread_and_stores_nothing(server, user_dirs):
    server.stop()
    server.join(5)
    assert not server.is_alive()
    assert not session_file(user_dirs).exists()


def test_port_in_use(caplog):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    port = holder.getsockname()[1]
    try:
        thread = AuthenticationThread(port=port)
        with caplog.at_level(logging.ERROR, logger="vexo_lanthor.authenticate"):
            thread.start()
            thread.join(5)
    finally:
        holder.close()
    assert not thread.is_alive()
    assert caplog.messages == [f"Port {port} is already in use. Please close any existing auth servers."]
    assert thread.httpd.socket.fileno() == -1


# --------------------------------------------------------------------------
# authenticate


def test_authenticate_with_a_stored_user_answers_at_once(user_dirs):
    AuthData.model_validate(USER).store()
    assert auth.authenticate().uid == "u-1"
    assert auth._authentication_thread is None


def test_authenticate_runs_one_sign_in_thread_and_opens_the_page(monkeypatch, user_dirs):
    # Port 0: the system picks a free one as the endpoint binds, so no other test's server can take it first.
    monkeypatch.setattr(AuthenticationThread, "PORT", 0)
    opened = []
    monkeypatch.setattr(auth.webbrowser, "open", lambda url, new=0: opened.append((url, new)))
    assert auth.authenticate() is None
    thread = auth._authentication_thread
    port = thread.httpd.server_address[1]
    assert port != 0
    assert auth.authenticate() is None
    assert auth._authentication_thread is thread
    assert [new for _url, new in opened] == [1, 1]
    # The browser gets page files, never the token's address: a command line is readable by every user.
    pages = [Path(urllib.parse.urlparse(url).path) for url, _new in opened]
    assert all(url.startswith("file:///") and "token" not in url for url, _new in opened)
    assert stat.S_IMODE(pages[0].stat().st_mode) == 0o600 and stat.S_IMODE(pages[0].parent.stat().st_mode) == 0o700
    addresses = [re.search(r'window.location.replace\("([^"]+)"\)', page.read_text()).group(1) for page in pages]
    assert all(address.startswith(f"http://127.0.0.1:{port}/?token=") for address in addresses)
    assert addresses[0] != addresses[1]
    assert thread.listening.wait(5)
    assert request(thread, "GET", addresses[0].removeprefix(thread.httpd.origin))[0] == 200
    assert post(thread, USER, origin=f"http://127.0.0.1:{port}")[0] == 200
    thread.join(5)
    assert not any(page.exists() for page in pages)
    assert get_current_user().uid == "u-1"
    assert auth.authenticate().uid == "u-1"
    assert len(opened) == 2


def test_a_taken_port_opens_no_page(monkeypatch, user_dirs):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    port = holder.getsockname()[1]
    monkeypatch.setattr(AuthenticationThread, "PORT", port)
    try:
        with pytest.raises(auth.SignInUnavailable, match=f"^Port {port} is already in use: the sign-in page cannot "
                                                          "be served$"):
            auth.authenticate()  # the browser stand-in fails the test if it is opened
    finally:
        holder.close()
    assert auth._authentication_thread is None


def test_the_default_endpoint():
    assert (AuthenticationThread.ADDRESS, AuthenticationThread.PORT) == ("127.0.0.1", 6060)
    assert AuthenticationThread.URL == "http://127.0.0.1:6060/"
    thread = AuthenticationThread()
    assert thread.url == AuthenticationThread.URL and thread.daemon
    thread.httpd.server_close()


@pytest.mark.skipif(not (hasattr(os, "geteuid") and os.geteuid() == 0), reason="needs root to give a folder away")
def test_a_page_folder_owned_by_another_user_opens_no_page_and_leaves_no_endpoint(monkeypatch, user_dirs):
    monkeypatch.setattr(AuthenticationThread, "PORT", 0)
    made = []
    bind = AuthenticationThread.bind

    def recording(self):
        made.append(self)
        bind(self)

    monkeypatch.setattr(AuthenticationThread, "bind", recording)
    folder = user_dirs[0] / "sign-in"
    folder.mkdir(parents=True)
    os.chown(folder, 65534, 65534)
    with pytest.raises(auth.SignInUnavailable, match=f"^{re.escape(str(folder))} is not a folder of this user's own"):
        auth.authenticate()  # the browser stand-in fails the test if it is opened
    assert auth._authentication_thread is None
    # The folder is judged before the port: no endpoint was opened.
    assert made == []


# --------------------------------------------------------------------------
# Sign-in files in every state: the daemon's handlers answer


def _make_entry(path, shape):
    path.parent.mkdir(parents=True, exist_ok=True)
    if shape == "file":
        path.write_bytes(b"not a folder")
    elif shape == "fifo":
        os.mkfifo(path)
    elif shape == "dangling link":
        path.symlink_to(path.parent / "nowhere")
    elif shape == "folder":
        path.mkdir()
    elif shape == "link to a file":
        target = path.parent / "elsewhere"
        target.write_bytes(b"x")
        path.symlink_to(target)


class _Publisher:
    def __init__(self):
        self.sent = []

    def send_json(self, obj, flags=0, **kwargs):
        self.sent.append(obj)


def _answer(handler, **arguments):
    """The one reply of a sign-in handler, given a recording publisher (and a context where it takes one)."""
    from types import SimpleNamespace

    publisher = _Publisher()
    if "context" in arguments:
        arguments["context"] = SimpleNamespace(publisher=publisher, add_polling_callback=lambda callback: None)
    else:
        arguments["publisher_socket"] = publisher
    result = {}
    thread = threading.Thread(target=lambda: result.setdefault("done", handler(**arguments)), daemon=True)
    thread.start()
    thread.join(10)
    assert not thread.is_alive(), "the handler waits (a FIFO opened for reading blocks)"
    [reply] = publisher.sent
    return reply


@pytest.fixture(params=["port free", "port held"])
def sign_in_port(request, monkeypatch):
    """The sign-in endpoint's port, free or held by another listener: a port of the system's choosing."""
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        port = holder.getsockname()[1]
        if request.param == "port held":
            holder.listen()
        else:
            holder.close()
        monkeypatch.setattr(AuthenticationThread, "PORT", port)
        yield request.param


@pytest.mark.parametrize("shape", ["file", "fifo", "dangling link"])
def test_a_sign_in_folder_that_is_no_folder_is_answered_and_opens_nothing(user_dirs, shape, sign_in_port):
    from vexo_lanthor.engine.daemons.request_handlers import handlers

    folder = user_dirs[0] / auth.PAGE_FOLDER
    _make_entry(folder, shape)
    reply = _answer(handlers.handle_authenticate, context=None)
    assert reply == {"type": "authenticated", "user": None,
                     "error": f"{folder} is not a folder of this user's own: no sign-in page is written there"}
    # The port was given back: a later sign-in can bind it.
    assert auth._authentication_thread is None


@pytest.mark.parametrize("entry, shape", [("session", "folder"), ("session", "fifo"), ("session", "dangling link"),
                                          ("session", "link to a file"), ("session.key", "folder"),
                                          ("session.key", "fifo")])
def test_sign_in_state_is_answered_whatever_its_files_are(user_dirs, entry, shape):
    from vexo_lanthor.engine.daemons.request_handlers import handlers

    AuthData.model_validate(USER).store()
    path = (user_dirs[0] if entry == "session" else user_dirs[1]) / entry
    path.unlink()
    _make_entry(path, shape)
    get_current_user.cache_clear()
    for handler, arguments in [(handlers.handle_get_authentication_status, {}),
                               (handlers.handle_authenticate, {"context": None})]:
        reply = _answer(handler, **arguments)
        assert reply == {"type": "authenticated", "user": None, "error": f"{path} is not a file of this user's own"}


def test_the_sign_in_is_read_only_from_a_file_of_the_users_own(user_dirs):
    AuthData.model_validate(USER).store()
    path = session_file(user_dirs)
    get_current_user.cache_clear()
    assert get_current_user().uid == "u-1"
    # A sign-in file others may write to could hold anyone's sign-in.
    path.chmod(0o666)
    get_current_user.cache_clear()
    with pytest.raises(PermissionError, match=re.escape(f"{path} is not a file of this user's own")):
        get_current_user()
