"""The time-series metric family (profiles of one series): its record,
registries and decorators.  Each profile routes to a registered handler inside
itself; the profiles join the registry with the data-quality metrics.
"""

from __future__ import annotations

import datetime
import logging
import re
import warnings
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, TypeVar

import numpy as np
import pandas as pd
import pyarrow as pa
from scipy.stats import ks_2samp, shapiro, ttest_ind
from statsmodels.stats.diagnostic import acorr_ljungbox
from statsmodels.tsa.seasonal import STL
from statsmodels.tsa.stattools import acf, adfuller, kpss, pacf

from vexo_lanthor._missing import missing_mask
from vexo_lanthor._ordering import plain
from vexo_lanthor._two_valued import spread_exclusion
from vexo_lanthor.core.metrics._family import MetricFamily, new_handler_registry

TIMESERIES_METRICS_REGISTRY: list[Callable[..., TimeseriesMetric]] = []
__TIMESERIES_METRIC_HANDLER_REGISTRY: dict[str, dict[type[Any], Callable[..., Any]]] = new_handler_registry()

_family = MetricFamily(
    module=__name__,
    registry=TIMESERIES_METRICS_REGISTRY,
    handlers=__TIMESERIES_METRIC_HANDLER_REGISTRY,
    record_type=None,
    count_key="TIMESERIES_METRICS",
    names={
        "proxy": ("proxy_timeseries_metric",
                  "Register a handler function for a specific timeseries metric calculation and type."),
        "lookup": ("get_proxy_metric_handler", "Retrieve a proxy metric handler function."),
        "register": ("register_timeseries_metric",
                     "Decorate a function so that is added to the list of timeseries metrics."),
        "record": ("timeseries_metric", "Decorate a profile function to return a TimeseriesMetric."),
        "reset": ("reset_metric_registry", "Reset metrics by removing metrics added since we loaded this module."),
    },
)
# Taken before the built-in profiles are registered: a reset empties the list.
__final_metric_counts = _family.record_count()


@dataclass(frozen=True)
class TimeseriesMetric:
    """Timeseries Metric dataclass storing name and value."""

    name: str
    value: float


_family.record_type = TimeseriesMetric
proxy_timeseries_metric = _family.proxy_decorator_factory()
get_proxy_metric_handler = _family.handler_lookup()
register_timeseries_metric = _family.register_function()
timeseries_metric = _family.record_decorator(register_timeseries_metric)
reset_metric_registry = _family.reset_function()

T = TypeVar("T")

_SUPPORTED = "Supported types are list, numpy.ndarray, and pandas.Series."


def _values(data: Any) -> pd.Series:
    """The series of ``data`` in its own order, missing values kept; a table gives its first column."""
    if isinstance(data, (list, np.ndarray)):
        return pd.Series(data)
    if isinstance(data, pd.DataFrame):
        return data[data.columns[0]]
    if isinstance(data, pd.Series):
        return data
    raise TypeError(f"Unsupported data type: {type(data)}. {_SUPPORTED}")


def _to_series(data: Any) -> pd.Series:
    """The series of ``data`` in its own order, missing values dropped; a table gives its first column."""
    return _values(data).dropna()


def _handler_result(profile: str, dataset: Any, params: dict[str, Any],
                    kwargs: dict[str, Any]) -> tuple[bool, Any]:
    """(True, result) when a handler is registered for the exact type of ``dataset``.

    The handler gets every named parameter of the profile by keyword, then the
    caller's extra keyword arguments.
    """
    handler = get_proxy_metric_handler(profile, type(dataset))
    if handler:
        return True, handler(**params, **kwargs)
    return False, None


def _seasonal_share(seasonal: pd.Series, series: pd.Series) -> float | int:
    """Population variance of the seasonal component over that of the series; 0 for a series without variance."""
    seasonal_var = np.var(seasonal)
    total_var = np.var(series)
    return seasonal_var / total_var if total_var > 0 else 0


def _optional_series(data: Any) -> pd.Series:
    # A run without predictions or a comparison series reports that input as
    # empty in its result instead of failing the whole run.
    return pd.Series(dtype=float) if data is None else _to_series(data)


# A text label read as a date: a year of four digits beside a month and a day, or a month, in a layout
# the parser knows ("2024-03-01", "2024/03/01 10:00", "01.03.2024", "2024-03"). A number written as text
# ("17") is no date: dateutil would read it as a day of the current month.
_DATE_TEXT = re.compile(r"\d{4}[-/.]\d{1,2}|\d{1,2}[-/.]\d{1,2}[-/.]\d{4}"
                        # "05 Jan 2030", "Jan 5, 2030", and the compact "20300105" (a real month and day).
                        r"|\d{1,2}\s+[A-Za-z]{3,9}\.?,?\s+\d{4}|[A-Za-z]{3,9}\.?\s+\d{1,2},?\s+\d{4}"
                        r"|^(?:1[89]|2\d)\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])$")
# A date written with its year last: its day and month may come in either order ("05/01/2020").
_YEAR_LAST = re.compile(r"\s*\d{1,2}[-/.]\d{1,2}[-/.]\d{4}")


def _is_text_index(index: pd.Index) -> bool:
    return index.dtype == object or isinstance(index.dtype, pd.StringDtype)


def _text_labels(index: pd.Index) -> np.ndarray | None:
    """The labels of an index of texts that all spell dates (see `_DATE_TEXT`), else None."""
    if not _is_text_index(index) or not len(index):
        return None
    labels = index.to_numpy(dtype=object)
    if not all(isinstance(label, str) and _DATE_TEXT.search(label) for label in labels):
        return None
    return labels


def _strict_reading(labels: np.ndarray, dayfirst: bool) -> pd.DatetimeIndex | None:
    """Every label read with one layout per shape of label, day first or month first where the year is last;
    None when a label does not read so."""
    from pandas.tseries.api import guess_datetime_format

    shapes: dict[str, list[int]] = {}
    for position, label in enumerate(labels):
        shapes.setdefault(re.sub(r"\d+", "9", label), []).append(position)
    read = pd.Series(pd.NaT, index=range(len(labels)), dtype=object)
    for positions in shapes.values():
        sample = labels[positions[0]]
        with warnings.catch_warnings():
            # The guesser warns when a day-first layout is the only one that fits: that is what is asked here.
            warnings.simplefilter("ignore", UserWarning)
            layout = guess_datetime_format(sample, dayfirst=dayfirst and bool(_YEAR_LAST.match(sample)))
        if layout is None:
            return None
        try:
            read.iloc[positions] = list(pd.to_datetime(labels[positions], format=layout))
        except (ValueError, TypeError, OverflowError):
            return None
    try:
        return pd.DatetimeIndex(pd.to_datetime(read.to_numpy()))
    except (ValueError, TypeError, OverflowError):
        return None


def _text_reading(labels: np.ndarray, owners: str) -> pd.DatetimeIndex | None:
    """The dates the labels spell, read one way for all of them; None when they are no dates.

    Year-first labels read as ISO 8601 does. Labels with the year last are read month first and day
    first: the reading that takes every label is used ("31.01.2020" needs the day first, and so does every
    other label beside it); when both take every label and give other days, the labels are refused by name.
    """
    try:
        return pd.DatetimeIndex(pd.to_datetime(labels, format="ISO8601"))
    except (ValueError, TypeError, OverflowError):
        pass
    readings = {dayfirst: _strict_reading(labels, dayfirst) for dayfirst in (False, True)}
    if readings[False] is None and readings[True] is None:
        # Labels of several layouts no single layout per shape reads: dateutil's reading, one order for all.
        for dayfirst in (False, True):
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", UserWarning)
                    readings[dayfirst] = pd.DatetimeIndex(pd.to_datetime(labels, format="mixed", dayfirst=dayfirst))
            except (ValueError, TypeError, OverflowError):
                readings[dayfirst] = None
    month_first, day_first = readings[False], readings[True]
    if month_first is None or day_first is None:
        return month_first if day_first is None else day_first
    differing = np.flatnonzero(month_first.to_numpy() != day_first.to_numpy())
    if not len(differing):
        return month_first
    label = labels[differing[0]]
    raise ValueError(
        f"The dates of {owners} read both month first and day first, and the two readings give other days: "
        f"'{label}' is {month_first[differing[0]]:%Y-%m-%d} month first and {day_first[differing[0]]:%Y-%m-%d} "
        "day first; write the dates year first (2020-01-31), or give the series a date index.")


def _arrow_dates(index: pd.Index) -> pd.DatetimeIndex | None:
    """An index of Arrow dates or timestamps (a Parquet or Arrow-backed read) as the instants they name; else
    None. Held as Arrow values they would be labels of their own, and a forecast of another year's dates
    paired with the series by position."""
    dtype = index.dtype
    if not isinstance(dtype, pd.ArrowDtype) or not len(index):
        return None
    kind = dtype.pyarrow_dtype
    if not (pa.types.is_date(kind) or pa.types.is_timestamp(kind)):
        return None
    return pd.DatetimeIndex(pd.to_datetime(index.array.__arrow_array__().to_pandas(date_as_object=False)))


def _object_dates(index: pd.Index) -> pd.DatetimeIndex | None:
    """An object index of date, datetime or Timestamp labels as the instants they name; else None."""
    if (dates := _arrow_dates(index)) is not None:
        return dates
    if index.dtype != object or not len(index):
        return None
    labels = index.to_numpy(dtype=object)
    if not all(isinstance(label, (datetime.date, np.datetime64)) for label in labels):
        return None
    try:
        return pd.DatetimeIndex(pd.to_datetime(labels))
    except (ValueError, TypeError, OverflowError):
        # Instants of several time zones, or with and without one, name no one time line.
        return None


def _dated(actual: pd.Series, forecast: pd.Series | None, names: tuple[str, str]) -> tuple[pd.Series, Any]:
    """The series and its forecast with labels that name instants read as dates.

    A period reads as the instant it starts: a monthly forecast meets a series dated on month starts,
    and a forecast for other periods is another stretch of time like one for other dates. Labels that are
    date objects or Timestamps held as objects, or Arrow dates and timestamps, read as those instants, and text labels that all spell dates
    as those dates, read one way for the series and its forecast together (see `_text_reading`): a forecast
    for another year's dates is never paired by position.
    """
    series = [actual] if forecast is None else [actual, forecast]
    series = [item.set_axis(item.index.to_timestamp(how="start")) if isinstance(item.index, pd.PeriodIndex)
              else item for item in series]
    series = [item.set_axis(dates) if (dates := _object_dates(item.index)) is not None else item for item in series]
    texts = [_text_labels(item.index) for item in series]
    held = [position for position, labels in enumerate(texts) if labels is not None]
    if held:
        owners = " and ".join(f"'{names[position]}'" for position in held)
        dates = _text_reading(np.concatenate([texts[position] for position in held]), owners)
        if dates is not None:
            start = 0
            for position in held:
                count = len(texts[position])
                series[position] = series[position].set_axis(dates[start:start + count])
                start += count
    return series[0], (series[1] if forecast is not None else None)


def _matched_forecast(actual: pd.Series, forecast: pd.Series, names: tuple[str, str]) -> pd.Series:
    """``forecast`` labelled so that pairing by label pairs each forecast with its point of ``actual``.

    A forecast whose labels hold the series' labels, or lie among them, keeps its labels; so does a
    dated forecast sharing some dates.  A forecast of as many values sharing none or only some of the
    series' labels (``pd.Series(model.predict(X))`` against ``y[100:]``) takes the series' labels in
    order, with a warning when some were shared.  Every other forecast is refused.
    """
    unmatched = f"The forecast '{names[1]}' cannot be matched with the series '{names[0]}'"
    series_labels, forecast_labels = actual.index.unique(), forecast.index.unique()
    shared = int(forecast_labels.isin(series_labels).sum())
    if shared == len(forecast_labels) or series_labels.isin(forecast_labels).all():
        return forecast
    if isinstance(forecast.index, pd.DatetimeIndex):
        if shared:
            return forecast
        # A dated forecast for none of the series' dates forecasts another stretch of time: never paired up.
        raise ValueError(f"{unmatched}: none of its dates is a date of the series.")
    if len(forecast) != len(actual):
        share = f"shares {shared} of its {len(forecast_labels)} index labels" if shared else "shares no index label"
        raise ValueError(f"{unmatched}: it {share} with the series and holds {len(forecast)} values for its "
                         f"{len(actual)}; give it the series' index, or one value per point of the series.")
    if shared:
        warnings.warn(f"The forecast '{names[1]}' shares only {shared} of its {len(forecast_labels)} index labels "
                      f"with the series '{names[0]}': as it holds one value per point of the series, its values "
                      "are paired with the points in order; give it the series' index to pair them by label.",
                      UserWarning, stacklevel=4)
    return pd.Series(forecast.array, index=actual.index, name=forecast.name)


def _with_occurrences(series: pd.Series) -> pd.Series:
    # The k-th reading of a label becomes (label, k): repeated labels pair one to one, in order.
    occurrence = series.index.to_series().groupby(level=0, dropna=False, sort=False).cumcount()
    return series.set_axis(pd.MultiIndex.from_arrays([series.index, occurrence.to_numpy()]))


def _times(count: Any) -> str:
    return "once" if count == 1 else f"{int(count)} times"


def _paired(actual: pd.Series, forecast: pd.Series, names: tuple[str, str]) -> tuple[pd.Series, pd.Series]:
    """The readings of ``actual`` and their forecasts, one to one, in the series' order.

    A label that repeats (two readings a day; a local hour the autumn clock change passes twice)
    pairs its readings in order when both inputs hold it as many times; held a different number of
    times, its readings cannot be told apart, and the forecast is refused naming the label.
    """
    if actual.index.is_unique and forecast.index.is_unique:
        return actual.align(forecast, join="inner")
    series_counts = actual.index.value_counts(dropna=False, sort=False)
    forecast_counts = forecast.index.value_counts(dropna=False, sort=False)
    both = series_counts.index.intersection(forecast_counts.index, sort=False)
    differing = both[series_counts[both].to_numpy() != forecast_counts[both].to_numpy()]
    if len(differing):
        first = actual.index[actual.index.isin(differing)][0]
        raise ValueError(
            f"The forecast '{names[1]}' cannot be matched with the series '{names[0]}': the label {plain(first)} "
            f"occurs {_times(series_counts[first])} in the series and {_times(forecast_counts[first])} in "
            "the forecast, so its readings cannot be paired; give the forecast one value per reading (a missing "
            "value where there is none), or give each reading a label of its own.")
    actual, forecast = _with_occurrences(actual).align(_with_occurrences(forecast), join="inner")
    return actual.droplevel(1), forecast.droplevel(1)


def _forecast_errors(actual_data: Any, forecast_data: Any, names: tuple[str, str]) -> tuple[pd.Series, pd.Series]:
    """(residuals, actual values) over the points where both the series and its forecast hold a value.

    Residuals are forecast minus actual, in the series' order, each reading paired with one forecast
    (see ``_matched_forecast`` and ``_paired``); periods read as the dates they start.  A forecast
    that cannot be matched is refused: a ValueError names both inputs, ``names`` (series, forecast).
    Without a forecast both series are empty.
    """
    if forecast_data is None:
        _values(actual_data)
        return pd.Series(dtype=float), pd.Series(dtype=float)
    actual, forecast = _dated(_values(actual_data), _values(forecast_data), names)
    if len(actual) and len(forecast):
        forecast = _matched_forecast(actual, forecast, names)
    # Paired before missing values are dropped, so a missing forecast never shifts a label's later readings.
    actual, forecast = _paired(actual, forecast, names)
    # Inner alignment: the wMAPE's numerator and denominator cover the same points.
    present = ~(missing_mask(actual) | missing_mask(forecast))
    actual, forecast = actual[present].astype("float64"), forecast[present].astype("float64")
    return forecast - actual, actual


def _constant_offset(residuals: pd.Series, actual: pd.Series) -> float | None:
    """The one value every residual takes, up to the rounding of the values it came from; None when they spread.

    A forecast of ``actual + c`` gives residuals that differ from ``c`` by a few units in the last place of
    the values: spread over at most 8 machine epsilons of the largest magnitude in play they are one value.
    """
    values = residuals.to_numpy(dtype=np.float64)
    if not len(values) or not np.isfinite(values).all():
        return None
    scale = max(float(np.abs(actual.to_numpy(dtype=np.float64)).max()), float(np.abs(values).max()))
    if np.ptp(values) > 8 * np.finfo(np.float64).eps * scale:
        return None
    return float(np.median(values))


def _wmape(residuals: pd.Series, actual: pd.Series) -> float:
    return 100.0 * np.sum(np.abs(residuals)) / np.sum(np.abs(actual))


@timeseries_metric
def regularity_stl_decomposition_profile(dataset: T, period: int = 7, date_col: str | None = None,
                                         **kwargs: Any) -> dict[str, Any]:
    """Decompose a univariate time series into trend, seasonality, and residuals using STL."""
    handled, result = _handler_result("regularity_stl_decomposition_profile", dataset,
                                      {"dataset": dataset, "date_col": date_col, "period": period}, kwargs)
    if handled:
        return result
    series = _to_series(dataset)
    if series.empty:
        return {"trend": [], "seasonal": [], "residual": [], "seasonality_ratio": None, "message": "Empty series"}
    try:
        fitted = STL(series, period=period).fit()
        return {
            "trend": fitted.trend.tolist(),
            "seasonal": fitted.seasonal.tolist(),
            "residual": fitted.resid.tolist(),
            "seasonality_ratio": _seasonal_share(fitted.seasonal, series),
        }
    except Exception as error:
        logging.exception(f"Error in STL Decomposition: {error}")
        return {"trend": [], "seasonal": [], "residual": [], "seasonality_ratio": None, "error": str(error)}


def _peaks(values: np.ndarray, threshold: float) -> list[int]:
    # Lag 0 is always 1 and never a peak; the test is signed and strict.
    return [lag for lag in range(1, len(values)) if values[lag] > threshold]


@timeseries_metric
def regularity_acf_pacf_analysis_profile(dataset: T, nlags: int = 10, threshold: float = 0.8,
                                         date_col: str | None = None, **kwargs: Any) -> dict[str, Any]:
    """Analyze ACF and PACF to detect periodicities and autocorrelations."""
    handled, result = _handler_result(
        "regularity_acf_pacf_analysis_profile", dataset,
        {"dataset": dataset, "nlags": nlags, "threshold": threshold, "date_col": date_col}, kwargs)
    if handled:
        return result
    data_series = _to_series(dataset)
    empty = {"acf_values": [], "pacf_values": [], "acf_peaks": [], "pacf_peaks": [],
             "num_of_acf_peaks": 0, "num_of_pacf_peaks": 0}
    if data_series.empty:
        return empty
    try:
        acf_values = acf(data_series, nlags=nlags)
        pacf_values = pacf(data_series, nlags=nlags)
        acf_peaks = _peaks(acf_values, threshold)
        pacf_peaks = _peaks(pacf_values, threshold)
        return {
            "acf_values": acf_values.tolist(),
            "pacf_values": pacf_values.tolist(),
            "acf_peaks": acf_peaks,
            "pacf_peaks": pacf_peaks,
            "num_of_acf_peaks": len(acf_peaks),
            "num_of_pacf_peaks": len(pacf_peaks),
        }
    except Exception as error:
        logging.exception(f"Error in ACF/PACF analysis: {error}")
        return {**empty, "error": str(error)}


@timeseries_metric
def regularity_statistical_distribution_profile(dataset: T, date_col: str | None = None,
                                                **kwargs: Any) -> dict[str, Any]:
    """Profile the statistical properties of the series (mean, variance, skewness)."""
    handled, result = _handler_result("regularity_statistical_distribution_profile", dataset,
                                      {"dataset": dataset, "date_col": date_col}, kwargs)
    if handled:
        return result
    series = _to_series(dataset)
    if series.empty:
        return {"mean": None, "variance": None, "skew": None, "error": "Empty series"}
    try:
        return {"mean": series.mean(), "variance": series.var(), "skew": series.skew()}
    except Exception as error:
        logging.exception(f"Error in statistical distribution profiling: {error}")
        return {"mean": None, "variance": None, "skew": None, "error": str(error)}


@timeseries_metric
def regularity_stationarity_checks_profile(dataset: T, date_col: str | None = None,
                                           **kwargs: Any) -> dict[str, Any]:
    """Assess stationarity using ADF and KPSS tests."""
    handled, result = _handler_result("regularity_stationarity_checks_profile", dataset,
                                      {"dataset": dataset, "date_col": date_col}, kwargs)
    if handled:
        return result
    series = _to_series(dataset)
    failed = {"adf_stat": None, "adf_pvalue": None, "kpss_stat": None, "kpss_pvalue": None}
    if series.empty:
        return {**failed, "error": "Empty series"}
    try:
        # The plain tuple forms, as the library returned them before its result objects.
        adf_stat, adf_pvalue, _, _, _, _ = adfuller(series, autolag="AIC", result_object=False)
        kpss_stat, kpss_pvalue, _, _ = kpss(series, regression="c", result_object=False)
        return {"adf_stat": adf_stat, "adf_pvalue": adf_pvalue, "kpss_stat": kpss_stat, "kpss_pvalue": kpss_pvalue}
    except Exception as error:
        logging.exception(f"Error in stationarity checks: {error}")
        return {**failed, "error": str(error)}


@timeseries_metric
def anomalies_value_consistency_profile(dataset: T, date_col: str | None = None, method: str = "zscore",
                                        z_threshold: float = 3.0, **kwargs: Any) -> dict[str, Any]:
    """Detect outliers via Z-score or IQR."""
    handled, result = _handler_result(
        "anomalies_value_consistency_profile", dataset,
        {"dataset": dataset, "date_col": date_col, "method": method, "z_threshold": z_threshold}, kwargs)
    if handled:
        return result
    data_series = _to_series(dataset)
    if data_series.empty:
        return {"outliers": [], "num_of_outliers": None, "error": "Empty series"}
    try:
        if method.lower() not in ("zscore", "iqr"):
            return {"outliers": [], "message": f"Invalid method specified: {method}"}
        # A series of two values (a 0/1 flag) has no spread to judge: every value of the rarer one would be
        # flagged.
        left_out = spread_exclusion(data_series)
        if left_out is not None:
            return {"outliers": [], "message": f"Left out: {left_out}"}
        if method.lower() == "zscore":
            mean_val = data_series.mean()
            std_val = data_series.std()
            if std_val == 0:
                return {"outliers": [], "message": "No variability in data"}
            zscores = (data_series - mean_val) / std_val
            flagged = zscores.abs() > z_threshold
        elif method.lower() == "iqr":
            q1 = data_series.quantile(0.25)
            q3 = data_series.quantile(0.75)
            spread = q3 - q1
            flagged = (data_series < q1 - 1.5 * spread) | (data_series > q3 + 1.5 * spread)
        outliers = data_series.index[flagged.to_numpy()].tolist()
        return {"num_of_outliers": len(outliers), "outliers": outliers}
    except Exception as error:
        logging.exception(f"Error in value consistency check: {error}")
        return {"num_of_outliers": 0, "outliers": [], "error": str(error)}


@timeseries_metric
def anomalies_statistical_drift_profile(dataset: T, comparison_dataset: T, date_col: str | None = None,
                                        **kwargs: Any) -> dict[str, Any]:
    """Detect distribution shifts between two datasets using KS or Welch’s t-test."""
    handled, result = _handler_result(
        "anomalies_statistical_drift_profile", dataset,
        {"dataset": dataset, "comparison_dataset": comparison_dataset, "date_col": date_col}, kwargs)
    if handled:
        return result
    old_series = _to_series(dataset)
    new_series = _optional_series(comparison_dataset)
    failed = {"ks_stat": None, "ks_pvalue": None, "t_stat": None, "t_pvalue": None}
    if old_series.empty or new_series.empty:
        return {"message": "One or both datasets are empty.", **failed}
    try:
        ks_stat, ks_pvalue = ks_2samp(old_series, new_series)
        t_stat, t_pvalue = ttest_ind(old_series, new_series, equal_var=False)
        return {"ks_stat": ks_stat, "ks_pvalue": ks_pvalue, "t_stat": t_stat, "t_pvalue": t_pvalue}
    except Exception as error:
        logging.exception(f"Error in statistical drift check: {error}")
        return {**failed, "error": str(error)}


@timeseries_metric
def rca_residual_diagnostics_profile(dataset: T, predictions: T, date_col: str | None = None, lags: int = 10,
                                     **kwargs: Any) -> dict[str, Any]:
    """Evaluate residuals for patterns: normality, autocorrelation, stationarity, wMAPE."""
    handled, result = _handler_result(
        "rca_residual_diagnostics_profile", dataset,
        {"dataset": dataset, "predictions": predictions, "date_col": date_col, "lags": lags}, kwargs)
    if handled:
        return result
    residuals_series, original_series = _forecast_errors(dataset, predictions, ("dataset", "predictions"))
    if residuals_series.empty or original_series.empty:
        return {"error": "Empty residuals or original data", "shapiro_pvalue": None, "ljungbox_pvalue": None,
                "adf_pvalue": None, "wMAPE": None}
    offset = _constant_offset(residuals_series, original_series)
    if offset is not None:
        # A perfect forecast, or one off by the same amount everywhere: the residuals have no spread, so no
        # test of their distribution, autocorrelation or stationarity exists (statsmodels refuses "x is
        # constant", and the rounding noise of an offset would read as a pattern). Its size still counts.
        return {"shapiro_pvalue": None, "ljungbox_pvalue": None, "adf_pvalue": None,
                "wMAPE": _wmape(residuals_series, original_series),
                "message": (f"The residuals of the forecast are constant (every forecast is off by {offset:.6g}): "
                            "their normality, autocorrelation and stationarity tests take no constant series and "
                            "are left out.")}
    # Unlike the other profiles, a failing test reaches the caller.
    _, shapiro_pvalue = shapiro(residuals_series)
    ljungbox_pvalue = acorr_ljungbox(residuals_series, lags=[lags])["lb_pvalue"].iloc[-1]
    _, adf_pvalue, _, _, _, _ = adfuller(residuals_series, autolag="AIC", result_object=False)
    return {"shapiro_pvalue": shapiro_pvalue, "ljungbox_pvalue": ljungbox_pvalue, "adf_pvalue": adf_pvalue,
            "wMAPE": _wmape(residuals_series, original_series)}


@timeseries_metric
def rca_model_overfitting_check_profile(dataset: T, predictions: T, comparison_dataset: T,
                                        comparison_dataset_predictions: T, date_col: str | None = None,
                                        **kwargs: Any) -> dict[str, Any]:
    """Compare train/test errors to detect overfitting or underfitting.

    Args:
        dataset: The train dataset.
        predictions: The predictions on the train dataset.
        comparison_dataset: The test dataset.
        comparison_dataset_predictions: The predictions on the test dataset.
    """
    handled, result = _handler_result(
        "rca_model_overfitting_check_profile", dataset,
        {"dataset": dataset, "predictions": predictions, "comparison_dataset": comparison_dataset,
         "comparison_dataset_predictions": comparison_dataset_predictions, "date_col": date_col}, kwargs)
    if handled:
        return result
    train_res_series, train_orig_series = _forecast_errors(dataset, predictions, ("dataset", "predictions"))
    if comparison_dataset is None:
        test_res_series, test_orig_series = pd.Series(dtype=float), pd.Series(dtype=float)
    else:
        test_res_series, test_orig_series = _forecast_errors(
            comparison_dataset, comparison_dataset_predictions,
            ("comparison_dataset", "comparison_dataset_predictions"))
    if (train_res_series.empty or test_res_series.empty or train_orig_series.empty
            or test_orig_series.empty):
        return {"message": "Empty data provided for model overfitting check"}
    try:
        return {"wMAPE_train": _wmape(train_res_series, train_orig_series),
                "wMAPE_test": _wmape(test_res_series, test_orig_series)}
    except Exception as error:
        logging.exception(f"Error in model overfitting check: {error}")
        return {"wMAPE_train": None, "wMAPE_test": None, "error": str(error)}


@timeseries_metric
def rca_seasonality_strength_check_profile(dataset: list[float] | np.ndarray | pd.Series,
                                           date_col: str | None = None, period: int = 7,
                                           **kwargs: Any) -> dict[str, Any]:
    """Quantify the strength of seasonality using seasonal-to-total variance ratio (STVR)."""
    handled, result = _handler_result("rca_seasonality_strength_check_profile", dataset,
                                      {"dataset": dataset, "date_col": date_col, "period": period}, kwargs)
    if handled:
        return result
    data_series = _to_series(dataset)
    if data_series.empty:
        return {"error": "Empty series", "stvr": None}
    try:
        return {"stvr": _seasonal_share(STL(data_series, period=period).fit().seasonal, data_series)}
    except Exception as error:
        logging.exception(f"Error in seasonality strength check: {error}")
        return {"stvr": None, "error": str(error)}
