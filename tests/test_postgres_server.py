"""The throw-away PostgreSQL server of the store tests goes away with the test process that started it,
however that process ends."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from support.postgres import find_program, unavailable

PROGRAM = """
import sys, time
sys.path.insert(0, {tests!r})
from support.postgres import PostgresServer, find_program
server = PostgresServer(find_program("initdb"), find_program("pg_ctl"))
server.start()
print(server.folder, flush=True)
time.sleep(600)
"""


def alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


@pytest.mark.slow
@pytest.mark.parametrize("ending", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_the_server_stops_when_its_test_process_is_ended(ending):
    if find_program("initdb") is None or find_program("pg_ctl") is None:
        unavailable("initdb/pg_ctl not found")
    program = PROGRAM.format(tests=str(Path(__file__).parent))
    child = subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE, text=True)
    try:
        folder = Path(child.stdout.readline().strip())
        postmaster = int((folder / "data" / "postmaster.pid").read_text().split()[0])
        assert alive(postmaster)
    finally:
        child.send_signal(ending)
        child.wait(timeout=60)
        child.stdout.close()
    # The watchdog needs a moment; the limit only bounds a failing run.
    deadline = time.monotonic() + 120
    while (folder.exists() or alive(postmaster)) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert not alive(postmaster) and not folder.exists()
