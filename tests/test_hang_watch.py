"""A test that cannot be interrupted at its time-out (its interrupt is held off, as a clean-up waiting on a
hung pool holds it) still ends, with every thread's stack: the run never waits on it for ever."""

import os
import subprocess
import sys
from pathlib import Path

HANGS = """\
import signal
import time

import pytest


@pytest.mark.timeout(1)
def test_that_hangs():
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})
    time.sleep(120)
"""


def test_a_test_hung_past_its_time_out_ends_with_every_threads_stack(tmp_path):
    (tmp_path / "test_hung.py").write_text(HANGS, encoding="utf-8")
    support = Path(__file__).parent
    env = {**os.environ, "VEXO_TEST_HANG_GRACE": "1",
           "PYTHONPATH": os.pathsep.join(filter(None, [str(support), os.environ.get("PYTHONPATH")]))}
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "support.hang_watch",
                           "test_hung.py"], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=100)
    assert done.returncode == 1
    assert "test_hung.py::test_that_hangs still runs 1 s after its time-out: every thread's stack, then the test " \
           "process ends" in done.stderr
    assert 'line 10 in test_that_hangs' in done.stderr, done.stderr
