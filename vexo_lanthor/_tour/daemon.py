"""The daemon section: the editor daemon as a child process, started beside the rest of the tour and driven as the
editor extension drives it."""

from __future__ import annotations

import tempfile
from pathlib import Path
from types import SimpleNamespace


def start_daemon():
    """Start the editor daemon as a child process and send it the example's scan, on a thread of its own:
    its start-up and scan run beside the other sections, and `show_daemon` reads the replies."""
    import atexit
    import threading
    import time

    from vexo_lanthor.engine.daemons._extension_stand_in import EXAMPLE, DaemonChild, scan_request

    folder = tempfile.TemporaryDirectory(prefix="vexo-daemon-")
    child = DaemonChild(Path(folder.name))
    run = SimpleNamespace(folder=folder, child=child, error=None, started=time.perf_counter())

    def begin() -> None:
        try:
            child.start()
            child.send(scan_request(EXAMPLE))
        except BaseException as error:  # noqa: BLE001 - handed to show_daemon, which raises it
            run.error = error

    def close() -> None:
        # Also when the job fails before its daemon section: no child is left running.
        run.thread.join(60)
        child.close()
        folder.cleanup()

    run.thread = threading.Thread(target=begin, name="daemon-child-start", daemon=True)
    run.thread.start()
    atexit.register(close)
    run.close = close
    return run


def show_daemon(run) -> None:
    """The editor daemon as a child process, driven as the extension drives it over ZeroMQ: its first reply,
    a scan of the example with its top recommendations, the best one run as a test, and "exit"."""
    import atexit
    import json
    import time

    from vexo_lanthor.engine.daemons._extension_stand_in import DAEMON_MODULE, EXAMPLE

    child = run.child
    waited = time.perf_counter()
    try:
        run.thread.join()
        if run.error is not None:
            raise run.error
        print(f"Daemon child (python -P -m {DAEMON_MODULE}): first reply {json.dumps(child.first_reply)}")
        lineage = child.reply("df_lineage", 600)
        graph = json.loads(lineage["result"])
        best = child.reply("recommendations", 600)["result"]
        print(f"  scan of {EXAMPLE.name}: {len(graph['objects'])} objects, {len(graph['edges'])} edges, "
              f"scan error {json.dumps(lineage['scan_error'])}; top recommendations: "
              + ", ".join(f"{r['alias']} (line {r['line_no']}, rank {r['rank']})" for r in best[:3]))
        test = best[0]
        result = child.ask({"action": "test", "test_id": test["test_id"], "path": str(EXAMPLE),
                            "line_no": test["line_no"], "test_config": test["content"]}, "test_result", 600)
        outcome = result["result"]
        print(f"  test {outcome['test_name']}: test_ran {outcome['test_ran']}, "
              f"{len((outcome['result'] or {}).get('issues', []))} issues, reply ends with test_id "
              f"{list(outcome)[-1] == 'test_id' and outcome['test_id'] == test['test_id']}")
        status = child.exit()
        last = child.stdout.splitlines()[-1]
    finally:
        run.close()
        atexit.unregister(run.close)
    print(f"  exit: {last!r}, status {status}; daemon section {time.perf_counter() - waited:.1f} s "
          f"(started {waited - run.started:.1f} s earlier, beside the other sections)")
