"""A daemon child over ZeroMQ: what a scan keeps is bounded by what its statements do (a sample of the
in-process table of statements run many times, at N and 4N values), and a script past the scan's bound of
states ends as a scan failure naming the statement and the count, the child still answering."""

import json

import pytest
from support import many_calls

from vexo_lanthor.engine.daemons._extension_stand_in import scan_request
from vexo_lanthor.engine.implementations.scanner.scan_results import CodeScannerResult

pytestmark = [pytest.mark.slow, pytest.mark.timeout(900)]

N = 4 * (CodeScannerResult.statement_objects + 8)
SAMPLE = [("sorted key", "list append", "a table"), ("list of map", "comprehension", "a table"),
          ("iterrows", "list append", "a table"), ("groupby", "dict item", "a table"),
          ("read_csv chunks", "yield", "a table"), ("generator", "comprehension", "none"),
          ("metaclass call", "list append", "a table")]


def lineage_of(daemon, path, workspace):
    daemon.drain()
    daemon.send(scan_request(str(path), workspace=workspace))
    lineage = daemon.reply("df_lineage", 600, filename=str(path))
    daemon.reply("recommendations", 600, filename=str(path))
    return lineage


@pytest.mark.parametrize("case", SAMPLE, ids=["-".join(case) for case in SAMPLE])
def test_a_daemon_childs_scan_keeps_as_much_at_4n_values_as_at_n(daemon, tmp_path, case):
    kept = []
    for n in (N, 4 * N):
        path = tmp_path / f"many_calls_{n}.py"
        path.write_text(many_calls.script(*case, n, csv=str(tmp_path / "many_calls.csv")), encoding="utf-8")
        lineage = lineage_of(daemon, path, tmp_path)
        assert lineage["scan_error"] is None, lineage["scan_error"]
        kept.append(len(json.loads(lineage["result"]).get("objects", ())))
    assert abs(kept[1] - kept[0]) <= 1, kept


# Models are never refused by a statement's bound: kept past the scan's bound of states, they end it.
PAST_THE_FLOOR = """from sklearn.linear_model import LinearRegression
models = []
for k in range(BOUND):
    models.append(LinearRegression())
done = True
"""


def test_a_script_past_the_bound_of_states_ends_as_a_scan_failure_naming_the_statement(daemon, tmp_path):
    path = tmp_path / "many_models.py"
    path.write_text(PAST_THE_FLOOR.replace("BOUND", str(CodeScannerResult.scan_states + 10)), encoding="utf-8")
    lineage = lineage_of(daemon, path, tmp_path)
    error = lineage["scan_error"]
    assert error is not None and error["type"] == "ScanPastBoundError", error
    assert f"past its bound of {CodeScannerResult.scan_states:,}" in error["message"]
    assert "line 4" in error["message"], error["message"]
    daemon.ping()
