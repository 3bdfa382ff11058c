"""What scans leave in their process: scan after scan of a script, on both scanners (a scanner kept, and a
new profile-hook scanner per scan as the tests make them), the live objects stay as many as after the
first scans; the collector's run frees the host's young garbage before it sets the heap aside, and runs
the full collections its freezes hold off once the objects they aged pass a quarter of the heap (the first
run's heap counted as it starts)."""

import gc
import weakref

import pytest
from support.code_scanner import monitoring_scan, profile_hook_scan, shared_scanner

from vexo_lanthor.engine.implementations.scanner.helpers import collector
from vexo_lanthor.engine.implementations.scanner.helpers.collector import script_objects_collected
from vexo_lanthor.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation

# A table built, split and summed: nothing heavy, so that what a scan leaves is the scanner's own.
SPLIT_SCRIPT = """\
import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split
df = pd.DataFrame({"a": np.arange(200.0), "b": np.arange(200) % 3, "y": np.arange(200) % 2})
X = df[["a", "b"]]
y = df["y"]
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=0)
m = X_train.mean()
"""


def kept_profile_hook_scanner():
    scanner = shared_scanner()
    profiler = ProfilerScannerImplementation(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP,
                                             user_code_cache=dict(scanner.user_code_cache))
    return lambda text, scan_globals: profiler.scan(text, scan_globals=scan_globals)


ENTRIES = {
    "monitoring": lambda: monitoring_scan,
    "profile hook, a scanner per scan": lambda: profile_hook_scan,
    "profile hook, one scanner": kept_profile_hook_scanner,
}


class Ring:
    """A reference cycle, as a scan's result and syntax tree are: only a collection frees it."""

    def __init__(self) -> None:
        self.me = self


@pytest.fixture
def no_automatic_collection():
    # Only the collections the collector runs itself: the interpreter's own would free the cycles anyway.
    # Switched on, with a threshold no test reaches: a host that switches the collector off has none run.
    was_enabled, thresholds = gc.isenabled(), gc.get_threshold()
    gc.enable()
    gc.set_threshold(10**9, *thresholds[1:])
    try:
        yield
    finally:
        gc.set_threshold(*thresholds)
        if not was_enabled:
            gc.disable()


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("script", [SPLIT_SCRIPT, SPLIT_SCRIPT + "z = X_test.copy()\nz['a'] *= 2\n"],
                         ids=["split", "split and write"])
def test_scan_after_scan_leaves_no_objects_behind(entry, script):
    # Counted without a collection of the test's own: a scan's leftovers that only a full collection
    # finds are what grew the process scan by scan (some 400 objects each).
    scan = ENTRIES[entry]()

    def live_after_scan(number):
        result = scan(script, {"__name__": "__main__", "__file__": f"split_{number}.py"})
        assert result.scan_errors is None
        del result
        return len(gc.get_objects())

    for number in range(10):
        live_after_scan(number)
    before = live_after_scan(10)
    after = [live_after_scan(number) for number in range(11, 41)][-1]
    # A few objects a scan of slack (what another test's thread may make meanwhile); the leftovers were
    # hundreds a scan, a sweep's copies of the namespaces the scan changes a dozen.
    assert after - before <= 5 * 30


def test_a_cycle_the_host_let_go_before_a_run_is_freed_as_the_run_starts(no_automatic_collection):
    ring = Ring()
    alive = weakref.ref(ring)
    del ring
    full = gc.get_stats()[2]["collections"]
    with script_objects_collected():
        assert alive() is None
    assert gc.get_stats()[2]["collections"] == full


def aged_rings(count):
    """Rings made in a run and moved into its oldest generation, as a scan's syntax tree is by the run's own
    collections; returned alive, with their weak references."""
    with script_objects_collected():
        rings = [Ring() for _ in range(count)]
        gc.collect(1)
        gc.collect(1)
    return rings, [weakref.ref(ring) for ring in rings]


@pytest.mark.parametrize(("heap", "collected"), [(10**9, False), (3_000, True)])
def test_the_full_collection_runs_held_off_come_once_the_aged_objects_pass_a_quarter_of_the_heap(
        no_automatic_collection, monkeypatch, heap, collected):
    # 1,000 rings aged by one run pass a quarter of a heap of 3,000 objects, not of a billion.
    monkeypatch.setattr(collector, "_heap", 10**9)
    rings, alive = aged_rings(1_000)
    del rings
    monkeypatch.setattr(collector, "_heap", heap)
    with script_objects_collected():
        # Aged: the young collection before the run does not free them.
        assert all(ring() is not None for ring in alive)
    assert all((ring() is None) is collected for ring in alive)


def test_the_first_run_counts_the_heap_it_starts_from(no_automatic_collection, monkeypatch):
    # A scanner's first run imports most of its own modules: counted after it, the heap held them, and the
    # collection that share called for fell due at the next run (half a second of a short scan's time).
    # Counted as the run starts, a run that ages more than a quarter of that heap has it at its own end.
    monkeypatch.setattr(collector, "_heap", None)
    monkeypatch.setattr(collector, "_aged", 0)
    heap = len(gc.get_objects())
    with script_objects_collected():
        made = [[] for _ in range(heap // 3)]
        gc.collect(1)
        gc.collect(1)
        full = gc.get_stats()[2]["collections"]
    assert gc.get_stats()[2]["collections"] == full + 1
    del made
    # The collection counted the heap afresh: the next short run has none.
    with script_objects_collected():
        full = gc.get_stats()[2]["collections"]
    assert gc.get_stats()[2]["collections"] == full


def test_a_host_that_switched_the_collector_off_has_no_collection_run_for_it():
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        ring = Ring()
        alive = weakref.ref(ring)
        del ring
        with script_objects_collected():
            pass
        assert alive() is not None
    finally:
        if was_enabled:
            gc.enable()
    gc.collect()
    assert alive() is None


def test_a_profile_hook_scanner_its_caller_drops_is_freed_at_once(no_automatic_collection):
    # Its handler tables hold its own methods only while it scans: afterwards it is no reference cycle.
    # (The process's first scan may leave what is made once, holding its scanner: one is made before.)
    profile_hook_scan(SPLIT_SCRIPT, {"__name__": "__main__", "__file__": "first.py"})
    scanner = shared_scanner()
    profiler = ProfilerScannerImplementation(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP,
                                             user_code_cache=dict(scanner.user_code_cache))
    result = profiler.scan(SPLIT_SCRIPT, scan_globals={"__name__": "__main__", "__file__": "dropped.py"})
    assert result.scan_errors is None and result.get_dataframes()
    assert profiler.profiler_handlers["call"] is None
    alive = weakref.ref(profiler)
    del profiler
    assert alive() is None
