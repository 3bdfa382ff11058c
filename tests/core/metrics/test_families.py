"""The metric family machinery: records, list registries, resets, handler registries and package names."""

import importlib
import math

import pytest

import vexo_lanthor.core.metrics as root
from vexo_lanthor.core.metrics import accuracy as accuracy_package
from vexo_lanthor.core.metrics import bias as bias_package
from vexo_lanthor.core.metrics import encodings, recommender, timeseries
from vexo_lanthor.core.metrics.accuracy import metrics as acc
from vexo_lanthor.core.metrics.bias import metrics as bias
from vexo_lanthor.core.metrics.encodings import metrics as enc
from vexo_lanthor.core.metrics.recommender import metrics as rec
from vexo_lanthor.core.metrics.timeseries import metrics as ts

FAMILIES = [
    (acc, acc.ACCURACY_METRICS_REGISTRY, acc.accuracy_metric, acc.register_accuracy_metric,
     acc.proxy_accuracy_metric, acc.reset_accuracy_metric_registry, acc.AccuracyMetric,
     ["accuracy", "true_pos_rate", "true_neg_rate"]),
    (bias, bias.BIAS_METRICS_REGISTRY, bias.bias_metric, bias.register_bias_metric, bias.proxy_bias_metric,
     bias.reset_bias_metric_registry, bias.BiasMetric,
     ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity", "individual_fairness",
      "individual_fairness_cf"]),
    (rec, rec.RECOMMENDER_METRICS_REGISTRY, rec.recommender_metric, rec.register_recommender_metric,
     rec.proxy_recommender_metric, rec.reset_recommender_metric_registry, rec.RecommenderMetric,
     ["precision", "recall_score", "f1_score", "map_at_k", "mar_at_k", "ndcg", "mae", "rmse", "coverage",
      "personalisation", "intra_list_similarity", "concept_drift", "prediction_drift", "reconstruction_loss"]),
    (enc, enc.ENCODING_METRICS_REGISTRY, enc.encoding_metric, enc.register_encoding_metric,
     enc.proxy_encoding_metric, enc.reset_metric_registry, enc.EncodingMetric, None),
    (ts, ts.TIMESERIES_METRICS_REGISTRY, ts.timeseries_metric, ts.register_timeseries_metric,
     ts.proxy_timeseries_metric, ts.reset_metric_registry, ts.TimeseriesMetric, None),
]
IDS = ["accuracy", "bias", "recommender", "encodings", "timeseries"]
# The data-quality families' own metrics are checked with those metrics; here
# only the machinery (None: names not checked).


@pytest.mark.parametrize("module, registry, decorator, register, proxy, reset, record, builtins", FAMILIES, ids=IDS)
def test_registry_holds_the_builtins_and_a_reset_drops_only_later_additions(
        module, registry, decorator, register, proxy, reset, record, builtins):
    (kept,) = vars(module)["__final_metric_counts"].values()
    if builtins is not None:
        assert [f.__name__ for f in registry] == builtins and kept == len(builtins)
    original = list(registry)

    def mine(**kwargs):
        return kwargs.get("x", "not a number")

    try:
        wrapped = decorator(mine)
        assert registry[-1] is wrapped and wrapped.__name__ == "mine"
        assert wrapped(x=math.inf) == record("mine", math.inf)
        assert wrapped() == record("mine", "not a number")
        decorator(mine)
        register(mine)
        register(mine)
        assert len(registry) == len(original) + 3
        reset()
        assert registry == original[:kept]
        reset()
        assert registry == original[:kept]
    finally:
        # A family whose count was taken before its built-ins empties on reset;
        # later tests need them back.
        registry[:] = original


@pytest.mark.parametrize("module, registry, decorator, register, proxy, reset, record, builtins", FAMILIES, ids=IDS)
def test_handler_registry_matches_exact_classes_and_survives_a_reset(
        module, registry, decorator, register, proxy, reset, record, builtins):
    class T:
        pass

    class Sub(T):
        pass

    def first(**_):
        return 1.0

    def second(**_):
        return 2.0

    assert proxy("some_metric", T)(first) is first
    assert proxy("some_metric", T)(second) is second
    original = list(registry)
    reset()
    registry[:] = original
    lookup = module.get_proxy_metric_handler
    assert lookup("some_metric", T) is second
    assert lookup("some_metric", Sub) is None
    assert lookup("never_registered", T) is None


def test_records_are_frozen_and_compare_by_class_and_fields():
    record = acc.AccuracyMetric("accuracy", 0.5)
    assert record == acc.AccuracyMetric(name="accuracy", value=0.5) != bias.BiasMetric("accuracy", 0.5)
    assert hash(record) == hash(acc.AccuracyMetric("accuracy", 0.5))
    with pytest.raises(AttributeError):
        record.value = 1.0
    assert acc.AccuracyMetric.__doc__ == "Accuracy Metric dataclass storing name and value."


def test_a_registered_handler_answers_for_its_class_and_a_subclass_runs_the_builtin():
    class Fake:
        pass

    class FakeChild(Fake):
        pass

    acc.proxy_accuracy_metric("accuracy", Fake)(lambda **kw: 0.42)
    assert acc.accuracy(data=Fake(), pred="p", label="l").value == 0.42
    assert acc.accuracy(data=FakeChild(), pred=[1, 0], label=[1, 1]) == acc.AccuracyMetric("accuracy", 0.5)


@pytest.mark.parametrize("package, names", [
    (root, ["accuracy_metric", "bias_metric", "encoding_metric", "proxy_accuracy_metric", "proxy_bias_metric",
            "proxy_encoding_metric", "proxy_recommender_metric", "proxy_timeseries_metric", "recommender_metric",
            "timeseries_metric"]),
    (accuracy_package, ["ACCURACY_METRICS_REGISTRY", "AccuracyMetric", "accuracy", "accuracy_metric",
                        "proxy_accuracy_metric", "true_neg_rate", "true_pos_rate", "reset_accuracy_metric_registry"]),
    (bias_package, ["BIAS_METRICS_REGISTRY", "BiasMetric", "bias_metric", "demographic_parity", "equal_odds_tnr",
                    "equal_odds_tpr", "equal_opportunity", "individual_fairness", "individual_fairness_cf",
                    "proxy_bias_metric", "reset_bias_metric_registry"]),
    (recommender, ["RECOMMENDER_METRICS_REGISTRY", "RecommenderMetric", "concept_drift", "coverage", "f1_score",
                   "intra_list_similarity", "mae", "map_at_k", "mar_at_k", "ndcg", "personalisation", "precision",
                   "prediction_drift", "proxy_recommender_metric", "recall_score", "recommender_metric",
                   "reconstruction_loss", "register_recommender_metric", "reset_recommender_metric_registry",
                   "rmse"]),
])
def test_package_names(package, names):
    assert package.__all__ == names
    for name in names:
        assert getattr(package, name) is not None


def test_exported_metrics_are_the_registry_entries_and_operations_carry_their_names():
    assert acc.ACCURACY_METRICS_REGISTRY[0] is accuracy_package.accuracy
    assert acc.proxy_accuracy_metric.__name__ == "proxy_accuracy_metric"
    assert acc.proxy_accuracy_metric.__doc__.startswith("Register a handler function for a specific accuracy")
    assert rec.register_recommender_metric.__name__ == "register_recommender_metric"
    assert encodings.proxy_encoding_metric is enc.proxy_encoding_metric
    assert timeseries.timeseries_metric is ts.timeseries_metric
    assert importlib.import_module("vexo_lanthor.core.metrics.timeseries").__all__[:7] == [
        "TIMESERIES_METRICS_REGISTRY", "proxy_timeseries_metric", "timeseries_metric", "TimeseriesMetric",
        "get_proxy_metric_handler", "register_timeseries_metric", "reset_metric_registry"]


def test_a_nameless_callable_can_be_decorated_but_not_called():
    class Nameless:
        def __call__(self, **kwargs):
            return 1.0

    wrapped = acc.accuracy_metric(Nameless())
    try:
        assert wrapped.__name__ == "wrapped_metric"
        with pytest.raises(AttributeError):
            wrapped()
    finally:
        acc.reset_accuracy_metric_registry()
