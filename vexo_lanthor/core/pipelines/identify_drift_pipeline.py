"""Feature and target drift identification: the measure steps, the threshold test steps and the two pipelines
that compare a base dataset with a comparison dataset.
"""

from typing import Callable, Dict, List, Tuple

import numpy as np  # noqa: F401

from vexo_lanthor.core.datasets import AbstractDataset
from vexo_lanthor.core.datasets.utils import (
    drift_samples,
    numeric_breakpoints,
    shared_halves,
    shared_target_categorical,
)
from vexo_lanthor.core.issues import IssueAggregate, IssueBuilder, SegmentBuilder  # noqa: F401
from vexo_lanthor.core.measures.drift_measures import DRIFT_MEASURES as REGISTERED_DRIFT_MEASURES
from vexo_lanthor.core.measures.drift_measures import DriftMeasure, measure_drift
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.pipelines.step import Step
from vexo_lanthor.core.store import Store
from vexo_lanthor.core.pipelines import _drift_support as support


class TestDriftMeasureIssue(Step):
    def __init__(
        self,
        threshold_interval: Tuple[float, float] = (0.5, 1.0),
        threshold_lookup: dict = None,
        ignore_upper_threshold: bool = False,
        ignore_lower_threshold: bool = False,
        drift_measures: List[Callable[[List[float], List[float]], Dict[str, float]]] = None,
    ):
        self.threshold_interval = threshold_interval
        self.drift_measures = drift_measures
        self.threshold_lookup = threshold_lookup if threshold_lookup else {}
        self.ignore_upper_threshold = ignore_upper_threshold
        self.ignore_lower_threshold = ignore_lower_threshold

    def execute(self, log, pipeline, **kwargs):
        support.run_threshold_test(log, pipeline, support.FEATURE_DRIFT, self.drift_measures,
                                   self.threshold_interval, self.threshold_lookup, self.ignore_lower_threshold,
                                   self.ignore_upper_threshold, lambda: pipeline.store.drift_measures)


class TestTargetDriftMeasureIssue(Step):
    def __init__(
        self,
        threshold_interval: Tuple[float, float] = (0.5, 1.0),
        threshold_lookup: dict = None,
        ignore_upper_threshold: bool = False,
        ignore_lower_threshold: bool = False,
        drift_measures: List[Callable[[List[float], List[float]], Dict[str, float]]] = None,
    ):
        self.threshold_interval = threshold_interval
        self.drift_measures = drift_measures
        self.threshold_lookup = threshold_lookup if threshold_lookup else {}
        self.ignore_upper_threshold = ignore_upper_threshold
        self.ignore_lower_threshold = ignore_lower_threshold

    def execute(self, log, pipeline, **kwargs):
        # The target values have no feature level: one outer entry, named only in warnings.
        support.run_threshold_test(log, pipeline, support.TARGET_DRIFT, self.drift_measures,
                                   self.threshold_interval, self.threshold_lookup, self.ignore_lower_threshold,
                                   self.ignore_upper_threshold,
                                   lambda: {"target": pipeline.store.target_drift_measure_values})


class CalculateDriftMetricsStep(Step):
    """Step for calculating drift metrics"""

    def __init__(
        self,
        datasets: Tuple[AbstractDataset, AbstractDataset] = None,
        drift_measures: List[Callable[[List[float], List[float]], DriftMeasure]] = None,
        features: List[str] = None,
        **kwargs,
    ):
        self.kwargs = kwargs
        self.datasets = datasets
        self.drift_measures = drift_measures
        comparison_names = set(datasets[1].feature_names)
        # In the base dataset's order, so results and logs are reproducible.
        common = [name for name in datasets[0].feature_names if name in comparison_names]
        if features is not None:
            wanted = set(features)
            common = [name for name in common if name in wanted]
        if not common:
            if features is None:
                raise ValueError("Cannot run feature drift as the datasets  have no features in common.")
            raise ValueError("Cannot run feature drift as the datasets  have no features in common present in  "
                             "specified feature list.")
        self.features = common

    def execute(self, log, pipeline):
        base, comparison = self.datasets
        support.ensure_whole_dataset_segment(pipeline.store, base)
        categorical = set(base.categorical_features)
        results = {}
        for name in self.features:
            measured = results[name] = {}
            base_values, comparison_values, is_categorical = shared_halves(
                name, base.feature(name), comparison.feature(name), name in categorical)
            base_values, comparison_values, breakpoints = drift_samples(
                base, comparison, name, base_values, comparison_values, is_categorical,
                # Instants and spans are spread over their nanoseconds, as the snapshot's drift scan spreads them.
                lambda: numeric_breakpoints(base, comparison, name))
            if not is_categorical:
                log.debug(f"Calculated breakpoints for {name} - {breakpoints}")
            for measure_name, record in measure_drift(self.drift_measures, name, base_values, comparison_values,
                                                      is_categorical=is_categorical, breakpoints=breakpoints,
                                                      **self.kwargs).items():
                measured[measure_name] = record.value
        pipeline.store.drift_measures = results
        log.info(f"Calculated drift measures. {results}")


class CalculateTargetDriftMetricsStep(Step):
    """Step for calculating target drift metrics"""

    def __init__(
        self,
        datasets: Tuple[AbstractDataset, AbstractDataset] = None,
        drift_measures: List[Callable[[List[float], List[float]], Dict[str, float]]] = None,
        **kwargs,
    ):
        self.datasets = datasets
        self.drift_measures = drift_measures
        self.kwargs = kwargs

    def execute(self, log, pipeline):
        base, comparison = self.datasets
        support.ensure_whole_dataset_segment(pipeline.store, base)
        target_name = base.target_name
        base_target, comparison_target, is_categorical = shared_halves(
            target_name, base.target, comparison.target, shared_target_categorical(base, comparison))
        breakpoints = None
        if not is_categorical and self.drift_measures:
            # The same edges serve every measure.
            breakpoints = numeric_breakpoints(base, comparison, target_name)
            log.debug(f"Calculated breakpoints for {target_name} - {breakpoints}")
        measured = measure_drift(self.drift_measures, target_name, base_target, comparison_target,
                                 is_categorical=is_categorical, breakpoints=breakpoints, **self.kwargs)
        results = {name: record.value for name, record in measured.items()}
        pipeline.store.target_drift_measure_values = results
        log.info("Calculated target drift measures.")


class IdentifyFeatureDriftPipeline(Pipeline):
    """The Feature Drift Pipeline"""

    TYPE = "identify-feature-drift"

    def __init__(
        self,
        pipeline: Pipeline = None,
        datasets: Tuple[AbstractDataset, AbstractDataset] = None,
        drift_measures: List[Callable] = None,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        threshold_lookup: dict = None,
        ignore_upper=False,
        ignore_lower=False,
        features: List[str] = None,
        store: Store = None,
        number_of_bins: int = 10,
        **kwargs,
    ):
        if not datasets:
            raise ValueError("An IdentifyFeatureDriftPipeline object needs a pair of Dataset objects from which to "
                             "read data.")
        if ignore_upper and ignore_lower:
            raise ValueError("Both thresholds cannot be ignored.")
        self.ignore_lower = ignore_lower
        self.ignore_upper = ignore_upper
        # The registry itself: measures registered later are measured too.
        self.drift_measures = drift_measures if drift_measures else REGISTERED_DRIFT_MEASURES
        self.kwargs = kwargs
        self.number_of_bins = number_of_bins
        steps = []
        if not store:
            store = Store()
        self.datasets = datasets
        self.dataset1, self.dataset2 = datasets
        self.threshold_lookup = threshold_lookup
        self.threshold_interval = (threshold_lower, threshold_upper)
        self.features = features if features is not None else list(self.dataset1.feature_names)
        store.set_default("drift_measures", {})
        super().__init__(steps=steps, store=store, parent_pipeline=pipeline, **kwargs)

    def init_steps(self):
        if self.steps:
            return
        self.steps = [
            CalculateDriftMetricsStep(datasets=self.datasets, drift_measures=self.drift_measures,
                                      features=self.features, number_of_bins=self.number_of_bins),
            TestDriftMeasureIssue(threshold_interval=self.threshold_interval,
                                  ignore_lower_threshold=self.ignore_lower,
                                  ignore_upper_threshold=self.ignore_upper,
                                  threshold_lookup=self.threshold_lookup, drift_measures=self.drift_measures),
        ]


class IdentifyTargetDriftPipeline(Pipeline):
    """The Target Drift Pipeline"""

    TYPE = "identify-target-drift"

    def __init__(
        self,
        pipeline: Pipeline = None,
        datasets: Tuple[AbstractDataset, AbstractDataset] = None,
        drift_measures: List[Callable] = None,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        threshold_lookup: dict = None,
        ignore_upper=False,
        ignore_lower=False,
        store: Store = None,
        **kwargs,
    ):
        if not datasets:
            raise ValueError("An IdentifyTargetDriftPipeline object needs a pair of Dataset objects  from which to "
                             "read data.")
        if ignore_upper and ignore_lower:
            raise ValueError("Both thresholds cannot be ignored.")
        self.ignore_lower = ignore_lower
        self.ignore_upper = ignore_upper
        self.drift_measures = drift_measures if drift_measures else REGISTERED_DRIFT_MEASURES
        self.kwargs = kwargs
        steps = []
        if not store:
            store = Store()
        self.datasets = datasets
        self.dataset1, self.dataset2 = datasets
        self.threshold_lookup = threshold_lookup
        self.threshold_interval = (threshold_lower, threshold_upper)
        store.set_default("drift_measures", {})
        # The extra keywords serve both the pipeline (a name, say) and the measure calls (number_of_bins).
        super().__init__(steps=steps, store=store, parent_pipeline=pipeline, **kwargs)

    def init_steps(self):
        if self.steps:
            return
        self.steps = [
            CalculateTargetDriftMetricsStep(datasets=self.datasets, drift_measures=self.drift_measures,
                                            **self.kwargs),
            TestTargetDriftMeasureIssue(threshold_interval=self.threshold_interval,
                                        threshold_lookup=self.threshold_lookup,
                                        ignore_lower_threshold=self.ignore_lower,
                                        ignore_upper_threshold=self.ignore_upper,
                                        drift_measures=self.drift_measures),
        ]
