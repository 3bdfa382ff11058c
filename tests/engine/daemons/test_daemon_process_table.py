"""A daemon child driven over ZeroMQ through the table of the process's settings: after each script of
`hostile.SETTING_ROWS` (interval timers, resource limits, umask, session, collector debugging, a failing
event-loop policy, the import path, the interpreter's hooks, a later dump of the stacks, the locale, the
socket timeout, warnings filters) every row reads as the snapshot the daemon took first, and the next scan
is answered. Beside it: pings answered while a script runs, a fork pool that loses a worker ending its scan
by name with its workers ended, and the threads a script leaves running named in the scan's warnings.

One daemon serves the module (tests/support/scripts/hostile).
"""

import json
import shutil
import time

import pytest
from support.scripts import hostile

from vexo_lanthor.engine.daemons._extension_stand_in import DaemonChild, scan_request
from vexo_lanthor.engine.implementations.scanner.helpers.process_children import descendants

pytestmark = pytest.mark.slow


@pytest.fixture(scope="module")
def table_daemon(tmp_path_factory):
    """(child, folder): a daemon child whose first scan took the snapshot of its process's settings."""
    folder = tmp_path_factory.mktemp("table")
    for path in hostile.FOLDER.glob("*.py"):
        shutil.copyfile(path, folder / path.name)
    child = DaemonChild(folder / "daemon")
    try:
        child.start()
        taken = scan(child, folder, hostile.SNAPSHOT)
        assert taken["scan_error"] is None, taken["scan_error"]
        assert (folder / "process_snapshot.json").is_file()
        yield child, folder
        child.exit()
    finally:
        child.close()


def scan(child, folder, name, timeout=300):
    path = str(folder / f"{name}.py")
    lineage = child.ask(scan_request(path, folder), "df_lineage", timeout, filename=path)
    child.reply("recommendations", 120, filename=path)
    return lineage


def assert_as_it_was(child, folder):
    checked = scan(child, folder, "checks_the_process")
    assert checked["scan_error"] is None, checked["scan_error"]["message"]
    assert json.loads(checked["result"])["objects"]
    child.ping()


@pytest.mark.parametrize("name", hostile.SETTING_ROWS)
def test_every_row_of_the_process_settings_is_back_after_its_script(table_daemon, name):
    child, folder = table_daemon
    lineage = scan(child, folder, name)
    assert lineage["scan_error"] is None, lineage["scan_error"]
    assert json.loads(lineage["result"])["objects"]
    assert_as_it_was(child, folder)


def test_the_daemon_answers_a_ping_while_a_script_runs(table_daemon):
    child, folder = table_daemon
    path = str(folder / f"{hostile.SLEEPS}.py")
    child.send(scan_request(path, folder))
    child.send({"action": "ping"})
    # The script sleeps 4 s: the pong comes before its lineage.
    pong = child.reply("pong", 30)
    assert pong["type"] == "pong"
    assert not [reply for reply in child.pending if reply.get("filename") == path]
    child.reply("df_lineage", 300, filename=path)
    child.reply("recommendations", 120, filename=path)
    assert_as_it_was(child, folder)


def test_a_pool_that_loses_a_worker_ends_its_scan_by_name(table_daemon):
    child, folder = table_daemon
    before = descendants(child.process.pid)
    path = str(folder / f"{hostile.POOL_LOSES_A_WORKER}.py")
    started = time.monotonic()
    failure = child.ask(scan_request(path, folder), "scan_failure", 120, filename=path)
    print(f"the scan failed {time.monotonic() - started:.2f} s after its request")
    assert failure["result"].startswith("PoolWorkerDied: a worker of a multiprocessing pool (ForkPoolWorker-")
    assert "was killed by signal SIGSEGV while the pool had tasks" in failure["result"]
    assert descendants(child.process.pid) == before
    assert_as_it_was(child, folder)


def test_a_thread_left_running_is_named_in_the_scans_warnings(table_daemon):
    child, folder = table_daemon
    lineage = scan(child, folder, hostile.LEAVES_A_THREAD)
    assert lineage["scan_error"] is None, lineage["scan_error"]
    assert "Scan warning: The script left 1 thread(s) running: 'writes-on'. They run on in this process" \
        in child.stdout
    # It does run on, writing into the daemon's own folder by its relative path.
    deadline = time.monotonic() + 30
    while not (folder / "daemon" / "left_behind.txt").exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert (folder / "daemon" / "left_behind.txt").exists()
    child.ping()


# ----------------------------------------------------------------------------- user code wherever it lies

HELPER = "import pandas as pd\n\nROWS = {rows}\n\n\ndef load(count):\n    table = pd.DataFrame({{'a': range(count)}})\n" \
         "    return table\n"
# The rows the script's frame must have are written beside it: a stale helper fails the scan by name.
MAIN = "import helpers\nframe = helpers.load(helpers.ROWS)\nexpected = int(open('expected.txt').read())\n" \
       "assert len(frame) == expected, f'{len(frame)} rows where a plain run gives {expected}'\n"


def scan_project(child, folder, rows):
    folder.mkdir(exist_ok=True)
    (folder / "helpers.py").write_text(HELPER.format(rows=rows), encoding="utf-8")
    (folder / "main.py").write_text(MAIN, encoding="utf-8")
    (folder / "expected.txt").write_text(str(rows), encoding="utf-8")
    path = str(folder / "main.py")
    lineage = child.ask(scan_request(path, folder), "df_lineage", 300, filename=path)
    child.reply("recommendations", 120, filename=path)
    assert lineage["scan_error"] is None, lineage["scan_error"]["message"]
    return {record.get("label") for record in json.loads(lineage["result"])["objects"]}


def test_a_project_under_the_temporary_folder_is_the_users_and_read_again_at_each_scan(table_daemon):
    child, folder = table_daemon
    assert str(folder).startswith("/tmp/")
    # The helper's own table is recorded: its statements are the user's.
    assert "table" in scan_project(child, folder / "first", rows=4)
    scan_project(child, folder / "first", rows=2)
    scan_project(child, folder / "second", rows=1)
    child.ping()


# ----------------------------------------------------------------------------- a policy set after the scan

def test_a_policy_a_left_thread_sets_fails_later_scans_by_name_and_the_daemon_serves_on(tmp_path):
    for path in hostile.FOLDER.glob("*.py"):
        shutil.copyfile(path, tmp_path / path.name)
    child = DaemonChild(tmp_path / "daemon")
    try:
        child.start()
        lineage = scan(child, tmp_path, hostile.LEAVES_A_POLICY)
        assert lineage["scan_error"] is None, lineage["scan_error"]
        deadline = time.monotonic() + 60
        while not (tmp_path / "policy_set.txt").exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert (tmp_path / "policy_set.txt").exists()
        for _ in range(2):
            # Every later scan is answered and the daemon serves on: by a failure naming the policy where the
            # scan's thread had to make a new loop through it, else by the scan's lineage.
            path = str(tmp_path / "checks_the_process.py")
            child.send(scan_request(path, tmp_path))
            answer, deadline = None, time.monotonic() + 120
            while answer is None and time.monotonic() < deadline:
                reply = child.receive(timeout=max(deadline - time.monotonic(), 0.1))
                if reply is not None and reply.get("filename") == path and reply.get("type") in (
                        "scan_failure", "df_lineage"):
                    answer = reply
            assert answer is not None, child.stdout[-3000:]
            if answer["type"] == "scan_failure":
                assert answer["result"] == ("The event-loop policy __main__.NoLoops could not start an event "
                                            "loop: RuntimeError: this policy makes no loops")
            child.ping()
        assert child.exit() == 0
    finally:
        child.close()
