"""The accuracy and bias metric scan pipelines: fit the model where needed, compute the
metrics of one registry on the validation split and turn values outside their interval into issues.
"""

from __future__ import annotations

from typing import Callable, Dict, List, Optional, Tuple, Union

from vexo_lanthor._ordering import plain
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets.abstract_dataset import AbstractDataset
from vexo_lanthor.core.datasets.bias_dataset import BiasDataset
from vexo_lanthor.core.metrics.accuracy import ACCURACY_METRICS_REGISTRY
from vexo_lanthor.core.metrics.bias import BIAS_METRICS_REGISTRY
from vexo_lanthor.core.metrics.metrics import metric_diff
from vexo_lanthor.core.models import BaseModel, Model
from vexo_lanthor.core.pipelines._metric_scan_support import (
    BOTH_IGNORED,
    construct_scan_pipeline,
    missing_dataset_error,
    predict_rows,
    scan_pipeline_steps,
)
from vexo_lanthor.core.pipelines._metric_threshold_step import (
    MetricThresholdTestStep,
    selected_metrics,
    store_metric_values,
)
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.pipelines.step import Step
from vexo_lanthor.core.threshold_intervals import BIAS_GAP_INTERVAL, BIAS_GAP_SIDES_IGNORED

__all__ = [
    "AccuracyMetricsScanPipeline",
    "BiasMetricsScanPipeline",
    "CalculateAccuracyMetrics",
    "CalculateBiasMetrics",
    "TestMetricIssue",
]


class TestMetricIssue(MetricThresholdTestStep):
    def __init__(self, threshold_interval: Tuple[float, float],
                 threshold_lookup: Optional[Dict[str, Tuple[float, float]]] = None,
                 metrics_list: Optional[List[Callable]] = None, ignore_lower_threshold: bool = False,
                 ignore_upper_threshold: bool = False):
        self.threshold_interval = threshold_interval
        self.metrics_list = metrics_list
        self.threshold_lookup = threshold_lookup if threshold_lookup else {}
        self.ignore_lower_threshold = ignore_lower_threshold
        self.ignore_upper_threshold = ignore_upper_threshold


class CalculateAccuracyMetrics(Step):
    def __init__(self, metric_filter: Optional[List[str]] = None, x=None, pred=None, label=None,
                 exclude_features: Optional[List[str]] = None, bias_params: BiasParams = None):
        self.x = x
        self.pred = pred
        self.label = label
        self.bias_params = bias_params
        self.metric_filter = metric_filter
        self.exclude_features = [] if exclude_features is None else exclude_features
        if x is None:
            raise ValueError("Input feature(s) need to be specified in order to calculate accuracy metrics.")
        if label is None:
            raise ValueError("Output labels/values need to be specified in order to  calculate accuracy metrics.")

    def execute(self, log, pipeline, **kwargs) -> None:
        if self.pred is None:
            predict_rows(self, pipeline)
        self.metrics = selected_metrics(ACCURACY_METRICS_REGISTRY, self.metric_filter)
        values = {}
        for metric in self.metrics:
            name = metric.__name__
            values[name] = plain(metric(
                data=self.x, pred=self.pred, label=self.label,
                positive_outcome_label=self.bias_params.positive_outcome_label,
                negative_outcome_label=self.bias_params.negative_outcome_label,
                protected=None, privileged=None, unprivileged=None).value)
        store_metric_values(log, pipeline, values, "Computed accuracy metrics for the dataset ")


class CalculateBiasMetrics(Step):
    def __init__(self, metric_filter: List[str] = None, x=None, pred=None, label=None, protected=None,
                 exclude_features: Optional[List[str]] = None, bias_params: Optional[BiasParams] = None):
        self.x = x
        self.pred = pred
        self.label = label
        self.protected = protected
        self.bias_params = bias_params
        self.metric_filter = metric_filter
        self.exclude_features = [] if exclude_features is None else exclude_features
        if x is None:
            raise ValueError("Input feature(s) need to be specified in order to calculate bias metrics.")
        if label is None:
            raise ValueError("Output labels/values need to be specified in order to calculate bias metrics.")

    def execute(self, log, pipeline, **kwargs) -> None:
        if self.pred is None:
            predict_rows(self, pipeline)
        self.metrics = selected_metrics(BIAS_METRICS_REGISTRY, self.metric_filter)
        values = {}
        for metric in self.metrics:
            name = metric.__name__
            # The plain privileged-minus-unprivileged gap, also where the unprivileged value is 0.
            gap = metric_diff(metric=metric, data=self.x, pred=self.pred, label=self.label,
                              positive_outcome_label=self.bias_params.positive_outcome_label,
                              negative_outcome_label=self.bias_params.negative_outcome_label,
                              privileged=self.bias_params.privileged, unprivileged=self.bias_params.unprivileged,
                              protected=self.protected)[name]
            values[name] = plain(abs(gap))
        store_metric_values(log, pipeline, values, "Computed bias metrics for the dataset ")


class AccuracyMetricsScanPipeline(Pipeline):
    """The Data Pipeline"""

    TYPE = "accuracy-metrics-issue"

    def __init__(self, dataset: AbstractDataset = None, model: Optional[Union[BaseModel, Model]] = None,
                 refit: bool = False, bias_params: BiasParams = None, threshold_lower: float = 0.5,
                 threshold_upper: float = 1.0, ignore_lower_threshold: bool = True,
                 ignore_upper_threshold: bool = False, metric_filter: Optional[List[str]] = None,
                 threshold_lookup: Optional[Dict[str, Tuple[float, float]]] = None, **kwargs):
        if ignore_lower_threshold and ignore_upper_threshold:
            raise ValueError(BOTH_IGNORED)
        if not dataset:
            raise missing_dataset_error(self)
        construct_scan_pipeline(
            self, Pipeline.__init__, tag="scan accuracy metrics pipeline",
            protected_warning=(
                "Vexo removed the column encoding the protected attribute values from the dataset. The models are "
                "fitted and metrics are computed on a dataset without the protected attribute column. The protected "
                "attribute values can be found in the protected_train or protected_valid fields of each dataset"),
            dataset=dataset, model=model, refit=refit, bias_params=bias_params, threshold_lower=threshold_lower,
            threshold_upper=threshold_upper, ignore_lower_threshold=ignore_lower_threshold,
            ignore_upper_threshold=ignore_upper_threshold, metric_filter=metric_filter,
            threshold_lookup=threshold_lookup, **kwargs)

    def init_steps(self) -> None:
        if self.steps:
            return
        self.steps = scan_pipeline_steps(self, CalculateAccuracyMetrics, TestMetricIssue,
                                         ACCURACY_METRICS_REGISTRY, with_protected=False)

    def get_model_architecture(self):
        """Return the model's architecture (None without a model)."""
        return None if self.model is None else self.model.model_architecture

    def get_model_fit(self):
        """Return the model's fit (None without a model, or while it is unfitted)."""
        return None if self.model is None else self.model.model_fitted

    def get_model(self) -> Model:
        """Get the model from the pipeline"""
        return self.model

    def get_issues_summary(self):
        return self.store.issues_summary


class BiasMetricsScanPipeline(Pipeline):
    """The Data Pipeline"""

    TYPE = "bias-metrics-issue"

    def __init__(self, dataset: BiasDataset = None, model: Model = None, refit: bool = False,
                 bias_params: BiasParams = None, threshold_lower: float = BIAS_GAP_INTERVAL[0],
                 threshold_upper: float = BIAS_GAP_INTERVAL[1],
                 ignore_lower_threshold: bool = BIAS_GAP_SIDES_IGNORED[0],
                 ignore_upper_threshold: bool = BIAS_GAP_SIDES_IGNORED[1],
                 metric_filter: List[str] = None, threshold_lookup: Dict[str, Tuple[float, float]] = None,
                 **kwargs):
        # Unlike the accuracy pipeline, a missing dataset is reported before the thresholds.
        if not dataset:
            raise missing_dataset_error(self)
        if ignore_lower_threshold and ignore_upper_threshold:
            raise ValueError(BOTH_IGNORED)
        construct_scan_pipeline(
            self, Pipeline.__init__, tag="scan bias metrics pipeline",
            protected_warning=(
                "Vexo removed the column encoding the protected attribute values from the dataset. The models are "
                "fitted  and metrics are computed on a dataset without the protected attribute column. The "
                "protected attribute values can be found in the  protected_train or protected_valid fields of each "
                "dataset"),
            dataset=dataset, model=model, refit=refit, bias_params=bias_params, threshold_lower=threshold_lower,
            threshold_upper=threshold_upper, ignore_lower_threshold=ignore_lower_threshold,
            ignore_upper_threshold=ignore_upper_threshold, metric_filter=metric_filter,
            threshold_lookup=threshold_lookup, **kwargs)

    def init_steps(self) -> None:
        if self.steps:
            return
        self.steps = scan_pipeline_steps(self, CalculateBiasMetrics, TestMetricIssue, BIAS_METRICS_REGISTRY,
                                         with_protected=True)

    def get_model_architecture(self):
        """Return the model's architecture (None without a model)."""
        return None if self.model is None else self.model.model_architecture

    def get_model_fit(self):
        """Return the model's fit (None without a model, or while it is unfitted)."""
        return None if self.model is None else self.model.model_fitted

    def get_model(self) -> Model:
        """Get the model from the pipeline"""
        return self.model

    def get_issues_summary(self):
        return self.store.issues_summary
