"""One `DebuggerCodeScanner` per test session (its construction walks every library folder), a recording
telemetry sink, and a normal form of a lineage graph that does not depend on the random state ids."""

from __future__ import annotations

import functools
import json
from typing import Any

from vexo_lanthor.engine.implementations.scanner import DebuggerCodeScanner
from vexo_lanthor.engine.telemetry.base_telemetry import BaseTelemetry


# Two statements writing one table in place in turn, row by row: a library's returns into user code at
# every line (an indexer, a number, None) and a change in place that switches statements at most rows.
ALTERNATING_WRITES = """
import numpy as np
import pandas as pd
rows = pd.DataFrame({"amount": np.arange(40.0), "flag": np.zeros(40, dtype=int)})
for k in range(40):
    if rows.at[k, "amount"] > 20:
        rows.at[k, "flag"] = 1
    else:
        rows.at[k, "flag"] = 0
total = rows["flag"].sum()
"""

# The same writes in a helper's loop, on a copy of its argument.
ALTERNATING_WRITES_IN_A_HELPER = """
import numpy as np
import pandas as pd
def flagged(frame, limit):
    marked = frame.copy()
    for k in range(len(marked)):
        if marked.at[k, "amount"] > limit:
            marked.at[k, "flag"] = 1
        else:
            marked.at[k, "flag"] = 0
    return marked
rows = pd.DataFrame({"amount": np.arange(30.0), "flag": np.zeros(30, dtype=int)})
out = flagged(rows, 12)
summary = out.groupby("flag")["amount"].mean()
"""


@functools.lru_cache(maxsize=1)
def shared_scanner() -> DebuggerCodeScanner:
    return DebuggerCodeScanner()


def monitoring_scan(source: str, scan_globals: dict[str, Any]) -> Any:
    return shared_scanner().scan_code(source, scan_globals=scan_globals)


def trace_hook_scan(source: str, scan_globals: dict[str, Any]) -> Any:
    from vexo_lanthor.engine.implementations.scanner.tracer_scanner import TracerScannerImplementation

    scanner = shared_scanner()
    tracer = TracerScannerImplementation(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP,
                                         user_code_cache=dict(scanner.user_code_cache))
    return tracer.scan(source, scan_globals=scan_globals)


def profile_hook_scan(source: str, scan_globals: dict[str, Any]) -> Any:
    from vexo_lanthor.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation

    scanner = shared_scanner()
    profiler = ProfilerScannerImplementation(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP,
                                             user_code_cache=dict(scanner.user_code_cache))
    return profiler.scan(source, scan_globals=scan_globals)


# Each scanner a script may run under, in the test process.
EVERY_SCAN = [monitoring_scan, trace_hook_scan, profile_hook_scan]
SCANNERS = ("monitoring", "profile hook")


def scan_with(scanner: str, text: str, scan_globals: dict[str, Any]) -> Any:
    """The scan of `text` by the monitoring scanner (the daemon's) or by the profile-hook scanner, which
    skips the same library folders and reads the user's files from the same cache."""
    return (monitoring_scan if scanner == "monitoring" else profile_hook_scan)(text, scan_globals)


class RecordingTelemetry(BaseTelemetry):
    """Keeps every event instead of sending it."""

    def __init__(self) -> None:
        self.events: list[tuple[str, str]] = []

    def event(self, event_type: str, label: str) -> None:
        self.events.append((event_type, label))


def lineage_shape(lineage_json: str) -> tuple[list[Any], list[Any]]:
    """The JSON lineage with node and cluster names replaced by their labels: comparable across runs."""
    document = json.loads(lineage_json)
    by_gvid = {record["_gvid"]: record for record in document["objects"]}

    def label(record: dict[str, Any]) -> str:
        return str(record.get("label", record.get("shape", "")))

    objects = sorted(
        (label(record), record.get("shape", "cluster"), sorted(label(by_gvid[child]) for child in record.get("nodes", [])))
        for record in document["objects"]
    )
    edges = sorted((label(by_gvid[edge["tail"]]), label(by_gvid[edge["head"]])) for edge in document["edges"])
    return objects, edges


# A few-line pipeline: a loaded table, two tables taken from it and a model fitted on them.
SMALL_PIPELINE = """import pandas as pd
from sklearn.linear_model import LogisticRegression
frame = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": [0, 1, 0, 1]})
features = frame[["a"]]
labels = frame["b"]
model = LogisticRegression().fit(features, labels)
"""


@functools.lru_cache(maxsize=1)
def small_pipeline_scan():
    """The scan of `SMALL_PIPELINE` (states on lines 3 to 6), made once per test process; read it only."""
    return shared_scanner().scan_code(SMALL_PIPELINE, scan_globals={"__file__": "pipeline.py"})


# Cluster labels of loop entries: the header of the loop statement.
_LOOP_HEADER = ("for ", "async for ", "while ")


def canonical_lineage(lineage_json: str) -> str:
    """`lineage_shape` with every node placed: canonical JSON of (cluster path, label, shape) per node and
    of edges between such places. Labels carry no ids or call-site hashes; loop clusters are folded into
    the cluster around them."""
    document = json.loads(lineage_json)
    by_gvid = {record["_gvid"]: record for record in document["objects"]}
    enclosing: dict[int, int] = {}
    for record in document["objects"]:
        for child in record.get("nodes", []):
            enclosing[child] = record["_gvid"]

    def label(record: dict[str, Any]) -> str:
        return str(record.get("label", record.get("shape", "")))

    def place(gvid: int) -> list[Any]:
        path = []
        outer = enclosing.get(gvid)
        while outer is not None:
            if not label(by_gvid[outer]).startswith(_LOOP_HEADER):
                path.append(label(by_gvid[outer]))
            outer = enclosing.get(outer)
        record = by_gvid[gvid]
        return [list(reversed(path)), label(record), record.get("shape", "")]

    objects, _edges = lineage_shape(lineage_json)
    nodes = sorted(place(record["_gvid"]) for record in document["objects"] if "nodes" not in record)
    edges = sorted([place(edge["tail"]), place(edge["head"])] for edge in document["edges"])
    assert len(nodes) == sum(1 for entry in objects if entry[1] != "cluster")
    return json.dumps({"nodes": nodes, "edges": edges}, sort_keys=True)


def reaches(edges, start, end):
    """Whether a lineage's (tail, head) edges lead from the object named ``start`` to the one named ``end``."""
    pending, seen = [start], {start}
    while pending:
        current = pending.pop()
        for tail, head in edges:
            if tail == current and head not in seen:
                if head == end:
                    return True
                seen.add(head)
                pending.append(head)
    return False
