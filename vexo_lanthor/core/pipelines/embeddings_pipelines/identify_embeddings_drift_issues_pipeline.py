"""The embeddings drift metric pipeline: every selected embeddings metric between a base
and a comparison set of embedding vectors, each value tested against its threshold interval.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Optional, Tuple, TypeVar

from vexo_lanthor._ordering import plain
from vexo_lanthor.core.datasets.abstract_embeddings_dataset import AbstractEmbeddingsDataset
from vexo_lanthor.core.issues import DEFAULT_ISSUE_LIMIT
from vexo_lanthor.core.metrics.encodings import ENCODING_METRICS_REGISTRY
from vexo_lanthor.core.metrics.encodings.metrics import DRIFT_SIDES, SIMILARITY_DEFAULT
from vexo_lanthor.core.pipelines._metric_threshold_step import (
    MetricThresholdTestStep,
    selected_metrics,
    store_metric_values,
)
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.pipelines.step import Step
from vexo_lanthor.core.store import Store

__all__ = ["CalculateEmbeddingsDriftMetrics", "EmbeddingsDriftScanPipeline", "TestMetricIssue"]

T = TypeVar("T")


class EmbeddingsDriftScanPipeline(Pipeline):
    TYPE = "embeddings-drift-metrics-issue"

    def __init__(self, *, dataset: AbstractEmbeddingsDataset, comparison_dataset: AbstractEmbeddingsDataset,
                 issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, ignore_lower_threshold: Optional[bool] = None,
                 ignore_upper_threshold: Optional[bool] = None, metric_filter: Optional[List[str]] = None,
                 **kwargs: Any):
        """A drift scan of ``comparison_dataset``'s embeddings against ``dataset``'s.

        With neither ignore flag given, each metric is tested on the side where it shows drift: a distance
        (``encoding_drift``) against its upper bound, a similarity (``hypercube_iou``) against its lower
        bound. Given one flag, the other side is tested for every metric; given both, they hold for every
        metric as they are.
        """
        if ignore_lower_threshold and ignore_upper_threshold:
            raise ValueError("Both the upper and lower threshold cannot be ignored.")
        store = Store()
        self.dataset = dataset
        self.comparison_dataset = comparison_dataset
        self.metric_filter = metric_filter
        self.ignore_lower_threshold = ignore_lower_threshold
        self.ignore_upper_threshold = ignore_upper_threshold
        self.kwargs = kwargs
        super().__init__(store=store, issue_storage_limit=issue_storage_limit, **kwargs)
        self.add_tag("Scan encodings drift pipeline.")

    def init_steps(self) -> None:
        if self.steps:
            return
        # Named here, before any step is built: an absent dataset has no embeddings to read.
        for name in ("dataset", "comparison_dataset"):
            if getattr(self, name) is None:
                raise ValueError(f"{type(self).__name__} needs an embeddings dataset as `{name}` to run, not None.")
        calculation = CalculateEmbeddingsDriftMetrics(
            base_embeddings=self.dataset.embedding_values,
            comparison_embeddings=self.comparison_dataset.embedding_values,
            index_feature=self.dataset.item_identifier, metric_filter=self.metric_filter, **self.kwargs)
        test = TestMetricIssue(metrics_list=ENCODING_METRICS_REGISTRY,
                               ignore_lower_threshold=self.ignore_lower_threshold,
                               ignore_upper_threshold=self.ignore_upper_threshold, **self.kwargs)
        self.steps = [calculation, test]

    def get_issues_summary(self):
        return self.store.issues_summary


class CalculateEmbeddingsDriftMetrics(Step):
    def __init__(self, base_embeddings: T, comparison_embeddings: T, index_feature: str,
                 metric_filter: Optional[List[str]] = None, **kwargs: Any):
        self.base_embeddings = base_embeddings
        self.comparison_embeddings = comparison_embeddings
        self.index_feature = index_feature
        self.metric_filter = metric_filter
        self.kwargs = kwargs

    def execute(self, log, pipeline, **kwargs) -> None:
        self.metrics = selected_metrics(ENCODING_METRICS_REGISTRY, self.metric_filter)
        values = {}
        for metric in self.metrics:
            name = metric.__name__
            values[name] = plain(metric(base_embedding=self.base_embeddings,
                                               comparison_embedding=self.comparison_embeddings,
                                               index_feature=self.index_feature, **self.kwargs).value)
        store_metric_values(log, pipeline, values, "Computed drift metrics for the encodings dataset ")


class TestMetricIssue(MetricThresholdTestStep):
    def __init__(self, threshold_interval: Optional[Tuple[float, float]] = None,
                 metric_thresholds: Optional[Dict[str, Tuple[float, float]]] = None,
                 metrics_list: Optional[List[Callable]] = None, ignore_lower_threshold: Optional[bool] = None,
                 ignore_upper_threshold: Optional[bool] = None, **kwargs: Any):
        """Pipeline step to determine if metric is an issue, and add to store.

        :param threshold_interval: the (lower, upper) interval of metrics without one of their own in
            ``metric_thresholds``; None: each metric's own default (`DRIFT_SIDES`, else (0.5, 1.0)).
        :param metric_thresholds: metric name to its own (lower, upper) interval.
        :param metrics_list: the metric functions that issues, aggregates and segment tags name.
        :param ignore_lower_threshold: values below the lower bound are never issues.
        :param ignore_upper_threshold: values above the upper bound are never issues.
            With neither flag given, each metric is tested on the side where it shows drift only;
            with one given, the other side is tested.
        """
        self.threshold_interval = threshold_interval
        self.metrics_list = [] if metrics_list is None else metrics_list
        self.threshold_lookup = metric_thresholds if metric_thresholds else {}
        self.ignore_lower_threshold = ignore_lower_threshold
        self.ignore_upper_threshold = ignore_upper_threshold

    def metric_interval(self, metric_name: str) -> tuple:
        if metric_name in self.threshold_lookup:
            return self.threshold_lookup[metric_name]
        if self.threshold_interval is not None:
            return self.threshold_interval
        return DRIFT_SIDES.get(metric_name, SIMILARITY_DEFAULT)[1]

    def ignored_sides(self, metric_name: str) -> tuple:
        ignore_lower, ignore_upper = self.ignore_lower_threshold, self.ignore_upper_threshold
        if ignore_lower is None and ignore_upper is None:
            side = DRIFT_SIDES.get(metric_name, SIMILARITY_DEFAULT)[0]
            return side != "lower", side != "upper"
        return bool(ignore_lower), bool(ignore_upper)
