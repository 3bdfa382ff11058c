"""Bias-source and leakage identification pipelines over segments of the training data: `IdentifyBiasSources`,
`IdentifyLeakagePipeline` and the custom-measure twins `IdentifyTargetLeakagePipeline` and
`IdentifyDemographicLeakagePipeline`; the bias-sources and leakage scans of the snapshots run them.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, List, Optional, Union

import numpy as np

from vexo_lanthor.core.measures import MeasureCallback, cramersv, pearsons, pointbiserial, rankbiserial
from vexo_lanthor.core.metrics.accuracy import accuracy, true_pos_rate
from vexo_lanthor.core.models import DefaultRandomForestClassifier, Model
from vexo_lanthor.core.pipelines import _identify_support as support
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.pipelines.pipeline_steps import DemographicCustomMetricLeakageStep, TargetCustomMetricLeakageStep
from vexo_lanthor.core.pipelines.step import Step
from vexo_lanthor.core.pipelines.steps import (
    DemographicLeakageStep,
    FitSegmentStep,
    GetGroupLabelStep,
    ProfilerStep,
    ProtectedStatsStep,
    RankBiasedSegmentsStep,
    TargetLeakageStep,
)
from vexo_lanthor.core.store import Store

if TYPE_CHECKING:
    from vexo_lanthor.core.pipelines.debias_pipeline import DebiasPipeline

_BIAS_GROUP_DEF = ["unsupervised", "feature_level"]
# "cluster_level" names no grouping of the label step: by default the leakage pipelines segment by feature levels.
_LEAKAGE_GROUP_DEF = ["cluster_level", "feature_level"]


class IdentifyBiasSources(Pipeline):
    """Pipeline segments the training dataset
    and evaluates each segment for bias"""

    TYPE = "identify"
    READS_ROWS_IN_MEMORY = True

    def __init__(self, pipeline: Pipeline = None, identify_model: Model = None, train_model_segment=False,
                 nr_groups=None, cluster_labels=None, group_def=_BIAS_GROUP_DEF,
                 steps: List[Union[Pipeline, Step]] = None, store=None, fit_metrics=None, bias_metric=None,
                 cutoff=0.4, random_seed=4, continuous_continuous_measure: MeasureCallback = pearsons,
                 categorical_categorical_measure: MeasureCallback = cramersv,
                 binary_continuous_measure: MeasureCallback = pointbiserial,
                 categorical_continuous_measure: MeasureCallback = rankbiserial, min_cluster_size: int = 1000,
                 **kwargs):
        """
        :param pipeline: A pipeline with a dataset in the store that can be used
            to compute segment labels and identify bised groups (Pipeline object)
        :param identify_model: The model used to identify biased groups (Model object)
        :param nr_groups: How many groups identified by clustering does the user
            like to form from the training dataset (int)
        """
        self.model = identify_model if identify_model else DefaultRandomForestClassifier()
        self.fit_metrics = fit_metrics if fit_metrics else [accuracy]
        self.bias_metric = bias_metric if bias_metric else true_pos_rate
        self.random_seed = random_seed
        self.continuous_continuous_measure = continuous_continuous_measure
        self.categorical_categorical_measure = categorical_categorical_measure
        self.binary_continuous_measure = binary_continuous_measure
        self.categorical_continuous_measure = categorical_continuous_measure
        if not steps:
            steps = [
                GetGroupLabelStep(group_def=group_def, nr_groups=nr_groups, cluster_labels=cluster_labels),
                FitSegmentStep(model=self.model, fit_metrics=self.fit_metrics, bias_metric=self.bias_metric,
                               train_model_segment=train_model_segment),
                RankBiasedSegmentsStep(cutoff=cutoff),
                ProfilerStep(descriptive_metric=np.mean, index_threshold=20, limited_features_threshold=0.2,
                             group_threshold=1000),
                # The caller's measures reach the statistics step too; the defaults are the step's own.
                ProtectedStatsStep(low_priv_sample_threshold=0.8, low_unpriv_sample_threshold=0.8,
                                   priv_skew_threshold=0.2, unpriv_skew_threshold=0.2, limited_features_threshold=0.2,
                                   correlation_threshold=0.2, proxy_threshold=0.5, group_threshold=min_cluster_size,
                                   continuous_continuous_measure=continuous_continuous_measure,
                                   categorical_categorical_measure=categorical_categorical_measure,
                                   binary_continuous_measure=binary_continuous_measure,
                                   categorical_continuous_measure=categorical_continuous_measure),
            ]
        store = support.identify_store(pipeline, store)
        super().__init__(steps=steps, store=store, parent_pipeline=pipeline, **kwargs)
        support.warn_if_fitted(self)

    def get_algorithm_class_name(self) -> Optional[str]:
        """Determine model from the parent pipeline

        Identify's pipeline `model` attribute is the wrong one and is used for other purposes.
        In the UI, we wish to show the model used from the parent.
        """
        parent = self.parent
        return parent.get_algorithm_class_name() if parent is not None else None

    @classmethod
    def from_debias_pipeline(cls, debias_pipeline: "DebiasPipeline", identify_model: Model = None, **kwargs):
        """Create a new identify pipeline from a debias pipeline

        :param debias_pipeline: The debias pipeline (DebiasPipeline instance)
        :param kwargs: Additional keyword arguments for creating the Identify pipeline.
        """
        return support.build_from_debias_pipeline(cls, debias_pipeline, identify_model, **kwargs)

    get_debias_params_by_key = support.get_debias_params_by_key
    get_debias_params_all = support.get_debias_params_all
    get_issues = support.get_issues
    get_profile = support.get_profile
    get_dataset = support.get_dataset

    def auto_debias(self):
        return None

    def run(self):
        support.adopt_parent_model(self, into_steps=True)
        super().run()

    def init_steps(self):
        super().init_steps()


class IdentifyLeakagePipeline(Pipeline):
    """Pipeline evaluates the training dataset for feature leakage:
        - target leaking into a feature used by the model
        - demographics leaked into a feature used by the model
        - option for the user to segment the data prior to checking for leakage

    :param pipeline: A pipeline with a dataset in the store
    :param issue_metric: The metric used to define the issue
        Default = np.corrcoeff
    :param nr_groups: how many clusters to form from the training dataset, default = None
    """

    TYPE = "identify-feature-leak"
    READS_ROWS_IN_MEMORY = True

    def __init__(self, pipeline: Pipeline = None, nr_groups=None, cluster_labels=None, group_def=_LEAKAGE_GROUP_DEF,
                 steps: List[Union[Pipeline, Step]] = None, store=None, issue_metric=None, random_seed=4,
                 issue_threshold=0.9, group_threshold=1000, **kwargs):
        if issue_metric is None:
            issue_metric = np.corrcoef
        self.issue_metric = issue_metric
        self.random_seed = random_seed
        self.issue_threshold = issue_threshold
        self.group_threshold = group_threshold
        if not steps:
            leakage = dict(issue_metric=issue_metric, issue_threshold=self.issue_threshold,
                           group_threshold=self.group_threshold)
            steps = [GetGroupLabelStep(group_def=group_def, nr_groups=nr_groups, cluster_labels=cluster_labels),
                     TargetLeakageStep(**leakage), DemographicLeakageStep(**leakage)]
        store = support.identify_store(pipeline, store)
        super().__init__(steps=steps, parent_pipeline=pipeline, store=store, **kwargs)
        self.add_tag("IdentifyDataLeakage")

    get_debias_params_by_key = support.get_debias_params_by_key
    get_debias_params_all = support.get_debias_params_all
    get_profile = support.get_profile
    get_dataset = support.get_dataset
    get_issues_all = support.get_leakage_issues_all
    get_issues = support.get_issues

    def save_segments(self):
        support.save_segments(self, lambda: [self.issue_metric.__name__])

    def run(self):
        support.adopt_parent_model(self, into_steps=True)
        super().run()
        self.save_segments()


def _custom_leakage_init(pipeline_object, step_class, pipeline, nr_groups, cluster_labels, group_def, steps, store,
                         measures: dict, random_seed, issue_threshold, group_threshold, kwargs) -> None:
    """The construction both custom-measure leakage twins share; they differ in the step and threshold name."""
    pipeline_object.random_seed = random_seed
    pipeline_object.issue_threshold = issue_threshold
    pipeline_object.group_threshold = group_threshold
    if not steps:
        pipeline_object.label_step = GetGroupLabelStep(group_def=group_def, nr_groups=nr_groups,
                                                       cluster_labels=cluster_labels)
        pipeline_object.leakage_step = step_class(**measures, issue_threshold=pipeline_object.issue_threshold,
                                                  group_threshold=pipeline_object.group_threshold)
        steps = [pipeline_object.label_step, pipeline_object.leakage_step]
    store = support.identify_store(pipeline, store)
    Pipeline.__init__(pipeline_object, steps=steps, parent_pipeline=pipeline, store=store, **kwargs)
    pipeline_object.add_tag("IdentifyDataLeakage")


def _custom_leakage_run(pipeline_object) -> None:
    support.adopt_parent_model(pipeline_object, into_steps=True)
    Pipeline.run(pipeline_object)
    pipeline_object.save_segments()


def _custom_leakage_save_segments(pipeline_object) -> None:
    # Tagged with the measure of the last measurement; with caller-given steps, of the last step that measured.
    support.save_segments(pipeline_object, lambda: support.last_measure_tags(pipeline_object.steps))


class IdentifyTargetLeakagePipeline(Pipeline):
    TYPE = "identify-feature-leak"
    READS_ROWS_IN_MEMORY = True

    def __init__(self, pipeline: Pipeline = None, nr_groups=None, cluster_labels=None, group_def=_LEAKAGE_GROUP_DEF,
                 steps: List[Union[Pipeline, Step]] = None, store: Store = None,
                 cont_cont_measure: MeasureCallback = pearsons, cat_cat_measure: MeasureCallback = cramersv,
                 cat_cont_measure: MeasureCallback = rankbiserial, binary_cont_measure: MeasureCallback = pointbiserial,
                 random_seed=4, leak_threshold=0.9, group_threshold=1000, **kwargs):
        measures = dict(cont_cont_measure=cont_cont_measure, cat_cat_measure=cat_cat_measure,
                        cat_cont_measure=cat_cont_measure, binary_cont_measure=binary_cont_measure)
        _custom_leakage_init(self, TargetCustomMetricLeakageStep, pipeline, nr_groups, cluster_labels, group_def,
                             steps, store, measures, random_seed, leak_threshold, group_threshold, kwargs)

    def run(self):
        _custom_leakage_run(self)

    def save_segments(self):
        _custom_leakage_save_segments(self)

    def get_issues_all(self):
        return self.store.target_leakage_data

    get_issues = support.get_issues
    get_dataset = support.get_dataset
    get_profile = support.get_profile
    get_debias_params_all = support.get_debias_params_all
    get_debias_params_by_key = support.get_debias_params_by_key


class IdentifyDemographicLeakagePipeline(Pipeline):
    TYPE = "identify-feature-leak"
    READS_ROWS_IN_MEMORY = True

    def __init__(self, pipeline: Pipeline = None, nr_groups=None, cluster_labels=None, group_def=_LEAKAGE_GROUP_DEF,
                 steps: List[Union[Pipeline, Step]] = None, store: Store = None,
                 cont_cont_measure: MeasureCallback = pearsons, cat_cat_measure: MeasureCallback = cramersv,
                 cat_cont_measure: MeasureCallback = rankbiserial, binary_cont_measure: MeasureCallback = pointbiserial,
                 random_seed=4, issue_threshold=0.9, group_threshold=1000, **kwargs):
        measures = dict(cont_cont_measure=cont_cont_measure, cat_cat_measure=cat_cat_measure,
                        cat_cont_measure=cat_cont_measure, binary_cont_measure=binary_cont_measure)
        _custom_leakage_init(self, DemographicCustomMetricLeakageStep, pipeline, nr_groups, cluster_labels,
                             group_def, steps, store, measures, random_seed, issue_threshold, group_threshold, kwargs)

    def run(self):
        _custom_leakage_run(self)

    def save_segments(self):
        _custom_leakage_save_segments(self)

    def get_issues_all(self):
        return self.store.demographic_leakage_data

    get_issues = support.get_issues
    get_dataset = support.get_dataset
    get_profile = support.get_profile
    get_debias_params_all = support.get_debias_params_all
    get_debias_params_by_key = support.get_debias_params_by_key
