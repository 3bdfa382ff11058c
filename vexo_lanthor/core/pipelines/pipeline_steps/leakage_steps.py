"""Custom-measure leakage steps: per segment and feature, the association of the feature with the target or the
protected attribute, by a measure chosen from the two columns' kinds; run by the custom-measure leakage pipelines.
"""

from __future__ import annotations

from abc import abstractmethod
from collections import Counter, namedtuple
from typing import Optional, Tuple

import numpy as np
import pandas as pd

from vexo_lanthor.core.algorithms._plain_values import plain_table, plain_values
from vexo_lanthor.core.applicability import apply_to_column, coded_column, coded_protected, coded_target
from vexo_lanthor.core.datasets import AbstractDataset, BiasDataset
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.datasets.utils import coded_target_categorical
from vexo_lanthor.core.issues import IssueAggregate, IssueBuilder
from vexo_lanthor.core.measures import MeasureCallback, cramersv, pearsons, pointbiserial, rankbiserial
from vexo_lanthor.core.measures._builtin import builtin_measure_name
from vexo_lanthor.core.measures.complete_pairs import NOT_COMPUTED, complete_pair, complete_rows, warn_left_out
from vexo_lanthor.core.pipelines._leakage import verdict
from vexo_lanthor.core.pipelines._segment_measures import complete_pairs_grid, is_near
from vexo_lanthor.core.pipelines._step_support import exact_offset_features, record_thresholds
from vexo_lanthor.core.pipelines.step import Step

LeakageIssueParams = namedtuple(
    "LeakageIssueParams",
    ["segment_label", "feature_name", "issue_measure_value", "issue_name", "group_volume", "group_volume_issue"],
)

# The measures whose values the per-segment statistics kernel may supply; a Measure's name is its function's name.
_KERNEL_MEASURES = ("pearsons", "pointbiserial", "cramersv", "rankbiserial")


def _distinct_count(values) -> int:
    """How many distinct present values the column holds (1, 1.0 and True are one, as in a `Counter`). A missing
    cell is none: the measures leave its rows out, so two values with gaps are the two-valued column they are
    over the rows they take, as the leakage scans count them."""
    values = pd.Series(values) if not isinstance(values, pd.Series) else values
    return len(pd.unique(values.dropna().to_numpy(dtype=object)))


def _kernel_column(column: np.ndarray) -> np.ndarray:
    """A column of an object matrix that holds only numbers, as floats, so the kernel can take it."""
    if column.dtype.kind == "O" and pd.api.types.infer_dtype(column, skipna=False) in ("integer", "floating",
                                                                                       "mixed-integer-float"):
        return column.astype(np.float64)
    return column


def _is_row_mask(selector, n_rows: int) -> bool:
    return isinstance(selector, np.ndarray) and selector.dtype == bool and selector.shape == (n_rows,)


class AbstractCustomMetricLeakageStep(Step):
    def __init__(self, cont_cont_measure: MeasureCallback = pearsons, cat_cat_measure: MeasureCallback = cramersv,
                 cat_cont_measure: MeasureCallback = rankbiserial,
                 binary_cont_measure: MeasureCallback = pointbiserial, issue_threshold: float = 0.9,
                 group_threshold: int = 1000):
        self.group_threshold = group_threshold
        self.issue_threshold = issue_threshold
        self.cont_cont_measure = cont_cont_measure
        self.cat_cat_measure = cat_cat_measure
        self.cat_cont_measure = cat_cont_measure
        self.binary_cont_measure = binary_cont_measure
        self.issue_measure_used: Optional[MeasureCallback] = None

    @abstractmethod
    def get_step_name(self) -> str:
        return "CustomMetricStep"

    @abstractmethod
    def get_step_tag(self) -> str:
        return "Identify Data Leakage - Unknown leakage"

    @abstractmethod
    def verify_dataset(self, pipeline) -> bool:
        return hasattr(pipeline.store, "dataset")

    @abstractmethod
    def get_issue_name(self) -> str:
        return "leakage"

    @abstractmethod
    def get_data(self, adataset: AbstractDataset) -> Tuple[np.ndarray, np.ndarray]:
        raise NotImplementedError

    @abstractmethod
    def is_target_binary(self, dataset: AbstractDataset) -> bool:
        return False

    def coded(self, compared: np.ndarray, bias_params, unsigned: bool = False) -> np.ndarray:
        """The compared column as the measures take it: text coded 1/0 from the caller's label or groups (or,
        with ``unsigned``, a two-valued one without them, see `coded_column`)."""
        return compared

    def _unsigned(self) -> bool:
        # The built-in correlations are read by their absolute value, which does not depend on which of a
        # two-valued column's values is 1; a measure of the caller's own may.
        return all(builtin_measure_name(measure) is not None for measure in
                   (self.cont_cont_measure, self.cat_cat_measure, self.cat_cont_measure, self.binary_cont_measure))

    def compared_name(self, dataset) -> str:
        """The name of the column the features are measured against (the target, the protected attribute)."""
        return "the compared column"


    def _choose_measure(self, dataset, feature_name: str, categorical: set, target_binary: bool,
                        target_categorical: bool):
        """The measure for one feature and whether the feature's values go first.

        ``target_categorical`` is the target's kind as the measures take it (`coded_target_categorical`);
        both steps read the target's kind, the demographic one too.
        """
        if feature_name in categorical:
            if target_categorical:
                return self.cat_cat_measure, True
            # Counted over every row of the dataset, not the segment: a level missing from a segment changes nothing.
            if _distinct_count(dataset.feature(feature_name)) == 2:
                return self.binary_cont_measure, True
            return self.cat_cont_measure, True
        if target_categorical:
            return (self.binary_cont_measure if target_binary else self.cat_cont_measure), False
        return self.cont_cont_measure, False

    def _kernel_values(self, segment_data, segment_target, masks: dict, choices: list, complete: list) -> list:
        """Per feature, the kernel's values over the segments (rows in mask order, each feature over its
        complete rows), or None for that feature."""
        n_features = len(choices)
        taken = [builtin_measure_name(measure) in _KERNEL_MEASURES for measure, _ in choices]
        n_rows = segment_data.shape[0] if np.ndim(segment_data) == 2 else 0
        if not masks or not any(taken) or not all(_is_row_mask(mask, n_rows) for mask in masks.values()):
            return [None] * n_features
        wanted = [f for f in range(n_features) if taken[f]]
        found = complete_pairs_grid([_kernel_column(segment_data[:, f]) for f in wanted], segment_target,
                                    list(masks.values()), [choices[f][0] for f in wanted],
                                    [choices[f][1] for f in wanted], [complete[f] for f in wanted])
        values: list = [None] * n_features
        for j, f in enumerate(wanted):
            values[f] = found[j]
        return values

    def execute(self, log, pipeline):
        step_name = self.get_step_name()
        store = pipeline.store
        record_thresholds(store, [(step_name, "group_threshold", self.group_threshold),
                                  (step_name, "issue_threshold", self.issue_threshold),
                                  (step_name, "issue_metric", [self.cat_cat_measure, self.cat_cont_measure,
                                                               self.binary_cont_measure, self.cont_cont_measure])])
        leakage_issue_name = self.get_issue_name() + "_issue"
        pipeline.add_tag(self.get_step_tag())
        leakage_data = []
        issue_aggregate: dict = {}
        ib = IssueBuilder()

        if not self.verify_dataset(pipeline):
            raise ValueError(f'Unable to run "{self.get_step_name()}" analysis on pipeline dataset.')

        adataset = store.dataset
        segment_data, segment_target = self.get_data(adataset=adataset)
        bias_params = getattr(store, "bias_params", None)
        unsigned = self._unsigned()
        n_features = segment_data.shape[1] if np.ndim(segment_data) == 2 else 0
        # Each feature is measured over the rows where it and the compared column (as given, before coding)
        # both have a value.
        complete = [complete_rows(segment_data[:, i], segment_target) for i in range(n_features)]
        segment_target = self.coded(segment_target, bias_params, unsigned)
        adataset = store.dataset
        target_binary = self.is_target_binary(dataset=adataset)
        # A text target coded 1/0 is measured by that 0/1 column's kind, as its twin is.
        target_categorical = coded_target_categorical(adataset, bias_params, unsigned)

        segment_masks = store.segment_masks
        feature_names = list(adataset.feature_names)
        categorical = set(adataset.categorical_features)
        choices = [self._choose_measure(adataset, name, categorical, target_binary, target_categorical)
                   for name in feature_names] if segment_masks else []
        binary_features = [i for i, (measure, feature_first) in enumerate(choices)
                           if feature_first and measure is self.binary_cont_measure]
        if binary_features:
            # A two-valued feature goes into the point-biserial correlation as its 0/1 coding, whatever holds
            # it (text, categories, booleans), as the leakage scans measure it.
            segment_data = np.array(segment_data, dtype=object)
            for i in binary_features:
                segment_data[:, i] = coded_column(segment_data[:, i], None, unsigned)
        kernel = self._kernel_values(segment_data, segment_target, segment_masks, choices, complete)
        warned: set = set()

        # A feature its measure cannot take (text for a point-biserial correlation) is left out of every
        # segment with one warning. A compared column the measure cannot take (a text target without bias
        # parameters to code it) leaves out every feature measured after it, the one warning naming that column.
        skipped: set = set()
        compared_name = self.compared_name(adataset)
        compared_takes: dict = {}
        for m, label in enumerate(segment_masks):
            segment_mask = segment_masks[label]
            if _is_row_mask(segment_mask, segment_data.shape[0]):
                group_volume = int(np.count_nonzero(segment_mask))
            else:
                group_volume = segment_data[segment_mask].shape[0]
            selected_target = None
            for i, feature_name in enumerate(feature_names):
                if i in skipped:
                    continue
                issue_measure, feature_first = choices[i]
                self.issue_measure_used = issue_measure
                issue_measure_value = None
                if kernel[i] is not None and not is_near(abs(kernel[i][m]), self.issue_threshold):
                    issue_measure_value = kernel[i][m]
                    measure_name = builtin_measure_name(issue_measure)
                else:
                    if selected_target is None:
                        selected_target = segment_target[segment_mask]
                    values, paired = complete_pair(segment_data[:, i][segment_mask], selected_target,
                                                   None if complete[i] is None else complete[i][segment_mask])
                    pair = (values, paired) if feature_first else (paired, values)
                    name = getattr(issue_measure, "__name__", issue_measure)
                    if not feature_first:
                        if issue_measure not in compared_takes:
                            numbers = np.arange(len(segment_target), dtype=np.float64)
                            compared_takes[issue_measure] = apply_to_column(
                                "Leakage measure", name, compared_name, issue_measure, segment_target, numbers)[0]
                        if not compared_takes[issue_measure]:
                            skipped.add(i)
                            continue
                    applies, measured = apply_to_column("Leakage measure", name, feature_name, issue_measure, *pair)
                    if not applies:
                        skipped.add(i)
                        continue
                    measure_name, issue_measure_value = measured

                if complete[i] is not None and i not in warned:
                    warned.add(i)
                    warn_left_out("Leakage measure", measure_name, feature_name, compared_name, complete[i],
                                  (segment_data[:, i], segment_target))
                if measure_name not in issue_aggregate:
                    issue_aggregate[measure_name] = IssueAggregate(name=leakage_issue_name, measure=issue_measure,
                                                                   threshold=(0, self.issue_threshold))
                    pipeline.add_aggregate_issue(issue_aggregate[measure_name])
                aggregate = issue_aggregate[measure_name]

                issue_name = verdict(issue_measure_value, self.issue_threshold, leakage_issue_name)
                group_volume_issue = "no_issue" if group_volume > self.group_threshold else "low_volume_group"
                if issue_name == leakage_issue_name and group_volume >= self.group_threshold:
                    issue = (ib.reset().add_issue_name(leakage_issue_name).add_feature_name(feature_name)
                             .add_segment(label).add_upper_threshold(self.issue_threshold)
                             .add_measure(issue_measure, issue_measure_value).build())
                    aggregate.add_issue_found(issue)
                    pipeline.add_issue(issue)
                elif issue_name != NOT_COMPUTED:
                    aggregate.add_issue_tested()
                leakage_data.append(LeakageIssueParams(label, feature_name, issue_measure_value, issue_name,
                                                       group_volume, group_volume_issue))

        leakage_issues = [row for row in leakage_data if row[3] == leakage_issue_name]
        setattr(store, self.get_issue_name() + "_data", leakage_data)
        setattr(store, self.get_issue_name() + "_issues", leakage_issues)
        if hasattr(store, "issues_summary"):
            summary = store.issues_summary
            summary += leakage_issues
            store.issues_summary = summary
        else:
            # A list of its own: a later extension of the summary must not change this run's "_issues" rows.
            store.issues_summary = list(leakage_issues)


def _split_uses_training(dataset) -> bool:
    return dataset.number_of_training_samples > 0


class TargetCustomMetricLeakageStep(AbstractCustomMetricLeakageStep):
    def get_step_name(self) -> str:
        return "TargetLeakageStep"

    def get_step_tag(self) -> str:
        return "Identify Data Leakage - Target leakage"

    def verify_dataset(self, pipeline) -> bool:
        return isinstance(pipeline.store.dataset, AbstractDataset)

    def get_issue_name(self) -> str:
        return "target_leakage"

    def get_data(self, adataset: AbstractDataset) -> Tuple[np.ndarray, np.ndarray]:
        if _split_uses_training(adataset):
            return (plain_table(exact_offset_features(adataset, adataset.features_training, DatasetSegment.TRAINING)),
                    plain_values(adataset.target_training))
        return (plain_table(exact_offset_features(adataset, adataset.features_validation, DatasetSegment.VALIDATION)),
                plain_values(adataset.target_validation))

    def coded(self, compared: np.ndarray, bias_params, unsigned: bool = False) -> np.ndarray:
        return coded_target(compared, bias_params, unsigned)

    def compared_name(self, dataset) -> str:
        return dataset.target_name

    def is_target_binary(self, dataset: AbstractDataset) -> bool:
        if not dataset.target_categorical:
            return dataset.target_categorical
        return _distinct_count(dataset.target) == 2


class DemographicCustomMetricLeakageStep(AbstractCustomMetricLeakageStep):
    """Step to assess if there is demographic data leakage by looking at whether the features
    used by the model are highly correlated to the demographic feature

    Output (dataframe & json):
        - metric value
        - issue
    """

    def get_step_name(self) -> str:
        return "DemographicLeakageStep"

    def get_step_tag(self) -> str:
        return "Identify Data Leakage - Demographic leakage"

    def verify_dataset(self, pipeline) -> bool:
        return isinstance(pipeline.store.dataset, BiasDataset)

    def get_issue_name(self) -> str:
        return "demographic_leakage"

    def get_data(self, adataset: AbstractDataset) -> Tuple[np.ndarray, np.ndarray]:
        if _split_uses_training(adataset):
            return (plain_table(exact_offset_features(adataset, adataset.features_training, DatasetSegment.TRAINING)),
                    plain_values(adataset.protected_training))
        return (plain_table(exact_offset_features(adataset, adataset.features_validation, DatasetSegment.VALIDATION)),
                plain_values(adataset.protected_validation))

    def coded(self, compared: np.ndarray, bias_params, unsigned: bool = False) -> np.ndarray:
        return coded_protected(compared, bias_params, unsigned)

    def compared_name(self, dataset) -> str:
        return dataset.protected_name

    def is_target_binary(self, dataset: AbstractDataset) -> bool:
        protected = dataset.protected_training if _split_uses_training(dataset) else dataset.protected_validation
        return _distinct_count(protected) == 2
