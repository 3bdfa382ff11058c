"""The missing or unknown category scan: categories that only the base, or only the comparison, dataset of a snapshot holds."""

from __future__ import annotations

import logging
import math
from typing import Any, Iterable, Optional, Sequence

from vexo_lanthor._ordering import total_key
from vexo_lanthor.core.config import use_config_section_for_missing_args
from vexo_lanthor.core.issues import IssueAggregate, IssueBuilder
from vexo_lanthor.core.snapshots.snapshot_scans.abstract_scan import AbstractSnapshotScan
from vexo_lanthor.core.snapshots.snapshot_scans.scan_results import ScanResult
from vexo_lanthor.core.snapshots.snapshot_scans.scan_skeleton import segment_all
from vexo_lanthor._ordering import plain
from vexo_lanthor.core.snapshots.types import SnapshotScanType

__all__ = ["MissingUnknownFeatureCategoryScan", "find_missing_and_unknown_categoies"]

_MISSING = "Missing Category"
_UNKNOWN = "Unknown Category"


def _categorical_columns(dataset) -> list:
    names = list(dataset.categorical_features)
    if dataset.target_categorical:
        names.append(dataset.target_name)
    return names


def _category(value: Any) -> Any:
    # Every float NaN becomes the one NaN object: NaN never equals NaN, so
    # without this a column with missing values in both datasets would
    # report its missing value as both a missing and an unknown category.
    value = plain(value)
    if isinstance(value, float) and math.isnan(value):
        return math.nan
    return value


def _categories(dataset, name) -> set:
    return {_category(value) for value in dataset.get_feature_categories(name)}


def sorted_categories(values: Iterable[Any]) -> list:
    """Categories in their own order when they have one, else by type name and text."""
    values = list(values)
    try:
        return sorted(values, key=lambda v: (isinstance(v, float) and math.isnan(v), v))
    except TypeError:
        return sorted(values, key=total_key)


def _set_text(values: set) -> str:
    if not values:
        return "set()"
    return "{" + ", ".join(repr(value) for value in sorted_categories(values)) + "}"


def find_missing_and_unknown_categoies(snapshot, features: Optional[Sequence[str]] = None) -> tuple[dict, dict]:
    """Per categorical feature of both datasets: (missing categories, unknown categories) and their counts.

    Missing categories are those of the base dataset that the comparison
    dataset lacks; unknown ones the reverse.  The counts are the numbers of
    distinct categories in the base and in the comparison dataset.
    """
    base, comparison = snapshot.dataset, snapshot.comparison_dataset
    if comparison is None:
        raise ValueError("A missing or unknown category scan requires a snapshot with a comparison dataset.")
    category_map: dict = {}
    count_map: dict = {}
    comparison_names = _categorical_columns(comparison)
    for name in _categorical_columns(base):
        if name not in comparison_names:
            continue
        if features is not None and name not in features:
            continue
        category_map.setdefault(name, (set(), set()))
        base_categories = _categories(base, name)
        comparison_categories = _categories(comparison, name)
        count_map.setdefault(name, (len(base_categories), len(comparison_categories)))
        category_map[name][0].update(base_categories - comparison_categories)
        category_map[name][1].update(comparison_categories - base_categories)
    return category_map, count_map


class MissingUnknownFeatureCategoryScan(AbstractSnapshotScan):
    """Class for missing or unknown category snapshot scans."""

    SCAN_NAME = "missing_or_unknown_feature_category"
    log = logging.getLogger(SCAN_NAME)

    @classmethod
    @use_config_section_for_missing_args("missing_or_unknown_feature_category")
    def execute(cls, *, snapshot, features: Optional[Sequence[str]] = None, **kwargs: Any) -> ScanResult:
        cls.log.info(f"Searching for missing/unknown categories {snapshot.name}.")
        category_map, count_map = find_missing_and_unknown_categoies(snapshot=snapshot, features=features)
        entries = ", ".join(
            f"{name!r}: ({_set_text(missing)}, {_set_text(unknown)})" for name, (missing, unknown) in category_map.items()
        )
        cls.log.info(f"Missing/Unknown Category Map = {{{entries}}}")

        builder = IssueBuilder()
        segment = segment_all(
            {"missing value", "unknown value"}, is_global=True, number_of_samples=snapshot.dataset.number_of_samples
        )
        missing_aggregate = IssueAggregate(name=_MISSING, threshold=(0, 0))
        unknown_aggregate = IssueAggregate(name=_UNKNOWN, threshold=(0, 0))
        missing_issues: list = []
        unknown_issues: list = []
        total_missing = total_unknown = 0
        for name, (missing, unknown) in category_map.items():
            base_count, comparison_count = count_map[name]
            for issue_name, categories, issues, aggregate in (
                (_MISSING, missing, missing_issues, missing_aggregate),
                (_UNKNOWN, unknown, unknown_issues, unknown_aggregate),
            ):
                for category in sorted_categories(categories):
                    builder.add_issue_name(issue_name).add_feature_name(name).add_value(category)
                    issues.append(builder.add_segment("all").build())
                    aggregate.add_issue_found(issues[-1])
            total_missing += base_count
            total_unknown += comparison_count
        missing_aggregate.total_issues_tested = total_missing
        unknown_aggregate.total_issues_tested = total_unknown
        cls.log.info(f"Found {len(missing_issues)} issues where features had missing categories.")
        cls.log.info(f"Found {len(unknown_issues)} issues where features had unknown categories.")
        return ScanResult(
            segments=[segment],
            issues=missing_issues + unknown_issues,
            aggregate_issues=[missing_aggregate, unknown_aggregate],
            metrics={},
        )

    @classmethod
    def get_scan_type(cls) -> SnapshotScanType:
        return SnapshotScanType.MISSING_DATA

    @classmethod
    def get_scan_name(cls) -> str:
        return cls.SCAN_NAME

    @classmethod
    def get_description(cls) -> str:
        return (
            "Scan for missing data issues. This scans the base dataset for missing data issues. An missing data "
            "issue is the result of the dataset having a feature with missing data fraction above the specified "
            "threshold. "
        )

    @classmethod
    def get_scan_parameters(cls) -> dict[str, Any]:
        return {"features": None}
