"""Refitting and measuring on repaired data, comparing predictions, and a whole repair run on the credit sample."""

import logging
import warnings
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import confusion_matrix
from threadpoolctl import threadpool_limits

from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from vexo_lanthor.core.metrics.accuracy import AccuracyMetric, accuracy
from vexo_lanthor.core.metrics.bias import demographic_parity, equal_opportunity
from vexo_lanthor.core.metrics.metrics import predictions_changed
from vexo_lanthor.core.models import DefaultLogisticRegression
from vexo_lanthor.core.pipelines.steps import (
    BinningStep,
    CalculateMetricsStep,
    CalculatePipelineChangeStatsStep,
    CalculateRepairedMetricsStep,
    DataPipelineKPIsStep,
    DebiasPipelineKPIsStep,
    FitModelStep,
    FitRepairedModelStep,
    ResampleCustomSegmentsStep,
    ResampleUnbiasedSegmentsStep,
)
from vexo_lanthor.core.store import Store
from vexo_lanthor.core.utils import load_sample, split_dataset

NO_LIST = "No repaired datasets are available in the" + " " * 16 + "pipeline store for the FitRepairedModelStep"
NO_REPAIRED_METRICS = " There is no repaired dataset available for CalculateRepairedMetricsStep"


def small_dataset(stand_ins, n_train=6, offset=0.0):
    frame = pd.DataFrame({"a": np.arange(n_train, dtype=float) + offset, "approved": [1, 0] * (n_train // 2),
                          "gender": ["m", "f"] * (n_train // 2)})
    valid = pd.DataFrame({"a": [0.5, 1.5, 2.5, 3.5], "approved": [1, 1, 0, 1], "gender": ["m", "f", "m", "f"]})
    return stand_ins.bias_dataset(frame, valid)


def repaired_setup(stand_ins, gender_params, fitted=False, n_datasets=2, metrics=None):
    architecture = stand_ins.CountingArchitecture()
    model = stand_ins.Model(model_architecture=architecture,
                            model_fitted=stand_ins.FixedPredictions([1, 0, 1, 1]) if fitted else None)
    data = stand_ins.DataPipeline(dataset=small_dataset(stand_ins), model=model, bias_params=gender_params)
    data.store.repaired_datasets.extend(small_dataset(stand_ins, 2 * (k + 1), offset=10.0 * k)
                                        for k in range(n_datasets))
    return data, stand_ins.DebiasPipeline(data, metrics=metrics), architecture


def messages(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records]


# ---------------------------------------------------------------- FitRepairedModelStep


@pytest.mark.parametrize(
    ("fitted", "refit", "line", "fits"),
    [(False, False, "Fitting model", 1), (True, True, "Refitting model", 1), (True, False, None, 0)])
def test_fit_repaired_model_fits_the_last_repaired_training_split(stand_ins, gender_params, step_log, caplog,
                                                                  fitted, refit, line, fits):
    data, debias, architecture = repaired_setup(stand_ins, gender_params, fitted=fitted)
    with caplog.at_level(logging.INFO, logger=step_log.name):
        FitRepairedModelStep(refit=refit).execute(step_log, debias, unused=1)
    assert messages(caplog) == ([(logging.INFO, line)] if line else [])
    assert len(architecture.fits) == fits
    if fits:
        x, y = architecture.fits[0]
        assert isinstance(x, np.ndarray) and x[:, 0].tolist() == [10.0, 11.0, 12.0, 13.0]


def test_fit_repaired_model_reports_a_missing_or_empty_list(stand_ins, gender_params, step_log, caplog):
    step = FitRepairedModelStep()
    with caplog.at_level(logging.INFO, logger=step_log.name):
        step.execute(step_log, SimpleNamespace(store=Store()))
        data, debias, architecture = repaired_setup(stand_ins, gender_params, n_datasets=0)
        step.execute(step_log, debias)
    assert messages(caplog) == [(logging.ERROR, NO_LIST),
                                (logging.ERROR, "There were no repaired datasets available")]
    assert all(r.exc_info for r in caplog.records) and architecture.fits == []
    assert NO_LIST.count(" " * 16) == 1 and " " * 17 not in NO_LIST


@pytest.mark.parametrize(("index", "by_id", "expected_first"), [(0, None, 10.0), (-2, None, 0.0), (1, None, 10.0),
                                                                 (None, 0, 0.0), (5, 1, 10.0)])
def test_fit_repaired_model_selects_by_id_then_index(stand_ins, gender_params, step_log, index, by_id,
                                                     expected_first):
    data, debias, architecture = repaired_setup(stand_ins, gender_params)
    dataset_id = data.store.repaired_datasets[by_id].id if by_id is not None else None
    FitRepairedModelStep(repaired_dataset_index=index, repaired_dataset_id=dataset_id).execute(step_log, debias)
    assert architecture.fits[0][0][0, 0] == expected_first


@pytest.mark.parametrize("selection", [dict(repaired_dataset_index=7), dict(repaired_dataset_id="no such id")])
def test_no_matching_repaired_dataset_logs_the_empty_list_messages(stand_ins, gender_params, step_log, caplog,
                                                                   selection):
    data, debias, architecture = repaired_setup(stand_ins, gender_params)
    with caplog.at_level(logging.ERROR, logger=step_log.name):
        FitRepairedModelStep(**selection).execute(step_log, debias)
        CalculateRepairedMetricsStep(**selection).execute(step_log, debias)
    assert messages(caplog) == [(logging.ERROR, "There were no repaired datasets available"),
                                (logging.ERROR, NO_REPAIRED_METRICS)]
    assert architecture.fits == [] and debias.name not in data.store.computed_metrics


# ---------------------------------------------------------------- CalculateRepairedMetricsStep


def test_repaired_metrics_store_records_beside_the_baseline(stand_ins, gender_params, step_log, caplog):
    data, debias, _ = repaired_setup(stand_ins, gender_params, fitted=True)
    data.store.computed_metrics[data.name] = ["baseline"]
    with caplog.at_level(logging.INFO, logger=step_log.name):
        CalculateRepairedMetricsStep().execute(step_log, debias)
    store = data.store
    # Predictions 1,0,1,1 against 1,1,0,1 (m,f,m,f): overall 2 of 3, male 1 of 1, female 1 of 2.
    assert store.computed_metrics == {data.name: ["baseline"],
                                      debias.name: [AccuracyMetric("true_pos_rate", 2 / 3)]}
    assert store.diff_metrics[debias.name] == []
    assert store.protected_metrics[debias.name] == [{"true_pos_rate": ("privileged", 1.0, "unprivileged", 0.5)}]
    assert messages(caplog) == [(logging.INFO, "Computed metrics for the repaired dataset")]


def test_step_metrics_join_the_pipeline_metrics_once(stand_ins, gender_params, step_log):
    data, debias, _ = repaired_setup(stand_ins, gender_params, fitted=True,
                                     metrics=[accuracy, equal_opportunity, accuracy])
    step = CalculateRepairedMetricsStep(step_metrics=[demographic_parity, accuracy])
    step.execute(step_log, debias)
    assert [r.name for r in data.store.computed_metrics[debias.name]] == ["accuracy", "demographic_parity"]
    assert [list(d) for d in data.store.diff_metrics[debias.name]] == [["equal_opportunity"],
                                                                       ["demographic_parity"]]
    assert [list(d) for d in data.store.protected_metrics[debias.name]] == [
        ["accuracy"], ["equal_opportunity"], ["demographic_parity"]]
    assert debias.metrics == [accuracy, equal_opportunity, accuracy]


def test_repaired_metrics_without_a_list_and_with_kept_predictions(stand_ins, gender_params, step_log, caplog):
    with caplog.at_level(logging.ERROR, logger=step_log.name):
        CalculateRepairedMetricsStep().execute(step_log, SimpleNamespace(store=Store()))
    assert messages(caplog) == [(logging.ERROR, NO_REPAIRED_METRICS)]
    data, debias, _ = repaired_setup(stand_ins, gender_params, fitted=True)
    step = CalculateRepairedMetricsStep(repaired_dataset_index=0)
    step.execute(step_log, debias)
    first = step.pred
    debias.model.model_fitted = stand_ins.FixedPredictions([0, 0, 0, 0])
    step.execute(step_log, debias)
    assert step.pred is first


# ---------------------------------------------------------------- CalculatePipelineChangeStatsStep


def change_setup(stand_ins, gender_params, baseline_predictions, current_predictions):
    data = stand_ins.DataPipeline(dataset=small_dataset(stand_ins), bias_params=gender_params,
                                  model=stand_ins.Model(model_fitted=stand_ins.FixedPredictions(baseline_predictions)))
    debias = stand_ins.DebiasPipeline(data)
    debias.model = stand_ins.Model(model_fitted=stand_ins.FixedPredictions(current_predictions))
    debias.store.repaired_datasets.append(small_dataset(stand_ins))
    return data, debias


@pytest.mark.parametrize(("baseline", "current", "expected"), [
    ([1, 1, 0, 0], [1, 0, 1, 0], [1, 1, 2, 0, 0]),
    ([1, 1, 1], [0, 0, 1], [2, 0, 2, -2, 2]),
    ([1, 0, 1], [1, 0, 1], [0, 0, 0, 0, 0]),
])
def test_change_statistics_count_changed_predictions(stand_ins, gender_params, step_log, caplog, baseline, current,
                                                     expected):
    data, debias = change_setup(stand_ins, gender_params, baseline, current)
    with caplog.at_level(logging.INFO, logger=step_log.name):
        CalculatePipelineChangeStatsStep(baseline_pipeline=data, metrics=[]).execute(step_log, debias)
    assert list(debias.store.compared_pred_metrics.values()) == expected
    assert messages(caplog) == [(logging.INFO, "Compare pipeline predictions")]


def test_change_statistics_agree_with_the_confusion_matrix():
    rng = np.random.default_rng(3)
    before, after = rng.integers(0, 2, 500), rng.integers(0, 2, 500)
    counts = predictions_changed(before, after, 1, 0)
    (kept_negative, to_positive), (to_negative, kept_positive) = confusion_matrix(before, after, labels=[0, 1])
    assert (counts["pos_outcome_changed"], counts["neg_outcome_changed"]) == (to_negative, to_positive)
    assert counts["count_all_pos_changed"] == to_positive - to_negative


def test_predictions_of_different_lengths_cannot_be_compared(stand_ins, gender_params, step_log):
    data, debias = change_setup(stand_ins, gender_params, [1] * 100, [1] * 99)
    with pytest.raises(IndexError) as raised:
        CalculatePipelineChangeStatsStep(baseline_pipeline=data).execute(step_log, debias)
    assert str(raised.value) == (
        "The length of the array with model predictions for the baseline pipeline validation dataset is different "
        "than the length of the array with model predictions for the pipeline validation dataset. The two arrays "
        "with predictions cannot be compared")
    assert debias.store.compared_pred_metrics == {}


def test_change_statistics_report_what_is_missing(stand_ins, gender_params, step_log, caplog):
    data, debias = change_setup(stand_ins, gender_params, [1, 0], [0, 1])
    architecture = stand_ins.CountingArchitecture()
    debias.model = stand_ins.Model(model_architecture=architecture)
    with caplog.at_level(logging.INFO, logger=step_log.name):
        CalculatePipelineChangeStatsStep().execute(step_log, debias)
        data.model = None
        CalculatePipelineChangeStatsStep(baseline_pipeline=data).execute(step_log, debias)
        debias.store.repaired_datasets.clear()
        CalculatePipelineChangeStatsStep(baseline_pipeline=data).execute(step_log, debias)
    assert messages(caplog) == [
        (logging.INFO, "Fitting model on the repaired dataset"),
        (logging.ERROR, "There is no dataset available for the baseline pipeline"),
        (logging.ERROR, "There is no model available for the baseline pipeline"),
        (logging.ERROR, "There are no repaired datasets to compare to the initial dataset")]
    assert len(architecture.fits) == 1 and debias.store.compared_pred_metrics == {}


def test_the_last_comparison_function_wins(stand_ins, gender_params, step_log, caplog):
    data, debias = change_setup(stand_ins, gender_params, [1, 0], [0, 1])
    with caplog.at_level(logging.INFO, logger=step_log.name):
        CalculatePipelineChangeStatsStep(data, [predictions_changed, lambda **kw: "second"]).execute(step_log, debias)
    assert debias.store.compared_pred_metrics == "second"
    assert [m for _, m in messages(caplog)] == ["Compare pipeline predictions"] * 2


# ---------------------------------------------------------------- a whole run on the credit sample


@pytest.fixture(scope="module")
def credit():
    """The credit sample with its text columns as codes, split 70/30, gender (male privileged) as protected."""
    data = load_sample("credit")
    encoded = data.copy()
    text = [c for c in data.columns if data[c].dtype == object]
    for column in text:
        encoded[column] = pd.factorize(data[column], sort=True)[0]
    train, valid, _ = split_dataset(data, (0.7, 0.3, 0.0), 42)
    features = [c for c in data.columns if c != "approved"]
    col = {"features_col": features, "cat_col": text, "cont_col": [c for c in features if c not in text]}
    parts = {}
    for split, rows in (("train", list(train)), ("valid", list(valid))):
        parts[f"x_{split}"] = encoded.iloc[rows][features]
        parts[f"y_{split}"] = encoded.iloc[rows]["approved"]
        parts[f"protected_{split}"] = data.iloc[rows]["gender"]
    dataset = BiasPandasDataset(col=col, target_name="approved", protected_name="gender", **parts)
    params = BiasParams(protected="gender", privileged=["male"], unprivileged=["female"], positive_outcome_label=1,
                        negative_outcome_label=0)
    return SimpleNamespace(data=data, dataset=dataset, params=params, train=list(train))


def approval_gap(target, protected):
    target, protected = np.asarray(target), np.asarray(protected)
    return target[protected == "male"].mean() - target[protected == "female"].mean()


def run_repair(stand_ins, credit, repair_step, segments=None):
    dataset, params = credit.dataset, credit.params
    data = stand_ins.DataPipeline(dataset=dataset, model=DefaultLogisticRegression(), bias_params=params,
                                  metrics=[demographic_parity])
    data.steps = [FitModelStep(dataset.features_training, dataset.target_training, refit=False),
                  CalculateMetricsStep(x=dataset.features_validation, label=dataset.target_validation,
                                       protected=dataset.protected_validation, bias_params=params,
                                       metrics=data.metrics),
                  DataPipelineKPIsStep(), BinningStep()]
    # A 13-feature regression gains nothing from BLAS threads, and a busy machine makes them very slow.
    with threadpool_limits(limits=1):
        data.run()
    debias = stand_ins.DebiasPipeline(data, metrics=[demographic_parity])
    store = debias.store
    store.issues_summary = pd.DataFrame({"segments": pd.Series([], dtype=object)})
    store.nr_issues_tested = 6
    store.all_segment_labels = list(segments or [])
    if segments:
        store.segment_masks, store.biased_segment_labels = segments, []
    debias.steps = [stand_ins.RepairPipeline(steps=[repair_step]), FitRepairedModelStep(),
                    CalculateRepairedMetricsStep(), CalculatePipelineChangeStatsStep(baseline_pipeline=data),
                    DebiasPipelineKPIsStep()]
    with warnings.catch_warnings(), threadpool_limits(limits=1):
        # The repaired fit sees arrays, the predictions a named table.
        warnings.simplefilter("ignore", UserWarning)
        debias.run()
    [[baseline]] = [list(d.values()) for d in data.store.diff_metrics[data.name]]
    [[repaired]] = [list(d.values()) for d in data.store.diff_metrics[debias.name]]
    return data, debias, baseline, repaired


def employment_levels(credit):
    levels = credit.data.iloc[credit.train]["employment"].to_numpy()
    return {f"employment == {level}": levels == level for level in sorted(set(levels))}


@pytest.mark.parametrize("how", ["one all-rows mask", "unbiased feature-level segments"])
def test_repair_makes_the_bias_metric_fall_on_the_credit_sample(stand_ins, credit, how):
    if how == "one all-rows mask":
        step, segments = ResampleCustomSegmentsStep(1, {"all rows": np.ones(len(credit.train), bool)}), None
    else:
        step, segments = ResampleUnbiasedSegmentsStep(1), employment_levels(credit)
    data, debias, baseline, repaired = run_repair(stand_ins, credit, step, segments)
    dataset = data.store.dataset
    [repaired_dataset] = data.store.repaired_datasets
    assert approval_gap(dataset.target_training, dataset.protected_training) == pytest.approx(0.082, abs=5e-4)
    assert approval_gap(repaired_dataset.target_training, repaired_dataset.protected_training) == 0.0
    assert abs(repaired) <= abs(baseline) / 2
    kpis = data.store.kpis
    assert kpis["decrease_in_diff_priv_unpriv_due_mislabel"] >= 50
    assert (kpis["nr_issues_found"], kpis["nr_issues_tested"]) == (0, 6 * len(segments or []))
    # One model object, refitted in place, on the same validation table: nothing changes between the two.
    assert set(debias.store.compared_pred_metrics.values()) == {0}
    assert set(data.store.binned_dataset.features_training["income"].unique()) <= set(range(11))
