"""A pool that loses a worker ends its scan as a failure naming the worker, however the script waits on it
(its results, `close` and `join`, `terminate`, or only the `with` block) and whatever its start method;
the scan ends, and the script's processes with it."""

import pytest
from support import pool_waits
from support.code_scanner import monitoring_scan

from vexo_lanthor.engine.implementations.scanner.helpers.process_children import descendants
from vexo_lanthor.engine.interfaces.scanner.code_scanner import ScriptEndedError


# A hang (the fault this guards against) ends the case with every thread's stack.
@pytest.mark.timeout(120, method="thread")
@pytest.mark.parametrize("wait", pool_waits.WAITS)
@pytest.mark.parametrize("method", pool_waits.METHODS)
def test_a_pool_that_loses_a_worker_ends_the_scan_however_it_is_waited_on(tmp_path, method, wait):
    path = tmp_path / "loses_a_worker.py"
    path.write_text(pool_waits.source_of(method, wait), encoding="utf-8")
    children = descendants()
    with pytest.raises(ScriptEndedError) as ended:
        monitoring_scan(path.read_text(encoding="utf-8"), {"__name__": "__main__", "__file__": str(path)})
    assert pool_waits.FAILURE.match(str(ended.value)), str(ended.value)
    assert descendants() <= children


def test_a_pool_whose_workers_all_live_still_scans_after_close_and_join(tmp_path):
    # The same waits with no worker lost: nothing fails, every result is there.
    path = tmp_path / "keeps_its_workers.py"
    path.write_text(pool_waits.source_of("fork", "close-join").replace("os._exit(5)", "pass"), encoding="utf-8")
    scan_globals = {"__name__": "__main__", "__file__": str(path)}
    result = monitoring_scan(path.read_text(encoding="utf-8"), scan_globals)
    assert result.scan_errors is None, result.scan_errors
    assert [pending.get() for pending in scan_globals["results"]] == [value * 2 for value in range(8)]
