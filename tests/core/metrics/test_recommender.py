"""The fourteen recommender metrics: worked examples, pairing rules, failures, and the similarity identity."""

import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from support.diversity_reference import intra_list_similarity_pairwise, personalisation_pairwise
from vexo_lanthor.core.metrics.recommender import (
    RECOMMENDER_METRICS_REGISTRY,
    RecommenderMetric,
    concept_drift,
    coverage,
    f1_score,
    intra_list_similarity,
    mae,
    map_at_k,
    mar_at_k,
    ndcg,
    personalisation,
    precision,
    prediction_drift,
    proxy_recommender_metric,
    recall_score,
    reconstruction_loss,
    rmse,
)
from vexo_lanthor.core.metrics.recommender.metrics import _get_score_column


def table(scores, name="score", users=None, items=None):
    n = len(scores)
    return pd.DataFrame({"user_id": users or [f"u{i}" for i in range(n)],
                         "item_id": items or [f"i{i}" for i in range(n)], name: scores})


# Relevance ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("pred, label, expected", [
    ([0.9, 0.8, 0.1, 0.2], [0.9, 0.1, 0.9, 0.1], (0.5, 0.5, 0.5)),
    ([0.1, 0.1], [0.9, 0.1], (math.nan, 0.0, math.nan)),
    ([0.9, 0.1], [0.1, 0.1], (0.0, math.nan, math.nan)),
    ([0.9, 0.1], [0.1, 0.9], (0.0, 0.0, math.nan)),
    ([], [], (math.nan, math.nan, math.nan)),
    ([0.5], [0.5], (1.0, 1.0, 1.0)),
])
def test_relevance_metrics(pred, label, expected):
    got = [m(pred=table(pred), label=table(label, "rating"), item_metadata="ignored").value
           for m in (precision, recall_score, f1_score)]
    assert all((math.isnan(e) and math.isnan(g)) or g == pytest.approx(e) for g, e in zip(got, expected))


@pytest.mark.parametrize("metric", [precision, recall_score, f1_score])
def test_relevance_metrics_refuse_different_row_counts(metric):
    with pytest.raises(ValueError) as error:
        metric(pred=table([0.9, 0.8, 0.7]), label=table([0.9]))
    assert str(error.value) == "pred and label must have the same number of rows, got 3 and 1."


def test_coverage():
    pred = pd.DataFrame({"user_id": [1, 2, 3, 4], "item_id": ["A", "A", "B", "C"], "s": [0.9, 0.2, 0.3, 0.6]})
    assert coverage(pred=pred, label="ignored").value == pytest.approx(0.6666666666666666)
    assert coverage(pred=pred, relevance_threshold=0.95).value == 0.0
    assert math.isnan(coverage(pred=pred.iloc[:0]).value)


# Score column ------------------------------------------------------------------------------------


def test_score_column_is_the_first_other_column():
    assert _get_score_column(df=pd.DataFrame(columns=["user_id", "item_id", "rating", "ts"]),
                             user_col="user_id", item_col="item_id") == "rating"
    assert _get_score_column(df=pd.DataFrame(columns=["ts", "user_id", "item_id", "rating"]),
                             user_col="user_id", item_col="item_id") == "ts"


@pytest.mark.parametrize("metric", [m for m in RECOMMENDER_METRICS_REGISTRY
                                    if m.__name__ not in ("concept_drift", "prediction_drift",
                                                          "reconstruction_loss")])
def test_a_table_without_a_score_column_is_refused(metric):
    keys = pd.DataFrame({"user_id": [1], "item_id": [1]})
    with pytest.raises(ValueError, match="^DataFrame must contain at least one column"):
        metric(pred=keys, label=keys, item_metadata=pd.DataFrame({"item_id": [1], "f": [1.0]}))


def test_a_non_table_without_handler_is_refused_and_a_handler_answers():
    class Remote:
        pass

    proxy_recommender_metric("ndcg", Remote)(lambda **kw: 0.75)
    assert ndcg(pred=Remote(), label=None) == RecommenderMetric("ndcg", 0.75)
    with pytest.raises(TypeError, match="^Argument pred must be of type"):
        ndcg(pred=[1, 2], label=None)


# Ranking -----------------------------------------------------------------------------------------

PRED = pd.DataFrame({"user_id": ["u1"] * 4 + ["u2"] * 2 + ["u3"], "item_id": list("abcdefg"),
                     "score": [0.9, 0.8, 0.7, 0.2, 0.6, 0.4, 0.9]})
LABEL = pd.DataFrame({"user_id": ["u1"] * 4 + ["u2"] * 2, "item_id": list("abcdef"), "rating": [1, 0, 1, 1, 0, 1]})


@pytest.mark.parametrize("label", [LABEL, LABEL.rename(columns={"rating": "score"})], ids=["named", "same-name"])
def test_ranking_worked_example(label):
    assert map_at_k(pred=PRED, label=label).value == pytest.approx(0.41667, abs=1e-5)
    assert mar_at_k(pred=PRED, label=label).value == pytest.approx(0.375)
    assert ndcg(pred=PRED, label=label, relevance_threshold=0.9).value == pytest.approx(0.66742, abs=1e-5)


def test_ranking_edges():
    assert math.isnan(map_at_k(pred=PRED, label=LABEL, k=0).value)
    assert math.isnan(ndcg(pred=PRED.iloc[:0], label=LABEL).value)
    with pytest.raises(TypeError, match="pred and label must be pandas dataframes."):
        map_at_k(pred=type("Frame", (pd.DataFrame,), {})(PRED), label=LABEL)
    extra = pd.concat([LABEL, pd.DataFrame({"user_id": ["u1"], "item_id": ["zz"], "rating": [5]})])
    assert mar_at_k(pred=PRED, label=extra).value == mar_at_k(pred=PRED, label=LABEL).value


# Error and drift ---------------------------------------------------------------------------------


def test_errors_pair_rows_by_position():
    pred, label = table([4, 3, 5]), table([3, 3, 2], "rating")
    assert mae(pred=pred, label=label).value == pytest.approx(4 / 3)
    assert rmse(pred=pred, label=label).value == pytest.approx(math.sqrt(10 / 3))
    assert rmse(pred=pred, label=label.iloc[::-1]).value == pytest.approx(math.sqrt(8 / 3))
    assert mae(pred=pred, label=table([3], "rating")).value == 1.0


def one_column(values):
    return pd.DataFrame({"s": values})


@pytest.mark.parametrize("metric, kwargs, expected", [
    (concept_drift, dict(pred=one_column([1, 2]), label=[1, 4], pred_test=[3, 3], label_test=[3, 3]), math.sqrt(2)),
    (prediction_drift, dict(pred=one_column([1, 3]), pred_test=one_column([2, 6])), 1.0),
    (prediction_drift, dict(pred=one_column([1, 3]), pred_test=one_column([1, 3, 5])), 0.57),
    (prediction_drift, dict(pred=one_column([-1, -3]), pred_test=one_column([-2, -4])), 0.25),
    (prediction_drift, dict(pred=one_column([2, 2]), pred_test=one_column([1, 3])), 500000.0),
    (reconstruction_loss, dict(pred=one_column([1, 2, 3]), pred_test=[2, 2]), 0.5),
    (reconstruction_loss, dict(pred=one_column([0.0]), pred_test=[0.375]), 0.38),
    (concept_drift, dict(pred=one_column([]), label=[], pred_test=[1], label_test=[1]), math.nan),
])
def test_period_metrics(metric, kwargs, expected):
    value = metric(**kwargs).value
    assert (math.isnan(expected) and math.isnan(value)) or value == pytest.approx(expected)


def test_a_table_in_a_period_metric_is_read_through_its_score_column():
    pred = pd.DataFrame({"user_id": [1, 2], "item_id": [10, 20], "score": [0.5, 0.7]})
    assert prediction_drift(pred=pred, pred_test=[0.5, 0.7]).value == 0.0


def test_concept_drift_refuses_pairs_of_different_lengths():
    with pytest.raises(ValueError) as error:
        concept_drift(pred=one_column([1, 2, 3]), label=[1, 2], pred_test=[1], label_test=[1])
    assert str(error.value) == "pred and label must have the same length, got 3 and 2."


# Diversity ---------------------------------------------------------------------------------------

META = pd.DataFrame({"item_id": ["a", "b", "c"], "f1": [1.0, 0.0, 1.0], "f2": [0.0, 1.0, 1.0]})


def test_intra_list_similarity_examples():
    one = pd.DataFrame({"user_id": ["u1"] * 3, "item_id": ["a", "b", "c"], "s": [0.9, 0.8, 0.7]})
    assert intra_list_similarity(pred=one, item_metadata=META).value == pytest.approx(0.47140, abs=1e-5)
    two = pd.concat([one, pd.DataFrame({"user_id": ["u2"] * 2, "item_id": ["a", "c"], "s": [0.9, 0.8]}),
                     pd.DataFrame({"user_id": ["u3"], "item_id": ["b"], "s": [0.5]})])
    assert intra_list_similarity(pred=two, item_metadata=META).value == pytest.approx(0.58926, abs=1e-5)
    k2 = pd.DataFrame({"user_id": ["u"] * 3, "item_id": ["a", "b", "c"], "s": [0.9, 0.5, 0.7]})
    assert intra_list_similarity(pred=k2, item_metadata=META, k=2).value == pytest.approx(0.70711, abs=1e-5)
    assert math.isnan(intra_list_similarity(pred=one.iloc[:1], item_metadata=META).value)
    with pytest.raises(ValueError):
        intra_list_similarity(pred=one.assign(item_id=["a", "b", "zz"]), item_metadata=META)


def test_personalisation_examples():
    three = pd.DataFrame({"user_id": ["u1", "u2", "u3"], "item_id": ["a", "b", "c"], "s": [1.0, 1.0, 1.0]})
    assert personalisation(pred=three, item_metadata=META).value == pytest.approx(0.52860, abs=1e-5)
    weighted = pd.DataFrame({"user_id": ["u1", "u1", "u2"], "item_id": ["a", "b", "a"], "s": [0.9, 0.1, 1.0]})
    assert personalisation(pred=weighted, item_metadata=META).value == pytest.approx(0.00612, abs=1e-5)
    assert math.isnan(personalisation(pred=three.iloc[:1], item_metadata=META).value)
    with pytest.raises(ValueError) as error:
        personalisation(pred=three, item_metadata=META.rename(columns={"item_id": "id"}))
    assert str(error.value) == "Item metadata does not contain the index column item_id."
    with pytest.raises(ValueError):
        personalisation(pred=three.iloc[:0], item_metadata=META)
    with pytest.raises(TypeError, match="pred and item_metadata must be pandas dataframes."):
        personalisation(pred=three, item_metadata=[1])


@st.composite
def recommendation_tables(draw):
    n_items = draw(st.integers(1, 6))
    features = draw(st.lists(st.lists(st.sampled_from([0.0, 1.0, 2.5, -1.0, 0.3]), min_size=2, max_size=2),
                             min_size=n_items, max_size=n_items))
    meta = pd.DataFrame({"item_id": range(n_items), "f1": [f[0] for f in features],
                         "f2": [f[1] for f in features]})
    rows = draw(st.lists(st.tuples(st.integers(0, 4), st.integers(0, n_items - 1),
                                   st.sampled_from([0.0, 0.1, 0.5, 0.9, 1.0, np.nan])), min_size=1, max_size=25))
    pred = pd.DataFrame(rows, columns=["user_id", "item_id", "score"])
    return pred, meta, draw(st.integers(1, 4))


@pytest.mark.slow
@settings(max_examples=150, deadline=None)
@given(recommendation_tables())
def test_the_identity_equals_the_pairwise_form(case):
    pred, meta, k = case
    with np.errstate(invalid="ignore", divide="ignore"):
        pairs = [(intra_list_similarity(pred=pred, item_metadata=meta, k=k).value,
                  intra_list_similarity_pairwise(pred, meta, k)),
                 (personalisation(pred=pred, item_metadata=meta, k=k).value, personalisation_pairwise(pred, meta, k))]
    for got, expected in pairs:
        assert (math.isnan(expected) and math.isnan(got)) or abs(got - expected) <= 1e-12
