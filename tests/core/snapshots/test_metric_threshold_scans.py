"""The accuracy, bias, categorical data and distribution change scans and their threshold testing."""

import logging
import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vexo_lanthor.core.metrics.accuracy import accuracy
from vexo_lanthor.core.metrics.bias import BIAS_METRICS_REGISTRY
from vexo_lanthor.core.metrics.distribution_change import DistributionChangeMetric, kolmogorov_smirnov
from vexo_lanthor.core.snapshots.snapshot_scans import (
    AccuracyMetricScan,
    BiasMetricScan,
    CategoricalDataMetricsScan,
    DistributionChangeMetricScan,
)
from vexo_lanthor.core.snapshots.snapshot_scans.threshold_testing import cut_issues


def simple(frame, predictions=None, categorical=(), target="t"):
    names = [c for c in frame.columns if c != target]
    return SimplePandasDataset(
        x_train=frame[names], y_train=frame[target], x_valid=frame[names], y_valid=frame[target],
        prediction_valid=predictions, prediction_name="p" if predictions is not None else None,
        feature_names=names, categorical_features=list(categorical),
        continuous_features=[n for n in names if n not in categorical], target_name=target)


def biased(frame, predictions=None):
    names = ["x"]
    return BiasPandasDataset(
        x_train=frame[names], y_train=frame["t"], protected_train=frame["g"],
        x_valid=frame[names], y_valid=frame["t"], protected_valid=frame["g"],
        prediction_valid=predictions, prediction_name="p" if predictions is not None else None,
        col={"features_col": names, "cat_col": [], "cont_col": names}, target_name="t", protected_name="g")


def snapshot(dataset, model=None, bias_params=None, comparison=None):
    return SimpleNamespace(id="snap-1", name="snap", dataset=dataset, model=model, bias_params=bias_params,
                           comparison_dataset=comparison)


FRAME = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0, 5.0], "t": [1, 1, 0, 0, 1]})
# Two of five right: accuracy 0.4.
WRONG = pd.Series([1, 0, 0, 1, 0], name="p")
GENDER = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0], "t": [1, 1, 1, 1], "g": ["m", "m", "f", "f"]})
PARAMS = BiasParams(protected="g", privileged=["m"], unprivileged=["f"], positive_outcome_label=1,
                    negative_outcome_label=0)


class FittingModel:
    """A model that has no predictions until it has been fitted."""

    def __init__(self, fitted=False):
        self.isfitted = fitted
        self.fits = []

    def fit(self, X, y):
        self.fits.append(len(X))
        self.isfitted = True
        return self

    def predict(self, X):
        return np.ones((len(X), 1)) if self.fits else None


# -- threshold testing ----------------------------------------------------------------------


def test_value_below_interval_is_one_issue_with_both_aggregates_counted():
    result = AccuracyMetricScan.test_metrics(metrics_list=[accuracy], calulated_metrics={"accuracy": 0.4})
    (issue,) = result.issues
    assert (issue.name, issue.segment, issue.metric, issue.metric_value, issue.threshold) == (
        "accuracy_below_threshold", "all", accuracy, 0.4, (0.5, 1.0))
    assert [(a.name, a.total_issues_tested, a.issues_found, a.segments) for a in result.aggregate_issues] == [
        ("accuracy_below_threshold", 1, 1, {"all"}), ("accuracy_above_threshold", 1, 0, set())]
    assert result.segments[0].name == "all" and result.segments[0].tags == {"accuracy"}


@pytest.mark.parametrize("value, ignore, issues, aggregates", [
    (1.2, (False, True), [], [("accuracy_below_threshold", 1, 0)]),
    (0.3, (True, False), [], [("accuracy_above_threshold", 1, 0)]),
    (0.5, (False, False), [], [("accuracy_below_threshold", 1, 0), ("accuracy_above_threshold", 1, 0)]),
    (math.nan, (True, False), [], [("accuracy_above_threshold", 1, 0)]),
    (2.0, (True, True), [], []),
])
def test_ignored_sides_are_widened_and_not_counted(value, ignore, issues, aggregates):
    metrics = {"accuracy": value}
    result = AccuracyMetricScan.test_metrics(metrics_list=[accuracy], calulated_metrics=metrics,
                                             ignore_thresholds=ignore)
    assert [i.name for i in result.issues] == issues
    assert [(a.name, a.total_issues_tested, a.issues_found) for a in result.aggregate_issues] == aggregates
    assert result.metrics is metrics


def test_reversed_interval_fails_at_its_first_issue():
    with pytest.raises(ValueError, match="The lower threshold cannot be greater than the upper threshold."):
        AccuracyMetricScan.test_metrics(metrics_list=[accuracy], calulated_metrics={"accuracy": 0.4},
                                        threshold_lookup={"accuracy": (0.9, 0.2)})


def test_per_feature_defaults_differ_by_scan_and_aggregates_span_features():
    records = {"f": {"kolmogorov_smirnov": DistributionChangeMetric("kolmogorov_smirnov", 0.06)},
               "g": {"kolmogorov_smirnov": DistributionChangeMetric("kolmogorov_smirnov", 0.01)}}
    result = DistributionChangeMetricScan.test_metrics(metrics_list=[kolmogorov_smirnov], calulated_metrics=records)
    # A p-value below the significance level 0.05 is a change; one above it none.
    assert [(i.name, i.feature) for i in result.issues] == [("kolmogorov_smirnov_below_threshold", "g")]
    assert [(a.name, a.total_issues_tested, a.issues_found, a.features) for a in result.aggregate_issues] == [
        ("kolmogorov_smirnov_below_threshold", 2, 1, {"g"}),
        ("kolmogorov_smirnov_above_threshold", 2, 0, set())]
    assert result.metrics == {}
    assert CategoricalDataMetricsScan.test_metrics(metrics_list=[kolmogorov_smirnov],
                                                   calulated_metrics=records).issues == []


@pytest.mark.parametrize("limit, kept", [(None, 3), (0, 0), (2, 2), (-1, 2), (10, 3)])
def test_issue_storage_limit(limit, kept):
    assert cut_issues([1, 2, 3], limit) == [1, 2, 3][:kept]


# -- accuracy scan ---------------------------------------------------------------------------


def test_accuracy_scan_on_dataset_predictions(caplog):
    caplog.set_level(logging.INFO)
    model = FittingModel()
    result = AccuracyMetricScan.execute(snapshot=snapshot(simple(FRAME, WRONG), model=model),
                                        metric_filter=["true_neg_rate", "accuracy", "nope"], unknown=1)
    assert list(result.metrics) == ["accuracy", "true_neg_rate"]
    assert result.metrics["accuracy"] == pytest.approx(0.4)
    assert [i.name for i in result.issues] == ["accuracy_below_threshold"]
    assert model.fits == []
    lines = [r.getMessage() for r in caplog.records if r.name == "scan_accuracy_metrics"]
    assert lines[0] == "Starting scan execution." and lines[-1] == "Completed scan execution."
    assert "Computed accuracy metrics for the dataset {'accuracy': 0.4, 'true_neg_rate': 0.5}" in lines


def test_accuracy_scan_fits_an_unfitted_model_once_and_flattens_predictions():
    model = FittingModel()
    result = AccuracyMetricScan.execute(snapshot=snapshot(simple(FRAME), model=model), metric_filter=["accuracy"],
                                        issue_storage_limit=0)
    assert model.fits == [5]
    assert result.metrics == {"accuracy": pytest.approx(0.6)}
    assert result.issues == [] and result.aggregate_issues[0].total_issues_tested == 1


def test_accuracy_scan_refuses_a_snapshot_without_predictions():
    with pytest.raises(ValueError, match="^Unable to scan for accuracy issues on this snapshot as it has no model "
                                         "and the dataset does not provide predictions.$"):
        AccuracyMetricScan.execute(snapshot=snapshot(simple(FRAME)))


def test_parameters_report_the_registry():
    parameters = AccuracyMetricScan.get_scan_parameters()
    assert list(parameters) == ["thresholds", "ignore_lower_threshold", "ignore_upper_threshold", "metric_filter",
                                "positive_outcome_label", "negative_outcome_label"]
    assert parameters["thresholds"]["accuracy"] == (0.5, 1.0)
    assert list(DistributionChangeMetricScan.get_scan_parameters())[4:] == ["positive_outcome_label",
                                                                            "negative_outcome_label"]
    assert list(CategoricalDataMetricsScan.get_scan_parameters())[4:] == ["features", "comparison_dataset"]


# -- bias scan -------------------------------------------------------------------------------


def test_bias_scan_stores_absolute_gaps():
    # Privileged rows all predicted negative, unprivileged all positive: a gap of -1 read as 1.
    predictions = pd.Series([0, 0, 1, 1], name="p")
    result = BiasMetricScan.execute(snapshot=snapshot(biased(GENDER, predictions), bias_params=PARAMS),
                                    metric_filter=["equal_opportunity", "demographic_parity"],
                                    thresholds={"demographic_parity": (0.0, 0.5)}, ignore_upper_threshold=False)
    assert result.metrics == {"demographic_parity": 1.0, "equal_opportunity": 1.0}
    # equal_opportunity keeps the default interval, the parity band (0, 0.1), which the total gap leaves.
    assert [i.name for i in result.issues] == ["demographic_parity_above_threshold",
                                              "equal_opportunity_above_threshold"]


@pytest.mark.parametrize("make, message", [
    (lambda: snapshot(biased(GENDER)), "it has no model and the dataset does not provide predictions."),
    (lambda: snapshot(biased(GENDER), model=FittingModel()), "it has no bias paramaters."),
    (lambda: snapshot(simple(FRAME), model=FittingModel(), bias_params=PARAMS), "it does not contain a bias dataset."),
])
def test_bias_scan_refusals(make, message):
    with pytest.raises(ValueError, match="^Unable to scan for bias issues on this snapshot as " + message):
        BiasMetricScan.execute(snapshot=make())


def test_bias_scan_refits_even_a_fitted_model_that_gives_nothing():
    model = FittingModel(fitted=True)
    result = BiasMetricScan.execute(snapshot=snapshot(biased(GENDER), model=model, bias_params=PARAMS),
                                    metric_filter=["demographic_parity"])
    assert model.fits == [4]
    assert result.metrics == {"demographic_parity": 0.0}


# -- per-feature scans and the scan bracket ---------------------------------------------------


def test_per_feature_scans_end_to_end(store):
    base = simple(pd.DataFrame({"f": np.arange(20.0), "c": list("ab") * 10, "t": [0, 1] * 10}), categorical=["c"])
    alike = simple(pd.DataFrame({"f": np.arange(20.0), "c": list("abcd") * 5, "t": [1, 0] * 10}),
                   categorical=["c"])
    snap = snapshot(base, comparison=alike)
    # Only the continuous feature by default; a p-value below 0.05 is an issue (the samples differ), and the
    # same values (a p-value of 1) none.
    _, issues, aggregates = DistributionChangeMetricScan.scan(snapshot=snap, features=None)
    assert len(issues) == 0 and set(aggregates["total_issues_tested"]) == {1}
    moved = simple(pd.DataFrame({"f": np.arange(20.0) + 30, "c": list("ab") * 10, "t": [0, 1] * 10}),
                   categorical=["c"])
    _, issues, _ = DistributionChangeMetricScan.scan(snapshot=snapshot(base, comparison=moved), features=None)
    assert issues[["name", "feature"]].values.tolist() == [["anderson_darling_below_threshold", "f"],
                                                            ["kolmogorov_smirnov_below_threshold", "f"]]
    _, issues, aggregates = CategoricalDataMetricsScan.scan(snapshot=snap, features=["c", "t", "nope"])
    assert issues[["name", "feature"]].values.tolist() == [["missing_categories_above_threshold", "c"]]
    assert aggregates["total_issues_tested"].tolist() == [2]


def test_per_feature_scans_refuse_a_snapshot_without_comparison():
    with pytest.raises(ValueError, match="^Unable to scan for distribution change issues on this snapshot as it "
                                         "missing datasets to run on.$"):
        DistributionChangeMetricScan.execute(snapshot=snapshot(simple(FRAME)), features=None)
    with pytest.raises(TypeError):
        CategoricalDataMetricsScan.execute(snapshot=snapshot(simple(FRAME), comparison=simple(FRAME)))


def test_accuracy_and_bias_scans_through_the_bracket(store):
    segments, issues, aggregates = AccuracyMetricScan.scan(snapshot=snapshot(simple(FRAME, WRONG)))
    assert issues["name"].tolist()[0] == "accuracy_below_threshold"
    assert segments["name"].tolist() == ["all"]
    _, issues, aggregates = BiasMetricScan.scan(
        snapshot=snapshot(biased(GENDER, pd.Series([1, 1, 1, 1], name="p")), bias_params=PARAMS))
    # No gap at all lies inside the default parity band; NaN gaps raise nothing.
    assert issues.empty
    assert set(aggregates["name"]) == {f"{metric.__name__}_above_threshold" for metric in BIAS_METRICS_REGISTRY}
    assert set(aggregates["total_issues_tested"]) == {1}


def test_configuration_section_fills_only_missing_options(tmp_path):
    import json

    from vexo_lanthor.core.config import vexo_config

    path = tmp_path / "config.json"
    path.write_text(json.dumps({"scan_accuracy_metrics": {"ignore_upper_threshold": False,
                                                          "thresholds": {"accuracy": [0.0, 0.3]}}}))
    snap = snapshot(simple(FRAME, WRONG))
    with vexo_config(path):
        configured = AccuracyMetricScan.execute(snapshot=snap, metric_filter=["accuracy"])
        passed = AccuracyMetricScan.execute(snapshot=snap, metric_filter=["accuracy"], ignore_upper_threshold=True)
    assert [i.name for i in configured.issues] == ["accuracy_above_threshold"]
    assert configured.issues[0].threshold == [0.0, 0.3]
    assert passed.issues == []
