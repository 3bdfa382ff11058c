"""The tests' reading of the kernel's listening sockets: who listens on a port, and whether it is ours."""

import os
import socket
import subprocess
import sys

import pytest
from support.listeners import listening_pids, ours_listening

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")

HAS_IPV6 = socket.has_ipv6 and os.path.exists("/proc/net/tcp6")
FAMILIES = [(socket.AF_INET, "127.0.0.1"),
            pytest.param((socket.AF_INET6, "::1"), marks=pytest.mark.skipif(not HAS_IPV6, reason="no IPv6"))]

# Listens on a port of its own choosing, says which, and waits for its standard input to close.
LISTENER = """
import socket, sys
family, host = int(sys.argv[1]), sys.argv[2]
server = socket.socket(family)
server.bind((host, 0))
server.listen()
print(server.getsockname()[1], flush=True)
sys.stdin.read()
"""


@pytest.mark.parametrize("family", FAMILIES)
def test_a_socket_of_this_process_is_seen_only_while_it_listens(family):
    kind, host = family
    with socket.socket(kind) as server:
        server.bind((host, 0))
        port = server.getsockname()[1]
        assert os.getpid() not in listening_pids(port)  # bound, not listening
        server.listen()
        assert os.getpid() in listening_pids(port)
    assert os.getpid() not in listening_pids(port)


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize(("home", "ours"), [("daemon", True), ("daemon/home", True), ("daemon2", False),
                                            ("elsewhere", False)])
def test_a_listener_is_ours_when_its_environment_names_the_folder(tmp_path, family, home, ours):
    kind, host = family
    folder = tmp_path / "daemon"
    env = {**os.environ, "HOME": str(tmp_path / home)}
    listener = subprocess.Popen([sys.executable, "-c", LISTENER, str(int(kind)), host], env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(listener.stdout.readline())
        assert listener.pid in listening_pids(port)
        assert (listener.pid in ours_listening(port, folder)) is ours
    finally:
        listener.stdin.close()
        listener.wait(30)
    assert not ours_listening(port, folder)
