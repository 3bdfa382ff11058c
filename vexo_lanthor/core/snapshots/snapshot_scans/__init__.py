"""The snapshot scan classes: their abstract base and the fifteen scans that the tabular snapshot runs."""

from vexo_lanthor.core.snapshots.snapshot_scans.abstract_scan import AbstractSnapshotScan
from vexo_lanthor.core.snapshots.snapshot_scans.accuracy_scans import AccuracyMetricScan
from vexo_lanthor.core.snapshots.snapshot_scans.bias_metrics_scans import BiasMetricScan
from vexo_lanthor.core.snapshots.snapshot_scans.concept_drift_metrics_scan import ConceptDriftMetricScan
from vexo_lanthor.core.snapshots.snapshot_scans.distribution_change_snapshot import DistributionChangeMetricScan
from vexo_lanthor.core.snapshots.snapshot_scans.drift_metrics_scan import DriftMetricScan, TargetDriftMetricScan
from vexo_lanthor.core.snapshots.snapshot_scans.duplicate_row_scans import DatasetDuplicateRowScan
from vexo_lanthor.core.snapshots.snapshot_scans.leakage_scans import DemographicLeakageScan, TargetLeakageScan
from vexo_lanthor.core.snapshots.snapshot_scans.missing_data_scans import MissingDataScan
from vexo_lanthor.core.snapshots.snapshot_scans.missing_unknown_feature_scan import MissingUnknownFeatureCategoryScan
from vexo_lanthor.core.snapshots.snapshot_scans.outlier_scans import OutlierScan
from vexo_lanthor.core.snapshots.snapshot_scans.sparsity_scans import SparsityScan
from vexo_lanthor.core.snapshots.snapshot_scans.mixed_datatypes_scan import MixedDatatypesMetricScan
from vexo_lanthor.core.snapshots.snapshot_scans.categorical_data_metrics_scan import CategoricalDataMetricsScan

__all__ = [
    "AbstractSnapshotScan",
    "AccuracyMetricScan",
    "BiasMetricScan",
    "CategoricalDataMetricsScan",
    "ConceptDriftMetricScan",
    "DatasetDuplicateRowScan",
    "DemographicLeakageScan",
    "DriftMetricScan",
    "MissingDataScan",
    "MissingUnknownFeatureCategoryScan",
    "OutlierScan",
    "TargetDriftMetricScan",
    "TargetLeakageScan",
    "SparsityScan",
    "DistributionChangeMetricScan",
    "MixedDatatypesMetricScan",
]
