"""The debias pipeline, its thresholds and summaries, and the evaluation of a debias run after repair."""

import json
import logging

import numpy as np
import pandas as pd
import pytest

import fakes_repair
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.metrics.accuracy import accuracy, true_pos_rate
from vexo_lanthor.core.models import Model
from vexo_lanthor.core.pipelines.data_pipeline import DataPipeline
from vexo_lanthor.core.pipelines.debias_pipeline import THRESHOLD_DEFINITIONS, DebiasPipeline, EvaluateSourcesBiasStep
from vexo_lanthor.core.pipelines.evaluate_debias_pipeline import EvaluateDebiasPipeline
from vexo_lanthor.core.pipelines.identify_pipeline import IdentifyBiasSources
from vexo_lanthor.core.pipelines.pipeline import Pipeline, PipelineState
from vexo_lanthor.core.pipelines.repair_pipeline import RepairResamplePipeline
from vexo_lanthor.core.pipelines.step import Step
from vexo_lanthor.core.pipelines.steps import (
    CalculateMetricsStep,
    CalculatePipelineChangeStatsStep,
    CalculateRepairedMetricsStep,
    DebiasPipelineKPIsStep,
    FitModelStep,
    FitRepairedModelStep,
)
from vexo_lanthor.core.store import Store

PARAMS = BiasParams(protected="gender", privileged=["m"], unprivileged=["f"], positive_outcome_label=1,
                    negative_outcome_label=0)
SUMMARY_KEYS = ("profiler_dataframe_clean", "profiler_dataframe_top5", "sampling_dataframe_clean",
                "proxy_dataframe_clean", "corr_dataframe_clean", "issues_dataframe_final")
PROFILER, STATS = "ProfilerStep", "ProtectedStatsStep"
DEFAULT_ROWS = [(PROFILER, "descriptive_metric", "mean"), (PROFILER, "index_threshold", 20),
                (PROFILER, "limited_features_threshold", 0.2), (PROFILER, "group_threshold", 1000),
                (STATS, "group_threshold", 1000), (STATS, "low_priv_sample_threshold", 0.8),
                (STATS, "low_unpriv_sample_threshold", 0.8), (STATS, "priv_skew_threshold", 0.2),
                (STATS, "unpriv_skew_threshold", 0.2), (STATS, "correlation_threshold", 0.2),
                (STATS, "limited_features_threshold", 0.2), (STATS, "proxy_threshold", 0.5)]


def frame(n=40, seed=0):
    rng = np.random.default_rng(seed)
    gender = np.where(rng.random(n) < 0.5, "m", "f")
    income = rng.normal(50, 10, n)
    approved = (income + 5 * (gender == "m") > 50).astype(int)
    return pd.DataFrame({"income": income, "savings": rng.normal(5, 1, n), "gender": gender, "approved": approved})


class ThresholdArchitecture:
    """A stub estimator: approves when the first feature exceeds a cut learnt as the training mean."""

    def __init__(self):
        self.fits = 0

    def fit(self, x, y):
        self.fits += 1
        self.cut = float(np.asarray(x, dtype=float)[:, 0].mean())
        return self

    def predict(self, x):
        return (np.asarray(x, dtype=float)[:, 0] > self.cut).astype(int)


class FakeIdentifyStep(Step):
    """Writes what an identification leaves in the store: two segments over the training rows, one biased."""

    def execute(self, log, pipeline):
        store = pipeline.store
        n = store.dataset.number_of_training_samples
        first = np.arange(n) < n // 2
        store.all_segment_labels = [0, 1]
        store.biased_segment_labels = [1]
        store.segment_masks = {0: first, 1: ~first}
        store.segment_business_rules = {0: "first", 1: "second"}
        store.thresholds.extend(DEFAULT_ROWS)
        for key in SUMMARY_KEYS:
            setattr(store, key, pd.DataFrame({"run": [store.dataset.name]}))
        store.issues_summary = pd.DataFrame({"issue": ["skew"], "features": ["income"], "segments": [[1]]})
        store.nr_issues_tested = 2


class FakeIdentifyPipeline(Pipeline):
    TYPE = "identify"

    def __init__(self, **kwargs):
        super().__init__(steps=[FakeIdentifyStep()], **kwargs)


def data_pipeline(**kwargs):
    dataset = fakes_repair.bias_dataset(frame(60, 0), frame(30, 1), target_categorical=True, name="base")
    return DataPipeline(dataset=dataset, bias_params=PARAMS, model=Model(ThresholdArchitecture()),
                        metrics=[accuracy, true_pos_rate], **kwargs)


def test_missing_data_pipeline_is_refused():
    with pytest.raises(ValueError, match="^The DebiasPipeline needs a DataPipeline object that stores the dataset"):
        DebiasPipeline(metrics=[accuracy])


@pytest.mark.parametrize("given, expected", [
    ("both", [FakeIdentifyPipeline, RepairResamplePipeline, FitRepairedModelStep, CalculateRepairedMetricsStep,
              CalculatePipelineChangeStatsStep, DebiasPipelineKPIsStep]),
    ("identify", [FakeIdentifyPipeline, FitModelStep, CalculateMetricsStep, DebiasPipelineKPIsStep]),
    ("repair", [RepairResamplePipeline, FitRepairedModelStep, CalculateRepairedMetricsStep,
                CalculatePipelineChangeStatsStep]),
])
def test_step_lists_follow_the_given_pipelines(given, expected):
    data = data_pipeline()
    identify = FakeIdentifyPipeline() if given in ("both", "identify") else None
    repair = RepairResamplePipeline() if given in ("both", "repair") else None
    debias = DebiasPipeline(data, steps=["ignored"], identify_pipeline=identify, repair_pipeline=repair)
    assert [type(step) for step in debias.steps] == expected
    for child in (identify, repair):
        if child is not None:
            assert child.parent_id == debias.id
    changes = [s for s in debias.steps if isinstance(s, CalculatePipelineChangeStatsStep)]
    assert all(step.baseline_pipeline is data for step in changes)


def test_chained_store_presets_shared_tables_and_tags(caplog):
    data = data_pipeline()
    metrics = [accuracy]
    owned = FakeIdentifyPipeline()
    owned.parent_id = 999
    debias = DebiasPipeline(data, metrics=metrics, identify_pipeline=owned, repair_pipeline=RepairResamplePipeline())
    assert debias.metrics is metrics and debias.model is data.model and debias.parent_id == data.id
    assert set(debias.store._db) == {"thresholds", "compared_pred_metrics"}
    assert debias.store.repaired_datasets is data.store.repaired_datasets
    assert data.store.tags[-1] == "debias pipeline" and owned.parent_id == 999
    assert DebiasPipeline(data, metrics=[]).metrics == [true_pos_rate]
    alone = DebiasPipeline(data, store=Store())
    assert set(alone.store._db) == {"repaired_datasets", "thresholds", "computed_metrics", "protected_metrics",
                                    "diff_metrics", "compared_pred_metrics", "tags"}
    with pytest.raises(TypeError):
        DebiasPipeline(data, parent_pipeline=data)


def test_fitted_model_warns_and_identify_only_respects_refit(caplog):
    data = data_pipeline()
    data.run()
    with caplog.at_level(logging.WARNING):
        kept = DebiasPipeline(data, identify_pipeline=FakeIdentifyPipeline())
    assert sum(r.getMessage().startswith("Warning: potential data leak.") for r in caplog.records) == 1
    kept.run()
    assert data.model.model_architecture.fits == 1
    DebiasPipeline(data, identify_pipeline=FakeIdentifyPipeline(), refit=True).run()
    assert data.model.model_architecture.fits == 2


def test_full_run_with_identify_and_repair():
    data = data_pipeline()
    data.run()
    debias = DebiasPipeline(data, identify_pipeline=FakeIdentifyPipeline(), repair_pipeline=RepairResamplePipeline())
    debias.run()
    assert debias.state is PipelineState.COMPLETE
    assert debias.store.tags[-1] == "Repair - Resample unbiased groups" and "debias pipeline" in debias.store.tags
    repaired = debias.get_repaired_dataset()
    assert data.store.repaired_datasets == [repaired]
    assert debias.name in data.store.computed_metrics and debias.store.compared_pred_metrics
    kpis = debias.get_kpis()
    assert kpis is data.store.kpis and kpis["nr_issues_found"] == 1 and kpis["nr_issues_tested"] == 4
    features, target, protected = debias.get_identify_segment_by_label(1)
    n = debias.get_dataset().number_of_training_samples
    assert len(features) == len(target) == len(protected) == n - n // 2
    assert debias.get_issues_summary() is debias.store.issues_summary
    assert debias.get_profiler_top5() is debias.store.profiler_dataframe_top5
    assert debias.get_model_fit() is debias.model.model_fitted
    assert debias.get_model_architecture() is debias.model.model_architecture


def test_segment_getters_report_missing_entries():
    debias = DebiasPipeline(data_pipeline(), repair_pipeline=RepairResamplePipeline())
    with pytest.raises(AttributeError, match="^there is no mask available for the segment$"):
        debias.get_identify_segment_all_labels()
    with pytest.raises(AttributeError, match="all_segment_labels"):
        debias.get_identify_segment_by_label(0)
    debias.store.all_segment_labels = [0, 1]
    with pytest.raises(ValueError, match="^99 not in the segments definedby the identify method$"):
        debias.get_identify_segment_by_label(99)
    with pytest.raises(AttributeError, match="^There is no mask available for the segment$"):
        debias.get_identify_segment_by_label(0)
    debias.store.segment_masks = {0: [True, False]}
    with pytest.raises(KeyError):
        debias.get_identify_segment_by_label(1)
    n = debias.get_dataset().number_of_training_samples
    with pytest.raises(ValueError, match=f"segment 0 has 2 entries but the training split has {n} rows"):
        debias.get_identify_segment_by_label(0)


def test_thresholds_table_rows_columns_and_json():
    debias = DebiasPipeline(data_pipeline(), repair_pipeline=RepairResamplePipeline())
    empty = debias.get_thresholds()
    assert list(empty.columns) == ["threshold", "value", "definition"] and empty.empty
    assert json.loads(debias.get_thresholds_json())["columns"] == ["threshold", "value", "definition"]
    debias.store.thresholds.extend(DEFAULT_ROWS * 2 + [("OtherStep", "index_threshold", 5),
                                                       ("ProtectedStatsStep", "ratio_resample", 1)])
    table = debias.get_thresholds()
    assert len(table) == 9 and list(table["threshold"]) == [name for name, _ in THRESHOLD_DEFINITIONS]
    assert dict(zip(table["threshold"], table["definition"])) == dict(THRESHOLD_DEFINITIONS)
    assert pd.get_option("display.max_colwidth") == 200
    debias.store.thresholds.append(("ProtectedStatsStep", "group_threshold", 150))
    rows = debias.get_thresholds()
    assert list(rows.loc[rows["threshold"] == "group_threshold", "value"]) == [150, 1000]
    assert json.loads(debias.get_thresholds_json())["data"][0][0] == "index_threshold"


def test_evaluate_debias_construction_and_presets():
    with pytest.raises(ValueError, match="^The debias_pipeline parameter cannot be None$"):
        EvaluateDebiasPipeline(data_pipeline=data_pipeline())
    identify = FakeIdentifyPipeline()
    debias = DebiasPipeline(data_pipeline(), identify_pipeline=identify, repair_pipeline=RepairResamplePipeline())
    evaluate = EvaluateDebiasPipeline(debias_pipeline=debias, steps=[])
    assert evaluate.data_pipeline is debias.data_pipeline and evaluate.identify_pipeline is identify
    assert [type(step) for step in evaluate.steps] == [EvaluateSourcesBiasStep] and evaluate.parent_id == debias.id
    assert len(evaluate.store._db) == 15 and evaluate.get_identify_segment_labels() == []
    assert evaluate.store.issues_summary is not evaluate.store.segment_masks
    with pytest.raises(ValueError, match="^3 not in the segments definedby the identify method$"):
        evaluate.get_identify_segment_by_label(3)
    parent = Store()
    parent.issues_summary = "kept"
    inheriting = EvaluateDebiasPipeline(debias_pipeline=debias, store=Store(parent))
    assert inheriting.get_issues_summary_after_repair() == "kept"
    emptied = EvaluateDebiasPipeline(debias_pipeline=debias)
    emptied.steps.clear()
    emptied.run()
    assert emptied.state is PipelineState.COMPLETE


def test_evaluation_repeats_the_identification_on_the_first_repaired_dataset():
    data = data_pipeline()
    data.run()
    data.store.encoder = {"gender": "enc"}
    identify = FakeIdentifyPipeline()
    debias = DebiasPipeline(data, identify_pipeline=identify, repair_pipeline=RepairResamplePipeline())
    debias.run()
    first = debias.get_repaired_dataset()
    data.store.repaired_datasets.append("second, never evaluated")
    before = debias.store.issues_summary
    evaluate = EvaluateDebiasPipeline(debias_pipeline=debias, name="evaluation")
    evaluate.store.segment_business_rules = ["untouched"]
    evaluate.run()
    assert evaluate.state is PipelineState.COMPLETE
    store = evaluate.store
    assert store.dataset is first and store.bias_params is PARAMS
    assert store.profiler_dataframe_clean["run"].tolist() == [first.name]
    assert evaluate.get_issues_summary_before_repair() is before
    assert evaluate.get_profiler_before_repair()["run"].tolist() == ["base"]
    assert store.segment_business_rules == ["untouched"] and store.compared_pred_metrics == {}
    for key in ("computed_metrics", "diff_metrics", "protected_metrics"):
        assert "evaluation" in getattr(store, key)
        assert not any(name.startswith("DebiasPipeline") for name in getattr(store, key))
    features, _, _ = evaluate.get_identify_segment_by_label(0)
    assert len(features) == first.number_of_training_samples // 2
    # The identify pipeline ran a second time, over the evaluation's own debias store.
    assert identify.store is not debias.store


@pytest.mark.parametrize("has_encoder", [True, False])
def test_evaluation_copies_the_encoder_only_when_the_debias_store_has_one(monkeypatch, has_encoder):
    seen = []
    original = DebiasPipeline.run

    def spy(self):
        seen.append(self.store._db.get("encoder", "absent"))
        original(self)

    data = data_pipeline(encoder={"gender": "enc"})
    data.run()
    debias = DebiasPipeline(data, identify_pipeline=FakeIdentifyPipeline(), repair_pipeline=RepairResamplePipeline())
    debias.run()
    if not has_encoder:
        del data.store.encoder
    monkeypatch.setattr(DebiasPipeline, "run", spy)
    EvaluateDebiasPipeline(debias_pipeline=debias).run()
    assert seen == [{"gender": "enc"} if has_encoder else "absent"]


@pytest.mark.slow
def test_real_bias_sources_identification_in_a_debias_and_evaluation_run():
    rng = np.random.default_rng(3)
    n = 400
    gender = rng.integers(0, 2, n)
    housing = rng.integers(0, 3, n)
    income = rng.normal(50, 10, n) + 5 * gender
    approved = ((income + 10 * (housing == 2) + rng.normal(0, 8, n)) > 55).astype(int)
    data = pd.DataFrame({"housing": housing, "income": income, "savings": rng.normal(5, 1, n), "gender": gender,
                         "approved": approved})
    dataset = fakes_repair.bias_dataset(data.iloc[:280], data.iloc[280:], continuous=["income", "savings"],
                                        target_categorical=True)
    params = BiasParams(protected="gender", privileged=[1], unprivileged=[0], positive_outcome_label=1,
                        negative_outcome_label=0)
    baseline = DataPipeline(dataset=dataset, bias_params=params, encoder={}, model=Model(ThresholdArchitecture()))
    baseline.run()
    debias = DebiasPipeline(baseline, identify_pipeline=IdentifyBiasSources(min_cluster_size=30),
                            repair_pipeline=RepairResamplePipeline())
    debias.run()
    assert debias.state is PipelineState.COMPLETE
    labels = debias.get_identify_segment_all_labels()
    assert labels and len(debias.store.repaired_datasets) == 1
    features, target, protected = debias.get_identify_segment_by_label(labels[0])
    assert len(features) == int(np.sum(debias.store.segment_masks[labels[0]]))
    assert set(debias.get_thresholds()["threshold"]) == {name for name, _ in THRESHOLD_DEFINITIONS}
    evaluate = EvaluateDebiasPipeline(debias_pipeline=debias)
    evaluate.run()
    assert evaluate.state is PipelineState.COMPLETE and evaluate.get_identify_segment_all_labels()
