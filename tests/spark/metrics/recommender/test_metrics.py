"""The recommender metrics over Spark frames: checks, the worked examples, edge cases, both SQL modes, dispatch."""

import math

import pandas as pd
import pytest
from pyspark.errors import AnalysisException

import vexo_lanthor.spark.metrics as spark_metrics
import vexo_lanthor.spark.metrics.recommender as spark_recommender
from support.diversity_reference import personalisation_pairwise
from support.spark import ansi_mode
from vexo_lanthor.core.metrics.recommender import metrics as core
from vexo_lanthor.spark.metrics.recommender import metrics as rm

NAN = float("nan")
KEYED = "user_id string, item_id string, {} double"

REGISTERED = {
    "precision": rm.spark_precision, "recall_score": rm.spark_recall_score, "f1_score": rm.spark_f1_score,
    "map_at_k": rm.spark_map_at_k, "mar_at_k": rm.spark_mar_at_k, "ndcg": rm.spark_ndcg, "mae": rm.spark_mae,
    "rmse": rm.spark_rmse, "coverage": rm.spark_coverage, "personalisation": rm.spark_personalisation,
    "intra_list_similarity": rm.spark_intra_list_similarity, "concept_drift": rm.spark_concept_drift,
    "prediction_drift": rm.spark_prediction_drift, "reconstruction_loss": rm.spark_reconstruction_loss,
}


@pytest.fixture(scope="module")
def frame(spark):
    """``frame(rows, "score")``: user-item rows with one double column of that name."""

    def make(rows, value="score", schema=None):
        return spark.createDataFrame(rows, schema or KEYED.format(value))

    return make


def same(value, expected):
    return math.isnan(value) if math.isnan(expected) else value == pytest.approx(expected, abs=1e-12)


def test_every_metric_is_registered_for_both_frame_classes(spark):
    from pyspark.sql.classic.dataframe import DataFrame as Classic
    from pyspark.sql.dataframe import DataFrame

    for name, function in REGISTERED.items():
        assert core.get_proxy_metric_handler(name, Classic) is function
        assert core.get_proxy_metric_handler(name, DataFrame) is function
    assert "spark_reconstruction_loss" not in spark_recommender.__all__ + spark_metrics.__all__
    assert sorted(spark_recommender.__all__) == sorted(f.__name__ for f in REGISTERED.values()
                                                     if f is not rm.spark_reconstruction_loss)
    assert type(spark.range(1)) is Classic


# ------------------------------------------------------------------ checks


@pytest.fixture(scope="module")
def checked(frame, spark):
    return {
        "full": frame([("u", "a", 1.0)]),
        "no_user": spark.createDataFrame([("u", "a", 1.0)], "uid string, item_id string, score double"),
        "no_item": spark.createDataFrame([("u", "a", 1.0)], "user_id string, item string, score double"),
        "keys_only": spark.createDataFrame([("u", "a")], "user_id string, item_id string"),
    }


@pytest.mark.parametrize("metric", [rm.spark_precision, rm.spark_recall_score, rm.spark_map_at_k, rm.spark_ndcg,
                                    rm.spark_mae])
@pytest.mark.parametrize("pred, label, options, message", [
    ("no_user", "full", {}, 'Unable to find user column "user_id" in predictions.'),
    ("full", "full", {"user_col": "uid"}, 'Unable to find user column "uid" in predictions.'),
    ("no_item", "no_item", {}, 'Unable to find item column "item_id" in predictions.'),
    ("full", "no_user", {}, 'Unable to find user column "user_id" in labels/ground truth.'),
    ("full", "no_item", {}, 'Unable to find item column "item_id" in labels/ground truth.'),
])
def test_missing_key_columns_are_named(checked, metric, pred, label, options, message):
    with pytest.raises(ValueError) as raised:
        metric(checked[pred], checked[label], **options)
    assert str(raised.value) == message


@pytest.mark.parametrize("metric", [rm.spark_map_at_k, rm.spark_mar_at_k, rm.spark_ndcg])
@pytest.mark.parametrize("k", [0, -2])
def test_k_is_checked_before_the_frames(checked, metric, k):
    with pytest.raises(ValueError, match=r"^k must be a positive number\.$"):
        metric(checked["no_user"], checked["no_user"], k=k)


@pytest.mark.parametrize("call", [
    lambda f: rm.spark_recall_score(f["keys_only"], f["full"]),
    lambda f: rm.spark_mae(f["full"], f["keys_only"]),
    lambda f: rm.spark_coverage(f["keys_only"]),
    lambda f: rm.spark_personalisation(f["keys_only"], f["full"]),
])
def test_a_frame_without_a_value_column_is_an_index_error(checked, call):
    with pytest.raises(IndexError):
        call(checked)


def test_coverage_checks_the_prediction_frame_only(checked):
    with pytest.raises(ValueError, match='^Unable to find item column "item_id" in predictions.$'):
        rm.spark_coverage(checked["no_item"])


# ------------------------------------------------------------------ precision, recall, F1


@pytest.mark.parametrize("pred_rows, label_rows, options, expected", [
    # Scores 0.9, 0.2, 0.7 against engagements 1, 1, 0; rows of only one side do not count,
    # and the score column is the first one besides the keys, whatever follows it.
    ([("u", "a", 0.9, 0.0), ("u", "b", 0.2, 0.0), ("u", "c", 0.7, 0.0), ("u", "x", 0.9, 0.0)],
     [("u", "a", 1.0), ("u", "b", 1.0), ("u", "c", 0.0), ("v", "a", 1.0)], {}, (0.5, 0.5, 0.5)),
    # No pair in common.
    ([("u", "a", 0.9, 0.0)], [("u", "b", 1.0)], {}, (NAN, NAN, NAN)),
    # Relevant engagements, no relevant prediction; NaN and null scores are not relevant.
    ([("u", "a", 0.1, 0.0), ("u", "b", NAN, 0.0), ("u", "c", None, 0.0)],
     [("u", "a", 1.0), ("u", "b", 1.0), ("u", "c", 1.0)], {}, (NAN, 0.0, NAN)),
    # A pair twice in the predictions counts twice; a score at the threshold is relevant.
    ([("u", "a", 0.7, 0.0), ("u", "a", 0.7, 0.0), ("u", "b", 0.1, 0.0)],
     [("u", "a", 0.7), ("u", "b", 0.9)], {"relevance_threshold": 0.7}, (1.0, 2 / 3, 0.8)),
])
def test_precision_recall_f1(frame, spark, pred_rows, label_rows, options, expected):
    pred = spark.createDataFrame(pred_rows, "user_id string, item_id string, score double, rank double")
    label = frame(label_rows, "rating")
    got = tuple(metric(pred, label, **options, item_metadata=None)
                for metric in (rm.spark_precision, rm.spark_recall_score, rm.spark_f1_score))
    assert all(same(value, wanted) for value, wanted in zip(got, expected)), got


def test_value_columns_of_one_name_keep_apart_in_recall(frame):
    pred = frame([("u", "a", 0.9), ("u", "b", 0.9)], "rating")
    label = frame([("u", "a", 1.0), ("u", "b", 0.0)], "rating")
    assert rm.spark_recall_score(pred, label) == 1.0
    with pytest.raises(AnalysisException):
        rm.spark_mae(pred, label)


# ------------------------------------------------------------------ ranking at k, errors


@pytest.fixture(scope="module")
def ranking(frame):
    # User u is the worked example; user w's only engagement is 0: left out of all three
    # (no relevant engagement, an ideal gain of 0).
    pred = frame([("u", "a", 4.8), ("u", "b", 4.5), ("u", "c", 4.0), ("u", "d", 3.0), ("w", "a", 5.0)])
    label = frame([("u", "a", 5.0), ("u", "c", 2.0), ("u", "d", 4.0), ("u", "e", 5.0), ("w", "a", 0.0)], "rating")
    return pred, label


def test_ranking_metrics_of_the_worked_example(ranking):
    pred, label = ranking
    assert rm.spark_map_at_k(pred, label) == pytest.approx((1 + 1 / 3) / 2, abs=1e-12)
    assert rm.spark_mar_at_k(pred, label, item_metadata=None) == pytest.approx(0.5, abs=1e-12)
    assert rm.spark_ndcg(pred, label, relevance_threshold=9.0) == pytest.approx(6.0 / (5 + 5 / math.log2(3) + 2),
                                                                                abs=1e-12)


@pytest.mark.parametrize("metric", [rm.spark_map_at_k, rm.spark_mar_at_k, rm.spark_ndcg])
def test_nothing_to_average_is_nan(ranking, metric):
    pred, label = ranking
    assert math.isnan(metric(pred, label, k=0.5))
    assert math.isnan(metric(pred.limit(0), label))


def test_rating_errors(frame):
    pred = frame([("u1", "i1", 4.0), ("u1", "i2", 3.0), ("u2", "i3", 1.0), ("u4", "i1", None)])
    label = frame([("u1", "i1", 5.0), ("u1", "i2", 3.0), ("u2", "i3", 3.0), ("u3", "i1", 2.0), ("u4", "i1", 1.0)],
                  "rating")
    assert rm.spark_mae(pred, label, k=3) == 1.0
    assert rm.spark_rmse(pred, label) == pytest.approx(math.sqrt(5 / 3), abs=1e-12)
    twice = frame([("u1", "i1", 5.0), ("u1", "i1", 3.0)], "rating")
    assert (rm.spark_mae(pred, twice), rm.spark_rmse(pred, twice)) == (1.0, 1.0)
    assert math.isnan(rm.spark_mae(pred, label.limit(0))) and math.isnan(rm.spark_rmse(pred.limit(0), label))


# ------------------------------------------------------------------ coverage and diversity


@pytest.mark.parametrize("rows, options, expected", [
    ([("u1", "A", 0.9), ("u2", "A", 0.2), ("u1", "B", 0.3), ("u1", "C", 0.6)], {}, 2 / 3),
    # A null item is one item; NaN is no relevant score.
    ([("u1", None, 0.9), ("u2", None, 0.1), ("u1", "B", NAN)], {}, 0.5),
    ([("u1", "A", 0.9)], {"relevance_threshold": None}, 0.0),
    ([], {"label": "ignored"}, NAN),
])
def test_coverage(frame, rows, options, expected):
    assert same(rm.spark_coverage(frame(rows), **options), expected)


@pytest.fixture(scope="module")
def metadata(spark):
    # a, b, c as in the examples; z is a zero vector.
    return spark.createDataFrame([("a", 1.0, 0.0), ("b", 0.0, 1.0), ("c", 1.0, 1.0), ("z", 0.0, 0.0)],
                                 "item_id string, f1 double, f2 double")


@pytest.mark.parametrize("rows, k, expected", [
    ([("u1", "a", 1.0), ("u2", "b", 1.0), ("u3", "c", 1.0)], 3, 1 - (2 * 2 ** -0.5) / 3),
    # u1's top two: a (0.9) and b (0.1), profile (0.9, 0.1); u2 all c.
    ([("u1", "a", 0.9), ("u1", "b", 0.1), ("u1", "c", 0.05), ("u2", "a", 1.0)], 2,
     1 - 0.9 / math.sqrt(0.82)),
    ([("u1", "a", 1.0), ("u1", "b", 2.0)], 3, NAN),  # one user: no pair
    ([("u1", "a", 1.0), ("u2", "b", 1.0)], 0, NAN),
])
def test_personalisation(frame, metadata, rows, k, expected):
    assert same(rm.spark_personalisation(frame(rows), metadata, k=k), expected)


def test_personalisation_equals_the_pairwise_form(frame, metadata):
    rows = [("u1", "a", 0.5), ("u1", "c", 2.0), ("u1", "b", 0.25), ("u2", "b", 1.0), ("u2", "q", 3.0),
            ("u3", "c", 1.5), ("u3", "a", 0.75), ("u4", "a", 1.0)]
    pandas_pred = pd.DataFrame(rows, columns=["user_id", "item_id", "score"])
    pandas_meta = metadata.toPandas().query("item_id != 'z'")
    # Item q has no metadata: its score still weighs in u2's profile.
    expected = personalisation_pairwise(pandas_pred, pandas_meta, k=2)
    assert rm.spark_personalisation(frame(rows), metadata.filter("item_id != 'z'"), k=2) == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("rows, k, expected", [
    ([("u1", "a", 0.9), ("u1", "b", 0.8), ("u1", "c", 0.7)], 3, (2 * 2 ** -0.5) / 3),
    ([("u1", "a", 0.9), ("u1", "b", 0.5), ("u1", "c", 0.7)], 2, 2 ** -0.5),
    ([("u1", "a", 0.9), ("u1", "b", 0.8), ("u1", "c", 0.7), ("u2", "a", 1.0), ("u2", "c", 0.5)], 3,
     ((2 * 2 ** -0.5) / 3 + 2 ** -0.5) / 2),
    # A pair with an item without metadata is skipped; single-item lists have no pair.
    ([("u1", "a", 0.9), ("u1", "q", 0.8), ("u1", "c", 0.7), ("u2", "a", 1.0)], 3, 2 ** -0.5),
    ([("u1", "a", 0.9), ("u2", "b", 0.8)], 3, NAN),
    ([("u1", "a", 0.9), ("u1", "b", 0.8)], 1, NAN),
])
def test_intra_list_similarity(frame, metadata, rows, k, expected):
    assert same(rm.spark_intra_list_similarity(frame(rows), metadata, k=k, label="ignored"), expected)


@pytest.mark.parametrize("metric", [rm.spark_personalisation, rm.spark_intra_list_similarity])
def test_metadata_checks(frame, metadata, metric):
    pred = frame([("u1", "a", 1.0)])
    with pytest.raises(ValueError, match=r"^metadata is not a dataframe\.$"):
        metric(pred, metadata.toPandas())
    with pytest.raises(ValueError, match=r"^Item metadata does not contain the index column item_id\.$") as raised:
        metric(pred, metadata.withColumnRenamed("item_id", "item"))
    assert isinstance(raised.value.__cause__, ValueError)


def test_metadata_without_features(frame, metadata):
    pred, keys = frame([("u1", "a", 1.0), ("u1", "b", 1.0)]), metadata.select("item_id")
    with pytest.raises(ValueError, match=r"^Item metadata does not contain any columns other than item_id\.$"):
        rm.spark_intra_list_similarity(pred, keys)
    with pytest.raises(TypeError):
        rm.spark_personalisation(pred, keys)


# ------------------------------------------------------------------ both SQL modes


@pytest.mark.parametrize("enabled", [True, False])
def test_divisions_by_zero_give_no_value_in_either_sql_mode(spark, frame, metadata, ranking, enabled):
    pred, label = ranking
    # u3's scores add up to 0 (no weights), u4's profile is the zero vector: both like no other profile
    # (similarity 0), as u2's zero item is like no other item of its list.
    profiles = frame([("u1", "a", 1.0), ("u2", "b", 1.0), ("u3", "c", 0.0), ("u4", "z", 1.0)])
    lists = frame([("u1", "a", 0.9), ("u1", "b", 0.8), ("u1", "c", 0.7), ("u2", "a", 1.0), ("u2", "z", 0.5)])
    with ansi_mode(spark, enabled):
        assert rm.spark_mar_at_k(pred, label) == pytest.approx(0.5, abs=1e-12)
        assert rm.spark_ndcg(pred, label) == pytest.approx(6.0 / (5 + 5 / math.log2(3) + 2), abs=1e-12)
        assert rm.spark_personalisation(profiles, metadata) == pytest.approx(1.0, abs=1e-12)
        assert rm.spark_intra_list_similarity(lists, metadata) == pytest.approx((2 * 2 ** -0.5) / 3 / 2, abs=1e-12)


# ------------------------------------------------------------------ drift and loss


@pytest.fixture(scope="module")
def drift_frame(spark):
    return lambda rows: spark.createDataFrame(rows, "timestamp int, p double, l double")


@pytest.mark.parametrize("rows, expected", [
    # Means 2 then 3, standard deviations 1 and 1.
    ([(1, 1.0, 0.0), (1, 2.0, 0.0), (1, 3.0, 0.0), (2, 2.0, 0.0), (2, 3.0, 0.0), (2, 4.0, 0.0)], 0.25),
    # A negative previous mean divides by its size, 2: a change of 1 is 0.5.
    ([(1, -3.0, 0.0), (1, -2.0, 0.0), (1, -1.0, 0.0), (2, -2.0, 0.0), (2, -1.0, 0.0), (2, 0.0, 0.0)], 0.25),
    # A single-row window's missing standard deviation counts 0; NaN is no prediction.
    ([(1, 2.0, 0.0), (1, NAN, 0.0), (2, 2.0, 0.0), (2, 2.0, 0.0)], 0.0),
    ([(1, 2.0, 0.0)], 0.0),
    ([], 0.0),
])
def test_prediction_drift(drift_frame, rows, expected):
    assert rm.spark_prediction_drift("p", drift_frame(rows), label="ignored") == expected


@pytest.mark.parametrize("rows, expected", [
    # Window errors 1.0, 1.5, 1.0; the window whose rows all lack a label is skipped.
    ([(1, 2.0, 1.0), (2, 2.5, 1.0), (3, 0.0, None), (4, 3.0, 4.0)], 0.5),
    # The rows without a timestamp form the first window.
    ([(None, 5.0, 1.0), (1, 1.0, 1.0), (2, 5.0, 1.0)], 4.0),
    ([(1, 1.0, 1.0), (2, 2.0, 2.0)], 0.0),
    ([(1, 1.0, None), (2, 2.0, 1.0)], 0.0),
])
def test_concept_drift(drift_frame, rows, expected):
    assert rm.spark_concept_drift("p", "l", drift_frame(rows)) == expected


@pytest.mark.parametrize("rows, expected", [
    ([(1, 1.0, 1.0), (1, 2.0, 3.0), (1, 4.0, 2.0), (1, None, 9.0), (1, NAN, 9.0)], 1.67),
    ([(1, 1.0, 1.0)], 0.0),
    ([], NAN),
])
def test_reconstruction_loss(drift_frame, rows, expected):
    assert same(rm.spark_reconstruction_loss("p", "l", drift_frame(rows), relevance_threshold=0.5), expected)


def test_core_metrics_hand_spark_frames_to_the_handlers(frame, drift_frame, metadata):
    pred = frame([("u", "a", 0.9), ("u", "b", 0.2), ("u", "c", 0.7)])
    label = frame([("u", "a", 1.0), ("u", "b", 1.0), ("u", "c", 0.0)], "rating")
    assert core.recall_score(pred, label) == core.RecommenderMetric("recall_score", 0.5)
    assert math.isnan(core.coverage(pred=pred.limit(0)).value)
    assert core.reconstruction_loss(pred="p", label="l", data=drift_frame([(1, 1.0, 2.0)])) == (
        core.RecommenderMetric("reconstruction_loss", 1.0))
    similarity = core.intra_list_similarity(pred=pred, item_metadata=metadata.filter("item_id != 'z'"))
    assert similarity.name == "intra_list_similarity"
    assert similarity.value == pytest.approx((2 * 2 ** -0.5) / 3, abs=1e-12)


# ---------------------------------------------------------------------------------------------------------------
# The recommender scan's metrics of two periods on Spark: both periods handed to their Spark handlers as windows
# of one frame, against the pandas twin
# ---------------------------------------------------------------------------------------------------------------

PERIOD_METRICS = ["concept_drift", "prediction_drift", "reconstruction_loss"]


def _periods(user, item, seed=3):
    import numpy as np

    rng = np.random.default_rng(seed)
    pairs = pd.DataFrame({user: np.repeat(np.arange(6), 4), item: np.tile(np.arange(4), 6)})
    first = pairs.assign(recommendation_score=rng.uniform(0, 5, 24).round(2),
                         engagement_score=rng.uniform(0, 5, 24).round(2))
    later_pred = pairs.assign(score_later=rng.uniform(0, 5, 24).round(2))
    later_label = pairs.assign(rating_later=rng.uniform(0, 5, 24).round(2))
    return first, pd.DataFrame({item: range(4), "genre": [0, 1, 0, 1]}), later_pred, later_label


def _scanned(dataset, **metric_kwargs):
    import warnings

    from vexo_lanthor.core.pipelines.recommender_pipelines.identify_recommender_metric_issues_pipeline import (
        RecommenderAccuracyMetricsScanPipeline)

    pipeline = RecommenderAccuracyMetricsScanPipeline(dataset, metric_kwargs=metric_kwargs)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pipeline.run()
    return pipeline.store.metrics, [str(warning.message) for warning in caught]


@pytest.mark.slow
@pytest.mark.parametrize("user, item", [("user_id", "item_id"), ("score", "period")],
                         ids=["plain keys", "keys named as the working columns"])
def test_the_scan_hands_the_period_metrics_both_periods_as_windows_of_one_frame(spark, user, item):
    import numpy as np

    from vexo_lanthor.core.datasets.pandas.base_pandas_recommender_dataset import PandasRecommenderDataset
    from vexo_lanthor.spark.datasets.base_spark_recommender_dataset import SparkRecommenderDataset

    first, items, later_pred, later_label = _periods(user, item)
    keys = dict(user_col=user, item_col=item)
    on_pandas, _ = _scanned(PandasRecommenderDataset(first, items, **keys), pred_test=later_pred,
                            label_test=later_label)
    # The later period's rows in another order: Spark pairs them by user and item, not by position.
    shuffled = later_pred.sample(frac=1.0, random_state=2)
    on_spark, warned = _scanned(
        SparkRecommenderDataset(spark.createDataFrame(first), spark.createDataFrame(items), **keys),
        pred_test=spark.createDataFrame(shuffled), label_test=spark.createDataFrame(later_label))
    assert not warned and set(on_spark) == set(on_pandas) >= set(PERIOD_METRICS)
    # The change of the error from one period to the next, rounded as the Spark metric rounds.
    assert on_spark["concept_drift"] == round(on_pandas["concept_drift"], 2)
    # Two windows by the Spark rule: relative changes of the mean and of the sample deviation.
    before, after = first["recommendation_score"].to_numpy(), later_pred["score_later"].to_numpy()
    change = (abs(after.mean() - before.mean()) / max(abs(before.mean()), 1e-10)
              + abs(after.std(ddof=1) - before.std(ddof=1)) / max(before.std(ddof=1), 1e-10)) / 2
    assert on_spark["prediction_drift"] == round(float(change), 2)
    # The mean squared change of each pair's score.
    assert on_spark["reconstruction_loss"] == round(float(np.mean((after - before) ** 2)), 2)


@pytest.mark.slow
def test_a_later_period_missing_of_text_or_of_pandas_leaves_the_period_metrics_out_by_name(spark):
    from vexo_lanthor.spark.datasets.base_spark_recommender_dataset import SparkRecommenderDataset

    first, items, later_pred, later_label = _periods("user_id", "item_id")
    dataset = SparkRecommenderDataset(spark.createDataFrame(first), spark.createDataFrame(items))
    measured, warned = _scanned(dataset)
    assert not set(PERIOD_METRICS) & set(measured) and "mae" in measured
    assert all(any(f"'{name}'" in text and "pred_test" in text for text in warned) for name in PERIOD_METRICS)
    text_scores = spark.createDataFrame(later_pred.astype({"score_later": str}))
    measured, warned = _scanned(dataset, pred_test=text_scores, label_test=spark.createDataFrame(later_label))
    assert not set(PERIOD_METRICS) & set(measured) and "mae" in measured
    assert all(any(f"'{name}'" in text and "'score_later'" in text for text in warned) for name in PERIOD_METRICS)
    # A later period of pandas tables beside a Spark dataset cannot be paired with its rows: named, left out.
    measured, warned = _scanned(dataset, pred_test=later_pred, label_test=later_label)
    assert not set(PERIOD_METRICS) & set(measured) and "mae" in measured
    assert all(any(f"'{name}'" in text and "must be a Spark frame" in text for text in warned)
               for name in PERIOD_METRICS)
