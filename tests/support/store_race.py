"""Writers racing on the analysis store from several processes: the body each spawned process runs.

`race` opens the store named by its URL, waits at the barrier until every
process is ready, then makes the same first rows as all the others: the
project "team", the scan type of a scan on one stored snapshot, a dataset's
data row and a snapshot with a shared model label.  It puts ("ok", project id)
or ("error", text) on the queue.
"""

from __future__ import annotations

import os
import traceback
from types import SimpleNamespace

PROJECT = "team"
DATASET = SimpleNamespace(name="credit", id="credit-id", overall_checksum="c0ffee", target_name="approved")
MODEL = SimpleNamespace(NAME="RandomForest", model_label="shared")


def race(dsn: str, snapshot_id: str, barrier, results) -> None:
    os.environ["VEXO_LANTHOR_DSN"] = dsn
    try:
        from vexo_lanthor.core import projects
        from vexo_lanthor.core.db import handlers
        from vexo_lanthor.core.db.models import get_session
        from vexo_lanthor.core.snapshot_stage import SnapshotStage, SnapshotStatus
        from vexo_lanthor.core.snapshots.types import SnapshotScanType

        get_session()  # created and migrated before the start
        barrier.wait(timeout=120)
        project = projects.open(PROJECT)
        handlers.scan_started(SimpleNamespace(id=snapshot_id), {}, SnapshotScanType.DATA_ISSUES)
        handlers.store_created_dataset(DATASET)
        snapshot = SimpleNamespace(
            id=None, name=f"run {os.getpid()}", pipeline_id=None, run_id=None, dataset=DATASET,
            comparison_dataset=None, model=MODEL, project=project, stage=SnapshotStage.PRE_PRODUCTION,
            status=SnapshotStatus.INITIAL, significant_features=[],
        )
        handlers.store_created_snapshot(snapshot)
        results.put(("ok", project.id))
    except BaseException:
        results.put(("error", traceback.format_exc()))
