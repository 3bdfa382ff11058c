"""A daemon child scans scripts whose process pool loses a worker, for every way of waiting on a pool and
every start method: each scan ends as a failure naming the worker, no process of the script remains, the
daemon answers the next request and ends when told to."""

import time

import pytest
from support import pool_waits

from vexo_lanthor.engine.daemons._extension_stand_in import scan_request
from vexo_lanthor.engine.implementations.scanner.helpers.process_children import descendants

pytestmark = pytest.mark.slow


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    return tmp_path_factory.mktemp("pool_waits")


@pytest.mark.timeout(300)
@pytest.mark.parametrize("wait", pool_waits.WAITS)
@pytest.mark.parametrize("method", pool_waits.METHODS)
def test_a_pool_that_loses_a_worker_ends_its_scan_by_name(daemon, work, method, wait):
    path = work / f"loses_a_worker_{method}_{wait.replace('-', '_')}.py"
    path.write_text(pool_waits.source_of(method, wait), encoding="utf-8")
    before = descendants(daemon.process.pid)
    started = time.monotonic()
    failure = daemon.ask(scan_request(path, workspace=work), "scan_failure", 120, filename=str(path))
    print(f"the scan failed {time.monotonic() - started:.2f} s after its request")
    assert pool_waits.FAILURE.match(failure["result"]), failure["result"]
    assert descendants(daemon.process.pid) <= before
    daemon.ping()
