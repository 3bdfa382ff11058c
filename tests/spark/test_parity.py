"""The same rows as pandas and as Spark frames give the same metric values, shares and KS statistic.

The rows are chosen where both backends' definitions meet: every (user, item) pair once on
each side and in the same order (the pandas metrics pair rows by position, the Spark
metrics join them), every prediction labelled and every label predicted, distinct scores
within a user (no tie at the cut), no missing value, distinct items with metadata in every
list; the threshold and k are passed (the Spark at-k metrics default to another threshold).

Not compared, because the definitions differ:
- quantile buckets and given inner breakpoints: Spark buckets are equal-width between the
  outer breakpoints; all-equal columns: pandas counts them in one bin, Spark in none;
- the drift metrics and the reconstruction loss: the pandas ones compare two periods, the
  Spark ones the time windows (or two columns) of one frame;
- individual fairness over several features: pandas standardises the features, Spark
  measures unscaled distances (one feature keeps the same neighbours either way).
"""

import numpy as np
import pandas as pd
import pytest
from pyspark.ml.linalg import Vectors
from scipy.stats import ks_2samp

from vexo_lanthor.core.calculation_handlers import default_histogram_handler
from vexo_lanthor.core.metrics.accuracy import metrics as accuracy_metrics
from vexo_lanthor.core.metrics.bias import metrics as bias_metrics
from vexo_lanthor.core.metrics.encodings import metrics as encoding_metrics
from vexo_lanthor.core.metrics.metrics import metric_diff
from vexo_lanthor.core.metrics.recommender import metrics as core
from vexo_lanthor.spark.calculation_handlers import spark_histogram_handler, spark_ks_2samp

PRED = pd.DataFrame(
    [("u1", "a", 0.91), ("u1", "b", 0.42), ("u1", "c", 0.77), ("u1", "d", 0.15),
     ("u2", "b", 0.88), ("u2", "e", 0.64), ("u2", "a", 0.33),
     ("u3", "c", 0.58), ("u3", "d", 0.97), ("u3", "e", 0.05), ("u3", "a", 0.71),
     ("u4", "e", 0.49), ("u4", "b", 0.52)],
    columns=["user_id", "item_id", "score"])
LABEL = PRED[["user_id", "item_id"]].assign(
    rating=[1.0, 0.0, 0.8, 0.6, 0.2, 0.9, 0.5, 1.0, 0.3, 0.7, 0.0, 0.45, 0.95])
METADATA = pd.DataFrame({"item_id": ["a", "b", "c", "d", "e"], "f1": [1.0, 0.0, 2.0, 0.5, 3.0],
                         "f2": [0.0, 1.0, 1.0, 2.5, 0.25], "f3": [0.3, 0.0, 0.0, 1.0, 2.0]})
OPTIONS = {"relevance_threshold": 0.5, "k": 2}

BASE = pd.Series([1.3, 2.7, 2.7, 4.1, 5.9, 7.2, 8.8, 3.3])
COMPARISON = pd.Series([2.2, 2.7, 6.1, 6.1, 9.4, 0.6])
CATEGORIES = (pd.Series(["x", "y", None, "x", "w", "x"]), pd.Series(["z", "y", None, "y"]))


@pytest.fixture(scope="module")
def frames(spark):
    """Each table as pandas and as Spark, converted once."""
    tables = {"pred": PRED, "label": LABEL, "item_metadata": METADATA}
    return {"pandas": tables, "spark": {name: spark.createDataFrame(table) for name, table in tables.items()}}


@pytest.mark.parametrize("metric", [
    core.precision, core.recall_score, core.f1_score, core.map_at_k, core.mar_at_k, core.ndcg, core.mae, core.rmse,
    core.coverage, core.personalisation, core.intra_list_similarity,
], ids=lambda metric: metric.__name__)
def test_recommender_metrics_agree(frames, metric):
    pandas_value = metric(**frames["pandas"], **OPTIONS).value
    spark_value = metric(**frames["spark"], **OPTIONS).value
    assert 0.0 < pandas_value  # a case that measures something
    assert spark_value == pytest.approx(pandas_value, abs=1e-12)


@pytest.mark.parametrize("metric", [core.map_at_k, core.mar_at_k], ids=lambda metric: metric.__name__)
def test_at_k_metrics_keep_each_back_end_default_threshold(frames, metric):
    # Left out, the threshold is each back end's own: 0.5 on pandas, 3.5 on Spark.
    for backend, threshold in (("pandas", 0.5), ("spark", 3.5)):
        default = metric(**frames[backend], k=2).value
        given = metric(**frames[backend], k=2, relevance_threshold=threshold).value
        assert default == given or (np.isnan(default) and np.isnan(given)), backend
    assert np.isnan(metric(**frames["spark"], k=2).value) and metric(**frames["pandas"], k=2).value > 0



# Item features where a vector can be zero: a, b, c as in the worked examples, z and y zero; "genre" is one
# feature of 0 or 1 (half the items have the zero vector), the shape of the registry's recommender table.
ZERO_METADATA = {
    "two features": pd.DataFrame({"item_id": ["a", "b", "c", "z", "y"], "f1": [1.0, 0.0, 1.0, 0.0, 0.0],
                                  "f2": [0.0, 1.0, 1.0, 0.0, 0.0]}),
    "genre": pd.DataFrame({"item_id": ["a", "b", "c", "z", "y"], "genre": [1, 0, 1, 0, 0]}),
}
ZERO_LISTS = {
    # A zero item in a list of others; a user whose list is all zero vectors; a user of a single item.
    "zero among others": [("u1", "a", 0.9), ("u1", "z", 0.8), ("u1", "c", 0.7), ("u2", "b", 0.6), ("u2", "c", 0.5),
                          ("u3", "z", 0.9), ("u3", "y", 0.4), ("u4", "a", 1.0)],
    # Every item a zero vector but one.
    "mostly zero": [("u1", "z", 0.9), ("u1", "y", 0.8), ("u2", "y", 0.7), ("u2", "a", 0.2), ("u3", "z", 0.3),
                    ("u3", "y", 0.1)],
    # u3's scores add up to 0 (no weights: a zero profile); u4's only item has no features.
    "no weights, no features": [("u1", "a", 0.9), ("u1", "b", 0.4), ("u2", "c", 0.8), ("u2", "z", 0.3),
                                ("u3", "a", 0.0), ("u3", "c", 0.0), ("u4", "q", 1.0)],
}


@pytest.mark.slow
@pytest.mark.parametrize("k", [2, 3])
@pytest.mark.parametrize("metadata", list(ZERO_METADATA))
@pytest.mark.parametrize("lists", list(ZERO_LISTS))
@pytest.mark.parametrize("metric", [core.personalisation, core.intra_list_similarity],
                         ids=lambda metric: metric.__name__)
def test_diversity_metrics_agree_over_zero_feature_vectors(spark, metric, lists, metadata, k):
    # A zero vector is like no other vector (similarity 0) on both back ends, and its pairs count.
    pred = pd.DataFrame(ZERO_LISTS[lists], columns=["user_id", "item_id", "score"])
    items = ZERO_METADATA[metadata]
    if metric is core.intra_list_similarity and not pred["item_id"].isin(items["item_id"]).all():
        pytest.skip("an item without features fails the pandas intra-list similarity by definition")
    pandas_value = metric(pred=pred, item_metadata=items, k=k).value
    spark_value = metric(pred=spark.createDataFrame(pred), item_metadata=spark.createDataFrame(items), k=k).value
    assert not np.isnan(pandas_value)
    assert spark_value == pytest.approx(pandas_value, abs=1e-12)


def test_ks_statistic_and_p_value_agree(spark):
    first, second = (spark.createDataFrame(values.to_frame("v")) for values in (BASE, COMPARISON))
    expected = ks_2samp(BASE, COMPARISON)
    assert spark_ks_2samp(first, second) == pytest.approx((expected.statistic, expected.pvalue), abs=1e-12)


@pytest.mark.parametrize("bins", [3, 7])
def test_bin_shares_agree(spark, bins):
    first, second = (spark.createDataFrame(values.to_frame("v")) for values in (BASE, COMPARISON))
    expected = default_histogram_handler(BASE, COMPARISON, number_of_bins=bins)
    got = spark_histogram_handler(first, second, number_of_bins=bins)
    assert len(got) == len(expected) == 2
    for spark_shares, pandas_shares in zip(got, expected):
        assert spark_shares == pytest.approx(list(pandas_shares), abs=1e-12)


@pytest.mark.parametrize("options", [
    {"breakpoints": [0.0, 2.5, 5.0, 7.5, 10.0]},
    {"breakpoints": [2.0, 4.0, 6.0]},          # values on both sides of the range
    {"bucket_type": "grid", "number_of_bins": 4},
    {"number_of_bins": 4},
    {"bucket_type": "quantiles", "number_of_bins": 1},
])
def test_bin_shares_over_missing_values_agree(spark, options):
    # With given breakpoints (or the 0 to 100 range) a missing value, like one out of range,
    # lies in no bin but counts in its sample's size; over computed edges it counts nowhere.
    base = pd.concat([BASE, pd.Series([np.nan, np.nan])], ignore_index=True)
    comparison = pd.concat([COMPARISON, pd.Series([np.nan])], ignore_index=True)
    first, second = (spark.createDataFrame(values.to_frame("v")) for values in (base, comparison))
    expected = default_histogram_handler(base, comparison, **options)
    got = spark_histogram_handler(first, second, **options)
    assert len(got) == len(expected) == 2
    for spark_shares, pandas_shares in zip(got, expected):
        assert spark_shares == pytest.approx(list(pandas_shares), abs=1e-12)


def test_category_shares_agree(spark):
    # Same categories in the same order, the missing values one category counted in each size.
    first, second = (spark.createDataFrame(values.to_frame("v"), "v string") for values in CATEGORIES)
    expected = default_histogram_handler(*CATEGORIES, is_categorical=True)
    got = spark_histogram_handler(first, second, is_categorical=True)
    assert len(expected[0]) == 5
    assert len(got) == len(expected) == 2
    for spark_shares, pandas_shares in zip(got, expected):
        assert spark_shares == pytest.approx(list(pandas_shares), abs=1e-12)


# ------------------------------------------------------------------ accuracy, bias and embedding metrics

SCORED = pd.DataFrame({
    "p": [1.0, 0.0, 1.0, 1.0, float("nan"), 0.0, 1.0, 0.0],
    "l": [1.0, 0.0, 0.0, 1.0, 1.0, 1.0, 0.0, 0.0],
    "g": ["m", "m", "m", "m", "f", "f", "f", "f"],
})
RATE_OPTIONS = {"positive_outcome_label": 1, "negative_outcome_label": 0}


@pytest.fixture(scope="module")
def scored(spark):
    return spark.createDataFrame(SCORED)


@pytest.mark.parametrize("metric", [
    accuracy_metrics.accuracy, accuracy_metrics.true_pos_rate, accuracy_metrics.true_neg_rate,
    bias_metrics.demographic_parity, bias_metrics.equal_odds_tpr, bias_metrics.equal_odds_tnr,
    bias_metrics.equal_opportunity,
], ids=lambda metric: metric.__name__)
def test_rate_metrics_agree(scored, metric):
    # The missing prediction is a miss on both sides.
    pandas_value = metric(pred=SCORED["p"].to_numpy(), label=SCORED["l"].to_numpy(), **RATE_OPTIONS).value
    assert 0.0 < pandas_value < 1.0
    assert metric(data=scored, pred="p", label="l", **RATE_OPTIONS).value == pytest.approx(pandas_value, abs=1e-12)


@pytest.mark.parametrize(("metric", "groups"), [
    (bias_metrics.demographic_parity, {"privileged": ["m"], "unprivileged": ["f"]}),
    # The unprivileged rate is 0: the plain difference on both sides.
    (bias_metrics.equal_odds_tnr, {"privileged": ["m"], "unprivileged": ["f"]}),
    (accuracy_metrics.true_pos_rate, {"privileged": "f", "unprivileged": "m"}),
])
def test_metric_diff_agrees(scored, metric, groups):
    pandas_value = metric_diff(metric, pred=SCORED["p"].to_numpy(), label=SCORED["l"].to_numpy(),
                               protected=SCORED["g"].to_numpy(), **groups, **RATE_OPTIONS)[metric.__name__]
    spark_value = metric_diff(metric, pred="p", label="l", protected="g", data=scored, **groups,
                              **RATE_OPTIONS)[metric.__name__]
    assert not np.isnan(pandas_value)
    assert spark_value == pytest.approx(pandas_value, abs=1e-12)


@pytest.mark.parametrize("features", [("x",), ("x", "wide", "flag"), ("x", "id")])
@pytest.mark.parametrize("rows", [10, 9, 40])
def test_individual_fairness_agrees(spark, rows, features):
    # Features of other scales (a count in millions, a boolean) and 64-bit ids past 2**53: the Spark measure
    # standardises them and reads the ids exactly, as pandas does (it measured unscaled distances, ids as doubles).
    rng = np.random.default_rng(rows)
    table = pd.DataFrame({"x": rng.normal(size=rows), "wide": rng.integers(0, 10**6, size=rows),
                          "flag": rng.random(rows) < 0.5, "id": 2**60 + rng.integers(0, 300, size=rows),
                          "p": rng.integers(0, 2, size=rows)})[[*features, "p"]]
    pandas_value = bias_metrics.individual_fairness(data=table[list(features)], pred=table["p"].to_numpy()).value
    spark_value = bias_metrics.individual_fairness(data=spark.createDataFrame(table), pred="p", label="l").value
    if rows < 10:
        assert np.isnan(pandas_value) and np.isnan(spark_value)
    else:
        assert spark_value == pytest.approx(pandas_value, abs=1e-12)


@pytest.mark.parametrize("metric", [encoding_metrics.encoding_drift, encoding_metrics.hypercube_iou],
                         ids=lambda metric: metric.__name__)
def test_embedding_metrics_agree(spark, metric):
    rng = np.random.default_rng(5)
    base, comparison = rng.normal(size=(12, 3)), rng.normal(0.4, 1.2, size=(9, 3))

    def tables(vectors):
        rows = [(index, [float(v) for v in vector]) for index, vector in enumerate(vectors)]
        spark_rows = [(index, Vectors.dense(vector)) for index, vector in rows]
        return pd.DataFrame(rows, columns=["id", "embedding"]), spark.createDataFrame(spark_rows, ["id", "embedding"])

    (pandas_base, spark_base), (pandas_comparison, spark_comparison) = tables(base), tables(comparison)
    pandas_value = metric(base_embedding=pandas_base, comparison_embedding=pandas_comparison, index_feature="id").value
    spark_value = metric(base_embedding=spark_base, comparison_embedding=spark_comparison, index_feature="id").value
    assert 0.0 < pandas_value < 1.0
    assert spark_value == pytest.approx(pandas_value, abs=1e-12)
