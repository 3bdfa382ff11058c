"""The Spark accuracy, bias and embedding metrics: registration, the worked examples, missing values, edge cases."""

import math

import pytest
from pyspark.ml.linalg import Vectors, VectorUDT
from pyspark.sql.types import LongType, StructField, StructType

import vexo_lanthor.spark.metrics as spark_metrics
from vexo_lanthor.core.calculation_handlers import get_calculation_handler
from vexo_lanthor.core.metrics import accuracy as core_accuracy
from vexo_lanthor.core.metrics import bias as core_bias
from vexo_lanthor.core.metrics.encodings import metrics as core_encodings
from vexo_lanthor.core.metrics.metrics import metric_diff
from vexo_lanthor.spark.metrics import accuracy as spark_accuracy_package
from vexo_lanthor.spark.metrics import bias as spark_bias_package
from vexo_lanthor.spark.metrics import encodings as spark_encodings_package
from vexo_lanthor.spark.metrics.accuracy import metrics as am
from vexo_lanthor.spark.metrics.bias import metrics as bm
from vexo_lanthor.spark.metrics.encodings import metrics as em

NAN = float("nan")


def same(value, expected):
    return math.isnan(value) if math.isnan(expected) else value == pytest.approx(expected, abs=1e-12)


def test_packages_and_registrations():
    from pyspark.sql.classic.dataframe import DataFrame as Classic
    from pyspark.sql.dataframe import DataFrame

    names = spark_metrics.__all__
    assert (len(names), names[0], names[-1]) == (23, "spark_accuracy", "spark_metric_diff")
    assert "spark_individual_fairness" not in names and "spark_reconstruction_loss" not in names
    assert spark_accuracy_package.__all__ == ["spark_accuracy", "spark_true_pos_rate", "spark_true_neg_rate"]
    assert spark_bias_package.__all__ == ["spark_equal_odds_tnr", "spark_demographic_parity",
                                          "spark_equal_opportunity", "spark_equal_odds_tpr", "spark_metric_diff"]
    assert spark_encodings_package.__all__ == ["spark_hypercube_iou", "spark_encoding_drift"]
    registered = [
        (core_accuracy.metrics.get_proxy_metric_handler, "accuracy", am.spark_accuracy),
        (core_accuracy.metrics.get_proxy_metric_handler, "true_pos_rate", am.spark_true_pos_rate),
        (core_accuracy.metrics.get_proxy_metric_handler, "true_neg_rate", am.spark_true_neg_rate),
        (core_bias.metrics.get_proxy_metric_handler, "demographic_parity", bm.spark_demographic_parity),
        (core_bias.metrics.get_proxy_metric_handler, "equal_odds_tpr", bm.spark_equal_odds_tpr),
        (core_bias.metrics.get_proxy_metric_handler, "equal_odds_tnr", bm.spark_equal_odds_tnr),
        (core_bias.metrics.get_proxy_metric_handler, "equal_opportunity", bm.spark_equal_opportunity),
        (core_bias.metrics.get_proxy_metric_handler, "individual_fairness", bm.spark_individual_fairness),
        (get_calculation_handler, "metric_diff", bm.spark_metric_diff),
        (core_encodings.get_proxy_metric_handler, "encoding_drift", em.spark_encoding_drift),
        (core_encodings.get_proxy_metric_handler, "hypercube_iou", em.spark_hypercube_iou),
    ]
    for lookup, name, function in registered:
        # One function serves both classes, and the module attribute is that function.
        assert lookup(name, Classic) is function and lookup(name, DataFrame) is function, name

    class Derived(Classic):
        pass

    assert core_accuracy.metrics.get_proxy_metric_handler("accuracy", Derived) is None


@pytest.fixture(scope="module")
def scored(spark):
    return spark.createDataFrame([(1, 1, "a"), (0, 0, "a"), (1, 0, "b"), (1, 1, "b")], "p long, l long, g string")


def test_accuracy_rates_through_the_core_metrics(scored):
    assert core_accuracy.accuracy(data=scored, pred="p", label="l") == core_accuracy.AccuracyMetric("accuracy", 0.75)
    assert core_accuracy.true_pos_rate(data=scored, pred="p", label="l", positive_outcome_label=1).value == 1.0
    assert core_accuracy.true_neg_rate(data=scored, pred="p", label="l", negative_outcome_label=0,
                                       protected="g", privileged="a").value == 0.5
    empty = scored.limit(0)
    for metric in (core_accuracy.accuracy, core_accuracy.true_pos_rate, core_bias.demographic_parity):
        assert math.isnan(metric(data=empty, pred="p", label="l", positive_outcome_label=1).value)
    value = am.spark_accuracy("p", "l", scored)
    assert type(value) is float


def test_missing_values_and_outcome_labels(spark):
    # A NaN label is no target: its rows are left out (a NaN prediction never matches it), with one
    # warning; a missing prediction of a row with a target is a miss.
    rows = spark.createDataFrame([(1.0, 1.0), (NAN, NAN), (None, 1.0), (0.0, NAN)], "p double, l double")
    with pytest.warns(UserWarning, match="^2 rows have no target value: the accuracy metrics leave them out$"):
        assert am.spark_accuracy(pred="p", label="l", data=rows) == 0.5
    assert am.spark_true_pos_rate(pred="p", label="l", positive_outcome_label=1, data=rows) == 0.5
    assert math.isnan(am.spark_true_pos_rate(pred="p", label="l", positive_outcome_label=None, data=rows))
    assert math.isnan(am.spark_true_neg_rate(pred="p", label="l", negative_outcome_label=NAN, data=rows))
    parity = spark.createDataFrame([(1.0,), (None,), (0.0,), (1.0,)], "p double")
    assert core_bias.demographic_parity(data=parity, pred="p", positive_outcome_label=1).value == 0.5
    assert bm.spark_demographic_parity(pred="p", positive_outcome_label=None, data=parity) == 0.0
    tpr_rows = spark.createDataFrame([(1, 1), (0, 1), (1, 0)], "p long, l long")
    assert core_bias.equal_odds_tpr(data=tpr_rows, pred="p", label="l", positive_outcome_label=1).value == 0.5
    assert bm.spark_equal_opportunity(pred="p", label="l", positive_outcome_label=1, data=tpr_rows, extra=3) == 0.5
    # A text outcome against a numeric column matches nothing rather than failing under ANSI arithmetic.
    assert bm.spark_demographic_parity(pred="p", positive_outcome_label="yes", data=parity) == 0.0


def test_metric_diff(spark, scored):
    class Fixed:
        """A metric whose value is given per group: the first call is the privileged group."""

        __name__ = "fixed"

        def __init__(self, *values):
            self.values = list(values)

        def __call__(self, **kwargs):
            assert kwargs["data"].count() == 2
            return core_bias.BiasMetric("fixed", self.values.pop(0))

    common = dict(pred="p", label="l", protected="g", data=scored, privileged="b", unprivileged=["a"],
                  positive_outcome_label=1, negative_outcome_label=0)
    assert metric_diff(Fixed(0.6, 0.4), **common)["fixed"] == pytest.approx(0.2)
    assert metric_diff(Fixed(0.3, 0), **common) == {"fixed": 0.3}
    assert metric_diff(Fixed(0.0, 0.0), **common) == {"fixed": 0.0}
    assert metric_diff(core_bias.demographic_parity, **common) == {"demographic_parity": 0.5}
    assert math.isnan(metric_diff(core_bias.demographic_parity, **dict(common, privileged="z"))["demographic_parity"])

    class Counterfactual:
        __name__ = "individual_fairness_cf"

        def __call__(self, **kwargs):
            raise AssertionError("not measured per group")

    jobs = spark.sparkContext.statusTracker().getJobIdsForGroup()
    assert math.isnan(bm.spark_metric_diff(Counterfactual(), **common))
    assert spark.sparkContext.statusTracker().getJobIdsForGroup() == jobs


@pytest.mark.parametrize(("predictions", "expected"), [
    ([1] * 10, 1.0),
    ([0, 1] * 5, 0.5),
    ([1] + [0] * 9, 0.82),
    ([1] * 9, NAN),
    ([], NAN),
])
def test_individual_fairness(spark, predictions, expected):
    # One feature: on a line every row's ten nearest rows are the whole frame.
    rows = spark.createDataFrame([(float(i), p) for i, p in enumerate(predictions)], "x double, p long")
    value = core_bias.individual_fairness(data=rows, pred="p", label="absent").value
    assert same(value, expected)
    assert not spark.sparkContext._jsc.getPersistentRDDs()


def test_individual_fairness_per_group_and_text_columns(spark):
    # Per group through metric_diff: a group below ten rows is NaN, not the end of the scan;
    # the text column is no distance and is left out with a warning.
    rows = spark.createDataFrame([(float(i), 1, "a" if i < 12 else "b") for i in range(16)],
                                 "x double, p long, g string")
    common = dict(pred="p", label="l", protected="g", data=rows, positive_outcome_label=1, negative_outcome_label=0)
    with pytest.warns(UserWarning, match="'individual_fairness' is not applicable to feature 'g'"):
        small = metric_diff(core_bias.individual_fairness, privileged="a", unprivileged="b", **common)
        found = metric_diff(core_bias.individual_fairness, privileged="a", unprivileged=["a", "b"], **common)
    assert math.isnan(small["individual_fairness"])
    assert found == {"individual_fairness": 0.0}


@pytest.fixture(scope="module")
def embeddings(spark):
    def make(vectors):
        return spark.createDataFrame([(i, Vectors.dense(v)) for i, v in enumerate(vectors)], ["index", "embedding"])

    return make


def test_embedding_metrics(spark, embeddings):
    base, comparison = embeddings([[0.0, 0.0], [2.0, 2.0]]), embeddings([[1.0, 1.0], [3.0, 3.0]])
    iou = core_encodings.hypercube_iou(base_embedding=base, comparison_embedding=comparison, index_feature="index")
    # A third of each dimension shared.
    assert iou == core_encodings.EncodingMetric("hypercube_iou", pytest.approx(1 / 3))
    # Means moved by 1 and 3, over a spread of 1 in each dimension.
    drift = core_encodings.encoding_drift(base_embedding=embeddings([[1.0, 0.0], [3.0, 2.0]]),
                                          comparison_embedding=embeddings([[0.0, 3.0], [2.0, 5.0]]),
                                          index_feature="index")
    assert drift.value == pytest.approx(2.0)
    # One vector each: no spread, so any move is infinitely many spreads.
    assert em.spark_encoding_drift(embeddings([[1.0, 0.0]]), embeddings([[0.0, 3.0]]), "index") == float("inf")
    assert em.spark_hypercube_iou(base, base, "index", step="x") == 1.0
    assert em.spark_encoding_drift(base, base, "index") == 0.0
    # A dimension where every vector agrees leaves the ratio to the others: here apart, so 0.
    assert em.spark_hypercube_iou(embeddings([[0.0, 1.0]]), embeddings([[0.0, 5.0]]), "index") == 0.0
    assert em.spark_hypercube_iou(embeddings([[0.0, 1.0], [0.0, 3.0]]), embeddings([[0.0, 2.0], [0.0, 4.0]]),
                                  "index") == pytest.approx(1 / 3)
    apart = em.spark_hypercube_iou(embeddings([[0.0, 0.0], [1.0, 1.0]]), embeddings([[2.0, 0.0], [3.0, 1.0]]), "index")
    assert apart == 0.0


def test_embedding_metric_errors(spark, embeddings, monkeypatch):
    base = embeddings([[0.0, 1.0]])
    with pytest.raises(ValueError, match=r"^No encoding columns found\.$"):
        em.spark_encoding_drift(base.select("index"), base, "index")
    empty = base.limit(0)
    # A set without a vector measures NaN, as on pandas.
    assert math.isnan(em.spark_encoding_drift(empty, base, "index"))
    assert math.isnan(em.spark_encoding_drift(base, empty, "index"))
    schema = StructType([StructField("index", LongType()), StructField("embedding", VectorUDT())])
    nulls = spark.createDataFrame([(0, None)], schema)
    assert math.isnan(em.spark_hypercube_iou(base, nulls, "index"))
    monkeypatch.setattr(em, "_summaries", lambda *args: {"base": {"mean": None}, "comparison": {"mean": None}})
    with pytest.raises(ValueError, match=r"^The embeddings are in the incorrect format\.$"):
        em.spark_encoding_drift(base, base, "index")


@pytest.mark.parametrize("metric", [core_bias.demographic_parity, core_bias.equal_opportunity, core_bias.equal_odds_tnr,
                                    core_bias.individual_fairness], ids=lambda metric: metric.__name__)
def test_the_rows_a_gaps_rates_are_over_are_the_in_memory_ones(spark, metric):
    """The rows each group's rate is taken over, as the root-cause searches weigh a gap's chance: the same from
    Spark rows (one job) as from their pandas twin, a missing label and a missing group counted nowhere."""
    from vexo_lanthor.core.metrics.metrics import rate_sizes

    rows = [(1, 1, "a"), (0, 0, "a"), (1, 0, "b"), (1, 1, "b"), (0, 1, "b"), (1, None, "a"), (0, 0, None)]
    frame = spark.createDataFrame(rows, "p long, l long, g string")
    table = frame.toPandas()
    common = dict(metric=metric, privileged="b", unprivileged=["a"], positive_outcome_label=1,
                  negative_outcome_label=0)
    on_spark = rate_sizes(data=frame, pred="p", label="l", protected="g", **common)
    in_memory = rate_sizes(data=table, pred=table["p"], label=table["l"], protected=table["g"], **common)
    assert on_spark == in_memory
    assert in_memory == {"demographic_parity": (3.0, 3.0), "equal_opportunity": (2.0, 1.0),
                         "equal_odds_tnr": (1.0, 1.0), "individual_fairness": (3.0, 3.0)}[metric.__name__]
