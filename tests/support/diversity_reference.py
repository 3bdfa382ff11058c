"""The pairwise forms of the recommender diversity metrics, step by step with a
similarity matrix per user (intra-list) or over all users (personalisation).

The metrics compute the same values from sums of normalised rows; tests and
benchmarks compare against these forms.
"""

import numpy as np
import pandas as pd
from sklearn.metrics.pairwise import cosine_similarity


def _top_k(pred, score_col, k, user_col):
    return (pred.sort_values([user_col, score_col], ascending=[False, False], kind="stable", na_position="last")
            .groupby(user_col).head(k))


def _mean_off_diagonal(m):
    s = cosine_similarity(m)
    num_pairs = len(m) * (len(m) - 1) / 2
    return (np.sum(s) - np.trace(s)) / (num_pairs * 2.0)


def intra_list_similarity_pairwise(pred, item_metadata, k=3, user_col="user_id", item_col="item_id",
                                   score_col="score"):
    feature_cols = [c for c in item_metadata.columns if c != item_col]
    joined = _top_k(pred, score_col, k, user_col).merge(item_metadata, on=item_col, how="left")
    with np.errstate(invalid="ignore", divide="ignore"):
        per_user = joined.groupby(user_col)[[user_col, *feature_cols]].apply(
            lambda x: _mean_off_diagonal(x[feature_cols].to_numpy()))
    return np.float64(pd.Series(per_user, dtype=float).mean())


def personalisation_pairwise(pred, item_metadata, k=3, user_col="user_id", item_col="item_id", score_col="score"):
    feature_cols = [c for c in item_metadata.columns if c != item_col]
    top = _top_k(pred, score_col, k, user_col)
    sums = top.groupby(user_col)[score_col].sum().rename("sum_weights").reset_index()
    joined = top.merge(sums, on=user_col, how="left")
    joined["weighted_predicted_score"] = joined[score_col] / joined["sum_weights"]
    joined = joined.merge(item_metadata, on=item_col, how="left")
    for feature in feature_cols:
        joined[feature] = joined[feature] * joined["weighted_predicted_score"]
    x = joined[[user_col, *feature_cols]].groupby(user_col).sum().to_numpy()
    with np.errstate(invalid="ignore", divide="ignore"):
        return 1.0 - _mean_off_diagonal(x)
