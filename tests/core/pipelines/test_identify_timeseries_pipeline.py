"""The time-series issue pipeline: profiles of a series tested against nested per-profile intervals."""

import logging
import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.datasets.pandas.timeseries_dataset import PandasTimeSeriesDataset
from vexo_lanthor.core.issues import DEFAULT_ISSUE_LIMIT
from vexo_lanthor.core.metrics.timeseries import TIMESERIES_METRICS_REGISTRY, TimeseriesMetric
from vexo_lanthor.core.pipelines import identify_timeseries_pipeline as ts
from vexo_lanthor.core.pipelines.pipeline import Pipeline, PipelineState

# The stationarity profile's KPSS p-value is clipped to its look-up table on these short series.
pytestmark = pytest.mark.filterwarnings("ignore::statsmodels.tools.sm_exceptions.InterpolationWarning")

PROFILES = {profile.__name__: profile for profile in TIMESERIES_METRICS_REGISTRY}
DEFAULT_ORDER = ["seasonality_ratio", "num_of_acf_peaks", "num_of_pacf_peaks", "adf_pvalue", "kpss_pvalue",
                 "num_of_outliers", "ks_pvalue", "t_pvalue", "shapiro_pvalue", "ljungbox_pvalue", "wMAPE",
                 "wMAPE_train", "wMAPE_test", "stvr"]


def series(seed, n=60):
    rng = np.random.default_rng(seed)
    index = pd.date_range("2024-01-01", periods=n, freq="D")
    return pd.Series(10 + np.sin(np.arange(n) * 2 * np.pi / 7) + rng.normal(scale=0.3, size=n), index=index)


def test_default_table_run_gives_28_aggregates(caplog):
    caplog.set_level(logging.INFO)
    base = PandasTimeSeriesDataset(series(1), "base", predictions=series(2))
    comparison = PandasTimeSeriesDataset(series(3), "comparison", predictions=series(4))
    pipeline = ts.TimeseriesPipeline(dataset=base, comparison_dataset=comparison, threshold_lookup=None)
    assert pipeline.store.tags == ["Timeseries pipeline."] and pipeline.steps is None
    assert pipeline.issue_storage_limit == DEFAULT_ISSUE_LIMIT
    pipeline.run()

    metrics = pipeline.store.metrics
    assert list(metrics) == list(PROFILES)
    assert all(isinstance(result, dict) for result in metrics.values())
    assert any(r.getMessage().endswith(str(metrics)) for r in caplog.records)
    aggregates = pipeline.get_aggregate_issues()
    assert len(aggregates) == 28
    assert [a.name for a in aggregates] == [f"{name}_{side}_threshold" for name in DEFAULT_ORDER
                                           for side in ("below", "above")]
    adf = [a for a in aggregates if a.name.startswith("adf_pvalue")]
    assert [(a.metric, a.threshold) for a in adf] == [(PROFILES["rca_residual_diagnostics_profile"],
                                                       (None, 0.0499999))] * 2
    summary = pipeline.get_issues_summary()
    assert len(summary) == len(pipeline.get_issues_output()) > 0
    assert all(cell == ["all"] for cell in summary["segment"])
    [segment] = pipeline.get_segments()
    assert segment.name == "all" and segment.tags == set(PROFILES)

    steps = list(pipeline.steps)
    first_names = [i.name for i in pipeline.get_issues_output()]
    pipeline.run()
    assert pipeline.steps == steps and [i.name for i in pipeline.get_issues_output()] == first_names


def test_a_series_without_predictions_or_comparison_runs_every_profile():
    # The profiles that need the missing inputs report them as empty: the run completes.
    pipeline = ts.TimeseriesPipeline(dataset=PandasTimeSeriesDataset(series(1), "base"), threshold_lookup=None)
    pipeline.run()
    metrics = pipeline.store.metrics
    assert list(metrics) == list(PROFILES)
    assert metrics["anomalies_statistical_drift_profile"]["ks_pvalue"] is None
    assert metrics["rca_residual_diagnostics_profile"]["shapiro_pvalue"] is None
    assert pipeline.state.name == "COMPLETE"


def run_test_step(metrics, lookup=None, limit=DEFAULT_ISSUE_LIMIT):
    step = ts.TestMetricIssue(threshold_lookup=lookup, metrics_list=TIMESERIES_METRICS_REGISTRY)
    pipeline = Pipeline(name="Timeseries", steps=[step], issue_storage_limit=limit)
    pipeline.store.metrics = metrics
    pipeline.run()
    return pipeline


@pytest.mark.parametrize(
    "profile, result, expected",
    [
        ("anomalies_value_consistency_profile", {"num_of_outliers": 3}, ["num_of_outliers_above_threshold"]),
        ("anomalies_value_consistency_profile", {"num_of_outliers": 0}, []),
        ("regularity_stl_decomposition_profile", {"seasonality_ratio": 0.1}, []),
        ("regularity_stl_decomposition_profile", {"seasonality_ratio": 0.1000001},
         ["seasonality_ratio_above_threshold"]),
        ("rca_residual_diagnostics_profile", {"adf_pvalue": 0.05}, ["adf_pvalue_above_threshold"]),
        ("regularity_stationarity_checks_profile", {"adf_pvalue": 0.05}, []),
        ("rca_model_overfitting_check_profile", {"wMAPE_train": 10.0, "wMAPE_test": 25.0},
         ["wMAPE_train_below_threshold", "wMAPE_test_above_threshold"]),
        # A sub-metric the profile could not compute counts as tested and is never an issue.
        ("anomalies_statistical_drift_profile", {"ks_pvalue": None, "t_pvalue": math.nan}, []),
        ("anomalies_value_consistency_profile", {"message": "No variability in data"}, []),
    ],
)
def test_default_table_cases(profile, result, expected):
    pipeline = run_test_step({profile: result})
    issues = pipeline.get_issues_output()
    assert [i.name for i in issues] == expected
    for issue in issues:
        assert issue.metric is PROFILES[profile] and issue.metric_value is result and issue.segment == "all"
    counts = {a.name: (a.total_issues_tested, a.issues_found) for a in pipeline.get_aggregate_issues()}
    assert len(counts) == 2 * len(ts.TestMetricIssue.default_threshold_lookup().get(profile, {}))
    for name, count in counts.items():
        assert count == ((2, 1) if name in expected else (1, 0))
    summary = pipeline.store.issues_summary
    assert list(summary["issue"]) == expected and list(summary.columns) == ["issue", "feature", "metric", "segment"]


def test_shared_sub_metric_name_keeps_the_later_profile_aggregates():
    pipeline = run_test_step({"regularity_stationarity_checks_profile": {"adf_pvalue": 0.01, "kpss_pvalue": 0.01},
                              "rca_residual_diagnostics_profile": {"adf_pvalue": 0.01}})
    assert [i.name for i in pipeline.get_issues_output()] == ["adf_pvalue_below_threshold"]
    assert pipeline.get_issues_output()[0].metric is PROFILES["regularity_stationarity_checks_profile"]
    assert list(pipeline.store.issues_summary["metric"]) == ["adf_pvalue"]
    below = pipeline.get_aggregate_issues()[0]
    assert (below.name, below.issues_found, below.threshold) == ("adf_pvalue_below_threshold", 0, (None, 0.0499999))
    assert below.metric is PROFILES["rca_residual_diagnostics_profile"]
    # The residual profile's other sub-metrics are missing from its result: tested, never issues.
    assert [a.name.rsplit("_", 2)[0] for a in pipeline.get_aggregate_issues()[::2]] == [
        "adf_pvalue", "kpss_pvalue", "shapiro_pvalue", "ljungbox_pvalue", "wMAPE"]


@pytest.mark.parametrize(
    "interval, value, expected",
    [
        ((0.5, 0), 0.3, ["num_of_outliers_above_threshold"]),
        # Never read: a value that cannot be compared passes.
        ((None, None), "not a number", []),
        ((1, 4), 4, []),
    ],
)
def test_caller_table_cases(interval, value, expected):
    lookup = {"anomalies_value_consistency_profile": {"num_of_outliers": interval}}
    pipeline = run_test_step({"anomalies_value_consistency_profile": {"num_of_outliers": value},
                              "regularity_stl_decomposition_profile": {"seasonality_ratio": 9.0}}, lookup)
    assert [i.name for i in pipeline.get_issues_output()] == expected
    # The caller's table replaces the default one: the seasonality ratio goes untested.
    aggregates = pipeline.get_aggregate_issues()
    assert [a.name for a in aggregates] == ["num_of_outliers_below_threshold", "num_of_outliers_above_threshold"]
    assert all(a.threshold == interval for a in aggregates)
    assert [(a.total_issues_tested, a.issues_found) for a in aggregates] == [
        (2, 1) if a.name in expected else (1, 0) for a in aggregates]


def test_inverted_interval_fails_with_the_issue_error():
    lookup = {"anomalies_value_consistency_profile": {"num_of_outliers": (5, 1)}}
    step = ts.TestMetricIssue(threshold_lookup=lookup, metrics_list=TIMESERIES_METRICS_REGISTRY)
    pipeline = Pipeline(name="Timeseries", steps=[step])
    pipeline.store.metrics = {"anomalies_value_consistency_profile": {"num_of_outliers": 3}}
    with pytest.raises(ValueError, match="^The lower threshold cannot be greater than the upper threshold.$"):
        pipeline.run()
    assert pipeline.state == PipelineState.FAILED and pipeline.get_aggregate_issues() == []
    assert not hasattr(pipeline.store, "issues_summary")


def test_issue_limit_keeps_counts_and_summary():
    pipeline = run_test_step({"rca_model_overfitting_check_profile": {"wMAPE_train": 1.0, "wMAPE_test": 99.0},
                              "rca_seasonality_strength_check_profile": {"stvr": 0.9}}, limit=1)
    assert [i.name for i in pipeline.get_issues_output()] == ["wMAPE_train_below_threshold"]
    assert len(pipeline.store.issues_summary) == 3
    assert sum(a.issues_found for a in pipeline.get_aggregate_issues()) == 3


def test_tables_are_fresh_copies_and_replace_the_default():
    first, second = ts.TestMetricIssue(), ts.TestMetricIssue(threshold_lookup={})
    first.threshold_lookup["rca_seasonality_strength_check_profile"]["stvr"] = (0.0, 9.0)
    assert second.threshold_lookup["rca_seasonality_strength_check_profile"]["stvr"] == (None, 0.2)
    assert len([sub for entry in second.threshold_lookup.values() for sub in entry]) == 15
    own = {"regularity_stl_decomposition_profile": {"seasonality_ratio": (None, 0.5)}}
    assert ts.TestMetricIssue(threshold_lookup=own, unused=1).threshold_lookup is own


@pytest.mark.parametrize("metric_filter, computed", [
    ([], []),
    (["regularity_statistical_distribution_profile", "no_such_profile"],
     ["regularity_statistical_distribution_profile"]),
])
def test_filters_that_leave_nothing_to_test(metric_filter, computed):
    data = PandasTimeSeriesDataset(series(5), "base")
    pipeline = ts.TimeseriesPipeline(dataset=data, threshold_lookup={}, metric_filter=metric_filter)
    pipeline.run()
    assert list(pipeline.store.metrics) == computed
    assert pipeline.get_aggregate_issues() == [] and pipeline.get_issues_output() == []
    summary = pipeline.get_issues_summary()
    assert summary.empty and list(summary.columns) == ["issue", "feature", "metric", "segment"]
    assert pipeline.get_segments()[0].tags == set(PROFILES)


@pytest.fixture
def recording_profile():
    calls = []

    def recording(**kwargs):
        calls.append(kwargs)
        return TimeseriesMetric("recording", {"stvr": 1.0})

    recording.__name__ = "recording"
    TIMESERIES_METRICS_REGISTRY.append(recording)
    yield calls
    TIMESERIES_METRICS_REGISTRY.remove(recording)


def test_calculation_arguments_reach_the_profiles(recording_profile):
    base = SimpleNamespace(data="base data", predictions="base predictions", time_identifier="day")
    comparison = SimpleNamespace(data="comparison data", predictions="comparison predictions")
    pipeline = ts.TimeseriesPipeline(dataset=base, comparison_dataset=comparison, threshold_lookup=None,
                                     metric_filter=["recording"], period=3, name="Profiles")
    pipeline.run()
    [call] = recording_profile
    assert call == {"dataset": "base data", "predictions": "base predictions", "date_col": "day",
                    "comparison_dataset": "comparison data", "comparison_dataset_predictions": "comparison predictions",
                    "period": 3, "name": "Profiles"}
    assert pipeline.name == "Profiles" and pipeline.kwargs == {"period": 3, "name": "Profiles"}
    assert pipeline.store.metrics == {"recording": {"stvr": 1.0}}
    # Not in the default table: computed, never tested.
    assert pipeline.get_aggregate_issues() == []

    recording_profile.clear()
    alone = ts.TimeseriesPipeline(dataset=SimpleNamespace(data=1, predictions=None), threshold_lookup=None,
                                  metric_filter=["recording"])
    alone.run()
    assert recording_profile[0]["date_col"] is None and recording_profile[0]["comparison_dataset"] is None


def test_construction_and_run_errors():
    with pytest.raises(TypeError):
        ts.TimeseriesPipeline(dataset=None)
    with pytest.raises(TypeError):
        ts.TimeseriesPipeline(None, threshold_lookup=None)
    pipeline = ts.TimeseriesPipeline(dataset=None, threshold_lookup=None)
    with pytest.raises(AttributeError):
        pipeline.run()
    assert pipeline.state == PipelineState.FAILED
    with pytest.raises(AttributeError, match="issues_summary"):
        pipeline.get_issues_summary()
    given = ts.TestMetricIssue()
    assert ts.TimeseriesPipeline(dataset=None, threshold_lookup=None, steps=[given]).steps == [given]


def test_a_forecast_from_a_model_is_judged_on_its_own_dated_series():
    # A model fitted on day-of-week features forecasts by array (model.predict(X)); a constant model
    # is about half off on both splits: its test wMAPE is above the threshold, its training wMAPE not below.
    from sklearn.dummy import DummyRegressor

    days = pd.date_range("2024-01-01", periods=90, freq="D")
    sales = pd.Series(10 + 3 * np.sin(np.arange(90) * 2 * np.pi / 7), index=days)
    features = pd.DataFrame({"weekday": days.dayofweek})
    model = DummyRegressor(strategy="constant", constant=5.0).fit(features[:60], sales[:60])
    train = PandasTimeSeriesDataset(sales[:60], "train", predictions=model.predict(features[:60]))
    test = PandasTimeSeriesDataset(sales[60:], "test", predictions=pd.Series(model.predict(features[60:])))
    pipeline = ts.TimeseriesPipeline(dataset=train, comparison_dataset=test, threshold_lookup=None,
                                     metric_filter=["rca_model_overfitting_check_profile"])
    pipeline.run()
    fit = pipeline.store.metrics["rca_model_overfitting_check_profile"]
    assert 45 < fit["wMAPE_train"] < 55 and 45 < fit["wMAPE_test"] < 55
    assert [i.name for i in pipeline.get_issues_output()] == ["wMAPE_test_above_threshold"]


def test_a_series_of_two_readings_a_day_is_judged_reading_by_reading():
    # Morning and evening readings share their date; one evening has no forecast.
    days = pd.DatetimeIndex(np.repeat(pd.date_range("2024-03-01", periods=45, freq="D"), 2))
    load = pd.Series(20 + 4 * np.tile([1.0, -1.0], 45) + np.arange(90) * 0.05, index=days)
    forecast = load * (1 + 0.02 * np.sin(np.arange(90)))
    forecast.iloc[41] = np.nan
    kept = np.arange(90) != 41
    train = PandasTimeSeriesDataset(load[:60], "train", predictions=forecast[:60])
    test = PandasTimeSeriesDataset(load[60:], "test", predictions=forecast[60:].to_numpy())
    pipeline = ts.TimeseriesPipeline(dataset=train, comparison_dataset=test, threshold_lookup=None,
                                     metric_filter=["rca_model_overfitting_check_profile"])
    pipeline.run()
    fit = pipeline.store.metrics["rca_model_overfitting_check_profile"]
    train_kept = kept[:60]
    assert fit["wMAPE_train"] == pytest.approx(
        100.0 * np.abs((forecast - load).to_numpy()[:60][train_kept]).sum() / load.to_numpy()[:60][train_kept].sum())
    assert fit["wMAPE_test"] == pytest.approx(
        100.0 * np.abs((forecast - load).to_numpy()[60:]).sum() / load.to_numpy()[60:].sum())
    assert 0 < fit["wMAPE_train"] < 3


NUMBER_TWINS = {
    "Int64 with NA": lambda values: pd.array([None if np.isnan(v) else int(v) for v in values], dtype="Int64"),
    "int64[pyarrow] with NA": lambda values: pd.array([None if np.isnan(v) else int(v) for v in values],
                                                      dtype="int64[pyarrow]"),
    "Decimal objects": lambda values: np.array([None if np.isnan(v) else __import__("decimal").Decimal(int(v))
                                                for v in values], dtype=object),
    "object numbers": lambda values: np.array([None if np.isnan(v) else int(v) for v in values], dtype=object),
    "float64 with infinities where cells are missing": lambda values: np.where(
        np.isnan(values), np.r_[np.inf, -np.inf][np.arange(len(values)) % 2], values),
}


def _profiled(values, index):
    predictions = pd.Series(np.sin(np.arange(len(index))) + 10.0, index=index)
    pipeline = ts.TimeseriesPipeline(dataset=PandasTimeSeriesDataset(pd.Series(values, index=index, name="v"),
                                                                     "base", predictions=predictions),
                                     threshold_lookup=None, period=7)
    pipeline.run()
    return pipeline.store.metrics


@pytest.mark.parametrize("form", NUMBER_TWINS)
def test_a_series_of_numbers_in_any_kind_is_profiled_as_its_float_twin(form):
    # Whole numbers with gaps; an infinite value is no value the profiles can take: read as a missing one.
    index = pd.date_range("2024-01-01", periods=60, freq="D")
    values = np.round(10 + 3 * np.sin(np.arange(60) * 2 * np.pi / 7) + np.random.default_rng(1).normal(size=60))
    values[::9] = np.nan
    assert repr(_profiled(NUMBER_TWINS[form](values), index)) == repr(_profiled(values, index))


@pytest.mark.parametrize("values", [
    np.array(["a", "b"] * 30, dtype=object),
    pd.date_range("2020-01-01", periods=60, freq="D").to_numpy(),
    pd.to_timedelta(np.arange(60), "s").to_numpy(),
], ids=["text", "instants", "spans"])
def test_a_series_holding_no_numbers_leaves_every_profile_out_with_one_warning_naming_it(values):
    from vexo_lanthor.core.applicability import NotApplicableWarning

    index = pd.date_range("2024-01-01", periods=60, freq="D")
    with pytest.warns(NotApplicableWarning) as caught:
        metrics = _profiled(values, index)
    assert metrics == {}
    texts = [str(warning.message) for warning in caught if warning.category is NotApplicableWarning]
    assert len(texts) == len(PROFILES) and all("feature 'v'" in text for text in texts)
