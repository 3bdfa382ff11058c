"""The recommender metrics over Spark DataFrames, registered as the Spark handlers of the core recommender metrics.

A core recommender metric whose data is a Spark DataFrame of either class calls the
function registered here under its name with the caller's arguments unchanged. Frames
hold user-item rows: a prediction frame with a score column, a label frame with an
engagement column (each the first column that is neither the user nor the item column),
item metadata keyed by the item column; the drift and loss metrics take one frame
``data`` and the names of its columns. Spark does the row work; one row (one row per
time window for the drift metrics) reaches the driver. A NaN score or engagement is
read as null, as Spark would otherwise rank it above every number.
"""

import functools
import math
import operator
from typing import Dict, List, Optional, Tuple

import pyspark.sql.functions as psf
from pyspark.sql.classic.dataframe import DataFrame as SparkClassicDataframe
from pyspark.sql.column import Column
from pyspark.sql.dataframe import DataFrame as SparkDataframe
from pyspark.sql.window import Window

from vexo_lanthor.core.metrics.recommender.metrics import proxy_recommender_metric
from vexo_lanthor.spark._columns import column, present_values, quote_identifier

# ---------------------------------------------------------------------------
# Column expressions of the vector similarities
# ---------------------------------------------------------------------------


def _mynorm(cols: List[Column]) -> Column:
    """Euclidean norm of the columns ``cols`` (an empty list is a TypeError: nothing to add up)."""
    return psf.sqrt(functools.reduce(operator.add, [psf.pow(c, 2) for c in cols]))


def _mydot(a_cols: List[Column], b_cols: List[Column]) -> Column:
    """Dot product of two lists of columns paired by position."""
    return functools.reduce(operator.add, [a * b for a, b in zip(a_cols, b_cols)])


def _cos_sim_ps(a_cols: List[Column], b_cols: List[Column]) -> Column:
    """Cosine similarity of two lists of columns; 0 for a zero vector, null where a value is null."""
    divisor = _mynorm(a_cols) * _mynorm(b_cols)
    # A zero vector is like nothing else (0, as the pandas metrics' normaliser leaves a
    # zero row zero), so the two back ends average over the same pairs; the guard also
    # keeps ANSI arithmetic from failing the query on the division.
    return psf.when(divisor != 0, _mydot(a_cols, b_cols) / divisor).when(divisor == 0, psf.lit(0.0))


# ---------------------------------------------------------------------------
# Inputs: column checks, score and engagement columns, relevance flags
# ---------------------------------------------------------------------------


def _check_key_columns(frame: SparkDataframe, user_col: str, item_col: str, where: str) -> None:
    for name, kind in ((user_col, "user"), (item_col, "item")):
        if name not in frame.columns:
            raise ValueError(f'Unable to find {kind} column "{name}" in {where}.')


def _check_frame_pair(pred: SparkDataframe, label: SparkDataframe, user_col: str, item_col: str) -> None:
    """The user and item columns must be in both frames; the prediction frame is checked first."""
    _check_key_columns(pred, user_col, item_col, "predictions")
    _check_key_columns(label, user_col, item_col, "labels/ground truth")


def _value_column(frame: SparkDataframe, user_col: str, item_col: str) -> str:
    """The first column of ``frame`` that is neither the user nor the item column (IndexError without one)."""
    return [name for name in frame.columns if name not in (user_col, item_col)][0]


def _keyed_values(frame: SparkDataframe, user_col: str, item_col: str, value_col: str) -> SparkDataframe:
    """User, item and value columns of ``frame``, the value read with NaN as null."""
    return frame.select(column(user_col), column(item_col), present_values(frame, value_col).alias(value_col))


def _relevant(value: Column, relevance_threshold: Optional[float]) -> Column:
    """1 where ``value`` is at least the threshold, else 0 (a null value or threshold gives 0)."""
    return psf.when(value >= psf.lit(relevance_threshold), 1).otherwise(0)


def _per_user_rank(user_col: str, value_col: str, item_col: str) -> Column:
    # Ties in the value are broken by the item, so that the cut at k is the same in every run.
    order = Window.partitionBy(column(user_col)).orderBy(column(value_col).desc(), column(item_col).asc())
    return psf.row_number().over(order)


def _float_or_nan(value) -> float:
    return math.nan if value is None else float(value)


def _check_k(k) -> None:
    if k <= 0:
        raise ValueError("k must be a positive number.")


# ---------------------------------------------------------------------------
# Relevance metrics: pairs present in both frames (inner join)
# ---------------------------------------------------------------------------


def _relevance_sums(pred, label, relevance_threshold, user_col, item_col) -> Tuple:
    """(relevant engagements, relevant predictions, both relevant) over the paired rows, in one aggregation.

    Each sum is null when no row pairs up.
    """
    _check_frame_pair(pred, label, user_col, item_col)
    score_col = _value_column(pred, user_col, item_col)
    engagement_col = _value_column(label, user_col, item_col)
    score_relevance = score_col + "_relevance"
    engagement_relevance = engagement_col + "_erelevance"
    pred_positives = pred.select(column(user_col), column(item_col),
                                 _relevant(present_values(pred, score_col), relevance_threshold).alias(score_relevance))
    label_positives = label.select(
        column(user_col), column(item_col),
        _relevant(present_values(label, engagement_col), relevance_threshold).alias(engagement_relevance))
    df_joined = label_positives.join(pred_positives, on=[user_col, item_col], how="inner").select(
        column(score_relevance), column(engagement_relevance))
    predicted, engaged = column(score_relevance), column(engagement_relevance)
    correct = psf.when((engaged == predicted) & (predicted == psf.lit(1)), 1).otherwise(0)
    row = df_joined.select(psf.sum(engaged), psf.sum(predicted), psf.sum(correct)).first()
    return tuple(row)


def _ratio(numerator, denominator) -> float:
    return float(numerator / denominator) if denominator is not None and denominator > 0 else math.nan


@proxy_recommender_metric("precision", SparkDataframe)
@proxy_recommender_metric("precision", SparkClassicDataframe)
def spark_precision(pred: SparkDataframe, label: SparkDataframe, relevance_threshold: float = 0.5,
                    user_col: str = "user_id", item_col: str = "item_id", **_: Dict[str, object]) -> float:
    """Calculate precision for recommendations.

    precision = (true positives) / (true positives + false positives), over the user-item
    pairs present in both ``pred`` and ``label``; a score or engagement is relevant when it
    is at least ``relevance_threshold``.

    Args:
        pred: predictions (user column, item column, score column).
        label: ground truth (user column, item column, engagement column).
        relevance_threshold: the least relevant score, 0.5 by default.
        user_col: user column of both frames, "user_id" by default.
        item_col: item column of both frames, "item_id" by default.

    Returns:
        float: Precision score between 0.0 and 1.0 (nan without a pair predicted relevant)
    """
    _engaged, predicted, correct = _relevance_sums(pred, label, relevance_threshold, user_col, item_col)
    return _ratio(correct, predicted)


@proxy_recommender_metric("recall_score", SparkDataframe)
@proxy_recommender_metric("recall_score", SparkClassicDataframe)
def spark_recall_score(pred: SparkDataframe, label: SparkDataframe, relevance_threshold: float = 0.5,
                       user_col: str = "user_id", item_col: str = "item_id", **_: Dict[str, object]) -> float:
    """Calculate recall score for recommendations.

    The share of the relevant engagements whose prediction is relevant too, over the pairs
    present in both frames; nan without a relevant engagement among them.
    """
    engaged, _predicted, correct = _relevance_sums(pred, label, relevance_threshold, user_col, item_col)
    return _ratio(correct, engaged)


@proxy_recommender_metric("f1_score", SparkDataframe)
@proxy_recommender_metric("f1_score", SparkClassicDataframe)
def spark_f1_score(pred: SparkDataframe, label: SparkDataframe, relevance_threshold: float = 0.5,
                   user_col: str = "user_id", item_col: str = "item_id", **_: Dict[str, object]) -> float:
    """Calculate F1 score for recommendations.

    The harmonic mean of precision and recall over the pairs present in both frames; nan
    when either is undefined or no pair is both predicted and engaged relevant.
    """
    engaged, predicted, correct = _relevance_sums(pred, label, relevance_threshold, user_col, item_col)
    precision, recall = _ratio(correct, predicted), _ratio(correct, engaged)
    if math.isnan(precision) or math.isnan(recall) or precision + recall == 0:
        return math.nan
    return 2.0 * (precision * recall) / (precision + recall)


# ---------------------------------------------------------------------------
# Ranking metrics at k
# ---------------------------------------------------------------------------


def _ranked_relevance(pred, label, k, relevance_threshold, user_col, item_col) -> Tuple[SparkDataframe, str]:
    """Each user's first k paired rows by score: user, rank, engagement flag, running count of correct rows.

    Pairs present in both frames only (inner join); returns the frame and the name of its
    engagement flag column.
    """
    _check_k(k)
    _check_frame_pair(pred, label, user_col, item_col)
    score_col = _value_column(pred, user_col, item_col)
    engagement_col = _value_column(label, user_col, item_col)
    engagement_relevance = engagement_col + "_erelevance"
    joined = (_keyed_values(pred, user_col, item_col, score_col)
              .join(_keyed_values(label, user_col, item_col, engagement_col), on=[user_col, item_col], how="inner")
              .select(column(user_col), column(item_col), column(score_col), column(engagement_col)))
    ranked = (joined.withColumn("score_rank", _per_user_rank(user_col, score_col, item_col))
              .filter(psf.col("score_rank") <= k))
    score, engagement = column(score_col), column(engagement_col)
    correct = psf.when((score >= psf.lit(relevance_threshold)) & (engagement >= psf.lit(relevance_threshold)), 1)
    df_calcs = ranked.select(column(user_col), correct.otherwise(0).alias("correct_relevance"), "score_rank",
                             _relevant(engagement, relevance_threshold).alias(engagement_relevance))
    running = (Window.partitionBy(column(user_col)).orderBy("score_rank")
               .rowsBetween(Window.unboundedPreceding, Window.currentRow))
    df_calcs = df_calcs.withColumn("cumulative_correct_relevance", psf.sum("correct_relevance").over(running))
    return df_calcs, engagement_relevance


def _mean_over_users(per_row: SparkDataframe, user_col: str, value: str, engagement_relevance: str) -> float:
    """Mean over users of the mean of ``value`` over their rows with a relevant engagement."""
    per_user = (per_row.filter(column(engagement_relevance) > 0).groupBy(column(user_col))
                .agg(psf.mean(value).alias("per_user")).dropna(subset=["per_user"]))
    return _float_or_nan(per_user.select(psf.mean("per_user")).first()[0])


@proxy_recommender_metric("map_at_k", SparkDataframe)
@proxy_recommender_metric("map_at_k", SparkClassicDataframe)
def spark_map_at_k(pred: SparkDataframe, label: SparkDataframe, k: int = 3, relevance_threshold: float = 3.5,
                   user_col: str = "user_id", item_col: str = "item_id", **_: Dict[str, object]) -> float:
    """Calculate Mean Average Precision at K for recommendations.

    Per user, over the first k predicted rows that have a label: the mean, over the rows
    with a relevant engagement, of the share of correct rows up to that rank; then the
    mean over the users with such a row (nan without one).

    The default relevance threshold, 3.5, is not the pandas metric's 0.5: a core
    ``map_at_k`` call without ``relevance_threshold`` answers differently per back end.
    """
    df_calcs, engagement_relevance = _ranked_relevance(pred, label, k, relevance_threshold, user_col, item_col)
    flag = column(engagement_relevance)
    precision = psf.col("cumulative_correct_relevance") / psf.col("score_rank") * flag
    df_ap_at_k_calc = df_calcs.select(column(user_col), flag, precision.alias("ap_at_k"))
    return _mean_over_users(df_ap_at_k_calc, user_col, "ap_at_k", engagement_relevance)


@proxy_recommender_metric("mar_at_k", SparkDataframe)
@proxy_recommender_metric("mar_at_k", SparkClassicDataframe)
def spark_mar_at_k(pred: SparkDataframe, label: SparkDataframe, k: int = 3, relevance_threshold: float = 3.5,
                   user_col: str = "user_id", item_col: str = "item_id", **_: Dict[str, object]) -> float:
    """Calculate Mean Average Recall at K for recommendations.

    As mean average precision at k, with the running count of correct rows divided by
    the user's number of relevant engagements among the first k rows; its default
    relevance threshold, 3.5, is not the pandas metric's 0.5 either.
    """
    df_calcs, engagement_relevance = _ranked_relevance(pred, label, k, relevance_threshold, user_col, item_col)
    flag = column(engagement_relevance)
    total = psf.sum(flag).over(Window.partitionBy(column(user_col)))
    # Only rows with a relevant engagement are averaged, and there the total is at least
    # 1; a user without one must not divide by zero on its other rows.
    recall = psf.when(total > 0, psf.col("cumulative_correct_relevance") / total * flag)
    df_ar_at_k_calc = df_calcs.select(column(user_col), flag, recall.alias("ar_at_k"))
    return _mean_over_users(df_ar_at_k_calc, user_col, "ar_at_k", engagement_relevance)


def _discounted_gains(rows: SparkDataframe, user_col: str, item_col: str, rank_by: str, gain_col: str, k,
                      name: str) -> SparkDataframe:
    """Per user, the sum over the first k rows by ``rank_by`` of ``gain_col`` / log2(rank + 1), as ``name``."""
    rank = _per_user_rank(user_col, rank_by, item_col)
    ranked = rows.withColumn("_rank", rank).filter(psf.col("_rank") <= k)
    gain = column(gain_col).cast("double") / psf.log2(psf.col("_rank") + 1.0)
    return ranked.groupBy(column(user_col)).agg(psf.sum(gain).alias(name))


@proxy_recommender_metric("ndcg", SparkDataframe)
@proxy_recommender_metric("ndcg", SparkClassicDataframe)
def spark_ndcg(pred: SparkDataframe, label: SparkDataframe, k: int = 3, user_col: str = "user_id",
               item_col: str = "item_id", **_: Dict[str, object]) -> float:
    """Calculate Normalized Discounted Cumulative Gain (NDCG) for recommendations.

    Per user: the engagements of the first k predicted rows, discounted by log2(rank + 1),
    over the same sum for the user's k highest engagements; then the mean over the users
    of the prediction frame that have both sums and a non-zero ideal one (nan without).
    """
    _check_k(k)
    _check_frame_pair(pred, label, user_col, item_col)
    score_col = _value_column(pred, user_col, item_col)
    engagement_col = _value_column(label, user_col, item_col)
    labels = _keyed_values(label, user_col, item_col, engagement_col)
    joined = (_keyed_values(pred, user_col, item_col, score_col).join(labels, on=[user_col, item_col], how="left")
              .select(column(user_col), column(item_col), column(engagement_col), column(score_col)))
    dcg_df = _discounted_gains(joined, user_col, item_col, score_col, engagement_col, k, "dcg")
    idcg_df = _discounted_gains(labels, user_col, item_col, engagement_col, engagement_col, k, "idcg")
    dcg, idcg = psf.col("dcg"), psf.col("idcg")
    # A user whose ideal gain is 0 has no value (rather than a division by zero).
    ndcg = dcg_df.join(idcg_df, on=[user_col], how="left").select(psf.when(idcg != 0, dcg / idcg).alias("ndcg"))
    return _float_or_nan(ndcg.select(psf.mean("ndcg").alias("mean_ndcg")).first()["mean_ndcg"])


# ---------------------------------------------------------------------------
# Rating errors
# ---------------------------------------------------------------------------


def _paired_errors(pred, label, user_col, item_col) -> Tuple[SparkDataframe, Column]:
    """The pairs present in both frames, and the engagement minus the score of each. A NaN score or engagement
    is a missing cell as a null is: its pair is left out (the pandas metrics leave out a NaN as they do NA)."""
    _check_frame_pair(pred, label, user_col, item_col)
    score_col = _value_column(pred, user_col, item_col)
    engagement_col = _value_column(label, user_col, item_col)
    score, engagement = column(score_col).cast("double"), column(engagement_col).cast("double")
    joined = (_keyed_values(label, user_col, item_col, engagement_col)
              .join(_keyed_values(pred, user_col, item_col, score_col), on=[user_col, item_col], how="inner")
              .select(column(score_col), column(engagement_col))
              .filter(~psf.isnan(score) & ~psf.isnan(engagement)))
    return joined, engagement - score


@proxy_recommender_metric("mae", SparkDataframe)
@proxy_recommender_metric("mae", SparkClassicDataframe)
def spark_mae(pred: SparkDataframe, label: SparkDataframe, user_col: str = "user_id", item_col: str = "item_id",
              **_: Dict[str, object]) -> float:
    """Calculate Mean Absolute Error (MAE) for recommendations.

    The mean of |engagement - score| over the user-item pairs present in both frames
    (rows with a null on either side skipped); nan without such a pair.
    """
    joined, error = _paired_errors(pred, label, user_col, item_col)
    return _float_or_nan(joined.select(psf.mean(psf.abs(error)).alias("mae")).first()[0])


@proxy_recommender_metric("rmse", SparkDataframe)
@proxy_recommender_metric("rmse", SparkClassicDataframe)
def spark_rmse(pred: SparkDataframe, label: SparkDataframe, user_col: str = "user_id", item_col: str = "item_id",
               **_: Dict[str, object]) -> float:
    """Calculate Root Mean Square Error (RMSE) for recommendations.

    The square root of the mean of (engagement - score)^2 over the pairs present in both
    frames; nan without such a pair.
    """
    joined, error = _paired_errors(pred, label, user_col, item_col)
    mean_square = joined.select(psf.mean(psf.pow(error, 2.0)).alias("rmse")).first()[0]
    return math.nan if mean_square is None else math.sqrt(mean_square)


# ---------------------------------------------------------------------------
# Coverage and diversity
# ---------------------------------------------------------------------------


@proxy_recommender_metric("coverage", SparkDataframe)
@proxy_recommender_metric("coverage", SparkClassicDataframe)
def spark_coverage(pred: SparkDataframe, relevance_threshold: float = 0.5, user_col: str = "user_id",
                   item_col: str = "item_id", **_: Dict[str, object]) -> float:
    """Calculate coverage for recommendations.

    coverage = (# of items with at least one recommendation) / (# of all items): the share
    of the distinct items of ``pred`` (a null item being one item) that have at least one
    score of ``relevance_threshold`` or more.

    Returns:
        float: Coverage score between 0.0 and 1.0 (nan for a frame without rows)
    """
    _check_key_columns(pred, user_col, item_col, "predictions")
    score_col = _value_column(pred, user_col, item_col)
    item = column(item_col)
    relevant = present_values(pred, score_col) >= psf.lit(relevance_threshold)
    # count_distinct skips null: a null item counts as one more distinct item.
    item_count, null_item, relevant_count, relevant_null_item = pred.select(
        psf.count_distinct(item), psf.max(psf.when(item.isNull(), 1).otherwise(0)),
        psf.count_distinct(psf.when(relevant, item)), psf.max(psf.when(relevant & item.isNull(), 1).otherwise(0)),
    ).first()
    item_count += null_item or 0
    if item_count == 0:
        return math.nan
    return (relevant_count + (relevant_null_item or 0)) / item_count


def _feature_columns(item_metadata, item_col: str) -> List[str]:
    """The metadata columns other than the (first) item column."""
    if not isinstance(item_metadata, SparkDataframe):
        raise ValueError("metadata is not a dataframe.")
    feature_cols = list(item_metadata.columns)
    try:
        feature_cols.remove(item_col)
    except ValueError as error:
        raise ValueError(f"Item metadata does not contain the index column {item_col}.") from error
    return feature_cols


def _top_k(pred: SparkDataframe, score_col: str, k, user_col: str, item_col: str) -> SparkDataframe:
    """User, item and score of each user's k highest-scored rows, with their "score_rank"."""
    return (_keyed_values(pred, user_col, item_col, score_col)
            .withColumn("score_rank", _per_user_rank(user_col, score_col, item_col))
            .filter(psf.col("score_rank") <= k))


def _qualified(alias: str, name: str) -> Column:
    return psf.col(f"{alias}.{quote_identifier(name)}")


@proxy_recommender_metric("personalisation", SparkDataframe)
@proxy_recommender_metric("personalisation", SparkClassicDataframe)
def spark_personalisation(pred: SparkDataframe, item_metadata: SparkDataframe, k: int = 3, user_col: str = "user_id",
                          item_col: str = "item_id", **_: Dict[str, object]) -> float:
    """Calculate the personalisation metric for recommendations.

    Each user's profile is the score-weighted mean of the metadata features of the user's
    top-k items; the result is 1 minus the mean cosine similarity over the pairs of
    distinct users (nan with fewer than two). A user without an id takes part in no pair;
    missing products count as nothing, so a user whose items have no features (or whose
    weights sum to 0) has the zero profile, which is like no other (similarity 0).
    """
    score_col = _value_column(pred, user_col, item_col)
    feature_cols = _feature_columns(item_metadata, item_col)
    profile = [column(c) for c in feature_cols]
    norm = _mynorm(profile)
    top = _top_k(pred, score_col, k, user_col, item_col)
    sum_weights = psf.sum(column(score_col)).over(Window.partitionBy(column(user_col)))
    weighted = top.withColumn("sum_weights", sum_weights).withColumn(
        "weighted_predicted_score", psf.when(psf.col("sum_weights") != 0, column(score_col) / psf.col("sum_weights")))
    joined = weighted.join(item_metadata, on=[item_col], how="left")
    recommendations_with_metadata = joined.groupBy(column(user_col)).agg(
        *[psf.coalesce(psf.sum(column(c) * psf.col("weighted_predicted_score")), psf.lit(0.0)).alias(c)
          for c in feature_cols])
    # The mean over pairs without forming them: for the unit profiles v_1 .. v_n of the
    # n users with a non-zero profile, the sum of cos(v_i, v_j) over the pairs i < j is
    # (|v_1 + ... + v_n|^2 - n) / 2; a zero profile adds pairs of similarity 0.
    usable = recommendations_with_metadata.filter(column(user_col).isNotNull())
    row = usable.select(psf.count(psf.lit(1)), psf.count(psf.when(norm > 0, 1)),
                        *[psf.sum(psf.when(norm > 0, value / norm)) for value in profile]).first()
    users, profiled, sums = row[0], row[1], row[2:]
    if users < 2:
        return math.nan
    squared_length = sum(value * value for value in sums if value is not None)
    average_similarity = (squared_length - profiled) / (users * (users - 1))
    return 1.0 - average_similarity


@proxy_recommender_metric("intra_list_similarity", SparkDataframe)
@proxy_recommender_metric("intra_list_similarity", SparkClassicDataframe)
def spark_intra_list_similarity(pred: SparkDataframe, item_metadata: SparkDataframe, k: int = 3,
                                user_col: str = "user_id", item_col: str = "item_id",
                                **_: Dict[str, object]) -> float:
    """Calculate Intra-List Similarity (ILS) for recommendations using item metadata.

    The average similarity between the items within each user's top-k recommendations:
    the cosine similarity of the items' metadata features over each pair of distinct
    items of a user's list, averaged per user, then over users. A higher score indicates
    greater similarity among the items within each user's recommendations.

    Args:
        pred: predictions (user column, item column, score column).
        item_metadata: the item column and the feature columns.
        k: length of each user's list, 3 by default.
        user_col: the user column of ``pred``, "user_id" by default.
        item_col: the item column of both frames, "item_id" by default.

    Returns:
        float: the mean over users (nan when no user has a pair with a similarity).
    """
    score_col = _value_column(pred, user_col, item_col)
    feature_cols = _feature_columns(item_metadata, item_col)
    if not feature_cols:
        raise ValueError(f"Item metadata does not contain any columns other than {item_col}.")
    recommendations_with_metadata = _top_k(pred, score_col, k, user_col, item_col).join(
        item_metadata, on=[item_col], how="left")
    pairwise_similarity = (
        recommendations_with_metadata.alias("a")
        .join(recommendations_with_metadata.alias("b"),
              [_qualified("a", user_col) == _qualified("b", user_col),
               _qualified("a", item_col) < _qualified("b", item_col)], "inner")
        .withColumn("cosine_similarity", _cos_sim_ps([_qualified("a", c) for c in feature_cols],
                                                      [_qualified("b", c) for c in feature_cols]))
        .groupBy(_qualified("a", user_col)).agg(psf.mean("cosine_similarity").alias("avg_similarity"))
    )
    average_similarity = pairwise_similarity.select(psf.mean("avg_similarity").alias("overall_similarity"))
    return _float_or_nan(average_similarity.first()["overall_similarity"])


# ---------------------------------------------------------------------------
# Drift over time windows, reconstruction loss
# ---------------------------------------------------------------------------


def _per_window(data: SparkDataframe, timestamp_col: str, *aggregates: Column) -> list:
    """One row of ``aggregates`` per distinct timestamp (null ones form a window, first), in time order."""
    return data.groupBy(column(timestamp_col)).agg(*aggregates).orderBy(column(timestamp_col)).collect()


def _as_number(value) -> float:
    # A missing statistic (or one that is 0) counts as 0.
    return float(value) if value else 0.0


@proxy_recommender_metric("concept_drift", SparkDataframe)
@proxy_recommender_metric("concept_drift", SparkClassicDataframe)
def spark_concept_drift(pred: str, label: str, data: SparkDataframe, timestamp_col: str = "timestamp",
                        **_: Dict[str, object]) -> float:
    """Calculate concept drift by measuring changes in prediction error over time.

    The mean absolute change of the root mean squared error between consecutive windows
    (one per distinct timestamp), rounded to 2 places; windows without an error are
    skipped, and fewer than two windows give 0.0.
    """
    error = psf.abs(present_values(data, pred).cast("double") - present_values(data, label).cast("double"))
    data_with_error = data.withColumn("error", error)
    rmse = psf.sqrt(psf.avg(psf.col("error") * psf.col("error")))
    rows = _per_window(data_with_error, timestamp_col, rmse.alias("rmse"))
    rmses = [row["rmse"] for row in rows if row["rmse"] is not None]
    if len(rmses) < 2:
        return 0.0
    drift = sum(abs(current - previous) for previous, current in zip(rmses, rmses[1:])) / (len(rmses) - 1)
    return round(float(drift), 2)


@proxy_recommender_metric("prediction_drift", SparkDataframe)
@proxy_recommender_metric("prediction_drift", SparkClassicDataframe)
def spark_prediction_drift(pred: str, data: SparkDataframe, timestamp_col: str = "timestamp",
                           **_: Dict[str, object]) -> float:
    """Calculate prediction drift i.e. changes in prediction distribution over time.

    For consecutive windows (one per distinct timestamp): the mean of the relative change
    of the predictions' mean (over the previous mean's size) and of their sample standard
    deviation, each divisor at least 1e-10; the mean over the changes, rounded to 2 places.
    Fewer than two windows give 0.0.
    """
    values = present_values(data, pred)
    rows = _per_window(data, timestamp_col, psf.mean(values).alias("mean"), psf.stddev(values).alias("std"))
    if len(rows) < 2:
        return 0.0
    drifts = []
    for previous, current in zip(rows, rows[1:]):
        curr_mean, prev_mean = _as_number(current["mean"]), _as_number(previous["mean"])
        curr_std, prev_std = _as_number(current["std"]), _as_number(previous["std"])
        # The size of the previous mean: a negative mean is as large as its absolute value.
        mean_diff = abs(curr_mean - prev_mean) / max(abs(prev_mean), 1e-10)
        std_diff = abs(curr_std - prev_std) / max(prev_std, 1e-10)
        drifts.append((mean_diff + std_diff) / 2)
    return round(float(sum(drifts) / len(drifts)), 2)


@proxy_recommender_metric("reconstruction_loss", SparkDataframe)
@proxy_recommender_metric("reconstruction_loss", SparkClassicDataframe)
def spark_reconstruction_loss(pred: str, label: str, data: SparkDataframe, **kwargs) -> float:
    """Reconstruction loss of ``data``: the mean squared difference of its columns ``pred`` and ``label``.

    Rows with a null on either side are skipped; rounded to 2 places, nan without a row.
    """
    difference = present_values(data, pred).cast("double") - present_values(data, label).cast("double")
    loss = data.select(psf.avg(psf.pow(difference, 2)).alias("loss")).first()["loss"]
    return math.nan if loss is None else round(float(loss), 2)
