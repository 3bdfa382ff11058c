"""A daemon child's browser sign-in while a second local user (uid 65534) watches every process's command line
and tries each sign-in token it finds: the browser is handed a private page file, so the token is in no
command line, and only the real browser's post signs the extension in.
"""

import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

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

# Opens the page file as a browser would: follows the address in it, keeps the cookie, posts the user.
WORKER = r"""
import http.client, json, re, sys, time, urllib.parse
time.sleep(0.5)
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


def test_the_sign_in_token_is_in_no_command_line_and_only_its_holder_signs_in(tmp_path):
    port = free_port()
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(SITE, encoding="utf-8")
    worker = tmp_path / "worker.py"
    worker.write_text(WORKER, encoding="utf-8")
    browser = tmp_path / "browser.sh"
    browser.write_text(BROWSER.format(python=sys.executable, worker=worker, log=tmp_path / "browser.log"),
                       encoding="utf-8")
    browser.chmod(0o755)
    child = DaemonChild(tmp_path / "daemon", extra_env={"BROWSER": str(browser),
                                                        "VEXO_TEST_SIGN_IN_PORT": str(port)})
    child.env["PYTHONPATH"] = os.pathsep.join([str(site), child.env["PYTHONPATH"]])
    poller = subprocess.Popen([SYSTEM_PYTHON, "-I", "-c", POLLER, str(port)], user=SECOND_USER, group=SECOND_USER,
                              extra_groups=[], cwd="/", stdout=subprocess.PIPE, text=True)
    try:
        assert poller.stdout.readline().strip() == "ready"
        child.start()
        signed_in = child.ask({"action": "authenticate"}, "authenticated", 60)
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
