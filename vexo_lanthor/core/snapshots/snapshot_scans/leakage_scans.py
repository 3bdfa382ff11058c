"""The target and demographic leakage scans: features so strongly correlated with
the target (or the protected attribute) that they carry its information.
"""

from __future__ import annotations

import logging
from abc import abstractmethod
from typing import Any, Callable, Mapping, Optional, Sequence

import numpy as np

from vexo_lanthor._missing import is_missing
from vexo_lanthor.core.applicability import apply_to_column, coded_column, coded_protected, coded_target
from vexo_lanthor.core.config import use_config_section_for_missing_args
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.datasets.bias_dataset import BiasDataset
from vexo_lanthor.core.datasets.utils import coded_target_categorical, exact_decimals
from vexo_lanthor.core.issues import DEFAULT_ISSUE_LIMIT, Issue, IssueAggregate, IssueBuilder, SegmentBuilder
from vexo_lanthor.core.measures import CORRELATION_MEASURES
from vexo_lanthor.core.measures._builtin import builtin_measure_name
from vexo_lanthor.core.measures.complete_pairs import (complete_pair, complete_rows, not_a_number, warn_left_out,
                                                        warn_not_computed)
from vexo_lanthor.core.snapshots.snapshot_scans.abstract_scan import AbstractSnapshotScan
from vexo_lanthor.core.snapshots.snapshot_scans.scan_results import ScanResult
from vexo_lanthor.core.snapshots.snapshot_scans.threshold_testing import cut_issues
from vexo_lanthor.core.snapshots.types import SnapshotScanType

__all__ = [
    "AbstractSnapshotLeakageScan",
    "DemographicLeakageScan",
    "TargetLeakageScan",
    "calculate_feature_protected_correlation_measures",
    "calculate_feature_target_correlation_measures",
]

_SLOTS = ("continuous/continuous", "categorical/categorical", "categorical/continuous", "binary/continuous")


def _is_binary(dataset, name: str) -> bool:
    """Whether the column holds two values. A missing cell is none: the measures leave its rows out, so a
    column of two values with gaps is measured as the two-valued column it is over the rows they take."""
    return sum(not is_missing(value) for value in dataset.get_feature_categories(name=name)) == 2


class _ComparedColumn:
    """The target or protected attribute that goes first into a measure against numeric features.

    Tried once per measure against numbers: a measure that cannot take the compared column itself (text
    for a point-biserial correlation) is not applicable, with one warning naming that column, and no
    feature is measured with it.
    """

    def __init__(self, name, values):
        self.name, self.values, self.taken = name, values, {}

    def takes(self, measure: Callable) -> bool:
        if measure not in self.taken:
            numbers = np.arange(len(self.values), dtype=np.float64)
            self.taken[measure] = apply_to_column("Correlation measure", measure.__name__, self.name, measure,
                                                  self.values, numbers)[0]
        return self.taken[measure]


def _unsigned(measures: Sequence[Callable]) -> bool:
    """Whether every measure is a built-in correlation, read by its absolute value: without bias parameters
    a two-valued text column is then coded 0/1 (which value is 1 does not change the value's size)."""
    return all(builtin_measure_name(measure) is not None for measure in measures)


def _measured(measure: Callable, feature: Any, x, y, feature_values, compared_values,
              compared_name) -> Optional[tuple[str, float]]:
    """(measure name, value) of ``measure(x, y)`` over the rows where both the feature and the compared column
    (as given, before any coding: a missing text is no group member) have a value, as pandas' ``corr`` pairs
    them (an infinite number is left out too), with one warning of the rows left out; None where the measure cannot take the feature."""
    rows = complete_rows(feature_values, compared_values)
    if rows is not None:
        warn_left_out("Correlation measure", measure.__name__, feature, compared_name, rows,
                      (feature_values, compared_values))
    x, y = complete_pair(x, y, rows)
    applies, measured = apply_to_column("Correlation measure", measure.__name__, feature, measure, x, y)
    return (measured.name, measured.value) if applies else None


def calculate_feature_target_correlation_measures(snapshot, measures: Sequence[Callable], *,
                                                  is_target_binary: bool) -> dict[str, tuple[str, float]]:
    """One (measure name, signed value) per feature, the measure chosen by the kinds of feature and target.

    A feature its measure cannot take (text for a point-biserial correlation) has no entry: one warning.
    """
    cont_cont_measure, cat_cat_measure, cat_cont_measure, binary_cont_measure = measures
    dataset = snapshot.dataset
    categorical = dataset.categorical_features
    bias_params = getattr(snapshot, "bias_params", None)
    unsigned = _unsigned(measures)
    # A text target is measured as the positive outcome, coded 1/0, and its kind is that 0/1 column's.
    target_categorical = coded_target_categorical(dataset, bias_params, unsigned)
    result: dict[str, tuple[str, float]] = {}
    target_values = coded_target(dataset.target_training, bias_params, unsigned)
    target = _ComparedColumn(dataset.target_name, target_values)
    for afeature in dataset.feature_names:
        # Decimals float64 cannot hold are measured as the dataset keeps them (every measure here reads them
        # as their exact offsets).
        feature_values = exact_decimals(dataset, dataset.feature_training(afeature), DatasetSegment.TRAINING)
        if afeature in categorical:
            if target_categorical:
                measure = cat_cat_measure
            elif _is_binary(dataset, afeature):
                measure = binary_cont_measure
            else:
                measure = cat_cont_measure
            x, y = feature_values, target_values
            if measure is binary_cont_measure:
                # A two-valued feature goes into the point-biserial correlation as its 0/1 coding, whatever
                # holds it (text, categories, booleans): its yes/no twin of booleans is measured so.
                x = coded_column(feature_values, None, unsigned)
        else:
            if not target_categorical:
                measure = cont_cont_measure
            elif is_target_binary:
                measure = binary_cont_measure
            else:
                measure = cat_cont_measure
            x, y = target_values, feature_values
            if not target.takes(measure):
                continue
        measured = _measured(measure, afeature, x, y, feature_values, dataset.target_training, dataset.target_name)
        if measured is not None:
            result[afeature] = measured
    return result


def calculate_feature_protected_correlation_measures(snapshot, measures: Sequence[Callable]
                                                     ) -> dict[str, tuple[str, float]]:
    """One (measure name, signed value) per feature against the protected attribute, which counts as categorical.

    A feature its measure cannot take has no entry: one warning.
    """
    _, cat_cat_measure, cat_cont_measure, binary_cont_measure = measures
    dataset = snapshot.dataset
    if not isinstance(dataset, BiasDataset):
        raise TypeError("The snapshot dataset has no demographic data.")
    protected_binary = _is_binary(dataset, dataset.protected_name)
    categorical = dataset.categorical_features
    result: dict[str, tuple[str, float]] = {}
    # A text protected attribute is measured as privileged membership, coded 1/0.
    protected_values = coded_protected(dataset.protected_training, getattr(snapshot, "bias_params", None),
                                       _unsigned(measures))
    protected = _ComparedColumn(dataset.protected_name, protected_values)
    for afeature in dataset.feature_names:
        if dataset.is_categorical_feature(afeature):
            measure = cat_cat_measure
        elif protected_binary:
            measure = binary_cont_measure
        else:
            measure = cat_cont_measure
        # Decimals float64 cannot hold are measured as the dataset keeps them (every measure here reads them
        # as their exact offsets).
        feature_values = exact_decimals(dataset, dataset.feature_training(afeature), DatasetSegment.TRAINING)
        if afeature in categorical:
            x, y = feature_values, protected_values
        else:
            x, y = protected_values, feature_values
            if not protected.takes(measure):
                continue
        measured = _measured(measure, afeature, x, y, feature_values, dataset.protected_training,
                             dataset.protected_name)
        if measured is not None:
            result[afeature] = measured
    return result


_NO_NUMBER = "its value is not a number (a constant column, or fewer than two rows with both values)"


class AbstractSnapshotLeakageScan(AbstractSnapshotScan):
    """What the two leakage scans share: measure selection and the test against the leakage threshold."""

    @classmethod
    def validate_correlation_measures(cls, continuous_continuous_measure="pearsons",
                                      categorical_categorical_measure="cramersv",
                                      categorical_continuous_measure="rankbiserial",
                                      binary_continuous_measure="pointbiserial") -> tuple[Callable, ...]:
        registered = list(CORRELATION_MEASURES)
        names = [measure.__name__ for measure in registered]
        chosen = []
        for slot, wanted in zip(_SLOTS, (continuous_continuous_measure, categorical_categorical_measure,
                                         categorical_continuous_measure, binary_continuous_measure)):
            if wanted not in names:
                raise ValueError(f'Unable to find {slot} correlation measure "{wanted}"')
            chosen.append(registered[names.index(wanted)])
        return tuple(chosen)

    @classmethod
    @abstractmethod
    def get_issue_name(cls) -> str:
        """The stem of the scan's issue and aggregate name."""

    @classmethod
    def test_correlation_measures(cls, calculated_measures: Mapping[str, tuple[str, float]],
                                  measures: Mapping[str, Callable], leakage_threshold: float = 0.9,
                                  issue_storage_limit: Optional[int] = DEFAULT_ISSUE_LIMIT) -> ScanResult:
        issue_aggregate: dict[str, IssueAggregate] = {}
        issues: list[Issue] = []
        segment_builder = SegmentBuilder()
        issue_builder = IssueBuilder()
        segment_builder.reset().add_name("all").add_business_rule("all").add_mask([])
        global_segment = segment_builder.build()
        issue_name = cls.get_issue_name() + "_issue"
        for afeature, (measure_name, value) in calculated_measures.items():
            if measure_name not in issue_aggregate:
                issue_aggregate[measure_name] = IssueAggregate(
                    name=issue_name, threshold=(0, leakage_threshold), measure=measures[measure_name])
            if not_a_number(value):
                # Not tested: a feature whose measure gave no number must not read as one that passed.
                warn_not_computed("Correlation measure", measure_name, afeature, _NO_NUMBER)
            elif abs(value) > leakage_threshold:
                issue_builder.reset().add_issue_name(issue_name).add_feature_name(afeature).add_segment("all")
                issue_builder.add_upper_threshold(leakage_threshold).add_measure(measures[measure_name], value)
                issue = issue_builder.build()
                issue_aggregate[measure_name].add_issue_found(issue)
                issues.append(issue)
            else:
                issue_aggregate[measure_name].add_issue_tested()
        return ScanResult(segments=[global_segment], issues=cut_issues(issues, issue_storage_limit),
                          aggregate_issues=list(issue_aggregate.values()), metrics={})

    @classmethod
    def _measure_lookup(cls, names: Sequence[str], measures: Sequence[Callable]) -> dict[str, Callable]:
        return dict(zip(names, measures))

    @classmethod
    def get_scan_type(cls) -> SnapshotScanType:
        return SnapshotScanType.LEAKAGE_SOURCES

    @classmethod
    def get_scan_name(cls) -> str:
        return cls.SCAN_NAME

    @classmethod
    def get_scan_parameters(cls) -> dict[str, Any]:
        return {
            "leakage_thresholds": 0.9,
            "continuous_continuous_measure": "pearsons",
            "categorical_categorical_measure": "cramersv",
            "categorical_continuous_measure": "rankbiserial",
            "binary_continuous_measure": "pointbiserial",
        }


class TargetLeakageScan(AbstractSnapshotLeakageScan):
    """Class for target leakage snapshot scans."""

    SCAN_NAME = "scan_target_leakage"
    log = logging.getLogger(SCAN_NAME)

    @classmethod
    @use_config_section_for_missing_args(SCAN_NAME)
    def execute(cls, *, snapshot, leakage_threshold: float = 0.9, continuous_continuous_measure: str = "pearsons",
                categorical_categorical_measure: str = "cramersv",
                categorical_continuous_measure: str = "rankbiserial",
                binary_continuous_measure: str = "pointbiserial",
                issue_storage_limit: Optional[int] = DEFAULT_ISSUE_LIMIT) -> ScanResult:
        cls.log.info("Starting scan execution.")
        names = (continuous_continuous_measure, categorical_categorical_measure, categorical_continuous_measure,
                 binary_continuous_measure)
        measures = cls.validate_correlation_measures(
            continuous_continuous_measure=continuous_continuous_measure,
            categorical_categorical_measure=categorical_categorical_measure,
            categorical_continuous_measure=categorical_continuous_measure,
            binary_continuous_measure=binary_continuous_measure)
        if snapshot.dataset is None:
            raise ValueError("A target leakage scan requires a snapshot with a dataset.")
        target_name = snapshot.dataset.target_name
        is_target_binary = _is_binary(snapshot.dataset, target_name)
        cls.log.info("Calculating feature/target correlations metrics for dataset.")
        calculated = calculate_feature_target_correlation_measures(snapshot, measures,
                                                                   is_target_binary=is_target_binary)
        cls.log.info("Calculated feature/target correlations metrics for dataset " + str(calculated))
        cls.log.info("Completed scan execution.")
        return cls.test_correlation_measures(calculated, cls._measure_lookup(names, measures), leakage_threshold,
                                             issue_storage_limit)

    @classmethod
    def get_description(cls) -> str:
        return ("Scan for target leakage issues. This scans for leakage issue  i.e. where a feature is highly "
                "correlated to the target in the dataset.")

    @classmethod
    def get_issue_name(cls) -> str:
        return "target_leakage"


class DemographicLeakageScan(AbstractSnapshotLeakageScan):
    """Class for demographic leakage snapshot scans."""

    SCAN_NAME = "scan_demographic_leakage"
    log = logging.getLogger(SCAN_NAME)

    @classmethod
    @use_config_section_for_missing_args(SCAN_NAME)
    def execute(cls, *, snapshot, leakage_threshold: float = 0.9, continuous_continuous_measure: str = "pearsons",
                categorical_categorical_measure: str = "cramersv",
                categorical_continuous_measure: str = "rankbiserial",
                binary_continuous_measure: str = "pointbiserial",
                issue_storage_limit: Optional[int] = DEFAULT_ISSUE_LIMIT) -> ScanResult:
        cls.log.info("Starting scan execution.")
        if not isinstance(snapshot.dataset, BiasDataset):
            raise TypeError("No demographic data present in snapshot dataset.")
        names = (continuous_continuous_measure, categorical_categorical_measure, categorical_continuous_measure,
                 binary_continuous_measure)
        measures = cls.validate_correlation_measures(
            continuous_continuous_measure=continuous_continuous_measure,
            categorical_categorical_measure=categorical_categorical_measure,
            categorical_continuous_measure=categorical_continuous_measure,
            binary_continuous_measure=binary_continuous_measure)
        cls.log.info("Calculating feature/protected feature correlations metricsfor dataset.")
        calculated = calculate_feature_protected_correlation_measures(snapshot, measures)
        cls.log.info("Calculated feature/protected feature correlations metricsfor dataset " + str(calculated) + ".")
        cls.log.info("Completed scan execution.")
        return cls.test_correlation_measures(calculated, cls._measure_lookup(names, measures), leakage_threshold,
                                             issue_storage_limit)

    @classmethod
    def get_description(cls) -> str:
        return ("Scan for demographic leakage issues. This scans for leakage issue  i.e. where a feature is highly "
                "correlated to the protected features in the dataset.")

    @classmethod
    def get_issue_name(cls) -> str:
        return "demographic_leakage"
