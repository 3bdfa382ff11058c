"""Public names of the pipelines and fingerprint packages: what a wildcard import binds and where each name comes from."""

import importlib
import subprocess
import sys
from pathlib import Path

import pytest

import vexo_lanthor

STEPS = [
    "BinningStep", "CalculateMetricsStep", "CalculatePipelineChangeStatsStep", "CalculateRepairedMetricsStep",
    "DataPipelineKPIsStep", "DebiasPipelineKPIsStep", "DemographicLeakageStep", "FitModelStep",
    "FitRepairedModelStep", "FitSegmentStep", "GetGroupLabelStep", "make_binned_dataset", "make_repaired_dataset",
    "NearestNeighborsStep", "ProfilerStep", "ProtectedStatsStep", "RankBiasedSegmentsStep", "resample_group",
    "ResampleBiasedSegmentsStep", "ResampleCustomSegmentsStep", "ResampleUnbiasedSegmentsStep", "TargetLeakageStep",
]

# Defining module (relative to the pipelines package) of every public name.
PIPELINES_SOURCES = {
    "data_pipeline": ["DataPipeline"],
    "debias_pipeline": ["DebiasPipeline", "EvaluateSourcesBiasStep"],
    "ge_pipeline": ["GEPipeline"],
    "identify_pipeline": ["IdentifyBiasSources", "IdentifyDemographicLeakagePipeline", "IdentifyLeakagePipeline",
                          "IdentifyTargetLeakagePipeline"],
    "identify_pipeline_auto": ["IdentifyBiasSourcesAuto", "IdentifyFeatureLeakPipelineAuto"],
    "identify_metric_issues_pipeline": ["AccuracyMetricsScanPipeline", "BiasMetricsScanPipeline"],
    "identify_drift_pipeline": ["IdentifyFeatureDriftPipeline", "IdentifyTargetDriftPipeline"],
    "identify_concept_drift_pipeline": ["IdentifyConceptDriftPipeline"],
    "identify_rca_drift_pipeline": ["IdentifyFeatureDriftIssuesRCA", "IdentifyTargetDriftIssuesRCA"],
    "identify_metric_issues_rca_pipeline": ["IdentifyAccuracyMetricIssuesRCA", "IdentifyBiasMetricIssuesRCA"],
    "identify_rca_concept_drift_pipeline": ["IdentifyConceptDriftIssuesRCA"],
    "repair_pipeline": ["RepairResamplePipeline"],
    "evaluate_debias_pipeline": ["EvaluateDebiasPipeline"],
    "eda_pipeline": ["BiasEDAPipeline"],
    "infer_protected_pipeline": ["InferProtectedDataPipeline"],
    "data_issues_pipeline.data_issues_pipeline": ["IdentifyDataIssuesPipeline", "IdentifySoloDatasetIssuesPipeline"],
    "steps": STEPS,
    "identify_timeseries_pipeline": ["TimeseriesPipeline"],
    "pipeline": ["PipelineState", "Pipeline"],
}

_pipelines_and_steps = [name for names in PIPELINES_SOURCES.values() for name in names
                        if name not in ("PipelineState", "Pipeline")]
PIPELINES_ALL = sorted(_pipelines_and_steps, key=str.lower) + ["PipelineState", "Pipeline"]

FINGERPRINT_ALL = ["FingerprintPipeline", "FingerprintStep", "compare_datasets", "ValidationType",
                   "guess_table_relations"]

PACKAGES = {
    "vexo_lanthor.core.pipelines": (PIPELINES_ALL, {f"vexo_lanthor.core.pipelines.{module}": names
                                                    for module, names in PIPELINES_SOURCES.items()}),
    "vexo_lanthor.core.pipelines.fingerprint": (
        FINGERPRINT_ALL, {"vexo_lanthor.core.pipelines.fingerprint.fingerprint": FINGERPRINT_ALL}),
}


def test_the_expected_lists_have_the_documented_sizes():
    assert len(STEPS) == 22 and len(PIPELINES_SOURCES) == 19
    assert len(PIPELINES_ALL) == len(set(PIPELINES_ALL)) == 51


@pytest.mark.parametrize("package", PACKAGES)
def test_wildcard_import_binds_exactly_the_public_names(package):
    expected, _ = PACKAGES[package]
    assert importlib.import_module(package).__all__ == expected
    namespace = {}
    exec(f"from {package} import *", namespace)
    namespace.pop("__builtins__")
    assert sorted(namespace) == sorted(expected)


@pytest.mark.parametrize("package", PACKAGES)
def test_every_public_name_is_the_defining_modules_own_object(package):
    _, sources = PACKAGES[package]
    loaded = importlib.import_module(package)
    for module, names in sources.items():
        defining = importlib.import_module(module)
        for name in names:
            assert getattr(loaded, name) is getattr(defining, name), f"{package}.{name} is not {module}.{name}"


def test_the_pipelines_package_does_not_expose_the_fingerprint_names():
    import vexo_lanthor.core.pipelines as pipelines

    assert not set(FINGERPRINT_ALL) & set(pipelines.__all__)
    assert not hasattr(pipelines, "FingerprintPipeline") and not hasattr(pipelines, "FingerprintStep")


@pytest.mark.slow
@pytest.mark.parametrize("package", PACKAGES)
def test_importing_the_package_leaves_great_expectations_unloaded(package):
    # A fresh interpreter: in this process another test may already have loaded it.
    code = (f"import sys, {package}\n"
            "loaded = sorted(m for m in sys.modules if m.split('.')[0] == 'great_expectations')\n"
            "print(len(loaded))")
    result = subprocess.run([sys.executable, "-c", code], cwd=Path(vexo_lanthor.__file__).parent.parent,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "0"
