"""`SparkPrecalculatedModel` and `predictions_from_sklearn`, the "predictions" handler of Spark data.

The accuracy and bias scans, the metric pipelines and the dataset-backed metric tree ask
the calculation registry for this handler by the exact class of their data; it adds a
model's predictions to a Spark DataFrame as a column. A precalculated model answers
with a join on its stored frame; any other model is broadcast to the executors and
predicts batch by batch in a pandas UDF (the executors then need scikit-learn, and this
package for a core model wrapper).
"""

from __future__ import annotations

import functools
import operator
from typing import List, Optional, Tuple

import numpy as np
import pandas as pd
from pyspark.sql import DataFrame as SparkDataFrame
from pyspark.sql.classic.dataframe import DataFrame as SparkClassicDataFrame
from pyspark.sql.functions import col, pandas_udf

from vexo_lanthor.core.calculation_handlers import proxy_calculation_for_type
from vexo_lanthor.core.models.model import BaseModel
from vexo_lanthor.spark._columns import column, quote_identifier


class SparkPrecalculatedModel(BaseModel):
    """A model whose predictions already sit in a Spark DataFrame beside the feature values.

    ``predict`` looks the rows of a frame up in the stored one (persisted at construction)
    by the columns both have; nothing is fitted.
    """

    NAME = "SparkPrecalculated"

    def __init__(self, features: SparkDataFrame, prediction_label: str, model_label: Optional[str] = None):
        # The model is its own fitted model: it is fitted from the start.
        super().__init__(model_fitted=self, model_label=model_label)
        self.features = features.persist()
        self.prediction_label = prediction_label

    def fit(self, x, y) -> None:
        """Nothing to fit: the predictions are stored."""
        return None

    def predict(self, x: SparkDataFrame) -> SparkDataFrame:
        """``x`` with the stored prediction of each row, matched on every column the two frames share.

        Missing values match each other; a row without a match gets a null prediction, a
        row matching several distinct stored rows comes out once per match.
        """
        if not isinstance(x, SparkDataFrame):
            raise ValueError(f"{self.NAME} can only predict on a spark dataframe")
        stored_columns = set(self.features.columns)
        join_columns = [name for name in dict.fromkeys(x.columns) if name in stored_columns]
        if not join_columns:
            raise ValueError(f"{self.NAME} finds no column to match rows on: the frame has {x.columns}, "
                             f"the stored predictions {self.features.columns}")
        stored = self.features.dropDuplicates()
        # Null-safe equality: a missing key matches a missing key, as the pandas model's merge does.
        matched = functools.reduce(operator.and_, [
            _qualified("x", name).eqNullSafe(_qualified("s", name)) for name in join_columns])
        joined = x.alias("x").join(stored.alias("s"), on=matched, how="left")
        return joined.select(*[_qualified("x", name) for name in x.columns], _qualified("s", self.prediction_label))


def _qualified(alias: str, name: str):
    return col(f"{alias}.{quote_identifier(name)}")


@proxy_calculation_for_type("predictions", SparkDataFrame)
@proxy_calculation_for_type("predictions", SparkClassicDataFrame)
def predictions_from_sklearn(
    model,
    df: SparkDataFrame,
    feature_cols: Optional[List[str]] = None,
    prediction_label: Optional[str] = None,
    target_label: Optional[str] = None,
    exclude_labels: Optional[List[str]] = None,
) -> Tuple[SparkDataFrame, str]:
    """(``df`` with a prediction column, its name): the model's predictions of each row.

    A `SparkPrecalculatedModel` (not a subclass) answers with its own ``predict`` and
    prediction label. Any other model is broadcast and its ``predict`` runs on pandas
    frames of the feature columns (by default every column but the target and the
    excluded ones) in the executors; the column, "predictions" unless named, is a double,
    cast to the target column's type when a target is named.
    """
    if type(model) is SparkPrecalculatedModel:
        return model.predict(df), model.prediction_label
    if prediction_label is None:
        prediction_label = "predictions"
    if exclude_labels is None:
        exclude_labels = []
    if feature_cols is None:
        left_out = set(exclude_labels)
        if target_label is not None:
            left_out.add(target_label)
        feature_cols = [field.name for field in df.schema.fields if field.name not in left_out]
    names = list(feature_cols)
    broadcast_model = df.sparkSession.sparkContext.broadcast(model)

    @pandas_udf("double")
    def predict_pandas_udf(*cols: pd.Series) -> pd.Series:
        frame = pd.concat(cols, axis=1)
        frame.columns = names
        return pd.Series(np.asarray(broadcast_model.value.predict(frame)))

    predicted = df.withColumn(prediction_label, predict_pandas_udf(*[column(name) for name in names]))
    if target_label is not None:
        target_type = predicted.schema[target_label].dataType
        predicted = predicted.withColumn(prediction_label, column(prediction_label).cast(target_type))
    return predicted, prediction_label
