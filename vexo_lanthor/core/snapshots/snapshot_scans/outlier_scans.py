"""The outlier scan: per continuous column (and continuous target), the values whose z-score lies beyond a threshold."""

from __future__ import annotations

import logging
from typing import Any, Optional, Sequence

import numpy as np
import pandas as pd

from vexo_lanthor._integers import beyond_float, is_integer_kind
from vexo_lanthor._missing import is_missing
from vexo_lanthor._ordered_view import exact_decimal_offsets, exact_float_offsets
from vexo_lanthor._two_valued import spread_exclusion
from vexo_lanthor.core.applicability import warn_not_applicable
from vexo_lanthor.core.config import use_config_section_for_missing_args
from vexo_lanthor.core.datasets.utils import exact_decimals
from vexo_lanthor.core.snapshots.snapshot_scans.abstract_scan import AbstractSnapshotScan
from vexo_lanthor.core.snapshots.snapshot_scans.scan_results import ScanResult
from vexo_lanthor.core.snapshots.snapshot_scans.scan_skeleton import (
    handled_calculation,
    is_unhandled,
    number_text,
    segment_all,
    threshold_issues,
)
from vexo_lanthor.core.snapshots.types import SnapshotScanType

__all__ = ["OutlierScan", "calculate_outliers_per_feature"]

_ISSUE_NAME = "zscore_above_threshold"


def calculate_outliers_per_feature(dataset, threshold: float, features: Optional[Sequence[str]] = None) -> dict:
    """Column name to the number of its values whose absolute z-score is strictly above ``threshold``.

    The examined columns are the continuous features and then the target
    when it is continuous, narrowed to ``features`` when given (keeping
    their own order).  The deviation is the population one (divided by n)
    over the finite values; every infinite value is an outlier, and a
    column without a positive deviation has no other outliers.  A column a
    spread test cannot judge (two-valued, complex: `spread_exclusion`),
    whatever kind it is declared, is left out with one warning naming it.
    """
    names = list(dataset.continuous_features)
    if dataset.is_target_continuous():
        names.append(dataset.target_name)
    if features is not None:
        wanted = set(features)
        names = [name for name in dict.fromkeys(names) if name in wanted]

    handled = handled_calculation(
        "get_outliers_by_zscore",
        dataset,
        lambda result: isinstance(result, dict),
        "Outlier calculation must return a dictionary.",
        "No feature outlier handler for ",
        threshold,
        features=names,
    )
    if not is_unhandled(handled):
        return handled

    target_name = dataset.target_name

    def column(name):
        return dataset.target if name == target_name else dataset.feature(name)

    outliers = {}
    for name in names:
        values = column(name)
        # Judged on the values the dataset keeps: a dataset's floats of long decimals may be two numbers only.
        left_out = spread_exclusion(values if values.dtype.kind in "mM" else exact_decimals(dataset, values))
        if left_out is not None:
            warn_not_applicable("Outlier test", "zscore", name, left_out)
            continue
        timed = values.dtype.kind in "mM"
        offsets = None if timed else _exact_offsets(dataset, values)
        if timed:
            # Instants and time spans by their seconds (an instant's since the epoch): a z-score has no unit.
            values = (values - values.min()).dt.total_seconds() if values.dtype.kind == "M" \
                else values.dt.total_seconds()
        elif offsets is not None:
            values = offsets
        infinite = _infinite_cells(values)
        # One infinite cell would make the mean infinite and the deviation NaN, hiding every outlier: the
        # z-scores are taken over the finite values, and each infinite cell is an outlier itself.
        finite_values = values[~infinite] if infinite.any() else values
        if values.dtype.kind == "f" and not timed and offsets is None and finite_values.notna().any():
            # Floats far from zero with a small spread (the floats of long decimals, a reader's floats of wide
            # integers) as their offsets from the smallest: their own mean and deviation would cancel the digits
            # that tell them apart, and the same values would be outliers or not by the reader's float kind.
            finite_values = offsets = finite_values - finite_values.min()
        # Values read otherwise than the dataset holds them (seconds, offsets, the finite ones) take their own
        # mean; the others the dataset's.
        own_mean = timed or offsets is not None or infinite.any()
        deviation = finite_values.std(ddof=0)
        found = int(infinite.sum())
        # A column without a value has no deviation (pandas' NA where it is nullable): no outlier, as NaN gives.
        if not is_missing(deviation) and deviation > 0:
            zscores = (finite_values - (finite_values.mean() if own_mean else dataset.mean(name))) / deviation
            # A missing value's z-score is missing and fails the comparison.
            found += int((zscores.abs() > threshold).sum())
        outliers[name] = found
    return outliers


def _exact_offsets(dataset, values) -> Optional[pd.Series]:
    """A column whose values float64 does not hold (integers past 2**53, decimals past 17 digits the dataset
    keeps) as their exact offsets from its smallest value, which a z-score reads alike (it does not change
    when the column is moved by a constant), where the floats of the values themselves may all be one number;
    None for any other column."""
    if is_integer_kind(values):
        offsets = exact_float_offsets(values) if beyond_float(values) else None
    else:
        exact = exact_decimals(dataset, values)
        offsets = None if exact is values else exact_decimal_offsets(exact)
    return None if offsets is None else pd.Series(offsets, index=values.index, name=values.name)


def _infinite_cells(values) -> np.ndarray:
    """Where a column holds +-inf (only float columns can)."""
    if values.dtype.kind != "f":
        return np.zeros(len(values), dtype=bool)
    return np.isinf(values.to_numpy(dtype=np.float64, na_value=np.nan))


class OutlierScan(AbstractSnapshotScan):
    """Class for outlier snapshot scans."""

    SCAN_NAME = "outlier_scan"
    DEFAULT_OUTLIER_THRESHOLD = 3.0
    log = logging.getLogger(SCAN_NAME)

    @classmethod
    def get_scan_type(cls) -> SnapshotScanType:
        return SnapshotScanType.OUTLIER

    @classmethod
    def get_scan_name(cls) -> str:
        return cls.SCAN_NAME

    @classmethod
    def get_description(cls) -> str:
        return (
            "Scan for outliers using zscore. This scans the base dataset for featureswhich have outliers. An outlier "
            "is defined as a feature sample which hasa zscore above the specified threshold."
        )

    @classmethod
    def get_scan_parameters(cls) -> dict[str, Any]:
        return {"threshold": cls.DEFAULT_OUTLIER_THRESHOLD, "features": None}

    @classmethod
    @use_config_section_for_missing_args("scan_outliers")
    def execute(
        cls,
        *,
        snapshot,
        threshold: float = DEFAULT_OUTLIER_THRESHOLD,
        features: Optional[Sequence[str]] = None,
        **kwargs: Any,
    ) -> ScanResult:
        cls.log.info(
            f"Calculating number of outliers (using zscore) for the base dataset of snapshot {snapshot.name}."
        )
        outlier_map = calculate_outliers_per_feature(dataset=snapshot.dataset, threshold=threshold, features=features)
        cls.log.info(f"Number of outliers per feature =  {outlier_map}")
        segment = segment_all({_ISSUE_NAME})
        issues, aggregate = threshold_issues(outlier_map.items(), _ISSUE_NAME, threshold, 0)
        cls.log.info(
            f"Found {len(issues)} features with outliers using zscore with threshold {number_text(threshold)}."
        )
        return ScanResult(segments=[segment], issues=issues, aggregate_issues=[aggregate], metrics={})
