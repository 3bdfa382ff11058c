"""ScanGarbage: the full collections after scans, paced by the time the scans themselves took."""

import gc
import subprocess
import weakref

import pytest

from vexo_lanthor.engine.daemons.utils import ScanGarbage, script_isolation


class Ring:
    """A reference cycle, as an earlier scan's syntax tree and states are: only a full collection frees it."""

    def __init__(self) -> None:
        self.me = self


@pytest.fixture
def no_automatic_collection():
    # The interpreter's own collections would free the cycles whatever the pacer does.
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was_enabled:
            gc.enable()


def paced(collect_seconds: float) -> ScanGarbage:
    """A pacer whose last collection took `collect_seconds`, with none of the interpreter's since."""
    pacer = ScanGarbage()
    pacer.after_scan(0.0)
    pacer.collect_seconds = collect_seconds
    return pacer


def test_the_first_scan_is_followed_by_a_collection_that_frees_the_cycles_left(no_automatic_collection):
    ring = Ring()
    alive = weakref.ref(ring)
    del ring
    assert ScanGarbage().after_scan(0.01) is True
    assert alive() is None


@pytest.mark.parametrize(("scans", "collected"), [
    # The last collection took 1 s: the next waits for 10 s of scans.
    ([4.0, 5.0, 0.5], [False, False, False]),
    ([4.0, 5.0, 1.0], [False, False, True]),
    ([12.0], [True]),
    ([0.0, 0.0], [False, False]),
])
def test_a_collection_waits_for_ten_times_its_own_time_of_scans(no_automatic_collection, scans, collected):
    pacer = paced(1.0)
    ring = Ring()
    alive = weakref.ref(ring)
    del ring
    assert [pacer.after_scan(seconds) for seconds in scans] == collected
    assert (alive() is None) is collected[-1]


def test_a_full_collection_of_the_interpreters_own_starts_the_count_again(no_automatic_collection):
    pacer = paced(1.0)
    assert pacer.after_scan(9.0) is False
    gc.collect()
    assert pacer.after_scan(9.0) is False
    assert pacer.after_scan(1.0) is True


@pytest.mark.parametrize(("children", "lives_on"), [(True, False), (False, True)])
def test_a_process_started_meanwhile_lives_on_past_a_collection_but_not_past_a_scan(children, lives_on):
    # A collection runs no script: a process an earlier script's thread starts meanwhile is no leftover of it.
    with script_isolation(children=children):
        started = subprocess.Popen(["sleep", "30"])
    try:
        assert (started.poll() is None) is lives_on
    finally:
        started.kill()
        started.wait()
