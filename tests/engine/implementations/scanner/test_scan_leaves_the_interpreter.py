"""Scans in the test process against scripts that change the interpreter (the collector, `decimal`,
`sys.monitoring`, logging, `threading` and `builtins`, signal handlers), get their own classes back from
spawned pools, leave processes running or interrupt themselves: the settings afterwards equal those
before, pools give their objects, no process the script started remains, and an interrupt fails the scan
as in a plain run (tests/support/scripts/hostile)."""

import builtins
import decimal
import gc
import logging
import signal
import sys
import threading

import pytest
from support.code_scanner import EVERY_SCAN, monitoring_scan, profile_hook_scan
from support.scripts import hostile

from vexo_lanthor.engine.implementations.scanner.helpers.process_children import descendants
from vexo_lanthor.engine.implementations.scanner.helpers.script_main import ScriptProcessError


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
    children = descendants()
    result = scan_script(scan, name)
    assert result.scan_errors is None, result.scan_errors
    assert hostile.POOLS[name] in result.list_dataframes()
    assert interpreter_settings() == before
    assert descendants() == children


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
        assert descendants() == children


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
