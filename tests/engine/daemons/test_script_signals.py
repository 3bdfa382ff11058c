"""A user's script run as the daemon runs it (on its own thread while the main thread runs an event loop):
an interrupt is a `ScriptEndedError` naming it and the main thread goes on, a signal handler the script
installs is installed from the main thread and what it raises reaches the script, and both are put back."""

import asyncio
import signal

import pytest
from support.code_scanner import monitoring_scan
from support.scripts import hostile

from vexo_lanthor.engine.daemons.utils import run_user_script, script_isolation
from vexo_lanthor.engine.interfaces.scanner.code_scanner import ScriptEndedError


def scanned_as_the_daemon_scans(name):
    path = hostile.path_of(name)

    async def serve():
        with script_isolation():
            return run_user_script(monitoring_scan, path.read_text(encoding="utf-8"),
                                   {"__name__": "__main__", "__file__": str(path)})

    return asyncio.run(serve())


@pytest.mark.parametrize("name", hostile.INTERRUPTS)
def test_an_interrupt_from_the_script_fails_its_scan_and_spares_the_main_thread(name, interruptible, offline_llm):
    with pytest.raises(ScriptEndedError) as raised:
        scanned_as_the_daemon_scans(name)
    assert str(raised.value) == hostile.INTERRUPTS[name]
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    # The next script scans.
    assert scanned_as_the_daemon_scans("checks_the_process").scan_errors is None


def test_a_signal_handler_of_the_script_runs_for_it_and_is_put_back():
    before = (signal.getsignal(signal.SIGALRM), signal.getsignal(signal.SIGTERM), signal.signal)
    timer = signal.getitimer(signal.ITIMER_REAL)
    result = scanned_as_the_daemon_scans("alarms_itself")
    assert result.scan_errors is None, result.scan_errors
    # The alarm's exception stopped the script's loop where it ran.
    assert "timed_out" in result.list_dataframes()
    assert (signal.getsignal(signal.SIGALRM), signal.getsignal(signal.SIGTERM), signal.signal) == before
    # A host's timer (pytest-timeout's) runs on, the script's is gone.
    assert (signal.getitimer(signal.ITIMER_REAL)[0] > 0) == (timer[0] > 0)


def test_the_first_statement_of_a_script_on_its_own_thread_may_install_a_handler():
    # The script's thread starts only once `signal.signal` serves it from the main thread: a handler set by
    # the very first statement, before the main thread could be scheduled again, is installed too.
    before = signal.getsignal(signal.SIGUSR1)

    async def serve():
        return [run_user_script(lambda: signal.signal(signal.SIGUSR1, lambda number, frame: None))
                for _ in range(50)]

    kept = asyncio.run(serve())
    assert len(kept) == 50
    signal.signal(signal.SIGUSR1, before)
