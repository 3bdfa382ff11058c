"""The recommender metric family: its record, registries and decorators, and
the fourteen recommender metrics (relevance, ranking, error and drift,
diversity) over tables of (user, item, score) rows.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, ParamSpec, TypeVar

import numpy as np
import pandas as pd
from pandas.api.types import is_bool_dtype, is_numeric_dtype
from sklearn.metrics.pairwise import cosine_similarity  # noqa: F401  (the pairwise form the identity below equals)
from sklearn.preprocessing import normalize

from vexo_lanthor.core.metrics._family import MetricFamily, new_handler_registry
from vexo_lanthor.core.metrics.utils import with_handler

RECOMMENDER_METRICS_REGISTRY: list[Callable[..., RecommenderMetric]] = []
__RECOMMENDATION_METRIC_HANDLER_REGISTRY: dict[str, dict[type[Any], Callable[..., float]]] = new_handler_registry()

T = TypeVar("T")
P = ParamSpec("P")


@dataclass(frozen=True)
class RecommenderMetric:
    """Recommender Metric dataclass storing name and value."""

    name: str
    value: float


_family = MetricFamily(
    module=__name__,
    registry=RECOMMENDER_METRICS_REGISTRY,
    handlers=__RECOMMENDATION_METRIC_HANDLER_REGISTRY,
    record_type=RecommenderMetric,
    count_key="RECOMMENDER_METRICS",
    names={
        "proxy": ("proxy_recommender_metric",
                  "Register a handler function for a specific recommender metric calculation and type."),
        "lookup": ("get_proxy_metric_handler", "Retrieve a proxy metric handler function."),
        "register": ("register_recommender_metric",
                     "Decorate a function so that is added to the list of recommender metrics."),
        "record": ("recommender_metric",
                   "Decorate an arbritray function returning a float to return a RecommenderMetric."),
        "reset": ("reset_recommender_metric_registry",
                  "Reset metrics by removing metrics added since we loaded this module."),
    },
)
proxy_recommender_metric = _family.proxy_decorator_factory()
get_proxy_metric_handler = _family.handler_lookup()
register_recommender_metric = _family.register_function()
recommender_metric = _family.record_decorator(register_recommender_metric)
_with_recommender_handler = with_handler(get_proxy_function=get_proxy_metric_handler, enforce_type=pd.DataFrame)

_TABLES_MESSAGE = "pred and label must be pandas dataframes."
_METADATA_MESSAGE = "pred and item_metadata must be pandas dataframes."
# Working column names of the ranking metrics' joined table.
_PRED = "__predicted_score"
_LABEL = "__label_score"


def _get_score_column(df: pd.DataFrame, user_col: str, item_col: str) -> str:
    """The first column of ``df`` that is neither the user nor the item column."""
    candidates = [column for column in df.columns if column not in [user_col, item_col]]
    if not candidates:
        raise ValueError(
            "DataFrame must contain at least one column that is not a user or item column to be used as the score column."
        )
    return candidates[0]


def _get_binary_positives(df: pd.DataFrame, score_col: str, threshold: float) -> np.ndarray:
    return np.asarray(df[score_col]) >= threshold


# ---------------------------------------------------------------------------
# Relevance metrics: rows paired by position
# ---------------------------------------------------------------------------


def _relevance_counts(pred, label, relevance_threshold, user_col, item_col) -> tuple[int, int, int]:
    """(correct_pos, all_pred_pos, all_pos) of two tables paired row by row."""
    if not isinstance(pred, pd.DataFrame) or not isinstance(label, pd.DataFrame):
        raise TypeError(_TABLES_MESSAGE)
    pred_score_col = _get_score_column(df=pred, user_col=user_col, item_col=item_col)
    label_score_col = _get_score_column(df=label, user_col=user_col, item_col=item_col)
    # A one-row table would be broadcast against every row of the other and
    # count its one positive many times over.
    if len(pred) != len(label):
        raise ValueError(f"pred and label must have the same number of rows, got {len(pred)} and {len(label)}.")
    pred_positives = _get_binary_positives(df=pred, score_col=pred_score_col, threshold=relevance_threshold)
    label_positives = _get_binary_positives(df=label, score_col=label_score_col, threshold=relevance_threshold)
    correct_pos = np.sum(pred_positives & label_positives)
    return correct_pos, np.sum(pred_positives), np.sum(label_positives)


@recommender_metric
@_with_recommender_handler
def precision(pred: T, label: T, relevance_threshold: float = 0.5, user_col: str = "user_id",
              item_col: str = "item_id", **_) -> float:
    """Share of the predicted positives that are actual positives (rows paired by position)."""
    correct_pos, all_pred_pos, _all_pos = _relevance_counts(pred, label, relevance_threshold, user_col, item_col)
    if all_pred_pos != 0:
        return float(correct_pos / all_pred_pos)
    return np.nan


@recommender_metric
@_with_recommender_handler
def recall_score(pred: T, label: T, relevance_threshold: float = 0.5, user_col: str = "user_id",
                 item_col: str = "item_id", **_) -> float:
    """Share of the actual positives that are predicted positives (rows paired by position)."""
    correct_pos, _all_pred_pos, all_pos = _relevance_counts(pred, label, relevance_threshold, user_col, item_col)
    if all_pos != 0:
        return float(correct_pos / all_pos)
    return np.nan


@recommender_metric
@_with_recommender_handler
def f1_score(pred: T, label: T, relevance_threshold: float = 0.5, user_col: str = "user_id",
             item_col: str = "item_id", **_) -> float:
    """Harmonic mean of precision and recall; NaN when either is undefined or both are 0."""
    correct_pos, all_pred_pos, all_pos = _relevance_counts(pred, label, relevance_threshold, user_col, item_col)
    precision_value = correct_pos / all_pred_pos if all_pred_pos != 0 else np.nan
    recall = correct_pos / all_pos if all_pos != 0 else np.nan
    if np.isnan(precision_value) or np.isnan(recall) or precision_value + recall == 0:
        return np.nan
    return 2 * float(precision_value * recall / (precision_value + recall))


# ---------------------------------------------------------------------------
# Ranking metrics: tables joined on user and item, top k per user
# ---------------------------------------------------------------------------


def _sorted_desc(df: pd.DataFrame, user_col: str, score_col: str) -> pd.DataFrame:
    # A multi-key sort is stable: equal keys keep their row order.
    return df.sort_values([user_col, score_col], ascending=[False, False], kind="stable", na_position="last")


def _joined_ranking_table(pred, label, user_col: str, item_col: str) -> pd.DataFrame:
    """Prediction rows (left join with the labels), sorted by user and predicted score."""
    if type(pred) is not pd.DataFrame or type(label) is not pd.DataFrame:
        raise TypeError(_TABLES_MESSAGE)
    pred_score_col = _get_score_column(df=pred, user_col=user_col, item_col=item_col)
    label_score_col = _get_score_column(df=label, user_col=user_col, item_col=item_col)
    # Only the keys and the two scores, under names of our own: score columns
    # of one name in both tables (or a label column named like the predicted
    # score) would otherwise come out of the join renamed and be lost.
    left = pred[[user_col, item_col, pred_score_col]].set_axis([user_col, item_col, _PRED], axis=1)
    right = label[[user_col, item_col, label_score_col]].set_axis([user_col, item_col, _LABEL], axis=1)
    joined = left.merge(right, on=[user_col, item_col], how="left")
    return _sorted_desc(joined, user_col, _PRED)


def _top_k(sorted_rows: pd.DataFrame, user_col: str, k: int) -> pd.DataFrame:
    return sorted_rows.groupby(user_col, sort=False).head(k)


def _relevance_columns(lists: pd.DataFrame, user_col: str, relevance_threshold: float):
    predicted_relevance = (lists[_PRED] >= relevance_threshold).astype(int)
    actual_relevance = (lists[_LABEL] >= relevance_threshold).astype(int)
    correct_relevance = predicted_relevance & actual_relevance
    cumulative_correct_relevance = correct_relevance.groupby(lists[user_col], sort=False).cumsum()
    return actual_relevance, cumulative_correct_relevance


def _mean_over_users(terms: pd.Series, actual_relevance: pd.Series, users: pd.Series) -> float:
    kept = actual_relevance > 0
    per_user = terms[kept].groupby(users[kept]).mean()
    return float(per_user.mean()) if len(per_user) else np.nan


@recommender_metric
@_with_recommender_handler
def map_at_k(pred: T, label: T, k: int = 3, relevance_threshold: float = 0.5, user_col: str = "user_id",
             item_col: str = "item_id", **_) -> float:
    """Mean average precision over each user's top k predicted items.

    The default relevance threshold is 0.5 here and 3.5 for Spark frames (whose handler
    keeps its own default when the call leaves the threshold out): pass
    ``relevance_threshold`` for the same answer on both back ends.
    """
    lists = _top_k(_joined_ranking_table(pred, label, user_col, item_col), user_col, k)
    predicted_rank = lists.groupby(user_col, sort=False).cumcount() + 1
    actual_relevance, cumulative = _relevance_columns(lists, user_col, relevance_threshold)
    df_ap_at_k_calc = cumulative / predicted_rank * actual_relevance
    return _mean_over_users(df_ap_at_k_calc, actual_relevance, lists[user_col])


@recommender_metric
@_with_recommender_handler
def mar_at_k(pred: T, label: T, k: int = 3, relevance_threshold: float = 0.5, user_col: str = "user_id",
             item_col: str = "item_id", **_) -> float:
    """Mean average recall over each user's top k predicted items.

    As for `map_at_k`, the default relevance threshold differs per back end (0.5 here,
    3.5 for Spark frames).
    """
    lists = _top_k(_joined_ranking_table(pred, label, user_col, item_col), user_col, k)
    actual_relevance, cumulative = _relevance_columns(lists, user_col, relevance_threshold)
    total_relevant_items = actual_relevance.groupby(lists[user_col], sort=False).transform("sum")
    df_ar_at_k_calc = cumulative / total_relevant_items * actual_relevance
    return _mean_over_users(df_ar_at_k_calc, actual_relevance, lists[user_col])


def _discounted_gain(lists: pd.DataFrame, user_col: str) -> pd.Series:
    rank = lists.groupby(user_col, sort=False).cumcount() + 1
    gain = lists[_LABEL] / np.log2(rank + 1)
    # Missing gains count as 0; a user with only missing gains sums to 0.
    return gain.groupby(lists[user_col]).sum()


@recommender_metric
@_with_recommender_handler
def ndcg(pred: T, label: T, k: int = 3, user_col: str = "user_id", item_col: str = "item_id", **_) -> float:
    """Normalised discounted cumulative gain over each user's top k predicted items (label scores as gains)."""
    ranked = _joined_ranking_table(pred, label, user_col, item_col)
    dcg = _discounted_gain(_top_k(ranked, user_col, k), user_col)
    ideal = _sorted_desc(ranked, user_col, _LABEL)
    idcg = _discounted_gain(_top_k(ideal, user_col, k), user_col)
    per_user = dcg / idcg.reindex(dcg.index)
    value = per_user.mean()
    return float(value) if not pd.isna(value) else np.nan


# ---------------------------------------------------------------------------
# Error metrics: rows paired by position
# ---------------------------------------------------------------------------


def _scores(column: pd.Series) -> np.ndarray:
    """A score column as floats, NaN where a cell is missing (pandas' NA, None); any other column as it is."""
    if is_numeric_dtype(column.dtype) or is_bool_dtype(column.dtype):
        return column.to_numpy(dtype=np.float64, na_value=np.nan)
    return np.asarray(column)


def _score_arrays(pred, label, user_col: str, item_col: str) -> tuple[np.ndarray, np.ndarray]:
    """The scores and engagements paired by position, the rows where either is missing left out (as the Spark
    metrics skip a pair with a null on either side): one missing score must not make the error NaN."""
    if not isinstance(pred, pd.DataFrame) or not isinstance(label, pd.DataFrame):
        raise TypeError(_TABLES_MESSAGE)
    pred_score_col = _get_score_column(df=pred, user_col=user_col, item_col=item_col)
    label_score_col = _get_score_column(df=label, user_col=user_col, item_col=item_col)
    pred_array, label_array = _scores(pred[pred_score_col]), _scores(label[label_score_col])
    if pred_array.shape == label_array.shape:
        present = ~(np.asarray(pd.isna(pred_array)) | np.asarray(pd.isna(label_array)))
        if not present.all():
            return pred_array[present], label_array[present]
    return pred_array, label_array


@recommender_metric
@_with_recommender_handler
def mae(pred: T, label: T, user_col: str = "user_id", item_col: str = "item_id", **_) -> float:
    """Mean absolute error between predicted and actual scores, rows paired by position (a row missing either
    left out); NaN without a complete row."""
    pred_array, label_array = _score_arrays(pred, label, user_col, item_col)
    if pred_array.size == 0:
        return np.nan
    return float(np.mean(np.abs(pred_array - label_array)))


@recommender_metric
@_with_recommender_handler
def rmse(pred: T, label: T, user_col: str = "user_id", item_col: str = "item_id", **_) -> float:
    """Root mean squared error between predicted and actual scores, rows paired by position (a row missing
    either left out); NaN without a complete row."""
    pred_array, label_array = _score_arrays(pred, label, user_col, item_col)
    if pred_array.size == 0:
        return np.nan
    return float(np.sqrt(np.mean((pred_array - label_array) ** 2)))


# ---------------------------------------------------------------------------
# Coverage and diversity metrics
# ---------------------------------------------------------------------------


@recommender_metric
@_with_recommender_handler
def coverage(pred: Any, relevance_threshold: float = 0.5, user_col: str = "user_id", item_col: str = "item_id",
             **_) -> float:
    """Share of the distinct predicted items that are recommended as relevant at least once."""
    if not isinstance(pred, pd.DataFrame):
        raise TypeError("pred must be  a pandas dataframes.")
    pred_score_col = _get_score_column(df=pred, user_col=user_col, item_col=item_col)
    pred_array = np.asarray(pred[pred_score_col])
    if pred_array.size == 0:
        return np.nan
    covered_items = len(pred.loc[pred_array >= relevance_threshold, item_col].unique())
    total_items = len(pred[item_col].unique())
    return covered_items / total_items


def _user_top_k(pred: pd.DataFrame, score_col: str, k: int, user_col: str) -> pd.DataFrame:
    return _top_k(_sorted_desc(pred, user_col, score_col), user_col, k)


def _off_diagonal_similarity_sums(unit: np.ndarray, groups: np.ndarray, n_groups: int) -> np.ndarray:
    """Per group, the sum of the cosine similarities of its distinct row pairs, counted both ways.

    For unit rows u (zero rows stay zero) the sum of all entries of the
    group's similarity matrix is |sum u|^2 and its trace is sum |u|^2, so no
    group-by-group matrix is ever formed.
    """
    totals = np.zeros((n_groups, unit.shape[1]))
    for column in range(unit.shape[1]):
        totals[:, column] = np.bincount(groups, weights=unit[:, column], minlength=n_groups)
    squared_norms = np.bincount(groups, weights=np.einsum("ij,ij->i", unit, unit), minlength=n_groups)
    return np.einsum("ij,ij->i", totals, totals) - squared_norms


def _mean_off_diagonal(sums: np.ndarray, sizes: np.ndarray) -> np.ndarray:
    num_pairs = sizes * (sizes - 1) / 2.0
    # A single row has no pair: 0 / 0 is NaN, as in the pairwise form.
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.divide(sums, num_pairs * 2.0)


def _weighted_profiles(pred, item_metadata, prediction_score_col, feature_cols, k, user_col, item_col) -> np.ndarray:
    """Per user, the score-weighted sum of the feature vectors of the top-k items (one row per user)."""
    pred_top_k = _user_top_k(pred, prediction_score_col, k, user_col)
    sum_weights = pred_top_k.groupby(user_col)[prediction_score_col].sum().rename("sum_weights").reset_index()
    recommendations_with_metadata = pred_top_k.merge(sum_weights, on=user_col, how="left")
    recommendations_with_metadata["weighted_predicted_score"] = (
        recommendations_with_metadata[prediction_score_col] / recommendations_with_metadata["sum_weights"])
    recommendations_with_metadata = recommendations_with_metadata.merge(item_metadata, on=item_col, how="left")
    for afeature in feature_cols:
        recommendations_with_metadata[afeature] = (
            recommendations_with_metadata[afeature] * recommendations_with_metadata["weighted_predicted_score"])
    return recommendations_with_metadata[[user_col, *feature_cols]].groupby(user_col).sum().to_numpy()


_PROFILE_COLUMNS = {"sum_weights", "weighted_predicted_score"}


def _numeric(dtype) -> bool:
    return dtype.kind in "if"


def _weighted_profiles_by_arrays(pred, item_metadata, score_col, feature_cols, k, user_col, item_col):
    """``_weighted_profiles`` by array operations, for plain numeric tables with one
    metadata row per item; None where the table steps must decide (and raise).

    The users' order differs from the table steps', which the similarity sums
    do not see.
    """
    if not pred.columns.is_unique or not item_metadata.columns.is_unique or item_metadata.empty:
        return None
    columns = set(pred.columns)
    if (user_col not in columns or item_col not in columns or item_col not in item_metadata.columns
            or columns & _PROFILE_COLUMNS or set(feature_cols) & (columns | _PROFILE_COLUMNS)):
        return None
    scores = pred[score_col]
    features = item_metadata[feature_cols]
    metadata_items = item_metadata[item_col]
    if (scores.dtype not in (np.float64, np.int64) or not all(_numeric(dtype) for dtype in features.dtypes)
            or pred[item_col].dtype != metadata_items.dtype or not metadata_items.is_unique):
        return None
    codes, users = pd.factorize(pred[user_col])
    score_values = scores.to_numpy(dtype=np.float64)
    # Within a user: descending score, ties in row order, NaN last (two stable
    # sorts, the one by user a radix sort when the codes fit 16 bits).  Users
    # without an identifier (code -1) take part in no list.
    order = np.argsort(-score_values, kind="stable")
    user_codes = codes[order]
    if len(users) < np.iinfo(np.uint16).max:
        user_codes = user_codes.astype(np.uint16)
    order = order[np.argsort(user_codes, kind="stable")]
    sorted_codes = codes[order]
    starts = np.flatnonzero(np.r_[True, sorted_codes[1:] != sorted_codes[:-1]]) if len(order) else order
    rank = np.arange(len(order)) - np.repeat(starts, np.diff(np.r_[starts, len(order)]))
    sizes = np.bincount(codes[codes >= 0], minlength=len(users))
    limit = k if k >= 0 else sizes[sorted_codes] + k
    chosen = order[(sorted_codes >= 0) & (rank < limit)]
    chosen_codes = codes[chosen]
    chosen_scores = score_values[chosen]
    sum_weights = np.bincount(chosen_codes, weights=np.nan_to_num(chosen_scores, nan=0.0, posinf=np.inf,
                                                                  neginf=-np.inf), minlength=len(users))
    with np.errstate(invalid="ignore", divide="ignore"):
        weights = chosen_scores / sum_weights[chosen_codes]
    rows = pd.Index(metadata_items).get_indexer(pred[item_col].to_numpy()[chosen])
    matrix = features.to_numpy(dtype=np.float64)
    with np.errstate(invalid="ignore"):
        products = np.where((rows >= 0)[:, None], matrix[rows], np.nan) * weights[:, None]
    # Missing products count as nothing, as in the table sums.
    products = np.where(np.isnan(products), 0.0, products)
    profiles = np.zeros((len(users), products.shape[1]))
    for j in range(products.shape[1]):
        profiles[:, j] = np.bincount(chosen_codes, weights=products[:, j], minlength=len(users))
    listed = np.bincount(chosen_codes, minlength=len(users)) > 0
    return profiles[listed]


@recommender_metric
@_with_recommender_handler
def personalisation(pred: T, item_metadata: T, k: int = 3, user_col: str = "user_id", item_col: str = "item_id",
                    **_) -> float:
    """1 minus the mean cosine similarity between the users' score-weighted item-feature profiles."""
    if not isinstance(pred, pd.DataFrame) or not isinstance(item_metadata, pd.DataFrame):
        raise TypeError(_METADATA_MESSAGE)
    prediction_score_col = _get_score_column(df=pred, user_col=user_col, item_col=item_col)
    feature_cols = list(item_metadata.columns)
    try:
        feature_cols.remove(item_col)
    except ValueError as error:
        raise ValueError(f"Item metadata does not contain the index column {item_col}.") from error
    x = _weighted_profiles_by_arrays(pred, item_metadata, prediction_score_col, feature_cols, k, user_col, item_col)
    if x is None:
        x = _weighted_profiles(pred, item_metadata, prediction_score_col, feature_cols, k, user_col, item_col)
    unit = normalize(x)
    sums = _off_diagonal_similarity_sums(unit, np.zeros(len(unit), dtype=np.intp), 1)
    mean_similarity = _mean_off_diagonal(sums, np.array([float(len(unit))]))[0]
    return np.float64(1.0) - mean_similarity


@recommender_metric
@_with_recommender_handler
def intra_list_similarity(pred: T, item_metadata: T, k: int = 3, user_col: str = "user_id",
                          item_col: str = "item_id", **_) -> float:
    """Mean cosine similarity between the items of each user's top-k list, averaged over users."""
    if not isinstance(pred, pd.DataFrame) or not isinstance(item_metadata, pd.DataFrame):
        raise TypeError(_METADATA_MESSAGE)
    prediction_score_col = _get_score_column(df=pred, user_col=user_col, item_col=item_col)
    feature_cols = [column for column in item_metadata.columns if column != item_col]
    recommendations_with_metadata = _user_top_k(pred, prediction_score_col, k, user_col).merge(
        item_metadata, on=item_col, how="left")
    users = recommendations_with_metadata[user_col]
    features = recommendations_with_metadata[feature_cols]
    listed = users.notna().to_numpy()
    if not listed.any():
        return np.float64(np.nan)
    # sklearn's normaliser is the one inside cosine_similarity: it rejects
    # missing and infinite values and leaves a zero row zero.
    unit = normalize(features.to_numpy()[listed])
    codes, uniques = pd.factorize(users[listed])
    sums = _off_diagonal_similarity_sums(unit, codes, len(uniques))
    per_user = _mean_off_diagonal(sums, np.bincount(codes, minlength=len(uniques)).astype(float))
    return np.float64(pd.Series(per_user).mean())


# ---------------------------------------------------------------------------
# Drift metrics: a first period against a second
# ---------------------------------------------------------------------------


def _period_values(values: Any, options: dict[str, Any]) -> np.ndarray:
    """A period argument as an array: a table through its score column, anything else whole.

    Taken whole, a table would mix user and item identifiers into the scores.
    """
    if isinstance(values, pd.DataFrame):
        score_col = _get_score_column(df=values, user_col=options.get("user_col", "user_id"),
                                      item_col=options.get("item_col", "item_id"))
        return np.asarray(values[score_col])
    return np.asarray(values)


def _paired(first: np.ndarray, second: np.ndarray, names: tuple[str, str]) -> None:
    # Arrays of different shapes would broadcast into every-against-every
    # differences instead of row-by-row errors.
    if len(first) != len(second):
        raise ValueError(f"{names[0]} and {names[1]} must have the same length, got {len(first)} and {len(second)}.")
    if first.shape != second.shape:
        raise ValueError(f"{names[0]} and {names[1]} must have the same shape, got {first.shape} and {second.shape}.")


@recommender_metric
@_with_recommender_handler
def concept_drift(pred: T, label: T, pred_test: T, label_test: T, **_) -> float:
    """Absolute change of the root mean squared error from the first period to the second."""
    pred_array = _period_values(pred, _)
    label_array = _period_values(label, _)
    pred_test_array = _period_values(pred_test, _)
    label_test_array = _period_values(label_test, _)
    if len(pred_array) == 0 or len(pred_test_array) == 0:
        return np.nan
    _paired(pred_array, label_array, ("pred", "label"))
    _paired(pred_test_array, label_test_array, ("pred_test", "label_test"))
    train_rmse = np.sqrt(np.mean((pred_array - label_array) ** 2))
    test_rmse = np.sqrt(np.mean((pred_test_array - label_test_array) ** 2))
    return float(np.abs(test_rmse - train_rmse))


@recommender_metric
@_with_recommender_handler
def prediction_drift(pred: T, pred_test: T, **_) -> float:
    """Mean relative change of the predictions' mean and standard deviation, rounded to 2 places."""
    pred_array = _period_values(pred, _)
    pred_test_array = _period_values(pred_test, _)
    if len(pred_array) == 0 or len(pred_test_array) == 0:
        return np.nan
    train_mean, train_std = float(np.mean(pred_array)), float(np.std(pred_array))
    test_mean, test_std = float(np.mean(pred_test_array)), float(np.std(pred_test_array))
    # The size of the training mean: a negative mean is as large as its
    # absolute value, not "below the floor".  NaN stays NaN (max keeps its
    # first argument when the comparison fails).
    mean_drift = abs(train_mean - test_mean) / max(abs(train_mean), 1e-06)
    std_drift = abs(train_std - test_std) / max(train_std, 1e-06)
    drift = float((mean_drift + std_drift) / 2)
    return round(drift, 2)


@recommender_metric
@_with_recommender_handler
def reconstruction_loss(pred: T, pred_test: T, **_) -> float:
    """Mean absolute difference of the two prediction sets over their common length, rounded to 2 places."""
    pred_array = _period_values(pred, _)
    pred_test_array = _period_values(pred_test, _)
    if len(pred_array) == 0 or len(pred_test_array) == 0:
        return np.nan
    min_len = min(len(pred_array), len(pred_test_array))
    loss = float(np.mean(np.abs(pred_array[:min_len] - pred_test_array[:min_len])))
    return round(loss, 2)


reset_recommender_metric_registry = _family.reset_function()

__final_metric_counts = _family.record_count()
