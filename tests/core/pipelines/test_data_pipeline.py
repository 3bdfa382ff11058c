"""The data pipeline and the repair resample pipeline over small bias datasets and fixed-answer models."""

import logging

import numpy as np
import pandas as pd
import pytest

import fakes_repair
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.metrics.accuracy import accuracy, true_pos_rate
from vexo_lanthor.core.metrics.bias import equal_opportunity
from vexo_lanthor.core.models import DefaultRandomForestClassifier, Model
from vexo_lanthor.core.pipelines.data_pipeline import PROTECTED_REMOVED_WARNING, DataPipeline
from vexo_lanthor.core.pipelines.pipeline import PipelineState
from vexo_lanthor.core.pipelines.repair_pipeline import RepairResamplePipeline
from vexo_lanthor.core.pipelines.steps import (
    BinningStep,
    CalculateMetricsStep,
    DataPipelineKPIsStep,
    FitModelStep,
    ResampleUnbiasedSegmentsStep,
)
from vexo_lanthor.core.store import Store

PARAMS = BiasParams(protected="gender", privileged=["m"], unprivileged=["f"], positive_outcome_label=1,
                    negative_outcome_label=0)
LEAK = "Warning: potential data leak."


def frame(n=40, seed=0):
    rng = np.random.default_rng(seed)
    gender = np.where(rng.random(n) < 0.5, "m", "f")
    income = rng.normal(50, 10, n)
    approved = (income + 5 * (gender == "m") > 52).astype(int)
    return pd.DataFrame({"income": income, "savings": rng.normal(5, 1, n), "gender": gender, "approved": approved})


@pytest.fixture
def dataset():
    return fakes_repair.bias_dataset(frame(40, 0), frame(20, 1), target_categorical=True)


class ConstantArchitecture:
    """A stub estimator: records its fits and predicts one label for every row it is given."""

    def __init__(self, label=1):
        self.label = label
        self.fits = []

    def fit(self, x, y):
        self.fits.append((x, y))
        return self

    def predict(self, x):
        return np.full(len(x), self.label)


@pytest.fixture
def counting_model():
    return Model(ConstantArchitecture(label=1))


def test_missing_dataset_or_bias_params_are_refused(dataset):
    with pytest.raises(ValueError, match="^A DataPipeline object needs a Dataset object to read data from$"):
        DataPipeline()
    with pytest.raises(ValueError, match="needs bias parameters passed in the bias_params variable$"):
        DataPipeline(dataset)
    # The second positional argument is the encoder.
    with pytest.raises(ValueError, match="bias_params variable"):
        DataPipeline(dataset, PARAMS)


def test_construction_fills_the_store_and_defaults(dataset, caplog):
    metrics = []
    with caplog.at_level(logging.WARNING):
        pipeline = DataPipeline(dataset, {"gender": "enc"}, PARAMS, metrics=metrics)
    assert isinstance(pipeline.get_model(), DefaultRandomForestClassifier)
    assert pipeline.get_model_fit() is None and pipeline.metrics == [true_pos_rate]
    store = pipeline.store
    assert (store.bias_params, store.encoder, store.dataset, store.model) == (PARAMS, {"gender": "enc"}, dataset, None)
    assert store.repaired_datasets == [] and store.kpis == {} and store.tags == ["data pipeline"]
    assert pipeline.get_debias_params_all() is PARAMS and pipeline.get_dataset() is dataset
    assert pipeline.get_debias_params_by_key("protected") is None and pipeline.auto_debias() is None
    assert pipeline.name[:12] == "DataPipeline" and len(pipeline.name) == 16
    # The protected column is held apart from the features: one removal notice, no leak warning.
    assert [r.getMessage() for r in caplog.records] == [PROTECTED_REMOVED_WARNING]


def test_given_store_keeps_inherited_and_own_tables(dataset, counting_model):
    parent = Store()
    parent.kpis = {"kept": 1}
    store = Store(parent_store=parent)
    computed = store.computed_metrics = {"x": 1}
    store.dataset = "old"
    metrics = [accuracy]
    pipeline = DataPipeline(dataset=dataset, bias_params=PARAMS, model=counting_model, metrics=metrics, store=store,
                            record_to_db=False, inherit_store=Store())
    assert pipeline.store is store and store.computed_metrics is computed and store.dataset is dataset
    assert "kpis" not in store._db and store.kpis == {"kept": 1}
    assert pipeline.metrics is metrics and pipeline.record_to_db is False


def test_fitted_model_logs_the_leak_warning_once(dataset, caplog):
    fitted = Model(model_fitted=fakes_repair.FixedPredictions([1] * 20))
    with caplog.at_level(logging.WARNING):
        DataPipeline(dataset=dataset, bias_params=PARAMS, model=fitted)
    assert sum(r.getMessage().startswith(LEAK) for r in caplog.records) == 1


def test_protected_feature_gives_no_removal_warning(caplog):
    data = frame(30)
    data["sex"] = data["gender"]
    dataset = fakes_repair.bias_dataset(data, frame(10, 2).assign(sex="m"), target_categorical=True)
    with caplog.at_level(logging.WARNING):
        DataPipeline(dataset=dataset, bias_params=BiasParams("sex", ["m"], ["f"], 1, 0))
    assert PROTECTED_REMOVED_WARNING not in [r.getMessage() for r in caplog.records]


def test_run_builds_four_default_steps_and_files_metrics_under_its_name(dataset, counting_model):
    pipeline = DataPipeline(dataset=dataset, bias_params=PARAMS, model=counting_model,
                            metrics=[accuracy, true_pos_rate, equal_opportunity], steps=[])
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert [type(step) for step in pipeline.steps] == [FitModelStep, CalculateMetricsStep, DataPipelineKPIsStep,
                                                      BinningStep]
    fit, metrics_step = pipeline.steps[:2]
    assert fit.x.equals(dataset.features_training) and fit.refit is False
    assert metrics_step.protected is dataset.protected_validation and metrics_step.bias_params is PARAMS
    store = pipeline.store
    assert list(store.computed_metrics) == list(store.protected_metrics) == list(store.diff_metrics) == [pipeline.name]
    label = dataset.target_validation.to_numpy()
    # The counting architecture predicts 1 everywhere.
    assert store.computed_metrics[pipeline.name][0]["accuracy"] == pytest.approx(label.mean())
    assert store.diff_metrics[pipeline.name] == [{"equal_opportunity": 0.0}]
    assert {"percentage_fn_privileged", "nr_pipelines_run"} <= set(store.kpis)
    assert set(store.feature_thresholds) == {"income", "savings"}
    steps = list(pipeline.steps)
    pipeline.init_steps()
    pipeline.run()
    assert pipeline.steps == steps and len(counting_model.model_architecture.fits) == 1


def test_given_steps_run_unchanged(dataset):
    fit = FitModelStep(None, None)
    pipeline = DataPipeline(dataset=dataset, bias_params=PARAMS, steps=[fit])
    pipeline.init_steps()
    assert pipeline.steps == [fit]


def test_init_steps_reads_the_dataset_of_the_store_at_that_moment(dataset):
    other = fakes_repair.bias_dataset(frame(12, 5), frame(6, 6), target_categorical=True)
    pipeline = DataPipeline(dataset=dataset, bias_params=PARAMS)
    pipeline.store.dataset = other
    pipeline.init_steps()
    assert pipeline.steps[0].x.equals(other.features_training)


# ---------------------------------------------------------------- repair


def test_repair_pipeline_defaults():
    repair = RepairResamplePipeline()
    assert repair.store._parent_store is None
    assert (repair.store.computed_metrics, repair.store.protected_metrics, repair.store.diff_metrics) == ({}, {}, {})
    (step,) = repair.steps
    assert isinstance(step, ResampleUnbiasedSegmentsStep) and step.ratio_resample == 1 and step.feature_list is None
    assert repair.random_seed == 4 and repair.parent_id is None and repair.name.startswith("RepairPipeline")
    first, second = repair.get_debias_params_all(), repair.get_debias_params_all()
    assert first == [] and first is not second


def test_repair_pipeline_over_a_data_pipeline(dataset):
    data = DataPipeline(dataset=dataset, bias_params=PARAMS)
    repair = RepairResamplePipeline(data, debias_metrics="m", random_seed=7)
    assert repair.store._parent_store is data.store and repair.get_dataset() is dataset
    assert repair.store.computed_metrics is data.store.computed_metrics
    assert repair.parent_id == data.id and repair.debias_metrics == "m" and repair.random_seed == 7
    own = Store()
    with_store = RepairResamplePipeline(pipeline=data, store=own, steps=[])
    assert with_store.store is own and own._parent_store is None and with_store.parent_id == data.id
    assert isinstance(with_store.steps[0], ResampleUnbiasedSegmentsStep)
    with pytest.raises(TypeError):
        RepairResamplePipeline(data, parent_pipeline=data)


def test_repair_pipeline_resamples_unflagged_segments_with_its_seed(dataset):
    data = DataPipeline(dataset=dataset, bias_params=PARAMS)
    store = Store(parent_store=data.store)
    n = dataset.number_of_training_samples
    store.all_segment_labels = [0, 1]
    store.biased_segment_labels = [1]
    store.segment_masks = {0: np.arange(n) < n // 2, 1: np.arange(n) >= n // 2}

    def run(seed):
        repair = RepairResamplePipeline(store=store, random_seed=seed)
        repair.run()
        return store.resampling_indx

    first = run(4)
    assert len(data.store.repaired_datasets) == 1 and list(first) == [0]
    assert store.thresholds[-1] == ("ResampleUnbiasedSegmentsStep", "ratio_resample", 1)
    assert all(np.array_equal(a, b) for a, b in zip(first[0], run(4)[0]))


class _HeldElsewhere:
    """A dataset whose rows another back end holds: nothing of it may be read."""

    data_backend = None

    def __getattr__(self, name):
        raise AssertionError(f"the refused dataset was read: {name}")


def _in_memory_pipelines():
    from vexo_lanthor.core.pipelines.identify_pipeline import (IdentifyBiasSources, IdentifyDemographicLeakagePipeline,
                                                               IdentifyLeakagePipeline, IdentifyTargetLeakagePipeline)
    from vexo_lanthor.core.pipelines.identify_pipeline_auto import IdentifyBiasSourcesAuto, IdentifyFeatureLeakPipelineAuto

    return [IdentifyBiasSources, IdentifyBiasSourcesAuto, IdentifyLeakagePipeline, IdentifyTargetLeakagePipeline,
            IdentifyDemographicLeakagePipeline, IdentifyFeatureLeakPipelineAuto, RepairResamplePipeline]


@pytest.mark.parametrize("made", ["constructor", *[cls.__name__ for cls in _in_memory_pipelines()]])
def test_a_pipeline_reading_rows_in_memory_refuses_a_dataset_of_another_back_end_by_name(made):
    """The data pipeline refuses it where it enters; a pipeline whose store was handed one refuses it at its
    run, before any step reads it (as the comparison leakage scan hands each dataset to its pipeline)."""
    from vexo_lanthor.core.datasets.backend import DataBackend

    held = _HeldElsewhere()
    held.data_backend = DataBackend.SPARK
    message = r"not implemented for DataBackend\.SPARK backend: its steps fit and predict the model"
    if made == "constructor":
        with pytest.raises(NotImplementedError, match="^DataPipeline " + message):
            DataPipeline(held, None, PARAMS)
        return
    cls = {cls.__name__: cls for cls in _in_memory_pipelines()}[made]
    store = Store()
    store.dataset = held
    pipeline = cls(store=store)
    with pytest.raises(NotImplementedError, match=f"^{made} " + message):
        pipeline.run()
    assert pipeline.state == PipelineState.IDLE
