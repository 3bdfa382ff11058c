"""The time-series metric family (profiles of one series)."""

from vexo_lanthor.core.metrics.timeseries.metrics import (
    TIMESERIES_METRICS_REGISTRY,
    TimeseriesMetric,
    anomalies_statistical_drift_profile,
    anomalies_value_consistency_profile,
    get_proxy_metric_handler,
    proxy_timeseries_metric,
    rca_model_overfitting_check_profile,
    rca_residual_diagnostics_profile,
    rca_seasonality_strength_check_profile,
    register_timeseries_metric,
    regularity_acf_pacf_analysis_profile,
    regularity_stationarity_checks_profile,
    regularity_statistical_distribution_profile,
    regularity_stl_decomposition_profile,
    reset_metric_registry,
    timeseries_metric,
)

__all__ = [
    "TIMESERIES_METRICS_REGISTRY",
    "proxy_timeseries_metric",
    "timeseries_metric",
    "TimeseriesMetric",
    "get_proxy_metric_handler",
    "register_timeseries_metric",
    "reset_metric_registry",
    "regularity_stl_decomposition_profile",
    "regularity_acf_pacf_analysis_profile",
    "regularity_statistical_distribution_profile",
    "regularity_stationarity_checks_profile",
    "anomalies_value_consistency_profile",
    "anomalies_statistical_drift_profile",
    "rca_residual_diagnostics_profile",
    "rca_model_overfitting_check_profile",
    "rca_seasonality_strength_check_profile",
]
