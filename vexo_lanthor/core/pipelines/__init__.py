"""Pipelines: ordered steps over one shared store, and the ready-made bias, leakage and repair steps."""

# Great Expectations stays unloaded here (it costs seconds): the expectation pipelines
# reach it through core/_gx_adapter.py at first use. The fingerprint, recommender and
# embeddings pipelines are imported from their own sub-packages, not from here.
from vexo_lanthor.core.pipelines.data_pipeline import DataPipeline
from vexo_lanthor.core.pipelines.debias_pipeline import DebiasPipeline, EvaluateSourcesBiasStep
from vexo_lanthor.core.pipelines.ge_pipeline import GEPipeline
from vexo_lanthor.core.pipelines.identify_pipeline import (
    IdentifyBiasSources,
    IdentifyDemographicLeakagePipeline,
    IdentifyLeakagePipeline,
    IdentifyTargetLeakagePipeline,
)
from vexo_lanthor.core.pipelines.identify_pipeline_auto import IdentifyBiasSourcesAuto, IdentifyFeatureLeakPipelineAuto
from vexo_lanthor.core.pipelines.identify_metric_issues_pipeline import (
    AccuracyMetricsScanPipeline,
    BiasMetricsScanPipeline,
)
from vexo_lanthor.core.pipelines.identify_drift_pipeline import IdentifyFeatureDriftPipeline, IdentifyTargetDriftPipeline
from vexo_lanthor.core.pipelines.identify_concept_drift_pipeline import IdentifyConceptDriftPipeline
from vexo_lanthor.core.pipelines.identify_rca_drift_pipeline import (
    IdentifyFeatureDriftIssuesRCA,
    IdentifyTargetDriftIssuesRCA,
)
from vexo_lanthor.core.pipelines.identify_metric_issues_rca_pipeline import (
    IdentifyAccuracyMetricIssuesRCA,
    IdentifyBiasMetricIssuesRCA,
)
from vexo_lanthor.core.pipelines.identify_rca_concept_drift_pipeline import IdentifyConceptDriftIssuesRCA
from vexo_lanthor.core.pipelines.repair_pipeline import RepairResamplePipeline
from vexo_lanthor.core.pipelines.evaluate_debias_pipeline import EvaluateDebiasPipeline
from vexo_lanthor.core.pipelines.eda_pipeline import BiasEDAPipeline
from vexo_lanthor.core.pipelines.infer_protected_pipeline import InferProtectedDataPipeline
from vexo_lanthor.core.pipelines.data_issues_pipeline.data_issues_pipeline import (
    IdentifyDataIssuesPipeline,
    IdentifySoloDatasetIssuesPipeline,
)
from vexo_lanthor.core.pipelines.steps import (
    BinningStep,
    CalculateMetricsStep,
    CalculatePipelineChangeStatsStep,
    CalculateRepairedMetricsStep,
    DataPipelineKPIsStep,
    DebiasPipelineKPIsStep,
    DemographicLeakageStep,
    FitModelStep,
    FitRepairedModelStep,
    FitSegmentStep,
    GetGroupLabelStep,
    make_binned_dataset,
    make_repaired_dataset,
    NearestNeighborsStep,
    ProfilerStep,
    ProtectedStatsStep,
    RankBiasedSegmentsStep,
    resample_group,
    ResampleBiasedSegmentsStep,
    ResampleCustomSegmentsStep,
    ResampleUnbiasedSegmentsStep,
    TargetLeakageStep,
)
from vexo_lanthor.core.pipelines.identify_timeseries_pipeline import TimeseriesPipeline
from vexo_lanthor.core.pipelines.pipeline import PipelineState, Pipeline

# Pipelines and steps sorted without regard to case, then the base class and its states.
__all__ = [
    "AccuracyMetricsScanPipeline",
    "BiasEDAPipeline",
    "BiasMetricsScanPipeline",
    "BinningStep",
    "CalculateMetricsStep",
    "CalculatePipelineChangeStatsStep",
    "CalculateRepairedMetricsStep",
    "DataPipeline",
    "DataPipelineKPIsStep",
    "DebiasPipeline",
    "DebiasPipelineKPIsStep",
    "DemographicLeakageStep",
    "EvaluateDebiasPipeline",
    "EvaluateSourcesBiasStep",
    "FitModelStep",
    "FitRepairedModelStep",
    "FitSegmentStep",
    "GEPipeline",
    "GetGroupLabelStep",
    "IdentifyAccuracyMetricIssuesRCA",
    "IdentifyBiasMetricIssuesRCA",
    "IdentifyBiasSources",
    "IdentifyBiasSourcesAuto",
    "IdentifyConceptDriftIssuesRCA",
    "IdentifyConceptDriftPipeline",
    "IdentifyDataIssuesPipeline",
    "IdentifyDemographicLeakagePipeline",
    "IdentifyFeatureDriftIssuesRCA",
    "IdentifyFeatureDriftPipeline",
    "IdentifyFeatureLeakPipelineAuto",
    "IdentifyLeakagePipeline",
    "IdentifySoloDatasetIssuesPipeline",
    "IdentifyTargetDriftIssuesRCA",
    "IdentifyTargetDriftPipeline",
    "IdentifyTargetLeakagePipeline",
    "InferProtectedDataPipeline",
    "make_binned_dataset",
    "make_repaired_dataset",
    "NearestNeighborsStep",
    "ProfilerStep",
    "ProtectedStatsStep",
    "RankBiasedSegmentsStep",
    "RepairResamplePipeline",
    "resample_group",
    "ResampleBiasedSegmentsStep",
    "ResampleCustomSegmentsStep",
    "ResampleUnbiasedSegmentsStep",
    "TargetLeakageStep",
    "TimeseriesPipeline",
    "PipelineState",
    "Pipeline",
]
