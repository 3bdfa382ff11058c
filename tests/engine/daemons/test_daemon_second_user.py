"""A daemon child's browser sign-in beside a second local user (uid 65534): one that watches every process's
command line and tries each sign-in token it finds (the browser is handed a private page file, so the token
is in no command line, and only the real browser's post signs the extension in), one that holds idle
connections to the sign-in port (the browser's page comes at once all the same), and one that made the
folder of the page files first (the sign-in is answered with that error, and nothing is opened).
"""

import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest
from support.listeners import ours_listening

from vexo_lanthor.engine.daemons._extension_stand_in import DaemonChild

SECOND_USER = 65534
SYSTEM_PYTHON = "/usr/bin/python3"

pytestmark = pytest.mark.skipif(
    not (hasattr(os, "geteuid") and os.geteuid() == 0 and os.path.exists(SYSTEM_PYTHON)
         and sys.platform.startswith("linux")),
    reason="needs root (to run a second user), Linux's /proc and a system Python the second user can run")

# Polls /proc/*/cmdline every 10 ms as the second user; every token it sees it redeems at once and posts
# its own identity with the cookie it got. It also posts its identity without a cookie now and then.
POLLER = r"""
import http.client, json, os, re, sys, time
port = int(sys.argv[1])
found = re.compile(r"token=([A-Za-z0-9_\-]+)")
tried = set()
saw_daemon = False

def say(line):
    print(line, flush=True)

def post(cookie):
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
        headers = {"Content-Type": "application/json", "Origin": f"http://127.0.0.1:{port}"}
        if cookie:
            headers["Cookie"] = cookie
        connection.request("POST", "/auth", json.dumps({"accessToken": "a", "uid": "intruder",
                                                        "email": "intruder@example.com"}), headers)
        return connection.getresponse().status
    except OSError as error:
        return type(error).__name__

say("ready")
turn = 0
while True:
    turn += 1
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as handle:
                line = handle.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        if not saw_daemon and "vexo_lanthor.engine.daemons.full.daemon" in line:
            saw_daemon = True
            say("saw-daemon")
        for token in found.findall(line):
            if token in tried:
                continue
            tried.add(token)
            say(f"token {pid} {line}")
            try:
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
                connection.request("GET", f"/?token={token}")
                answer = connection.getresponse()
                cookie = (answer.getheader("Set-Cookie") or "").split(";", 1)[0]
                say(f"page {answer.status} post {post(cookie)}")
            except OSError as error:
                say(f"page {type(error).__name__}")
    if turn % 20 == 0:
        say(f"post-without-cookie {post('')}")
    time.sleep(0.01)
"""

# The browser stand-in: what webbrowser starts (it waits for it) hands the page file to a worker and returns.
BROWSER = """#!/bin/sh
"{python}" "{worker}" "$1" >> "{log}" 2>&1 &
"""

# Opens the page file as a browser would: follows the address in it, keeps the cookie, posts the user; it
# gives up on an answer after 5 s, as a browser's page would. It starts once the file named by
# VEXO_TEST_BROWSER_GO exists (when that is set).
WORKER = r"""
import http.client, json, os, re, sys, time, urllib.parse
time.sleep(0.5)
while os.environ.get("VEXO_TEST_BROWSER_GO") and not os.path.exists(os.environ["VEXO_TEST_BROWSER_GO"]):
    time.sleep(0.05)
page = open(urllib.parse.unquote(urllib.parse.urlparse(sys.argv[1]).path), encoding="utf-8").read()
address = urllib.parse.urlparse(re.search(r'window.location.replace\("([^"]+)"\)', page).group(1))
connection = http.client.HTTPConnection(address.hostname, address.port, timeout=5)
connection.request("GET", f"{address.path}?{address.query}")
answer = connection.getresponse()
answer.read()
cookie = answer.getheader("Set-Cookie").split(";", 1)[0]
connection = http.client.HTTPConnection(address.hostname, address.port, timeout=5)
connection.request("POST", "/auth", json.dumps({"accessToken": "real-token", "uid": "u-real",
                                                "email": "real@example.com"}),
                   {"Content-Type": "application/json", "Cookie": cookie,
                    "Origin": f"http://{address.hostname}:{address.port}"})
print("browser", sys.argv[1], answer.status, connection.getresponse().status, flush=True)
"""

# Points the child's sign-in endpoint at the test's port.
SITE = """
import os
if os.environ.get("VEXO_TEST_SIGN_IN_PORT"):
    from vexo_lanthor import authenticate
    authenticate.AuthenticationThread.PORT = int(os.environ["VEXO_TEST_SIGN_IN_PORT"])
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class PortTaken(Exception):
    """Another process took the sign-in port between its pick and the daemon's bind."""


def refused_for_a_taken_port(port):
    return f"Port {port} is already in use: the sign-in page cannot be served"


def check_port_not_taken(reply, port):
    if reply.get("error") == refused_for_a_taken_port(port):
        raise PortTaken


def on_a_free_sign_in_port(folder, attempt, tries=3):
    """`attempt(folder/"try-N", port)` on a port found free; again on a new port in a new folder while the
    daemon says another process took the port meanwhile (the suite's workers all bind loopback ports)."""
    for number in range(tries):
        here = folder / f"try-{number}"
        here.mkdir()
        try:
            return attempt(here, free_port())
        except PortTaken:
            continue
    raise AssertionError(f"the sign-in port was taken in each of {tries} attempts")


def signing_in_daemon(folder, port, daemon_folder=None, **extra_env):
    """A daemon child (not started) whose sign-in endpoint is at `port` and whose browser is the stand-in,
    which writes what it saw to folder/browser.log."""
    site = folder / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(SITE, encoding="utf-8")
    worker = folder / "worker.py"
    worker.write_text(WORKER, encoding="utf-8")
    browser = folder / "browser.sh"
    browser.write_text(BROWSER.format(python=sys.executable, worker=worker, log=folder / "browser.log"),
                       encoding="utf-8")
    browser.chmod(0o755)
    child = DaemonChild(daemon_folder or folder / "daemon", extra_env={
        "BROWSER": str(browser), "VEXO_TEST_SIGN_IN_PORT": str(port), **extra_env})
    child.env["PYTHONPATH"] = os.pathsep.join([str(site), child.env["PYTHONPATH"]])
    return child


def as_second_user(code, *arguments):
    return subprocess.Popen([SYSTEM_PYTHON, "-I", "-c", code, *arguments], user=SECOND_USER, group=SECOND_USER,
                            extra_groups=[], cwd="/", stdout=subprocess.PIPE, text=True)


def test_the_sign_in_token_is_in_no_command_line_and_only_its_holder_signs_in(tmp_path):
    on_a_free_sign_in_port(tmp_path, signs_in_beside_a_poller)


def signs_in_beside_a_poller(tmp_path, port):
    child = signing_in_daemon(tmp_path, port)
    poller = as_second_user(POLLER, str(port))
    try:
        assert poller.stdout.readline().strip() == "ready"
        child.start()
        signed_in = child.ask({"action": "authenticate"}, "authenticated", 60)
        check_port_not_taken(signed_in, port)
        assert signed_in["user"]["uid"] == "u-real"
        assert child.ask({"action": "getAuthenticationState"}, "authenticated")["user"]["uid"] == "u-real"
        time.sleep(0.5)
    finally:
        poller.kill()
        seen = poller.communicate()[0].splitlines()
        child.close()
    assert "saw-daemon" in seen  # the second user could read the daemon's command line
    assert not [line for line in seen if line.startswith(("token", "page"))]
    assert not [line for line in seen if line == "post-without-cookie 200"]
    browsed = (tmp_path / "browser.log").read_text()
    assert browsed.startswith("browser file:///") and browsed.split()[2:] == ["200", "200"]
    # The page file went with the sign-in.
    assert list((Path(child.folder) / "data" / "vexo_lanthor" / "sign-in").iterdir()) == []


# Opens `count` connections to the sign-in port at once, as soon as it listens, and holds them sending nothing;
# says how many were made within 2 s each.
HOLDER = r"""
import socket, sys, threading, time
port, count = int(sys.argv[1]), int(sys.argv[2])
while True:
    try:
        first = socket.create_connection(("127.0.0.1", port), timeout=2)
        break
    except OSError:
        time.sleep(0.01)
held, lock = [first], threading.Lock()

def connect():
    try:
        connection = socket.create_connection(("127.0.0.1", port), timeout=2)
    except OSError:
        return
    with lock:
        held.append(connection)

threads = [threading.Thread(target=connect) for _ in range(count - 1)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(f"holding {len(held)}", flush=True)
time.sleep(3600)
"""


def test_idle_connections_of_another_user_do_not_delay_the_sign_in_page(tmp_path):
    on_a_free_sign_in_port(tmp_path, signs_in_behind_idle_connections)


def signs_in_behind_idle_connections(tmp_path, port):
    go = tmp_path / "go"
    child = signing_in_daemon(tmp_path, port, VEXO_TEST_BROWSER_GO=str(go))
    holder = as_second_user(HOLDER, str(port), "40")
    try:
        child.start()
        child.send({"action": "authenticate"})
        # The holder waits for a listener on the port: a daemon refused the port says so instead.
        while not select.select([holder.stdout], [], [], 0.1)[0]:
            if refused_for_a_taken_port(port) in child.stdout:
                raise PortTaken
        assert holder.stdout.readline().strip() == "holding 40"
        go.touch()  # the browser opens the page only now, behind the 40 idle connections
        signed_in = child.reply("authenticated", 60)
        assert signed_in["user"]["uid"] == "u-real"
    finally:
        holder.kill()
        holder.communicate()
        child.close()
    assert (tmp_path / "browser.log").read_text().split()[2:] == ["200", "200"]


# Makes the folder of the sign-in page files before the daemon does.
MAKES_FOLDER = r"""
import os, sys
os.mkdir(sys.argv[1], 0o755)
print("made", flush=True)
"""


def test_a_page_folder_made_by_another_user_is_answered_and_opens_nothing(tmp_path):
    # A per-user data folder the second user can write to (a shared or badly set up home, say).
    shared = Path(tempfile.mkdtemp(prefix="vexo-shared-"))
    try:
        shared.chmod(0o755)
        data = shared / "daemon" / "data" / "vexo_lanthor"
        data.mkdir(parents=True)
        for folder in (shared / "daemon", shared / "daemon" / "data"):
            folder.chmod(0o755)
        data.chmod(0o777)
        folder = data / "sign-in"
        maker = as_second_user(MAKES_FOLDER, str(folder))
        assert maker.communicate()[0].strip() == "made" and folder.stat().st_uid == SECOND_USER
        # The data folder made the user's own again (a data folder others may write to is refused at
        # start-up as a whole); the sign-in folder in it stays the second user's.
        data.chmod(0o700)
        on_a_free_sign_in_port(tmp_path, lambda here, port: is_refused_a_page_folder(here, port, shared, folder))
    finally:
        shutil.rmtree(shared, ignore_errors=True)


def is_refused_a_page_folder(tmp_path, port, shared, folder):
    child = signing_in_daemon(tmp_path, port, daemon_folder=shared / "daemon")
    try:
        child.start()
        reply = child.ask({"action": "authenticate"}, "authenticated", 60)
        check_port_not_taken(reply, port)
        assert reply == {"type": "authenticated", "user": None,
                         "error": f"{folder} is not a folder of this user's own: no sign-in page is written there"}
        # No endpoint was left listening, and a later request is still answered.
        assert not ours_listening(port, child.folder)
        child.ping()
    finally:
        child.close()
    assert not (tmp_path / "browser.log").exists()
    assert list(folder.iterdir()) == []
