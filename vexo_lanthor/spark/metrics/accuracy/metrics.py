"""Accuracy metric calculations for spark dataframes.

The core accuracy metrics call these in place of their pandas computation when their
``data`` is a Spark DataFrame of either class; each is one aggregation whose single row
reaches the driver.
"""

from __future__ import annotations

import pyspark.sql.functions as psf  # noqa: F401  (bound by every Spark metric module)
from pyspark.sql.classic.dataframe import DataFrame as SparkClassicDataFrame
from pyspark.sql.dataframe import DataFrame as SparkDataframe

from vexo_lanthor.core.metrics.accuracy import proxy_accuracy_metric
from vexo_lanthor.spark._rates import correct_share, outcome_rate


@proxy_accuracy_metric(calculation_name="accuracy", atype=SparkDataframe)
@proxy_accuracy_metric(calculation_name="accuracy", atype=SparkClassicDataFrame)
def spark_accuracy(pred: str, label: str, data: SparkDataframe, **_) -> float:
    """Calculate the accuracy of the predictions in a Spark DataFrame.

    Args:
        pred: name of the prediction column.
        label: name of the label column.
        data: the frame.
        **_: Additional arguments, not used in this function.

    Returns:
        The share of rows whose prediction equals their label (a missing value on either
        side counts as wrong); NaN for a frame without rows.
    """
    return correct_share(data, pred, label)


@proxy_accuracy_metric(calculation_name="true_pos_rate", atype=SparkDataframe)
@proxy_accuracy_metric(calculation_name="true_pos_rate", atype=SparkClassicDataFrame)
def spark_true_pos_rate(pred: str, label: str, positive_outcome_label: str, data: SparkDataframe, **_) -> float:
    """Calculate the true positive rate of the predictions in a Spark DataFrame.

    Args:
        pred: name of the prediction column.
        label: name of the label column.
        positive_outcome_label: the label value of the positive outcome.
        data: the frame.
        **_: Additional arguments, not used in this function.

    Returns:
        The share of rows labelled with the positive outcome that are predicted so; NaN
        when no row is labelled so.
    """
    return outcome_rate(data, pred, label, positive_outcome_label)


@proxy_accuracy_metric(calculation_name="true_neg_rate", atype=SparkDataframe)
@proxy_accuracy_metric(calculation_name="true_neg_rate", atype=SparkClassicDataFrame)
def spark_true_neg_rate(pred: str, label: str, negative_outcome_label: str, data: SparkDataframe, **_) -> float:
    """Calculate the true negative rate of the predictions in a Spark DataFrame.

    Args:
        pred: name of the prediction column.
        label: name of the label column.
        negative_outcome_label: the label value of the negative outcome.
        data: the frame.
        **_: Additional arguments, not used in this function.

    Returns:
        The share of rows labelled with the negative outcome that are predicted so; NaN
        when no row is labelled so.
    """
    return outcome_rate(data, pred, label, negative_outcome_label)
