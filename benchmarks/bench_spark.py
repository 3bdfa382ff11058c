"""Spark calculation handlers and recommender metrics against the plain plans they replace.

Run from the repository root: ``.venv/bin/python benchmarks/bench_spark.py [ks_rows]``
(default 1e7 rows, 1e5 distinct values). The session is the main job's (``VEXO_SPARK_MASTER``,
default local[2]). Every baseline is written here as a plain Spark plan of the same result:

- KS test: an ECDF by ``cume_dist`` over every row of each sample, the full outer join and
  forward fill, and separate counts of the two samples; the handler counts per value and
  takes running sums over the distinct values, in one job.
- Personalisation: cosine similarities of every pair of users by a self-join; the metric
  sums the users' unit profiles instead.
- Precision, recall and F1: one aggregation per count (seven); the metrics take one each.
- Histogram: separate queries for the row count, the minimum and the maximum; the handler one.
- Individual fairness: one neighbour query per row in the executors (``rdd.map``), the results
  collected and matched to the predictions by position; the metric makes one batched query
  per partition, each row carrying its own prediction. 1e5 rows of 8 features.

``bench_spark.py ks_rows section ...`` runs only the named sections (ks, personalisation,
relevance, histogram, fairness); ``fairness=20000`` sets that section's row count.

Prints sizes, times and ratios; never fails on a time (only on a different result).
"""

from __future__ import annotations

import math
import sys
import time
from typing import Any, Callable

import numpy as np
from pyspark.ml.feature import VectorAssembler
from pyspark.sql import functions as F
from pyspark.sql.window import Window
from scipy.stats import kstwo
from sklearn.neighbors import NearestNeighbors

from vexo_lanthor.spark._session import get_session
from vexo_lanthor.spark.calculation_handlers import spark_histogram_handler, spark_ks_2samp
from vexo_lanthor.spark.metrics.bias.metrics import spark_individual_fairness
from vexo_lanthor.spark.metrics.recommender.metrics import (
    _cos_sim_ps,
    spark_f1_score,
    spark_personalisation,
    spark_precision,
    spark_recall_score,
)


def timed(fn: Callable[[], Any]) -> tuple[float, Any]:
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def report(title: str, baseline: float, ours: float, target: float) -> None:
    print(f"  plain plan {baseline:.2f} s, handler {ours:.2f} s, ratio {baseline / ours:.1f}x (target at least {target:g}x)")


def cached(frame):
    frame = frame.cache()
    frame.count()
    return frame


# ------------------------------------------------------------------ KS


def plain_cdf(df, col_name):
    value = df.schema.fields[0].name
    return (df.select(value).na.drop().withColumn(col_name, F.cume_dist().over(Window.orderBy(value))).distinct())


def plain_ks(df1, df2):
    value = df1.schema.fields[0].name
    first = plain_cdf(df1, "cdf_1").withColumnRenamed(value, "v1")
    second = plain_cdf(df2, "cdf_2").withColumnRenamed(value, "v2")
    merged = first.join(second, F.col("v1") == F.col("v2"), "outer")
    upto = Window.orderBy(F.coalesce("v1", "v2")).rowsBetween(Window.unboundedPreceding, Window.currentRow)
    # Below a sample's smallest value its distribution function is 0.
    filled = merged.select(F.coalesce(F.last("cdf_1", True).over(upto), F.lit(0.0)).alias("f1"),
                           F.coalesce(F.last("cdf_2", True).over(upto), F.lit(0.0)).alias("f2"))
    statistic = filled.select(F.max(F.abs(F.col("f1") - F.col("f2")))).first()[0]
    n1 = df1.select(value).na.drop().count()
    n2 = df2.select(value).na.drop().count()
    # SciPy's two-sided p-value for samples of more than 10 000 values each.
    return statistic, float(np.clip(kstwo.sf(statistic, np.round(n1 * n2 / (n1 + n2))), 0.0, 1.0))


def bench_ks(spark, n_rows: int) -> None:
    distinct = 10**5
    first = cached(spark.range(n_rows).select(((F.col("id") * 7919) % distinct / 10.0).alias("v")))
    second = cached(spark.range(n_rows // 2).select(((F.col("id") * 104729) % distinct / 10.0 + 350.0).alias("v")))
    print(f"\nKS test: {n_rows:,} against {n_rows // 2:,} rows, {distinct:,} distinct values each")
    t_plain, plain = timed(lambda: plain_ks(first, second))
    t_ours, ours = timed(lambda: spark_ks_2samp(first, second))
    assert ours[0] == plain[0] and math.isclose(ours[1], plain[1], rel_tol=1e-12, abs_tol=1e-300), (ours, plain)
    print(f"  (D, p) = ({ours[0]:.6f}, {ours[1]:.6g}), the same from both")
    report("KS", t_plain, t_ours, 3)
    first.unpersist()
    second.unpersist()


# ------------------------------------------------------------------ personalisation


def recommendations(spark, n_users: int, n_items: int, per_user: int, n_features: int):
    rng = np.random.default_rng(11)
    users = np.repeat(np.arange(n_users), per_user)
    items = rng.integers(0, n_items, len(users))
    scores = rng.random(len(users))
    pred = cached(spark.createDataFrame(list(zip(users.tolist(), items.tolist(), scores.tolist())),
                                        "user_id long, item_id long, score double"))
    features = rng.random((n_items, n_features))
    features[rng.random((n_items, n_features)) < 0.5] = 0.0
    columns = [f"f{j}" for j in range(n_features)]
    rows = [(i, *map(float, features[i])) for i in range(n_items)]
    metadata = cached(spark.createDataFrame(rows, "item_id long, " + ", ".join(f"{c} double" for c in columns)))
    return pred, metadata, columns


def plain_personalisation(pred, metadata, columns, k=3):
    by_score = Window.partitionBy("user_id").orderBy(F.desc("score"))
    top = (pred.withColumn("score_rank", F.row_number().over(by_score)).filter(F.col("score_rank") <= k)
           .withColumn("sum_weights", F.sum("score").over(Window.partitionBy("user_id")))
           .withColumn("weighted_predicted_score", F.col("score") / F.col("sum_weights"))
           .join(metadata, on=["item_id"], how="left"))
    profiles = top.groupBy("user_id").agg(*[F.sum(F.col(c) * F.col("weighted_predicted_score")).alias(c)
                                            for c in columns])
    pairs = profiles.alias("a").join(profiles.alias("b"), F.col("a.user_id") < F.col("b.user_id"), "inner")
    similarity = _cos_sim_ps([F.col(f"a.{c}") for c in columns], [F.col(f"b.{c}") for c in columns])
    average = pairs.select(F.mean(similarity)).first()[0]
    return 1.0 - average


def bench_personalisation(spark, n_users: int = 5000) -> None:
    pred, metadata, columns = recommendations(spark, n_users, 2000, 8, 12)
    print(f"\nPersonalisation: {n_users:,} users, 8 predictions each, top 3, {len(columns)} features")
    t_plain, plain = timed(lambda: plain_personalisation(pred, metadata, columns))
    t_ours, ours = timed(lambda: spark_personalisation(pred, metadata))
    assert abs(ours - plain) <= 1e-12, (ours, plain)
    print(f"  personalisation {ours:.12f}, pairwise {plain:.12f} (difference {abs(ours - plain):.1e})")
    report("personalisation", t_plain, t_ours, 10)


# ------------------------------------------------------------------ relevance counts


def plain_relevance(pred, label, threshold=0.5):
    """The three metrics with one aggregation per count: recall 2, F1 3, precision 2."""
    flags = (label.select("user_id", "item_id", (F.col("rating") >= threshold).cast("int").alias("e"))
             .join(pred.select("user_id", "item_id", (F.col("score") >= threshold).cast("int").alias("s")),
                   ["user_id", "item_id"]))

    def total(expression):
        return flags.agg(F.sum(expression)).first()[0]

    correct = F.when((F.col("e") == 1) & (F.col("s") == 1), 1).otherwise(0)
    recall = total(correct) / total("e")
    labels, predictions, hits = total("e"), total("s"), total(correct)
    precision_f1, recall_f1 = hits / predictions, hits / labels
    f1 = 2.0 * precision_f1 * recall_f1 / (precision_f1 + recall_f1)
    precision = total(correct) / total("s")
    return precision, recall, f1


def bench_relevance(spark, n_rows: int = 10**6) -> None:
    pairs = spark.range(n_rows).select((F.col("id") % 5000).alias("user_id"), F.col("id").alias("item_id"))
    pred = cached(pairs.withColumn("score", F.rand(3)))
    label = cached(pairs.withColumn("rating", F.rand(4)))
    print(f"\nPrecision, recall and F1 over {n_rows:,} pairs")
    t_plain, plain = timed(lambda: plain_relevance(pred, label))
    t_ours, ours = timed(lambda: tuple(metric(pred, label) for metric in (spark_precision, spark_recall_score,
                                                                          spark_f1_score)))
    assert all(math.isclose(a, b, rel_tol=1e-12) for a, b in zip(ours, plain)), (ours, plain)
    report("relevance", t_plain, t_ours, 1)


# ------------------------------------------------------------------ histogram bounds


def plain_bounds(combined, column):
    return (combined.count(), combined.select(F.min(column)).first()[0], combined.select(F.max(column)).first()[0])


def bench_histogram(spark, n_rows: int) -> None:
    first = cached(spark.range(n_rows).select((F.randn(5) * 3.0).alias("v")))
    second = cached(spark.range(n_rows).select((F.randn(6) * 3.0 + 0.5).alias("v")))
    combined = first.union(second)
    print(f"\nHistogram of two samples of {n_rows:,} rows: row count and bounds")
    t_plain, plain = timed(lambda: plain_bounds(combined, "v"))
    t_ours, ours = timed(lambda: combined.select(F.count(F.lit(1)), F.min("v"), F.max("v")).first())
    assert tuple(ours) == plain
    report("bounds", t_plain, t_ours, 1)
    t_handler, shares = timed(lambda: spark_histogram_handler(first, second))
    print(f"  whole handler (default {len(shares[0])} buckets): {t_handler:.2f} s")
    first.unpersist()
    second.unpersist()


# ------------------------------------------------------------------ individual fairness


def per_row_fairness(data, pred: str, k: int = 10) -> float:
    """The consistency score with one neighbour query per row, matched to the predictions by position."""
    columns = [name for name in data.columns if name != pred]
    data_vecs = VectorAssembler(inputCols=columns, outputCol="feature").transform(data).select(pred, "feature").cache()
    collected = data_vecs.rdd.map(lambda row: (row[0], row[1])).collect()
    pred_array = np.asarray([row[0] for row in collected])
    model = NearestNeighbors(n_neighbors=k, algorithm="ball_tree").fit([row[1] for row in collected])
    broadcast = data.sparkSession.sparkContext.broadcast(model)
    results = np.array(data_vecs.select("feature").rdd.map(lambda row: broadcast.value.kneighbors(row)).collect())
    indices = results.reshape(2 * results.shape[0], k)[1::2].astype(int)
    consistency = [abs(p - pred_array[indices[i]].mean()) for i, p in enumerate(pred_array)]
    data_vecs.unpersist()
    broadcast.unpersist()
    return float(1.0 - np.mean(consistency))


def bench_fairness(spark, n_rows: int = 10**5, n_features: int = 8) -> None:
    rng = np.random.default_rng(21)
    features = rng.normal(size=(n_rows, n_features))
    predictions = (features[:, 0] + 0.5 * rng.normal(size=n_rows) > 0).astype(int)
    columns = [f"x{j}" for j in range(n_features)]
    rows = [(*map(float, values), int(p)) for values, p in zip(features, predictions)]
    data = cached(spark.createDataFrame(rows, ", ".join(f"{c} double" for c in columns) + ", p long"))
    print(f"\nIndividual fairness: {n_rows:,} rows, {n_features} features, 10 neighbours")
    t_plain, plain = timed(lambda: per_row_fairness(data, "p"))
    t_ours, ours = timed(lambda: spark_individual_fairness(pred="p", label="absent", data=data))
    assert abs(ours - plain) <= 1e-12, (ours, plain)
    print(f"  consistency {ours:.6f} from both")
    report("individual fairness", t_plain, t_ours, 5)
    data.unpersist()


SECTIONS = {
    "ks": lambda spark, n_rows: bench_ks(spark, n_rows),
    "personalisation": lambda spark, n_rows: bench_personalisation(spark),
    "relevance": lambda spark, n_rows: bench_relevance(spark),
    "histogram": lambda spark, n_rows: bench_histogram(spark, n_rows),
    "fairness": lambda spark, n_rows, size=None: bench_fairness(spark, *([int(float(size))] if size else [])),
}


def main() -> None:
    n_rows = int(float(sys.argv[1])) if len(sys.argv) > 1 else 10**7
    chosen = sys.argv[2:] or list(SECTIONS)
    spark = get_session("vexo_lanthor benchmark", driver_memory="6g")
    try:
        for choice in chosen:
            name, _, size = choice.partition("=")
            SECTIONS[name](spark, n_rows, *([size] if size else []))
    finally:
        spark.stop()


if __name__ == "__main__":
    main()
