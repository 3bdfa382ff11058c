"""Bias metric calculations for spark dataframes.

The core bias metrics call the group rates and individual fairness in place of their
pandas computation when their ``data`` is a Spark DataFrame of either class;
``metric_diff`` finds `spark_metric_diff` in the calculation-handler registry.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from decimal import Decimal

import numpy as np
import pyspark.sql.functions as psf  # noqa: F401  (bound by every Spark metric module)
from pyspark.ml.feature import VectorAssembler
from pyspark.ml.linalg import VectorUDT
from pyspark.sql.classic.dataframe import DataFrame as SparkClassicDataframe
from pyspark.sql.dataframe import DataFrame as SparkDataframe
from pyspark.sql import Column
from pyspark.sql.types import BooleanType, IntegralType, NumericType

from vexo_lanthor._integers import FLOAT_INTEGER_LIMIT
from vexo_lanthor.core.applicability import warn_not_applicable
from vexo_lanthor.core.calculation_handlers import proxy_calculation_for_type
from vexo_lanthor.core.metrics.accuracy.metrics import one_missing_target_warning
from vexo_lanthor.core.metrics.bias import proxy_bias_metric
from vexo_lanthor.core.metrics.bias.metrics import (NUMBER_OF_NEAREST_NEIGHBORS, fairness_of_lists,
                                                   neighbour_indices)
from vexo_lanthor.core.metrics.metrics import denominator_bits
from vexo_lanthor.kernels.counts import LABEL_IS_NEGATIVE, LABEL_IS_POSITIVE
from vexo_lanthor.spark._columns import column, is_grouping_only, present_values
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


def _distance_features(data: SparkDataframe, pred: str, label: str) -> dict[str, Column]:
    """Every column other than the prediction, the label and a column carried only to cut the groups
    (`is_grouping_only`: a protected column that is not a feature) that holds finite numbers, truth values or
    vectors, each with the read of it the distances take: the column itself, or for integers past 2**53 their
    exact offsets from the smallest as doubles (each rounded once), as the pandas measure reads them: its
    standardised features are the same for a feature moved by a constant, where doubles of the integers
    themselves would merge neighbours.

    A column of another kind (text, dates), or one holding a missing or infinite value, has
    no distance: the metric is not applicable to it (one warning naming it) and is measured
    over the others, as in pandas. The columns' missing and infinite cells, and the integers' extremes, are
    counted in one job.
    """
    features: dict[str, Column] = {}
    numeric = []
    for field in data.schema.fields:
        if field.name in (pred, label) or is_grouping_only(field):
            continue
        if isinstance(field.dataType, VectorUDT):
            features[field.name] = column(field.name)
        elif isinstance(field.dataType, (NumericType, BooleanType)):
            features[field.name] = column(field.name)
            numeric.append(field)
        else:
            warn_not_applicable("Metric", "individual_fairness", field.name, "it holds values that are not numbers")
    if numeric:
        asked = []
        for field in numeric:
            values = column(field.name)
            bad = values.isNull()
            if not isinstance(field.dataType, BooleanType):
                as_double = values.cast("double")
                bad = bad | psf.isnan(as_double) | (psf.abs(as_double) == psf.lit(math.inf))
            asked.append(psf.count(psf.when(bad, 1)))
            if isinstance(field.dataType, IntegralType):
                asked += [psf.min(values), psf.max(values)]
        found = list(data.select(*asked).first())
        for field in numeric:
            count = found.pop(0)
            low, high = (found.pop(0), found.pop(0)) if isinstance(field.dataType, IntegralType) else (None, None)
            if count:
                warn_not_applicable("Metric", "individual_fairness", field.name,
                                    "it holds missing or infinite values")
                del features[field.name]
            elif low is not None and max(abs(low), abs(high)) > FLOAT_INTEGER_LIMIT:
                offsets = column(field.name).cast("decimal(20,0)") - psf.lit(Decimal(low))
                features[field.name] = offsets.cast("double")
    return features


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
                           *(read.alias(alias) for read, alias in zip(input_cols.values(), positional)))
    assembler = VectorAssembler(inputCols=positional, outputCol=FEATURE_COLUMN)
    collected = assembler.transform(features).select(column("_prediction"), column(FEATURE_COLUMN)).collect()
    pred_array = np.asarray([row[0] for row in collected], dtype=float)
    vectors = np.vstack([row[1].toArray() for row in collected])
    # The pandas measure of the same rows: the features standardised, each row's nearest rows found as there.
    return fairness_of_lists(pred_array, neighbour_indices(vectors))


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



@proxy_calculation_for_type("rate_sizes", SparkDataframe)
@proxy_calculation_for_type("rate_sizes", SparkClassicDataframe)
def spark_rate_sizes(metric: Callable, pred: str, label: str, protected: str, data: SparkDataframe,
                     privileged: object, unprivileged: object, positive_outcome_label: object,
                     negative_outcome_label: object, **_: object) -> tuple[float, float]:
    """The rows each group's value of ``metric`` is a rate over, as `rate_sizes` counts them in memory: the
    built-in metric's denominators (its rows of the positive or negative label), else each group's rows; one job."""
    bits = denominator_bits(metric)
    counted = psf.lit(True)
    if bits and bits & LABEL_IS_POSITIVE:
        counted = holds_value(data, label, positive_outcome_label)
    elif bits and bits & LABEL_IS_NEGATIVE:
        counted = holds_value(data, label, negative_outcome_label)
    totals = data.agg(*(psf.sum(psf.when(holds_any(data, protected, members) & counted, 1).otherwise(0))
                        for members in (privileged, unprivileged))).first()
    return float(totals[0] or 0), float(totals[1] or 0)
