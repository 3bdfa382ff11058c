"""The duplicate-row scan: every combination of compared values that more than one row of a snapshot's base dataset holds."""

from __future__ import annotations

import logging
from typing import Any, Optional, Sequence

import pandas as pd

from vexo_lanthor.core.config import use_config_section_for_missing_args
from vexo_lanthor.core.issues import IssueAggregate, IssueBuilder
from vexo_lanthor.core.snapshots.snapshot_scans.abstract_scan import AbstractSnapshotScan
from vexo_lanthor.core.snapshots.snapshot_scans.scan_results import ScanResult
from vexo_lanthor.core.snapshots.snapshot_scans.scan_skeleton import segment_all
from vexo_lanthor._ordering import plain
from vexo_lanthor.core.snapshots.types import SnapshotScanType

__all__ = ["DatasetDuplicateRowScan"]

_ISSUE_NAME = "duplicate_row_issue"


def _grouped_duplicates(rows: list, features: list) -> pd.DataFrame:
    """One row per duplicated combination: the compared values, non-missing counts of the rest, ``duplicate_count``."""
    table = pd.DataFrame(rows) if rows else pd.DataFrame(columns=features)
    # groupby drops groups with a missing key and sorts by the keys in order.
    groups = table.groupby(features, sort=True, dropna=True)
    grouped = groups.count()
    if "duplicate_record_id" in grouped.columns:
        # The rows of a group, also where the record ids are missing (a Spark dataset without id columns).
        grouped["duplicate_record_id"] = groups.size()
    return grouped.reset_index().rename(columns={"duplicate_record_id": "duplicate_count"})


class DatasetDuplicateRowScan(AbstractSnapshotScan):
    """Class for duplicate row snapshot scans."""

    SCAN_NAME = "scan_duplicate_rows"
    log = logging.getLogger(SCAN_NAME)

    @classmethod
    def get_scan_type(cls) -> SnapshotScanType:
        return SnapshotScanType.DUPLICATE_ROWS

    @classmethod
    def get_scan_name(cls) -> str:
        return cls.SCAN_NAME

    @classmethod
    def get_description(cls) -> str:
        return "Scan for duplicate rows. This scans the base dataset for duplicate rows."

    @classmethod
    def get_scan_parameters(cls) -> dict[str, Any]:
        return {"features": None}

    @classmethod
    @use_config_section_for_missing_args("scan_duplicate_rows")
    def execute(cls, *, snapshot, features: Optional[Sequence[str]] = None, **kwargs: Any) -> ScanResult:
        dataset = snapshot.dataset
        if features is None:
            features = [*dataset.all_feature_names, dataset.target_name]
        features = list(features)
        cls.log.info(f"Getting duplicate rows for the base dataset of snapshot {snapshot.name}.")
        violations = dataset.check_duplicate_row_violations(duplicate_features_subset=features)
        builder = IssueBuilder()
        segment = segment_all({"duplicate_rows"})
        aggregate = IssueAggregate(name=_ISSUE_NAME, threshold=(0, 1))
        issues: list = []
        rows = [row for _, row in violations]
        grouped = _grouped_duplicates(rows, features)
        cls.log.info(f"Found {len(grouped)} case(s) of duplicate rows.")
        counts = grouped["duplicate_count"].tolist() if len(grouped) else []
        # itertuples writes the record as pandas renders a row: Pandas(a=1, b='x', duplicate_count=3).
        for count, record in zip(counts, grouped.itertuples(index=False)):
            builder.reset().add_issue_name(_ISSUE_NAME).add_segment("all").add_value(int(plain(count)))
            issues.append(builder.add_threshold((0, 1)).add_record(str(record)).build())
            aggregate.add_issue_found(issues[-1])
        aggregate.total_issues_tested = dataset.number_of_samples
        return ScanResult(segments=[segment], issues=issues, aggregate_issues=[aggregate], metrics={})
