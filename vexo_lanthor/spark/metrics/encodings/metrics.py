"""Embedding metric calculations for spark dataframes: the drift of the mean embedding and the overlap
of the two sets' bounding boxes.

The core metrics ``encoding_drift`` and ``hypercube_iou`` call these when their embedding
frames are Spark DataFrames of either class. Spark's ``Summarizer`` reduces the rows; one
vector per set and statistic reaches the driver, where NumPy finishes the arithmetic.
Both sets are aggregated in one job; null vectors and vectors with a missing cell count nowhere, and a
set without a vector is reported as empty.
"""

from __future__ import annotations

import numpy as np
import pyspark.sql.functions as psf
from pyspark.ml.functions import vector_to_array
from pyspark.ml.linalg import DenseVector
from pyspark.ml.stat import Summarizer
from pyspark.sql.classic.dataframe import DataFrame as SparkClassicDataframe
from pyspark.sql.dataframe import DataFrame as SparkDataframe

from vexo_lanthor.core.metrics.encodings import proxy_encoding_metric
from vexo_lanthor.core.metrics.encodings.metrics import box_overlap_ratio, relative_mean_shift
from vexo_lanthor.spark._columns import column

_INCORRECT_FORMAT_MSG = "The embeddings are in the incorrect format."


def _encoding_column(base_embedding: SparkDataframe, index_feature: str) -> str:
    """The base frame's first column other than the index column."""
    encoding_cols = [name for name in base_embedding.columns if name != index_feature]
    if not encoding_cols:
        raise ValueError("No encoding columns found.")
    return encoding_cols[0]


def _summaries(base_embedding: SparkDataframe, comparison_embedding: SparkDataframe, encoding_col: str,
               statistics: tuple[str, ...]) -> dict[str, object]:
    """The ``statistics`` vectors of each set, keyed "base" and "comparison", in one job.

    Null vectors are no embeddings and count nowhere, nor do vectors with a missing (NaN) cell, as the pandas
    metrics leave them out; a set without a vector has no entry.
    """
    vectors = column(encoding_col)
    vector = psf.col("vector")
    both = (base_embedding.select(psf.lit("base").alias("set"), vectors.alias("vector"))
            .unionByName(comparison_embedding.select(psf.lit("comparison").alias("set"), vectors.alias("vector")))
            .filter(vector.isNotNull() & ~psf.exists(vector_to_array(vector), psf.isnan)))
    summary = Summarizer.metrics(*statistics).summary(psf.col("vector")).alias("summary")
    rows = both.groupBy("set").agg(summary).collect()
    return {row["set"]: row["summary"] for row in rows}


def _dense(vector) -> np.ndarray:
    # Exactly the dense class: a null aggregate (an empty or all-null set) is no embedding.
    if type(vector) is not DenseVector:
        raise ValueError(_INCORRECT_FORMAT_MSG)
    return vector.toArray()


@proxy_encoding_metric("encoding_drift", SparkDataframe)
@proxy_encoding_metric("encoding_drift", SparkClassicDataframe)
def spark_encoding_drift(base_embedding: SparkDataframe, comparison_embedding: SparkDataframe, index_feature: str,
                         **_: dict[str, object]) -> float:
    """Compute the drift in the mean of the embeddings relative to their spread.

    A higher value means that the mean embedding has changed more.

    Args:
        base_embedding: the base set, an index column and a vector column.
        comparison_embedding: the set compared with it, with the same vector column.
        index_feature: name of the column that holds the index of each embedding.

    Returns:
        The mean, over the dimensions, of the absolute difference between the two mean vectors over the mean
        pooled spread, as the pandas metric computes it (`relative_mean_shift`).
    """
    encoding_col = _encoding_column(base_embedding, index_feature)
    means = _summaries(base_embedding, comparison_embedding, encoding_col, ("mean", "variance", "count"))
    if "base" not in means or "comparison" not in means:
        # A set without a complete vector: NaN, as the pandas metric gives.
        return float("nan")
    base_mean, comparison_mean = _dense(means["base"]["mean"]), _dense(means["comparison"]["mean"])
    return relative_mean_shift(base_mean, _population_variance(means["base"]), comparison_mean,
                               _population_variance(means["comparison"]))


def _population_variance(summary) -> np.ndarray:
    """The set's variance per dimension over its n vectors (Spark's is over n - 1, as the pandas metric's is not)."""
    count = float(summary["count"])
    variance = _dense(summary["variance"])
    return np.zeros_like(variance) if count <= 1 else variance * ((count - 1.0) / count)


@proxy_encoding_metric("hypercube_iou", SparkDataframe)
@proxy_encoding_metric("hypercube_iou", SparkClassicDataframe)
def spark_hypercube_iou(base_embedding: SparkDataframe, comparison_embedding: SparkDataframe, index_feature: str,
                        **_: dict[str, object]) -> float:
    """Compute the intersection over union (IOU) of the two sets of embeddings.

    A higher value means that the two sets are more similar. The measure depends on the
    scale of the embeddings: it is meant for normalised embeddings.

    Args:
        base_embedding: the base set, an index column and a vector column.
        comparison_embedding: the set compared with it, with the same vector column.
        index_feature: name of the column that holds the index of each embedding.

    Returns:
        The volume of the intersection of the two sets' bounding boxes over the volume of
        the box holding both sets, as the pandas metric computes it (`box_overlap_ratio`).
    """
    encoding_col = _encoding_column(base_embedding, index_feature)
    bounds = _summaries(base_embedding, comparison_embedding, encoding_col, ("min", "max"))
    if len(bounds) < 2:
        # A set without a complete vector: NaN, as the pandas metric gives.
        return float("nan")
    base_min, base_max = _dense(bounds["base"]["min"]), _dense(bounds["base"]["max"])
    comparison_min, comparison_max = _dense(bounds["comparison"]["min"]), _dense(bounds["comparison"]["max"])
    return box_overlap_ratio(base_min, base_max, comparison_min, comparison_max)
