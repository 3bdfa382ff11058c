"""A daemon child against scripts that end in an exception outside the `Exception` kind, or leave its process
changed: detached streams, patched JSON and ZeroMQ classes, interpreter limits, the collector, `decimal`,
`sys.monitoring`, logging, `threading` and `builtins`, signal handlers, closed descriptors 1 and 2, and a
thread that acts after the scan (tests/support/scripts/hostile). After each it answers the next request, reports the LLM status it
had, and scans the next script in a process as it was.

One daemon serves the module.
"""

import json
import time

import pytest
from support.scripts import hostile

from vexo_lanthor.engine.daemons._extension_stand_in import scan_request


def llm_status(child):
    return child.ask({"action": "get_llm_status"}, "llm_enabled")


def scan(child, folder, name):
    path = str(folder / f"{name}.py")
    lineage = child.ask(scan_request(path, folder), "df_lineage", 300, filename=path)
    child.reply("recommendations", 120, filename=path)
    return lineage


def assert_scans_as_before(child, folder):
    checked = scan(child, folder, "checks_the_process")
    assert checked["scan_error"] is None, checked["scan_error"]["message"]
    assert json.loads(checked["result"])["objects"]


@pytest.mark.parametrize(("name", "ending"), hostile.ENDINGS.items(), ids=list(hostile.ENDINGS))
def test_a_script_ending_past_exception_is_a_scan_failure_naming_it(hostile_daemon, name, ending):
    child, folder = hostile_daemon
    status = llm_status(child)
    path = str(folder / f"{name}.py")
    failure = child.ask(scan_request(path, folder), "scan_failure", 300, filename=path)
    assert failure["result"] == ending
    # The traceback goes down to the script's own statement.
    assert '<string>", line' in "".join(failure["traceback"])
    child.ping()
    assert llm_status(child) == status
    assert_scans_as_before(child, folder)


@pytest.mark.parametrize("name", [*hostile.MEDDLERS, *hostile.SETTINGS_CHANGERS, *hostile.DAEMON_CHANGERS])
def test_a_script_changing_the_process_scans_and_leaves_it_as_it_was(hostile_daemon, name):
    child, folder = hostile_daemon
    status = llm_status(child)
    lineage = scan(child, folder, name)
    assert lineage["scan_error"] is None, lineage["scan_error"]
    assert json.loads(lineage["result"])["objects"]
    child.ping()
    assert llm_status(child) == status
    assert_scans_as_before(child, folder)
    # The daemon's lines still reach its output (the ping's line comes before its answer).
    child.ping()
    assert child.stdout.rstrip().endswith("Received Ping: {'action': 'ping'}")


def test_a_thread_the_script_leaves_changes_nothing_the_daemon_acts_on(hostile_daemon):
    child, folder = hostile_daemon
    status = llm_status(child)
    lineage = scan(child, folder, "meddles_from_a_thread")
    assert lineage["scan_error"] is None
    # The thread sets sys.stdout to None, LLM keys in the environment and a poller that never sees a request.
    time.sleep(2.0)
    child.ping()
    assert llm_status(child) == status
    again = scan(child, folder, "rewraps_its_streams")
    assert again["scan_error"] is None and json.loads(again["result"])["objects"]
    child.ping()
    assert child.stdout.rstrip().endswith("Received Ping: {'action': 'ping'}")
