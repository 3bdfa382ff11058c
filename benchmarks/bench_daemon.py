"""Daemon round trips: 1,000 "ping" and 1,000 "get_llm_status" requests to a daemon child over ZeroMQ
(median and 99th percentile; targets 1 ms and 5 ms on two idle cores), then the scan of the bundled example
(first scan, which also makes the scanner, and a second one) and its recommendations.

There is no native kernel here and no reference: the times are the daemon's own. Run from the repository
root: ``.venv/bin/python benchmarks/bench_daemon.py`` (the working tree's package
is used when its native core is built in place, else the installed one).
"""

import statistics
import tempfile
import time
from pathlib import Path

from harness import checkout_when_built  # noqa: E402

checkout_when_built(Path(__file__).resolve().parent.parent)

from vexo_lanthor.engine.daemons._extension_stand_in import EXAMPLE, DaemonChild, scan_request  # noqa: E402

ROUND_TRIPS = 1000


def round_trips(child, request, kind, count=ROUND_TRIPS):
    times = []
    for _ in range(count):
        started = time.perf_counter()
        child.ask(request, kind, 30)
        times.append(time.perf_counter() - started)
    times.sort()
    return statistics.median(times), times[int(0.99 * (len(times) - 1))]


def main():
    with tempfile.TemporaryDirectory(prefix="bench-daemon-") as folder:
        child = DaemonChild(Path(folder))
        try:
            started = time.perf_counter()
            child.start()
            print(f"daemon start-up (to the first pong): {time.perf_counter() - started:.2f} s")
            for name, request, kind, target in (("ping", {"action": "ping"}, "pong", (1.0, 5.0)),
                                                ("get_llm_status", {"action": "get_llm_status"}, "llm_enabled",
                                                 (1.0, 5.0))):
                round_trips(child, request, kind, 50)  # warm-up
                median, p99 = round_trips(child, request, kind)
                print(f"{ROUND_TRIPS:,} {name:<15} round trips: median {median * 1e3:6.3f} ms "
                      f"(target {target[0]:g} ms), p99 {p99 * 1e3:6.3f} ms (target {target[1]:g} ms)")
            for label in ("first scan (makes the scanner)", "second scan"):
                started = time.perf_counter()
                child.send(scan_request(EXAMPLE))
                child.reply("df_lineage", 600)
                lineage = time.perf_counter() - started
                recommendations = child.reply("recommendations", 600)
                total = time.perf_counter() - started
                print(f"{EXAMPLE.name} {label}: lineage after {lineage:.2f} s, {len(recommendations['result'])} "
                      f"recommendations after {total:.2f} s")
            child.exit()
        finally:
            child.close()


if __name__ == "__main__":
    main()
