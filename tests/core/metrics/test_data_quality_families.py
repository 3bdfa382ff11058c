"""The data-quality families: built-in registries, reset counts, routing rules and package names."""

import pandas as pd
import pytest

from vexo_lanthor.core.metrics import anomaly, categorical_data, distribution_change, encodings, mixed_datatypes
from vexo_lanthor.core.metrics import timeseries
from vexo_lanthor.core.metrics.anomaly import metrics as ano
from vexo_lanthor.core.metrics.categorical_data import metrics as cat
from vexo_lanthor.core.metrics.distribution_change import metrics as dist
from vexo_lanthor.core.metrics.encodings import metrics as enc
from vexo_lanthor.core.metrics.mixed_datatypes import metrics as mix
from vexo_lanthor.core.metrics.timeseries import metrics as ts

MIXED = ["proportion_of_invalid_dates", "count_date_string_formats", "check_mixed_numbers_characters",
         "check_mixed_capitalisation", "different_separators_count", "check_utf_8_encoding", "check_valid_uuid",
         "check_unique_integers", "check_unique_emails"]
PROFILES = ["regularity_stl_decomposition_profile", "regularity_acf_pacf_analysis_profile",
            "regularity_statistical_distribution_profile", "regularity_stationarity_checks_profile",
            "anomalies_value_consistency_profile", "anomalies_statistical_drift_profile",
            "rca_residual_diagnostics_profile", "rca_model_overfitting_check_profile",
            "rca_seasonality_strength_check_profile"]

FAMILIES = [
    (ano, ano.ANOMALY_METRICS_REGISTRY, ["zscore", "mad", "iqr"], "ANOMALY_METRICS", 3),
    (cat, cat.CATEGORICAL_DATA_METRICS_REGISTRY, ["missing_categories"], "CATEGORICAL_DATA_METRICS", 0),
    (dist, dist.DISTRIBUTION_CHANGE_METRICS_REGISTRY, ["anderson_darling", "kolmogorov_smirnov"],
     "DISTRIBUTION_CHANGE_METRICS", 2),
    (enc, enc.ENCODING_METRICS_REGISTRY, ["encoding_drift", "hypercube_iou"], "ENCODING_METRICS", 2),
    (mix, mix.MIXED_DATATYPES_METRICS_REGISTRY, MIXED, "MIXED_DATATYPES_METRICS", 0),
    (ts, ts.TIMESERIES_METRICS_REGISTRY, PROFILES, "TIMESERIES_METRICS", 0),
]


@pytest.mark.parametrize("module, registry, names, key, count", FAMILIES,
                         ids=["anomaly", "categorical", "distribution", "encodings", "mixed", "timeseries"])
def test_builtins_counts_and_reset(module, registry, names, key, count):
    assert [f.__name__ for f in registry] == names
    assert vars(module)["__final_metric_counts"] == {key: count}
    original = list(registry)

    def custom(dataset=None):
        return 0.5

    try:
        if module is ano:
            assert module.anomaly_metric(custom) is custom
            module.anomaly_metric(custom)
            module.anomaly_metric(lambda data: data)
            assert len(registry) == len(original) + 2
        else:
            record_decorator = next(getattr(module, n) for n in dir(module)
                                    if n.endswith("_metric") and not n.startswith(("proxy", "register", "_")))
            record_decorator(custom)
            record_decorator(custom)
            assert len(registry) == len(original) + 2
            assert registry[-1]().name == "custom"
        module.reset_metric_registry()
        # Families whose count was taken before their built-ins empty completely.
        assert registry == original[:count]
        module.reset_metric_registry()
        assert registry == original[:count]
    finally:
        registry[:] = original


@pytest.mark.parametrize("module, check", [(cat, cat.missing_categories), (mix, mix.check_valid_uuid)])
def test_rule_a_routes_only_on_the_dataset_keyword(module, check):
    class Column(pd.Series):
        pass

    column = Column(["a"])
    other = pd.Series(["a"])
    calculation = "check_missing_categories" if module is cat else "check_valid_uuid"
    seen = []

    def handler(*args, **kwargs):
        seen.append((args, kwargs))
        return 7

    proxy = cat.proxy_categorical_data_metric if module is cat else mix.proxy_mixed_datatypes_metric
    proxy(calculation, Column)(handler)
    try:
        if module is cat:
            assert check(column, other).value == 0            # positional: the built-in runs
            record = check(dataset=column, comparison_dataset=other)
        else:
            assert check(column).value == 0
            record = check(dataset=column)
        assert record.value == 7 and record.name == check.__name__
        assert seen[0][1]["dataset"] is column
        # A base class does not find a subclass's handler.
        assert (check(dataset=pd.Series(["a"]), comparison_dataset=other) if module is cat
                else check(dataset=pd.Series(["a"]))).value == 0
    finally:
        del module._family.handlers[calculation][Column]


def test_rule_b_errors_and_routing():
    with pytest.raises(ValueError, match=r"^None of the specified argument names \('dataset',\) were found in kwargs\.$"):
        dist.kolmogorov_smirnov(comparison_dataset=pd.Series([1.0]))
    with pytest.raises(ValueError, match=r"\('dataset',\)"):
        dist.anderson_darling(dataset=None, comparison_dataset=pd.Series([1.0]))

    class Sample(list):
        pass

    dist.proxy_distribution_change_metric("anderson_darling", Sample)(lambda *a, **k: ("handled", a, k))
    value = dist.anderson_darling(Sample([1]), [2]).value
    assert value[0] == "handled" and value[2] == {}
    assert dist.anderson_darling(dataset=[1.0, 2.0], comparison_dataset=Sample([1])).value != value

    with pytest.raises(ValueError, match=r"\('base_embedding', 'comparison_embedding'\)"):
        enc.encoding_drift(index_feature="id")
    with pytest.raises(TypeError, match=r"^Argument base_embedding must be of type "
                                        r"<class 'pandas.core.frame.DataFrame'>\.$"):
        enc.encoding_drift(base_embedding=[[1.0]], comparison_embedding=[[1.0]], index_feature="id")
    with pytest.raises(TypeError, match=r"^First positional argument must be of type "):
        enc.hypercube_iou([[1.0]], [[1.0]], index_feature="id")
    enc.proxy_encoding_metric("hypercube_iou", list)(lambda *a, **k: 0.25)
    try:
        assert enc.hypercube_iou([[1.0]], [[1.0]], index_feature="id") == enc.EncodingMetric("hypercube_iou", 0.25)
    finally:
        del enc._family.handlers["hypercube_iou"][list]
        del dist._family.handlers["anderson_darling"][Sample]


@pytest.mark.parametrize("package, names", [
    (anomaly, ["ANOMALY_METRICS_REGISTRY", "proxy_anomaly_metric", "get_proxy_metric_handler", "anomaly_metric",
               "zscore", "mad", "iqr", "reset_metric_registry"]),
    (distribution_change, ["DISTRIBUTION_CHANGE_METRICS_REGISTRY", "DistributionChangeMetric",
                           "proxy_distribution_change_metric", "get_proxy_metric_handler",
                           "register_distribution_change_metric", "distribution_change_metric",
                           "kolmogorov_smirnov", "anderson_darling", "reset_metric_registry"]),
    (encodings, ["ENCODING_METRICS_REGISTRY", "EncodingMetric", "encoding_metric", "hypercube_iou",
                 "encoding_drift", "proxy_encoding_metric"]),
    (mixed_datatypes, ["MIXED_DATATYPES_METRICS_REGISTRY", "MixedDatatypesMetric", "proxy_mixed_datatypes_metric",
                       "get_proxy_metric_handler", "with_handler", "register_mixed_datatypes_metric",
                       "mixed_datatypes_metric", "reset_metric_registry", "proportion_of_invalid_dates",
                       "count_date_string_formats"]),
    (timeseries, ["TIMESERIES_METRICS_REGISTRY", "proxy_timeseries_metric", "timeseries_metric", "TimeseriesMetric",
                  "get_proxy_metric_handler", "register_timeseries_metric", "reset_metric_registry", *PROFILES]),
])
def test_package_names(package, names):
    assert package.__all__ == names
    for name in names:
        assert getattr(package, name) is not None


def test_categorical_package_exports_nothing():
    assert not [name for name in vars(categorical_data) if not name.startswith("_") and name != "metrics"]


def test_private_handler_registries_exist_under_their_names():
    for module, name in [(ano, "__ANOMALY_METRIC_HANDLER_REGISTRY"),
                         (cat, "__CATEGORICAL_DATA_METRIC_HANDLER_REGISTRY"),
                         (dist, "__DISTRIBUTION_CHANGE_METRIC_HANDLER_REGISTRY"),
                         (mix, "__MIXED_DATATYPES_METRIC_HANDLER_REGISTRY")]:
        assert isinstance(vars(module)[name], dict)
