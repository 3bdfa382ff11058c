"""A daemon child driven over ZeroMQ against scripts that leave something behind or reach past their scan:
pools sending back the script's own objects, a pool, an executor and a program left running (beside joblib's
kept workers too), interrupts of
itself, a reset parent-death signal, and paths that name a file outside the workspace. Each scans or fails
by name within a bound, the daemon answers a ping and scans cleanly after it, and no process a scan started
remains after the scan or after the daemon's exit (tests/support/scripts/hostile).

One daemon serves the module but for the exit test.
"""

import json
import textwrap
import time

import pytest
from support.scripts import hostile

from vexo_lanthor.engine.daemons._extension_stand_in import DaemonChild, scan_request
from vexo_lanthor.engine.implementations.scanner.helpers.process_children import descendants
from vexo_lanthor.kernels.process import parent_death_signal


def scan(child, folder, name, timeout=300):
    path = str(folder / f"{name}.py")
    lineage = child.ask(scan_request(path, folder), "df_lineage", timeout, filename=path)
    child.reply("recommendations", 120, filename=path)
    return lineage


def labels_of(reply):
    return {record.get("label") for record in json.loads(reply["result"])["objects"]}


def assert_serves_on(child, folder):
    child.ping()
    checked = scan(child, folder, "checks_the_process")
    assert checked["scan_error"] is None, checked["scan_error"]["message"]


@pytest.mark.slow
@pytest.mark.parametrize("name", [*hostile.POOLS, hostile.LEAVES_PROCESSES])
def test_a_pool_script_scans_and_leaves_no_process_behind(hostile_daemon, name):
    child, folder = hostile_daemon
    before = descendants(child.process.pid)
    for _ in range(2):
        # Twice: a pool left open added two live copies of the daemon with every scan.
        lineage = scan(child, folder, name, timeout=120)
        assert lineage["scan_error"] is None, lineage["scan_error"]
        assert hostile.POOLS.get(name, "prices") in labels_of(lineage)
        assert descendants(child.process.pid) == before
    assert_serves_on(child, folder)


def test_joblibs_kept_workers_serve_the_next_scans_after_a_program_left_beside_them_ended(hostile_daemon):
    child, folder = hostile_daemon
    for _ in range(3):
        # Ending the program must leave joblib's queues and semaphores: else the next scan waits for ever.
        lineage = scan(child, folder, hostile.KEEPS_WORKERS[1], timeout=120)
        assert lineage["scan_error"] is None, lineage["scan_error"]
        assert "priced" in labels_of(lineage)
    assert_serves_on(child, folder)


@pytest.mark.parametrize("name", hostile.INTERRUPTS)
def test_an_interrupt_of_itself_is_a_scan_failure_and_the_daemon_serves_on(hostile_daemon, name):
    child, folder = hostile_daemon
    path = str(folder / f"{name}.py")
    failure = child.ask(scan_request(path, folder), "scan_failure", 120, filename=path)
    assert failure["result"] == hostile.INTERRUPTS[name]
    assert_serves_on(child, folder)


def signal_mask(pid, field):
    for line in open(f"/proc/{pid}/status", encoding="ascii"):
        if line.startswith(field + ":"):
            return int(line.split()[1], 16)
    raise AssertionError(f"no {field} in the status of {pid}")


@pytest.mark.skipif(not parent_death_signal(), reason="no parent-death signal on this platform")
def test_the_parent_death_backstop_is_armed_again_after_a_script_ignored_its_signal(hostile_daemon):
    child, folder = hostile_daemon
    bit = 1 << (parent_death_signal() - 1)
    assert signal_mask(child.process.pid, "SigCgt") & bit
    lineage = scan(child, folder, "ignores_the_parent_death_signal")
    assert lineage["scan_error"] is None, lineage["scan_error"]
    assert not signal_mask(child.process.pid, "SigIgn") & bit
    assert signal_mask(child.process.pid, "SigCgt") & bit
    assert_serves_on(child, folder)


@pytest.mark.parametrize("shape", ["dotted", "parent", "proc-root"])
def test_a_path_naming_a_file_outside_the_workspace_is_refused_by_name(hostile_daemon, shape):
    child, folder = hostile_daemon
    workspace = folder / "project"
    (workspace / "sub").mkdir(parents=True, exist_ok=True)
    outside = folder / "outside"
    outside.mkdir(exist_ok=True)
    (outside / "x.py").write_text("import pandas as pd\nframe = pd.DataFrame({'a': [1, 2]})\n", encoding="utf-8")
    name = {"dotted": "sub/../../outside/x.py", "parent": "../outside/x.py",
            "proc-root": f"/proc/{child.process.pid}/root{outside / 'x.py'}"}[shape]
    failure = child.ask(scan_request(name, workspace), "scan_failure", 120, filename=name)
    assert failure["result"] == f"{name} lies outside the workspace {workspace}: only files inside it are scanned"
    child.ping()


LATE_PROCESS = textwrap.dedent("""\
    import subprocess
    import sys
    import threading
    import time
    import pandas as pd

    frame = pd.DataFrame({"a": [1, 2]})

    def start_later():
        time.sleep(1.0)
        subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])

    threading.Thread(target=start_later, daemon=True).start()
    """)


def test_the_daemons_exit_ends_the_processes_its_scans_left(tmp_path):
    script = tmp_path / "starts_later.py"
    script.write_text(LATE_PROCESS, encoding="utf-8")
    child = DaemonChild(tmp_path / "daemon")
    try:
        child.start()
        child.ask(scan_request(script, tmp_path), "df_lineage", 300, filename=str(script))
        deadline = time.monotonic() + 30
        while not descendants(child.process.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        left = descendants(child.process.pid)
        assert left
        assert child.exit() == 0
    finally:
        child.close()
    for pid in left:
        try:
            state = open(f"/proc/{pid}/stat", "rb").read().rsplit(b")", 1)[1].split()[0]
        except OSError:
            continue
        assert state in (b"Z", b"X"), f"process {pid} outlived the daemon"
