"""The time-series issue pipeline: profile a series (and a comparison series) with every
registered time-series profile and report the sub-metric values outside their per-profile intervals.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np
import pandas as pd

from vexo_lanthor._ordering import plain
from vexo_lanthor.core.applicability import numbers_or_reason, warn_not_applicable
from vexo_lanthor.core.datasets.abstract_timeseries_dataset import AbstractTimeseriesDataset
from vexo_lanthor.core.issues import DEFAULT_ISSUE_LIMIT, IssueAggregate, IssueBuilder
from vexo_lanthor.core.metrics.timeseries import TIMESERIES_METRICS_REGISTRY
from vexo_lanthor.core.pipelines._metric_threshold_step import (
    ALL_SEGMENT,
    issues_summary_frame,
    report_segments,
    selected_metrics,
    store_metric_values,
    summary_row,
)
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.pipelines.step import Step
from vexo_lanthor.core.store import Store

__all__ = ["CalculateTimeseriesMetrics", "TestMetricIssue", "TimeseriesPipeline"]


class TimeseriesPipeline(Pipeline):
    TYPE = "timeseries-metrics-issue"

    def __init__(self, *, dataset: AbstractTimeseriesDataset, issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
                 metric_filter: Optional[List[str]] = None,
                 threshold_lookup: Optional[Dict[str, Dict[str, Tuple[Optional[float], Optional[float]]]]],
                 comparison_dataset: AbstractTimeseriesDataset = None, **kwargs: Any):
        """Pipeline for running the drift metrics on a timeseries dataset.

        :param dataset: the base series.
        :param issue_storage_limit: the most issues the pipeline keeps.
        :param metric_filter: names of the profiles to compute; None computes all of them.
        :param threshold_lookup: profile name to sub-metric name to (lower, upper); None or empty for the default
            table.
        :param comparison_dataset: the series compared with the base, or None.
        :param kwargs: the base pipeline's own arguments and the profiles' tuning keywords (period, nlags, ...).
        """
        store = Store()
        self.dataset = dataset
        self.comparison_dataset = comparison_dataset
        self.metric_filter = metric_filter
        self.threshold_lookup = threshold_lookup
        self.kwargs = kwargs
        super().__init__(store=store, issue_storage_limit=issue_storage_limit, **kwargs)
        self.add_tag("Timeseries pipeline.")

    def init_steps(self) -> None:
        if self.steps:
            return
        self.steps = [
            CalculateTimeseriesMetrics(dataset=self.dataset, comparison_dataset=self.comparison_dataset,
                                       metric_filter=self.metric_filter, **self.kwargs),
            TestMetricIssue(metrics_list=TIMESERIES_METRICS_REGISTRY, threshold_lookup=self.threshold_lookup,
                            **self.kwargs),
        ]

    def get_issues_summary(self):
        return self.store.issues_summary


class CalculateTimeseriesMetrics(Step):
    def __init__(self, dataset: AbstractTimeseriesDataset, comparison_dataset: AbstractTimeseriesDataset,
                 metric_filter: Optional[List[str]] = None, **kwargs: Any):
        self.dataset = dataset
        self.comparison_dataset = comparison_dataset
        self.metric_filter = metric_filter
        self.kwargs = kwargs

    def execute(self, log, pipeline, **kwargs) -> None:
        self.metrics = selected_metrics(TIMESERIES_METRICS_REGISTRY, self.metric_filter)
        comparison = self.comparison_dataset
        # Each series read as numbers once for every profile (see `series_as_numbers`).
        inputs = {"dataset": self.dataset.data, "predictions": self.dataset.predictions,
                  "comparison_dataset": comparison.data if comparison is not None else None,
                  "comparison_dataset_predictions": comparison.predictions if comparison is not None else None}
        if type(inputs["dataset"]).__module__.startswith("pyspark"):
            # The profiles decompose and test one series in memory and none has a Spark counterpart, so no
            # handler for Spark frames is registered: the series is refused by the pipeline's name.
            raise NotImplementedError(f"{type(pipeline).__name__} not implemented for DataBackend.SPARK backend: "
                                      "its time-series profiles decompose and test one series in memory and none "
                                      "has a Spark counterpart; collect the series to a pandas one first")
        read = {role: series_as_numbers(data, role) for role, data in inputs.items()}
        results: dict[str, Any] = {}
        for profile in self.metrics:
            refused = [(label, reason) for _, label, reason in read.values() if reason is not None]
            if read["dataset"][2] is not None:
                # The series itself holds no numbers: no profile of it can be computed.
                label, reason = read["dataset"][1], read["dataset"][2]
                warn_not_applicable("Timeseries profile", profile.__name__, label, reason)
                continue
            for label, reason in refused:
                # A prediction or comparison series of another kind is left out: the profile reports it empty.
                warn_not_applicable("Timeseries profile", profile.__name__, label, reason)
            arguments = dict({role: numbers for role, (numbers, _, _) in read.items()},
                             date_col=getattr(self.dataset, "time_identifier", None))
            # The profile's result dictionary goes to the store as it is.
            results[profile.__name__] = profile(**arguments, **self.kwargs).value
        store_metric_values(log, pipeline, results, "Computed timeseries metrics for the dataset ")


def series_as_numbers(data: Any, role: str) -> Tuple[Any, Any, Optional[str]]:
    """(the series as float64 numbers, its label, None), or (None, its label, why) when it holds no numbers.

    Every profile does arithmetic on the values: integers, booleans, decimals, nullable and Arrow-backed numbers
    are read as float64 with their missing cells as NaN, and an infinite value (which no decomposition or test
    statistic takes) as a missing one. Text, instants, dates and time spans are no numbers. A table's first
    column is its series (as the profiles read it); a series of another back end is handed on as it is.
    """
    if not isinstance(data, (pd.Series, pd.DataFrame)) or (isinstance(data, pd.DataFrame) and data.shape[1] == 0):
        return data, role, None
    column = data if isinstance(data, pd.Series) else data.iloc[:, 0]
    label = plain(column.name) if column.name is not None else role
    floats, reason = numbers_or_reason(column)
    if reason is not None:
        return None, label, reason
    floats[np.isinf(floats)] = np.nan
    read = pd.Series(floats, index=column.index, name=column.name)
    if isinstance(data, pd.Series):
        return read, label, None
    table = data.copy()
    table.isetitem(0, floats)
    return table, label, None


class TestMetricIssue(Step):
    def __init__(self, threshold_lookup: Optional[Dict[str, Dict[str, Tuple[float, float]]]] = None,
                 metrics_list: Optional[List[Callable]] = None, **kwargs: Any):
        """Pipeline step to determine if metric is an issue, and add to store.

        :param threshold_lookup: profile name to sub-metric name to (lower, upper), a None bound leaving its side
            untested; None or empty for the default table.
        :param metrics_list: the profile functions that issues and aggregates may name.
        """
        self.metrics_list = [] if metrics_list is None else metrics_list
        # A fresh default table per step: changing one step's table never changes another's.
        self.threshold_lookup = threshold_lookup if threshold_lookup else self.default_threshold_lookup()

    @staticmethod
    def default_threshold_lookup() -> Dict[str, Dict[str, Tuple[Optional[float], Optional[float]]]]:
        return {
            "regularity_stl_decomposition_profile": {"seasonality_ratio": (None, 0.1)},
            "regularity_acf_pacf_analysis_profile": {"num_of_acf_peaks": (None, 0), "num_of_pacf_peaks": (None, 0)},
            "regularity_stationarity_checks_profile": {"adf_pvalue": (0.05, None), "kpss_pvalue": (None, 0.05)},
            "anomalies_value_consistency_profile": {"num_of_outliers": (None, 0)},
            "anomalies_statistical_drift_profile": {"ks_pvalue": (0.05, None), "t_pvalue": (0.05, None)},
            "rca_residual_diagnostics_profile": {
                "shapiro_pvalue": (0.05, None),
                "ljungbox_pvalue": (0.05, None),
                "adf_pvalue": (None, 0.0499999),
                "wMAPE": (None, 20.0),
            },
            "rca_model_overfitting_check_profile": {"wMAPE_train": (20.0, None), "wMAPE_test": (None, 20.0)},
            "rca_seasonality_strength_check_profile": {"stvr": (None, 0.2)},
        }

    def execute(self, log, pipeline, **kwargs) -> None:
        issues: list[dict] = []
        issue_builder = IssueBuilder()
        profiles = {profile.__name__: profile for profile in self.metrics_list}
        report_segments(pipeline, profiles)
        # Keyed by sub-metric name alone: a later profile's aggregates of a shared name replace
        # the earlier profile's, in the earlier one's position.
        issue_aggregate: dict[str, IssueAggregate] = {}
        for profile_name, result in pipeline.store.metrics.items():
            for sub_metric, (lower, upper) in self.threshold_lookup.get(profile_name, {}).items():
                below_name, above_name = f"{sub_metric}_below_threshold", f"{sub_metric}_above_threshold"
                for name in (below_name, above_name):
                    issue_aggregate[name] = IssueAggregate(name=name, metric=profiles[profile_name],
                                                           threshold=(lower, upper))
                outcome = None
                issue_aggregate[below_name].add_issue_tested()
                issue_aggregate[above_name].add_issue_tested()
                # A sub-metric the profile could not compute (None, or no key) counts as tested, like NaN.
                if lower is not None and self._compared_value(result, sub_metric) < lower:
                    outcome = below_name
                if upper is not None and self._compared_value(result, sub_metric) > upper:
                    outcome = above_name
                if outcome is None:
                    continue
                issues.append(summary_row(outcome, sub_metric))
                issue = (issue_builder.reset().add_issue_name(outcome).add_metric(profiles[profile_name], result)
                         .add_segment(ALL_SEGMENT).add_threshold(issue_aggregate[outcome].threshold).build())
                pipeline.add_issue(issue)
                issue_aggregate[outcome].add_issue_found(issue)
        for aggregate in issue_aggregate.values():
            pipeline.add_aggregate_issue(aggregate)
        pipeline.store.issues_summary = issues_summary_frame(issues)

    @staticmethod
    def _compared_value(result: Any, sub_metric: str) -> Any:
        # NaN compares false with any bound, so the sub-metric is tested and never an issue.
        value = result.get(sub_metric)
        return float("nan") if value is None else value
