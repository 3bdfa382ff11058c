"""The shared run of the target and demographic leakage steps, which differ only in the compared column and names."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from vexo_lanthor._integers import beyond_float, is_integer_kind
from vexo_lanthor._ordered_view import exact_decimal_offsets, exact_float_offsets
from vexo_lanthor.core.algorithms._plain_values import plain_column
from vexo_lanthor.core.applicability import (apply_to_column, coded_column, coded_protected, coded_target,
                                              name_the_column)
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.datasets.utils import exact_decimals
from vexo_lanthor.core.issues import IssueAggregate, IssueBuilder
from vexo_lanthor.core.measures._builtin import builtin_measure_name
from vexo_lanthor.core.measures.complete_pairs import (NOT_COMPUTED, complete_pair, complete_rows, not_a_number,
                                                        warn_left_out)
from vexo_lanthor.core.pipelines._segment_measures import complete_pairs_grid, is_near
from vexo_lanthor.core.pipelines._step_support import as_mask, record_thresholds, uses_training_split


@dataclass(frozen=True)
class LeakageKind:
    step_name: str
    tag: str
    issue_name: str
    data_key: str
    issues_key: str
    training_member: str
    validation_member: str
    name_member: str


TARGET = LeakageKind("TargetLeakageStep", "Identify Data Leakage - Target leakage", "target_leakage_issue",
                     "target_leakage_data", "target_leakage_issues", "target_training", "target_validation",
                     "target_name")
DEMOGRAPHIC = LeakageKind("DemographicLeakageStep", "Identify Data Leakage - Demographic leakage",
                          "demographic_leakage_issue", "demographic_leakage_data", "demographic_leakage_issues",
                          "protected_training", "protected_validation", "protected_name")


def _metric_value(issue_metric, first, second):
    # Constant columns make corrcoef divide by zero: a NaN value, reported as not computed.
    with np.errstate(divide="ignore", invalid="ignore"):
        return issue_metric(first, second)[0][1]


def _measured_column(values):
    """A feature as the leakage measures read it: its plain values, 64-bit integers float64 cannot hold as
    their exact offsets from the smallest, and so decimals float64 cannot hold (a correlation does not change
    under a translation)."""
    if is_integer_kind(values) and beyond_float(values):
        # Each offset exact before its one rounding, whatever the spread (past 2**53 and 2**63 too).
        return exact_float_offsets(values)
    offsets = exact_decimal_offsets(values)
    return plain_column(values) if offsets is None else offsets


def verdict(value, threshold: float, issue_name: str) -> str:
    """``issue_name`` for a value above the threshold in size, "not_computed" for a value that is not a number
    (a constant column in the segment, too few complete rows), else "no_issue"."""
    if not_a_number(value):
        return NOT_COMPUTED
    return issue_name if abs(value) > threshold else "no_issue"


def run_leakage(step, pipeline, kind: LeakageKind) -> None:
    store = pipeline.store
    record_thresholds(store, [(kind.step_name, "group_threshold", step.group_threshold),
                              (kind.step_name, "issue_threshold", step.issue_threshold),
                              (kind.step_name, "issue_metric", step.issue_metric)])
    pipeline.add_tag(kind.tag)
    rows = []
    aggregate = IssueAggregate(name=kind.issue_name, threshold=(0, step.issue_threshold))
    builder = IssueBuilder()

    dataset = store.dataset
    if uses_training_split(dataset):
        features, compared = dataset.features_training, getattr(dataset, kind.training_member)
        split = DatasetSegment.TRAINING
    else:
        features, compared = dataset.features_validation, getattr(dataset, kind.validation_member)
        split = DatasetSegment.VALIDATION
    # Decimals float64 cannot hold are measured as the dataset keeps them (see `_measured_column`).
    features = exact_decimals(dataset, features, split)
    n_rows = len(features)
    # Each column keeps its own type (a text column beside numbers would make every column objects).
    # A text target or protected attribute is compared as the positive outcome or privileged membership;
    # without bias parameters a two-valued one is coded 0/1 for a built-in correlation, which is read by
    # its absolute value: which value is 1 does not change that. A two-valued feature is measured by the
    # same coding, whatever holds it (text, categories, booleans).
    params = getattr(store, "bias_params", None)
    unsigned = builtin_measure_name(step.issue_metric) is not None
    columns = [coded_column(_measured_column(features.iloc[:, i]), None, unsigned)
               for i in range(features.shape[1])]
    # Each feature is measured over the rows where it and the compared column (as given: a missing text is no
    # group member once coded) both have a value.
    complete = [complete_rows(column, compared) for column in columns]
    compared = (coded_target(compared, params, unsigned) if kind is TARGET
                else coded_protected(compared, params, unsigned))
    segment_masks = store.segment_masks
    feature_names = list(store.dataset.feature_names)
    metric_name = getattr(step.issue_metric, "__name__", repr(step.issue_metric))

    labels = list(segment_masks)
    kernel = [None] * len(columns)
    if step.issue_metric is np.corrcoef and all(np.shape(segment_masks[label]) == (n_rows,) for label in labels):
        masks = [np.asarray(segment_masks[label], dtype=bool) for label in labels]
        kernel = complete_pairs_grid(columns, compared, masks, [np.corrcoef] * len(columns),
                                     [True] * len(columns), complete)
    # A column the measure cannot take (text for a correlation) is left out with one warning: the compared
    # column (target or protected attribute) leaves out every feature. The grid answers only for numbers.
    compared_name = getattr(dataset, kind.name_member, None)
    if all(values is None for values in kernel) and not apply_to_column(
            "Leakage measure", metric_name, compared_name, _metric_value, step.issue_metric, compared, compared)[0]:
        applicable = [False] * len(feature_names)
    else:
        applicable = []
        for i, name in enumerate(feature_names):
            # The measure is tried on the pairs it will be given: the feature's complete rows.
            applicable.append(kernel[i] is not None or apply_to_column(
                "Leakage measure", metric_name, name, _metric_value, step.issue_metric,
                *complete_pair(columns[i], compared, complete[i]))[0])
    for i, name in enumerate(feature_names):
        if applicable[i] and complete[i] is not None:
            warn_left_out("Leakage measure", metric_name, name, compared_name, complete[i], (columns[i], compared))

    for m, label in enumerate(labels):
        # A mask of the wrong length fails at its own segment: earlier segments' issues stay.
        mask = as_mask(segment_masks[label], n_rows)
        group_volume = int(np.count_nonzero(mask))
        # The segment's compared values, taken only where the measure itself is called.
        selected = None
        for i, feature_name in enumerate(feature_names):
            if not applicable[i]:
                continue
            value = None
            if kernel[i] is not None and not is_near(abs(kernel[i][m]), step.issue_threshold):
                value = kernel[i][m]
            if value is None:
                if selected is None:
                    selected = compared[mask]
                values, paired = complete_pair(columns[i][mask], selected,
                                                 None if complete[i] is None else complete[i][mask])
                try:
                    value = _metric_value(step.issue_metric, values, paired)
                except Exception as error:
                    raise name_the_column(error, f"Leakage measure '{metric_name}'", feature_name)
            issue_name = verdict(value, step.issue_threshold, kind.issue_name)
            group_volume_issue = "no_issue" if group_volume > step.group_threshold else "low_volume_group"
            if issue_name == kind.issue_name and group_volume >= step.group_threshold:
                issue = (builder.reset().add_issue_name(kind.issue_name).add_feature_name(feature_name)
                         .add_segment(label).add_upper_threshold(step.issue_threshold)
                         .add_measure(step.issue_metric, value).build())
                aggregate.add_issue_found(issue)
                pipeline.add_issue(issue)
            else:
                aggregate.measure = step.issue_metric
                if issue_name != NOT_COMPUTED:
                    aggregate.add_issue_tested()
            rows.append((label, feature_name, value, issue_name, group_volume, group_volume_issue))

    found = [row for row in rows if row[3] == kind.issue_name]
    setattr(store, kind.data_key, rows)
    setattr(store, kind.issues_key, found)
    if kind is DEMOGRAPHIC:
        store.issues_summary = list(store.target_leakage_issues) + found
    pipeline.add_aggregate_issue(aggregate)
