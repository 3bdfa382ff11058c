"""The accuracy and bias metric scan pipelines and their calculation steps."""

import logging
import math
import re
import uuid

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import accuracy_score, recall_score
from sklearn.tree import DecisionTreeClassifier

from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.calculation_handlers import GENERIC_CALCULATION_HANDLERS
from vexo_lanthor.core.datasets import BiasDatasetBuilder
from vexo_lanthor.core.metrics.accuracy import ACCURACY_METRICS_REGISTRY, AccuracyMetric
from vexo_lanthor.core.metrics.accuracy import metrics as accuracy_module
from vexo_lanthor.core.metrics.bias import BIAS_METRICS_REGISTRY
from vexo_lanthor.core.models import Model
from vexo_lanthor.core.pipelines import identify_metric_issues_pipeline as scans
from vexo_lanthor.core.pipelines.pipeline import Pipeline, PipelineState
from vexo_lanthor.core.pipelines.steps import FitModelStep

PARAMS = BiasParams("gender", ["m"], ["f"], 1, 0)
ACCURACY_WARNING = (
    "Vexo removed the column encoding the protected attribute values from the dataset. The models are fitted and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute values can be "
    "found in the protected_train or protected_valid fields of each dataset")
BIAS_WARNING = (
    "Vexo removed the column encoding the protected attribute values from the dataset. The models are fitted  and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute values can be "
    "found in the  protected_train or protected_valid fields of each dataset")
LEAK_WARNING = "Warning: potential data leak. You are evaluating a fitted model."
PIPELINES = [scans.AccuracyMetricsScanPipeline, scans.BiasMetricsScanPipeline]


def frame(n, seed):
    rng = np.random.default_rng(seed)
    x1 = rng.normal(size=n)
    gender = rng.choice(["m", "f"], n)
    y = ((x1 + rng.normal(scale=0.8, size=n)) > 0).astype(int)
    p = np.where(rng.random(n) < 0.75, y, 1 - y)
    return pd.DataFrame({"x1": x1, "x2": rng.integers(0, 5, n).astype(float), "gender": gender, "y": y, "p": p})


def dataset(predictions=False, keep_protected=False, n=(60, 50)):
    train, valid = frame(n[0], 1), frame(n[1], 2)
    if not predictions:
        train, valid = train.drop(columns="p"), valid.drop(columns="p")
    return BiasDatasetBuilder.datasets(
        training_features=train, validation_features=valid, label="y", prediction="p" if predictions else None,
        bias_params=PARAMS, remove_protected_from_features=not keep_protected, cat_col=["gender"] if keep_protected
        else [], cont_col=["x1", "x2"], register_creation=False)


class CountingModel(Model):
    """A decision tree that counts its predict calls."""

    def __init__(self, fitted=False):
        super().__init__(model_architecture=DecisionTreeClassifier(random_state=0, max_depth=3))
        self.predicts = 0
        if fitted:
            self.fit(frame(30, 9)[["x1", "x2"]], frame(30, 9)["y"])

    def predict(self, x):
        self.predicts += 1
        return super().predict(x)


def messages(caplog, level=logging.WARNING):
    return [r.getMessage() for r in caplog.records if r.levelno == level]


# ----------------------------------------------------------------- construction


@pytest.mark.parametrize("cls, tag", [(scans.AccuracyMetricsScanPipeline, "scan accuracy metrics pipeline"),
                                      (scans.BiasMetricsScanPipeline, "scan bias metrics pipeline")])
def test_defaults_and_store(cls, tag):
    model = CountingModel()
    data = dataset()
    pipeline = cls(dataset=data, model=model, bias_params=PARAMS)
    # An accuracy is judged on (0.5, 1.0), higher is better; a bias gap is a distance within the parity band.
    assert pipeline.threshold_interval == ((0.0, 0.1) if cls is scans.BiasMetricsScanPipeline else (0.5, 1.0))
    assert (pipeline.ignore_lower_threshold, pipeline.ignore_upper_threshold, pipeline.refit) == (True, False, False)
    assert pipeline.store.dataset is data and pipeline.store.bias_params is PARAMS and pipeline.store.model is model
    assert pipeline.store.tags == [tag]
    assert pipeline.steps is None and pipeline.get_model() is model
    assert pipeline.get_model_architecture() is model.model_architecture and pipeline.get_model_fit() is None
    assert re.fullmatch(cls.TYPE.title().replace("-", "") + r"Pipeline\d{4}", pipeline.name)
    with pytest.raises(AttributeError, match="issues_summary"):
        pipeline.get_issues_summary()


@pytest.mark.parametrize("cls, message", [
    (scans.AccuracyMetricsScanPipeline, "Both the upper and lower threshold cannot be ignored."),
    (scans.BiasMetricsScanPipeline, "A BiasMetricsScanPipeline object needs a Dataset object to read data from."),
])
def test_both_flags_and_no_dataset(cls, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        cls(dataset=None, bias_params=PARAMS, ignore_lower_threshold=True, ignore_upper_threshold=True)


@pytest.mark.parametrize("cls", PIPELINES)
def test_construction_errors(cls):
    name = cls.__name__
    with pytest.raises(ValueError, match=f"^A {name} object needs a Dataset object to read data from.$"):
        cls(bias_params=PARAMS)
    with pytest.raises(ValueError, match="^Both the upper and lower threshold cannot be ignored.$"):
        cls(dataset=dataset(True), bias_params=PARAMS, ignore_lower_threshold=True, ignore_upper_threshold=True)
    with pytest.raises(ValueError, match=f"^A {name} object needs bias parameters passed in the bias_params "
                                         "variable$"):
        cls(dataset=dataset(True))
    with pytest.raises(TypeError):
        cls(dataset=dataset(True), bias_params=PARAMS, store=None)
    # Accepted and kept in the given order.
    assert cls(dataset=dataset(True), bias_params=PARAMS, threshold_lower=0.9,
               threshold_upper=0.2).threshold_interval == (0.9, 0.2)


@pytest.mark.parametrize("cls, warning", list(zip(PIPELINES, [ACCURACY_WARNING, BIAS_WARNING])))
def test_protected_column_and_fitted_model_warnings(caplog, cls, warning):
    caplog.set_level(logging.WARNING)
    cls(dataset=dataset(True, keep_protected=True), bias_params=PARAMS)
    assert messages(caplog) == []
    cls(dataset=dataset(True), bias_params=PARAMS)
    assert messages(caplog) == [warning]
    caplog.clear()
    pipeline = cls(dataset=dataset(True, keep_protected=True), model=CountingModel(fitted=True), bias_params=PARAMS)
    [leak] = messages(caplog)
    assert leak.startswith(LEAK_WARNING) and leak.endswith("which can skew your results")
    # A dataset with predictions never gets a fit step, even for a model.
    pipeline.init_steps()
    assert [type(s) for s in pipeline.steps] == [
        {scans.AccuracyMetricsScanPipeline: scans.CalculateAccuracyMetrics,
         scans.BiasMetricsScanPipeline: scans.CalculateBiasMetrics}[cls], scans.TestMetricIssue]


# ----------------------------------------------------------------- steps and runs


def test_unfitted_model_without_predictions(caplog):
    caplog.set_level(logging.INFO)
    model = CountingModel()
    data = dataset()
    pipeline = scans.AccuracyMetricsScanPipeline(dataset=data, model=model, bias_params=PARAMS,
                                                 ignore_lower_threshold=False)
    pipeline.run()
    assert [type(s) for s in pipeline.steps] == [FitModelStep, scans.CalculateAccuracyMetrics, scans.TestMetricIssue]
    assert "Fitting model" in messages(caplog, logging.INFO)
    metrics = pipeline.store.metrics
    assert list(metrics) == ["accuracy", "true_pos_rate", "true_neg_rate"]
    x, _, y, _ = data.get_metric_calculation_params()
    predicted = model.model_fitted.predict(x)
    assert metrics["accuracy"] == pytest.approx(accuracy_score(y, predicted), abs=1e-15)
    assert metrics["true_pos_rate"] == pytest.approx(recall_score(y, predicted), abs=1e-15)
    assert all(type(v) is float for v in metrics.values())
    assert f"Computed accuracy metrics for the dataset {metrics}" in messages(caplog, logging.INFO)
    test_step = pipeline.steps[2]
    assert test_step.metrics_list is ACCURACY_METRICS_REGISTRY and test_step.threshold_interval == (0.5, 1.0)
    assert pipeline.state == PipelineState.COMPLETE

    # A second run reuses the steps and the first run's predictions.
    steps = list(pipeline.steps)
    pipeline.run()
    assert pipeline.steps == steps and model.predicts == 1


@pytest.mark.parametrize("refit, line", [(True, "Refitting model"), (False, None)])
def test_fitted_model_refit(caplog, refit, line):
    caplog.set_level(logging.INFO)
    model = CountingModel(fitted=True)
    before = model.model_fitted.tree_
    scans.AccuracyMetricsScanPipeline(dataset=dataset(), model=model, refit=refit, bias_params=PARAMS).run()
    lines = messages(caplog, logging.INFO)
    assert (line in lines) if line else not {"Fitting model", "Refitting model"} & set(lines)
    assert (model.model_fitted.tree_ is before) is (not refit)


def test_no_model_with_predictions():
    data = dataset(True)
    pipeline = scans.BiasMetricsScanPipeline(dataset=data, bias_params=PARAMS, ignore_lower_threshold=False)
    assert (pipeline.get_model(), pipeline.get_model_architecture(), pipeline.get_model_fit()) == (None, None, None)
    pipeline.run()
    assert [type(s) for s in pipeline.steps] == [scans.CalculateBiasMetrics, scans.TestMetricIssue]
    assert pipeline.steps[1].metrics_list is BIAS_METRICS_REGISTRY
    metrics = pipeline.store.metrics
    assert list(metrics) == [m.__name__ for m in BIAS_METRICS_REGISTRY]
    x, p, y, _ = data.get_metric_calculation_params()
    gender = data.get_protected_metric_calculation_params()
    men, women = (gender == "m").to_numpy(), (gender == "f").to_numpy()
    assert metrics["equal_opportunity"] == pytest.approx(
        abs(recall_score(y[men], p[men]) - recall_score(y[women], p[women])), abs=1e-15)
    parity = abs(p[men].mean() - p[women].mean())
    assert metrics["demographic_parity"] == pytest.approx(parity, abs=1e-15)
    assert math.isnan(metrics["individual_fairness_cf"])
    assert all(v >= 0 for v in metrics.values() if not math.isnan(v))
    assert isinstance(pipeline.get_issues_summary(), pd.DataFrame)


def test_bias_gap_is_plain_when_the_unprivileged_value_is_zero():
    step = scans.CalculateBiasMetrics(metric_filter=["demographic_parity"], x=pd.DataFrame({"a": range(4)}),
                                      pred=np.array([1, 1, 0, 0]), label=np.array([1, 0, 1, 0]),
                                      protected=np.array(["m", "m", "f", "f"]), bias_params=PARAMS)
    pipeline = Pipeline(name="Gap")
    step.execute(logging.getLogger("gap"), pipeline)
    assert pipeline.store.metrics == {"demographic_parity": 1.0}


def test_filter_keeps_registry_order_and_messages(caplog):
    caplog.set_level(logging.INFO)
    pipeline = scans.AccuracyMetricsScanPipeline(dataset=dataset(True), bias_params=PARAMS,
                                                 metric_filter=["true_neg_rate", "accuracy", "nothing"])
    pipeline.run()
    assert list(pipeline.store.metrics) == ["accuracy", "true_neg_rate"]
    assert pipeline.steps[1].metrics_list is ACCURACY_METRICS_REGISTRY


@pytest.mark.parametrize("cls, family, spaces", [(scans.CalculateAccuracyMetrics, "accuracy", "  "),
                                                  (scans.CalculateBiasMetrics, "bias", " ")])
def test_calculation_step_argument_errors(cls, family, spaces):
    with pytest.raises(ValueError, match=re.escape(
            f"Input feature(s) need to be specified in order to calculate {family} metrics.")):
        cls()
    with pytest.raises(ValueError, match="^" + re.escape(
            f"Output labels/values need to be specified in order to{spaces}calculate {family} metrics.") + "$"):
        cls(x=pd.DataFrame())
    step = cls(x=pd.DataFrame(), label=[1])
    assert step.exclude_features == [] and step.pred is None and step.bias_params is None


def test_empty_filter_stores_an_empty_dictionary(caplog):
    caplog.set_level(logging.INFO)
    step = scans.CalculateAccuracyMetrics(metric_filter=[], x=pd.DataFrame({"a": [1]}), pred=[1], label=[1])
    pipeline = Pipeline(name="Empty")
    step.execute(pipeline.log, pipeline)
    assert pipeline.store.metrics == {}
    assert "Computed accuracy metrics for the dataset {}" in messages(caplog, logging.INFO)


def test_metric_registered_after_the_step_is_built_is_computed():
    step = scans.CalculateAccuracyMetrics(x=pd.DataFrame({"a": [1, 2]}), pred=[1, 0], label=[1, 1],
                                          bias_params=PARAMS)

    def always_one(**kwargs):
        assert (kwargs["protected"], kwargs["privileged"], kwargs["unprivileged"]) == (None, None, None)
        return AccuracyMetric("always_one", np.float64(1.0))

    ACCURACY_METRICS_REGISTRY.append(always_one)
    try:
        pipeline = Pipeline(name="Later")
        step.execute(pipeline.log, pipeline)
    finally:
        ACCURACY_METRICS_REGISTRY.remove(always_one)
    assert list(pipeline.store.metrics) == ["accuracy", "true_pos_rate", "true_neg_rate", "always_one"]
    assert type(pipeline.store.metrics["always_one"]) is float


def test_given_steps_are_kept():
    class Unreadable:
        feature_names = ("x1",)

        def get_metric_calculation_params(self):
            raise AssertionError("read")

    marker = scans.TestMetricIssue((0.5, 1.0), metrics_list=[])
    pipeline = scans.AccuracyMetricsScanPipeline(dataset=Unreadable(), bias_params=PARAMS, steps=[marker])
    pipeline.init_steps()
    assert pipeline.steps == [marker]
    emptied = scans.AccuracyMetricsScanPipeline(dataset=dataset(True), bias_params=PARAMS, steps=[])
    emptied.init_steps()
    assert len(emptied.steps) == 2


def test_no_model_and_no_predictions_fails_in_the_calculation_step():
    pipeline = scans.AccuracyMetricsScanPipeline(dataset=dataset(), bias_params=PARAMS)
    with pytest.raises(AttributeError):
        pipeline.run()
    assert pipeline.state == PipelineState.FAILED and not hasattr(pipeline.store, "metrics")


def test_lower_bound_tested_upper_ignored_end_to_end():
    pipeline = scans.AccuracyMetricsScanPipeline(dataset=dataset(True), bias_params=PARAMS, threshold_lower=0.99,
                                                 ignore_lower_threshold=False, ignore_upper_threshold=True)
    pipeline.run()
    names = [a.name for a in pipeline.get_aggregate_issues()]
    assert names == ["accuracy_below_threshold", "true_pos_rate_below_threshold", "true_neg_rate_below_threshold"]
    assert [i.name for i in pipeline.get_issues_output()] == names
    assert list(pipeline.get_issues_summary()["metric"]) == ["accuracy", "true_pos_rate", "true_neg_rate"]


# ----------------------------------------------------------------- the "predictions" handler branch


class StandInTable:
    """A table type of another backend: named columns of plain lists."""

    def __init__(self, columns):
        self.columns = columns


@pytest.fixture
def stand_in_handlers(monkeypatch):
    calls = []

    def predictions(model, table, *, prediction_label, target_label, exclude_labels):
        calls.append((model, table, prediction_label, target_label, exclude_labels))
        columns = dict(table.columns)
        columns["model_column"] = [1, 0, 1, 1]
        return StandInTable(columns), "model_column"

    def accuracy_on_table(*, data, pred, label, **kwargs):
        hits = [a == b for a, b in zip(data.columns[pred], data.columns[label])]
        return np.float64(sum(hits) / len(hits))

    monkeypatch.setitem(GENERIC_CALCULATION_HANDLERS["predictions"], StandInTable, predictions)
    handlers = vars(accuracy_module)["__ACCURACY_METRIC_HANDLER_REGISTRY"]["accuracy"]
    monkeypatch.setitem(handlers, StandInTable, accuracy_on_table)
    return calls


def test_handler_branch_predicts_once(stand_in_handlers):
    table = StandInTable({"x": [3, 4, 5, 6], "y": [1, 1, 1, 0]})
    model = object()
    step = scans.CalculateAccuracyMetrics(metric_filter=["accuracy"], x=table, label="y", bias_params=PARAMS,
                                          exclude_features=["y"])
    pipeline = Pipeline(name="Handler")
    pipeline.model = model
    step.execute(pipeline.log, pipeline)
    [(called_model, called_table, proposed, target, exclude)] = stand_in_handlers
    assert called_model is model and called_table is table and (target, exclude) == ("y", ["y"])
    assert re.fullmatch(r"predictions_[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", proposed)
    assert uuid.UUID(proposed.removeprefix("predictions_")).version == 4
    assert step.pred == "model_column" and step.x is not table and "model_column" in step.x.columns
    assert pipeline.store.metrics == {"accuracy": 0.5}
    step.execute(pipeline.log, pipeline)
    assert len(stand_in_handlers) == 1


@pytest.mark.spark
def test_real_spark_handler_branch(request):
    # The Spark prediction handler and the Spark accuracy metrics; the session only when both are there.
    pytest.importorskip("vexo_lanthor.spark.models", reason="no Spark prediction handler in this build")
    pytest.importorskip("vexo_lanthor.spark.metrics.accuracy", reason="no Spark accuracy metrics in this build")
    from vexo_lanthor.core.calculation_handlers import get_calculation_handler

    spark = request.getfixturevalue("spark")
    rows = frame(40, 3)[["x1", "x2", "y"]]
    table = spark.createDataFrame(rows)
    assert get_calculation_handler("predictions", type(table)) is not None
    # A package class: Spark's Python workers unpickle the model by reference, and cannot import a test module.
    model = Model(model_architecture=DecisionTreeClassifier(random_state=0, max_depth=3))
    model.fit(frame(30, 9)[["x1", "x2"]], frame(30, 9)["y"])
    step = scans.CalculateAccuracyMetrics(metric_filter=["accuracy"], x=table, label="y", bias_params=PARAMS,
                                          exclude_features=["y"])
    pipeline = Pipeline(name="Spark")
    pipeline.model = model
    step.execute(pipeline.log, pipeline)
    assert step.x is not table and step.pred in step.x.columns
    expected = accuracy_score(rows["y"], model.model_fitted.predict(rows[["x1", "x2"]]))
    assert pipeline.store.metrics["accuracy"] == pytest.approx(expected)
