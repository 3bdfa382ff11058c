import pytest

from vexo_lanthor.core.snapshot_stage import SnapshotStage, SnapshotStatus
from vexo_lanthor.core.snapshots.snapshot_scans.scan_results import ScanResult
from vexo_lanthor.core.snapshots.types import SnapshotScanType


def test_scan_types_in_order_and_looked_up_by_whole_value():
    members = list(SnapshotScanType)
    assert len(members) == 18 and members[0] is SnapshotScanType.ACCURACY_METRICS_RCA
    assert members[-1] is SnapshotScanType.MIXED_DATATYPES
    assert SnapshotScanType("MIXED_DATATYPES") is SnapshotScanType.MIXED_DATATYPES
    assert SnapshotScanType("DRIFT METRICS") is SnapshotScanType.DRIFT_METRICS
    assert SnapshotScanType("ACCURACY METRICS") is SnapshotScanType.ACCURACY_METRICS
    assert SnapshotScanType["DRIFT_METRICS"] is SnapshotScanType.DRIFT_METRICS
    for text in ("MIXED DATATYPES", "DRIFT_METRICS"):
        with pytest.raises(ValueError):
            SnapshotScanType(text)


def test_stage_and_status_are_separate_integer_enumerations():
    assert SnapshotStage(0) is SnapshotStage.PRE_PRODUCTION and SnapshotStatus(0) is SnapshotStatus.INITIAL
    assert SnapshotStage.PRE_PRODUCTION != SnapshotStatus.INITIAL and SnapshotStage.PRE_PRODUCTION != 0
    assert [m.name for m in SnapshotStatus] == ["INITIAL", "FINAL"]
    with pytest.raises(ValueError):
        SnapshotStage(2)


def test_scan_result_needs_its_four_fields_in_order():
    result = ScanResult(segments=[], issues=[], aggregate_issues=[], metrics={"acc": 0.5})
    assert ScanResult._fields == ("segments", "issues", "aggregate_issues", "metrics") and result[3] == {"acc": 0.5}
    with pytest.raises(TypeError):
        ScanResult([], [], [])
