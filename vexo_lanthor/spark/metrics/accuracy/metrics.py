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
from vexo_lanthor.core.metrics.accuracy.metrics import warn_missing_targets
from vexo_lanthor.spark._rates import correct_share, outcome_rate_and_missing


def _reported(value_and_missing: tuple[float, int]) -> float:
    # Rows without a target (null, or NaN in a float column) are left out, with the pandas metrics' warning.
    value, missing = value_and_missing
    warn_missing_targets(missing, stacklevel=4)
    return value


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
        The share of the rows with a label (neither null nor NaN) whose prediction equals it
        (a missing prediction counts as wrong); NaN for a frame without such rows. Rows
        without a label are left out, with one warning.
    """
    return _reported(correct_share(data, pred, label))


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
        when no row is labelled so. Rows without a label are left out, with one warning.
    """
    return _reported(outcome_rate_and_missing(data, pred, label, positive_outcome_label))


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
        when no row is labelled so. Rows without a label are left out, with one warning.
    """
    return _reported(outcome_rate_and_missing(data, pred, label, negative_outcome_label))
