"""The data-issue pipelines and their steps: a comparison dataset checked against a base dataset, or one dataset checked by itself.

Snapshots' data-issue scans build `IdentifyDataIssuesPipeline` when they hold two datasets and
`IdentifySoloDatasetIssuesPipeline` when they hold one.
"""

from __future__ import annotations

import logging
from typing import Any, Callable, Iterable, List, Optional, Sequence, Tuple

import numpy as np

from vexo_lanthor.core.datasets.abstract_dataset import AbstractDataset
from vexo_lanthor.core.issues import DataIssue, Issue, IssueAggregate
from vexo_lanthor.core.pipelines.data_issues_pipeline.core import get_abstractdataset_issues
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.pipelines.step import Step
from vexo_lanthor.core.pipelines.whole_dataset_segment import ALL_SEGMENT, add_whole_dataset_segment
from vexo_lanthor.core.store import Store

# Data-issue name -> the aggregate (and issue) name it is filed under, in aggregate order.
aggregate_map = {
    "Identical values": "identical_feature_values",
    "Missing feature": "missing_feature",
    "Unrecognized feature": "unrecognized_feature",
    "Missing Value": "missing_category",
    "Unrecognized Value": "unrecognized_category",
    "Min value below base": "feature_value_below_minimum",
    "Max value above base": "feature_value_above_maximum",
}

# The data issues whose Issue carries the base feature's range as threshold.
thresholdable_aggregates = ("Max value above base", "Min value below base")


def _threshold_nan() -> Tuple[float, float]:
    return (np.nan, np.nan)


class TestDataIssuesStep(Step):
    """Compares a comparison dataset with an exemplar dataset and files the differences as issues."""

    # Not a test case, whatever its name says.
    __test__ = False

    def __init__(
        self,
        exemplar_dataset: Optional[AbstractDataset] = None,
        comparison_dataset: Optional[AbstractDataset] = None,
        search_for_missing_features: bool = True,
        search_for_unknown_features: bool = True,
        identical_feature_filter: Optional[Sequence[str]] = None,
        missing_category_feature_filter: Optional[Sequence[str]] = None,
        unknown_category_feature_filter: Optional[Sequence[str]] = None,
        range_feature_filter: Optional[Sequence[str]] = None,
        **kwargs: Any,
    ):
        self.exemplar_dataset = exemplar_dataset
        self.comparison_dataset = comparison_dataset
        self.search_for_missing_features = search_for_missing_features
        self.search_for_unknown_features = search_for_unknown_features
        self.identical_feature_filter = identical_feature_filter
        self.missing_category_feature_filter = missing_category_feature_filter
        self.unknown_category_feature_filter = unknown_category_feature_filter
        self.range_feature_filter = range_feature_filter

    @staticmethod
    def get_dataset_issues(
        base_dataset: AbstractDataset,
        comparison_dataset: AbstractDataset,
        search_for_missing_features: bool = True,
        search_for_unknown_features: bool = True,
        identical_feature_filter: Optional[Sequence[str]] = None,
        missing_category_feature_filter: Optional[Sequence[str]] = None,
        unknown_category_feature_filter: Optional[Sequence[str]] = None,
        range_feature_filter: Optional[Sequence[str]] = None,
    ) -> List[DataIssue]:
        return get_abstractdataset_issues(
            base_dataset,
            comparison_dataset,
            search_for_missing_features=search_for_missing_features,
            search_for_unknown_features=search_for_unknown_features,
            identical_feature_filter=identical_feature_filter,
            missing_category_feature_filter=missing_category_feature_filter,
            unknown_category_feature_filter=unknown_category_feature_filter,
            range_feature_filter=range_feature_filter,
        )

    def execute(self, log: logging.Logger, pipeline: Pipeline, **kwargs: Any) -> None:
        base_feature_count = self.exemplar_dataset.number_of_features + 1
        comparison_feature_count = self.comparison_dataset.number_of_features + 1
        data_issues = self.get_dataset_issues(
            self.exemplar_dataset,
            self.comparison_dataset,
            search_for_missing_features=self.search_for_missing_features,
            search_for_unknown_features=self.search_for_unknown_features,
            identical_feature_filter=self.identical_feature_filter,
            missing_category_feature_filter=self.missing_category_feature_filter,
            unknown_category_feature_filter=self.unknown_category_feature_filter,
            range_feature_filter=self.range_feature_filter,
        )
        add_whole_dataset_segment(pipeline, self.exemplar_dataset.number_of_samples)

        threshold_feature = self._base_ranges()
        data_issue_aggregate = {
            name: IssueAggregate(name=name, threshold=_threshold_nan()) for name in aggregate_map.values()
        }
        for data_issue in data_issues:
            if data_issue.name in thresholdable_aggregates:
                threshold = threshold_feature[data_issue.feature]
            else:
                threshold = _threshold_nan()
            aggregate_name = aggregate_map[data_issue.name]
            issue = Issue(
                name=aggregate_name,
                feature=data_issue.feature,
                segment=data_issue.segment,
                value=data_issue.value,
                threshold=threshold,
            )
            data_issue_aggregate[aggregate_name].add_issue_found(issue)
            pipeline.add_issue(issue)
            pipeline.add_dataissue(data_issue)

        # The counts of checks behind each kind: one per name the comparison walked through.
        data_issue_aggregate["identical_feature_values"].total_issues_tested = base_feature_count
        data_issue_aggregate["missing_feature"].total_issues_tested = base_feature_count
        data_issue_aggregate["unrecognized_feature"].total_issues_tested = comparison_feature_count
        missing_category = data_issue_aggregate["missing_category"]
        missing_category.total_issues_tested = base_feature_count
        missing_category.issues_found = len(missing_category.features)
        unrecognized_category = data_issue_aggregate["unrecognized_category"]
        unrecognized_category.total_issues_tested = comparison_feature_count
        unrecognized_category.issues_found = len(unrecognized_category.features)
        data_issue_aggregate["feature_value_above_maximum"].total_issues_tested = base_feature_count
        data_issue_aggregate["feature_value_below_minimum"].total_issues_tested = base_feature_count
        for aggregate in data_issue_aggregate.values():
            pipeline.add_aggregate_issue(aggregate)

    def _base_ranges(self) -> dict:
        """Feature name -> (minimum, maximum) in the exemplar, for its continuous features and continuous target."""
        exemplar = self.exemplar_dataset
        continuous = exemplar.continuous_features
        names = [name for name in exemplar.feature_names if name in continuous]
        if not exemplar.target_categorical:
            names.append(exemplar.target_name)
        return {name: (exemplar.feature_min(name), exemplar.feature_max(name)) for name in names}


def _dedup(items: Iterable[Any]) -> List[Any]:
    # An ordered set: repeats collapse, the first appearance fixes the order.
    return list(dict.fromkeys(items))


def _check_rows(
    pipeline: Pipeline,
    aggregate: IssueAggregate,
    rows: Iterable[Tuple[Any, Any]],
    make_issue: Callable[[Any], Issue],
) -> None:
    for _, row in rows:
        issue = make_issue(row)
        pipeline.add_issue(issue)
        aggregate.add_issue_found(issue)


class TestMissingIDIssues(Step):
    """Finds the records whose value in an id feature is missing."""

    __test__ = False

    def __init__(
        self,
        adataset: AbstractDataset,
        filter_ids: Optional[List[str]] = None,
        primary_ids: Optional[List[str]] = None,
        **kwargs: Any,
    ):
        self.adataset = adataset
        self.primary_ids = primary_ids
        excluded = primary_ids if primary_ids is not None else []
        if filter_ids is not None:
            self.filter_ids = [
                name for name in adataset.id_feature_names if name in filter_ids and name not in excluded
            ]
        else:
            self.filter_ids = list(adataset.id_feature_names)

    def execute(self, log: logging.Logger, pipeline: Pipeline, **kwargs: Any) -> None:
        threshold_nan = _threshold_nan()
        aggregate = IssueAggregate(name="missing_id", threshold=threshold_nan)
        pipeline.add_aggregate_issue(aggregate)
        if not self.filter_ids:
            return
        add_whole_dataset_segment(pipeline, self.adataset.number_of_samples)
        aggregate.total_issues_tested = 0
        for id_feature in self.filter_ids:
            rows = self.adataset.check_missing_ids(id_feature=id_feature, primary_ids=self.primary_ids)
            _check_rows(
                pipeline,
                aggregate,
                rows,
                lambda row: Issue(
                    name="missing_id",
                    feature=id_feature,
                    segment=ALL_SEGMENT,
                    value=None,
                    threshold=threshold_nan,
                    record=row["missing_record_id"],
                ),
            )
        # Every record is one test per checked id feature.
        aggregate.total_issues_tested = len(self.filter_ids) * self.adataset.number_of_samples


class TestDataOrderingIssues(Step):
    """Finds the records whose value in a pair's first column is greater than in its second."""

    __test__ = False

    def __init__(self, adataset: AbstractDataset, orderings: Optional[List[Tuple[str, str]]], **kwargs: Any):
        self.adataset = adataset
        # Pairs of (lower, higher) column, each once, in the order first given.
        self.orderings = [] if orderings is None else _dedup((pair[0], pair[1]) for pair in orderings)

    def execute(self, log: logging.Logger, pipeline: Pipeline, **kwargs: Any) -> None:
        threshold_nan = _threshold_nan()
        aggregate = IssueAggregate(name="order_violation", threshold=threshold_nan)
        pipeline.add_aggregate_issue(aggregate)
        if not self.orderings:
            return
        add_whole_dataset_segment(pipeline, self.adataset.number_of_samples)
        for lower, higher in self.orderings:
            feature_names = self.adataset.all_feature_names
            if lower not in feature_names or higher not in feature_names:
                continue
            rows = self.adataset.check_column_ordering_violations(lt_feature=lower, gt_feature=higher)
            _check_rows(
                pipeline,
                aggregate,
                rows,
                lambda row: Issue(
                    name="order_violation",
                    feature=lower,
                    segment=ALL_SEGMENT,
                    value=row[lower],
                    threshold=threshold_nan,
                    record=row["order_violation_id"],
                ),
            )
            aggregate.total_issues_tested = self.adataset.number_of_samples


class TestDataDuplicationIssues(Step):
    """Finds the records that repeat another record's values over a subset of the features."""

    __test__ = False

    def __init__(
        self,
        dataset: AbstractDataset,
        duplicate_features_subset: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        **kwargs: Any,
    ):
        self.dataset = dataset
        self.id_features = list(id_features) if id_features is not None else list(dataset.id_feature_names)
        # An ordered set of feature names, in the order first given (stored order by default).
        if duplicate_features_subset is not None:
            self.duplicate_features_subset = _dedup(duplicate_features_subset)
        else:
            ids = set(self.id_features)
            self.duplicate_features_subset = _dedup(n for n in dataset.all_feature_names if n not in ids)

    def execute(self, log: logging.Logger, pipeline: Pipeline, **kwargs: Any) -> None:
        threshold_nan = _threshold_nan()
        aggregate = IssueAggregate(name="duplicate_record", threshold=threshold_nan)
        pipeline.add_aggregate_issue(aggregate)
        if not self.duplicate_features_subset:
            return
        add_whole_dataset_segment(pipeline, self.dataset.number_of_samples)
        subset = self.duplicate_features_subset
        rows = self.dataset.check_duplicate_row_violations(duplicate_features_subset=subset, ids=self.id_features)
        _check_rows(
            pipeline,
            aggregate,
            rows,
            lambda row: Issue(
                name="duplicate_record",
                feature=None,
                segment=ALL_SEGMENT,
                value=tuple(row[subset]),
                threshold=threshold_nan,
                record=row["duplicate_record_id"],
            ),
        )
        aggregate.total_issues_tested = self.dataset.number_of_samples


class IdentifyDataIssuesPipeline(Pipeline):
    """Compares a comparison dataset with a base dataset and records the data issues between them."""

    TYPE = "data"

    def __init__(
        self,
        pipeline: Optional[Pipeline] = None,
        datasets: Optional[Sequence[AbstractDataset]] = None,
        store: Optional[Store] = None,
        filter_ids: Optional[List[str]] = None,
        search_for_missing_features: bool = True,
        search_for_unknown_features: bool = True,
        identical_feature_filter: Optional[Sequence[str]] = None,
        missing_category_feature_filter: Optional[Sequence[str]] = None,
        unknown_category_feature_filter: Optional[Sequence[str]] = None,
        range_feature_filter: Optional[Sequence[str]] = None,
        **kwargs: Any,
    ):
        if not datasets:
            raise ValueError(
                "An IdentifyDataIssuesPipeline object needs a pair of Dataset objects from which to read data."
            )
        exemplar_dataset, comparison_dataset = datasets
        self.exemplar_dataset = exemplar_dataset
        self.comparison_dataset = comparison_dataset
        self.filter_ids = filter_ids
        self.search_for_missing_features = search_for_missing_features
        self.search_for_unknown_features = search_for_unknown_features
        self.identical_feature_filter = identical_feature_filter
        self.missing_category_feature_filter = missing_category_feature_filter
        self.unknown_category_feature_filter = unknown_category_feature_filter
        self.range_feature_filter = range_feature_filter
        store = store if store else Store()
        super().__init__(steps=[], store=store, parent_pipeline=pipeline, **kwargs)

    def init_steps(self) -> None:
        if self.steps:
            return
        self.steps = [
            TestDataIssuesStep(
                exemplar_dataset=self.exemplar_dataset,
                comparison_dataset=self.comparison_dataset,
                search_for_missing_features=self.search_for_missing_features,
                search_for_unknown_features=self.search_for_unknown_features,
                identical_feature_filter=self.identical_feature_filter,
                missing_category_feature_filter=self.missing_category_feature_filter,
                unknown_category_feature_filter=self.unknown_category_feature_filter,
                range_feature_filter=self.range_feature_filter,
            )
        ]


class IdentifySoloDatasetIssuesPipeline(Pipeline):
    """Checks one dataset by itself: ordering violations, missing ids and duplicate records."""

    TYPE = "data"

    def __init__(
        self,
        adataset: AbstractDataset,
        pipeline: Optional[Pipeline] = None,
        store: Optional[Store] = None,
        filter_ids: Optional[List[str]] = None,
        orderings: Optional[List[Tuple[str, str]]] = None,
        duplicate_features_subset: Optional[List[str]] = None,
        primary_ids: Optional[List[str]] = None,
        **kwargs: Any,
    ):
        self.dataset = adataset
        self.filter_ids = filter_ids
        self.orderings = orderings
        self.duplicate_features_subset = duplicate_features_subset
        self.primary_ids = primary_ids
        store = store if store else Store()
        super().__init__(steps=[], store=store, parent_pipeline=pipeline, **kwargs)

    def init_steps(self) -> None:
        if self.steps:
            return
        self.steps = [
            TestDataOrderingIssues(adataset=self.dataset, orderings=self.orderings),
            TestMissingIDIssues(adataset=self.dataset, filter_ids=self.filter_ids, primary_ids=self.primary_ids),
            TestDataDuplicationIssues(
                dataset=self.dataset, duplicate_features_subset=self.duplicate_features_subset
            ),
        ]
