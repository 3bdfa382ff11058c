"""Concept drift root-cause search: the step that grows a concept-drift tree per feature, measure and side over a
base and a comparison table, and the pipeline that runs it for the snapshots' concept drift root-cause scan.
"""

from __future__ import annotations

import logging
from typing import Callable, Dict, List, Tuple

from vexo_lanthor._ordering import plain
from vexo_lanthor.core.algorithms import VexoConceptDriftDecisionTree
from vexo_lanthor.core.datasets import AbstractDataset
from vexo_lanthor.core.datasets.utils import shared_tables, shared_target_categorical
from vexo_lanthor.core.measures import DriftMeasure
from vexo_lanthor.core.pipelines import _rca_support as rca
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.pipelines.step import Step
from vexo_lanthor.core.store import Store

__all__ = ["RCAConceptDriftSegmentsStep", "IdentifyConceptDriftIssuesRCA"]


class RCAConceptDriftSegmentsStep(Step):
    def __init__(
        self,
        base_dataset: AbstractDataset,
        comparison_dataset: AbstractDataset,
        min_segment_size: int = None,
        max_tree_depth: int = 5,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        threshold_lookup: Dict[str, Tuple[float, float]] = None,
        ignore_upper: bool = False,
        ignore_lower: bool = False,
        encoders: Dict = None,
        drift_measures_list: List[Callable[[List[float], List[float]], DriftMeasure]] = None,
        features: List[str] = None,
        find_most_granular: bool = False,
        **kwargs,
    ):
        rca.check_datasets(self, base_dataset, comparison_dataset)
        rca.check_sides(ignore_upper, ignore_lower)
        self.base_dataset = base_dataset
        self.comparison_dataset = comparison_dataset
        self.threshold_interval = (threshold_lower, threshold_upper)
        self.group_threshold = min_segment_size
        self.max_tree_depth = max_tree_depth
        self.threshold_lookup = threshold_lookup
        self.ignore_lower = ignore_lower
        self.ignore_upper = ignore_upper
        self.encoders = encoders
        self.measures_list = drift_measures_list
        self.find_most_granular = find_most_granular
        self.kwargs = kwargs
        self.features = features if features is not None else base_dataset.feature_names
        _check_features(self.features, base_dataset)

    def execute(self, log: logging.Logger, pipeline: Pipeline) -> None:
        base, comparison = self.base_dataset, self.comparison_dataset
        pipeline.add_tag("RCAConceptDriftSegmentsStep - find measures below or below a threshold")
        target_name = base.target_name
        # One pair of tables for the whole run; the comparison target is named after the base one.
        # A column holding numbers in one dataset and text in the other is text in both tables; the target's
        # kind is read once for both.
        base_feature_data, comparison_feature_data, kinds = shared_tables(
            rca.feature_table(base, target_name), rca.feature_table(comparison, target_name),
            {"continuous": base.continuous_features, "categorical": base.categorical_features})
        continuous_features, categorical_features = kinds["continuous"], kinds["categorical"]
        target_categorical = shared_target_categorical(base, comparison) or \
            target_name in kinds["categorical"] and target_name not in base.categorical_features
        sides = rca.searched_sides(self.ignore_lower, self.ignore_upper)
        run = rca.RCARun(pipeline, datasets=[base, comparison])

        for feature in self.features:
            log.info(f"RCA concept drift scan for feature {feature}")
            for measure in self.measures_list:
                log.info("Measure = " + measure.__name__)
                interval = rca.interval_for(measure.__name__, self.threshold_lookup, self.threshold_interval)
                for side in sides:
                    rca_drift_config = {
                        "categorical": categorical_features,
                        "continuous": continuous_features,
                        "score_feature": feature,
                        "target_feature": target_name,
                        "threshold": interval[side.bound],
                        "min_samples": self.group_threshold,
                        "measure": measure,
                        "maximize": side.maximize,
                        "find_most_granular": self.find_most_granular,
                        "max_tree_depth": self.max_tree_depth,
                        "target_categorical": target_categorical,
                        **rca.tree_options(self.encoders),
                    }
                    rca.log_search(log, side, rca_drift_config["threshold"])
                    # max_tree_depth limits no tree: it lands in the tree's configuration, not in max_depth.
                    tree = VexoConceptDriftDecisionTree(x=base_feature_data, y=comparison_feature_data,
                                                        **rca_drift_config, **self.kwargs)
                    run.search(tree, issue_name="concept_drift_RCA_" + side.suffix, interval=interval,
                               aggregate_key=measure.__name__, feature=feature, measure=measure)


def _check_features(features: List[str], dataset: AbstractDataset) -> None:
    """Every searched feature is a feature column of the dataset: each tree reads it from the feature table."""
    names = list(dataset.feature_names)
    for feature in features:
        if feature in names:
            continue
        label = plain(feature)
        why = "it is not a feature of the dataset"
        if label == getattr(dataset, "protected_name", None):
            why += " (it is the protected attribute, which the dataset keeps out of its features)"
        raise ValueError(f"The concept drift root-cause scan cannot search feature '{label}': {why}.")


class IdentifyConceptDriftIssuesRCA(Pipeline):
    """Pipeline automatically finds segments in the data where there is concept drift"""

    TYPE = "identify-concept-drift"

    def __init__(
        self,
        pipeline: Pipeline = None,
        store: Store = None,
        base_dataset: AbstractDataset = None,
        comparison_dataset: AbstractDataset = None,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        threshold_lookup: Dict[str, Tuple[float, float]] = None,
        min_segment_size: int = None,
        drift_measures: List[Callable[[List[float], List[float]], DriftMeasure]] = None,
        features: List[str] = None,
        encoders: Dict = None,
        find_most_granular: bool = False,
        **kwargs,
    ):
        self.min_segment_size = rca.min_segment_size_or_default(
            min_segment_size, lambda: base_dataset.number_of_samples)
        step = RCAConceptDriftSegmentsStep(
            base_dataset=base_dataset, comparison_dataset=comparison_dataset, min_segment_size=self.min_segment_size,
            threshold_lower=threshold_lower, threshold_upper=threshold_upper, threshold_lookup=threshold_lookup,
            ignore_upper=ignore_upper_threshold, ignore_lower=ignore_lower_threshold, encoders=encoders,
            drift_measures_list=drift_measures, features=features, find_most_granular=find_most_granular, **kwargs,
        )
        super().__init__(steps=[step], store=rca.rca_store(pipeline, store), parent_pipeline=pipeline, **kwargs)
