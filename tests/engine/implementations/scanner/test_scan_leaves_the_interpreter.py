"""Scans in the test process against scripts that change the interpreter (the collector, `decimal`,
`sys.monitoring`, logging, `threading` and `builtins`, signal handlers), get their own classes back from
spawned pools, leave processes running or interrupt themselves: the settings afterwards equal those
before, pools give their objects, no process the script started remains, and an interrupt fails the scan
as in a plain run (tests/support/scripts/hostile)."""

import builtins
import decimal
import gc
import logging
import os
import signal
import sys
import threading

import pytest
from support.code_scanner import EVERY_SCAN, monitoring_scan, profile_hook_scan
from support.scripts import hostile

from vexo_lanthor.engine.implementations.scanner.helpers.process_children import descendants
from vexo_lanthor.engine.implementations.scanner.helpers.script_main import ScriptProcessError
from vexo_lanthor.engine.interfaces.scanner.code_scanner import ScriptEndedError


def interpreter_settings():
    context = decimal.getcontext()
    return {
        "collector": (gc.isenabled(), gc.get_threshold(), gc.get_freeze_count()),
        "decimal": (context, context.prec, dict(context.traps), dict(context.flags)),
        "monitoring": [sys.monitoring.get_tool(tool) for tool in range(6)],
        "logging": logging.root.manager.disable,
        "patched": (builtins.open, threading.Thread.start, threading.Thread.join),
        # The timer (pytest-timeout's, say) runs on: whether it runs, and its interval.
        "signals": (signal.getsignal(signal.SIGALRM), signal.getsignal(signal.SIGTERM),
                    signal.getitimer(signal.ITIMER_REAL)[0] > 0, signal.getitimer(signal.ITIMER_REAL)[1]),
        "main": (sys.modules.get("__main__"), sys.modules.get("__mp_main__")),
    }


def scan_script(scan, name):
    path = hostile.path_of(name)
    return scan(path.read_text(encoding="utf-8"), {"__name__": "__main__", "__file__": str(path)})


@pytest.mark.parametrize("name", hostile.SETTINGS_CHANGERS)
@pytest.mark.parametrize("scan", EVERY_SCAN, ids=lambda scan: scan.__name__)
def test_a_script_changing_the_interpreter_leaves_it_as_it_was(scan, name):
    before = interpreter_settings()
    for _ in range(2):
        # Scanned twice: a monitoring tool left held would fail the second scan ("already in use").
        result = scan_script(scan, name)
        assert result.scan_errors is None, result.scan_errors
        assert result.list_dataframes() or scan is not monitoring_scan
        assert interpreter_settings() == before


@pytest.mark.parametrize(("host_froze", "script"), [
    (False, hostile.source_of("changes_the_collector")),
    # The host's own freeze stays (a script's freeze on top of it could not be told apart from it).
    (True, "import pandas as pd\nframe = pd.DataFrame({'a': [1, 2]})\ncopy = frame.copy()\n"),
], ids=["host-unfrozen", "host-frozen"])
def test_the_scan_undoes_only_its_own_freeze(host_froze, script):
    if host_froze:
        gc.freeze()
    try:
        frozen = gc.get_freeze_count()
        assert monitoring_scan(script, {"__name__": "__main__", "__file__": "freezes.py"}).scan_errors is None
        assert (frozen > 0) == host_froze
        # Frozen objects freed meanwhile leave the count as they go; the host's freeze is not undone.
        assert gc.get_freeze_count() >= frozen * 0.95 if host_froze else gc.get_freeze_count() == 0
    finally:
        gc.unfreeze()


def test_logging_disabled_by_a_script_logs_again_after_the_scan(caplog):
    scan_script(monitoring_scan, "disables_logging")
    with caplog.at_level(logging.WARNING):
        logging.getLogger("vexo_lanthor.test").warning("still heard")
    assert "still heard" in caplog.text


@pytest.mark.slow
@pytest.mark.parametrize("name", hostile.POOLS)
@pytest.mark.parametrize("scan", [monitoring_scan, profile_hook_scan], ids=lambda scan: scan.__name__)
def test_a_pool_sending_back_the_scripts_own_objects_scans(scan, name):
    before = interpreter_settings()
    # No process the scan started remains (one an earlier test left may end meanwhile).
    children = descendants()
    result = scan_script(scan, name)
    assert result.scan_errors is None, result.scan_errors
    assert hostile.POOLS[name] in result.list_dataframes()
    assert interpreter_settings() == before
    assert descendants() <= children


POOL_WITHOUT_ITS_CLASS = """\
import multiprocessing
import pickle
import pandas as pd

class Lost:
    def __reduce__(self):
        return (pickle.loads, (b"cbuiltins\\nno_such_name\\n.",))

def lost(value):
    return Lost()

frame = pd.DataFrame({"a": [1, 2]})
with multiprocessing.get_context("fork").Pool(1) as pool:
    pool.map(lost, [1, 2])
"""


@pytest.mark.parametrize("scan", EVERY_SCAN, ids=lambda scan: scan.__name__)
def test_a_pool_whose_results_cannot_be_read_back_fails_the_scan_by_name(scan):
    # The pool's result thread fails: without the failure the script would wait on `map` for ever.
    # The profile-hook scanner raises the script's error, the others keep it as the scan error.
    try:
        error = scan(POOL_WITHOUT_ITS_CLASS, {"__name__": "__main__", "__file__": "lost.py"}).scan_errors
    except ScriptProcessError as raised:
        error = {"type": type(raised).__name__, "message": str(raised)}
    assert error["type"] == "ScriptProcessError"
    assert "could not take back a worker's result: AttributeError" in error["message"]


@pytest.mark.parametrize("scan", EVERY_SCAN, ids=lambda scan: scan.__name__)
def test_processes_a_script_leaves_running_end_with_its_scan(scan):
    children = descendants()
    for _ in range(2):
        # The next scan starts its pools afresh.
        result = scan_script(scan, hostile.LEAVES_PROCESSES)
        assert result.scan_errors is None, result.scan_errors
        assert "prices" in result.list_dataframes()
        assert descendants() <= children


@pytest.mark.parametrize("name", hostile.KEEPS_WORKERS)
def test_joblibs_workers_serve_every_scan_without_growing_in_number(name):
    # joblib keeps them for its next `Parallel`, in a plain run until the exit (the daemon's exit ends them);
    # ending a program the script left must not close the queues and semaphores they share.
    counts = []
    for _ in range(3):
        result = scan_script(monitoring_scan, name)
        assert result.scan_errors is None, result.scan_errors
        assert "priced" in result.list_dataframes()
        counts.append(len(descendants()))
    assert counts[1] == counts[2] <= counts[0]


@pytest.mark.parametrize("name", hostile.INTERRUPTS)
@pytest.mark.parametrize("scan", EVERY_SCAN, ids=lambda scan: scan.__name__)
def test_a_script_interrupting_itself_is_interrupted_as_in_a_plain_run(scan, name, interruptible):
    # In the caller's thread the interrupt is the caller's, as in a plain run (the daemon makes it a failure).
    before = interpreter_settings()
    with pytest.raises(KeyboardInterrupt):
        scan_script(scan, name)
    assert interpreter_settings() == before


# ----------------------------------------------------------------------------- the table of process settings

IN_PROCESS_ROWS = [name for name in hostile.SETTING_ROWS if name not in hostile.DAEMON_ONLY_ROWS]


@pytest.fixture
def process_snapshot(monkeypatch, tmp_path):
    """The snapshot function of the rows, with the working folder a temporary one (a row writes in it)."""
    from support.scripts.hostile import process_snapshot as snapshots

    monkeypatch.chdir(tmp_path)
    return snapshots.snapshot


@pytest.mark.parametrize("name", IN_PROCESS_ROWS)
@pytest.mark.parametrize("scan", EVERY_SCAN, ids=lambda scan: scan.__name__)
def test_every_row_of_the_process_settings_is_back_after_a_scan_in_process(scan, name, process_snapshot):
    before = process_snapshot()
    settings = interpreter_settings()
    result = scan_script(scan, name)
    assert result.scan_errors is None, result.scan_errors
    assert process_snapshot() == before
    assert interpreter_settings() == settings


@pytest.mark.parametrize("scan", EVERY_SCAN, ids=lambda scan: scan.__name__)
def test_a_pool_that_loses_a_worker_ends_the_scan_by_name(scan):
    import time

    children = descendants()
    started = time.monotonic()
    try:
        result = scan_script(scan, hostile.POOL_LOSES_A_WORKER)
    except ScriptEndedError as ended:
        failure = str(ended)
    else:
        raise AssertionError(f"the scan ended without the pool's failure: {result.scan_errors}")
    print(f"the scan failed after {time.monotonic() - started:.2f} s")
    assert failure.startswith("PoolWorkerDied: a worker of a multiprocessing pool (ForkPoolWorker-")
    assert "was killed by signal SIGSEGV while the pool had tasks" in failure
    assert descendants() <= children
    # The pool's reaping is its own again.
    import multiprocessing.pool

    assert multiprocessing.pool.Pool.__dict__["_join_exited_workers"].__func__.__module__ == "multiprocessing.pool"


# Set for the test's pool before its workers fork: they inherit it, and their task waits for it.
_RELEASE = {}


def _wait_for_release():
    return _RELEASE["event"].wait()


class _EndingWorker:
    """Stands in a pool's list for a worker that is ending: its sentinel is closed (the pool's handler wakes
    at once, and again each time round), while its exit code reads as unset for the first `running_looks`
    looks, as a real one does until the kernel lets it be waited for, and as killed ever after."""

    name = "ForkPoolWorker-ending"
    pid = 0

    def __init__(self, running_looks):
        self.running_looks = running_looks
        self.sentinel, writer = os.pipe()
        os.close(writer)

    @property
    def exitcode(self):
        if self.running_looks:
            self.running_looks -= 1
            return None
        return -signal.SIGKILL

    def join(self, timeout=None):
        pass


@pytest.mark.parametrize("running_looks", [0, 1, 2])
def test_a_worker_whose_end_is_seen_late_still_fails_its_pools_tasks(running_looks):
    # On a loaded machine a dying worker wakes its pool (its sentinel closes) a moment before its exit code
    # can be read: whichever look first reads it as ended, the pool drops that worker and must fail its tasks.
    import multiprocessing

    from vexo_lanthor.engine.implementations.scanner.helpers.pool_workers import PoolWorkerDied, watch_pool_workers

    context = multiprocessing.get_context("fork")
    release = _RELEASE["event"] = context.Event()
    ending = _EndingWorker(running_looks)
    restore = watch_pool_workers()
    try:
        with context.Pool(1) as pool:
            pending = pool.apply_async(_wait_for_release)
            pool._pool.append(ending)
            pool._change_notifier.put(None)
            try:
                with pytest.raises(PoolWorkerDied, match=r"\(ForkPoolWorker-ending, process 0\) was killed by signal "
                                                         r"SIGKILL while the pool had tasks"):
                    # The bound only stands for "never": the failure comes as soon as the handler runs.
                    pending.get(timeout=120)
            finally:
                release.set()
            assert ending not in pool._pool
            # The real worker still ends the task it held and writes its late result: the pool ends as a closed
            # one does, since a terminate that killed the worker mid-write would leave the result queue's
            # lock held and the pool's task thread waiting on it for ever.
            pool.close()
            pool.join()
    finally:
        restore()
        os.close(ending.sentinel)
        _RELEASE.clear()


LEAVES_A_SLEEPER = """\
import threading
import time
import pandas as pd

threading.Thread(target=time.sleep, args=(3.0,), name="sleeper", daemon=True).start()
frame = pd.DataFrame({"a": [1, 2]})
"""


@pytest.mark.parametrize("scan", EVERY_SCAN, ids=lambda scan: scan.__name__)
def test_a_thread_left_running_is_named_in_the_scans_warnings(scan):
    result = scan(LEAVES_A_SLEEPER, {"__name__": "__main__", "__file__": "sleeper.py"})
    assert result.scan_errors is None, result.scan_errors
    assert [warning for warning in result.warnings if "running" in warning] == [
        "The script left 1 thread(s) running: 'sleeper'. They run on in this process after the scan (a relative "
        "path they write lands in the process's own folder)."]
    quiet = scan("import pandas as pd\nframe = pd.DataFrame({'a': [1]})\n", {"__name__": "__main__"})
    assert not [warning for warning in quiet.warnings if "running" in warning]


POOL_DEATH = """\
import ctypes
import multiprocessing
import os
import signal
import pandas as pd

def task(value):
    if value == 3:
        {death}
    return value * 2

frame = pd.DataFrame({{"a": [1, 2]}})
with multiprocessing.get_context("fork").Pool(2, maxtasksperchild={per_child}) as pool:
    {wait}
"""
DEATHS = {
    "crash": ("ctypes.string_at(0)", "was killed by signal SIGSEGV"),
    "exit": ("os._exit(3)", "exited with status 3"),
    "killed": ("os.kill(os.getpid(), signal.SIGKILL)", "was killed by signal SIGKILL"),
}
WAITS = {
    "map": "doubled = pool.map(task, range(8))",
    "apply": "doubled = [pool.apply_async(task, (value,)).get() for value in range(8)]",
    "imap": "doubled = list(pool.imap(task, range(8)))",
}


@pytest.mark.parametrize("wait", WAITS)
@pytest.mark.parametrize("death", DEATHS)
def test_every_way_a_pool_worker_dies_ends_every_way_of_waiting_by_name(death, wait):
    children = descendants()
    source = POOL_DEATH.format(death=DEATHS[death][0], wait=WAITS[wait], per_child=None)
    with pytest.raises(ScriptEndedError) as ended:
        monitoring_scan(source, {"__name__": "__main__", "__file__": "dies.py"})
    assert str(ended.value).startswith("PoolWorkerDied: a worker of a multiprocessing pool (ForkPoolWorker-")
    assert DEATHS[death][1] + " while the pool had tasks" in str(ended.value)
    assert descendants() <= children


def test_a_worker_ending_after_its_tasks_is_no_loss():
    # Each worker ends with status 0 after one task and is replaced, as the pool means it to be.
    source = POOL_DEATH.format(death="pass", wait=WAITS["map"], per_child=1)
    scan_globals = {"__name__": "__main__", "__file__": "renews.py"}
    result = monitoring_scan(source, scan_globals)
    assert result.scan_errors is None, result.scan_errors
    assert scan_globals["doubled"] == [value * 2 for value in range(8)]


# How a script meets the failure of its pool's lost worker and goes on: each way it waits (or is told, by
# its error callback), the failure caught as a user catches what they do not import.
CATCHES = {
    "map": "doubled = pool.map(task, range(8))",
    "apply": "doubled = [pool.apply_async(task, (value,)).get() for value in range(8)]",
    "imap": "doubled = list(pool.imap(task, range(8)))",
    "error callback": "pool.map_async(task, range(8), error_callback=lambda error: None).wait()\n"
                      "    raise RuntimeError(\"the callback's failure, as map's\")",
}
CAUGHT = """\
import multiprocessing
import os
import pandas as pd

def task(value):
    if value == 3:
        os._exit(3)
    return value * 2

try:
    with multiprocessing.get_context("fork").Pool(2) as pool:
        {wait}
except BaseException as error:
    outcome = type(error).__name__
frame = pd.DataFrame({{"a": [1, 2]}})
"""


@pytest.mark.parametrize("wait", CATCHES)
def test_a_script_that_catches_its_pools_lost_worker_ends_as_it_ends(wait):
    children = descendants()
    scan_globals = {"__name__": "__main__", "__file__": "catches.py"}
    result = monitoring_scan(CAUGHT.format(wait=CATCHES[wait]), scan_globals)
    assert result.scan_errors is None, result.scan_errors
    assert scan_globals["outcome"] == ("RuntimeError" if wait == "error callback" else "PoolWorkerDied")
    assert descendants() <= children
