"""The group-metric gap scan: segments per group, issues beyond the threshold, gaps stored as metrics."""

from types import SimpleNamespace

import numpy as np
import pytest

from vexo_lanthor.core.db.models import ScanRecord, ScanStatus
from vexo_lanthor.core.snapshots.snapshot_scans.group_metric_gap_scan import GroupMetricGapScan


def test_gaps_become_issues_and_stored_metrics(store):
    pred = np.array([1, 1, 1, 0, 0, 0, 1, 0])
    label = np.array([1, 0, 1, 0, 1, 0, 1, 1])
    gender = np.array(["m", "m", "m", "m", "f", "f", "f", "f"])
    segments, issues, aggregates = GroupMetricGapScan.scan(
        snapshot=SimpleNamespace(id="snapshot-1"), pred=pred, label=label, protected=gender, privileged="m",
        unprivileged=["f"], feature="gender", threshold=0.1)

    assert list(segments["name"]) == ["gender privileged", "gender unprivileged"]
    # Parity 0.75 vs 0.25; true positive rate 1.0 vs 1/3; true negative rate 0.5 vs 1.0.
    assert sorted(issues["metric_value"]) == pytest.approx(sorted([0.5, 2 / 3, -0.5, 2 / 3]))
    assert aggregates.loc[0, "issues_found"] == 4
    (scan,) = store.query(ScanRecord).all()
    assert scan.status is ScanStatus.COMPLETED and scan.type.name == "BIAS METRICS"
    assert {m.name: m.value for m in scan.metrics} == pytest.approx(
        {"demographic_parity": 0.5, "equal_odds_tpr": 2 / 3, "equal_odds_tnr": -0.5, "equal_opportunity": 2 / 3})
