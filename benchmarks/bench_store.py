"""Store one finished scan of 10,000 issues on 2,000 segments, on SQLite and on PostgreSQL.

Run from the repository root: ``.venv/bin/python benchmarks/bench_store.py``.
Prints the time of matching the issues to their segment records (a linear walk
over the segment list per issue against the name map built once per scan) and
the time of the whole finish handler (one flush and commit) per backend.
The store lives in a temporary folder; PostgreSQL runs on a throw-away server
(Unix socket only) when its programs are installed, and is skipped otherwise.
Then the finish handler of pipelines whose segments form one chain of parents (each segment the child of the
one before, as a tree peeling one row a level leaves them) against as many segments without parents, at three
sizes on SQLite (best of three): the ratio chain / flat and the chain's growth per doubling (linear: 2).
Prints times only; never fails on one.
"""

from __future__ import annotations

import math
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
from harness import checkout_when_built  # noqa: E402

checkout_when_built(ROOT)
sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(ROOT / "tests"))

_TMP = Path(tempfile.mkdtemp(prefix="vexo-bench-store-"))
os.environ["XDG_DATA_HOME"] = str(_TMP / "data")
os.environ["XDG_CONFIG_HOME"] = str(_TMP / "config")

from harness import best_time  # noqa: E402

from vexo_lanthor.core.db import handlers  # noqa: E402
from vexo_lanthor.core.db.handlers import (  # noqa: E402
    SegmentsByName,
    _find_segment,
    create_issue_record,
    create_segment_record,
)
from vexo_lanthor.core.db.models import ProjectRecord, ScanRecord, SnapshotRecord  # noqa: E402
from vexo_lanthor.core.db.models import session as store  # noqa: E402
from vexo_lanthor.core.issues import Issue, IssueAggregate, Segment  # noqa: E402
from vexo_lanthor.core.snapshots.snapshot_scans.scan_results import ScanResult  # noqa: E402
from vexo_lanthor.core.snapshots.types import SnapshotScanType  # noqa: E402

SEGMENTS = 2_000
ISSUES = 10_000


def scan_result() -> ScanResult:
    segments = [
        Segment(name=f"segment {i}", business_rule=f"`age` > {i}", mask=None, tags={"age"},
                number_of_samples=i, total_number_of_samples=SEGMENTS, raw_business_rule=f"`age` > {i}")
        for i in range(SEGMENTS)
    ]
    # Issues spread over all segments, so the walk's average cost is half the list.
    issues = [
        Issue(name="drift", feature="age", segment=f"segment {(i * 7919) % SEGMENTS}", metric_value=0.5,
              threshold=(0.0, 0.3), value=i)
        for i in range(ISSUES)
    ]
    return ScanResult(segments, issues, [IssueAggregate(name="drift", features={"age"})], {"acc": 0.9})


def bench_matching(result: ScanResult) -> None:
    records = [create_segment_record(s) for s in result.segments]
    names = [i.segment for i in result.issues]

    def walk_only():
        return [_find_segment(records, name) for name in names]

    def map_only():
        lookup = SegmentsByName(records)
        return [lookup.find(name) for name in names]

    def walk_records():
        return [create_issue_record(records, i) for i in result.issues]

    def map_records():
        lookup = SegmentsByName(records)
        return [create_issue_record(lookup, i) for i in result.issues]

    assert walk_only() == map_only()
    print(f"\nmatching {ISSUES:,} issues to {SEGMENTS:,} segment records")
    print(f"{'':28} {'linear walk s':>14} {'map once s':>12} {'ratio':>9}")
    for label, walk, mapped in (("segment lookup only", walk_only, map_only),
                                ("with issue records built", walk_records, map_records)):
        t_walk, t_map = best_time(walk, repeat=1), best_time(mapped)
        print(f"{label:28} {t_walk:>14.4f} {t_map:>12.4f} {t_walk / t_map:>8.1f}x")


def reset_store(dsn: str) -> None:
    os.environ["VEXO_LANTHOR_DSN"] = dsn
    if store._Session is not None:
        store._Session.remove()
    if store._engine is not None:
        store._engine.dispose()
    store._dsn = store._engine = store._Session = None
    setattr(store, "__migrated", False)


def bench_backend(label: str, dsn: str, result: ScanResult) -> None:
    reset_store(dsn)
    session = store.get_session()
    project = ProjectRecord(name="bench")
    snapshot = SnapshotRecord(name="bench", project=project)
    session.add(snapshot)
    session.commit()

    class Snap:
        id = snapshot.id

    scan_ref: dict = {}
    handlers.scan_started(Snap, scan_ref, SnapshotScanType.DRIFT_METRICS)
    start = time.perf_counter()
    handlers.scan_execution_finished(None, scan_ref["scan"], result, None)
    elapsed = time.perf_counter() - start
    session.expire_all()
    stored = session.get(ScanRecord, scan_ref["scan"].id)
    print(f"\n{label}: stored {len(stored.issues):,} issues on {len(stored.segments):,} segments "
          f"in one commit: {elapsed:.3f} s")
    reset_store(dsn)


class _Pipeline:
    """What the finish handler reads of a finished pipeline: its state, store, segments and issues."""

    def __init__(self, segments):
        from vexo_lanthor.core.store import Store

        self.name, self.state, self.store, self._segments = "bench", "COMPLETE", Store(), segments

    def get_segments(self):
        return self._segments

    def get_issues_output(self):
        return []

    def get_aggregate_issues(self):
        return []


def _segments(n: int, chained: bool) -> list:
    return [Segment(name=f"s{i}", business_rule=f"r{i}", mask=None, tags=set(), number_of_samples=n - i,
                    total_number_of_samples=n, raw_business_rule=f"r{i}",
                    parent_segment_business_rule=f"r{i - 1}" if chained and i else None) for i in range(n)]


def bench_chain(dsn: str) -> None:
    reset_store(dsn)
    session = store.get_session()
    snapshot = SnapshotRecord(name="bench chain", project=ProjectRecord(name="bench chain"))
    session.add(snapshot)
    session.commit()

    class Snap:
        id = snapshot.id

    print(f"\nsegments in one chain of parents against as many without, SQLite")
    print(f"{'segments':>9} {'flat s':>9} {'chain s':>9} {'ratio':>7} {'chain growth':>13}")
    previous = None
    for n in (1_000, 2_000, 4_000):
        found = {}
        for chained in (False, True):
            for _ in range(3):
                scan_ref: dict = {}
                handlers.scan_started(Snap, scan_ref, SnapshotScanType.DRIFT_METRICS)
                start = time.perf_counter()
                handlers.scan_finished(None, scan_ref["scan"], [_Pipeline(_segments(n, chained))])
                found[chained] = min(found.get(chained, math.inf), time.perf_counter() - start)
        growth = "" if previous is None else f"{found[True] / previous:>12.2f}x"
        print(f"{n:>9,} {found[False]:>9.3f} {found[True]:>9.3f} {found[True] / found[False]:>6.2f}x {growth:>13}",
              flush=True)
        previous = found[True]
    reset_store(dsn)


def main() -> None:
    result = scan_result()
    bench_matching(result)
    bench_backend("SQLite", f"sqlite:///{_TMP / 'bench.db'}", result)
    bench_chain(f"sqlite:///{_TMP / 'chain.db'}")
    try:
        from support.postgres import PostgresServer, find_program

        initdb, pg_ctl = find_program("initdb"), find_program("pg_ctl")
        if initdb is None or pg_ctl is None:
            raise RuntimeError("initdb/pg_ctl not found")
        server = PostgresServer(initdb, pg_ctl)
        try:
            server.start()
            bench_backend("PostgreSQL", server.create_database("bench"), result)
        finally:
            server.stop()
    except (ImportError, RuntimeError, OSError, LookupError) as error:
        print(f"\nPostgreSQL skipped: {error}")


if __name__ == "__main__":
    try:
        main()
    finally:
        import shutil

        shutil.rmtree(_TMP, ignore_errors=True)
