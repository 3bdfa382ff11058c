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


# The waits that raise the pool's failure into the script, which catches it and goes on.
MET = ("starmap", "imap-unordered", "apply-get")
CATCHING = """\
import multiprocessing
import os

import pandas as pd


def task(value, other=0):
    if value == 3:
        os._exit(5)
    return value * 2 + other


if __name__ == "__main__":
    context = multiprocessing.get_context({method!r})
    try:
{wait}    except BaseException as error:
        outcome = type(error).__name__
    frame = pd.DataFrame({{"outcome": [outcome]}})
"""
_APPLY_GET = """\
with context.Pool(2) as pool:
    doubled = [pool.apply_async(task, (value,)).get() for value in range(8)]
"""


@pytest.mark.timeout(300)
@pytest.mark.parametrize("wait", MET)
@pytest.mark.parametrize("method", pool_waits.METHODS)
def test_a_script_that_catches_its_pools_lost_worker_ends_its_scan_as_it_ends(daemon, work, method, wait):
    lines = _APPLY_GET if wait == "apply-get" else pool_waits.WAITS[wait]
    body = "".join(f"        {line}\n" for line in lines.splitlines())
    path = work / f"catches_{method}_{wait.replace('-', '_')}.py"
    path.write_text(CATCHING.format(method=method, wait=body), encoding="utf-8")
    before = descendants(daemon.process.pid)
    lineage = daemon.ask(scan_request(path, workspace=work), "df_lineage", 120, filename=str(path))
    assert lineage["scan_error"] is None, lineage["scan_error"]
    daemon.reply("recommendations", 120, filename=str(path))
    assert descendants(daemon.process.pid) <= before
    daemon.ping()
