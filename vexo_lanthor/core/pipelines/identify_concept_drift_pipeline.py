"""Concept drift identification: how the target depends on each feature, compared feature class by feature class
between a base and a comparison dataset, tested against thresholds by `IdentifyConceptDriftPipeline`.
"""

from __future__ import annotations

from typing import Any, Callable, List, Optional, Tuple

from vexo_lanthor.core.datasets import AbstractDataset
from vexo_lanthor.core.datasets.utils import calculate_conditional_probs
from vexo_lanthor.core.measures.drift_measures import CONCEPT_DRIFT_MEASURES
from vexo_lanthor.core.pipelines import _drift_support as support
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.pipelines.step import Step
from vexo_lanthor.core.store import Store

__all__ = ["CalculateConceptDriftMetricsStep", "TestConceptDriftMeasureIssue", "IdentifyConceptDriftPipeline"]


class CalculateConceptDriftMetricsStep(Step):
    def __init__(
        self,
        datasets: Optional[Tuple[AbstractDataset, AbstractDataset]] = None,
        concept_drift_measures: Optional[List[Callable]] = None,
        threshold_on_significance: bool = False,
        number_of_bins: int = 10,
        **kwargs: Any,
    ):
        self.datasets = datasets
        self.concept_drift_measures = concept_drift_measures
        # Kept under its historical spelling; the calculation does not depend on it.
        self.threshold_on_siginificance = threshold_on_significance
        self.number_of_bins = number_of_bins
        self.kwargs = kwargs

    def execute(self, log, pipeline, **kwargs) -> None:
        base, comparison = self.datasets[0], self.datasets[1]
        support.ensure_whole_dataset_segment(pipeline.store, base)
        tables = calculate_conditional_probs(base, comparison, number_of_bins=self.number_of_bins)
        results = {}
        for feature, (base_table, comparison_table) in tables.items():
            measured = results[feature] = {}
            n_classes = base_table.shape[1]
            for measure in self.concept_drift_measures:
                name, running = measure(base_table[:, 0], comparison_table[:, 0])
                for column in range(1, n_classes):
                    value = measure(base_table[:, column], comparison_table[:, column]).value
                    # The new value is compared first: a NaN on either side passes on the newer value.
                    if not running > value:
                        running = value
                measured[name] = running
        pipeline.store.concept_drift_measure_values = results
        log.info("Calculated concept drift measures")


class TestConceptDriftMeasureIssue(Step):
    def __init__(
        self,
        threshold_interval: Tuple[float, float] = (0.5, 1.0),
        threshold_lookup: Optional[dict] = None,
        concept_drift_measures: Optional[List[Callable]] = None,
        ignore_upper_threshold: bool = False,
        ignore_lower_threshold: bool = False,
    ):
        self.threshold_interval = threshold_interval
        self.threshold_lookup = threshold_lookup if threshold_lookup else {}
        self.concept_drift_measures = concept_drift_measures
        self.ignore_upper_threshold = ignore_upper_threshold
        self.ignore_lower_threshold = ignore_lower_threshold

    def execute(self, log, pipeline, **kwargs) -> None:
        support.run_threshold_test(log, pipeline, support.CONCEPT_DRIFT, self.concept_drift_measures,
                                   self.threshold_interval, self.threshold_lookup, self.ignore_lower_threshold,
                                   self.ignore_upper_threshold, lambda: pipeline.store.concept_drift_measure_values)


class IdentifyConceptDriftPipeline(Pipeline):
    TYPE = "identify-concept-drift"

    def __init__(
        self,
        pipeline: Optional[Pipeline] = None,
        datasets: Optional[Tuple[AbstractDataset, AbstractDataset]] = None,
        concept_drift_measures: Optional[List[Callable]] = None,
        threshold_lower: float = 0.05,
        threshold_upper: float = 1.0,
        threshold_lookup: Optional[dict] = None,
        store: Optional[Store] = None,
        number_of_bins: int = 10,
        ignore_lower: bool = True,
        ignore_upper: bool = False,
        **kwargs: Any,
    ):
        if not datasets:
            raise ValueError("An IdentifyConceptDriftPipeline object needs a pair of Dataset objects  from which to "
                             "read data.")
        if ignore_upper and ignore_lower:
            raise ValueError("Both thresholds cannot be ignored.")
        # The registry itself: measures registered before the run are used too.
        self.concept_drift_measures = concept_drift_measures if concept_drift_measures else CONCEPT_DRIFT_MEASURES
        self.kwargs = kwargs
        self.number_of_bins = number_of_bins
        steps: list = []
        if not store:
            store = Store()
        self.datasets = datasets
        self.dataset1, self.dataset2 = datasets
        self.threshold_lookup = threshold_lookup
        self.threshold_interval = (threshold_lower, threshold_upper)
        self.ignore_lower = ignore_lower
        self.ignore_upper = ignore_upper
        store.set_default("concept_drift_measures", {})
        super().__init__(steps=steps, store=store, parent_pipeline=pipeline, **kwargs)

    def init_steps(self) -> None:
        if self.steps:
            return
        self.steps = [
            CalculateConceptDriftMetricsStep(datasets=self.datasets,
                                             concept_drift_measures=self.concept_drift_measures,
                                             number_of_bins=self.number_of_bins, **self.kwargs),
            TestConceptDriftMeasureIssue(threshold_interval=self.threshold_interval,
                                         threshold_lookup=self.threshold_lookup,
                                         ignore_lower_threshold=self.ignore_lower,
                                         ignore_upper_threshold=self.ignore_upper,
                                         concept_drift_measures=self.concept_drift_measures),
        ]
