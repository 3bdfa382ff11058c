"""The shared run of the target and demographic leakage steps, which differ only in the compared column and names."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from vexo_lanthor.core.issues import IssueAggregate, IssueBuilder
from vexo_lanthor.core.pipelines._segment_measures import is_near, native_measure_grid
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


TARGET = LeakageKind("TargetLeakageStep", "Identify Data Leakage - Target leakage", "target_leakage_issue",
                     "target_leakage_data", "target_leakage_issues", "target_training", "target_validation")
DEMOGRAPHIC = LeakageKind("DemographicLeakageStep", "Identify Data Leakage - Demographic leakage",
                          "demographic_leakage_issue", "demographic_leakage_data", "demographic_leakage_issues",
                          "protected_training", "protected_validation")


def _metric_value(issue_metric, first, second):
    # Constant columns make corrcoef divide by zero: a NaN value, which raises no issue.
    with np.errstate(divide="ignore", invalid="ignore"):
        return issue_metric(first, second)[0][1]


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
    else:
        features, compared = dataset.features_validation, getattr(dataset, kind.validation_member)
    features = features.to_numpy()
    compared = np.asarray(compared)
    segment_masks = store.segment_masks
    feature_names = list(store.dataset.feature_names)

    labels = list(segment_masks)
    columns = [features[:, i] for i in range(len(feature_names))]
    grid = None
    if step.issue_metric is np.corrcoef and all(np.shape(segment_masks[label]) == (features.shape[0],)
                                                for label in labels):
        masks = [np.asarray(segment_masks[label], dtype=bool) for label in labels]
        grid = native_measure_grid(columns, compared, masks, [np.corrcoef] * len(columns), [True] * len(columns))

    for m, label in enumerate(labels):
        # A mask of the wrong length fails at its own segment: earlier segments' issues stay.
        mask = as_mask(segment_masks[label], features.shape[0])
        group_volume = int(np.count_nonzero(mask))
        selected = compared[mask]
        for i, feature_name in enumerate(feature_names):
            value = None
            if grid is not None and not is_near(abs(grid[m, i]), step.issue_threshold):
                value = grid[m, i]
            if value is None:
                value = _metric_value(step.issue_metric, columns[i][mask], selected)
            issue_name = kind.issue_name if abs(value) > step.issue_threshold else "no_issue"
            group_volume_issue = "no_issue" if group_volume > step.group_threshold else "low_volume_group"
            if issue_name == kind.issue_name and group_volume >= step.group_threshold:
                issue = (builder.reset().add_issue_name(kind.issue_name).add_feature_name(feature_name)
                         .add_segment(label).add_upper_threshold(step.issue_threshold)
                         .add_measure(step.issue_metric, value).build())
                aggregate.add_issue_found(issue)
                pipeline.add_issue(issue)
            else:
                aggregate.measure = step.issue_metric
                aggregate.add_issue_tested()
            rows.append((label, feature_name, value, issue_name, group_volume, group_volume_issue))

    found = [row for row in rows if row[3] == kind.issue_name]
    setattr(store, kind.data_key, rows)
    setattr(store, kind.issues_key, found)
    if kind is DEMOGRAPHIC:
        store.issues_summary = list(store.target_leakage_issues) + found
    pipeline.add_aggregate_issue(aggregate)
