"""Bias metric calculations for spark dataframes.

The core bias metrics call the group rates and individual fairness in place of their
pandas computation when their ``data`` is a Spark DataFrame of either class;
``metric_diff`` finds `spark_metric_diff` in the calculation-handler registry.
"""

from __future__ import annotations

import math
from collections.abc import Callable

import numpy as np
import pyspark.sql.functions as psf  # noqa: F401  (bound by every Spark metric module)
from pyspark.ml.feature import VectorAssembler
from pyspark.ml.linalg import VectorUDT
from pyspark.sql.classic.dataframe import DataFrame as SparkClassicDataframe
from pyspark.sql.dataframe import DataFrame as SparkDataframe
from pyspark.sql.types import BooleanType, NumericType
from sklearn.neighbors import NearestNeighbors

from vexo_lanthor.core.applicability import warn_not_applicable
from vexo_lanthor.core.calculation_handlers import proxy_calculation_for_type
from vexo_lanthor.core.metrics.accuracy.metrics import one_missing_target_warning
from vexo_lanthor.core.metrics.bias import proxy_bias_metric
from vexo_lanthor.core.metrics.bias.metrics import NUMBER_OF_NEAREST_NEIGHBORS
from vexo_lanthor.spark._columns import column, present_values
from vexo_lanthor.spark._rates import holds_any, holds_value, outcome_rate, share_of_rows

# The counterfactual metric compares rows across groups: split by group it has no meaning.
_COUNTERFACTUAL = "individual_fairness_cf"
FEATURE_COLUMN = "feature"


def _spark_true_pos_rate(pred: str, label: str, positive_outcome_label: object, data: SparkDataframe,
                         **_: dict[str, object]) -> float:
    """Calculate the true positive rate (TPR) for a Spark DataFrame.

    The share of the rows labelled ``positive_outcome_label`` whose prediction equals their
    label; NaN without such a row.

    Args:
        **_: Additional arguments, not used in this function.
    """
    return outcome_rate(data, pred, label, positive_outcome_label)


@proxy_bias_metric("demographic_parity", SparkDataframe)
@proxy_bias_metric("demographic_parity", SparkClassicDataframe)
def spark_demographic_parity(pred: str, positive_outcome_label: object, data: SparkDataframe,
                             **_: dict[str, object]) -> float:
    """Use to calculate demographic parity of predictions in a Spark DataFrame.

    The share of all rows predicted ``positive_outcome_label``; a missing prediction counts
    as not positive and stays in the denominator. NaN for a frame without rows.

    Args:
        **_: Additional arguments, not used in this function.
    """
    return share_of_rows(data, holds_value(data, pred, positive_outcome_label))


@proxy_bias_metric("equal_odds_tpr", SparkDataframe)
@proxy_bias_metric("equal_odds_tpr", SparkClassicDataframe)
def spark_equal_odds_tpr(pred: str, label: str, positive_outcome_label: object, data: SparkDataframe,
                         **_: dict[str, object]) -> float:
    """Use to calculate equal odds tpr of predictions in a Spark DataFrame.

    Args:
        **_: Additional arguments, not used in this function.
    """
    return _spark_true_pos_rate(pred=pred, label=label, positive_outcome_label=positive_outcome_label, data=data)


@proxy_bias_metric("equal_odds_tnr", SparkDataframe)
@proxy_bias_metric("equal_odds_tnr", SparkClassicDataframe)
def spark_equal_odds_tnr(pred: str, label: str, negative_outcome_label: object, data: SparkDataframe,
                         **_: dict[str, object]) -> float:
    """Use to calculate the equal odds true negative rate for a Spark DataFrame.

    The share of the rows labelled ``negative_outcome_label`` that are predicted so; NaN
    without such a row.

    Args:
        **_: Additional arguments, not used in this function.
    """
    return outcome_rate(data, pred, label, negative_outcome_label)


@proxy_bias_metric("equal_opportunity", SparkDataframe)
@proxy_bias_metric("equal_opportunity", SparkClassicDataframe)
def spark_equal_opportunity(pred: str, label: str, positive_outcome_label: object, data: SparkDataframe,
                            **_: dict[str, object]) -> float:
    """Use to calculate equal opportunity of predictions in a Spark DataFrame.

    Args:
        **_: Additional arguments, not used in this function.
    """
    return _spark_true_pos_rate(pred=pred, label=label, positive_outcome_label=positive_outcome_label, data=data)


def _distance_features(data: SparkDataframe, pred: str, label: str) -> list[str]:
    """Every column other than the prediction and the label that holds finite numbers, truth values or vectors.

    A column of another kind (text, dates), or one holding a missing or infinite value, has
    no distance: the metric is not applicable to it (one warning naming it) and is measured
    over the others, as in pandas. The columns' missing and infinite cells are counted in one job.
    """
    features, numeric = [], []
    for field in data.schema.fields:
        if field.name in (pred, label):
            continue
        if isinstance(field.dataType, VectorUDT):
            features.append(field.name)
        elif isinstance(field.dataType, (NumericType, BooleanType)):
            features.append(field.name)
            numeric.append(field)
        else:
            warn_not_applicable("Metric", "individual_fairness", field.name, "it holds values that are not numbers")
    if numeric:
        unusable = []
        for field in numeric:
            values = column(field.name)
            bad = values.isNull()
            if not isinstance(field.dataType, BooleanType):
                as_double = values.cast("double")
                bad = bad | psf.isnan(as_double) | (psf.abs(as_double) == psf.lit(math.inf))
            unusable.append(psf.count(psf.when(bad, 1)))
        found = data.select(*unusable).first()
        for field, count in zip(numeric, found):
            if count:
                warn_not_applicable("Metric", "individual_fairness", field.name,
                                    "it holds missing or infinite values")
                features.remove(field.name)
    return features


def _gaps_per_partition(bc_knnobj):
    """The function that turns one partition of (prediction, vector) rows into (sum of gaps, row count).

    A gap is |own prediction - mean prediction of the row's neighbours|: each row carries
    its own prediction, the neighbours' predictions are read by their positions in the
    fitted order. One neighbour query serves the whole partition. The function is made
    here so that the workers unpickle it with NumPy alone, without importing this package.
    """

    def gaps(rows):
        import numpy

        own, vectors = [], []
        for prediction, vector in rows:
            own.append(prediction)
            vectors.append(vector.toArray())
        if not vectors:
            return
        knn_model, predictions = bc_knnobj.value
        _, indices = knn_model.kneighbors(numpy.vstack(vectors))
        neighbourhood = predictions[indices].mean(axis=1)
        yield float(numpy.abs(numpy.asarray(own, dtype=float) - neighbourhood).sum()), len(own)

    return gaps


@proxy_bias_metric("individual_fairness", SparkDataframe)
@proxy_bias_metric("individual_fairness", SparkClassicDataframe)
def spark_individual_fairness(pred: str, label: str, data: SparkDataframe, **_: dict[str, object]) -> float:
    k = NUMBER_OF_NEAREST_NEIGHBORS
    # As in pandas: a frame too small for a full neighbourhood measures nothing. Checked
    # before the features are assembled, so a small group costs one short count.
    if data.limit(k).count() < k:
        return math.nan
    input_cols = _distance_features(data, pred, label)
    if not input_cols:
        return math.nan
    # The assembler reads its input names as Spark SQL (a dot splits one): it gets
    # positional names, and the prediction keeps a name of its own beside the vector.
    positional = [f"_feature_{position}" for position in range(len(input_cols))]
    features = data.select(present_values(data, pred).alias("_prediction"),
                           *(column(name).alias(alias) for name, alias in zip(input_cols, positional)))
    assembler = VectorAssembler(inputCols=positional, outputCol=FEATURE_COLUMN)
    data_vecs = assembler.transform(features).select(column("_prediction"), column(FEATURE_COLUMN))
    data_vecs = data_vecs.cache()
    bc_knnobj = None
    try:
        data_vecs_collected = data_vecs.collect()
        pred_array = np.asarray([row[0] for row in data_vecs_collected], dtype=float)
        vecs = np.vstack([row[1].toArray() for row in data_vecs_collected])
        knnobj = NearestNeighbors(n_neighbors=k, algorithm="ball_tree").fit(vecs)
        bc_knnobj = data.sparkSession.sparkContext.broadcast((knnobj, pred_array))
        totals = data_vecs.rdd.mapPartitions(_gaps_per_partition(bc_knnobj)).collect()
    finally:
        data_vecs.unpersist()
        if bc_knnobj is not None:
            bc_knnobj.unpersist()
    total_gap = sum(gap for gap, _count in totals)
    rows = sum(count for _gap, count in totals)
    return float(1.0 - total_gap / rows)


@proxy_calculation_for_type("metric_diff", SparkDataframe)
@proxy_calculation_for_type("metric_diff", SparkClassicDataframe)
def spark_metric_diff(metric: Callable, pred: str, label: str, protected: str, data: SparkDataframe,
                      privileged: str, unprivileged: str, positive_outcome_label: str, negative_outcome_label: str,
                      *args, **kwargs) -> float:
    """Calculate a metric for the privileged and unprivileged groups.

    The metric on the rows whose ``protected`` value is (one of) ``privileged`` minus the
    metric on those whose value is (one of) ``unprivileged``: the plain difference, also
    when the unprivileged value is 0. NaN for the counterfactual metric, which is not
    measured per group, and whenever either group's value is NaN.
    """
    if metric.__name__ == _COUNTERFACTUAL:
        return math.nan
    priv_data = data.filter(holds_any(data, protected, privileged))
    unpriv_data = data.filter(holds_any(data, protected, unprivileged))
    # Rows without a target are warned about once for both groups.
    with one_missing_target_warning(stacklevel=2):
        res_priv = metric(data=priv_data, pred=pred, label=label, positive_outcome_label=positive_outcome_label,
                          negative_outcome_label=negative_outcome_label).value
        res_unpriv = metric(data=unpriv_data, pred=pred, label=label, positive_outcome_label=positive_outcome_label,
                            negative_outcome_label=negative_outcome_label).value
    return float(res_priv - res_unpriv)

