"""The data and debias pipeline KPI steps: mislabelling figures, improvements and issue counts."""

import logging
import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import recall_score

from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.pipelines.steps import DataPipelineKPIsStep, DebiasPipelineKPIsStep


def kpi_dataset(stand_ins, predictions, target, protected, label_offset=0):
    """A dataset stand-in whose validation target keeps row labels from ``label_offset``."""
    n = len(target)
    index = range(label_offset, label_offset + n)
    features = pd.DataFrame({"a": np.arange(n, dtype=float)}, index=index)
    return SimpleNamespace(features_training=features, target_training=pd.Series(target, index=index),
                           features_validation=features, target_validation=pd.Series(target, index=index),
                           _protected_valid=pd.Series(protected), id="kpi")


def data_pipeline(stand_ins, gender_params, rows, fitted=True, label_offset=0):
    predictions, target, protected = rows
    model = stand_ins.Model(model_architecture=stand_ins.CountingArchitecture(),
                            model_fitted=stand_ins.FixedPredictions(predictions) if fitted else None)
    dataset = kpi_dataset(stand_ins, predictions, target, protected, label_offset)
    return stand_ins.DataPipeline(dataset=dataset, model=model, bias_params=gender_params)


MISLABEL_KEYS = ["percentage_fn_privileged", "percentage_fn_unprivileged", "diff_priv_unpriv_due_mislabel",
                 "nr_customers_mislabeled_due_bias", "additional_good_customers_potential_gain"]
IMPROVEMENT_KEYS = ["decrease_in_diff_priv_unpriv_due_mislabel", "decrease_in_nr_customers_mislabeled_due_bias",
                    "percentage_capture_additional_good_customers"]


def test_data_kpis_worked_example(stand_ins, gender_params, step_log):
    pipeline = data_pipeline(stand_ins, gender_params, stand_ins.kpi_rows(4, 40, 5, 25))
    pipeline.add_tag("data pipeline")
    DataPipelineKPIsStep().execute(step_log, pipeline)
    kpis = pipeline.store.kpis
    assert list(kpis) == ["nr_pipelines_run", "types_pipeline_run", *MISLABEL_KEYS, *IMPROVEMENT_KEYS]
    assert [kpis[k] for k in MISLABEL_KEYS] == [10.0, 20.0, 10.0, 0.5, 2.0]
    assert kpis["nr_pipelines_run"] == 1 and kpis["types_pipeline_run"] == ["data pipeline"]
    assert [type(kpis[k]) for k in IMPROVEMENT_KEYS] == [int, int, int]
    assert "nr_issues_tested" not in kpis


@pytest.mark.parametrize("label_offset", [0, 70])
def test_one_of_three_is_not_rounded_and_row_labels_do_not_matter(stand_ins, gender_params, step_log, label_offset):
    pipeline = data_pipeline(stand_ins, gender_params, stand_ins.kpi_rows(0, 4, 1, 3), label_offset=label_offset)
    DataPipelineKPIsStep().execute(step_log, pipeline)
    assert pipeline.store.kpis["percentage_fn_unprivileged"] == 33.333333333333336


def test_negative_excess_becomes_the_integer_zero(stand_ins, gender_params, step_log):
    pipeline = data_pipeline(stand_ins, gender_params, stand_ins.kpi_rows(4, 10, 1, 10))
    DataPipelineKPIsStep().execute(step_log, pipeline)
    kpis = pipeline.store.kpis
    assert (kpis["percentage_fn_privileged"], kpis["percentage_fn_unprivileged"]) == (40.0, 10.0)
    assert [(kpis[k], type(kpis[k])) for k in MISLABEL_KEYS[2:]] == [(0, int)] * 3


def test_negative_zero_is_not_below_zero(stand_ins, gender_params, step_log):
    pipeline = data_pipeline(stand_ins, gender_params, stand_ins.kpi_rows(4, 10, 0, 10))
    DataPipelineKPIsStep().execute(step_log, pipeline)
    kpis = pipeline.store.kpis
    assert kpis["diff_priv_unpriv_due_mislabel"] == 0 and type(kpis["diff_priv_unpriv_due_mislabel"]) is int
    for key in ("nr_customers_mislabeled_due_bias", "additional_good_customers_potential_gain"):
        assert kpis[key] == 0.0 and math.copysign(1, kpis[key]) == -1


def test_groups_given_as_lists_and_the_recall_cross_check(stand_ins, step_log):
    rng = np.random.default_rng(7)
    protected = rng.choice(np.array(["a", "b", "c", "d"], dtype=object), 400)
    target = rng.integers(0, 2, 400)
    predictions = rng.integers(0, 2, 400)
    params = BiasParams(protected="p", privileged=["a", "b"], unprivileged=["c"], positive_outcome_label=1,
                        negative_outcome_label=0)
    pipeline = data_pipeline(stand_ins, params, (predictions, target, protected))
    DataPipelineKPIsStep().execute(step_log, pipeline)
    for key, members in (("percentage_fn_privileged", ["a", "b"]), ("percentage_fn_unprivileged", ["c"])):
        rows = np.isin(protected, members)
        expected = 100 * (1 - recall_score(target[rows], predictions[rows]))
        assert pipeline.store.kpis[key] == pytest.approx(expected, abs=1e-12)


def test_unfitted_model_is_fitted_once_on_the_training_arrays(stand_ins, gender_params, step_log, caplog):
    pipeline = data_pipeline(stand_ins, gender_params, stand_ins.kpi_rows(1, 2, 1, 2), fitted=False)
    with caplog.at_level(logging.INFO, logger=step_log.name):
        DataPipelineKPIsStep().execute(step_log, pipeline)
    [(x, y)] = pipeline.model.model_architecture.fits
    assert isinstance(x, np.ndarray) and isinstance(y, np.ndarray)
    assert [r.getMessage() for r in caplog.records] == ["Fitting model on the baseline pipeline dataset"]


@pytest.mark.parametrize(("remove", "message"), [("dataset", "There is no dataset available for the baseline pipeline"),
                                                 ("model", "There is no model available for the baseline pipeline")])
def test_missing_dataset_or_model_is_logged_and_the_step_returns(stand_ins, gender_params, step_log, caplog, remove,
                                                                 message):
    pipeline = data_pipeline(stand_ins, gender_params, stand_ins.kpi_rows(1, 2, 1, 2))
    if remove == "dataset":
        del pipeline.store.dataset
    else:
        pipeline.model = None
    with caplog.at_level(logging.INFO, logger=step_log.name):
        DataPipelineKPIsStep().execute(step_log, pipeline)
    assert [(r.levelno, r.getMessage(), r.exc_info is not None) for r in caplog.records] == [
        (logging.ERROR, message, True)]
    assert list(pipeline.store.kpis) == ["nr_pipelines_run", "types_pipeline_run"]


def test_group_without_actual_positives_gets_nan_with_a_warning(stand_ins, gender_params, step_log, caplog):
    pipeline = data_pipeline(stand_ins, gender_params, stand_ins.kpi_rows(0, 0, 2, 5))
    with caplog.at_level(logging.WARNING, logger=step_log.name):
        DataPipelineKPIsStep().execute(step_log, pipeline)
    kpis = pipeline.store.kpis
    assert kpis["percentage_fn_unprivileged"] == 40.0
    assert all(math.isnan(kpis[k]) for k in ["percentage_fn_privileged", *MISLABEL_KEYS[2:]])
    assert [kpis[k] for k in IMPROVEMENT_KEYS] == [0, 0, 0]
    [warning] = caplog.records
    assert warning.levelno == logging.WARNING
    assert warning.getMessage().startswith("The privileged group has no actual positives in the validation split")


def test_missing_tags_is_an_error(gender_params, step_log):
    from vexo_lanthor.core.store import Store

    pipeline = SimpleNamespace(store=Store())
    with pytest.raises(AttributeError):
        DataPipelineKPIsStep().execute(step_log, pipeline)


# ---------------------------------------------------------------- debias KPIs


def debias_run(stand_ins, gender_params, baseline_rows, repaired_rows, labels=("1", "2", "3", "4")):
    """A data pipeline whose KPI step has run, and a debias pipeline whose repaired dataset gives ``repaired_rows``."""
    data = data_pipeline(stand_ins, gender_params, baseline_rows)
    DataPipelineKPIsStep().execute(logging.getLogger("kpis"), data)
    debias = stand_ins.DebiasPipeline(data)
    debias.store.issues_summary = pd.DataFrame({"segments": [["1", "2"], [], ["3", "4", "1"]]})
    debias.store.nr_issues_tested = 6
    debias.store.all_segment_labels = list(labels)
    predictions, target, protected = repaired_rows
    debias.store.repaired_datasets.append(kpi_dataset(stand_ins, predictions, target, protected))
    debias.model.model_fitted = stand_ins.FixedPredictions(predictions)
    return data, debias


def test_debias_kpis_worked_example(stand_ins, gender_params, step_log):
    data, debias = debias_run(stand_ins, gender_params, stand_ins.kpi_rows(4, 40, 5, 25),
                              stand_ins.kpi_rows(4, 40, 3, 25))
    DebiasPipelineKPIsStep().execute(step_log, debias)
    kpis = data.store.kpis
    assert kpis is debias.store.kpis
    assert (kpis["nr_issues_found"], kpis["nr_issues_tested"]) == (5, 24)
    assert kpis["nr_pipelines_run"] == 0
    assert kpis["types_pipeline_run"] == ["data pipeline", "debias pipeline"]
    assert [kpis[k] for k in MISLABEL_KEYS] == [10.0, 12.0, 2.0, 0.06, 0.24]
    assert [kpis[k] for k in IMPROVEMENT_KEYS] == [80.0, 88.0, 88.0]


def test_debias_kpis_without_issues_summary_do_nothing(stand_ins, gender_params, step_log, caplog):
    data, debias = debias_run(stand_ins, gender_params, stand_ins.kpi_rows(4, 40, 5, 25),
                              stand_ins.kpi_rows(4, 40, 3, 25))
    del debias.store.issues_summary
    before = dict(data.store.kpis)
    with caplog.at_level(logging.DEBUG, logger=step_log.name):
        DebiasPipelineKPIsStep().execute(step_log, debias)
    assert data.store.kpis == before and caplog.records == []


def test_zero_and_nan_baselines(stand_ins, gender_params, step_log):
    # Baseline: unprivileged below privileged, so its three excess figures are the integer 0.
    data, debias = debias_run(stand_ins, gender_params, stand_ins.kpi_rows(4, 10, 1, 10),
                              stand_ins.kpi_rows(1, 10, 4, 10))
    DebiasPipelineKPIsStep().execute(step_log, debias)
    assert [(data.store.kpis[k], type(data.store.kpis[k])) for k in IMPROVEMENT_KEYS] == [(0, int)] * 3

    # Baseline without privileged actual positives: NaN baselines give NaN improvements.
    data, debias = debias_run(stand_ins, gender_params, stand_ins.kpi_rows(0, 0, 5, 25),
                              stand_ins.kpi_rows(4, 40, 3, 25))
    DebiasPipelineKPIsStep().execute(step_log, debias)
    assert all(math.isnan(data.store.kpis[k]) for k in IMPROVEMENT_KEYS)


def test_repaired_value_above_its_baseline_gives_a_negative_improvement(stand_ins, gender_params, step_log):
    data, debias = debias_run(stand_ins, gender_params, stand_ins.kpi_rows(4, 40, 5, 25),
                              stand_ins.kpi_rows(4, 40, 10, 25))
    DebiasPipelineKPIsStep().execute(step_log, debias)
    assert data.store.kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == pytest.approx(-200.0)


def test_empty_repaired_list_falls_back_to_the_dataset(stand_ins, gender_params, step_log, caplog):
    data, debias = debias_run(stand_ins, gender_params, stand_ins.kpi_rows(4, 40, 5, 25),
                              stand_ins.kpi_rows(4, 40, 3, 25))
    debias.store.repaired_datasets.clear()
    debias.model.model_fitted = None
    with caplog.at_level(logging.INFO, logger=step_log.name):
        DebiasPipelineKPIsStep().execute(step_log, debias)
    assert [r.getMessage() for r in caplog.records] == ["Fitting model on the repaired dataset"]
    [(x, _)] = debias.model.model_architecture.fits
    assert len(x) == len(data.store.dataset.features_training)


def test_debias_kpis_without_a_model_keep_the_first_four_entries(stand_ins, gender_params, step_log, caplog):
    data, debias = debias_run(stand_ins, gender_params, stand_ins.kpi_rows(4, 40, 5, 25),
                              stand_ins.kpi_rows(4, 40, 3, 25))
    before = dict(data.store.kpis)
    debias.model = None
    with caplog.at_level(logging.INFO, logger=step_log.name):
        DebiasPipelineKPIsStep().execute(step_log, debias)
    assert [r.getMessage() for r in caplog.records] == ["The pipeline does not have an available model"]
    changed = [k for k in data.store.kpis if data.store.kpis[k] != before.get(k)]
    assert changed == ["nr_pipelines_run", "types_pipeline_run", "nr_issues_found", "nr_issues_tested"]


def test_missing_segment_labels_fail_before_anything_is_written(stand_ins, gender_params, step_log):
    data, debias = debias_run(stand_ins, gender_params, stand_ins.kpi_rows(4, 40, 5, 25),
                              stand_ins.kpi_rows(4, 40, 3, 25))
    del debias.store.all_segment_labels
    with pytest.raises(AttributeError, match="there is no mask available for the segment"):
        DebiasPipelineKPIsStep().execute(step_log, debias)
    assert "nr_issues_found" not in data.store.kpis


def test_kpi_steps_carry_their_type():
    assert DataPipelineKPIsStep().type == "data pipeline"
    assert DebiasPipelineKPIsStep().type == "debias pipeline"
