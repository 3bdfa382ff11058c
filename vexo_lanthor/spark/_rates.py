"""Shares of rows over Spark frames, read from one aggregate row: the indicator columns and the reading
shared by the Spark accuracy and bias metrics.

Predictions and labels are read with NaN as null (Spark's NaN equals NaN, which would
count a missing prediction as correct); outcome values are compared by value in either
SQL mode. A share over no row is NaN.
"""

from __future__ import annotations

import math
from functools import reduce
from operator import or_

import pyspark.sql.functions as psf
from pyspark.sql import Column, DataFrame

from vexo_lanthor.spark._columns import equals_value, present_values


def holds_value(frame: DataFrame, name: str, value: object) -> Column:
    """Rows whose column ``name`` holds ``value``: never a missing value (null or NaN), never a null ``value``."""
    return present_values(frame, name).isNotNull() & equals_value(frame, name, value)


def holds_any(frame: DataFrame, name: str, values: object) -> Column:
    """Rows whose column ``name`` holds ``values`` or, for a list, tuple or set, one of its members."""
    members = list(values) if isinstance(values, (list, tuple, set, frozenset)) else [values]
    if not members:
        return psf.lit(False)
    return reduce(or_, (holds_value(frame, name, member) for member in members))


def share_of_rows(frame: DataFrame, condition: Column) -> float:
    """The share of the rows of ``frame`` where ``condition`` holds (null counts as not), in one
    aggregation; NaN when the frame has no row."""
    row = frame.select(psf.avg(psf.when(condition, 1).otherwise(0))).first()
    if row is None:
        return math.nan
    (average,) = row
    return math.nan if average is None else float(average)


def _rate_and_missing(frame: DataFrame, pred: str, label: str, counted: Column) -> tuple[float, int]:
    # Both in one aggregation: the share of correct predictions over the ``counted`` rows that have a
    # target, and the number of rows without one.
    target = present_values(frame, label)
    correct = present_values(frame, pred) == target
    row = frame.select(psf.avg(psf.when(counted & target.isNotNull(), psf.when(correct, 1).otherwise(0))),
                       psf.count(psf.when(target.isNull(), 1))).first()
    if row is None:
        return math.nan, 0
    average, missing = row
    return (math.nan if average is None else float(average)), int(missing or 0)


def correct_share(frame: DataFrame, pred: str, label: str) -> tuple[float, int]:
    """The share of the rows with a target (neither null nor NaN) whose prediction equals it (a missing
    prediction is a miss; NaN without such a row), and the number of rows without a target, left out."""
    return _rate_and_missing(frame, pred, label, psf.lit(True))


def outcome_rate_and_missing(data: DataFrame, pred: str, label: str, outcome_label: object) -> tuple[float, int]:
    """``outcome_rate``, and the number of rows without a target (none of them is labelled so)."""
    return _rate_and_missing(data, pred, label, holds_value(data, label, outcome_label))


def outcome_rate(data: DataFrame, pred: str, label: str, outcome_label: object) -> float:
    """The share of the rows labelled ``outcome_label`` that are also predicted so; NaN without such a row."""
    return outcome_rate_and_missing(data, pred, label, outcome_label)[0]
