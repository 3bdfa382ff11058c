"""The model fitting and metric calculation steps over stand-in pipelines."""

import logging
import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.metrics.accuracy import AccuracyMetric, accuracy, true_pos_rate
from vexo_lanthor.core.metrics.bias import demographic_parity, equal_opportunity
from vexo_lanthor.core.pipelines.steps import CalculateMetricsStep, FitModelStep


@pytest.mark.parametrize(
    ("already_fitted", "refit", "line", "fits"),
    [(False, False, "Fitting model", 1), (False, True, "Fitting model", 1),
     (True, True, "Refitting model", 1), (True, False, None, 0)],
)
def test_fit_model_step_fits_when_unfitted_or_asked(stand_ins, step_log, caplog, already_fitted, refit, line, fits):
    architecture = stand_ins.CountingArchitecture()
    before = stand_ins.FixedPredictions([0]) if already_fitted else None
    model = stand_ins.Model(model_architecture=architecture, model_fitted=before)
    pipeline = stand_ins.DataPipeline(model=model)
    x, y = pd.DataFrame({"a": [1.0, 2.0]}), pd.Series([0, 1])
    with caplog.at_level(logging.INFO, logger=step_log.name):
        FitModelStep(x, y, refit=refit).execute(step_log, pipeline, unused="ignored")
    assert [r.getMessage() for r in caplog.records] == ([line] if line else [])
    assert len(architecture.fits) == fits
    if fits:
        assert architecture.fits[0][0] is x and architecture.fits[0][1] is y
    else:
        assert model.model_fitted is before


def test_fit_model_step_defaults_to_refit_and_a_second_run_without_refit_does_nothing(stand_ins, step_log):
    architecture = stand_ins.CountingArchitecture()
    pipeline = stand_ins.DataPipeline(model=stand_ins.Model(model_architecture=architecture))
    assert FitModelStep(1, 2).refit is True
    step = FitModelStep(pd.DataFrame({"a": [1.0]}), pd.Series([1]), refit=False)
    step.execute(step_log, pipeline)
    step.execute(step_log, pipeline)
    assert len(architecture.fits) == 1


def metric_pipeline(stand_ins, gender_params):
    return stand_ins.DataPipeline(model=stand_ins.Model(model_fitted=stand_ins.FixedPredictions([1, 0, 1, 1, 0, 0])),
                                  bias_params=gender_params)


VALID = dict(x=pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]}), label=pd.Series([1, 1, 0, 1, 1, 0]),
             protected=pd.Series(["m", "m", "m", "f", "f", "f"]))


@pytest.mark.parametrize(
    ("metric", "computed", "grouped", "differences"),
    [(true_pos_rate, True, True, False), (accuracy, True, True, False), (equal_opportunity, False, True, True),
     (demographic_parity, True, True, True)],
)
def test_metric_results_follow_the_metric_name_table(stand_ins, gender_params, step_log, metric, computed, grouped,
                                                     differences):
    pipeline = metric_pipeline(stand_ins, gender_params)
    CalculateMetricsStep(bias_params=gender_params, metrics=[metric], **VALID).execute(step_log, pipeline)
    name = metric.__name__
    assert [list(e) for e in pipeline.store.computed_metrics[pipeline.name]] == ([[name]] if computed else [])
    assert [list(e) for e in pipeline.store.protected_metrics[pipeline.name]] == ([[name]] if grouped else [])
    assert [list(e) for e in pipeline.store.diff_metrics[pipeline.name]] == ([[name]] if differences else [])


def test_default_metric_gives_true_positive_rates_and_no_difference(stand_ins, gender_params, step_log, caplog):
    pipeline = metric_pipeline(stand_ins, gender_params)
    pipeline.store.computed_metrics["other"] = ["kept"]
    step = CalculateMetricsStep(bias_params=gender_params, **VALID)
    with caplog.at_level(logging.INFO, logger=step_log.name):
        step.execute(step_log, pipeline)
    # Predictions 1,0,1,1,0,0 against labels 1,1,0,1,1,0: overall 2 of 4, male 1 of 2, female 1 of 2.
    assert pipeline.store.computed_metrics == {"other": ["kept"], pipeline.name: [{"true_pos_rate": 0.5}]}
    assert pipeline.store.protected_metrics[pipeline.name] == [
        {"true_pos_rate": ("privileged", 0.5, "unprivileged", 0.5)}]
    assert pipeline.store.diff_metrics[pipeline.name] == []
    assert caplog.records[-1].getMessage() == "Computed metrics for the initial dataset"
    assert step.metrics == [true_pos_rate] and step.metrics is not CalculateMetricsStep().metrics


def test_predictions_are_kept_on_the_step_and_reused(stand_ins, gender_params, step_log):
    pipeline = metric_pipeline(stand_ins, gender_params)
    step = CalculateMetricsStep(bias_params=gender_params, **VALID)
    step.execute(step_log, pipeline)
    first = step.pred
    pipeline.model.model_fitted = stand_ins.FixedPredictions([0] * 6)
    step.execute(step_log, pipeline)
    assert step.pred is first
    assert pipeline.store.computed_metrics[pipeline.name] == [{"true_pos_rate": 0.5}]


def test_given_predictions_never_touch_the_model(gender_params, step_log):
    store = SimpleNamespace(computed_metrics={}, protected_metrics={}, diff_metrics={})
    pipeline = SimpleNamespace(name="p", store=store)  # no model attribute at all
    step = CalculateMetricsStep(pred=np.array([1, 1, 1, 1, 1, 1]), bias_params=gender_params,
                                metrics=[accuracy, accuracy], **VALID)
    step.execute(step_log, pipeline)
    assert store.computed_metrics["p"] == [{"accuracy": 4 / 6}, {"accuracy": 4 / 6}]


def test_empty_metric_list_still_predicts_and_stores_empty_lists(stand_ins, gender_params, step_log):
    pipeline = metric_pipeline(stand_ins, gender_params)
    step = CalculateMetricsStep(bias_params=gender_params, metrics=[], **VALID)
    step.execute(step_log, pipeline)
    assert step.pred is not None
    assert pipeline.store.computed_metrics[pipeline.name] == []
    assert pipeline.store.diff_metrics[pipeline.name] == []


def test_difference_is_plain_when_the_unprivileged_value_is_zero(stand_ins, gender_params, step_log):
    # Females are never predicted positive: parity 2/3 against 0 is a gap of 2/3, not NaN.
    pipeline = metric_pipeline(stand_ins, gender_params)
    step = CalculateMetricsStep(pred=np.array([1, 1, 0, 0, 0, 0]), bias_params=gender_params,
                                metrics=[demographic_parity], **VALID)
    step.execute(step_log, pipeline)
    [[gap]] = [list(entry.values()) for entry in pipeline.store.diff_metrics[pipeline.name]]
    assert gap == pytest.approx(2 / 3)


def test_target_row_labels_need_not_match_the_protected_values(stand_ins, gender_params, step_log):
    # The validation target keeps its split's row labels; protected values are numbered from 0.
    labels = pd.Series([1, 0] * 15, index=range(70, 100))
    protected = pd.Series(["m"] * 10 + ["f"] * 20)
    predictions = np.array([1] * 10 + [0] * 20)
    pipeline = metric_pipeline(stand_ins, gender_params)
    CalculateMetricsStep(x=pd.DataFrame({"a": range(30)}, index=range(70, 100)), pred=predictions, label=labels,
                         protected=protected, bias_params=gender_params,
                         metrics=[true_pos_rate, equal_opportunity]).execute(step_log, pipeline)
    assert pipeline.store.protected_metrics[pipeline.name][0] == {
        "true_pos_rate": ("privileged", 1.0, "unprivileged", 0.0)}
    assert pipeline.store.diff_metrics[pipeline.name] == [{"equal_opportunity": 1.0}]


def test_a_failing_metric_leaves_the_store_as_it_was(stand_ins, gender_params, step_log):
    def broken(**kwargs):
        raise RuntimeError("boom")

    pipeline = metric_pipeline(stand_ins, gender_params)
    with pytest.raises(RuntimeError):
        CalculateMetricsStep(bias_params=gender_params, metrics=[true_pos_rate, broken], **VALID).execute(
            step_log, pipeline)
    assert pipeline.store.computed_metrics == {}


def test_metric_records_are_not_rounded(stand_ins, gender_params, step_log):
    pipeline = metric_pipeline(stand_ins, gender_params)

    def third(**kwargs):
        return AccuracyMetric("third", 1 / 3)

    CalculateMetricsStep(bias_params=gender_params, metrics=[third], **VALID).execute(step_log, pipeline)
    [entry] = pipeline.store.computed_metrics[pipeline.name]
    assert entry == {"third": 1 / 3} and not math.isnan(entry["third"])
