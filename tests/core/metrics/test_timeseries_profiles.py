"""The nine time-series profiles: conversion, handler dispatch, empty inputs, failures and results."""

import logging
import math
import warnings

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor._two_valued import spread_exclusion
from vexo_lanthor.core.metrics.timeseries import metrics as ts

pytestmark = pytest.mark.filterwarnings("ignore::Warning")

SEASONAL = list(np.sin(np.arange(56) * 2 * np.pi / 7) + 0.05 * np.arange(56) + np.random.default_rng(0).normal(
    scale=0.1, size=56))


def test_to_series_conversions():
    converted = ts._to_series([1.0, None, 3.0])
    assert converted.tolist() == [1.0, 3.0] and converted.index.tolist() == [0, 2]
    frame = pd.DataFrame({"b": [1.0, np.nan, 2.0], "a": [9, 9, 9]})
    assert ts._to_series(frame).tolist() == [1.0, 2.0]
    for value in [(1, 2), None, {"a": 1}, 3]:
        with pytest.raises(TypeError) as error:
            ts._to_series(value)
        assert str(error.value) == (f"Unsupported data type: {type(value)}. "
                                    "Supported types are list, numpy.ndarray, and pandas.Series.")


@pytest.mark.parametrize("profile, extra, expected", [
    (ts.regularity_stl_decomposition_profile, {},
     {"trend": [], "seasonal": [], "residual": [], "seasonality_ratio": None, "message": "Empty series"}),
    (ts.regularity_acf_pacf_analysis_profile, {},
     {"acf_values": [], "pacf_values": [], "acf_peaks": [], "pacf_peaks": [], "num_of_acf_peaks": 0,
      "num_of_pacf_peaks": 0}),
    (ts.regularity_statistical_distribution_profile, {},
     {"mean": None, "variance": None, "skew": None, "error": "Empty series"}),
    (ts.regularity_stationarity_checks_profile, {},
     {"adf_stat": None, "adf_pvalue": None, "kpss_stat": None, "kpss_pvalue": None, "error": "Empty series"}),
    (ts.anomalies_value_consistency_profile, {"method": "nonsense"},
     {"outliers": [], "num_of_outliers": None, "error": "Empty series"}),
    (ts.anomalies_statistical_drift_profile, {"comparison_dataset": [1.0]},
     {"message": "One or both datasets are empty.", "ks_stat": None, "ks_pvalue": None, "t_stat": None,
      "t_pvalue": None}),
    (ts.rca_residual_diagnostics_profile, {"predictions": [1.0]},
     {"error": "Empty residuals or original data", "shapiro_pvalue": None, "ljungbox_pvalue": None,
      "adf_pvalue": None, "wMAPE": None}),
    (ts.rca_model_overfitting_check_profile,
     {"predictions": [1.0], "comparison_dataset": [1.0], "comparison_dataset_predictions": [1.0]},
     {"message": "Empty data provided for model overfitting check"}),
    (ts.rca_seasonality_strength_check_profile, {}, {"error": "Empty series", "stvr": None}),
])
def test_empty_inputs(profile, extra, expected, caplog):
    with caplog.at_level(logging.ERROR):
        result = profile(dataset=[None, np.nan], **extra)
    assert result.name == profile.__name__ and result.value == expected
    assert list(result.value) == list(expected) and not caplog.records


def test_handlers_receive_every_named_parameter_by_keyword():
    seen = {}

    def handler(**kwargs):
        seen.update(kwargs)
        return {"handled": True}

    ts.proxy_timeseries_metric("regularity_stl_decomposition_profile", pd.Series)(handler)
    try:
        result = ts.regularity_stl_decomposition_profile(pd.Series([1.0]), predictions="p")
        assert result.value == {"handled": True}
        assert seen == {"dataset": seen["dataset"], "date_col": None, "period": 7, "predictions": "p"}
        # A list is not a Series: the built-in runs.
        assert "trend" in ts.regularity_stl_decomposition_profile([1.0, 2.0] * 10).value
    finally:
        del ts._family.handlers["regularity_stl_decomposition_profile"][pd.Series]


def test_failures_are_logged_once_and_returned(caplog):
    with caplog.at_level(logging.ERROR):
        result = ts.regularity_stl_decomposition_profile([1.0, 2.0, 3.0], period=1).value
    assert result["trend"] == [] and result["seasonality_ratio"] is None and result["error"]
    assert len(caplog.records) == 1 and caplog.records[0].getMessage().startswith("Error in STL Decomposition: ")
    assert caplog.records[0].exc_info
    caplog.clear()
    with caplog.at_level(logging.ERROR):
        acf = ts.regularity_acf_pacf_analysis_profile([1.0, 2.0, 3.0, 2.5]).value
    assert acf["num_of_acf_peaks"] == 0 and "error" in acf and len(caplog.records) == 1
    with caplog.at_level(logging.ERROR):
        bad_method = ts.anomalies_value_consistency_profile([1.0, 2.0], method=None).value
    assert bad_method["num_of_outliers"] == 0 and bad_method["outliers"] == [] and "error" in bad_method
    # Residuals that spread, too few for the tests: the library's error reaches the caller.
    with pytest.raises(Exception):
        ts.rca_residual_diagnostics_profile([1.0, 2.0], [1.5, 2.7])


def test_regularity_profiles():
    stl = ts.regularity_stl_decomposition_profile(SEASONAL).value
    assert [len(stl[key]) for key in ("trend", "seasonal", "residual")] == [56, 56, 56]
    assert 0.2 < stl["seasonality_ratio"] < 1
    assert ts.regularity_stl_decomposition_profile([3.0] * 28).value["seasonality_ratio"] == 0
    assert ts.rca_seasonality_strength_check_profile(SEASONAL).value["stvr"] == stl["seasonality_ratio"]
    # Positionally the second argument is the date column: the period stays 7.
    assert ts.rca_seasonality_strength_check_profile(SEASONAL, 12).value == {"stvr": stl["seasonality_ratio"]}
    acf = ts.regularity_acf_pacf_analysis_profile(SEASONAL, nlags=14, threshold=0.5).value
    assert 7 in acf["acf_peaks"] and 0 not in acf["acf_peaks"] and acf["num_of_acf_peaks"] == len(acf["acf_peaks"])
    assert len(acf["acf_values"]) == 15
    dist = ts.regularity_statistical_distribution_profile([1, 2, 3]).value
    assert dist == {"mean": 2.0, "variance": 1.0, "skew": 0.0}
    one = ts.regularity_statistical_distribution_profile([4.0]).value
    assert one["mean"] == 4.0 and math.isnan(one["variance"])
    stationarity = ts.regularity_stationarity_checks_profile(SEASONAL, predictions="ignored").value
    assert list(stationarity) == ["adf_stat", "adf_pvalue", "kpss_stat", "kpss_pvalue"]


@pytest.mark.parametrize("values, method, expected", [
    ([1, 2, 3, 4, 100], "iqr", {"num_of_outliers": 1, "outliers": [4]}),
    ([1, 2, 3, 4, 100], "zscore", {"num_of_outliers": 0, "outliers": []}),
    ([1, 2, 3, 4, 100], "IQR", {"num_of_outliers": 1, "outliers": [4]}),
    ([5, 5, 5], "ZScore", {"outliers": [], "message": "No variability in data"}),
    ([5, 5, 5], "iqr", {"num_of_outliers": 0, "outliers": []}),
    ([7], "zscore", {"num_of_outliers": 0, "outliers": []}),
    ([1, 2], "mad", {"outliers": [], "message": "Invalid method specified: mad"}),
    ([0] * 5 + [1] * 5 + [1000, None], "zscore", {"num_of_outliers": 1, "outliers": [10]}),
    # Two values only (a 0/1 flag, 0 and 1000): the rarer one is no outlier of a spread.
    ([0] * 10 + [1, None], "zscore", {"outliers": [], "message": "Left out: " + spread_exclusion(pd.Series([0, 1]))}),
    ([0] * 10 + [1000], "iqr", {"outliers": [], "message": "Left out: " + spread_exclusion(pd.Series([0, 1]))}),
])
def test_value_consistency(values, method, expected):
    assert ts.anomalies_value_consistency_profile(values, method=method).value == expected


def test_value_consistency_reports_index_labels():
    series = pd.Series([1.0, 2.0, 3.0, 4.0, 100.0], index=pd.date_range("2024-01-05", periods=5, freq="-1D"))
    assert ts.anomalies_value_consistency_profile(series, method="iqr").value["outliers"] == [
        pd.Timestamp("2024-01-01")]


def test_drift_and_rca_profiles():
    drift = ts.anomalies_statistical_drift_profile(SEASONAL, SEASONAL).value
    assert drift["ks_stat"] == 0 and drift["ks_pvalue"] == 1 and drift["t_stat"] == 0 and drift["t_pvalue"] == 1
    # Without a comparison series or predictions the profiles report empty input instead of failing a whole run.
    assert ts.anomalies_statistical_drift_profile(SEASONAL, None).value == {
        "message": "One or both datasets are empty.", "ks_stat": None, "ks_pvalue": None, "t_stat": None,
        "t_pvalue": None}
    assert ts.rca_residual_diagnostics_profile(SEASONAL, None).value["shapiro_pvalue"] is None
    assert ts.rca_model_overfitting_check_profile(SEASONAL, SEASONAL, None, None).value == {
        "message": "Empty data provided for model overfitting check"}
    actual = pd.Series(SEASONAL)
    predicted = actual + np.random.default_rng(1).normal(scale=0.2, size=56)
    residual = ts.rca_residual_diagnostics_profile(actual, predicted).value
    assert list(residual) == ["shapiro_pvalue", "ljungbox_pvalue", "adf_pvalue", "wMAPE"]
    assert residual["wMAPE"] == pytest.approx(100.0 * np.abs(predicted - actual).sum() / np.abs(actual).sum())
    fit = ts.rca_model_overfitting_check_profile([1.0, 2.0], [1.5, 2.0], [2.0, 4.0], [2.0, 5.0]).value
    assert fit == {"wMAPE_train": pytest.approx(100 * 0.5 / 3), "wMAPE_test": pytest.approx(100 * 1 / 6)}
    # A forecast covering one point of three is measured on that point alone; an empty one is empty input.
    partial = ts.rca_model_overfitting_check_profile(
        pd.Series([1.0, 2.0, 4.0]), pd.Series([2.0], index=[0]), [1.0], [1.5]).value
    assert partial == {"wMAPE_train": pytest.approx(100.0), "wMAPE_test": pytest.approx(50.0)}
    assert ts.rca_model_overfitting_check_profile([1.0, 2.0], [1.0, 2.0], [1.0], []).value == {
        "message": "Empty data provided for model overfitting check"}
    zeros = ts.rca_model_overfitting_check_profile([0.0, 0.0], [0.0, 0.0], [0.0], [1.0]).value
    assert math.isnan(zeros["wMAPE_train"]) and math.isinf(zeros["wMAPE_test"])
    assert ts.rca_model_overfitting_check_profile([1.0], [1.0], None, None).value == {
        "message": "Empty data provided for model overfitting check"}


# Sixty days of a weekly pattern, and a useless constant forecast for them.
DAYS = pd.date_range("2024-01-01", periods=60, freq="D")
ACTUAL = pd.Series(10 + 3 * np.sin(np.arange(60) * 2 * np.pi / 7), index=DAYS, name="sales")
CONSTANT = np.full(60, 5.0)
EVERY_DAY = np.arange(60)
GAPPY = CONSTANT.copy()
GAPPY[[4, 9]] = np.nan
ACTUAL_GAPPY = ACTUAL.copy()
ACTUAL_GAPPY.iloc[[0, 30]] = np.nan


@pytest.mark.parametrize("actual, forecast, points", [
    (ACTUAL, CONSTANT, EVERY_DAY),  # model.predict(X): matched by position
    (ACTUAL, pd.Series(CONSTANT), EVERY_DAY),
    (ACTUAL, list(CONSTANT), EVERY_DAY),
    (ACTUAL, pd.DataFrame({"forecast": CONSTANT}, index=range(500, 560)), EVERY_DAY),  # indexed like X
    (ACTUAL, pd.Series(CONSTANT, index=DAYS), EVERY_DAY),
    (ACTUAL, pd.Series(CONSTANT, index=DAYS).iloc[np.random.default_rng(3).permutation(60)], EVERY_DAY),
    (ACTUAL, pd.Series(CONSTANT[:30], index=DAYS[:30]), np.arange(30)),  # half covered: that half is measured
    (ACTUAL, GAPPY, np.setdiff1d(EVERY_DAY, [4, 9])),
    (ACTUAL_GAPPY, CONSTANT, np.setdiff1d(EVERY_DAY, [0, 30])),
    (ACTUAL.astype("Float64"), pd.Series(GAPPY, dtype="Float64"), np.setdiff1d(EVERY_DAY, [4, 9])),
])
def test_a_forecast_is_measured_on_the_points_it_shares_with_its_series(actual, forecast, points):
    shared = ACTUAL.to_numpy()[points]
    expected = 100.0 * np.abs(5.0 - shared).sum() / np.abs(shared).sum()
    assert 45 < expected < 55  # the constant forecast is about half off, never "0 % off"
    fit = ts.rca_model_overfitting_check_profile(actual, forecast, actual, forecast).value
    assert fit == {"wMAPE_train": pytest.approx(expected, rel=1e-12), "wMAPE_test": pytest.approx(expected, rel=1e-12)}
    residual = ts.rca_residual_diagnostics_profile(actual, forecast).value
    assert residual["wMAPE"] == pytest.approx(expected, rel=1e-12)
    assert all(np.isfinite(residual[key]) for key in ("shapiro_pvalue", "ljungbox_pvalue", "adf_pvalue"))


@pytest.mark.parametrize("forecast, message", [
    (CONSTANT[:30], "it shares no index label with the series and holds 30 values for its 60"),
    (pd.Series(CONSTANT, index=pd.date_range("2024-03-01", periods=60)), "none of its dates is a date of the series"),
])
def test_a_forecast_that_cannot_be_matched_is_refused_by_name(forecast, message):
    with pytest.raises(ValueError, match=f"^The forecast 'predictions' cannot be matched with the series 'dataset': "
                                         f"{message}"):
        ts.rca_residual_diagnostics_profile(ACTUAL, forecast)
    with pytest.raises(ValueError, match="^The forecast 'comparison_dataset_predictions' cannot be matched with the "
                                         "series 'comparison_dataset'"):
        ts.rca_model_overfitting_check_profile(ACTUAL, CONSTANT, ACTUAL, forecast)


def _pointwise_wmape(actual: np.ndarray, forecast: np.ndarray) -> float:
    """The wMAPE of a forecast given point by point (NaN where a point has no forecast)."""
    kept = ~np.isnan(actual) & ~np.isnan(forecast)
    return 100.0 * np.abs(forecast[kept] - actual[kept]).sum() / np.abs(actual[kept]).sum()


# Two readings a day (morning and evening) for 30 days; an hourly series in local time over the autumn clock
# change, which passes 02:00 twice.
TWICE_DAILY = pd.DatetimeIndex(np.repeat(pd.date_range("2024-03-01", periods=30, freq="D"), 2))
LOCAL_HOURS = pd.date_range("2024-10-26", periods=72, freq="h", tz="Europe/Berlin").tz_localize(None)
REPEATED = [
    pd.Series(20 + 5 * np.tile([1.0, -1.0], 30) + np.arange(60) * 0.1, index=TWICE_DAILY, name="load"),
    pd.Series(50 + 10 * np.sin(np.arange(72) * 2 * np.pi / 24), index=LOCAL_HOURS, name="demand"),
]


@pytest.mark.parametrize("actual", REPEATED, ids=["twice daily", "clock change"])
@pytest.mark.parametrize("missing", [0, 1, 27])
def test_repeated_labels_pair_their_readings_in_order(actual, missing):
    assert not actual.index.is_unique
    forecast = actual * (1 + 0.05 * np.cos(np.arange(len(actual))))
    forecast.iloc[missing] = np.nan  # one reading without a forecast, its row kept
    expected = _pointwise_wmape(actual.to_numpy(), forecast.to_numpy())
    perfect = actual.copy()
    perfect.iloc[missing] = np.nan
    for given in (forecast, forecast.to_numpy()):
        fit = ts.rca_model_overfitting_check_profile(actual, given, actual, perfect).value
        assert fit == {"wMAPE_train": pytest.approx(expected, rel=1e-12), "wMAPE_test": 0.0}
        assert ts.rca_residual_diagnostics_profile(actual, given).value["wMAPE"] == pytest.approx(expected, rel=1e-12)
    # A forecast with no row for a reading of a label held once still pairs the rest.
    if not actual.index.duplicated(keep=False)[missing]:
        dropped = forecast.drop(actual.index[missing])
        assert ts.rca_residual_diagnostics_profile(actual, dropped).value["wMAPE"] == pytest.approx(expected)


@pytest.mark.parametrize("actual, row, label", [
    (REPEATED[0], 9, "2024-03-05 00:00:00"),
    (REPEATED[1], 27, "2024-10-27 02:00:00"),
], ids=["twice daily", "clock change"])
def test_a_repeated_label_held_a_different_number_of_times_is_refused_by_name(actual, row, label):
    # Without the row, nothing tells which reading of the label the remaining forecast is for.
    forecast = actual[np.arange(len(actual)) != row]
    with pytest.raises(ValueError) as raised:
        ts.rca_residual_diagnostics_profile(actual, forecast)
    assert str(raised.value) == (
        f"The forecast 'predictions' cannot be matched with the series 'dataset': the label {label} occurs 2 times "
        "in the series and once in the forecast, so its readings cannot be paired; give the forecast one value per "
        "reading (a missing value where there is none), or give each reading a label of its own.")
    with pytest.raises(ValueError, match="^The forecast 'comparison_dataset_predictions' cannot be matched"):
        ts.rca_model_overfitting_check_profile(actual, actual, actual, forecast)


# A model's test predictions as `pd.Series(model.predict(X_test))` (labels 0..264) against `y[100:]`
# (labels 100..364): 165 labels shared, each with another point's prediction.
SHIFTED = pd.Series(100 + 20 * np.sin(np.arange(365) / 9.0), name="y").iloc[100:]
SHIFTED_FORECAST = SHIFTED.to_numpy() * (1 + 0.01 * np.sin(np.arange(265)))


def test_a_forecast_of_as_many_values_sharing_only_some_labels_is_paired_in_order_with_a_warning():
    expected = _pointwise_wmape(SHIFTED.to_numpy(), SHIFTED_FORECAST)
    assert expected < 1
    with pytest.warns(UserWarning) as caught:
        value = ts.rca_residual_diagnostics_profile(SHIFTED, pd.Series(SHIFTED_FORECAST)).value["wMAPE"]
    assert value == pytest.approx(expected, rel=1e-12)
    assert [str(w.message) for w in caught if "index labels" in str(w.message)] == [
        "The forecast 'predictions' shares only 165 of its 265 index labels with the series 'dataset': as it holds "
        "one value per point of the series, its values are paired with the points in order; give it the series' "
        "index to pair them by label."]
    # Given the series' labels, or labels covering it, it is paired by label without a warning.
    for by_label in (pd.Series(SHIFTED_FORECAST, index=SHIFTED.index).iloc[::-1],
                     pd.Series(np.r_[np.zeros(100), SHIFTED_FORECAST])):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert ts.rca_residual_diagnostics_profile(SHIFTED, by_label).value["wMAPE"] == pytest.approx(expected)
        assert not [w for w in caught if "index labels" in str(w.message)]


def test_a_forecast_sharing_only_some_labels_of_another_length_is_refused():
    with pytest.raises(ValueError) as raised:
        ts.rca_residual_diagnostics_profile(SHIFTED, pd.Series(SHIFTED_FORECAST[:200]))
    assert str(raised.value) == (
        "The forecast 'predictions' cannot be matched with the series 'dataset': it shares 100 of its 200 index "
        "labels with the series and holds 200 values for its 265; give it the series' index, or one value per "
        "point of the series.")


MONTHS = pd.period_range("2023-01", periods=36, freq="M")
MONTHLY = pd.Series(100 + 10 * np.sin(np.arange(36) * 2 * np.pi / 12), index=MONTHS.to_timestamp(), name="sales")


@pytest.mark.parametrize("actual, forecast", [
    (MONTHLY, pd.Series(MONTHLY.to_numpy() * 1.1, index=MONTHS)),
    (MONTHLY, pd.Series(MONTHLY.to_numpy() * 1.1, index=MONTHS).iloc[::-1]),
    (MONTHLY.set_axis(MONTHS), pd.Series(MONTHLY.to_numpy() * 1.1, index=MONTHLY.index)),
    (MONTHLY.set_axis(MONTHS), pd.Series(MONTHLY.to_numpy() * 1.1, index=MONTHS)),
])
def test_periods_read_as_the_dates_they_start(actual, forecast):
    assert ts.rca_residual_diagnostics_profile(actual, forecast).value["wMAPE"] == pytest.approx(10.0)


@pytest.mark.parametrize("forecast", [
    pd.Series(MONTHLY.to_numpy(), index=MONTHS + 36),  # the same months three years on
    pd.Series(MONTHLY.to_numpy(), index=MONTHS.to_timestamp() + pd.DateOffset(years=3)),
])
def test_a_forecast_for_other_periods_is_refused_as_for_other_dates(forecast):
    with pytest.raises(ValueError, match="none of its dates is a date of the series"):
        ts.rca_residual_diagnostics_profile(MONTHLY, forecast)


TEXT_LAYOUTS = {"ISO date": "%Y-%m-%d", "ISO with time": "%Y-%m-%dT%H:%M:%S", "slashes": "%Y/%m/%d",
                "day first with dots": "%d.%m.%Y"}


def _as_text(index, layout):
    return pd.Index([stamp.strftime(layout) for stamp in index], dtype=object)


@pytest.mark.parametrize("kind", ["object", "string"])
@pytest.mark.parametrize("layout", list(TEXT_LAYOUTS.values()), ids=list(TEXT_LAYOUTS))
def test_text_dates_read_as_dates(layout, kind):
    def texts(index):
        found = _as_text(index, layout)
        return found if kind == "object" else found.astype("string")

    later = pd.Series(CONSTANT, index=texts(DAYS + pd.DateOffset(years=1)))
    # Another year's dates as text: never paired by position, refused as a dated forecast is.
    for actual in (ACTUAL, ACTUAL.set_axis(texts(DAYS))):
        with pytest.raises(ValueError, match="none of its dates is a date of the series"):
            ts.rca_residual_diagnostics_profile(actual, later)
    # The same dates as text, shuffled: paired by date, as a dated index is.
    shuffled = pd.Series(ACTUAL.to_numpy() * 1.1, index=texts(DAYS)).iloc[::-1]
    dated = ts.rca_residual_diagnostics_profile(ACTUAL, pd.Series(ACTUAL.to_numpy() * 1.1, index=DAYS)).value
    assert ts.rca_residual_diagnostics_profile(ACTUAL, shuffled).value["wMAPE"] == pytest.approx(dated["wMAPE"])
    assert dated["wMAPE"] == pytest.approx(10.0)


def test_text_labels_that_are_no_dates_keep_their_pairing():
    # Numbers written as text are no dates (a parser would read "17" as a day of this month).
    labels = pd.Index([str(number) for number in range(60)], dtype=object)
    forecast = pd.Series(CONSTANT, index=labels)
    expected = ts.rca_residual_diagnostics_profile(ACTUAL, CONSTANT).value["wMAPE"]
    assert ts.rca_residual_diagnostics_profile(ACTUAL, forecast).value["wMAPE"] == pytest.approx(expected)


# Labels of one series are read one way: day first when any label needs it, month first when every label
# reads so and none needs the day first, refused when both readings take every label and give other days.
WINTER = pd.date_range("2020-01-01", periods=60, freq="D")  # days up to the 31st: one reading only
WINTER_ACTUAL = pd.Series(10 + 3 * np.sin(np.arange(60) * 2 * np.pi / 7), index=WINTER, name="sales")
WINTER_FORECAST = WINTER_ACTUAL.to_numpy() * 1.1 + np.cos(np.arange(60))
LAYOUTS = {"day first, dots": "%d.%m.%Y", "day first, slashes": "%d/%m/%Y", "day first, dashes": "%d-%m-%Y",
           "day first with time": "%d/%m/%Y %H:%M", "month first, slashes": "%m/%d/%Y",
           "month first, dashes": "%m-%d-%Y", "year first": "%Y-%m-%d"}


def _texts(index, layout, kind):
    found = pd.Index([stamp.strftime(layout) for stamp in index], dtype=object)
    return found if kind == "object" else found.astype("string")


def _reference_wmape(positions):
    actual = WINTER_ACTUAL.to_numpy()[positions]
    return 100.0 * np.abs(WINTER_FORECAST[positions] - actual).sum() / np.abs(actual).sum()


@pytest.mark.parametrize("texts_on", ["forecast", "both"])
@pytest.mark.parametrize("kind", ["object", "string"])
@pytest.mark.parametrize("layout", list(LAYOUTS.values()), ids=list(LAYOUTS))
def test_text_dates_of_a_series_are_read_one_way(layout, kind, texts_on):
    actual = WINTER_ACTUAL.set_axis(_texts(WINTER, layout, kind)) if texts_on == "both" else WINTER_ACTUAL
    # Shuffled: paired by position the forecast would meet other days.
    order = np.random.default_rng(5).permutation(60)
    forecast = pd.Series(WINTER_FORECAST[order], index=_texts(WINTER[order], layout, kind))
    found = ts.rca_residual_diagnostics_profile(actual, forecast).value["wMAPE"]
    assert found == pytest.approx(_reference_wmape(np.arange(60)), rel=1e-12)
    # A forecast of the first twelve days beside the series' sixty: one reading for both when both are text.
    early = forecast[np.isin(order, np.arange(12))]
    if texts_on == "both" or layout == "%Y-%m-%d":
        found = ts.rca_residual_diagnostics_profile(actual, early).value["wMAPE"]
        assert found == pytest.approx(_reference_wmape(np.sort(order[np.isin(order, np.arange(12))])), rel=1e-12)
    else:
        # Alone, labels up to the 12th read both ways and give other days: refused by name, never guessed.
        with pytest.raises(ValueError) as raised:
            ts.rca_residual_diagnostics_profile(actual, early)
        first = pd.Timestamp(WINTER[early.index.map(lambda text: list(_texts(WINTER, layout, kind)).index(text))[0]])
        assert str(raised.value).startswith("The dates of 'predictions' read both month first and day first, and "
                                            "the two readings give other days: '")
        assert str(raised.value).endswith("day first; write the dates year first (2020-01-31), or give the series a "
                                          "date index.")
        assert first.strftime("%Y-%m-%d") in str(raised.value)


def test_labels_that_read_one_day_both_ways_are_taken():
    # 01.01, 02.02, ... read the same day first and month first.
    days = pd.DatetimeIndex([pd.Timestamp(2020, month, month) for month in range(1, 13)])
    actual = pd.Series(np.arange(12.0) + 10, index=days)
    forecast = pd.Series(actual.to_numpy()[::-1] + 1, index=_texts(days[::-1], "%d.%m.%Y", "object"))
    assert ts.rca_residual_diagnostics_profile(actual, forecast).value["wMAPE"] == pytest.approx(
        100.0 * 12 / actual.sum())


DATE_OBJECTS = {
    "date objects": lambda index: pd.Index([stamp.date() for stamp in index], dtype=object),
    "Timestamps as objects": lambda index: pd.Index(list(index), dtype=object),
    "datetime objects": lambda index: pd.Index([stamp.to_pydatetime() for stamp in index], dtype=object),
    "numpy datetime64 objects": lambda index: pd.Index([stamp.to_datetime64() for stamp in index], dtype=object),
}


@pytest.mark.parametrize("objects_on", ["forecast", "both"])
@pytest.mark.parametrize("form", list(DATE_OBJECTS.values()), ids=list(DATE_OBJECTS))
def test_date_objects_read_as_the_instants_they_name(form, objects_on):
    actual = WINTER_ACTUAL.set_axis(form(WINTER)) if objects_on == "both" else WINTER_ACTUAL
    order = np.random.default_rng(6).permutation(60)
    shuffled = pd.Series(WINTER_FORECAST[order], index=form(WINTER[order]))
    assert ts.rca_residual_diagnostics_profile(actual, shuffled).value["wMAPE"] == pytest.approx(
        _reference_wmape(np.arange(60)), rel=1e-12)
    # Another year's dates: refused as text dates and a date index of another year are, never paired by position.
    later = pd.Series(WINTER_FORECAST, index=form(WINTER + pd.DateOffset(years=1)))
    with pytest.raises(ValueError, match="none of its dates is a date of the series"):
        ts.rca_residual_diagnostics_profile(actual, later)


SCALES = {"around ten": WINTER_ACTUAL.to_numpy(),
          "wide range": np.random.default_rng(7).lognormal(5, 3, 60),
          "millions": 1e6 + np.random.default_rng(8).normal(scale=1e3, size=60)}


@pytest.mark.parametrize("offset", [0.0, 3.0, -0.1, 1e-7], ids=["perfect", "plus 3", "minus 0.1", "plus 1e-7"])
@pytest.mark.parametrize("values", list(SCALES.values()), ids=list(SCALES))
def test_a_forecast_off_by_one_amount_everywhere_reports_its_size_and_leaves_the_residual_tests_out(values, offset):
    actual = pd.Series(values, index=WINTER)
    found = ts.rca_residual_diagnostics_profile(actual, actual + offset).value
    assert found["shapiro_pvalue"] is found["ljungbox_pvalue"] is found["adf_pvalue"] is None
    # The offset as the forecast's values hold it (1e-7 beside a million is held to about 1e-10).
    held = float(np.median((actual + offset - actual).to_numpy()))
    assert held == pytest.approx(offset, rel=1e-3)
    assert found["wMAPE"] == pytest.approx(100.0 * abs(held) * 60 / np.abs(values).sum(), rel=1e-6, abs=1e-300)
    assert found["message"] == (f"The residuals of the forecast are constant (every forecast is off by {held:.6g}): "
                                "their normality, autocorrelation and stationarity tests take no constant series "
                                "and are left out.")
    # Residuals with a spread of their own are tested as before.
    spread = actual + offset + np.random.default_rng(9).normal(scale=1e-3 * np.abs(values).max(), size=60)
    tested = ts.rca_residual_diagnostics_profile(actual, spread).value
    assert "message" not in tested and all(np.isfinite(tested[key])
                                           for key in ("shapiro_pvalue", "ljungbox_pvalue", "adf_pvalue"))


def _arrow_labels(kind):
    import pyarrow as pa

    return lambda days: pd.Index(pd.array(list(days.date if kind == "date32" else days),
                                          dtype=pd.ArrowDtype(pa.date32() if kind == "date32" else kind)))


# Each form a series' date labels take as users read them: Arrow dates and timestamps (a Parquet read), and
# texts of several layouts.
DATE_LABELS = {
    "Arrow date32": _arrow_labels("date32"),
    "Arrow timestamp": _arrow_labels(__import__("pyarrow").timestamp("us")),
    "Arrow timestamp in UTC": lambda days: pd.Index(pd.array(list(days.tz_localize("UTC")), dtype=pd.ArrowDtype(
        __import__("pyarrow").timestamp("us", tz="UTC")))),
    "text 05 Jan 2030": lambda days: pd.Index([day.strftime("%d %b %Y") for day in days], dtype=object),
    "text Jan 05, 2030": lambda days: pd.Index([day.strftime("%b %d, %Y") for day in days], dtype=object),
    "text 20300105": lambda days: pd.Index([day.strftime("%Y%m%d") for day in days], dtype=object),
}


@pytest.mark.parametrize("form", list(DATE_LABELS))
def test_a_forecast_with_date_labels_is_paired_by_date_and_another_years_is_refused(form):
    labels = DATE_LABELS[form]
    actual = pd.Series(ACTUAL.to_numpy(), index=labels(DAYS))
    # The forecast's dates in reverse order: paired by date, each point gets its own forecast.
    exact = pd.Series(ACTUAL.to_numpy()[::-1], index=labels(DAYS)[::-1])
    assert ts.rca_residual_diagnostics_profile(actual, exact).value["wMAPE"] == pytest.approx(0.0, abs=1e-12)
    later = pd.Series(CONSTANT, index=labels(DAYS + pd.DateOffset(years=6)))
    with pytest.raises(ValueError, match="^The forecast 'predictions' cannot be matched with the series 'dataset': "
                                         "none of its dates is a date of the series"):
        ts.rca_residual_diagnostics_profile(actual, later)
