"""Scripts with process pools under the three tracers: the script stands as `__main__` while it runs, so a
`Pool.map`, a `ProcessPoolExecutor` (forked) and a spawn context's pool run and the parent's objects are
recorded; a spawned process that could not import the script is refused by name; forked workers run
without the tracer; afterwards the process's `__main__` and `multiprocessing` (its start method too) are
as before; the collector frees the script's cycles while it runs, and the host's afterwards."""

import gc
import multiprocessing.spawn
import sys
import weakref

import pytest
from support import scripts
from support.code_scanner import shared_scanner

from vexo_lanthor.engine.implementations.scanner.helpers.script_main import ScriptProcessError
from vexo_lanthor.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation
from vexo_lanthor.engine.implementations.scanner.tracer_scanner import TracerScannerImplementation


def monitoring_scan(source, scan_globals):
    return shared_scanner().scan_code(source, scan_globals=scan_globals)


def hook_scanner(kind):
    scanner = shared_scanner()
    return kind(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP, user_code_cache=dict(scanner.user_code_cache))


def profile_hook_scan(source, scan_globals):
    return hook_scanner(ProfilerScannerImplementation).scan(source, scan_globals=scan_globals)


def trace_hook_scan(source, scan_globals):
    return hook_scanner(TracerScannerImplementation).scan(source, scan_globals=scan_globals)


SCANS = [monitoring_scan, profile_hook_scan, trace_hook_scan]


def script_globals(name):
    return {"__name__": "__main__", "__file__": str(scripts.path_of(name))}


@pytest.fixture
def process_as_before():
    main, preparation = sys.modules["__main__"], multiprocessing.spawn.get_preparation_data
    start_method = multiprocessing.get_start_method(allow_none=True)
    yield
    assert sys.modules["__main__"] is main
    assert multiprocessing.spawn.get_preparation_data is preparation
    assert multiprocessing.get_start_method(allow_none=True) == start_method


@pytest.mark.parametrize("scan", SCANS, ids=lambda scan: scan.__name__)
@pytest.mark.parametrize("name, recorded", [
    ("stores_pool_map", {"sales", "totals"}),
    ("sensors_process_pool", {"readings", "cleaned", "spread"}),
    ("visits_spawn_pool", {"visits", "by_week"}),
])
def test_a_pool_script_scans_with_its_objects(process_as_before, scan, name, recorded):
    scan_globals = script_globals(name)
    result = scan(scripts.source_of(name), scan_globals)
    assert result.scan_errors is None
    # The trace-hook scanner, which nothing selects, records no statement after the last line event.
    assert recorded <= set(result.list_dataframes()) or scan is trace_hook_scan
    # The workers' results are the script's: its namespace holds them, and its functions.
    if name == "stores_pool_map":
        totals, sales = scan_globals["totals"], scan_globals["sales"]
        assert totals["count"].sum() == len(sales) and totals["sum"].sum() == pytest.approx(sales["amount"].sum())
        assert callable(scan_globals["store_summary"])
    elif name == "sensors_process_pool":
        assert scan_globals["cleaned"].shape == scan_globals["readings"].shape
    else:
        assert list(scan_globals["by_week"].columns) == ["north", "south"] and len(scan_globals["by_week"]) == 12


SPAWN_WITHOUT_FILE = """\
import multiprocessing
from concurrent.futures import ProcessPoolExecutor
import pandas as pd
def doubled(value):
    return value * 2
if __name__ == "__main__":
    frame = pd.DataFrame({"a": [1, 2]})
    with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("METHOD")) as executor:
        values = list(executor.map(doubled, [1, 2]))
"""


@pytest.mark.parametrize("method", ["spawn", "forkserver"])
@pytest.mark.parametrize("where", [{}, {"__file__": "report.ipynb"}, {"__file__": "gone.py"}],
                         ids=["no file", "notebook", "missing file"])
def test_a_spawned_process_that_cannot_import_the_script_is_refused_by_name(process_as_before, method, where):
    source = SPAWN_WITHOUT_FILE.replace("METHOD", method)
    result = monitoring_scan(source, {"__name__": "__main__", **where})
    assert result.scan_errors["type"] == "ScriptProcessError"
    assert "'spawn' or 'forkserver'" in result.scan_errors["message"]
    assert result.scan_errors["message"].endswith("Use the 'fork' start method to scan it.")
    assert "frame" in result.list_dataframes()
    # The profile hook lets the script's error through, as it lets every error of a script through.
    profiler = hook_scanner(ProfilerScannerImplementation)
    with pytest.raises(ScriptProcessError):
        profiler.scan(source, scan_globals={"__name__": "__main__", **where})
    assert "frame" in profiler.scan_results.list_dataframes()


SETS_START_METHOD = """\
import multiprocessing
def doubled(value):
    return value * 2
if __name__ == "__main__":
    multiprocessing.set_start_method("spawn")
    with multiprocessing.Pool(2) as pool:
        values = pool.map(doubled, [1, 2, 3])
"""


@pytest.mark.parametrize("chosen_before", [None, "fork"])
def test_a_start_method_the_script_sets_holds_for_its_run_only(process_as_before, tmp_path, chosen_before):
    path = tmp_path / "doubled.py"
    path.write_text(SETS_START_METHOD, encoding="utf-8")
    # One chosen before the scan (a library asking for the start method chooses one), or by the scan before,
    # would fail the script's own choice ("context has already been set"); a plain run starts with none.
    original = multiprocessing.get_start_method(allow_none=True)
    multiprocessing.set_start_method(chosen_before, force=True)
    try:
        for _ in range(2):
            scan_globals = {"__name__": "__main__", "__file__": str(path)}
            assert monitoring_scan(SETS_START_METHOD, scan_globals).scan_errors is None
            assert scan_globals["values"] == [2, 4, 6]
            assert multiprocessing.get_start_method(allow_none=True) == chosen_before
    finally:
        multiprocessing.set_start_method(original, force=True)


FORKED_PROBE = """\
import multiprocessing
import sys
def tracing(_):
    return sys.monitoring.get_tool(sys.monitoring.DEBUGGER_ID), sys.getprofile(), sys.gettrace()
if __name__ == "__main__":
    with multiprocessing.get_context("fork").Pool(1) as pool:
        seen = pool.map(tracing, [0])
"""


@pytest.mark.parametrize("scan", SCANS, ids=lambda scan: scan.__name__)
def test_forked_workers_run_without_the_tracer(process_as_before, scan):
    scan_globals = {"__name__": "__main__"}
    result = scan(FORKED_PROBE, scan_globals)
    assert result.scan_errors is None
    assert scan_globals["seen"] == [(None, None, None)]


MAIN_PROBE = """\
import sys
def helper():
    return 1
main = sys.modules["__main__"]
found = getattr(main, "helper", None) is helper
"""


def test_a_script_finds_itself_as_main_and_a_cell_in_a_shells_namespace_keeps_the_shells(process_as_before):
    scan_globals = {"__name__": "__main__"}
    assert monitoring_scan(MAIN_PROBE, scan_globals).scan_errors is None
    assert scan_globals["found"] is True and scan_globals["helper"]() == 1
    # A notebook cell runs in the shell's namespace, whose module is the shell's `__main__` already.
    namespace = {}
    result = shared_scanner().scan_code(MAIN_PROBE, scan_globals={"__name__": "__main__"}, scan_locals=namespace)
    assert result.scan_errors is None
    assert namespace["main"] is sys.modules["__main__"] and namespace["found"] is False


CYCLE_SCRIPT = """\
import gc
import weakref
class Node:
    pass
node = Node()
node.itself = node
alive = weakref.ref(node)
del node
gc.collect()
collected = alive() is None
"""


class Ring:
    """A reference cycle made by the host process, only the collector frees."""

    def __init__(self):
        self.itself = self


@pytest.mark.parametrize("scan", SCANS, ids=lambda scan: scan.__name__)
@pytest.mark.parametrize("ending", ["", "raise ValueError('late')\n"], ids=["ends", "fails"])
def test_the_collector_frees_the_script_s_cycles_and_afterwards_the_host_s(scan, ending):
    # The host's heap is set aside from the collector while the script runs: the script's own cycles
    # are freed as in a plain run, and the host's are freed again once the scan is over, however it ended.
    frozen_before = gc.get_freeze_count()
    ring = Ring()
    host_ring = weakref.ref(ring)
    scan_globals = {"__name__": "__main__"}
    if ending and scan is profile_hook_scan:
        with pytest.raises(ValueError, match="late"):
            scan(CYCLE_SCRIPT + ending, scan_globals)
    else:
        result = scan(CYCLE_SCRIPT + ending, scan_globals)
        assert (result.scan_errors is None) == (not ending)
    assert scan_globals["collected"] is True
    assert gc.get_freeze_count() == frozen_before
    del ring
    gc.collect()
    assert host_ring() is None


# A cycle made before a full collection and dropped after it; another made and dropped after it.
CYCLE_AFTER_FULL_COLLECTION = """\
import gc
import weakref
class Node:
    pass
kept = Node()
kept.itself = kept
kept_alive = weakref.ref(kept)
gc.collect()
del kept
late = Node()
late.itself = late
late_alive = weakref.ref(late)
del late
gc.collect()
collected = late_alive() is None
"""


@pytest.mark.parametrize("scan", SCANS, ids=lambda scan: scan.__name__)
def test_what_a_full_collection_leaves_is_set_aside_until_the_scan_ends(scan):
    # What survives a full collection of the run is frozen with the host's heap: the script's later cycles
    # are freed as in a plain run, one it drops after such a collection once the scan is over, and the
    # process's heap is one again afterwards.
    frozen_before = gc.get_freeze_count()
    scan_globals = {"__name__": "__main__"}
    result = scan(CYCLE_AFTER_FULL_COLLECTION, scan_globals)
    assert result.scan_errors is None
    assert scan_globals["collected"] is True
    assert gc.get_freeze_count() == frozen_before
    kept_alive = scan_globals["kept_alive"]
    scan_globals.clear()
    gc.collect()
    assert kept_alive() is None
