"""Scan classes that run on a snapshot, and the result tuple they return."""

from vexo_lanthor.core.snapshots.snapshot_scans.abstract_scan import AbstractSnapshotScan
from vexo_lanthor.core.snapshots.snapshot_scans.accuracy_scans import AccuracyMetricScan
from vexo_lanthor.core.snapshots.snapshot_scans.bias_metrics_scans import BiasMetricScan
from vexo_lanthor.core.snapshots.snapshot_scans.categorical_data_metrics_scan import CategoricalDataMetricsScan
from vexo_lanthor.core.snapshots.snapshot_scans.distribution_change_snapshot import DistributionChangeMetricScan

__all__ = [
    "AbstractSnapshotScan",
    "AccuracyMetricScan",
    "BiasMetricScan",
    "CategoricalDataMetricsScan",
    "DistributionChangeMetricScan",
]
