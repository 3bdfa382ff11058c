"""Bias-source and leakage identification pipelines, manual and automatic, over stand-in data and debias pipelines."""

import logging

import numpy as np
import pandas as pd
import pytest

import fakes_repair
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.measures import cramersv, pearsons, pointbiserial, rankbiserial, spearmans
from vexo_lanthor.core.metrics.accuracy import accuracy, true_pos_rate
from vexo_lanthor.core.models import DefaultRandomForestClassifier, Model
from vexo_lanthor.core.pipelines.identify_pipeline import (
    IdentifyBiasSources,
    IdentifyDemographicLeakagePipeline,
    IdentifyLeakagePipeline,
    IdentifyTargetLeakagePipeline,
)
from vexo_lanthor.core.pipelines.identify_pipeline_auto import IdentifyBiasSourcesAuto, IdentifyFeatureLeakPipelineAuto
from vexo_lanthor.core.pipelines.pipeline import Pipeline, PipelineState
from vexo_lanthor.core.pipelines.pipeline_steps import (
    DemographicCustomMetricLeakageStep,
    TargetCustomMetricLeakageStep,
)
from vexo_lanthor.core.pipelines.step import Step
from vexo_lanthor.core.pipelines.steps import (
    DemographicLeakageStep,
    FitSegmentStep,
    GetGroupLabelStep,
    GetTreeSegmentLabelStep,
    ProfilerStep,
    ProtectedStatsStep,
    RankBiasedSegmentsStep,
    TargetLeakageStep,
)
from vexo_lanthor.core.store import Store

PARAMS = BiasParams(protected="gender", privileged=[1], unprivileged=[0], positive_outcome_label=1,
                    negative_outcome_label=0)


def loan_frame(n=600, seed=0):
    rng = np.random.default_rng(seed)
    gender = rng.integers(0, 2, n)
    housing = rng.integers(0, 3, n)
    income = rng.normal(50, 10, n) + 5 * gender
    approved = ((income + 10 * (housing == 2) + rng.normal(0, 8, n)) > 55).astype(int)
    return pd.DataFrame({"housing": housing, "income": income, "savings": income * 0.98 + rng.normal(0, 0.5, n),
                         "gender": gender, "approved": approved})


def data_pipeline(frame=None, model=None):
    frame = loan_frame() if frame is None else frame
    continuous = [c for c in frame.columns if c not in ("housing", "gender", "approved")]
    dataset = fakes_repair.bias_dataset(frame, continuous=continuous, target_categorical=True)
    pipeline = fakes_repair.StandInDataPipeline(dataset=dataset, model=model, bias_params=PARAMS)
    pipeline.store.encoder = {}
    return pipeline


class ModelHolder(Step):
    """A caller-given step with a model attribute; records the model it saw."""

    def __init__(self):
        self.model = "own"
        self.seen = []

    def execute(self, log, pipeline):
        self.seen.append(self.model)


def step_types(pipeline):
    return [type(step) for step in pipeline.steps]


# ---------------------------------------------------------------- bias sources

def test_bias_sources_defaults_and_min_cluster_size():
    pipeline = IdentifyBiasSources(min_cluster_size=200)
    assert step_types(pipeline) == [GetGroupLabelStep, FitSegmentStep, RankBiasedSegmentsStep, ProfilerStep,
                                    ProtectedStatsStep]
    label, fit, rank, profiler, stats = pipeline.steps
    assert label.group_def == ["unsupervised", "feature_level"] and label.nr_groups is None
    assert profiler.group_threshold == 1000 and stats.group_threshold == 200
    assert (profiler.descriptive_metric, profiler.index_threshold, profiler.limited_features_threshold) == \
        (np.mean, 20, 0.2)
    assert isinstance(pipeline.model, DefaultRandomForestClassifier) and fit.model is pipeline.model
    assert pipeline.fit_metrics == [accuracy] and pipeline.bias_metric is true_pos_rate and rank.cutoff == 0.4
    assert (stats.continuous_continuous_measure, stats.categorical_categorical_measure,
            stats.binary_continuous_measure, stats.categorical_continuous_measure) == \
        (pearsons, cramersv, pointbiserial, rankbiserial)
    assert pipeline.random_seed == 4 and pipeline.name.startswith("IdentifyPipeline")
    assert pipeline.store._parent_store is None
    assert (pipeline.store.computed_metrics, pipeline.store.protected_metrics, pipeline.store.diff_metrics) == \
        ({}, {}, {})
    assert pipeline.get_algorithm_class_name() is None


def test_bias_sources_measures_reach_the_statistics_step():
    pipeline = IdentifyBiasSources(continuous_continuous_measure=spearmans, steps=[], fit_metrics=[])
    assert pipeline.steps[-1].continuous_continuous_measure is spearmans and pipeline.fit_metrics == [accuracy]


def test_auto_bias_sources_defaults_and_min_cluster_size():
    pipeline = IdentifyBiasSourcesAuto(min_cluster_size=250)
    assert step_types(pipeline) == [GetTreeSegmentLabelStep, FitSegmentStep, RankBiasedSegmentsStep, ProfilerStep,
                                    ProtectedStatsStep]
    tree, fit, rank, profiler, stats = pipeline.steps
    assert (tree.group_threshold, profiler.group_threshold, stats.group_threshold) == (250, 250, 250)
    assert (tree.proxy_threshold, tree.skew_threshold, tree.correlation_threshold, tree.max_tree_depth) == \
        (0.5, 0.2, 0.2, 5)
    assert fit.model is pipeline.model and rank.cutoff == 0.4
    other = IdentifyBiasSourcesAuto()
    assert other.model is not pipeline.model and other.fit_metrics is not pipeline.fit_metrics


@pytest.mark.parametrize("cls", [IdentifyBiasSources, IdentifyBiasSourcesAuto])
def test_from_debias_pipeline_takes_latest_repaired_dataset(cls):
    data = data_pipeline()
    debias = fakes_repair.StandInDebiasPipeline(data)
    first, second = object(), object()
    debias.store.repaired_datasets.extend([first, second])
    one = cls.from_debias_pipeline(debias, cutoff=0.2)
    two = cls.from_debias_pipeline(debias)
    assert one.get_dataset() is second and one.get_debias_params_all() is PARAMS
    assert one.parent is data and one.steps[2].cutoff == 0.2
    assert one.model is not two.model  # a new model per call
    assert one.get_debias_params_by_key("privileged") == [1] and one.get_debias_params_by_key("nope") is None


def test_from_debias_pipeline_without_repaired_dataset_fails():
    debias = fakes_repair.StandInDebiasPipeline(data_pipeline())
    with pytest.raises(IndexError):
        IdentifyBiasSources.from_debias_pipeline(debias)


@pytest.mark.parametrize("cls", [IdentifyBiasSources, IdentifyBiasSourcesAuto])
def test_fitted_model_warns_once_at_construction(cls, caplog):
    fitted = Model(model_fitted=fakes_repair.FixedPredictions([1]))
    with caplog.at_level(logging.WARNING):
        cls(identify_model=fitted)
        cls(identify_model=Model(model_architecture=fakes_repair.CountingArchitecture()))
    warnings = [r.message for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1 and warnings[0].startswith("Warning: potential data leak.")
    assert warnings[0].endswith("which can skew your results")


def test_bias_sources_hands_parent_model_to_steps(caplog):
    parent_model = Model(model_architecture=fakes_repair.CountingArchitecture())
    parent = Pipeline(name="Parent")
    parent.model = parent_model
    holder = ModelHolder()
    pipeline = IdentifyBiasSources(pipeline=parent, steps=[holder])
    with caplog.at_level(logging.INFO):
        pipeline.run()
    assert pipeline.model is parent_model and holder.seen == [parent_model]
    assert [r.message for r in caplog.records].count("Using parent model") == 1
    assert pipeline.get_algorithm_class_name() == "UserModel"
    parent.model = None
    pipeline.run()
    assert holder.seen[-1] is None


def test_auto_bias_sources_keeps_step_models():
    parent = Pipeline(name="Parent")
    parent.model = Model(model_architecture=fakes_repair.CountingArchitecture())
    holder = ModelHolder()
    pipeline = IdentifyBiasSourcesAuto(pipeline=parent, steps=[holder])
    pipeline.run()
    assert pipeline.model is parent.model and holder.seen == ["own"]


def test_bias_sources_run_over_data_pipeline():
    data = data_pipeline(model=DefaultRandomForestClassifier())
    pipeline = IdentifyBiasSources(pipeline=data, group_def=["feature_level"], min_cluster_size=150)
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert [rule.split(" == ")[0] for rule in pipeline.store.segment_business_rules.values()] == ["`housing`"] * 3
    assert isinstance(pipeline.get_issues(), pd.DataFrame) and isinstance(pipeline.get_profile(), pd.DataFrame)
    assert isinstance(pipeline.store.biased_segment_labels, list)
    # Results stay in the pipeline's own store; the data pipeline's store is only read.
    assert not hasattr(data.store, "segment_masks") and pipeline.get_dataset() is data.store.dataset


def test_store_given_with_pipeline_is_used_as_is():
    data = data_pipeline()
    store = Store()
    store.computed_metrics = {"kept": 1}
    pipeline = IdentifyBiasSources(pipeline=data, store=store)
    assert pipeline.store is store and pipeline.store.computed_metrics == {"kept": 1}
    assert pipeline.parent is data
    with pytest.raises(AttributeError):
        pipeline.get_dataset()


# ---------------------------------------------------------------- leakage

def test_leakage_pipeline_defaults():
    pipeline = IdentifyLeakagePipeline()
    assert step_types(pipeline) == [GetGroupLabelStep, TargetLeakageStep, DemographicLeakageStep]
    assert pipeline.issue_metric is np.corrcoef and pipeline.steps[1].issue_metric is np.corrcoef
    assert (pipeline.issue_threshold, pipeline.group_threshold, pipeline.random_seed) == (0.9, 1000, 4)
    assert pipeline.steps[0].group_def == ["cluster_level", "feature_level"]
    assert pipeline.store.tags == ["IdentifyDataLeakage"]
    assert pipeline.store.diff_metrics == {}


def test_leakage_pipeline_run_saves_tagged_segments():
    frame = loan_frame(n=1200)
    frame["leaky"] = frame["approved"] * 3.0
    data = data_pipeline(frame)
    pipeline = IdentifyLeakagePipeline(pipeline=data, group_threshold=100)
    pipeline.run()
    segments = pipeline.get_segments()
    assert [s.name for s in segments] == [0, 1, 2]
    assert all(s.tags == {"corrcoef"} for s in segments)
    assert [s.number_of_samples for s in segments] == [int(m.sum()) for m in pipeline.store.segment_masks.values()]
    assert {issue.feature for issue in pipeline.get_issues_output()} == {"leaky"}
    target_rows, demographic_rows = pipeline.get_issues_all()
    assert len(target_rows) == len(demographic_rows) == 3 * 4
    assert pipeline.get_issues() == [row for row in target_rows if row[3] == "target_leakage_issue"]


def test_leakage_pipeline_adopts_parent_model_into_given_steps():
    parent = Pipeline(name="Parent")
    parent.model = "parent model"
    holder = ModelHolder()
    pipeline = IdentifyLeakagePipeline(pipeline=parent, steps=[holder, GetGroupLabelStep(group_def=["unsupervised"],
                                                                                         nr_groups=1)],
                                       store=Store())
    pipeline.store.dataset = data_pipeline().store.dataset
    pipeline.run()
    assert holder.seen == ["parent model"] and pipeline.model == "parent model"


def test_target_twin_one_kmeans_segment_and_threshold_name():
    data = data_pipeline(loan_frame(n=300))
    pipeline = IdentifyTargetLeakagePipeline(nr_groups=1, group_def=["unsupervised"], issue_threshold=0.5)
    assert pipeline.issue_threshold == 0.9 and pipeline.leakage_step.issue_threshold == 0.9
    assert isinstance(pipeline.leakage_step, TargetCustomMetricLeakageStep)
    pipeline.store.dataset = data.store.dataset
    pipeline.run()
    segment, = pipeline.get_segments()
    assert (segment.name, segment.business_rule, segment.number_of_samples) == (0, "kmeans segment 0", 300)
    assert segment.tags == {"pointbiserial"}  # the measure of the last feature, savings, with a binary target
    assert len(pipeline.get_issues_all()) == 3 and pipeline.get_issues() == pipeline.store.target_leakage_issues
    lowered = IdentifyTargetLeakagePipeline(leak_threshold=0.5, group_threshold=10)
    assert lowered.issue_threshold == 0.5 and lowered.leakage_step.group_threshold == 10


def test_demographic_twin_takes_its_own_threshold_name():
    pipeline = IdentifyDemographicLeakagePipeline(leak_threshold=0.5)
    assert pipeline.issue_threshold == 0.9
    assert isinstance(pipeline.leakage_step, DemographicCustomMetricLeakageStep)
    assert IdentifyDemographicLeakagePipeline(issue_threshold=0.4).leakage_step.issue_threshold == 0.4
    with pytest.raises(TypeError):
        IdentifyDemographicLeakagePipeline(parent_pipeline=Pipeline(name="P"))


def test_twin_with_given_steps_tags_from_last_measuring_step():
    data = data_pipeline(loan_frame(n=200))
    measuring = TargetCustomMetricLeakageStep(binary_cont_measure=spearmans, group_threshold=10)
    pipeline = IdentifyDemographicLeakagePipeline(
        steps=[GetGroupLabelStep(group_def=["feature_level"]), measuring, ModelHolder()])
    assert not hasattr(pipeline, "leakage_step")
    pipeline.store.dataset = data.store.dataset
    pipeline.run()
    assert [s.tags for s in pipeline.get_segments()] == [{"spearmans"}] * 3


def test_twin_saves_untagged_segments_when_nothing_was_measured():
    pipeline = IdentifyTargetLeakagePipeline(steps=[GetGroupLabelStep(group_def=["feature_level"])])
    pipeline.store.dataset = data_pipeline(loan_frame(n=90)).store.dataset
    pipeline.run()
    assert [s.tags for s in pipeline.get_segments()] == [set(), set(), set()]


def test_auto_feature_leak_pipeline_runs_without_saving_segments():
    data = data_pipeline(loan_frame(n=300))
    pipeline = IdentifyFeatureLeakPipelineAuto(pipeline=data, issue_threshold=0.1, group_threshold=5)
    assert step_types(pipeline) == [GetTreeSegmentLabelStep, TargetLeakageStep, DemographicLeakageStep]
    tree, target, demographic = pipeline.steps
    assert (tree.proxy_threshold, tree.skew_threshold, tree.correlation_threshold, tree.group_threshold,
            tree.max_tree_depth) == (0.6, 0.2, 0.2, 1000, 5)
    assert (target.issue_metric, target.issue_threshold, target.group_threshold) == (np.corrcoef, 0.9, 1000)
    # The tag goes to the tags list of the store chain, here the data pipeline's.
    assert pipeline.store.tags[-1] == "IdentifyDataLeakageAuto" and pipeline.random_seed == 4
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE and pipeline.get_segments() == []
    assert pipeline.store.segment_business_rules == {0: "All"}
    target_rows, demographic_rows = pipeline.get_issues_all()
    assert {row[0] for row in target_rows} == {0} and len(demographic_rows) == 3
