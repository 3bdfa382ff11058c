"""Identification pipelines whose segments come from issue trees instead of clusters or feature levels:
`IdentifyBiasSourcesAuto` (run by the automatic bias-sources scan) and `IdentifyFeatureLeakPipelineAuto`.
"""

from __future__ import annotations

from typing import List, Optional, Union

import numpy as np

from vexo_lanthor.core.measures import cramersv, pearsons, pointbiserial, rankbiserial
from vexo_lanthor.core.metrics.accuracy import accuracy, true_pos_rate
from vexo_lanthor.core.models import DefaultRandomForestClassifier, Model
from vexo_lanthor.core.pipelines import _identify_support as support
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.pipelines.steps import (
    DemographicLeakageStep,
    FitSegmentStep,
    GetTreeSegmentLabelStep,
    ProfilerStep,
    ProtectedStatsStep,
    RankBiasedSegmentsStep,
    Step,
    TargetLeakageStep,
)
from vexo_lanthor.core.store import Store


class IdentifyBiasSourcesAuto(Pipeline):
    """Pipeline automatically segments the training dataset and evaluates each segment
    for bias"""

    TYPE = "identify"
    READS_ROWS_IN_MEMORY = True

    def __init__(self, pipeline: Pipeline = None, identify_model: Model = None, train_model_segment: bool = False,
                 steps: Optional[List[Step]] = None, store: Optional[Store] = None, fit_metrics=None,
                 bias_metric=None, cutoff: float = 0.4, random_seed: int = 4, min_cluster_size: int = 1000,
                 continuous_continuous_measure=pearsons, categorical_categorical_measure=cramersv,
                 binary_continuous_measure=pointbiserial, categorical_continuous_measure=rankbiserial, **kwargs):
        """
        :param pipeline: A pipeline with a dataset in the store that can be used
            to compute segment labels and identify bised groups
        :param identify_model: The model used to identify biased groups
        """
        self.continuous_continuous_measure = continuous_continuous_measure
        self.categorical_continuous_measure = categorical_continuous_measure
        self.binary_continuous_measure = binary_continuous_measure
        self.categorical_categorical_measure = categorical_categorical_measure
        self.model = identify_model if identify_model else DefaultRandomForestClassifier()
        self.fit_metrics = fit_metrics if fit_metrics else [accuracy]
        self.bias_metric = bias_metric if bias_metric else true_pos_rate
        self.random_seed = random_seed
        if not steps:
            steps = [
                GetTreeSegmentLabelStep(proxy_threshold=0.5, skew_threshold=0.2, correlation_threshold=0.2,
                                        group_threshold=min_cluster_size, max_tree_depth=5,
                                        continuous_continuous_measure=self.continuous_continuous_measure,
                                        categorical_categorical_measure=self.categorical_categorical_measure,
                                        categorical_continuous_measure=self.categorical_continuous_measure,
                                        binary_continuous_measure=self.binary_continuous_measure),
                FitSegmentStep(model=self.model, fit_metrics=self.fit_metrics, bias_metric=self.bias_metric,
                               train_model_segment=train_model_segment),
                RankBiasedSegmentsStep(cutoff=cutoff),
                ProfilerStep(descriptive_metric=np.mean, index_threshold=20, limited_features_threshold=0.2,
                             group_threshold=min_cluster_size),
                ProtectedStatsStep(low_priv_sample_threshold=0.8, low_unpriv_sample_threshold=0.8,
                                   priv_skew_threshold=0.2, unpriv_skew_threshold=0.2, limited_features_threshold=0.2,
                                   correlation_threshold=0.2, proxy_threshold=0.5, group_threshold=min_cluster_size),
            ]
        store = support.identify_store(pipeline, store)
        super().__init__(steps=steps, store=store, parent_pipeline=pipeline, **kwargs)
        support.warn_if_fitted(self)

    @classmethod
    def from_debias_pipeline(cls, debias_pipeline, identify_model: Model = None, **kwargs):
        """Create a new identify pipeline from a debias pipeline"""
        return support.build_from_debias_pipeline(cls, debias_pipeline, identify_model, **kwargs)

    get_debias_params_by_key = support.get_debias_params_by_key
    get_debias_params_all = support.get_debias_params_all
    get_issues = support.get_issues
    get_profile = support.get_profile
    get_dataset = support.get_dataset

    def auto_debias(self):
        """The default place to generate the default debias pipeline."""
        return None

    def run(self):
        # The segment-fitting step keeps the model it was built with; only the reported model changes.
        support.adopt_parent_model(self, into_steps=False)
        super().run()


class IdentifyFeatureLeakPipelineAuto(Pipeline):
    """Pipeline evaluates the training dataset for feature leakage:
        - target leaking into a feature used by the model
        - demographics leaked into a feature used by the model
        - The data is segmented automatically using tree search

    :param pipeline: A pipeline with a dataset in the store
    :param issue_metric: The metric used to define the issue
        Default = np.corrcoeff
    """

    TYPE = "identify-feature-leak-auto"
    READS_ROWS_IN_MEMORY = True

    def __init__(self, pipeline: Pipeline = None, steps: List[Union[Pipeline, Step]] = None, store=None,
                 issue_metric=None, random_seed=4, **kwargs):
        if issue_metric is None:
            issue_metric = np.corrcoef
        self.issue_metric = issue_metric
        self.random_seed = random_seed
        if not steps:
            leakage = dict(issue_metric=issue_metric, issue_threshold=0.9, group_threshold=1000)
            steps = [GetTreeSegmentLabelStep(proxy_threshold=0.6, skew_threshold=0.2, correlation_threshold=0.2,
                                             group_threshold=1000, max_tree_depth=5),
                     TargetLeakageStep(**leakage), DemographicLeakageStep(**leakage)]
        store = support.identify_store(pipeline, store)
        super().__init__(steps=steps, parent_pipeline=pipeline, store=store, **kwargs)
        self.add_tag("IdentifyDataLeakageAuto")

    get_debias_params_by_key = support.get_debias_params_by_key
    get_debias_params_all = support.get_debias_params_all
    get_profile = support.get_profile
    get_dataset = support.get_dataset
    get_issues_all = support.get_leakage_issues_all
    get_issues = support.get_issues
