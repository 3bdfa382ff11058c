"""A test still running `HANG_GRACE` seconds after its time-out ends its test process, with every thread's stack.

pytest-timeout interrupts a test that runs past its time-out; a test whose clean-up then waits on what hangs
(a pool's workers holding a lock, a thread that never ends) would hold the run for ever. Here a timer per test
writes every thread's stack to the run's standard error and ends the process; under xdist the worker's crash
names the test. Used by tests/conftest.py; ``VEXO_TEST_HANG_GRACE`` sets the seconds (60 by default).
"""

import os
import sys
import threading

import pytest

# Seconds a test may run on after its time-out: pytest-timeout's interrupt of a test that then cannot end (its
# clean-up waits on what hangs: a pool's workers holding a lock, say) is followed by every thread's stack and
# the end of the test process, so a hang under the suite always ends, with its stack.
HANG_GRACE = float(os.environ.get("VEXO_TEST_HANG_GRACE") or 60.0)


def _time_out_of(item) -> float:
    marker = item.get_closest_marker("timeout")
    if marker is not None:
        given = marker.args[0] if marker.args else marker.kwargs.get("timeout")
        if given is not None:
            return float(given)
    given = item.config.getoption("timeout", None)
    return float(given if given is not None else item.config.getini("timeout") or 0)


def _end_the_hung_run(item, seconds: float) -> None:
    import faulthandler

    nodeid = item.nodeid
    # The test's output is captured: the stacks go to the run's own standard error.
    capture = item.config.pluginmanager.getplugin("capturemanager")
    if capture is not None:
        capture.suspend_global_capture(in_=True)
    sys.stderr.write(f"\n{nodeid} still runs {seconds:.0f} s after its time-out: every thread's stack, then the "
                     "test process ends\n")
    sys.stderr.flush()
    faulthandler.dump_traceback(file=sys.stderr, all_threads=True)
    sys.stderr.flush()
    os._exit(1)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    seconds = _time_out_of(item)
    watch = None
    if seconds > 0:
        watch = threading.Timer(seconds + HANG_GRACE, _end_the_hung_run, args=(item, HANG_GRACE))
        # Named as this package's own threads are: a scan never counts it among a script's.
        watch.name = "vexo-test-hang-watch"
        watch.daemon = True
        watch.start()
    try:
        yield
    finally:
        if watch is not None:
            watch.cancel()
